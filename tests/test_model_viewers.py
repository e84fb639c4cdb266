"""One-call viewers: construction, input pictures, model and input sends."""
import io
import os

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

import kolvek
from kolvek import Context, KolvekViz as viz_module
from kolvek.KolvekViz import KerasViz, KolvekViz, OnnxViz, TorchViz
from kolvek.proto import opcode_wire

torch = pytest.importorskip("torch")

REFUSED_INPUTS = ("inputs must be a string to a numpy file, a numpy array or "
                  "a dictionary of numpy arrays\n")


class RecordingContext(Context):
    calls = []

    def __init__(self):
        RecordingContext.calls.append("Context")
        Context.__init__(self)

    def image(self, *args):
        RecordingContext.calls.append("image")
        return Context.image(self, *args)

    def model(self):
        RecordingContext.calls.append("model")
        return Context.model(self)

    def wipe_scene(self):
        RecordingContext.calls.append("wipe_scene")
        return Context.wipe_scene(self)


@pytest.fixture(autouse=True)
def recording_context(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    RecordingContext.calls = []
    monkeypatch.setattr(kolvek, "Context", RecordingContext)


@pytest.fixture
def pauses(monkeypatch):
    slept = []
    monkeypatch.setattr(viz_module.time, "sleep", slept.append)
    return slept


def sends(viewer):
    return viewer.context.socket.transport.sends


def npy(data):
    return np.load(io.BytesIO(data), allow_pickle=False)


def vec(v):
    return (v.x, v.y, v.z)


@pytest.fixture(scope="module")
def net():
    torch.manual_seed(0)
    return torch.nn.Sequential(torch.nn.Conv2d(3, 2, 3), torch.nn.ReLU()).eval()


def test_construction(tmp_path):
    viewer = TorchViz()
    assert RecordingContext.calls == ["Context", "image", "model", "wipe_scene"]
    assert [s.envelope.type for s in sends(viewer)] == ["WipeScene"]
    transforms = viewer.iimage.proto.transformation
    assert vec(transforms["position"]) == (-10.0, 2.5, 0.0)
    assert vec(transforms["scale"]) == (0.25, 0.25, 0.0)
    assert viewer.vmodel.proto.type == "Onnx" and viewer.vmodel.copy is None


def test_show_input(monkeypatch):
    seen = []
    monkeypatch.setattr(viz_module.kutils, "remap", lambda a: seen.append(a) or a * 2)
    viewer = KolvekViz()
    sends(viewer).clear()
    batch = torch.rand(8, 3, 6, 5, requires_grad=True)
    assert viewer.show_input(batch) is None
    viewer.show_input(batch)
    assert seen[0].shape == (6, 5, 3)
    assert np.array_equal(seen[0], np.moveaxis(batch[0].detach().numpy(), 0, -1))
    assert len(sends(viewer)) == 2
    for sent in sends(viewer):
        envelope = sent.envelope
        assert vec(envelope.transformation["position"]) == (-10.0, 2.5, 0.0)
        assert vec(envelope.transformation["scale"]) == (0.25, 0.25, 0.0)
        assert np.array_equal(npy(envelope.image.np_array[0]), seen[0] * 2)

    with pytest.raises(AttributeError):
        viewer.show_input(np.zeros((1, 3, 4, 4)))
    with pytest.raises(IndexError):
        viewer.show_input(torch.zeros(3, 4, 4))
    assert len(sends(viewer)) == 2


def test_torch_viewer(net, tmp_path, pauses, capsys):
    viewer = TorchViz()
    sends(viewer).clear()
    x = torch.rand(2, 3, 6, 6)
    assert viewer.create_torch_model(net, x) is None
    assert os.listdir(tmp_path) == []  # the export stays in memory
    (created,) = sends(viewer)
    assert onnx.load_from_string(created.envelope.onnx.onnx_bytes).graph.node
    assert np.array_equal(npy(created.envelope.onnx.np_bytes), x.numpy())

    sends(viewer).clear()
    viewer.model_inference(x)
    viewer.model_inference(np.ones((1, 2)), sleep=0)
    viewer.model_inference([x, x], sleep=1.5)
    first, second, third = [s.envelope.onnx for s in sends(viewer)]
    assert np.array_equal(npy(first.np_bytes), x.numpy())
    assert np.array_equal(npy(second.np_bytes), np.ones((1, 2)))
    assert third.np_bytes == b"" and not third.HasField("dict_inputs")
    assert capsys.readouterr().out == REFUSED_INPUTS
    assert pauses == [0, 1.5]

    sends(viewer).clear()
    viewer.model_debug(x)
    (stop,) = sends(viewer)
    assert stop.debug and stop.envelope.opcode == opcode_wire.STOP
    assert npy(stop.envelope.onnx.np_bytes).shape == (2, 3, 6, 6)
    assert pauses == [0, 1.5]


class _Interrupting:
    def detach(self):
        raise KeyboardInterrupt


def test_torch_viewer_does_not_swallow_or_resend(monkeypatch, pauses):
    viewer = TorchViz()
    socket = viewer.context.socket
    calls = []
    real_add = socket.add_to_q

    def failing_add(message, debug):
        calls.append(message.onnx.np_bytes)
        raise ConnectionError("engine gone")

    monkeypatch.setattr(socket, "add_to_q", failing_add)
    with pytest.raises(ConnectionError):
        viewer.model_inference(torch.ones(1, 2), sleep=1)
    with pytest.raises(ConnectionError):
        viewer.model_debug(torch.ones(1, 2))
    assert len(calls) == 2  # one attempt each, no second send
    assert pauses == []

    monkeypatch.setattr(socket, "add_to_q", real_add)
    with pytest.raises(KeyboardInterrupt):
        viewer.model_inference(_Interrupting())
    assert [s.envelope.type for s in sends(viewer)] == ["WipeScene"]


def _onnx_file(path):
    node = helper.make_node("Relu", ["x"], ["y"])
    graph = helper.make_graph(
        [node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2])])
    onnx.save(helper.make_model(graph), path)
    return path


