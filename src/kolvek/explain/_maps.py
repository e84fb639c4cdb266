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


def unit_range(x):
    """(x - min) / (max - min) over the whole array; a constant map gives
    zeros.  Floating input keeps its precision, integers give float64."""
    x = np.asarray(x)
    low = x.min()
    span = x.max() - low
    return np.true_divide(x - low, span if span != 0 else 1)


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
