"""Keras attribution methods and the board's Keras run."""
import io
import os

import numpy as np
import pytest
from PIL import Image

keras = pytest.importorskip("keras")

import kolvek.explain.keras as xk  # noqa: E402
from kolvek.explain_board import ExplainBoard  # noqa: E402

SIDE = 16
QUARTER = (slice(0, SIDE // 2), slice(SIDE // 2, SIDE))


def npy(data):
    return np.load(io.BytesIO(data), allow_pickle=False)


@pytest.fixture(scope="module")
def quarter_batch():
    """Dark, with a bright top-right quarter; pixel values 0..255."""
    pixels = np.full((1, SIDE, SIDE, 3), 30, dtype=np.float32)
    pixels[(0,) + QUARTER] = 230
    return pixels


@pytest.fixture(scope="module")
def quarter_net():
    """Class 0's logit grows with the bright pixels: a 1x1 convolution whose
    negative bias silences the dark ones, ReLU, pooling, dense."""
    const = keras.initializers.Constant
    inputs = keras.Input((SIDE, SIDE, 3))
    x = keras.layers.Rescaling(1 / 255)(inputs)
    x = keras.layers.Conv2D(1, 1, activation="relu",
                            kernel_initializer=const(1.0),
                            bias_initializer=const(-1.2))(x)
    x = keras.layers.GlobalAveragePooling2D()(x)
    outputs = keras.layers.Dense(
        2, kernel_initializer=const(np.array([[3.0, -1.0]])))(x)
    return keras.Model(inputs, outputs)


@pytest.fixture(scope="module")
def two_conv_net():
    keras.utils.set_random_seed(0)
    return keras.Sequential([
        keras.Input((SIDE, SIDE, 3)),
        keras.layers.Conv2D(4, 3, padding="same", activation="relu"),
        keras.layers.Conv2D(4, 3, padding="same"), keras.layers.ReLU(),
        keras.layers.GlobalAveragePooling2D(),
        keras.layers.Dense(3, activation="softmax")])


def inside_outside(m):
    m = np.asarray(m, dtype=np.float64)
    if m.ndim == 3:
        m = np.abs(m).mean(axis=-1)
    inside = np.zeros(m.shape, dtype=bool)
    inside[QUARTER] = True
    return m[inside].mean(), m[~inside].mean()


def attribution_maps(net, batch):
    common = dict(model=net, img=batch, result_dir="test", out_class=0)
    yield "vbp", xk.keras_vanilla_backprop(**common, loss=None)
    yield "visbp", xk.keras_visual_back_prop(model=net, x=batch,
                                             result_dir="test",
                                             smoothing=False)
    yield "ig", xk.keras_integrated_grad(**common, loss=None)
    yield "sg", xk.keras_smoothgrad(**common, loss=None)
    yield "gxi", xk.keras_gradximage(**common, use_guided_grads=False,
                                     loss=None)
    yield "os", xk.keras_occlusion_sensitivity(**common, postprocess_fn=None)
    picture, mask = xk.keras_superpixel(model=net,
                                        img_path=batch.astype(np.uint8),
                                        result_dir="test", visualize=False)
    assert picture.max() <= 1 and mask.shape == (SIDE, SIDE)
    yield "lime", picture
    yield "gb", xk.keras_guided_backprop(**common, loss=None)
    for i, m in enumerate(xk.keras_gradcam(**common, loss=None)):
        yield f"gcam {i}", m
    for i, m in enumerate(xk.keras_guided_gradcam(**common, loss=None)):
        yield f"ggcam {i}", m


def test_maps_point_at_the_evidence(quarter_net, quarter_batch, tmp_path,
                                    monkeypatch):
    monkeypatch.chdir(tmp_path)
    names = []
    for name, m in attribution_maps(quarter_net, quarter_batch):
        names.append(name)
        assert m.dtype == np.float32 and m.shape[:2] == (SIDE, SIDE), name
        inside, outside = inside_outside(m)
        assert inside >= 2 * outside and inside > 0, name
    assert len(names) == 10
    assert os.listdir(tmp_path) == []  # "test" is never made


def test_integrated_gradients_add_up_and_seeded_maps_repeat(quarter_net,
                                                            quarter_batch):
    raw = xk.keras_integrated_grad(model=quarter_net, img=quarter_batch,
                                   out_class=0)
    assert raw.shape == (SIDE, SIDE, 3)

    def f(x):  # the negated loss of class 0
        logits = quarter_net(x, training=False)
        return -float(keras.losses.categorical_crossentropy(
            np.array([[1.0, 0.0]]), logits, from_logits=True)[0])

    gain = f(quarter_batch) - f(np.zeros_like(quarter_batch))
    assert raw.sum() == pytest.approx(gain, rel=0.02)
    # A loss that averages over its batch gives each path point its own
    # gradient all the same.
    averaging = keras.losses.CategoricalCrossentropy(from_logits=True)
    assert np.allclose(xk.keras_integrated_grad(
        model=quarter_net, img=quarter_batch, out_class=0, loss=averaging),
        raw, rtol=1e-4, atol=1e-6)
    for run in (
            lambda: xk.keras_smoothgrad(model=quarter_net, img=quarter_batch,
                                        out_class=0),
            lambda: xk.keras_superpixel(quarter_net,
                                        quarter_batch.astype(np.uint8))[0]):
        assert np.array_equal(run(), run())


def test_guided_relus_are_put_back(two_conv_net, quarter_batch):
    conv, relu_layer = two_conv_net.layers[0], two_conv_net.layers[2]

    def failing_loss(y_true, y_pred):
        assert conv.activation is not keras.activations.relu  # swapped now
        raise RuntimeError("loss failed")

    with pytest.raises(RuntimeError, match="loss failed"):
        xk.keras_guided_backprop(model=two_conv_net, img=quarter_batch,
                                 out_class=1, loss=failing_loss)
    assert conv.activation is keras.activations.relu
    assert "call" not in vars(relu_layer)
    # A loss given by the caller is called as loss(one_hot, y_pred).
    seen = []

    def loss(y_true, y_pred):
        seen.append(np.asarray(y_true).tolist())
        return keras.losses.categorical_crossentropy(y_true, y_pred)

    xk.keras_vanilla_backprop(model=two_conv_net, img=quarter_batch,
                              out_class=2, loss=loss)
    assert seen == [[[0.0, 0.0, 1.0]]]


def test_load_image_and_superpixel_from_a_path(quarter_net, quarter_batch,
                                               tmp_path):
    path = tmp_path / "quarter.png"
    Image.fromarray(quarter_batch[0].astype(np.uint8)).resize(
        (32, 24), Image.NEAREST).save(path)
    loaded = xk.load_image(str(path))
    assert loaded.shape == (24, 32, 3) and loaded.dtype == np.float32
    assert loaded.max() == 230
    assert xk.load_image(str(path), size=(SIDE, SIDE)).shape == (SIDE, SIDE, 3)
    # A path is read at the model's input size.
    by_path = xk.keras_superpixel(quarter_net, str(path))
    by_array = xk.keras_superpixel(
        quarter_net, xk.load_image(str(path), size=(SIDE, SIDE)))
    assert np.array_equal(by_path[0], by_array[0])


def test_keras_run(ctx, engine, two_conv_net, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("TF_KERAS", raising=False)
    board = ExplainBoard(two_conv_net, ctx)
    picture = np.random.default_rng(0).random((SIDE, SIDE, 3)).astype(
        np.float32)
    lime_calls = []
    superpixel = xk.keras_superpixel

    def spy(**kwargs):
        lime_calls.append(kwargs)
        return superpixel(**kwargs)

    monkeypatch.setattr(xk, "keras_superpixel", spy)
    start = len(engine.sends)
    capsys.readouterr()
    board.explain_keras(picture, label_class=1, class_dict=["a", "b", "c"],
                        algorithms=["gb", "visbp", "vbp", "ig", "lime", "sg",
                                    "gxi", "os", "gcam", "ggcam"])
    run = [s.envelope for s in engine.sends[start:]]

    assert capsys.readouterr().out.splitlines() == [
        "Building vanilla backprop..", "Building visual backprop..",
        "Building integrated gradients..", "Building smoothed gradients..",
        "Building grad x image..", "Building occlusion sensitivity..",
        "Building LIME..", "Building guided backprop..", "Building gradcam..",
        "Building guided gradcam.."]
    assert os.environ["TF_KERAS"] == "1"
    assert os.listdir(tmp_path) == []
    (lime,) = lime_calls
    assert lime["visualize"] is False and lime["img_path"].dtype == np.uint8

    texts = [e.text.str_text for e in run if e.WhichOneof("data") == "text"]
    assert texts[:3] == ["Executing Keras model...", "Label: b",
                         "Computing XAI algorithms..."]
    assert texts[-1] == "XAI done!"
    model_sends = [e for e in run if e.WhichOneof("data") == "onnx"]
    assert len(model_sends) == 3
    graph_batch = npy(model_sends[0].onnx.np_bytes)
    assert graph_batch.dtype == np.float32
    assert np.allclose(graph_batch[0], picture * 255)
    assert not model_sends[0].onnx.visualize_inputs

    assert len(board.layer_list) == 2  # one per Conv2D
    assert all(name.endswith("/convolution") for name in board.layer_list)
    for envelope, kind in zip(model_sends[1:], ("gradcam", "guided_gradcam")):
        assert [p.node_name for p in envelope.onnx.xai_dict] == board.layer_list
        assert {p.type for p in envelope.onnx.xai_dict} == {kind}
        assert npy(envelope.onnx.xai_dict[0].preview_data).shape == (SIDE, SIDE)

    # Eight blocks, the scale from the width; three classes fill three rows.
    assert len(board.images) == 8
    assert board.vbp.copy.transformation["scale"].x == pytest.approx(
        60 / SIDE * 0.45)
    probs = two_conv_net.predict_on_batch(picture[None] * 255)[0]
    rows = [(p.proto.text.str_text, c.proto.text.str_text)
            for p, c in board.topk_list]
    best = int(np.argmax(probs))
    assert rows[0] == (str(np.round(probs[best], 3)), "abc"[best])
    assert rows[3:] == [("", ""), ("", "")]


def test_keras_run_from_a_path(ctx, engine, tmp_path, monkeypatch):
    # A file is shown at its own size and fed to the model at 224 x 224.
    keras.utils.set_random_seed(0)
    net = keras.Sequential([
        keras.Input((224, 224, 3)), keras.layers.Conv2D(2, 8, strides=8),
        keras.layers.GlobalAveragePooling2D(), keras.layers.Dense(3)])
    path = tmp_path / "wide.png"
    Image.fromarray(np.random.default_rng(1).integers(
        0, 256, (30, 40, 3), dtype=np.uint8)).save(path)
    monkeypatch.chdir(tmp_path)
    board = ExplainBoard(net, ctx)
    start = len(engine.sends)
    board.explain_keras(str(path), label_class=7, class_dict={0: "a"},
                        algorithms=[])
    run = [s.envelope for s in engine.sends[start:]]
    shown = next(e for e in run if e.WhichOneof("data") == "image")
    assert npy(shown.image.np_array[0]).shape == (30, 40, 3)
    assert shown.transformation["scale"].x == pytest.approx(60 / 224)
    model_send = next(e for e in run if e.WhichOneof("data") == "onnx")
    batch = npy(model_send.onnx.np_bytes)
    assert batch.shape == (1, 224, 224, 3) and batch.dtype == np.float32
    assert board.ktxt_org_label.proto.text.str_text == "Label: Class 7"
    assert len(board.layer_list) == 1
    assert board.ktxt_notification.proto.text.str_text == "XAI done!"
    assert sorted(os.listdir(tmp_path)) == ["wide.png"]
