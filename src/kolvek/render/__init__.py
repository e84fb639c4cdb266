"""Scene objects: the envelope base, panels, arrays, queries and commands."""
