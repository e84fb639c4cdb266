import os

import onnx
import pytest
from onnx import TensorProto, helper

from kolvek.tap_node_outputs import (float_output_nodes, tap_node_outputs,
                                     tensor_has_valid_type)

DOC = "Added to expose Intermediate Node data"


def _model(nodes, outputs, initializers=(), extra_opsets=()):
    graph = helper.make_graph(
        nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, 6, 6])],
        outputs, list(initializers))
    opsets = [helper.make_opsetid("", 13)] + [helper.make_opsetid(d, 1) for d in extra_opsets]
    return helper.make_model(graph, opset_imports=opsets)


def _weight(name):
    return helper.make_tensor(name, TensorProto.FLOAT, [1, 1, 3, 3], [0.1] * 9)


def _conv_net():
    """Conv -> Relu -> MaxPool (with its optional second output omitted) -> Conv."""
    nodes = [
        helper.make_node("Conv", ["x", "w0"], ["c0"], name="first", pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c0"], ["r0"], name="act"),
        helper.make_node("MaxPool", ["r0"], ["p0", ""], name="pool", kernel_shape=[2, 2]),
        helper.make_node("Conv", ["p0", "w1"], ["y"], name="second", pads=[1, 1, 1, 1]),
    ]
    out = helper.make_tensor_value_info("y", TensorProto.FLOAT, None)
    return _model(nodes, [out], [_weight("w0"), _weight("w1")])


def _custom_net():
    """Foo (unknown to inference) -> Relu -> Foo: only the Relu output gets a type."""
    nodes = [
        helper.make_node("Foo", ["x"], ["f"], domain="com.example"),
        helper.make_node("Relu", ["f"], ["r"]),
        helper.make_node("Foo", ["r"], ["y"], domain="com.example"),
    ]
    out = helper.make_tensor_value_info("y", TensorProto.FLOAT, None)
    return _model(nodes, [out], extra_opsets=["com.example"])


def _save(model, path):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    onnx.save(model, path)
    return path


def test_exposes_typed_intermediate_outputs_and_passes_checker(tmp_path):
    path = _save(_conv_net(), str(tmp_path / "net.onnx"))
    result = tap_node_outputs(path, False)

    assert result == str(tmp_path / "net_exposed_nodes.onnx")
    written = onnx.load(result)
    onnx.checker.check_model(written)
    # The declared output stays first; each node output once, "" skipped.
    assert [o.name for o in written.graph.output] == ["y", "c0", "r0", "p0"]
    for output in written.graph.output[1:]:
        assert output.doc_string == DOC
        assert output.type.tensor_type.elem_type == TensorProto.FLOAT
        assert output.type.tensor_type.HasField("shape")
    # Nodes are not rewired, and the source file is untouched.
    assert [list(n.output) for n in written.graph.node] == [["c0"], ["r0"], ["p0", ""], ["y"]]
    assert len(onnx.load(path).graph.output) == 1


def test_untyped_added_outputs_dropped_declared_ones_kept(tmp_path, capsys):
    path = _save(_custom_net(), str(tmp_path / "custom.onnx"))
    result = tap_node_outputs(path, True, verbose=True)

    assert result == path
    written = onnx.load(path)
    # "f" (Foo) stays UNDEFINED and goes; "r" (Relu) is FLOAT by op type.
    # The declared "y" has no inferable shape either, but is the model's own.
    assert [o.name for o in written.graph.output] == ["y", "r"]
    out = capsys.readouterr().out
    assert out.startswith(
        "The following nodes were exposed as outputs in the {} model:\n ['f', 'r']\n".format(path))
    assert ("Type could not be inferred for the following output, it will be not be exposed:\n"
            ' name: "f"') in out
    # The shape-less Relu/declared outputs trip the checker's shape rule only.
    assert ("Warning: Ignoring the following error because it is probably an ONNX "
            "Checker error:  Field 'shape' of 'type' is required but missing.") in out


def test_declared_output_with_undefined_type_is_kept(tmp_path):
    nodes = [helper.make_node("Foo", ["x"], ["f"], domain="com.example"),
             helper.make_node("Foo", ["f"], ["y"], domain="com.example")]
    declared = helper.make_tensor_value_info("y", TensorProto.UNDEFINED, None)
    path = _save(_model(nodes, [declared], extra_opsets=["com.example"]),
                 str(tmp_path / "m.onnx"))
    result = tap_node_outputs(path, False, run_checker=False)
    assert [o.name for o in onnx.load(result).graph.output] == ["y"]


def test_a_name_is_exposed_once(tmp_path):
    # Hand-edited graphs may repeat an output name; it becomes one graph output.
    nodes = [helper.make_node("Relu", ["x"], ["r"]),
             helper.make_node("Relu", ["x"], ["r"]),
             helper.make_node("Relu", ["r"], ["y"])]
    out = helper.make_tensor_value_info("y", TensorProto.FLOAT, None)
    path = _save(_model(nodes, [out]), str(tmp_path / "m.onnx"))
    result = tap_node_outputs(path, False, run_checker=False)
    assert [o.name for o in onnx.load(result).graph.output] == ["y", "r"]


def test_nothing_to_add_returns_input_and_writes_nothing(tmp_path, capsys):
    nodes = [helper.make_node("Conv", ["x", "w0"], ["y"], name="only")]
    out = helper.make_tensor_value_info("y", TensorProto.FLOAT, None)
    path = _save(_model(nodes, [out], [_weight("w0")]), str(tmp_path / "m.onnx"))
    before = sorted(os.listdir(tmp_path))

    assert tap_node_outputs(path, False, verbose=True, overwrite_conv_names=True) == path
    assert sorted(os.listdir(tmp_path)) == before
    assert onnx.load(path).graph.node[0].name == "only"  # renaming not written
    assert capsys.readouterr().out == (
        "The following nodes were exposed as outputs in the {} model:\n []\n"
        "No change required for ONNX model: All nodes already exposed as outputs\n".format(path))


def test_conv_renaming_counts_only_conv_nodes(tmp_path):
    nodes = [
        helper.make_node("Conv", ["x", "w0"], ["c0"], name="a", pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c0"], ["r0"], name="keep_relu"),
        helper.make_node("ConvTranspose", ["r0", "w1"], ["t0"], name="keep_t"),
        helper.make_node("Conv", ["t0", "w2"], ["y"], name="b"),
    ]
    out = helper.make_tensor_value_info("y", TensorProto.FLOAT, None)
    path = _save(_model(nodes, [out], [_weight("w0"), _weight("w1"), _weight("w2")]),
                 str(tmp_path / "m.onnx"))
    result = tap_node_outputs(path, False, overwrite_conv_names=True)
    assert [n.name for n in onnx.load(result).graph.node] == ["Conv_0", "keep_relu", "keep_t", "Conv_1"]


@pytest.mark.parametrize("relative, overwrite, expected", [
    ("models/net.small.onnx", False, "models/net.small_exposed_nodes.onnx"),
    ("models/net.small.onnx", True, "models/net.small.onnx"),
    ("run.1/model", False, "run.1/model_exposed_nodes"),
])
def test_output_path_stays_beside_the_model(tmp_path, monkeypatch, relative, overwrite, expected):
    monkeypatch.chdir(tmp_path)
    _save(_conv_net(), relative)
    assert tap_node_outputs(relative, overwrite) == expected
    assert [o.name for o in onnx.load(expected).graph.output][:2] == ["y", "c0"]


@pytest.mark.parametrize("wording", [
    "Field 'shape' of type is required but missing.",
    "Field 'shape' of 'type' is required but missing.",
])
def test_both_missing_shape_wordings_are_ignored(tmp_path, monkeypatch, wording):
    real_check = onnx.checker.check_model
    calls = []

    def check(model, *args, **kwargs):
        calls.append([o.name for o in model.graph.output])
        if len(calls) == 1:
            raise onnx.checker.ValidationError("Graph output y: " + wording)
        return real_check(model, *args, **kwargs)

    monkeypatch.setattr(onnx.checker, "check_model", check)
    path = _save(_conv_net(), str(tmp_path / "net.onnx"))
    result = tap_node_outputs(path, False)
    assert os.path.exists(result)
    assert len(calls) == 2  # the graph was checked once more after the ignored error


def test_ignored_shape_error_does_not_hide_other_faults(tmp_path, monkeypatch):
    # The first check stops on the shape rule; the second one finds the real fault.
    def check(model, *args, **kwargs):
        if check.calls == 0:
            check.calls += 1
            raise onnx.checker.ValidationError("Field 'shape' of 'type' is required but missing.")
        raise onnx.checker.ValidationError("Nodes in a graph must be topologically sorted")
    check.calls = 0

    monkeypatch.setattr(onnx.checker, "check_model", check)
    path = _save(_conv_net(), str(tmp_path / "net.onnx"))
    with pytest.raises(onnx.checker.ValidationError, match="topologically"):
        tap_node_outputs(path, False)
    assert not os.path.exists(tmp_path / "net_exposed_nodes.onnx")


@pytest.mark.parametrize("second_input, fault", [
    ("r", None),
    ("missing", "topologically"),
])
def test_shapeless_graph_input_passes_the_shape_rule_only(tmp_path, second_input, fault):
    # An input of unknown rank trips the checker's shape rule as well; it is
    # ignored like the others, and the rest of the graph is still checked.
    nodes = [helper.make_node("Relu", ["x"], ["r"]),
             helper.make_node("Add", ["r", second_input], ["y"])]
    graph = helper.make_graph(
        nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, None)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)])
    path = _save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]),
                 str(tmp_path / "m.onnx"))
    exposed = str(tmp_path / "m_exposed_nodes.onnx")
    if fault:
        with pytest.raises(onnx.checker.ValidationError, match=fault):
            tap_node_outputs(path, False)
        assert not os.path.exists(exposed)
    else:
        assert tap_node_outputs(path, False) == exposed
        assert [o.name for o in onnx.load(exposed).graph.output] == ["y", "r"]


