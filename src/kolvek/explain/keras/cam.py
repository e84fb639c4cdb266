"""Per-layer maps of a Keras image classifier: Grad-CAM and guided Grad-CAM
(one map per Conv2D layer) and visual back-propagation."""
import keras
import numpy as np
import tensorflow as tf

from kolvek.explain._maps import saliency, unit_range
from kolvek.explain.keras._model import (NOISY_SAMPLES, Objective,
                                         batch_of, conv_layers, first_output,
                                         noisy_copies)

__all__ = ["keras_gradcam", "keras_guided_gradcam", "keras_visual_back_prop"]


def _tap(model, layers, with_outputs=True):
    """A model with the same inputs giving the layers' outputs (and the
    model's own outputs after them)."""
    outputs = [layer.output for layer in layers]
    if with_outputs:
        outputs += list(model.outputs)
    return keras.Model(model.inputs, outputs)


def _resize(maps, size):
    """N x h x w maps to N x H x W (bilinear)."""
    resized = tf.image.resize(tf.convert_to_tensor(maps)[..., None], size,
                              method="bilinear")
    return resized[..., 0].numpy()


def _cams(model, batch, objective):
    """One Grad-CAM map (H x W in 0..1, before colouring) per Conv2D."""
    convs = conv_layers(model)
    if not convs:
        return []
    tap = _tap(model, convs)
    x = tf.convert_to_tensor(batch)
    with tf.GradientTape() as tape:
        outputs = tap(x, training=False)
        activations = outputs[:len(convs)]
        total = tf.reduce_sum(objective(first_output(outputs[len(convs):])))
    grads = tape.gradient(total, activations)
    size = batch.shape[1:3]
    maps = []
    for activation, grad in zip(activations, grads):
        if grad is None:  # the target does not depend on this layer
            maps.append(np.zeros(size, dtype=np.float32))
            continue
        weights = tf.reduce_mean(grad, axis=(1, 2), keepdims=True)
        cam = tf.nn.relu(tf.reduce_sum(weights * activation, axis=-1))
        cam = _resize(cam[:1], size)[0]
        maps.append(unit_range(cam).astype(np.float32, copy=False))
    return maps


def keras_gradcam(model, img, result_dir=None, out_class=None, loss=None):
    """Grad-CAM of every Conv2D layer, in `model.layers` order: a list of
    H x W maps in 0..1 at the input's size."""
    batch = batch_of(img)[:1]
    return _cams(model, batch, Objective(model, batch, out_class, loss))


def keras_guided_gradcam(model, img, result_dir=None, out_class=None,
                         loss=None):
    """Guided Grad-CAM per Conv2D layer: each layer's Grad-CAM times the
    guided gradient, as the saliency of the product (H x W in 0..1)."""
    from kolvek.explain.keras.gradients import input_gradient

    batch = batch_of(img)[:1]
    objective = Objective(model, batch, out_class, loss)
    cams = _cams(model, batch, objective)
    guided = input_gradient(model, batch, objective, guided=True)[0]
    return [saliency(guided * cam[..., None]) for cam in cams]


def _visual_back_prop(tap, batch, size):
    outputs = tap(tf.convert_to_tensor(batch), training=False)
    if not isinstance(outputs, (list, tuple)):
        outputs = [outputs]
    # Deepest layer first: its mean map is scaled up to the layer before it
    # and multiplied in, down to the input's size.
    result = None
    for activation in reversed(outputs):
        mean = tf.reduce_mean(tf.nn.relu(activation), axis=-1).numpy()
        if result is not None:
            mean = mean * _resize(result, mean.shape[1:3])
        result = mean
    return _resize(result, size)


def keras_visual_back_prop(model, x, result_dir=None, smoothing=False):
    """Visual back-propagation (H x W): the Conv2D layers' mean activations
    multiplied together from the deepest layer up to the input.  With
    `smoothing`, the mean over noisy copies of the input (seeded)."""
    batch = batch_of(x)[:1]
    size = batch.shape[1:3]
    convs = conv_layers(model)
    if not convs:
        return np.zeros(size, dtype=np.float32)
    tap = _tap(model, convs, with_outputs=False)
    if not smoothing:
        return _visual_back_prop(tap, batch, size)[0].astype(np.float32)
    total = np.zeros(size, dtype=np.float64)
    for noisy in noisy_copies(batch):
        total += _visual_back_prop(tap, noisy, size).sum(axis=0)
    return (total / NOISY_SAMPLES).astype(np.float32)
