"""The Keras conversion of the model object: the graph it gives with the
large constants set aside, models that once came out half converted, the
check of the result, the converter's log and the memory it may need."""
import collections
import contextlib
import logging
import os
import warnings

import numpy as np
import onnx
import pytest
from onnx.reference import ReferenceEvaluator

tf = pytest.importorskip("tensorflow")
tf2onnx = pytest.importorskip("tf2onnx")
keras = pytest.importorskip("keras")

from kolvek.render import _keras_onnx  # noqa: E402
from kolvek.render.model import _convertible  # noqa: E402


def conv_net(seed=0):
    """Convolutions followed by batch normalisation (the optimiser folds
    the pair), a depthwise one, a Dense head."""
    keras.utils.set_random_seed(seed)
    inputs = keras.Input((12, 12, 3), name="picture")
    x = keras.layers.Conv2D(8, 3, name="c1")(inputs)
    x = keras.layers.BatchNormalization(name="bn1")(x)
    x = keras.layers.ReLU(name="r1")(x)
    x = keras.layers.DepthwiseConv2D(3, name="dw")(x)
    x = keras.layers.Conv2D(6, 1, name="c2")(x)
    x = keras.layers.GlobalAveragePooling2D(name="pool")(x)
    outputs = keras.layers.Dense(4, name="head")(x)
    net = keras.Model(inputs, outputs, name="net")
    # Statistics away from 0 and 1, so that a lost fold would show, and
    # biases that are not 0 (the converter drops an addition of zeros).
    rng = np.random.default_rng(seed)
    net.get_layer("bn1").set_weights([
        rng.uniform(0.5, 2, 8), rng.normal(0, 1, 8), rng.normal(0, 1, 8),
        rng.uniform(0.5, 2, 8)])
    for name in ("c1", "dw", "c2", "head"):
        layer = net.get_layer(name)
        kernel, bias = layer.get_weights()
        layer.set_weights([kernel, rng.normal(0, 1, bias.shape)])
    return net


def grouped_gelu_net():
    """A grouped convolution (compiled with XLA by Keras on the CPU) and
    exact GELU (Erfc in TensorFlow's graph): both once left unconverted."""
    keras.utils.set_random_seed(1)
    inputs = keras.Input((10, 10, 4), name="picture")
    x = keras.layers.Conv2D(4, 1, name="stem")(inputs)
    x = keras.layers.Conv2D(4, 3, groups=4, padding="same",
                            name="grouped")(x)
    x = keras.layers.Activation("gelu", name="gelu")(x)
    x = keras.layers.GlobalAveragePooling2D(name="pool")(x)
    outputs = keras.layers.Dense(3, name="head")(x)
    return keras.Model(inputs, outputs, name="gg")


def picture(net, seed=0):
    shape = (1,) + tuple(net.inputs[0].shape[1:])
    return np.random.default_rng(seed).random(shape, dtype=np.float32)


def converted(ctx, net):
    model = ctx.model()
    model.keras(net, output_path=None)
    return onnx.load_from_string(model.proto.onnx.onnx_bytes)


def run(onnx_model, batch):
    (name,) = [i.name for i in onnx_model.graph.input]
    return ReferenceEvaluator(onnx_model).run(None, {name: batch})[0]


def signature(net):
    return (tf.TensorSpec((None,) + tuple(net.inputs[0].shape[1:]),
                          tf.float32),)


def op_counts(onnx_model):
    return collections.Counter(n.op_type for n in onnx_model.graph.node)


@pytest.fixture
def every_constant_aside(monkeypatch):
    """The fixtures' kernels set aside (they are below the real size); the
    per-channel vectors stay for TensorFlow's optimiser, as in real models.
    Gives the names set aside at each conversion."""
    monkeypatch.setattr(_keras_onnx, "LARGE_CONSTANT", 64)
    aside = []
    strip = _keras_onnx._strip_large_constants

    def spy(graph_def):
        stripped, values = strip(graph_def)
        aside.append(sorted(values))
        return stripped, values

    monkeypatch.setattr(_keras_onnx, "_strip_large_constants", spy)
    return aside


