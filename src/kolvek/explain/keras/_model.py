"""What the Keras attribution functions share: the input batch, the
objective (the negated loss of the target class), gradients by
GradientTape, guided ReLUs swapped in and back out, the convolution layers."""
import contextlib

import keras
import numpy as np
import tensorflow as tf

from kolvek import _board_rules as _rules
from kolvek.explain._maps import looks_like_probabilities
from kolvek.explain.keras._layers import CONV_TYPES, sub_layers

__all__ = ["batch_of", "predict", "Objective", "objective_documented",
           "gradients", "guided_relus", "conv_layers", "all_layers",
           "first_output", "noisy_copies", "slices", "gradient_sum",
           "GRAD_BATCH", "scores_of", "takes_float_input", "forward"]

# Samples go through a gradient this many at a time: the backward pass
# keeps every sample's activations, so memory grows with the slice (25 at
# once took 11 GB on ConvNeXtTiny at 224 x 224), while on a CPU larger
# slices gain little speed.  A run stays within a few single passes.
GRAD_BATCH = 4
# Pictures of LIME and occlusion sensitivity go through the model this
# many at a time: a forward pass needs much less than a gradient, yet LIME
# with 64 at once peaked at 5 GB on ConvNeXtTiny at 224 x 224 (3.3 GB so).
PREDICT_BATCH = 16
NOISY_SAMPLES = 25
NOISE = 0.15  # of the input's value range
NOISE_SEED = 0


def batch_of(img):
    """The caller's picture or batch as this function's own float32
    N x H x W x C array."""
    batch = np.array(img, dtype=np.float32)
    if batch.ndim == 3:
        batch = batch[None]
    if batch.ndim != 4:
        raise ValueError("expected a picture (H x W x C) or a batch "
                         f"(N x H x W x C), got shape {batch.shape}")
    return batch


def noisy_copies(batch):
    """Batches of copies of the picture `batch` (1 x H x W x C) with seeded
    Gaussian noise, NOISY_SAMPLES copies in all, GRAD_BATCH at a time (the
    same copies whatever the slice)."""
    rng = np.random.default_rng(NOISE_SEED)
    sigma = NOISE * float(batch.max() - batch.min())
    for start, stop in slices(NOISY_SAMPLES):
        n = stop - start
        noise = rng.standard_normal((n,) + batch.shape[1:]).astype(np.float32)
        yield batch + sigma * noise


def slices(count):
    """(start, stop) of the consecutive slices of GRAD_BATCH samples that
    cover `count` samples."""
    size = max(1, int(GRAD_BATCH))
    return [(start, min(start + size, count))
            for start in range(0, count, size)]


first_output = _rules.keras_first_output


def scores_of(y_pred):
    """A model's outputs as the boards read them, in the graph: the first
    head as N x C (one output N x 1)."""
    y_pred = first_output(y_pred)
    if y_pred.shape.rank == 2:
        return y_pred
    return tf.reshape(y_pred, (tf.shape(y_pred)[0], -1))


def _graph_from_float(model):
    """The layer graph that runs `model` from its input as it is given,
    for a model whose input is declared an integer type (its own call
    casts a float input to that type first, and no gradient passes an
    integer): the model's own, or a Sequential's.  None for a model that
    takes floats, False for one without a layer graph (subclassed)."""
    try:
        inputs = list(model.inputs)
    except Exception:
        return None
    if len(inputs) != 1 or keras.backend.is_float_dtype(inputs[0].dtype):
        return None
    for graph in (model, getattr(model, "_functional", None)):
        if hasattr(graph, "_run_through_graph"):
            return graph
    return False


def takes_float_input(model):
    """Whether gradients reach the model's input: it is declared a float
    type, or it has a layer graph that forward runs from a float input."""
    return _graph_from_float(model) is not False


def forward(model, x):
    """model(x) in inference mode, what every gradient is taken through.
    A model whose input is declared an integer type (a cast and a
    rescaling inside) is run through its layers from the float `x` as it
    is, which gives the same outputs for whole-number pixels and lets the
    gradient reach x; the layers are called, not connected anew."""
    graph = _graph_from_float(model)
    if not graph:
        return model(x, training=False)
    outputs = graph._run_through_graph(x)
    if isinstance(outputs, (list, tuple)) and len(outputs) == 1:
        return outputs[0]
    return outputs


def predict(model, batch):
    """Scores of the model for a batch as N x C (see
    _board_rules.keras_scores), quietly (no progress bar), put through
    PREDICT_BATCH pictures at a time."""
    parts = [_rules.keras_scores(_rules.keras_predict_batch(
        model, batch[start:start + PREDICT_BATCH]))
        for start in range(0, max(len(batch), 1), PREDICT_BATCH)]
    return parts[0] if len(parts) == 1 else np.concatenate(parts)


_OBJECTIVE_NOTE = """
    The maps follow the objective -loss(one_hot(out_class), y_pred); the
    default loss is the categorical cross-entropy of the target class.
    With it the two classes of a two-class model are not told apart: at
    one input their gradients are proportional, of opposite sign, so the
    gradient-magnitude maps (vanilla back-propagation, gradient x image)
    are the same for both classes, and one class's Grad-CAM shows only
    what the other's leaves out.  A model with a single output unit scores
    class 1: its default objective is log P(class 1) (minus the binary
    cross-entropy of class 1), whatever `out_class`.  `loss=` takes a
    class score instead, for
    example `lambda y_true, y_pred: -tf.reduce_sum(y_true * y_pred, -1)`
    (any loss(y_true, y_pred) is accepted).
"""


