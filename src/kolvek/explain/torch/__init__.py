"""Attribution methods for PyTorch image classifiers.

The functions are looked up lazily, so importing this package (or one of its
sub-packages) does not import torch.
"""

import importlib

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


def __getattr__(name):
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module, __name__), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY))
