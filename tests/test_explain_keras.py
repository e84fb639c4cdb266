"""Keras attribution methods and the board's Keras run."""
import io
import os

import numpy as np
import pytest
from PIL import Image

keras = pytest.importorskip("keras")
tf = pytest.importorskip("tensorflow")
onnx = pytest.importorskip("onnx")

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
    for key, m in xk.keras_gradcam(**common, loss=None).items():
        yield f"gcam {key}", m
    for key, m in xk.keras_guided_gradcam(**common, loss=None).items():
        yield f"ggcam {key}", m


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
    with pytest.raises(ValueError, match="steps must be at least 1, not 0"):
        xk.keras_integrated_grad(model=quarter_net, img=quarter_batch, steps=0)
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


@pytest.mark.parametrize("run", [
    lambda net, batch: xk.keras_integrated_grad(model=net, img=batch,
                                                out_class=1, steps=20),
    lambda net, batch: xk.keras_smoothgrad(model=net, img=batch, out_class=1),
], ids=["ig", "sg"])
def test_steps_in_slices_add_up_as_in_one_batch(two_conv_net, quarter_batch,
                                                monkeypatch, run):
    from kolvek.explain.keras import _model, gradients
    sizes = []
    plain = gradients.gradient_sum

    def spy(model, batches, objective):
        return plain(model, (sizes.append(len(b)) or b for b in batches),
                     objective)

    monkeypatch.setattr(gradients, "gradient_sum", spy)
    monkeypatch.setattr(_model, "GRAD_BATCH", 25)  # every step at once
    whole = run(two_conv_net, quarter_batch)
    assert len(sizes) == 1
    for size in (1, 3):
        monkeypatch.setattr(_model, "GRAD_BATCH", size)
        sizes.clear()
        sliced = run(two_conv_net, quarter_batch)
        assert max(sizes) == size and len(sizes) > 1
        assert np.allclose(sliced, whole, rtol=1e-5, atol=1e-6 * np.abs(
            whole).max()), size
    assert np.abs(whole).max() > 0


def test_pictures_are_predicted_in_slices(quarter_net, quarter_batch,
                                          monkeypatch):
    from kolvek.explain.keras import _model
    sizes = []
    plain = quarter_net.predict_on_batch
    monkeypatch.setattr(quarter_net, "predict_on_batch",
                        lambda batch: sizes.append(len(batch)) or plain(batch))
    common = dict(model=quarter_net, img=quarter_batch, out_class=0)
    whole = xk.keras_occlusion_sensitivity(**common)
    assert max(sizes) == 16
    monkeypatch.setattr(_model, "PREDICT_BATCH", 3)
    sizes.clear()
    assert np.allclose(xk.keras_occlusion_sensitivity(**common), whole,
                       atol=1e-6)
    assert max(sizes) == 3


def test_a_loss_that_cannot_be_traced_runs_eagerly(two_conv_net,
                                                   quarter_batch):
    def numpy_loss(y_true, y_pred):
        one = np.asarray(y_true).sum() / len(np.asarray(y_true))  # eager only
        return keras.losses.categorical_crossentropy(y_true, y_pred) * one

    common = dict(model=two_conv_net, img=quarter_batch, out_class=2)
    for run in (xk.keras_integrated_grad, xk.keras_smoothgrad):
        assert np.allclose(run(**common, loss=numpy_loss), run(**common),
                           rtol=1e-5, atol=1e-8), run.__name__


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


def _random_bn(name):
    bn = keras.layers.BatchNormalization(name=name)
    bn.build((None, SIDE, SIDE, 4))
    rng = np.random.default_rng(3)
    bn.set_weights([rng.uniform(0.5, 2, 4), rng.normal(0, 0.5, 4),
                    rng.normal(0, 0.5, 4), rng.uniform(0.5, 2, 4)])
    return bn


