"""Gradient maps of a Keras image classifier: vanilla and guided
back-propagation, gradient times image, SmoothGrad, integrated gradients.

Maps are float32 at the input's height x width, for the first picture of
the batch; the board scales them to 0..1 for display.
"""
import numpy as np

from kolvek.explain.keras._model import (NOISY_SAMPLES, Objective,
                                         batch_of, gradient_sum, gradients,
                                         guided_relus, noisy_copies,
                                         objective_documented, slices)

__all__ = ["keras_vanilla_backprop", "keras_guided_backprop",
           "keras_gradximage", "keras_smoothgrad", "keras_integrated_grad"]


def _magnitude(values):
    return np.abs(values).sum(axis=-1).astype(np.float32, copy=False)


def input_gradient(model, batch, objective, guided=False):
    if guided:
        with guided_relus(model):
            return gradients(model, batch, objective)
    return gradients(model, batch, objective)


@objective_documented
def keras_vanilla_backprop(model, img, result_dir=None, out_class=None,
                           loss=None):
    """|gradient| of the objective summed over the channels (H x W).
    Nothing is written; `result_dir` is accepted for the call shape."""
    batch = batch_of(img)[:1]
    return _magnitude(input_gradient(
        model, batch, Objective(model, batch, out_class, loss))[0])


@objective_documented
def keras_guided_backprop(model, img, result_dir=None, out_class=None,
                          loss=None):
    """The guided back-propagation gradient (H x W x C, signed)."""
    batch = batch_of(img)[:1]
    objective = Objective(model, batch, out_class, loss)
    return input_gradient(model, batch, objective, guided=True)[0].astype(
        np.float32, copy=False)


@objective_documented
def keras_gradximage(model, img, result_dir=None, out_class=None,
                     use_guided_grads=False, loss=None):
    """|gradient x input| summed over the channels (H x W); the guided
    gradient with `use_guided_grads`."""
    batch = batch_of(img)[:1]
    objective = Objective(model, batch, out_class, loss)
    grad = input_gradient(model, batch, objective, guided=use_guided_grads)
    return _magnitude(grad[0] * batch[0])


@objective_documented
def keras_smoothgrad(model, img, result_dir=None, out_class=None, loss=None):
    """SmoothGrad: |mean gradient over noisy copies of the input| summed over
    the channels (H x W).  The noise is seeded, so a call repeats."""
    batch = batch_of(img)[:1]
    objective = Objective(model, batch, out_class, loss)
    total = gradient_sum(model, noisy_copies(batch), objective)
    return _magnitude(total / NOISY_SAMPLES)


@objective_documented
def keras_integrated_grad(model, img, result_dir=None, out_class=None,
                          loss=None, steps=50):
    """Integrated gradients from a black (all-zero) baseline: the raw
    attributions (H x W x C), which sum to about f(x) - f(0) for the
    objective f (midpoint rule over `steps` points, a few at a time)."""
    if int(steps) < 1:
        raise ValueError(f"steps must be at least 1, not {steps!r}")
    batch = batch_of(img)[:1]
    objective = Objective(model, batch, out_class, loss)
    alphas = ((np.arange(steps) + 0.5) / steps).astype(np.float32)
    path = (alphas[start:stop, None, None, None] * batch
            for start, stop in slices(steps))
    total = gradient_sum(model, path, objective)
    return (batch[0] * total / steps).astype(np.float32)
