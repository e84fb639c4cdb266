"""Per-layer maps of a Keras image classifier: Grad-CAM and guided Grad-CAM
(one map per convolution layer) and visual back-propagation."""
import contextlib

import numpy as np
import tensorflow as tf

from kolvek.explain._maps import saliency, unit_range
from kolvek.explain.keras._layers import conv_layer_of, conv_layers_deep
from kolvek.explain.keras._model import (NOISY_SAMPLES, Objective,
                                         all_layers, batch_of, conv_layers,
                                         forward,
                                         noisy_copies, objective_documented)

__all__ = ["keras_gradcam", "keras_guided_gradcam", "keras_visual_back_prop"]


def _resize(maps, size):
    """N x h x w maps to N x H x W (bilinear)."""
    resized = tf.image.resize(tf.convert_to_tensor(maps)[..., None], size,
                              method="bilinear")
    return resized[..., 0].numpy()


@contextlib.contextmanager
def _recorded(layers, in_order=None):
    """Each layer's outputs of the calls made inside, in order: its `call`
    wrapped for the time being (whatever it was before comes back).  The
    list `in_order`, when given, gets every output in call order too."""
    records = {}
    wrapped = []
    try:
        for layer in layers:
            if id(layer) in records:
                continue
            outputs = records[id(layer)] = []
            before = vars(layer).get("call", _NOTHING)
            original = layer.call

            def call(*args, _original=original, _outputs=outputs, **kwargs):
                result = _original(*args, **kwargs)
                _outputs.append(result)
                if in_order is not None:
                    in_order.append(result)
                return result

            layer.call = call
            wrapped.append((layer, before))
        yield records
    finally:
        for layer, before in reversed(wrapped):
            if before is _NOTHING:
                del layer.call
            else:
                layer.call = before


_NOTHING = object()


def _traced(model, batch, objective, layers):
    """One forward pass under a gradient tape with the outputs of each of
    `layers` recorded: (tape, objective summed, records)."""
    x = tf.convert_to_tensor(batch)
    with _recorded(layers) as records, tf.GradientTape() as tape:
        total = tf.reduce_sum(objective(forward(model, x)))
    return tape, total, records


def _cams(tape, total, records, layers, size):
    """{id(layer): H x W Grad-CAM map in 0..1, before colouring} for each
    of `layers` that the pass called exactly once."""
    once = {}
    for layer in layers:
        outputs = records.get(id(layer), ())
        if len(outputs) == 1:
            once[id(layer)] = outputs[0]
    keys = list(once)
    grads = tape.gradient(total, [once[key] for key in keys])
    maps = {}
    for key, grad in zip(keys, grads):
        if grad is None:  # the target does not depend on this layer
            maps[key] = np.zeros(size, dtype=np.float32)
            continue
        activation = once[key]
        weights = tf.reduce_mean(grad, axis=(1, 2), keepdims=True)
        cam = tf.nn.relu(tf.reduce_sum(weights * activation, axis=-1))
        cam = _resize(cam[:1], size)[0]
        maps[key] = unit_range(cam).astype(np.float32, copy=False)
    return maps


def _keyed_layers(model, layer_list, node_inputs, seen):
    """(key, layer) pairs: each node name of `layer_list` with the
    convolution layer that computes it (nodes that cannot be told are left
    out)."""
    node_inputs = node_inputs or {}
    cache = {}
    pairs = []
    for name in layer_list:
        layer = conv_layer_of(model, name, cache, seen)
        weights = list(node_inputs.get(name, ()))[1:2]
        if layer is None and weights:
            # A fused node may get a name of the converter's own; its
            # weights still carry the layer's.
            layer = conv_layer_of(model, weights[0], cache, seen)
        if layer is not None:
            pairs.append((name, layer))
    return pairs


def _keyed_cams(model, batch, objective, layer_list, node_inputs):
    """Grad-CAM maps keyed by node name, or without `layer_list` by every
    convolution layer's path."""
    if layer_list is None:
        pairs = list(conv_layers_deep(model))
        watched = [layer for _, layer in pairs]
    else:
        layer_list = list(layer_list)
        # Every layer is watched: in a model without a layer graph only the
        # run tells which layers it calls more than once, and a repeated
        # call may carry the name of another layer.
        watched = list(all_layers(model)) if layer_list else []
    if not watched:
        return {}
    tape, total, records = _traced(model, batch, objective, watched)
    if layer_list is not None:
        seen = {key: len(outputs) for key, outputs in records.items()}
        pairs = _keyed_layers(model, layer_list, node_inputs, seen)
    cams = _cams(tape, total, records, [layer for _, layer in pairs],
                 batch.shape[1:3])
    return {key: cams[id(layer)] for key, layer in pairs
            if id(layer) in cams}


