"""Field questions asked the same way on every protobuf runtime the package
accepts: `is_repeated`/`is_required` came in 6.31, `label` left in 7.0."""

from kolvek._trailing import _repeated as repeated  # noqa: F401


def required(fd):
    try:
        return fd.is_required
    except AttributeError:
        return fd.label == fd.LABEL_REQUIRED


def packed_on_the_wire(cls, fd):
    """True when two values of the repeated field go out as one
    length-delimited record, as packing writes them."""
    message = cls()
    getattr(message, fd.name).extend([1.0, 2.0])
    data = message.SerializeToString()
    tag = fd.number << 3 | 2
    return data[0] == tag and len(data) == 2 + 2 * 4