def branched_net():
    """Two branches (a convolution fused with batch normalisation; a
    convolution with its own ReLU, then a depthwise one) merged, one more
    convolution, and a convolution called twice (whose nodes cannot be told
    apart)."""
    keras.utils.set_random_seed(1)
    inputs = keras.Input((SIDE, SIDE, 3))
    left = keras.layers.Conv2D(4, 3, padding="same", name="left")(inputs)
    left = keras.layers.ReLU(name="left_relu")(_random_bn("left_bn")(left))
    right = keras.layers.Conv2D(4, 1, activation="relu", name="right")(inputs)
    right = keras.layers.DepthwiseConv2D(3, padding="same", name="dw")(right)
    x = keras.layers.Add()([left, right])
    x = keras.layers.Conv2D(4, 3, padding="same", activation="relu",
                            name="mix")(x)
    shared = keras.layers.Conv2D(4, 1, name="shared")
    x = shared(shared(x))
    x = keras.layers.GlobalAveragePooling2D()(x)
    return keras.Model(inputs, keras.layers.Dense(3)(x), name="branchy")


def nested_net():
    """A backbone two models deep inside a Sequential, as in transfer
    learning, with a convolution of the outer model after it."""
    keras.utils.set_random_seed(2)
    backbone = keras.Sequential([
        keras.Input((SIDE, SIDE, 3)),
        keras.layers.Conv2D(4, 3, padding="same", name="c1"),
        _random_bn("bn1"),
        keras.layers.Conv2D(4, 3, padding="same", activation="relu",
                            name="c2")], name="backbone")
    middle = keras.Sequential([keras.Input((SIDE, SIDE, 3)), backbone],
                              name="middle")
    return keras.Sequential([
        keras.Input((SIDE, SIDE, 3)), middle,
        keras.layers.Conv2D(4, 1, name="head"),
        keras.layers.GlobalAveragePooling2D(), keras.layers.Dense(3)],
        name="outer")


def _flat(model):
    for layer in model.layers:
        yield from _flat(layer) if isinstance(layer, keras.Model) else [layer]


def reference_cams(net, batch, target, names):
    """Grad-CAM of the named layers, computed here from each layer's output
    and the gradient of the target's negated cross-entropy at it."""
    x = tf.convert_to_tensor(batch)
    with tf.GradientTape() as tape:
        if any(isinstance(layer, keras.Model) for layer in net.layers):
            # Nested Sequentials: the flat chain of layers, run by hand.
            acts, y = {}, x
            for layer in _flat(net):
                y = layer(y, training=False)
                if layer.name in names:
                    acts[layer.name] = y
            logits = y
        else:
            tap = keras.Model(net.inputs, [net.get_layer(n).output
                                           for n in names] + [net.output])
            *outs, logits = tap(x, training=False)
            acts = dict(zip(names, outs))
        one_hot = tf.one_hot([target], logits.shape[-1])
        objective = -keras.losses.categorical_crossentropy(
            one_hot, logits, from_logits=True)
    grads = tape.gradient(objective, [acts[n] for n in names])
    return {name: _grad_cam(acts[name], grad)
            for name, grad in zip(names, grads)}


def _grad_cam(activation, grad):
    act = activation.numpy()[0]
    weights = grad.numpy()[0].mean(axis=(0, 1))
    cam = np.maximum((act * weights).sum(axis=-1), 0)
    cam = tf.image.resize(cam[None, ..., None], (SIDE, SIDE),
                          method="bilinear").numpy()[0, ..., 0]
    span = cam.max() - cam.min()
    return (cam - cam.min()) / (span if span else 1)


def _unit_saliency(gradient):
    total = np.abs(gradient).sum(axis=-1)
    return (total - total.min()) / (total.max() - total.min())


# node path segment -> the layer whose map the node must get (None: none)
BRANCHED = {"left": "left", "left_bn": "left", "right": "right", "dw": "dw",
            "mix": "mix", "shared": None, "shared_1": None}
NESTED = {"c1": "c1", "bn1": "c1", "c2": "c2", "head": "head"}


@pytest.mark.parametrize("make, expected, nodes, untold", [
    (branched_net, BRANCHED, 6, 2), (nested_net, NESTED, 3, 0)],
    ids=["branched", "nested"])
