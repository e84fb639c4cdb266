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
