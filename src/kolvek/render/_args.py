"""Checks of setter arguments, shared by every scene class.

A setter checks and converts all it is given into locals (scratch messages
included) before it writes anything, so a refused argument leaves the object
as it was.  The errors name the object's class, the setter and the argument,
what was given and what is taken:

    Text.font_size: argument 'size' expected a number, got 'big'
"""
import numbers
import sys

from kolvek._paths import absolute_path

__all__ = ["refused", "put", "vector", "truth", "number", "text", "path",
           "ndarray", "float_array", "float32_fill", "floats"]

_SHOWN = 60  # characters of a value's text an error shows


def shown(value):
    """A short description of `value` for an error text."""
    if value is None or isinstance(value, str):
        text = repr(value)
    else:
        kind = type(value)
        name = kind.__name__
        if kind.__module__ not in ("builtins", "numpy"):
            name = f"{kind.__module__}.{name}"
        shape = getattr(value, "shape", None)
        if isinstance(shape, tuple) and not isinstance(value, tuple):
            return f"{name} of shape {shape}"
        try:
            text = f"{name} {value!r}"
        except Exception:
            return name
    text = " ".join(text.split())
    if len(text) > _SHOWN:
        size = ""
        if hasattr(value, "__len__"):
            count = len(value)
            size = f" ({count} item{'' if count == 1 else 's'})"
        text = text[:_SHOWN - 3] + "..." + size
    return text


def refused(obj, setter, argument, expected, value, error=TypeError):
    """The error for `value` refused as `argument` of `obj.setter`."""
    owner = obj if isinstance(obj, type) else type(obj)
    return error(f"{owner.__name__}.{setter}: argument '{argument}' "
                 f"expected {expected}, got {shown(value)}")


def is_array(value):
    """Whether `value` is an array of one or more axes (NumPy's, a
    tensor): never a scalar, even where the runtime would take one."""
    try:
        return bool(getattr(value, "ndim", 0))
    except (TypeError, ValueError, AttributeError):
        # An odd `ndim`; anything else (a signal handler's exception)
        # reaches the caller.
        return True


def _kind(error):
    # Out of range and unencodable texts are refused values; anything
    # else is a refused type.
    return ValueError if isinstance(error, ValueError) else TypeError


def put(obj, setter, argument, expected, holder, field, value):
    """Write `value` into the scalar `field` of the message `holder`.

    A value the field refuses leaves it as it was, and the runtime's error
    becomes one that names the argument.  Arrays of one or more axes are
    refused even where the runtime would take one as a scalar.
    """
    if is_array(value):
        raise refused(obj, setter, argument, expected, value)
    try:
        if field == "value":
            # A wrapper: a refused write would still make it present (and
            # select its oneof member), so the value is tried on a scratch
            # one first.
            type(holder)().value = value
        setattr(holder, field, value)
    except (TypeError, ValueError) as error:
        if isinstance(error, UnicodeEncodeError):
            expected = "a text encodable as UTF-8"
        raise refused(obj, setter, argument, expected, value,
                      _kind(error)) from None


def number(obj, setter, argument, value, expected="a number"):
    """`value` when it is a real number (NumPy scalars included)."""
    if type(value) in (float, int) or isinstance(value, numbers.Real):
        return value
    raise refused(obj, setter, argument, expected, value)


def text(obj, setter, argument, value):
    """`value` when it is a text the message can carry."""
    if type(value) is str:
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            raise refused(obj, setter, argument, "a text encodable as UTF-8",
                          value, ValueError) from None
        return value
    raise refused(obj, setter, argument, "a text", value)


def truth(obj, setter, argument, value):
    """The truth of `value`; a value without one (an array) is refused."""
    try:
        return bool(value)
    except (TypeError, ValueError):  # an array's truth is ambiguous
        raise refused(obj, setter, argument, "a value true or false",
                      value) from None


RGB = "three numbers (r, g, b)"
XYZ = "three numbers (x, y, z)"


def vector(obj, setter, argument, value, message, w=None, expected=RGB):
    """`message` (a new Vec3 or Vec4) with x, y, z from items 0, 1, 2 of
    `value`, and `w` when given; items after the third are ignored."""
    if isinstance(value, (str, bytes, dict)) or not hasattr(
            value, "__getitem__"):
        raise refused(obj, setter, argument, expected, value)
    try:
        items = value[0], value[1], value[2]
    except IndexError:
        raise refused(obj, setter, argument, expected, value,
                      ValueError) from None
    except Exception:
        raise refused(obj, setter, argument, expected, value) from None
    try:
        message.x, message.y, message.z = items
        if w is not None:
            message.w = w
    except (TypeError, ValueError):
        raise refused(obj, setter, argument, expected, value) from None
    for item in items:
        if is_array(item):
            raise refused(obj, setter, argument, expected, value)
    return message


def path(obj, setter, argument, value):
    """The absolute form of the path `value`, one the engine can be sent."""
    try:
        absolute = absolute_path(value)
    except TypeError:
        raise refused(obj, setter, argument, "a path (str)", value) from None
    try:
        if isinstance(absolute, str):
            absolute.encode("utf-8")
        else:
            absolute.decode("utf-8")
    except UnicodeError:
        raise refused(obj, setter, argument, "a path encodable as UTF-8",
                      value, ValueError) from None
    if "\0" in absolute if isinstance(absolute, str) else b"\0" in absolute:
        raise refused(obj, setter, argument, "a path without NUL characters",
                      value, ValueError)
    return absolute


# -- repeated float fields ----------------------------------------------------
#
# A packed float field's wire form is its values as little-endian float32,
# back to back: a series given as an array is written at memory speed.
# Values round as the message's own float fields round them: a double to
# the nearest float32 (inf beyond its range), an integer through a double.


def ndarray(values):
    """Whether `values` is a NumPy array: an ndarray or a subclass of one
    (a memmap), masked arrays aside (their mask has no place on the wire)."""
    kind = type(values)
    if kind.__module__ == "numpy":
        return hasattr(values, "dtype")
    numpy = sys.modules.get("numpy")
    return (numpy is not None and isinstance(values, numpy.ndarray)
            and not kind.__module__.startswith("numpy.ma"))


def float_array(values):
    """Whether `values` is a NumPy array of plain numbers (booleans,
    integers, floats), whose packed float32 form `float32_fill` writes."""
    return ndarray(values) and values.dtype.kind in "biuf"


def float32_fill(out, values):
    """Write the numbers of `values` (a one-dimensional NumPy array of plain
    numbers) into the float32 array `out` of the same length."""
    import numpy as np

    if values.dtype.kind in "biu":
        values = values.astype(np.float64)
    with np.errstate(over="ignore"):
        np.copyto(out, values, casting="unsafe")


def floats(obj, setter, argument, values, field):
    """Add the numbers of `values` to the repeated float `field` of a
    scratch message, naming the argument when one is refused."""
    if isinstance(values, (str, bytes, dict)):
        raise refused(obj, setter, argument, "a sequence of numbers", values)
    try:
        field.extend(values)
    except (TypeError, ValueError) as error:
        raise refused(obj, setter, argument, "a sequence of numbers", values,
                      _kind(error)) from None
