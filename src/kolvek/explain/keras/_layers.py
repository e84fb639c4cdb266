"""Which Keras layer computes a node of the model's ONNX graph.

The converter names a node after the Keras layers it comes from:
"<model>/<nested model or custom layer>/.../<layer>/<op>".  A convolution
fused with the batch normalisation (or activation) after it is named after
that layer instead, so such a node belongs to the convolution that feeds
it.  Names are resolved against the layer graph, and against the calls of
a run where there is none (a subclassed model or a custom layer's parts);
anything that could point at two layers (a layer or nested model called
more than once, a name that may be the scope of such a call) resolves to
nothing.
"""
import re

import keras

__all__ = ["CONV_TYPES", "conv_layer_of", "conv_layers_deep", "sub_layers"]

CONV_TYPES = (keras.layers.Conv2D, keras.layers.DepthwiseConv2D,
              keras.layers.SeparableConv2D)
# Layers the converter folds into the convolution before them.
_FUSED_TYPES = (keras.layers.BatchNormalization, keras.layers.Activation,
                keras.layers.ReLU, keras.layers.LeakyReLU, keras.layers.ELU,
                keras.layers.PReLU)


def _calls(layer, seen=None):
    """How many times the layer is called: by the layer graph, or by a run
    where the graph does not say (the layers of a subclassed model have
    none); `seen` maps id(layer) to the calls a run made.  0: unknown."""
    graph = len(getattr(layer, "_inbound_nodes", None) or ())
    return max(graph, (seen or {}).get(id(layer), 0))


def sub_layers(layer):
    """A layer's direct sub-layers: a model's layers, or those a custom
    layer tracks (set as its attributes)."""
    if hasattr(layer, "layers"):
        return list(layer.layers or ())
    flatten = getattr(layer, "_flatten_layers", None)
    if flatten is None:
        return []
    return list(flatten(include_self=False, recursive=False))


class _Names:
    """A model's layers by name, with the names that may also be the scope
    of a repeated call ("<name>_<n>") marked ambiguous."""

    def __init__(self, model, seen=None):
        layers = sub_layers(model)
        self.seen = seen
        self.by_name = {layer.name: layer for layer in layers}
        self.repeated = [re.compile(re.escape(layer.name) + r"_\d+\Z")
                         for layer in layers if _calls(layer, seen) > 1]

    def get(self, name):
        layer = self.by_name.get(name)
        if layer is None or _calls(layer, self.seen) > 1:
            return None
        if any(pattern.match(name) for pattern in self.repeated):
            return None
        return layer


def _producer(layer):
    """The layer whose output is this layer's one input, or None."""
    nodes = getattr(layer, "_inbound_nodes", None) or ()
    if len(nodes) != 1:
        return None
    tensors = list(getattr(nodes[0], "input_tensors", None) or ())
    if len(tensors) != 1:
        return None
    history = getattr(tensors[0], "_keras_history", None)
    producer = getattr(history, "operation", None)
    if producer is None or isinstance(producer, keras.layers.InputLayer):
        return None
    return producer


def _feeding_conv(layer, seen=None):
    visited = set()
    while not isinstance(layer, CONV_TYPES):
        if not isinstance(layer, _FUSED_TYPES) or id(layer) in visited:
            return None
        visited.add(id(layer))
        layer = _producer(layer)
        if layer is None or _calls(layer, seen) > 1:
            return None
    return layer


def conv_layer_of(model, node_name, _cache=None, seen=None):
    """The convolution layer (at any depth of nested models) whose output
    the ONNX node `node_name` computes, or None when it cannot be told.
    `seen` (id(layer) -> calls in a run of the model) counts the calls of
    layers that no layer graph records."""
    cache = {} if _cache is None else _cache
    parts = node_name.split("/")
    if parts and parts[0] == model.name:
        parts = parts[1:]
    current = model
    for part in parts:
        names = cache.get(id(current))
        if names is None:
            names = cache[id(current)] = _Names(current, seen)
        layer = names.get(part)
        if layer is None:
            return None
        if not isinstance(layer, CONV_TYPES) and sub_layers(layer):
            current = layer  # a nested model, or a custom layer's parts
            continue
        return _feeding_conv(layer, seen)
    return None


def conv_layers_deep(model, prefix=""):
    """(path, layer) for every convolution layer, nested models and custom
    layers entered in place; the path is the layer's name after the names
    of the models and layers holding it."""
    for layer in sub_layers(model):
        path = prefix + layer.name
        if isinstance(layer, CONV_TYPES):
            yield path, layer
        else:
            yield from conv_layers_deep(layer, path + "/")

