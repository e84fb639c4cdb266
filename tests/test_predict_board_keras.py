"""Inference dashboard with a Keras 3 classifier: display and training."""
import io
import os

import numpy as np
import onnx
import pytest

tf = pytest.importorskip("tensorflow")
pytest.importorskip("tf2onnx")
keras = pytest.importorskip("keras")

from kolvek.predict_board import Predict_Board  # noqa: E402

GREEN = (0.6, 0.7, 0.24)
RED = (0.9, 0.3, 0.3)
SAMPLES = np.random.RandomState(0).randint(0, 256, (4, 8, 8, 1)).astype(np.uint8)
TARGETS = np.array([0, 1, 2, 1])


def make_net():
    keras.utils.set_random_seed(0)
    net = keras.Sequential([
        keras.Input((8, 8, 1)),
        keras.layers.Rescaling(1 / 255),
        keras.layers.Conv2D(2, 3),
        keras.layers.Flatten(),
        keras.layers.Dense(3, activation="softmax"),
    ])
    net.compile(optimizer="sgd", loss="sparse_categorical_crossentropy")
    return net


@pytest.fixture(scope="module")
def net():
    return make_net()


@pytest.fixture
def board(ctx, net, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return Predict_Board(net, ctx, ctx.model())


@pytest.fixture
def predictions(net, monkeypatch):
    """Batches the board hands to the classifier."""
    seen = []
    real = net.predict_on_batch

    def spy(batch):
        seen.append(np.array(batch))
        return real(batch)

    monkeypatch.setattr(net, "predict_on_batch", spy)
    monkeypatch.setattr(net, "predict", None)  # would print a progress bar
    return seen


def npy(data):
    return np.load(io.BytesIO(data), allow_pickle=False)


def held(engine, obj):
    return engine.objects[obj.proto.id].state


def own_probabilities(net, sample):
    return np.asarray(net.predict_on_batch(SAMPLES[[sample]]))[0]


@pytest.mark.parametrize("model_name, file", [
    ("keras_model", "keras_model.onnx"),
    ("net.onnx", "net.onnx"),
    (None, None),  # converted in memory
])
def test_keras_inference_runs_and_shows_one_sample(board, engine, net,
                                                   predictions, capfd,
                                                   model_name, file):
    table = {"cat": 0, "dog": 1, "bird": 2}
    result = board.keras_inference(SAMPLES, TARGETS, table,
                                   model_name=model_name, debug_data_index=2)
    assert result is net
    assert len(predictions) == 1
    np.testing.assert_array_equal(predictions[0], SAMPLES[[2]])
    prob = own_probabilities(net, 2)
    order = np.argsort(prob)[::-1]
    best = list(table)[order[0]]
    assert capfd.readouterr().out == "This is top prediction %s\n" % best

    (model_send,) = [s.envelope for s in engine.sends if s.envelope.type == "Onnx"]
    assert engine.sends[0].envelope.type == "Onnx"
    converted = onnx.load_from_string(model_send.onnx.onnx_bytes)
    assert converted.graph.input[0].type.tensor_type.elem_type == onnx.TensorProto.FLOAT
    assert os.listdir(".") == ([file] if file else [])
    sample = npy(model_send.onnx.np_bytes)
    assert sample.dtype == np.float32
    np.testing.assert_array_equal(sample, SAMPLES[[2]].astype(np.float32))

    lines = [held(engine, getattr(board, "all_ktxt_%d" % k)[0]).text.str_text
             for k in range(1, 6)]
    # The model's own probabilities, not a second softmax of them.
    assert lines == [list(table)[c] + ": " + str(prob[c]) for c in order] + ["", ""]
    assert held(engine, board.all_ktxt_target[0]).text.str_text == "bird"
    assert held(engine, board.all_time_ktxt[0]).text.str_text == "#2"
    image = held(engine, board.all_images[0])
    picture = npy(image.image.np_array[0])
    assert picture.dtype == np.float32 and picture.shape == (8, 8)
    np.testing.assert_allclose(picture, SAMPLES[2, :, :, 0] / 255.0)
    assert image.transformation["scale"].x == 15
    assert image.transformation["position"].y == -5.5


TABLES = {
    "str": {"cat": 0, "dog": 1, "bird": 2},
    "int": {10: 0, 20: 1, 30: 2},
    "tuple": {("cat", 0): 0, ("dog", 1): 1, ("bird", 2): 2},
}


@pytest.mark.parametrize("keys, hit", [
    ("str", True), ("str", False), ("int", True), ("int", False),
    ("tuple", True),
])
def test_keras_first_line_colour_compares_keys(board, engine, net, keys, hit):
    table = TABLES[keys]
    best = int(np.argmax(own_probabilities(net, 0)))
    targets = np.array([best if hit else (best + 1) % 3])
    board.keras_inference(SAMPLES[:1], targets, table)
    color = held(engine, board.all_ktxt_1[0]).text.color
    assert (color.x, color.y, color.z) == pytest.approx(GREEN if hit else RED)
    target = held(engine, board.all_ktxt_target[0]).text
    key = list(table)[targets[0]]
    # Texts and numbers go to the text object as they are, other keys as
    # their text.
    if keys == "int":
        assert target.num_text == key
    else:
        assert target.str_text == str(key)


@pytest.mark.parametrize("index, shown", [(-1, 3), (4, None), (-5, None)])
def test_keras_inference_index(board, engine, predictions, index, shown):
    if shown is None:
        with pytest.raises(IndexError, match="debug_data_index"):
            board.keras_inference(SAMPLES, TARGETS, {"a": 0, "b": 1, "c": 2},
                                  debug_data_index=index)
        assert predictions == [] and engine.sends == []
        return
    board.keras_inference(SAMPLES, TARGETS, {"a": 0, "b": 1, "c": 2},
                          debug_data_index=index)
    np.testing.assert_array_equal(predictions[0], SAMPLES[[shown]])
    model_send = engine.sends[0].envelope.onnx
    np.testing.assert_array_equal(npy(model_send.np_bytes), SAMPLES[[shown]])
    picture = npy(held(engine, board.all_images[0]).image.np_array[0])
    np.testing.assert_allclose(picture, SAMPLES[shown, :, :, 0] / 255.0)
    assert held(engine, board.all_time_ktxt[0]).text.str_text == "#%d" % index


def test_keras_table_with_more_classes_than_scores(board, engine, capfd):
    # Every key is ranked: the fourth has no score to rank it by.
    table = {"cat": 0, "dog": 1, "bird": 2, "fish": 3}
    with pytest.raises(IndexError):
        board.keras_inference(SAMPLES, TARGETS, table)
    assert engine.sends == []  # checked before the model is sent
    assert capfd.readouterr().out == ""
    assert board.panels_were_created is False


def test_keras_training_sends_a_sample_each_epoch(ctx, engine, tmp_path,
                                                  monkeypatch):
    monkeypatch.chdir(tmp_path)
    trained = make_net()
    fits = []
    real_fit = trained.fit
    monkeypatch.setattr(trained, "fit",
                        lambda *a, **k: fits.append(k) or real_fit(*a, **k))
    board = Predict_Board(trained, ctx, ctx.model())
    data = SAMPLES[:3].astype(np.float32)
    assert board.keras_training(data, TARGETS[:3], None, epochs=5, verbose=0,
                                validation_split=0.0) is trained
    assert len(fits) == 5
    assert fits[0] == dict(batch_size=8, verbose=0, validation_split=0.0,
                           shuffle=True)
    sends = [s.envelope.onnx for s in engine.sends]
    assert len(sends) == 5 and all(s.onnx_bytes for s in sends)
    for payload, sample in zip(sends, [0, 1, 2, 0, 1]):
        np.testing.assert_array_equal(npy(payload.np_bytes), data[[sample]])
    assert os.listdir(".") == ["keras_model.onnx"]


def test_keras_training_other_model_type(board, engine, net, monkeypatch):
    monkeypatch.setattr(net, "fit", None)
    assert board.keras_training(SAMPLES, TARGETS, None,
                                model_type="regression") is None
    assert engine.sends == []


def test_keras_training_refuses_a_dataset_before_training(board, engine, net,
                                                         monkeypatch):
    monkeypatch.setattr(net, "fit", None)  # would be called first
    dataset = tf.data.Dataset.from_tensor_slices((SAMPLES, TARGETS)).batch(2)
    before = len(engine.sends)
    with pytest.raises(TypeError, match="data as a numpy array"):
        board.keras_training(dataset, None, ["a", "b", "c"])
    assert len(engine.sends) == before
