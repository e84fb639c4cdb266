"""Attribution methods for Keras image classifiers.

The functions are looked up lazily, so importing this package (or one of its
sub-packages) does not import TensorFlow.
"""

from kolvek.explain._lazy import lazy_attributes

# public name -> module (relative to this package) that defines it
_LAZY = {
    "load_image": ".images",
    "keras_vanilla_backprop": ".gradients",
    "keras_visual_back_prop": ".cam",
    "keras_integrated_grad": ".gradients",
    "keras_smoothgrad": ".gradients",
    "keras_gradximage": ".gradients",
    "keras_occlusion_sensitivity": ".occlusion",
    "keras_superpixel": ".superpixels",
    "keras_guided_backprop": ".gradients",
    "keras_gradcam": ".cam",
    "keras_guided_gradcam": ".cam",
}

__all__ = sorted(_LAZY)

__getattr__, __dir__ = lazy_attributes(__name__, _LAZY)