def test_other_checker_errors_stop_before_writing_unless_checker_off(tmp_path):
    # A node reads a tensor that nothing produces: an invalid graph.
    nodes = [helper.make_node("Relu", ["x"], ["r"]),
             helper.make_node("Add", ["r", "missing"], ["y"])]
    out = helper.make_tensor_value_info("y", TensorProto.FLOAT, None)
    path = _save(_model(nodes, [out]), str(tmp_path / "bad.onnx"))
    with pytest.raises(onnx.checker.ValidationError):
        tap_node_outputs(path, False)
    assert not os.path.exists(tmp_path / "bad_exposed_nodes.onnx")

    assert tap_node_outputs(path, False, run_checker=False) == str(tmp_path / "bad_exposed_nodes.onnx")


def test_tensor_has_valid_type(capsys):
    typed = helper.make_tensor_value_info("a", TensorProto.INT64, None)
    untyped = helper.make_tensor_value_info("b", TensorProto.UNDEFINED, None)
    assert tensor_has_valid_type(typed, True) is True
    assert tensor_has_valid_type(untyped, False) is False
    assert capsys.readouterr().out == ""
    assert tensor_has_valid_type(untyped, True) is False
    assert capsys.readouterr().out == (
        "Type could not be inferred for the following output, it will be not be exposed:\n "
        + str(untyped) + "\n")


