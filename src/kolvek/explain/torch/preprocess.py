"""A Pillow picture as the network input of a PyTorch image classifier."""
import numpy as np
import torch
from PIL import Image

from kolvek._pictures import eight_bit

__all__ = ["preprocess_image", "normalised", "as_mode", "hwc_pixels"]

RESIZE = (224, 224)


def normalised(pixels01, mean=None, std=None):
    """(x - mean) / std per channel of an ... x H x W x 3 array; either
    step only when its values are given."""
    if mean is not None:
        pixels01 = pixels01 - np.asarray(mean, dtype=np.float32)
    if std is not None:
        pixels01 = pixels01 / np.asarray(std, dtype=np.float32)
    return pixels01


def as_mode(pil_im, channels=3):
    """`pil_im` as grayscale ("L") for a one-channel model, else as RGB; a
    picture deeper than 8 bits scaled from the range of its type."""
    pil_im = eight_bit(pil_im)
    mode = "L" if channels == 1 else "RGB"
    return pil_im if pil_im.mode == mode else pil_im.convert(mode)


def hwc_pixels(image):
    """An RGB or grayscale Pillow picture as H x W x C float32 in 0..1."""
    pixels = np.asarray(image, dtype=np.float32) / 255.0
    return pixels[..., None] if pixels.ndim == 2 else pixels


def preprocess_image(pil_im, mean=None, std=None, resize_im=False,
                     channels=3):
    """A (1, 3, H, W) float32 tensor of `pil_im` (any Pillow mode, taken as
    RGB; as grayscale, (1, 1, H, W), with `channels` 1) with values in
    0..1, normalised per channel only when `mean` or `std` is given;
    resized to 224 x 224 only with `resize_im`."""
    if not isinstance(pil_im, Image.Image):
        raise TypeError(
            f"preprocess_image needs a Pillow image, not {type(pil_im).__name__}")
    image = as_mode(pil_im, channels)
    if resize_im:
        image = image.resize(RESIZE)
    pixels = normalised(hwc_pixels(image), mean, std)
    chw = np.ascontiguousarray(pixels.transpose(2, 0, 1), dtype=np.float32)
    return torch.from_numpy(chw).unsqueeze(0)
