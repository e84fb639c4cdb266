"""Small models the tests build for themselves."""
from onnx import TensorProto, helper


def tiny_onnx():
    """A one-node ONNX graph: y = Relu(x), x of shape (1, 3)."""
    node = helper.make_node("Relu", ["x"], ["y"], name="act")
    graph = helper.make_graph(
        [node], "tiny",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def keras_brightness(tail, weight, bias):
    """A Keras model of 6 x 6 x 1 pictures (0..255) that scores the mean
    brightness f: Dense(1) layers take `weight` and `bias`, so that a plain
    Dense(1) gives weight * f + bias.  `tail(layers, dense_args)` gives the
    layers that end the model, applied in order to f."""
    import keras

    const = keras.initializers.Constant
    inputs = keras.Input((6, 6, 1))
    x = keras.layers.Rescaling(1 / 255)(inputs)
    x = keras.layers.Conv2D(1, 1, kernel_initializer=const(1.0))(x)
    x = keras.layers.GlobalAveragePooling2D()(x)
    for layer in tail(keras.layers, dict(kernel_initializer=const(weight),
                                         bias_initializer=const(bias))):
        x = layer(x)
    return keras.Model(inputs, x)