def test_each_node_gets_its_own_layers_map(ctx, engine, make, expected,
                                           nodes, untold, capsys):
    net = make()
    batch = np.random.default_rng(4).random((1, SIDE, SIDE, 3)).astype(
        np.float32)
    logits = net.predict_on_batch(batch * 255)[0]
    assert logits.min() < 0  # scores, not probabilities
    target = int(np.argmax(logits))
    board = ExplainBoard(net, ctx)
    start = len(engine.sends)
    capsys.readouterr()
    board.explain_keras(batch, algorithms=["gcam", "ggcam"])

    held = engine.by_name(board.kmodel.proto.name).state.onnx
    graph = onnx.load_from_string(held.onnx_bytes).graph
    convs = [node for node in graph.node if node.op_type == "Conv"]
    assert board.layer_list == [node.name for node in convs]
    layer_of = {}
    for node in convs:
        # A fused node the converter named itself: its weights' name tells.
        (layer_of[node.name],) = {expected[p]
                                  for name in (node.name, node.input[1])
                                  for p in name.split("/") if p in expected}
    assert len(layer_of) == nodes
    told = [n for n in board.layer_list if layer_of[n] is not None]
    cams = reference_cams(net, batch * 255, target,
                          sorted(set(layer_of.values()) - {None}))
    guided = xk.keras_guided_backprop(model=net, img=batch * 255,
                                      out_class=target)
    sends = [s.envelope.onnx for s in engine.sends[start:]
             if s.envelope.WhichOneof("data") == "onnx"]
    for update, kind in zip(sends[1:], ("gradcam", "guided_gradcam")):
        shown = {p.node_name: np.flipud(npy(p.preview_data))
                 for p in update.xai_dict}
        assert list(shown) == told
        assert {p.type for p in update.xai_dict} == {kind}
        for node, picture in shown.items():
            cam = cams[layer_of[node]]
            want = cam if kind == "gradcam" else _unit_saliency(
                guided * cam[..., None])
            assert np.allclose(picture, want, atol=1e-4), (node, kind)
    # The maps differ from layer to layer: a swap would show.
    assert len({cams[n].tobytes() for n in cams}) == len(cams)
    out = capsys.readouterr().out.splitlines()
    line = (f"{untold} of {len(layer_of)} convolution nodes got no Grad-CAM "
            "preview: their Keras layer could not be identified")
    assert out.count(line) == (1 if untold else 0)
    # The engine keeps both kinds.
    assert sorted((p.node_name, p.type) for p in held.xai_dict) == sorted(
        (n, k) for n in told for k in ("gradcam", "guided_gradcam"))


@pytest.mark.parametrize("make, node, layer", [
    # fused batch normalisation (or activation) -> the convolution feeding it
    (nested_net, "outer/middle/backbone/bn1/batchnorm/mul_1", "c1"),
    (branched_net, "branchy/left_relu/Relu", "left"),
    (nested_net, "outer/middle/backbone/c2/convolution", "c2"),
    (branched_net, "branchy/dw/depthwise", "dw"),
    (nested_net, "outer/middle/backbone/c1/convolution/merged_input", "c1"),
    (nested_net, "middle/backbone/c1/convolution", "c1"),
    # nothing that could be another layer's
    (nested_net, "outer/dense/MatMul", None),
    (nested_net, "Conv__18", None),
    (nested_net, "outer/backbone/c1/convolution", None),
    (branched_net, "branchy/shared/convolution", None),
    (branched_net, "branchy/shared_1/convolution", None),
    (branched_net, "branchy/add/add", None)])
def test_conv_layer_of_a_node_name(make, node, layer):
    from kolvek.explain.keras._layers import conv_layer_of
    found = conv_layer_of(make(), node)
    assert (found and found.name) == layer


def test_gradcam_without_layer_list_keys_layers_by_path():
    net = nested_net()
    batch = np.random.default_rng(4).random((1, SIDE, SIDE, 3)) * 255
    maps = xk.keras_gradcam(model=net, img=batch)
    assert list(maps) == ["middle/backbone/c1", "middle/backbone/c2", "head"]
    target = int(np.argmax(net.predict_on_batch(batch)[0]))
    cams = reference_cams(net, batch, target, ["c1", "c2", "head"])
    for key, m in maps.items():
        assert np.allclose(m, cams[key.split("/")[-1]], atol=1e-4)
    assert xk.keras_gradcam(model=net, img=batch, layer_list=[]) == {}


