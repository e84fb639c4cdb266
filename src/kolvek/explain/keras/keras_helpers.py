"""Load image files as RGB arrays and save image-shaped arrays as pictures."""

import numpy as np
import PIL.Image


def load_image(file_path, size=None):
    """Read an image file as an RGB uint8 array of shape (height, width, 3).

    `size`, when given, is the (width, height) to resize to, with Pillow's
    default filter.
    """
    with PIL.Image.open(file_path) as image:
        image = image.convert("RGB")
    if size is not None:
        image = image.resize(size)
    return np.asarray(image)
