"""Image files as the float input of a Keras classifier."""
import numpy as np

from kolvek.explain.keras import keras_helpers

__all__ = ["load_image"]


def load_image(file_path, size=None):
    """An image file as a float32 RGB array (H x W x 3) of values 0..255;
    `size`, when given, is the (width, height) to resize to."""
    return np.asarray(keras_helpers.load_image(file_path, size),
                      dtype=np.float32)
