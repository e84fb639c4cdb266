"""Wire schema: the generated ``*_wire`` message modules."""