def test_keras_run_with_outputs_of_several_heads(ctx, engine):
    keras.utils.set_random_seed(5)
    inputs = keras.Input((SIDE, SIDE, 3))
    x = keras.layers.Conv2D(4, 3, activation="relu", name="conv")(inputs)
    x = keras.layers.GlobalAveragePooling2D()(x)
    net = keras.Model(inputs, [keras.layers.Dense(3, name="wide")(x),
                               keras.layers.Dense(2, name="narrow")(x)])
    picture = np.random.default_rng(6).random((SIDE, SIDE, 3)).astype(
        np.float32)
    board = ExplainBoard(net, ctx)
    seen = []
    original = board._compute_xai_keras

    def spy(prep_img, algorithms, target_class, **kwargs):
        seen.append(target_class)
        return original(prep_img, algorithms, target_class, **kwargs)

    board._compute_xai_keras = spy
    board.explain_keras(picture, algorithms=["vbp", "os", "gcam"])
    wide = net.predict_on_batch(picture[None] * 255)[0]
    assert seen == [np.argmax(wide[0])]
    assert board.ktxt_notification.proto.text.str_text == "XAI done!"
    # The top predictions are the first head's, as the boards read it.
    p = np.exp(wide[0] - wide[0].max())
    p /= p.sum()
    rows = [(k.proto.text.str_text, c.proto.text.str_text)
            for k, c in board.topk_list]
    assert rows[:4] == [(str(np.round(p[i], 3)), f"Class {i}")
                        for i in np.argsort(p)[::-1]] + [("", "")]
    assert len(board.images) == 2
    held = engine.by_name(board.kmodel.proto.name).state.onnx.xai_dict
    assert [p.node_name for p in held] == board.layer_list


class _Reused(keras.Model):
    """A subclassed model, so without a layer graph, that calls its first
    convolution twice: the converter names that second call after the
    layer "c_1", whose own call it names "c_1_1"."""

    def __init__(self):
        super().__init__(name="reused")
        keras.utils.set_random_seed(7)
        self.c = keras.layers.Conv2D(3, 3, padding="same", name="c")
        self.c_1 = keras.layers.Conv2D(4, 3, padding="same", name="c_1")
        self.head = keras.layers.Conv2D(4, 1, name="head")
        self.pool = keras.layers.GlobalAveragePooling2D()
        self.out = keras.layers.Dense(3)

    def features(self, x):
        return self.head(self.c_1(self.c(self.c(x))))

    def call(self, x):
        return self.out(self.pool(self.features(x)))


def test_a_reused_layer_lends_its_name_to_no_other(ctx, engine, capsys):
    net = _Reused()
    batch = np.random.default_rng(8).random((1, SIDE, SIDE, 3)).astype(
        np.float32)
    net(batch)
    board = ExplainBoard(net, ctx)
    capsys.readouterr()
    board.explain_keras(batch, algorithms=["gcam"])

    assert len(board.layer_list) == 4
    held = engine.by_name(board.kmodel.proto.name).state.onnx.xai_dict
    # Only "head" can be told; the node named "c_1" is c's second call.
    (preview,) = held
    assert preview.node_name == "reused/head/convolution"
    x = tf.convert_to_tensor(batch * 255)
    with tf.GradientTape() as tape:
        features = net.features(x)
        logits = net.out(net.pool(features))
        target = int(np.argmax(logits[0]))
        objective = -keras.losses.categorical_crossentropy(
            tf.one_hot([target], 3), logits, from_logits=True)
    cam = _grad_cam(features, tape.gradient(objective, features))
    assert np.allclose(np.flipud(npy(preview.preview_data)), cam, atol=1e-4)
    assert ("3 of 4 convolution nodes got no Grad-CAM preview: their Keras "
            "layer could not be identified") in capsys.readouterr().out


