"""Score and map arithmetic shared by the explain board and the attribution
packages: numpy only, so any of them may import it at no cost."""
import numpy as np

from kolvek._board_rules import is_probability_row as looks_like_probabilities

__all__ = ["softmax", "looks_like_probabilities", "unit_range", "saliency",
           "heat_colours"]


def softmax(x):
    """Row-wise softmax over axis 1, shifted by each row's maximum so that
    large scores cannot overflow the exponential."""
    x = np.asarray(x)
    e = np.exp(x - np.max(x, axis=1, keepdims=True))
    return e / np.sum(e, axis=1, keepdims=True)


# A map whose spread is within a few float32 roundings of its magnitude is
# flat: stretched to 0..1 it would show rounding noise (the Grad-CAM of a
# convolution with a 1 x 1 output, resized).  The maps come from float32
# arithmetic, so float32's rounding counts for float64 maps too.
_FLAT = 8 * float(np.finfo(np.float32).eps)


def unit_range(x):
    """(x - min) / (max - min) over the whole array; a constant map gives
    zeros, and so does a floating map whose spread is within float32
    rounding of its largest magnitude.  Floating input keeps its precision,
    integers give float64."""
    x = np.asarray(x)
    low, high = x.min(), x.max()
    span = high - low
    flat = span == 0
    if not flat and np.issubdtype(x.dtype, np.floating):
        eps = max(_FLAT, 8 * float(np.finfo(x.dtype).eps))
        flat = span <= eps * max(abs(low), abs(high))
    result = np.true_divide(x - low, 1 if flat else span)
    return np.zeros_like(result) if flat else result


def saliency(gradient_hwc):
    """A height x width map of a channels-last gradient: the sum of the
    absolute values over the channels, scaled to 0..1, float32."""
    total = np.abs(np.asarray(gradient_hwc, dtype=np.float32)).sum(axis=-1)
    return unit_range(total).astype(np.float32, copy=False)


def heat_colours(unit_map):
    """Colour a 0..1 map blue (low) through green to red (high): an
    H x W x 3 float32 picture in 0..1."""
    m = np.clip(np.asarray(unit_map, dtype=np.float32), 0.0, 1.0)[..., None]
    centres = np.array([0.75, 0.5, 0.25], dtype=np.float32)  # r, g, b
    return np.clip(1.5 - np.abs(4.0 * (m - centres)), 0.0, 1.0).astype(
        np.float32, copy=False)
