"""Gradient maps of a PyTorch image classifier: vanilla and guided
back-propagation, gradient times image, integrated gradients."""
import contextlib

import numpy as np
import torch

from kolvek.explain._maps import saliency, unit_range
from kolvek.explain.torch._model import (GRAD_BATCH, evaluated, guided_relus,
                                         hwc, input_copy, score, scores_of,
                                         target_of)

__all__ = ["vanilla_backprop", "guided_backprop", "integrated_gradients"]

SMOOTH_SAMPLES = 25
SMOOTH_NOISE = 0.15  # of the input's value range
SMOOTH_SEED = 0
_GRADIENT_MAPS = ("default", "grayscale")


def input_gradient(model, x, target_class, guided=False):
    """d target logit / d x for every sample of the batch x."""
    guide = guided_relus(model) if guided else contextlib.nullcontext()
    with torch.enable_grad(), evaluated(model), guide as guiding:
        output = scores_of(model(x))
        if guiding is not None:
            guiding.check(model, output)
        (grad,) = torch.autograd.grad(score(output, target_class), x)
    return grad


def vanilla_backprop(model, prep_img, target_class, class_name=None,
                     grad_times_image=False):
    """Saliency of the target class: |gradient| (or |gradient x input|)
    summed over the channels, H x W in 0..1."""
    x = input_copy(prep_img)
    target = target_of(model, x, target_class)
    grad = input_gradient(model, x, target)
    if grad_times_image:
        grad = grad * x.detach()
    return saliency(hwc(grad))


def guided_backprop(model, prep_img, target_class, class_name=None,
                    map_type="default", smooth_grad=False):
    """Guided back-propagation: "default" gives the gradient as an
    H x W x 3 picture in 0..1, "grayscale" its saliency (H x W).
    `smooth_grad` averages over noisy copies of the input (seeded).

    Guided are the ReLUs of nn.ReLU modules and those called through
    torch.nn.functional.relu, torch.relu and Tensor.relu (in-place forms
    too), swapped for the call only.  A ReLU reached otherwise (a relu
    function bound to another name beforehand, TorchScript) stays plain:
    a warning then says that the map is the plain gradient there."""
    if map_type not in _GRADIENT_MAPS:
        raise ValueError(f"map_type must be one of {_GRADIENT_MAPS}, "
                         f"not {map_type!r}")
    x = input_copy(prep_img)
    target = target_of(model, x, target_class)
    if smooth_grad:
        grad = _smoothed(model, x, target, guided=True)
    else:
        grad = input_gradient(model, x, target, guided=True)
    picture = hwc(grad)
    if map_type == "grayscale":
        return saliency(picture)
    return unit_range(picture).astype(np.float32, copy=False)


def _smoothed(model, x, target, guided):
    generator = torch.Generator().manual_seed(SMOOTH_SEED)
    base = x.detach()
    sigma = SMOOTH_NOISE * float(base.max() - base.min())
    total = torch.zeros_like(base)
    for start in range(0, SMOOTH_SAMPLES, GRAD_BATCH):
        n = min(GRAD_BATCH, SMOOTH_SAMPLES - start)
        noise = torch.randn((n,) + tuple(base.shape[1:]),
                            generator=generator).to(base.device, base.dtype)
        noisy = (base + sigma * noise).requires_grad_(True)
        total += input_gradient(model, noisy, target, guided).sum(
            dim=0, keepdim=True)
    return total / SMOOTH_SAMPLES


def raw_integrated_gradients(model, prep_img, target_class, steps=100):
    """Integrated gradients from a black (all-zero) baseline, as an
    H x W x C float32 array whose sum approximates f(x) - f(0) for the
    target logit f (midpoint rule over `steps` points, in batches)."""
    x = input_copy(prep_img)
    target = target_of(model, x, target_class)
    base = x.detach()
    alphas = (torch.arange(steps, dtype=base.dtype) + 0.5) / steps
    total = torch.zeros_like(base)
    for start in range(0, steps, GRAD_BATCH):
        chunk = alphas[start:start + GRAD_BATCH].to(base.device)
        path = (chunk.view(-1, 1, 1, 1) * base).requires_grad_(True)
        total += input_gradient(model, path, target).sum(dim=0, keepdim=True)
    return hwc(base * total / steps)


def integrated_gradients(model, target_class, class_name, prep_img,
                         steps=100):
    """Integrated gradients' saliency: H x W in 0..1."""
    return saliency(raw_integrated_gradients(model, prep_img, target_class,
                                             steps))
