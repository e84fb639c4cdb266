"""LIME for image classifiers, framework-free: superpixels, perturbed
pictures, and a weighted ridge fit of the classifier's answers.

The framework packages supply `predict`, which maps a batch of perturbed
pictures (N x H x W x 3, the caller's pixel scale) to one score per picture.
"""
import numpy as np

from kolvek.explain._maps import looks_like_probabilities, softmax

__all__ = ["explain", "TargetScores"]

SAMPLES = 256
BATCH = 64
SEGMENTS = 50
GRID = 4
FEATURES = 5  # superpixels shown at most
KERNEL_WIDTH = 0.25
RIDGE = 1.0
SEED = 0


class TargetScores:
    """The probability of one class per row of model outputs.  Whether the
    outputs are probabilities already, and the class when none is given
    (the top one), are decided once, on the first row seen: the picture
    itself, as `explain` sends it first.  A model with one output is
    scored by that output as it is (P(class 1), or its logit), the
    evidence for class 1 that the other maps explain too."""

    def __init__(self, target=None):
        self.target = None if target is None else int(target)
        self.as_given = None

    def __call__(self, outputs):
        outputs = np.asarray(outputs, dtype=np.float64)
        if outputs.ndim == 2 and outputs.shape[1] == 1:
            return outputs[:, 0]
        if self.as_given is None:
            self.as_given = looks_like_probabilities(outputs[0])
            if self.target is None:
                self.target = int(np.argmax(outputs[0]))
        scores = outputs if self.as_given else softmax(outputs)
        return scores[:, self.target]


def segments(picture01):
    """Superpixel labels 0..n-1 of an H x W x 3 picture in 0..1.

    slic finds a single segment on some pictures (noise, flat colour); a
    regular grid then stands in, so there is always something to hide.
    """
    from skimage.segmentation import slic

    labels = slic(picture01, n_segments=SEGMENTS, compactness=10,
                  start_label=0, channel_axis=-1)
    _, labels = np.unique(labels, return_inverse=True)
    labels = labels.reshape(picture01.shape[:2])
    if labels.max() < 1:
        labels = grid(*picture01.shape[:2])
    return labels


def grid(height, width, cells=GRID):
    rows = np.minimum(np.arange(height) * cells // max(height, 1), cells - 1)
    cols = np.minimum(np.arange(width) * cells // max(width, 1), cells - 1)
    labels = rows[:, None] * cells + cols[None, :]
    _, labels = np.unique(labels, return_inverse=True)
    return labels.reshape(height, width)


def fit(active, scores):
    """Per-superpixel weights: ridge regression of `scores` on the 0/1
    matrix `active`, samples weighted by closeness to the whole picture
    (exponential kernel on the cosine distance), intercept unpenalised."""
    active = active.astype(np.float64)
    n_samples, n_features = active.shape
    norms = np.sqrt(active.sum(axis=1)) * np.sqrt(n_features)
    cosine = np.divide(active.sum(axis=1), norms, out=np.zeros(n_samples),
                       where=norms > 0)
    distance = 1.0 - cosine
    weights = np.exp(-distance ** 2 / KERNEL_WIDTH ** 2)
    design = np.hstack([active, np.ones((n_samples, 1))])
    penalty = np.diag(np.r_[np.full(n_features, RIDGE), 0.0])
    weighted = design * weights[:, None]
    coef = np.linalg.solve(design.T @ weighted + penalty,
                           weighted.T @ np.asarray(scores, dtype=np.float64))
    return coef[:n_features]


def explain(picture, scale, predict, min_weight=0.0):
    """LIME of one picture (H x W x 3, pixel values on `scale`: 1 or 255).

    Hidden superpixels are set to black (0).  Returns the picture in 0..1,
    float32, showing only the FEATURES superpixels of largest weight among
    those above `min_weight`, and the mask of those (H x W, int).
    """
    picture = np.asarray(picture, dtype=np.float32)
    shown = np.clip(picture / scale, 0.0, 1.0)
    labels = segments(shown)
    n = int(labels.max()) + 1
    rng = np.random.default_rng(SEED)
    active = rng.integers(0, 2, size=(SAMPLES, n))
    active[0] = 1  # the picture itself
    scores = np.empty(SAMPLES, dtype=np.float64)
    for start in range(0, SAMPLES, BATCH):
        chunk = active[start:start + BATCH]
        batch = picture[None] * chunk[:, labels][..., None]
        scores[start:start + len(chunk)] = predict(batch.astype(np.float32))
    weights = fit(active, scores)
    best = np.argsort(-weights, kind="stable")[:FEATURES]
    kept = best[weights[best] > min_weight]
    mask = np.isin(labels, kept).astype(np.int64)
    return (shown * mask[..., None]).astype(np.float32), mask
