"""LIME for a Keras image classifier."""
import numpy as np

from kolvek._extras import require
from kolvek.explain import _lime
from kolvek.explain.keras._model import predict
from kolvek.explain.keras.images import load_image

__all__ = ["keras_superpixel"]


def _input_size(model):
    try:
        shape = tuple(model.inputs[0].shape)
    except (AttributeError, IndexError, TypeError, ValueError):
        return None
    if len(shape) == 4 and shape[1] and shape[2]:
        return (int(shape[2]), int(shape[1]))  # Pillow's (width, height)
    return None


def keras_superpixel(model, img_path, result_dir=None, visualize=False):
    """LIME of the model's top class for one picture: a pair (picture,
    mask).  The picture is H x W x 3 float32 in 0..1 with every superpixel
    that does not speak for the class blacked out; the mask (H x W, int)
    marks the superpixels kept.  With `visualize` the kept superpixels'
    boundaries are drawn on the picture.

    `img_path` is an image file (read at the model's input size when that
    is fixed) or an array of pixel values 0..255: H x W x 3, or a batch of
    which the first picture is explained.  Nothing is written; the fit is
    seeded, so a call repeats.
    """
    require("keras_superpixel",
            explain=("skimage",) + ("PIL",) * isinstance(img_path, str))
    if isinstance(img_path, str):
        picture = load_image(img_path, size=_input_size(model))
    else:
        picture = np.asarray(img_path, dtype=np.float32)
        if picture.ndim == 4:
            picture = picture[0]
    scores = _lime.TargetScores()
    shown, mask = _lime.explain(picture, 255.0,
                                lambda batch: scores(predict(model, batch)))
    if visualize:
        from skimage.segmentation import mark_boundaries
        shown = mark_boundaries(shown, mask).astype(np.float32)
    return shown, mask