def test_constants_set_aside_give_the_model_keras_computes(
        ctx, every_constant_aside):
    net = conv_net()
    batch = picture(net)
    lean = converted(ctx, net)
    onnx.checker.check_model(lean)
    want = net.predict_on_batch(batch)
    assert np.allclose(run(lean, batch), want, atol=1e-5)
    plain, _ = tf2onnx.convert.from_keras(_convertible(net), signature(net),
                                          opset=13)
    assert op_counts(lean) == op_counts(plain)
    assert np.allclose(run(plain, batch), want, atol=1e-5)
    # The kernels went aside and came back.
    (aside,) = every_constant_aside
    assert len(aside) == 4 and any("/dw/" in name for name in aside)
    assert op_counts(lean)["Conv"] == 3


def test_converted_again_same_graph_new_weights(ctx, every_constant_aside):
    net = conv_net()
    batch = picture(net)
    first = converted(ctx, net)
    net.set_weights([w * 1.5 for w in net.get_weights()])
    second = converted(ctx, net)
    assert [(n.op_type, list(n.attribute)) for n in first.graph.node] == \
        [(n.op_type, list(n.attribute)) for n in second.graph.node]
    assert not np.allclose(run(first, batch), run(second, batch))
    assert np.allclose(run(second, batch), net.predict_on_batch(batch),
                       atol=1e-5)


def test_grouped_convolution_and_exact_gelu_convert_whole(ctx, monkeypatch):
    net = grouped_gelu_net()
    batch = picture(net)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no word of an invalid model
        result = converted(ctx, net)
    onnx.checker.check_model(result)
    counts = op_counts(result)
    assert counts["Conv"] == 2 and counts["Erf"] == 1
    assert not {"StatefulPartitionedCall", "PartitionedCall", "Erfc"} & \
        set(counts)
    assert np.allclose(run(result, batch), net.predict_on_batch(batch),
                       atol=1e-5)
    # Keras' own tracing is back as it was: the model still runs eagerly.
    assert np.isfinite(net(batch)).all()


def test_mixed_precision_pooling_converts_whole(ctx):
    # Keras computes a float16 mean with XLA on the CPU; traced as it is,
    # it would reach ONNX as one opaque PartitionedCall.
    policy = keras.config.dtype_policy()
    keras.config.set_dtype_policy("mixed_float16")
    try:
        keras.utils.set_random_seed(2)
        inputs = keras.Input((8, 8, 3), name="picture")
        x = keras.layers.Conv2D(4, 3, name="conv")(inputs)
        x = keras.layers.GlobalAveragePooling2D(name="pool")(x)
        x = keras.layers.Dense(3, name="head")(x)
        outputs = keras.layers.Activation("softmax", dtype="float32")(x)
        net = keras.Model(inputs, outputs, name="mixed")
    finally:
        keras.config.set_dtype_policy(policy)
    batch = picture(net)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = converted(ctx, net)
    onnx.checker.check_model(result)
    counts = op_counts(result)
    assert "ReduceMean" in counts
    assert not {"StatefulPartitionedCall", "PartitionedCall"} & set(counts)
    assert np.allclose(run(result, batch), net.predict_on_batch(batch),
                       atol=2e-3)
    assert np.isfinite(net(batch)).all()


def lgamma_net():
    inputs = keras.Input((4,), name="x")
    x = keras.layers.Lambda(lambda t: tf.math.lgamma(t), name="lg")(inputs)
    return keras.Model(inputs, keras.layers.Dense(2, name="head")(x),
                       name="odd")


def test_unconverted_operator_warns_once_naming_it(ctx, caplog, capfd):
    with warnings.catch_warnings(record=True) as caught, \
            caplog.at_level(logging.DEBUG, logger="kolvek.keras_onnx"):
        warnings.simplefilter("always")
        converted(ctx, lgamma_net())
    (warning,) = [w for w in caught if w.category is RuntimeWarning]
    assert "not valid ONNX" in str(warning.message)
    assert "Lgamma x1" in str(warning.message)
    # The converter's own complaint is in the log, at DEBUG, not printed.
    assert any("Lgamma" in r.getMessage() and r.levelno == logging.DEBUG
               for r in caplog.records)
    out, err = capfd.readouterr()
    assert "Lgamma" not in out + err and "not supported" not in out + err


