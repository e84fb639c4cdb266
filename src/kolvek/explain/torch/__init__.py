"""Attribution methods for PyTorch image classifiers.

The functions are looked up lazily, so importing this package (or one of its
sub-packages) does not import torch.
"""

from kolvek.explain._lazy import lazy_attributes

# public name -> module (relative to this package) that defines it
_LAZY = {
    "preprocess_image": ".preprocess",
    "image_generation": ".synthesis",
    "lime_image": ".superpixels",
    "vanilla_backprop": ".gradients",
    "guided_backprop": ".gradients",
    "gradcam": ".cam",
    "guided_gradcam": ".cam",
    "inverted_representation": ".synthesis",
    "integrated_gradients": ".gradients",
}

__all__ = sorted(_LAZY)

__getattr__, __dir__ = lazy_attributes(__name__, _LAZY)
