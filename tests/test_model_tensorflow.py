"""Keras (Keras 3) and TensorFlow 1 models through the model object."""
import os

import numpy as np
import onnx
import onnx.numpy_helper
import pytest


tf = pytest.importorskip("tensorflow")
pytest.importorskip("tf2onnx")
keras = pytest.importorskip("keras")


@pytest.fixture(scope="module")
def keras_net():
    # Sequential: the Keras 3 kind that tf2onnx cannot read the outputs of.
    keras.utils.set_random_seed(0)
    return keras.Sequential([
        keras.Input((8, 8, 3)),
        keras.layers.Conv2D(4, 3, activation="relu"),
        keras.layers.Flatten(),
        keras.layers.Dense(2),
    ])


@pytest.fixture(scope="module")
def tf1_session():
    graph = tf.Graph()
    with graph.as_default():
        x = tf.compat.v1.placeholder(tf.float32, [None, 3], name="input")
        w = tf.compat.v1.get_variable(
            "w", initializer=np.arange(6, dtype=np.float32).reshape(3, 2))
        tf.nn.relu(tf.matmul(x, w), name="out")
        session = tf.compat.v1.Session(graph=graph)
        session.run(tf.compat.v1.global_variables_initializer())
    yield session
    session.close()


def _weights(model):
    # tf2onnx numbers its generated names per run, so compare values.
    return sorted(onnx.numpy_helper.to_array(t).tobytes() for t in model.graph.initializer)


def _dims(value_info):
    return [d.dim_param or d.dim_value for d in value_info.type.tensor_type.shape.dim]


def test_keras3_model_converts_with_derived_signature(ctx, engine, keras_net, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    model = ctx.model()
    # The dashboards' call: no input signature.
    assert model.keras(keras_net) is model
    payload = model.proto.onnx
    assert payload.onnx_filepath == ""
    converted = onnx.load_from_string(payload.onnx_bytes)
    assert converted == onnx.load("keras_model.onnx")
    (graph_input,) = converted.graph.input
    assert graph_input.type.tensor_type.elem_type == onnx.TensorProto.FLOAT
    dims = _dims(graph_input)
    assert isinstance(dims[0], str) and dims[1:] == [8, 8, 3]  # batch left free
    assert len(converted.graph.output) == 1
    assert "Conv" in {n.op_type for n in converted.graph.node}
    model.update()
    (sent,) = engine.sends
    assert sent.envelope.onnx.onnx_bytes == converted.SerializeToString()

    # No file without an output path; the same model either way.
    os.remove("keras_model.onnx")
    model.keras(keras_net, None, output_path=None)
    assert os.listdir(tmp_path) == []
    again = onnx.load_from_string(model.proto.onnx.onnx_bytes)
    assert [n.op_type for n in again.graph.node] == [n.op_type for n in converted.graph.node]
    assert _weights(again) == _weights(converted)


@pytest.mark.parametrize("signature, batch", [
    (lambda: tf.TensorSpec((None, 8, 8, 3), tf.float32), None),
    (lambda: [tf.TensorSpec((None, 8, 8, 3), tf.float32)], None),
    (lambda: np.zeros((2, 8, 8, 3), np.float32), 2),
])
def test_keras_signature_forms(ctx, engine, keras_net, signature, batch):
    model = ctx.model().auto_update(True)
    engine.sends.clear()
    model.keras(keras_net, signature(), output_path=None)
    # With auto-update on: the model, then an envelope without it.
    first, second = [s.envelope.onnx for s in engine.sends]
    assert second.onnx_bytes == b""
    (graph_input,) = onnx.load_from_string(first.onnx_bytes).graph.input
    dims = _dims(graph_input)
    assert (dims[0] if batch else None) == batch and dims[1:] == [8, 8, 3]


def test_keras_without_inputs_needs_a_signature(ctx):
    class Unbuilt(keras.Model):
        def call(self, x):
            return x

    with pytest.raises(ValueError, match="input_signature"):
        ctx.model().keras(Unbuilt())
    with pytest.raises(TypeError):
        ctx.model().keras(Unbuilt(), name="net")


def test_tensorflow_checkpoint_conversion(ctx, engine, tf1_session, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    names = ("saved model.ckpt", "tf model.onnx")
    with open("tf model.onnx", "wb") as stale:
        stale.write(b"left from an earlier run")
    model = ctx.model().auto_update(True)
    engine.sends.clear()
    assert model.tensorflow(tf1_session, ["input:0"], ["out:0"], names=names) is model

    assert os.path.exists("saved model.ckpt.meta")
    converted = onnx.load("tf model.onnx")
    assert [i.name for i in converted.graph.input] == ["input:0"]
    assert [o.name for o in converted.graph.output] == ["out:0"]
    first, second = [s.envelope.onnx for s in engine.sends]
    assert first.onnx_filepath == str(tmp_path / "tf model.onnx")
    assert second.onnx_filepath == ""


def test_tensorflow_conversion_failure_is_raised(ctx, engine, tf1_session, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    model = ctx.model().auto_update(True)
    engine.sends.clear()

    with pytest.raises(TypeError):
        model.tensorflow(tf1_session, [0], ["out:0"])
    assert os.path.exists("saved_model.ckpt.meta")  # saved before the join

    with open("tensorflow_model.onnx", "wb") as stale:
        stale.write(onnx.helper.make_model(onnx.helper.make_graph([], "old", [], [])).SerializeToString())
    with pytest.raises(RuntimeError, match="not in graph") as failure:
        model.tensorflow(tf1_session, ["input:0"], ["missing:0"])
    assert "exit status" in str(failure.value)
    assert not os.path.exists("tensorflow_model.onnx")  # the stale file is not sent
    assert engine.sends == [] and model.proto.onnx.onnx_filepath == ""