@pytest.mark.parametrize("scale", [1 / 2550, 1.0], ids=["small", "large"])
def test_visual_back_prop_of_a_deep_stack_stays_in_range(quarter_batch,
                                                         scale):
    # Fifty identity convolutions: every layer's mean activation is the
    # picture's, so the raw product is about 0.05 ** 50 or 130 ** 50.
    identity = keras.initializers.Constant(np.eye(3).reshape(1, 1, 3, 3))
    net = keras.Sequential(
        [keras.Input((SIDE, SIDE, 3))]
        + [keras.layers.Conv2D(3, 1, activation="relu",
                               kernel_initializer=identity)
           for _ in range(50)]
        + [keras.layers.GlobalAveragePooling2D(), keras.layers.Dense(2)])
    m = xk.keras_visual_back_prop(model=net, x=quarter_batch * scale)
    assert m.shape == (SIDE, SIDE) and np.isfinite(m).all()
    assert m.max() == pytest.approx(1)
    inside, outside = inside_outside(m)
    assert inside > 100 * outside


class _Block(keras.layers.Layer):
    """A custom layer holding a convolution fused with its batch
    normalisation, and a second convolution."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.conv = keras.layers.Conv2D(4, 3, padding="same", name="conv")
        self.norm = _random_bn("norm")
        self.inner = keras.layers.Conv2D(4, 1, name="inner")

    def call(self, x):
        return self.inner(tf.nn.relu(self.norm(self.conv(x))))


def test_convolutions_inside_a_custom_layer_are_previewed(ctx, engine,
                                                          capsys):
    keras.utils.set_random_seed(9)
    inputs = keras.Input((SIDE, SIDE, 3))
    block = _Block(name="block")
    x = keras.layers.Conv2D(3, 1, name="plain")(inputs)
    features = block(x)
    pool, dense = keras.layers.GlobalAveragePooling2D(), keras.layers.Dense(3)
    net = keras.Model(inputs, dense(pool(features)), name="net")
    batch = np.random.default_rng(10).random((1, SIDE, SIDE, 3)).astype(
        np.float32)
    board = ExplainBoard(net, ctx)
    capsys.readouterr()
    board.explain_keras(batch, algorithms=["gcam", "visbp"])

    assert len(board.layer_list) == 3
    assert "no Grad-CAM preview" not in capsys.readouterr().out
    held = engine.by_name(board.kmodel.proto.name).state.onnx.xai_dict
    shown = {p.node_name: np.flipud(npy(p.preview_data)) for p in held}
    assert list(shown) == board.layer_list
    # The block's parts run by hand: each node shows its own layer's map.
    x = tf.convert_to_tensor(batch * 255)
    with tf.GradientTape() as tape:
        plain = net.get_layer("plain")(x)
        conv = block.conv(plain)
        inner = block.inner(tf.nn.relu(block.norm(conv, training=False)))
        logits = dense(pool(inner))
        target = int(np.argmax(logits[0]))
        objective = -keras.losses.categorical_crossentropy(
            tf.one_hot([target], 3), logits, from_logits=True)
    acts = {"plain": plain, "conv": conv, "inner": inner}
    grads = dict(zip(acts, tape.gradient(objective, list(acts.values()))))
    for name, picture in shown.items():
        (layer,) = [n for n in acts if f"/{n}/" in name or
                    f"/{n}/" in board._layer_inputs[name][1]]
        assert np.allclose(picture, _grad_cam(acts[layer], grads[layer]),
                           atol=1e-4), name
    # Visual back-propagation reaches them too: three layers, one map.
    assert np.isfinite(npy(board.visbp.proto.image.np_array[0])).all()


def test_a_subclassed_model_runs_every_key(ctx, engine):
    net = _Reused()
    batch = np.random.default_rng(11).random((1, SIDE, SIDE, 3)).astype(
        np.float32)
    net(batch)
    m = xk.keras_visual_back_prop(model=net, x=batch * 255)
    assert np.isfinite(m).all() and m.max() == pytest.approx(1)
    board = ExplainBoard(net, ctx)
    board.explain_keras(batch, algorithms=["visbp", "vbp", "gcam"])
    assert len(board.images) == 2
    assert board.ktxt_notification.proto.text.str_text == "XAI done!"
