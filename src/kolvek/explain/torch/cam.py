"""Grad-CAM and guided Grad-CAM per convolution of a PyTorch classifier."""
import numpy as np
import torch
import torch.nn.functional as F

from kolvek.explain._maps import heat_colours, saliency, unit_range
from kolvek.explain.torch._model import (conv_calls, hwc, input_copy,
                                         keyed_calls, target_of)
from kolvek.explain.torch.gradients import input_gradient

__all__ = ["gradcam", "guided_gradcam"]

_CAM_MAPS = ("heatmap", "grayscale")


def _check_map_type(map_type):
    if map_type not in _CAM_MAPS:
        raise ValueError(f"map_type must be one of {_CAM_MAPS}, "
                         f"not {map_type!r}")


def _cams(model, x, target, layer_list):
    """{key: H x W map in 0..1} for every Conv2d call that can be told,
    before colouring."""
    calls, _ = conv_calls(model, x, target)
    size = tuple(x.shape[-2:])
    cams = {}
    for key, call in keyed_calls(model, calls, layer_list):
        if call.gradient is None:  # the target does not depend on it
            cams[key] = np.zeros(size, dtype=np.float32)
            continue
        # In float32 whatever the model's type: numpy has no bfloat16.
        weights = call.gradient.float().mean(dim=(2, 3), keepdim=True)
        cam = torch.relu((weights * call.activation.float()).sum(
            dim=1, keepdim=True))
        cam = F.interpolate(cam[:1], size=size, mode="bilinear",
                            align_corners=False)
        cams[key] = unit_range(cam[0, 0].cpu().numpy()).astype(
            np.float32, copy=False)
    return cams


def gradcam(model, target_class, class_name, prep_img, original_image=None,
            layer_list=None, map_type="heatmap"):
    """Grad-CAM of every nn.Conv2d call of one forward pass, at the input's
    height x width: {name: map}.  "heatmap" maps are H x W x 3 colour
    pictures, "grayscale" maps H x W, both in 0..1.

    Each name of `layer_list`, a Conv node of the model's ONNX export
    ("/features/features.0/Conv"), gets the map of the call the exporter
    named it after (or a key as below, given directly); a node that no
    Conv2d call can be told for (a bare F.conv2d, a Conv1d or Conv3d, a
    name that could stand for two calls) is left out.  Without names the keys
    are the modules' qualified names, "_1", "_2" added for a reused
    module's later calls, as the exporter names them.  `original_image` is
    not needed: the maps come at the size of `prep_img`.
    """
    _check_map_type(map_type)
    x = input_copy(prep_img)
    cams = _cams(model, x, target_of(model, x, target_class), layer_list)
    if map_type == "heatmap":
        return {key: heat_colours(cam) for key, cam in cams.items()}
    return cams


def guided_gradcam(model, target_class, class_name, prep_img,
                   layer_list=None, map_type="grayscale"):
    """Guided Grad-CAM per nn.Conv2d call: each layer's Grad-CAM times the
    guided back-propagation gradient, as the saliency of the product
    ("grayscale", H x W) or its colour map ("heatmap", H x W x 3); keys as
    for `gradcam`.  The ReLUs guided are those `guided_backprop` guides
    (modules and the functional forms), with the same warning."""
    _check_map_type(map_type)
    x = input_copy(prep_img)
    target = target_of(model, x, target_class)
    cams = _cams(model, x, target, layer_list)
    guided = hwc(input_gradient(model, x, target, guided=True))
    maps = {}
    for key, cam in cams.items():
        gray = saliency(guided * cam[..., None])
        maps[key] = heat_colours(gray) if map_type == "heatmap" else gray
    return maps