def objective_documented(function):
    """Adds to the function's docstring what its objective is."""
    function.__doc__ = (function.__doc__ or "").rstrip() + "\n" + \
        _OBJECTIVE_NOTE
    return function


class Objective:
    """f = -loss(one_hot(target), y_pred) per sample, so that evidence for
    the target class is positive.  Without a loss: categorical
    cross-entropy, from logits unless the model's rows are probabilities
    already (judged on the picture itself); of a one-output model, binary
    cross-entropy of class 1, from its logit unless a sigmoid makes the
    output (the board's conversion, or the model traced once, tells)."""

    def __init__(self, model, batch, out_class=None, loss=None):
        first = predict(model, batch[:1])[0]
        self.target = int(np.argmax(first)) if out_class is None else int(
            out_class)
        self.classes = int(first.shape[-1])
        self.loss = loss
        self.from_logits = not looks_like_probabilities(first)
        if self.classes == 1:
            self.from_logits = _rules.keras_output_is_logit(
                model, example=batch[:1])

    def __call__(self, y_pred):
        y_pred = scores_of(y_pred)
        n = tf.shape(y_pred)[0]
        one_hot = tf.one_hot(tf.fill([n], self.target), self.classes,
                             dtype=y_pred.dtype)
        if self.loss is None and self.classes == 1:
            return -keras.losses.binary_crossentropy(
                tf.ones_like(y_pred), y_pred, from_logits=self.from_logits)
        if self.loss is None:
            return -keras.losses.categorical_crossentropy(
                one_hot, y_pred, from_logits=self.from_logits)
        value = tf.convert_to_tensor(self.loss(one_hot, y_pred))
        if value.shape.rank == 0 and y_pred.shape[0] != 1:
            # A reducing loss: one sample at a time keeps each sample's
            # gradient its own, whatever the reduction.
            value = tf.stack([
                tf.convert_to_tensor(self.loss(one_hot[i:i + 1],
                                               y_pred[i:i + 1]))
                for i in range(y_pred.shape[0])])
        return -value


def gradients(model, batch, objective):
    """d objective / d input for every sample of `batch`, as numpy."""
    x = tf.convert_to_tensor(batch)
    with tf.GradientTape() as tape:
        tape.watch(x)
        total = tf.reduce_sum(objective(forward(model, x)))
    return tape.gradient(total, x).numpy()


def _traced(model, objective, picture_shape):
    spec = tf.TensorSpec((None,) + tuple(picture_shape), tf.float32)

    @tf.function(input_signature=[spec])
    def traced(x):
        with tf.GradientTape() as tape:
            tape.watch(x)
            total = tf.reduce_sum(objective(forward(model, x)))
        return tape.gradient(total, x)

    return lambda batch: traced(tf.convert_to_tensor(batch)).numpy()


def gradient_sum(model, batches, objective):
    """The sum over every sample of `batches` (an iterable of N x H x W x C
    float32 arrays, slices of GRAD_BATCH) of d objective / d input: an
    H x W x C float64 array.

    The gradient is traced once into a graph: in eager mode each call has
    a fixed cost of its own (seconds on a large model), which slicing
    would multiply.  An objective that cannot be traced (a loss calling
    numpy) runs eagerly."""
    total = None
    step = None
    for batch in batches:
        if step is None:
            step = _traced(model, objective, batch.shape[1:])
            try:
                grad = step(batch)
            except Exception:
                def step(batch):
                    return gradients(model, batch, objective)
                grad = step(batch)
        else:
            grad = step(batch)
        part = grad.sum(axis=0, dtype=np.float64)
        total = part if total is None else total + part
    return total


def _guided(function):
    """`function` (a ReLU) with its gradient guided: only positive incoming
    gradients pass, through the places where the function lets them."""
    @tf.custom_gradient
    def guided(x):
        with tf.GradientTape() as tape:
            tape.watch(x)
            y = function(x)

        def grad(dy):
            return tape.gradient(y, x, output_gradients=tf.nn.relu(dy))
        return y, grad
    return guided


def all_layers(model):
    """Every layer, those of nested models and custom layers too, each
    once."""
    seen = set()
    stack = sub_layers(model)
    while stack:
        layer = stack.pop(0)
        if id(layer) in seen:
            continue
        seen.add(id(layer))
        yield layer
        stack.extend(sub_layers(layer))


@contextlib.contextmanager
def guided_relus(model):
    """Guided ReLUs in place of every `relu` activation and every ReLU
    layer's call, the originals put back whatever happens."""
    swapped = []
    try:
        for layer in all_layers(model):
            if getattr(layer, "activation", None) is keras.activations.relu:
                swapped.append((layer, "activation", layer.activation))
                layer.activation = _guided(keras.activations.relu)
            elif isinstance(layer, keras.layers.ReLU):
                swapped.append((layer, "call", None))
                layer.call = _guided(type(layer).call.__get__(layer))
        yield
    finally:
        for layer, name, original in reversed(swapped):
            if original is None:
                del layer.call
            else:
                setattr(layer, name, original)


def conv_layers(model):
    """The model's convolution layers (plain, depthwise, separable) at any
    depth of nested models and custom layers."""
    return [layer for layer in all_layers(model)
            if isinstance(layer, CONV_TYPES)]