def test_check_names_operators_in_nested_graphs_and_checker_failures():
    inner = onnx.helper.make_graph(
        [onnx.helper.make_node("Erfc", ["x"], ["y"])], "body", [],
        [onnx.helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT,
                                            [1])])
    outer = onnx.helper.make_graph(
        [onnx.helper.make_node("If", ["c"], ["y"], then_branch=inner,
                               else_branch=inner)],
        "g", [onnx.helper.make_tensor_value_info("c", onnx.TensorProto.BOOL,
                                                 [])],
        [onnx.helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT,
                                            [1])])
    model = onnx.helper.make_model(outer)
    with pytest.warns(RuntimeWarning, match=r"2 nodes.*\(Erfc x2\)"):
        assert _keras_onnx.check(model, model.SerializeToString()) == \
            {"Erfc": 2}
    # Known operators, but wired wrong: the checker's first line.
    bad = onnx.helper.make_model(onnx.helper.make_graph(
        [onnx.helper.make_node("Relu", ["nowhere"], ["y"])], "g", [],
        [onnx.helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT,
                                            [1])]))
    with pytest.warns(RuntimeWarning, match="not valid ONNX: .*nowhere"):
        assert not _keras_onnx.check(bad, bad.SerializeToString())


def test_successful_conversion_prints_nothing(ctx, capfd):
    converted(ctx, conv_net())
    converted(ctx, grouped_gelu_net())
    assert capfd.readouterr() == ("", "")


def test_what_the_conversion_borrows_is_put_back(ctx):
    import gc
    from tf2onnx import convert, graph, tf_loader

    before = (graph.Node.update_proto, tf_loader.from_function,
              convert.process_tf_graph, logging.getLogger("tf2onnx").handlers,
              logging.getLogger("tf2onnx").propagate, gc.get_freeze_count())
    with contextlib.suppress(Exception):
        # A failure half way puts everything back too.
        ctx.model().keras(keras.Sequential([keras.layers.Dense(2)]),
                          tf.TensorSpec((None, 3), tf.int32))
    converted(ctx, conv_net())
    after = (graph.Node.update_proto, tf_loader.from_function,
             convert.process_tf_graph, logging.getLogger("tf2onnx").handlers,
             logging.getLogger("tf2onnx").propagate, gc.get_freeze_count())
    assert after == before


class _InterruptedWhenCollected:
    """In a reference cycle: its finalizer runs inside gc.collect() and
    presses Ctrl-C there."""

    def __init__(self):
        self.cycle = self

    def __del__(self):
        import signal
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(1000):  # the interrupt lands here, in the finalizer
            pass


def test_ctrl_c_during_the_collections_reaches_the_caller():
    import gc
    import signal

    handler = signal.getsignal(signal.SIGINT)  # Python's, or the client's
    assert callable(handler)
    frozen = gc.get_freeze_count()
    _InterruptedWhenCollected()
    with pytest.raises(KeyboardInterrupt):  # in the opening collection
        with _keras_onnx._collected_as_they_fall():
            pass
    assert gc.get_freeze_count() == frozen
    with pytest.raises(KeyboardInterrupt):  # in the closing one
        with _keras_onnx._collected_as_they_fall():
            _InterruptedWhenCollected()
    assert gc.get_freeze_count() == frozen
    assert signal.getsignal(signal.SIGINT) is handler


def test_too_large_a_model_is_refused_before_converting(ctx, engine,
                                                        monkeypatch):
    net = conv_net()
    weights = _keras_onnx.weight_bytes(net)
    assert weights == sum(w.nbytes for w in net.get_weights())
    monkeypatch.setattr(_keras_onnx, "_available_bytes",
                        lambda: _keras_onnx.need_bytes(weights) - 1)
    model = ctx.model().auto_update(True)
    engine.sends.clear()
    with pytest.raises(MemoryError, match=r"needs about .* GB .* weights.*available"):
        model.keras(net, output_path=None)
    assert engine.sends == [] and model.proto.onnx.onnx_bytes == b""
    monkeypatch.setattr(_keras_onnx, "_available_bytes",
                        lambda: _keras_onnx.need_bytes(weights))
    model.keras(net, output_path=None)
    assert engine.sends[0].envelope.onnx.onnx_bytes


