"""The object count at the head of a scene file.

A scene file (the engine's saves, the snapshot recorder's files) begins
with the number of objects it holds, in a field `Snapshot` does not declare
(a varint), which every parser skips: a copy cut at an object boundary
still parses, and a load refuses it for the objects it lacks instead of
loading it in part.  Files without the field (older ones) load as before.
"""
from kolvek._engine import wire_rules

__all__ = ["count_field", "count_of"]

_FIELD = wire_rules.OBJECT_COUNT_FIELD


def count_field(count):
    """The field for `count` objects, as it goes at the head of the file."""
    field = bytearray([_FIELD << 3])
    while True:
        low, count = count & 0x7F, count >> 7
        field.append(low | 0x80 if count else low)
        if not count:
            return bytes(field)


def count_of(data):
    """The object count at the head of `data`, or None when it has none."""
    if not data or data[0] != _FIELD << 3:
        return None
    value = 0
    for i, byte in enumerate(data[1:11]):
        value |= (byte & 0x7F) << (7 * i)
        if byte < 0x80:
            return value
    return None  # no whole varint: the parse refuses the file
