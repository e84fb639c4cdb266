"""Pictures synthesised by gradient steps on the input: the class a model
sees best (image generation) and what a layer keeps of an input (inverted
representation)."""
import numpy as np
import torch
import torch.nn.functional as F

from kolvek.explain.torch._model import (device_of, evaluated, hooked, hwc,
                                         input_form, score,
                                         input_copy, call_keys)

__all__ = ["image_generation", "inverted_representation"]

STEPS = 100
RATE = 0.1
SEED = 0


def _total_variation(x):
    return ((x[..., 1:, :] - x[..., :-1, :]).abs().mean()
            + (x[..., :, 1:] - x[..., :, :-1]).abs().mean())


def _descend(parameter, loss_of, steps=STEPS, rate=RATE):
    """Adam steps on `parameter` alone (written out: torch.optim costs a
    second to load); the model's parameters keep their .grad."""
    beta1, beta2, eps = 0.9, 0.999, 1e-8
    value = parameter.detach().clone()
    first = torch.zeros_like(value)
    second = torch.zeros_like(value)
    with torch.enable_grad():
        for step in range(1, steps + 1):
            current = value.requires_grad_(True)
            (grad,) = torch.autograd.grad(loss_of(current), current)
            value = current.detach()
            first.mul_(beta1).add_(grad, alpha=1 - beta1)
            second.mul_(beta2).addcmul_(grad, grad, value=1 - beta2)
            denominator = (second / (1 - beta2 ** step)).sqrt_().add_(eps)
            value = value - rate / (1 - beta1 ** step) * first / denominator
    return value


def image_generation(model, viz_class, regularize=True,
                     image_size=(224, 224)):
    """A picture that the model scores as `viz_class`: an H x W x 3 array in
    0..1 (H, W = `image_size`), grown from seeded noise by raising the
    class's logit; `regularize` adds weight and smoothness penalties."""
    height, width = image_size
    generator = torch.Generator().manual_seed(SEED)
    start = 0.1 * torch.randn((1, 3, height, width), generator=generator)
    parameter = start.to(device_of(model)).requires_grad_(True)
    target = int(viz_class)
    # The picture grows in float32 and reaches the model in its own type.
    dtype = input_form(model)[1]

    def loss_of(p):
        picture = torch.sigmoid(p)
        loss = -score(model(picture.to(dtype)), target).float()
        if regularize:
            loss = loss + 1e-2 * p.pow(2).mean() + 1e-1 * _total_variation(
                picture)
        return loss

    with evaluated(model):
        parameter = _descend(parameter, loss_of)
    return hwc(torch.sigmoid(parameter))


class _Called:
    __slots__ = ("module",)

    def __init__(self, module):
        self.module = module


def _conv_outputs(model, x, keep):
    """Run the model on x; `keep(module, output)` of every Conv2d call, in
    call order."""
    kept = []

    def make_hook(module):
        def record(mod, inputs, output):
            kept.append(keep(mod, output))
        return record

    convs = [m for m in model.modules() if isinstance(m, torch.nn.Conv2d)]
    with hooked(convs, make_hook):
        model(x)
    return kept


def _chosen_calls(model, x, layer_list):
    """Positions of the Conv2d calls named in `layer_list` (keys as
    `gradcam` gives them without names), the last call when it is None;
    None for a model without convolutions (its output stands in)."""
    with torch.no_grad(), evaluated(model):
        calls = _conv_outputs(model, x, lambda mod, output: _Called(mod))
    if not calls:
        return None
    if layer_list is None:
        return [len(calls) - 1]
    keys = call_keys(model, calls)
    unknown = [k for k in layer_list if k is None or k not in keys]
    if unknown:
        known = [k for k in keys if k is not None]
        raise ValueError(f"layer_list names unknown layers {unknown}; the "
                         f"model's Conv2d calls are {known}")
    return [keys.index(k) for k in layer_list]


def _representation(model, x, positions):
    if positions is None:
        return [model(x)]
    # Copied when made: an in-place activation may change it next.
    outputs = _conv_outputs(model, x, lambda mod, output: output.clone())
    return [outputs[i] for i in positions]


def _per_channel(values, like):
    return torch.as_tensor(values, dtype=like.dtype,
                           device=like.device).view(1, -1, 1, 1)


def inverted_representation(model, prep_img, inv_mean=None, inv_std=None,
                            image_size=(224, 224), layer_list=None):
    """A picture whose representation in the model matches the input's:
    H x W x 3 in 0..1 at `image_size`.

    The representation is the output of the Conv2d calls named in
    `layer_list` (keys as `gradcam` gives them without names), or of the
    last one.  `inv_mean` and `inv_std` undo the input's normalisation
    (x - m) / s when given as -m and 1 / s: x = x_n / inv_std - inv_mean.
    """
    x = input_copy(prep_img).detach()
    if tuple(x.shape[-2:]) != tuple(image_size):
        x = F.interpolate(x, size=tuple(image_size), mode="bilinear",
                          align_corners=False)
    positions = _chosen_calls(model, x, layer_list)
    generator = torch.Generator().manual_seed(SEED)
    start = 0.1 * torch.randn(x.shape, generator=generator)
    parameter = start.to(x.device, x.dtype).requires_grad_(True)

    with evaluated(model):
        with torch.no_grad():
            wanted = [t.detach().clone()
                      for t in _representation(model, x, positions)]
        scale = sum(float(w.pow(2).sum()) for w in wanted) or 1.0

        def loss_of(p):
            got = _representation(model, p, positions)
            misfit = sum((g - w).pow(2).sum() for g, w in zip(got, wanted))
            return misfit / scale + 1e-2 * _total_variation(p)

        parameter = _descend(parameter, loss_of, rate=0.05)
    picture = parameter
    if inv_std is not None:
        picture = picture / _per_channel(inv_std, picture)
    if inv_mean is not None:
        picture = picture - _per_channel(inv_mean, picture)
    return np.clip(hwc(picture), 0.0, 1.0)