@pytest.mark.parametrize("as_before", [False, True],
                         ids=["converted", "left-as-a-call"])
def test_explain_board_counts_layers_without_a_conv_node(ctx, capsys,
                                                         monkeypatch,
                                                         as_before):
    from kolvek.explain_board import ExplainBoard

    net = grouped_gelu_net()
    if as_before:
        # The grouped convolution traced with XLA, as Keras does it: an
        # opaque call in the graph.
        monkeypatch.setattr(_keras_onnx, "_traced_without_xla",
                            contextlib.nullcontext)
    board = ExplainBoard(net, ctx)
    capsys.readouterr()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        board.explain_keras(picture(net)[0], algorithms=["gcam"])
    out = capsys.readouterr().out
    line = ("1 of 2 convolution layers got no Conv node in the converted "
            "graph, and so no Grad-CAM preview")
    assert out.count(line) == (1 if as_before else 0)
    assert len(board.layer_list) == (1 if as_before else 2)
    unconverted = [str(w.message) for w in caught
                   if w.category is RuntimeWarning]
    if as_before:
        (message,) = unconverted
        assert "StatefulPartitionedCall x1" in message
    else:
        assert unconverted == []


# -- models over the engine's frame limit -------------------------------------

@pytest.fixture(scope="module")
def sizes():
    """(the net, its weights' bytes, its converted bytes): a few bytes
    more or less at each conversion (node names carry counters)."""
    from kolvek import Context

    net = conv_net()
    ctx = Context("local")
    try:
        size = len(converted(ctx, net).SerializeToString())
    finally:
        ctx.close()
    weights = _keras_onnx.weight_bytes(net)
    assert weights + 1 < size  # the graph comes on top of the weights
    return net, weights, size


