"""Large bytes fields kept beside an envelope and written after it.

Copying a 100 MB array into a message, deep-copying the message for
`copy` and serialising it again costs several times writing the bytes to
the engine.  A scene object therefore keeps a large bytes field outside its
envelope as a `Trailing` entry: the value itself (shared, never copied) and
the wire header that puts it back where it belongs.  A frame is the
serialised envelope followed by each entry's header and value.  Protobuf
parsers merge repeated and nested fields of a message met twice, so what
the receiver parses equals the envelope with the fields in place; ordering
holds because an entry only ever follows the values already in the message
for the same field.
"""
import collections
import functools

from kolvek.proto import kobj_wire

__all__ = ["LIMIT", "Trailing", "Pieces", "Made", "make", "merge_into",
           "parent", "is_repeated"]

# Bytes values at least this large travel beside the envelope.
LIMIT = 64 * 1024

_LEN = 2  # wire type of length-delimited fields


class Trailing(collections.namedtuple(
        "Trailing", "path element field head value")):
    """One large bytes value of an envelope.

    `path`: field names from the envelope to the bytes field, or to the
    repeated message field holding `element` (the element's other fields,
    serialised) whose bytes field `field` takes the value.  `head`: the
    wire bytes written before `value`.
    """

    __slots__ = ()


class Pieces:
    """A bytes value made of buffers written back to back (a header and an
    array's own memory), sent without being joined.  While another thread
    still writes them, `filling` is the `Made` to wait on."""

    __slots__ = ("parts", "size", "filling")

    def __init__(self, parts, filling=None):
        self.parts = parts
        self.size = sum(len(p) for p in parts)
        self.filling = filling

    def __len__(self):
        return self.size

    def __bytes__(self):
        if self.filling is not None:
            self.filling.whole()
        return b"".join(self.parts)


class Made:
    """The buffer `image` of a large value that a native thread still
    writes front to back (`copy`: an array's private copy, see
    `kolvek.array_codec.SentNow`, or a chart's packed series).

    A transport that writes a frame part by part (its `takes_filling` is
    true) takes this object as a part and writes each slice once it is
    made (`filled`), while the next one is; anyone else waits for the
    whole (`whole`)."""

    __slots__ = ("image", "copy")

    def __init__(self, image, copy):
        self.image = image
        self.copy = copy

    def __len__(self):
        return len(self.image)

    def filled(self, done):
        """Wait until more than `done` bytes are made; return how many
        are."""
        copy = self.copy
        return len(self.image) if copy is None else copy.wait(done)

    def whole(self):
        copy = self.copy
        if copy is not None:
            copy.join()
            self.copy = None


def as_bytes(value):
    """`value` (bytes or `Pieces`) as bytes."""
    return bytes(value) if type(value) is Pieces else value


def varint(n):
    out = bytearray()
    while n > 0x7F:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def length_prefix(number, size):
    """Tag and length of a length-delimited field `number` of `size` bytes."""
    return varint(number << 3 | _LEN) + varint(size)


@functools.lru_cache(maxsize=None)
def _fields(path):
    """The field descriptors along `path`, from the envelope down."""
    descriptor = kobj_wire.Kobj.DESCRIPTOR
    fields = []
    for name in path:
        field = descriptor.fields_by_name[name]
        fields.append(field)
        descriptor = field.message_type
    return tuple(fields)


def make(path, value, element=None, field=None):
    """The entry for `value` at `path` (with `element` and `field` for a
    value inside a new element of a repeated message field)."""
    fields = _fields(path)
    if element is None:
        outer, inner = fields[:-1], length_prefix(fields[-1].number, len(value))
    else:
        number = fields[-1].message_type.fields_by_name[field].number
        outer, inner = fields, element + length_prefix(number, len(value))
    head = inner
    size = len(inner) + len(value)
    for f in reversed(outer):
        wrapper = length_prefix(f.number, size)
        head = wrapper + head
        size += len(wrapper)
    return Trailing(path, element, field, head, value)


def _repeated(field):
    # Runtimes before 6.31 have no is_repeated, those from 7.0 no label.
    try:
        return field.is_repeated
    except AttributeError:
        return field.label == field.LABEL_REPEATED


def is_repeated(path):
    return _repeated(_fields(path)[-1])


def parent(message, path):
    """The message holding the last field of `path` (made present)."""
    for name in path[:-1]:
        message = getattr(message, name)
    return message


def merge_into(message, entry):
    """Write the entry's value into `message` the ordinary way."""
    holder = parent(message, entry.path)
    last = entry.path[-1]
    value = as_bytes(entry.value)
    if entry.element is None:
        if _repeated(_fields(entry.path)[-1]):
            getattr(holder, last).append(value)
        else:
            setattr(holder, last, value)
        return
    item = getattr(holder, last).add()
    item.MergeFromString(entry.element)
    if _repeated(item.DESCRIPTOR.fields_by_name[entry.field]):
        getattr(item, entry.field).append(value)
    else:
        setattr(item, entry.field, value)