def test_onnx_viewer(tmp_path, pauses, capsys):
    path = _onnx_file(str(tmp_path / "relu.onnx"))
    viewer = OnnxViz()
    sends(viewer).clear()
    viewer.create_onnx_model("relu.onnx")
    viewer.model_inference(np.zeros((1, 2)))
    viewer.model_inference(torch.zeros(1, 2), sleep=0.5)
    viewer.model_debug("in.npy")
    created, array, refused, stop = [s.envelope for s in sends(viewer)]
    assert created.onnx.onnx_filepath == path
    assert np.array_equal(npy(array.onnx.np_bytes), np.zeros((1, 2)))
    assert refused.onnx.np_bytes == b"" and capsys.readouterr().out == REFUSED_INPUTS
    assert stop.opcode == opcode_wire.STOP and stop.onnx.numpy_filepath == str(tmp_path / "in.npy")
    assert pauses == [0.5]

    remote = OnnxViz()
    remote.context.socket.transport.remote = True
    remote.create_onnx_model(path)
    assert sends(remote)[-1].envelope.onnx.onnx_bytes == open(path, "rb").read()


def test_keras_viewer(tmp_path, pauses):
    tf = pytest.importorskip("tensorflow")
    keras = pytest.importorskip("keras")
    pytest.importorskip("tf2onnx")
    net = keras.Sequential([keras.Input((4,)), keras.layers.Dense(2)])
    viewer = KerasViz()
    sends(viewer).clear()
    viewer.create_keras_model(net, tf.TensorSpec((None, 4), tf.float32))
    assert os.listdir(tmp_path) == []
    viewer.model_inference(np.zeros((1, 4), np.float32), sleep=2)
    viewer.model_debug({"0": np.ones((1, 4))})
    created, inputs, stop = [s.envelope for s in sends(viewer)]
    assert onnx.load_from_string(created.onnx.onnx_bytes).graph.output
    assert npy(inputs.onnx.np_bytes).shape == (1, 4)
    assert stop.opcode == opcode_wire.STOP and list(stop.onnx.dict_inputs.key) == ["0"]
    assert pauses == [2]