# (who cannot open this machine's files, output_path, the frame limit as a
# function of the weights' and the converted bytes, what goes: "path",
# "bytes", or a ValueError before or after the conversion with its words)
FRAME_CASES = [
    (None, "net.onnx", lambda w, s: None, "bytes", None),
    (None, "net.onnx", lambda w, s: 2 * s, "bytes", None),
    # Over the frame less the eighth kept for the inputs: a file.
    (None, "net.onnx", lambda w, s: s, "path", None),
    (None, "models/net.onnx", lambda w, s: w - 1, "path", None),
    # No file: bytes while they are under the limit.
    (None, None, lambda w, s: s + s // 16, "bytes", None),
    (None, None, lambda w, s: w - 1, "before", "give output_path"),
    ("engine", "net.onnx", lambda w, s: w - 1, "before",
     r"bytes of weights .*over the frame limit .*--max-frame.* remote\), "
     r"so the model can travel only as bytes"),
    ("object", "net.onnx", lambda w, s: w - 1, "before",
     "as the model object's `remote` says"),
    ("engine", "net.onnx", lambda w, s: (w + s) // 2, "after",
     "bytes of converted bytes"),
    ("engine", "net.onnx", lambda w, s: s + s // 16, "bytes", None),
]


@pytest.mark.parametrize("remote, output_path, limit, goes, words",
                         FRAME_CASES)
def test_model_over_the_frame_limit_goes_by_path_or_is_refused(
        ctx, engine, tmp_path, monkeypatch, sizes, remote, output_path,
        limit, goes, words):
    monkeypatch.chdir(tmp_path)
    net, weights, size = sizes
    engine.max_frame = limit(weights, size)
    model = ctx.model()
    if remote == "engine":
        engine.remote = True
    elif remote == "object":
        model.remote = True
    conversions = []
    convert = _keras_onnx.convert

    def counted(*args, **kwargs):
        conversions.append(args)
        return convert(*args, **kwargs)

    monkeypatch.setattr(_keras_onnx, "convert", counted)
    if words is not None:
        with pytest.raises(ValueError, match=words):
            model.keras(net, output_path=output_path)
        assert len(conversions) == (goes == "after")
        assert model.proto.onnx.onnx_bytes == b""
        assert model.proto.onnx.onnx_filepath == ""
        return
    model.keras(net, output_path=output_path).update()
    sent = engine.sends[-1].envelope.onnx
    if goes == "path":
        assert sent.onnx_bytes == b""
        assert sent.onnx_filepath == str(tmp_path / output_path)
        onnx.checker.check_model(sent.onnx_filepath)
    else:
        assert sent.onnx_filepath == ""
        onnx.checker.check_model(sent.onnx_bytes)


def keras_boards():
    from kolvek.dashboard import Dashboard
    from kolvek.explain_board import ExplainBoard
    from kolvek.predict_board import Predict_Board

    table = dict.fromkeys("abcd")
    return {
        "Dashboard.keras_inference": (
            lambda net, ctx: Dashboard(net, ctx, ctx.model()),
            lambda board, batch: board.keras_inference(batch, [1], table,
                                                       model_name="net"),
            "net.onnx"),
        "Predict_Board.keras_inference": (
            lambda net, ctx: Predict_Board(net, ctx, ctx.model()),
            lambda board, batch: board.keras_inference(batch, [1], table,
                                                       model_name="net"),
            "net.onnx"),
        "ExplainBoard.explain_keras": (
            ExplainBoard,
            lambda board, batch: board.explain_keras(batch, algorithms=[]),
            "keras_model.onnx"),
    }


@pytest.fixture(scope="module")
def wide_net():
    """A net of 443 KB of weights."""
    keras.utils.set_random_seed(0)
    return keras.Sequential([
        keras.Input((12, 12, 3)), keras.layers.Flatten(),
        keras.layers.Dense(256, activation="relu"),
        keras.layers.Dense(4, activation="softmax")], name="net")


@pytest.mark.parametrize("remote", [False, True], ids=["local", "remote"])
@pytest.mark.parametrize("board", sorted(keras_boards()))
def test_boards_show_a_model_over_the_engines_frame_limit(
        tmp_path, monkeypatch, wide_net, board, remote):
    import json

    from kolvek import Context
    from kolvek._engine.process import spawn

    monkeypatch.chdir(tmp_path)
    net = wide_net
    make, show, file = keras_boards()[board]
    # Every other envelope of the boards fits, and the engine's dump of
    # the scene; the model does not.
    limit = 256 << 10
    assert _keras_onnx.weight_bytes(net) > limit
    batch = picture(net) * 255
    with spawn(max_frame=limit) as process:
        ctx = Context(process.address)
        assert ctx.socket.max_frame() == limit
        made = make(net, ctx)
        ctx.socket.transport.remote = remote
        before = json.loads(ctx.socket.control("dump"))["objects"]
        conversions = []
        monkeypatch.setattr(_keras_onnx, "convert",
                            lambda *a, **k: conversions.append(a))
        if remote:
            with pytest.raises(ValueError, match=(
                    r"'net' is \d+ bytes of weights .*over the frame limit "
                    rf".*, {limit} bytes\): the engine cannot open")):
                show(made, batch)
            assert conversions == []
            assert json.loads(ctx.socket.control("dump"))["objects"] == before
            ctx.close()
            return
        monkeypatch.undo()
        monkeypatch.chdir(tmp_path)
        show(made, batch)
        scene = json.loads(ctx.socket.control("dump"))["objects"]
        ctx.close()
    (model,) = [o for o in scene if o["type"] == "Onnx"]
    # The engine holds the path (its dump cuts it short), and the file is
    # there.
    assert model["payload"].startswith('onnx: onnx_filepath="')
    assert "onnx_bytes" not in model["payload"]
    assert model["missing_files"] == []
    sent = made.kmodel.copy.onnx
    assert sent.onnx_filepath == os.path.join(str(tmp_path), file)
    onnx.checker.check_model(sent.onnx_filepath)
