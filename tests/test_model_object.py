"""The model object: payload, switches, inputs, previews, and the ONNX loader."""
import io
import os
import pathlib
import re

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from kolvek.render.model import Model

from tiny_models import tiny_onnx

REFUSED_INPUTS = ("inputs must be a string to a numpy file, a numpy array or "
                  "a dictionary of numpy arrays\n")
ONE_SHOT = ("onnx_filepath", "numpy_filepath", "onnx_bytes", "np_bytes")


@pytest.fixture
def model(ctx):
    return ctx.model()


def payloads(engine):
    return [sent.envelope.onnx for sent in engine.sends]


def npy(data):
    return np.load(io.BytesIO(data), allow_pickle=False)


def two_node_onnx():
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="act"),
             helper.make_node("Sigmoid", ["r"], ["y"], name="squash")]
    graph = helper.make_graph(
        nodes, "two",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


# --- construction, switches, sends --------------------------------------------


def test_new_model_object(ctx, engine):
    model = ctx.model()
    assert isinstance(model, Model) and model in ctx.objects.values()
    assert engine.sends == [] and model.copy is None
    assert model.proto.type == "Onnx"
    assert re.fullmatch(r"Model_\d+\.\d+[0-9a-f]{8}", model.get_name())
    payload = model.proto.onnx
    assert (payload.visualize_inputs, payload.execute_model, payload.verbosity,
            payload.hierarchical_layout, payload.set_output_toggle,
            payload.use_deprecated, payload.disable_gpu) == (
        False, True, "default", True, True, False, False)
    assert model.remote is False and not hasattr(model, "_run_checker")
    assert Model(ctx.socket, visualize_inputs=True).proto.onnx.visualize_inputs is True
    with pytest.raises(TypeError):
        Model()


@pytest.mark.parametrize("switch, field, default", [
    ("execute_model", "execute_model", True),
    ("visualize_inputs", "visualize_inputs", True),
    ("disable_gpu", "disable_gpu", True),
    ("use_hierarchical_layout", "hierarchical_layout", True),
    ("use_deprecated_runtime", "use_deprecated", False),
    ("set_output_toggle", "set_output_toggle", True),
])
def test_boolean_switches_persist_across_sends(model, engine, switch, field, default):
    getattr(model, switch)(not default)
    assert getattr(model.proto.onnx, field) is (not default)
    assert getattr(model, switch)() is model  # chained
    assert getattr(model.proto.onnx, field) is default
    model.update()
    model.update()
    assert [getattr(p, field) for p in payloads(engine)] == [default, default]
    with pytest.raises(TypeError):
        getattr(model, switch)("yes")


def test_set_verbosity(model, engine):
    model.set_verbosity(Model.Verbosity.ERROR)
    assert model.proto.onnx.verbosity == "error"
    model.auto_update(True)
    engine.sends.clear()
    with pytest.raises(TypeError):
        model.set_verbosity("debug")
    assert model.proto.onnx.verbosity == "error" and engine.sends == []
    model.set_verbosity()
    assert model.proto.onnx.verbosity == "default" and len(engine.sends) == 1
    assert [m.value for m in Model.Verbosity] == [
        "default", "trace", "debug", "info", "warning", "error", "fatal"]


def test_run_model_checker_touches_only_the_object(model, engine):
    before = model.proto.onnx.SerializeToString()
    model.auto_update(True)
    engine.sends.clear()
    assert model.run_model_checker(False) is model
    assert model._run_checker is False
    assert model.proto.onnx.SerializeToString() == before
    assert len(engine.sends) == 1


# --- inputs and update ---------------------------------------------------------


def test_inputs_kinds(model, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    payload = model.proto.onnx
    assert model.inputs("x.npy") is model
    assert payload.numpy_filepath == str(tmp_path / "x.npy")
    model.inputs("")
    assert payload.numpy_filepath == str(tmp_path)

    model.inputs(np.zeros(2))
    model.inputs(np.arange(3))
    assert np.array_equal(npy(payload.np_bytes), np.arange(3))  # only the last

    pair = {"0": np.ones((2, 2)), "1": np.arange(4, dtype=np.int8)}
    model.inputs(pair).inputs(pair).inputs({})
    assert list(payload.dict_inputs.key) == ["0", "1", "0", "1"]
    for entry, expected in zip(payload.dict_inputs.np_array, [*pair.values()] * 2):
        assert len(entry.np_array) == 1 and not entry.visualize and not entry.read_as_1d
        assert np.array_equal(npy(entry.np_array[0]), expected)

    snapshot = payload.SerializeToString()
    for refused in ([np.zeros(2)], b"x.npy", pathlib.Path("x.npy"), 3):
        assert model.inputs(refused) is model
    assert model.inputs(None) is model and model.inputs() is model
    assert capsys.readouterr().out == REFUSED_INPUTS * 4
    assert payload.SerializeToString() == snapshot


def test_an_empty_dictionary_writes_nothing(model, engine):
    model.inputs({}).update({})
    assert not model.copy.onnx.HasField("dict_inputs")
    assert not engine.sends[-1].envelope.onnx.HasField("dict_inputs")


def test_refused_dict_value_keeps_nothing(model):
    with pytest.raises(ValueError):
        model.inputs({"a": np.zeros(2), "b": np.array([object()])})
    inputs = model.proto.onnx.dict_inputs
    assert list(inputs.key) == [] and len(inputs.np_array) == 0


def test_update_send_counts(model, engine):
    assert model.update() is model
    model.update(np.arange(2))
    sent = payloads(engine)
    assert len(sent) == 2 and sent[0].np_bytes == b""
    assert np.array_equal(npy(sent[1].np_bytes), np.arange(2))
    assert model.copy.onnx.np_bytes == sent[1].np_bytes

    engine.sends.clear()
    model.auto_update(True)  # sends once itself
    model.inputs()           # None still sends
    model.update(np.arange(3))
    sent = payloads(engine)
    assert len(sent) == 4
    assert np.array_equal(npy(sent[2].np_bytes), np.arange(3))
    assert sent[3].np_bytes == b""
    assert model.copy.onnx.np_bytes == b""  # the second envelope is the copy


def test_every_send_clears_the_one_shot_fields(model, engine, tmp_path):
    model.visualize_inputs(True).inputs(str(tmp_path / "a.npy")).inputs(np.zeros(1))
    model.inputs({"k": np.zeros(1)}).model(str(tmp_path / "m.onnx"))
    model.model(io.BytesIO(b"raw"))
    model.xai_previews({"n": np.zeros((2, 2))}, "gradcam")
    model.update()
    model.update()
    first, second = payloads(engine)
    assert all(getattr(first, f) for f in ONE_SHOT)
    assert len(first.xai_dict) == 1 and list(first.dict_inputs.key) == ["k"]
    assert not any(getattr(second, f) for f in ONE_SHOT)
    assert len(second.xai_dict) == 0 and not second.HasField("dict_inputs")
    assert second.visualize_inputs is True
    # debug() and delete() clear the same way.
    model.inputs(np.zeros(1)).debug()
    assert model.proto.onnx.np_bytes == b""


def test_xai_previews(model, engine):
    picture = np.array([[1, 2], [3, 4]], dtype=np.float32)
    model.auto_update(True)
    engine.sends.clear()
    assert model.xai_previews({"conv1": picture, "conv2": picture * 2}, "gradcam") is None
    model.xai_previews({"conv1": picture}, "guided_gradcam", clearfields=True)
    assert engine.sends == []
    entries = model.proto.onnx.xai_dict
    assert [(e.node_name, e.type) for e in entries] == [
        ("conv1", "gradcam"), ("conv2", "gradcam"), ("conv1", "guided_gradcam")]
    assert np.array_equal(npy(entries[0].preview_data), [[3, 4], [1, 2]])
    with pytest.raises(ValueError):
        model.xai_previews({"flat": np.float32(1)}, "gradcam")


# --- the ONNX loader -------------------------------------------------------------


def test_model_path_is_sent_as_absolute_path_without_reading(model, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert model.model("missing.onnx") is model
    assert model.proto.onnx.onnx_filepath == str(tmp_path / "missing.onnx")
    assert model.proto.onnx.onnx_bytes == b""


@pytest.mark.parametrize("where", ["socket", "object"])
def test_remote_engine_gets_the_file_contents(model, engine, tmp_path, where):
    path = tmp_path / "tiny.onnx"
    onnx.save(tiny_onnx(), str(path))
    if where == "socket":
        engine.remote = True
    else:
        model.remote = True
    model.onnx(str(path))
    assert model.proto.onnx.onnx_filepath == ""
    assert onnx.load_from_string(model.proto.onnx.onnx_bytes) == tiny_onnx()


def test_socket_remote_is_asked_each_time(model, engine, tmp_path):
    # remote is a method of the socket: it is called, not tested for truth.
    path = str(tmp_path / "m.onnx")
    model.model(path)
    assert model.proto.onnx.onnx_filepath == path and model.proto.onnx.onnx_bytes == b""


def test_model_from_buffer_message_and_none(model, capsys):
    buffer = io.BytesIO(tiny_onnx().SerializeToString())
    buffer.seek(0, io.SEEK_END)
    model.model(buffer)
    assert model.proto.onnx.onnx_bytes == tiny_onnx().SerializeToString()
    model.model(two_node_onnx())
    assert onnx.load_from_string(model.proto.onnx.onnx_bytes) == two_node_onnx()
    before = model.proto.onnx.SerializeToString()
    assert model.model(None) is model and model.model() is model
    assert model.model(7) is model
    model.model(b"raw bytes")
    assert capsys.readouterr().out == (
        "model type of <class 'int'> is not supported, must be string (.onnx filepath)\n"
        "model type of <class 'bytes'> is not supported, must be string (.onnx filepath)\n")
    assert model.proto.onnx.SerializeToString() == before


def test_expose_outputs_only_for_paths(model, tmp_path):
    path = tmp_path / "two.onnx"
    onnx.save(two_node_onnx(), str(path))
    model.model(str(path), expose_onnx_outputs=True)
    exposed = str(tmp_path / "two_exposed_nodes.onnx")
    assert model.proto.onnx.onnx_filepath == exposed
    assert [o.name for o in onnx.load(exposed).graph.output] == ["y", "r"]

    os.remove(exposed)
    model.onnx(str(path))  # onnx() never exposes
    model.model(io.BytesIO(path.read_bytes()), expose_onnx_outputs=True)
    assert model.proto.onnx.onnx_filepath == str(path)
    assert not os.path.exists(exposed)

    model.model(str(path), expose_onnx_outputs=True, overwrite_onnx=True)
    assert model.proto.onnx.onnx_filepath == str(path)
    assert len(onnx.load(str(path)).graph.output) == 2


@pytest.mark.parametrize("check_arg, switch, checked", [
    (False, None, False),
    (True, None, True),
    (False, True, True),
    (False, False, False),
])
def test_expose_runs_checker_when_asked(model, tmp_path, monkeypatch, check_arg, switch, checked):
    calls = []
    monkeypatch.setattr(onnx.checker, "check_model", lambda m: calls.append(m))
    path = tmp_path / "two.onnx"
    onnx.save(two_node_onnx(), str(path))
    if switch is not None:
        model.run_model_checker(switch)
    model.model(str(path), run_model_check=check_arg, expose_onnx_outputs=True)
    assert bool(calls) is checked


def test_auto_update_sends_of_onnx_and_model(model, engine, tmp_path):
    model.auto_update(True)
    engine.sends.clear()
    model.onnx(str(tmp_path / "a.onnx"))
    model.model(str(tmp_path / "b.onnx"))
    assert [p.onnx_filepath for p in payloads(engine)] == [
        str(tmp_path / "a.onnx"), "", str(tmp_path / "b.onnx")]


def test_prep_model_for_onnx_runtime(model, engine, tmp_path):
    path = tmp_path / "two.onnx"
    onnx.save(two_node_onnx(), str(path))
    assert model.prep_model_for_onnx_runtime() == ""  # nothing waiting
    model.model(io.BytesIO(path.read_bytes()))
    assert model.prep_model_for_onnx_runtime() == ""  # bytes, not a path

    model.onnx(str(path))
    exposed = str(tmp_path / "two_exposed_nodes.onnx")
    assert model.prep_model_for_onnx_runtime(run_model_validity_checker=True) == exposed
    assert model.proto.onnx.onnx_filepath == exposed
    model.update()
    assert model.prep_model_for_onnx_runtime() == ""  # cleared by the send
    assert len(engine.sends) == 1
