"""LIME for a PyTorch image classifier."""
import numpy as np
import torch
from PIL import Image

from kolvek._extras import require
from kolvek.explain import _lime
from kolvek.explain.torch._model import (device_of, evaluated, input_form,
                                         scores_of)
from kolvek.explain.torch.preprocess import as_mode, hwc_pixels, normalised

__all__ = ["lime_image"]


def lime_image(model, original_image, target_class, min_weight=0.0,
               mean=None, std=None):
    """LIME of `target_class` on a Pillow picture: the picture (H x W x 3,
    or H x W for a one-channel model, 0..1) showing the (at most five) superpixels of largest weight above
    `min_weight`, the rest black.  Perturbed pictures are normalised with
    `mean` and `std` as the network input was; the fit is seeded, so a
    call repeats."""
    require("lime_image", explain=("skimage",))
    if not isinstance(original_image, Image.Image):
        raise TypeError("lime_image needs a Pillow image, not "
                        f"{type(original_image).__name__}")
    # The perturbed pictures come in the channels and type the model takes.
    channels, dtype = input_form(model)
    pixels = hwc_pixels(as_mode(original_image, channels))
    device = device_of(model)
    scores = _lime.TargetScores(target_class)

    def predict(batch):
        x = normalised(batch, mean, std).transpose(0, 3, 1, 2)
        x = torch.from_numpy(np.ascontiguousarray(x, dtype=np.float32))
        with torch.no_grad(), evaluated(model):
            return scores(scores_of(model(x.to(device, dtype))).double()
                          .cpu().numpy())

    picture, _ = _lime.explain(pixels, 1.0, predict, min_weight)
    return picture[..., 0] if channels == 1 else picture
