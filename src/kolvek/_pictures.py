"""Picture files and Pillow pictures as the 8-bit pictures the boards and
the attribution helpers work on.

Pillow converts a picture of more than 8 bits a channel ("I;16", "I",
"F") to "L" or "RGB" by clipping its values at 255: a 16-bit microscopy
or medical picture comes out white.  Every picture is read here instead,
and one deeper than 8 bits is scaled to 0..255 from the range of its type,
never from its own darkest and brightest values, so that one picture is
shown as bright as another of the same values and a dark picture stays
dark:

- 16-bit ("I;16", "I;16L", "I;16B", "I;16N"): 0..65535;
- 32-bit integers ("I"): Pillow's container for 16-bit pictures (older
  releases open 16-bit files so, and converting one gives it), so
  0..65535; values outside that have no range to read them in, and are
  refused;
- floats ("F"): 0..1, the range of float pictures; a picture with a
  value above 1 and all within 0..255 is taken as 0..255, as Pillow
  itself takes floats; anything else (negative, beyond 255, NaN) is
  refused.

Pillow loads on first use.
"""
import numpy as np

__all__ = ["open_picture", "eight_bit"]

_SIXTEEN_BIT = frozenset(("I;16", "I;16L", "I;16B", "I;16N"))
_SIXTEEN_BIT_TOP = 65535


def open_picture(path):
    """The picture file at `path`, read whole, as an 8-bit Pillow picture
    (see the module's documentation for deeper ones)."""
    from PIL import Image

    with Image.open(path) as opened:
        opened.load()
        picture = eight_bit(opened, path)
        if picture is opened:
            picture = opened.copy()  # outlives the file
    return picture


def eight_bit(picture, name=None):
    """`picture` (a Pillow picture) itself when its channels have 8 bits,
    else as an "L" picture of its values scaled to 0..255.  ValueError for
    values no range reads (see the module's documentation); `name` names
    the picture in the message."""
    from PIL import Image

    mode = picture.mode
    if mode not in _SIXTEEN_BIT and mode not in ("I", "F"):
        return picture
    values = np.asarray(picture)
    if mode == "F":
        top = _float_top(values, name)
    else:
        top = _SIXTEEN_BIT_TOP
        if mode == "I" and values.size and (
                values.min() < 0 or values.max() > _SIXTEEN_BIT_TOP):
            raise ValueError(
                f"{_named(name)} holds 32-bit integers from {values.min()} "
                f"to {values.max()}, outside the 16-bit range 0..65535 it "
                "can be shown in: scale it to 0..255 or 0..65535 first")
    scaled = np.rint(values.astype(np.float64) * (255 / top))
    return Image.fromarray(scaled.astype(np.uint8), "L")


def _float_top(values, name):
    """The top of the range a float picture's values are read in: 1, or
    255 when a value exceeds 1."""
    if not values.size:
        return 1.0
    if not np.isfinite(values).all():
        raise ValueError(f"{_named(name)} holds NaN or infinity")
    low, high = values.min(), values.max()
    if low >= 0 and high <= 1:
        return 1.0
    if low >= 0 and high <= 255:
        return 255.0
    raise ValueError(
        f"{_named(name)} holds floats from {low} to {high}: a float "
        "picture is read as 0..1 (or 0..255), so scale it into one of "
        "these first")


def _named(name):
    return "the picture" if name is None else f"the picture {str(name)!r}"