def test_float_op_set():
    assert len(float_output_nodes) == 61
    assert {"Conv", "Relu", "ThresholdedRelu", "Softmax"} <= float_output_nodes
    assert not {"MaxPool", "Gemm", "MatMul", "Add", "Reshape", "relu"} & float_output_nodes


def _typed_net(elem_type):
    """MatMul -> Relu -> MatMul computed in `elem_type` throughout."""
    import numpy as np
    dtype = helper.tensor_dtype_to_np_dtype(elem_type)
    weights = [onnx.numpy_helper.from_array(np.full((6, 6), 0.1, dtype), name)
               for name in ("w0", "w1")]
    nodes = [
        helper.make_node("MatMul", ["x", "w0"], ["m0"]),
        helper.make_node("Relu", ["m0"], ["r0"]),
        helper.make_node("MatMul", ["r0", "w1"], ["y"]),
    ]
    graph = helper.make_graph(
        nodes, "g", [helper.make_tensor_value_info("x", elem_type, [1, 6])],
        [helper.make_tensor_value_info("y", elem_type, [1, 6])], weights)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


@pytest.fixture(params=["onnxruntime", "inference only"])
def load_check(request, monkeypatch):
    """The load check by ONNX Runtime where it is installed, and by strict
    shape inference where it is not."""
    if request.param == "onnxruntime":
        pytest.importorskip("onnxruntime")
    else:
        monkeypatch.setitem(__import__("sys").modules, "onnxruntime", None)
    return request.param


@pytest.mark.parametrize("elem_type", [TensorProto.FLOAT16, TensorProto.DOUBLE])
def test_tapped_outputs_take_the_graphs_type_and_load(tmp_path, elem_type):
    import numpy as np
    path = _save(_typed_net(elem_type), str(tmp_path / "half.onnx"))
    result = tap_node_outputs(path, True)
    written = onnx.load(result)
    assert [(o.name, o.type.tensor_type.elem_type) for o in written.graph.output] == \
        [("y", elem_type), ("m0", elem_type), ("r0", elem_type)]
    ort = pytest.importorskip("onnxruntime")
    session = ort.InferenceSession(result, providers=["CPUExecutionProvider"])
    x = np.linspace(-1, 1, 6).astype(helper.tensor_dtype_to_np_dtype(elem_type))[None]
    y, m0, r0 = session.run(None, {"x": x})
    assert m0.dtype == x.dtype and np.array_equal(r0, np.maximum(m0, 0))


def test_users_file_is_kept_when_the_rewrite_would_not_load(tmp_path, monkeypatch, load_check):
    import kolvek.tap_node_outputs as tap
    path = _save(_typed_net(TensorProto.FLOAT16), str(tmp_path / "half.onnx"))
    exposed = _save(_typed_net(TensorProto.FLOAT16), str(tmp_path / "half_exposed_nodes.onnx"))
    before = open(path, "rb").read()
    # Outputs declared FLOAT whatever the graph computes, as they once were.
    monkeypatch.setattr(tap, "_inferred_types", lambda model: {})
    for overwrite, target in ((True, path), (False, exposed)):
        with pytest.raises(ValueError, match="does not load, so {} is left as it was"
                           .format(target)):
            tap_node_outputs(target if overwrite else path, overwrite, run_checker=False)
        assert open(target, "rb").read() == before
    assert sorted(os.listdir(tmp_path)) == ["half.onnx", "half_exposed_nodes.onnx"]
    # A new file beside the model is written as asked, as readable as any.
    os.remove(exposed)
    old_mask = os.umask(0o022)
    try:
        assert tap_node_outputs(path, False, run_checker=False) == exposed
    finally:
        os.umask(old_mask)
    assert os.stat(exposed).st_mode & 0o777 == 0o644