@objective_documented
def keras_gradcam(model, img, result_dir=None, out_class=None, loss=None,
                  layer_list=None, node_inputs=None):
    """Grad-CAM per convolution layer: {key: H x W map in 0..1 at the
    input's size}, in the order of `layer_list` (or of the layers).
    Nothing is written; `result_dir` is accepted for the call shape.

    With `layer_list` (node names of the model's ONNX graph as the
    converter makes them) each node gets the map of the convolution layer
    that computes it, at any depth of nested models; a node named after the
    batch normalisation or activation fused into a convolution gets that
    convolution's map; a node the converter named itself is told by its
    weights' name, from `node_inputs` (node name to the node's input
    names, the weights second).  A node whose layer cannot be told (not a
    convolution, a layer called more than once) is left out: it never gets
    another layer's map.  Without `layer_list` the keys are the convolution
    layers' names after those of the nested models holding them
    ("backbone/conv1").
    """
    batch = batch_of(img)[:1]
    objective = Objective(model, batch, out_class, loss)
    return _keyed_cams(model, batch, objective, layer_list,
                       node_inputs)


@objective_documented
def keras_guided_gradcam(model, img, result_dir=None, out_class=None,
                         loss=None, layer_list=None, node_inputs=None):
    """Guided Grad-CAM per convolution layer: each layer's Grad-CAM times
    the guided back-propagation gradient (relu activations and ReLU layers
    guided), as the saliency of the product: {key: H x W map in 0..1},
    keys as for `keras_gradcam`."""
    from kolvek.explain.keras.gradients import input_gradient

    batch = batch_of(img)[:1]
    objective = Objective(model, batch, out_class, loss)
    cams = _keyed_cams(model, batch, objective, layer_list,
                       node_inputs)
    if not cams:
        return {}
    guided = input_gradient(model, batch, objective, guided=True)[0]
    return {key: saliency(guided * cam[..., None])
            for key, cam in cams.items()}


def _peak_scaled(maps):
    """Each of N x h x w maps divided by its maximum (all-zero maps stay)."""
    peak = maps.max(axis=(1, 2), keepdims=True)
    return np.divide(maps, peak, out=np.zeros_like(maps), where=peak > 0)


def _visual_back_prop(model, convs, batch, size):
    outputs = []
    with _recorded(convs, outputs):
        model(tf.convert_to_tensor(batch), training=False)
    # Deepest call first: its mean map is scaled up to the call before it
    # and multiplied in, down to the input's size.  Each factor and each
    # product is scaled to its maximum: a product of a hundred layers' raw
    # means leaves float range.
    result = None
    for activation in reversed(outputs):
        mean = tf.reduce_mean(tf.nn.relu(activation), axis=-1).numpy()
        if result is not None:
            mean = _peak_scaled(mean) * _resize(result, mean.shape[1:3])
        result = _peak_scaled(mean)
    return _resize(result, size)


def keras_visual_back_prop(model, x, result_dir=None, smoothing=False):
    """Visual back-propagation (H x W, 0..1): the mean activations of the
    convolution layers' calls (at any depth, in a model of any kind)
    multiplied together from the deepest call up to the input, each scaled
    to its maximum.  With `smoothing`, the mean over noisy copies of the
    input (seeded)."""
    batch = batch_of(x)[:1]
    size = batch.shape[1:3]
    convs = conv_layers(model)
    if not convs:
        return np.zeros(size, dtype=np.float32)
    if not smoothing:
        return _visual_back_prop(model, convs, batch, size)[0].astype(
            np.float32)
    total = np.zeros(size, dtype=np.float64)
    for noisy in noisy_copies(batch):
        total += _visual_back_prop(model, convs, noisy, size).sum(axis=0)
    return (total / NOISY_SAMPLES).astype(np.float32)
