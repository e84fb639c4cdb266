"""Attribution methods and explanation helpers.

Nothing heavy is imported here: each framework loads when a function that
needs it is first used.
"""
