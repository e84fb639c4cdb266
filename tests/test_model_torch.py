"""PyTorch models through the model object: export, inputs, send counts."""
import io
import os

import numpy as np
import onnx
import pytest


torch = pytest.importorskip("torch")


@pytest.fixture(scope="module")
def net():
    torch.manual_seed(0)
    return torch.nn.Sequential(
        torch.nn.Conv2d(3, 4, 3), torch.nn.ReLU(), torch.nn.Conv2d(4, 2, 3)).eval()


class TwoInputs(torch.nn.Module):
    def forward(self, a, b):
        return torch.relu(a) + b


def npy(data):
    return np.load(io.BytesIO(data), allow_pickle=False)


def test_export_in_memory(ctx, engine, net, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    model = ctx.model()
    x = torch.randn(1, 3, 8, 8, requires_grad=True)
    assert model.torch(net, x, name=None) is model
    assert os.listdir(tmp_path) == []
    payload = model.proto.onnx
    assert payload.onnx_filepath == ""
    graph = onnx.load_from_string(payload.onnx_bytes).graph
    # Conv nodes can be found by op type and by name.
    convs = [n for n in graph.node if n.op_type == "Conv" and "Conv" in n.name]
    assert len(convs) == 2
    assert np.array_equal(npy(payload.np_bytes), x.detach().numpy())
    model.update()
    assert len(engine.sends) == 1 and engine.sends[0].envelope.onnx.onnx_bytes


def test_export_to_default_file_and_remote(ctx, engine, net, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    model = ctx.model()
    model.torch(net, torch.randn(1, 3, 8, 8))
    path = str(tmp_path / "torch_model.onnx")
    assert model.proto.onnx.onnx_filepath == path
    onnx.checker.check_model(onnx.load(path))

    engine.remote = True
    model.update()
    model.torch(net, torch.randn(1, 3, 8, 8), name="again.onnx")
    assert model.proto.onnx.onnx_filepath == ""
    assert onnx.load_from_string(model.proto.onnx.onnx_bytes) == onnx.load("again.onnx")


def test_tuple_inputs_become_named_arrays(ctx, tmp_path):
    model = ctx.model()
    a, b = torch.randn(2, 3), torch.randn(2, 3)
    model.torch(TwoInputs(), (a, b), name=None, input_names=["a", "b"])
    inputs = model.proto.onnx.dict_inputs
    assert list(inputs.key) == ["0", "1"]
    assert np.array_equal(npy(inputs.np_array[1].np_array[0]), b.numpy())
    assert model.proto.onnx.np_bytes == b""
    graph = onnx.load_from_string(model.proto.onnx.onnx_bytes).graph
    assert [i.name for i in graph.input] == ["a", "b"]


def test_auto_update_sends_three_envelopes(ctx, engine, net):
    model = ctx.model().auto_update(True)
    engine.sends.clear()
    model.torch(net, torch.randn(1, 3, 8, 8), name=None)
    first, second, third = [s.envelope.onnx for s in engine.sends]
    assert first.onnx_bytes and not first.np_bytes
    assert second.np_bytes and not second.onnx_bytes
    assert not third.onnx_bytes and not third.np_bytes


def test_failed_input_conversion_leaves_model_in_payload(ctx, net):
    model = ctx.model()
    with pytest.raises(AttributeError):
        model.torch(net, _TensorLike(torch.randn(1, 3, 8, 8)), name=None)
    assert model.proto.onnx.onnx_bytes and model.proto.onnx.np_bytes == b""


class _TensorLike(torch.Tensor):
    """A tensor whose conversion to numpy fails."""

    def detach(self):
        raise AttributeError("no detach here")


def test_export_keeps_each_modules_mode(ctx):
    # Fine-tuning keeps a BatchNorm frozen inside a training model; the
    # export must not wake it.
    model = torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3),
                                torch.nn.BatchNorm2d(4), torch.nn.ReLU())
    model.train()
    model[1].eval()
    ctx.model().torch(model, torch.randn(1, 3, 8, 8), name=None)
    assert [m.training for m in model] == [True, False, True]


class Attention(torch.nn.Module):
    """Self-attention through scaled_dot_product_attention (opset 14) and
    nn.MultiheadAttention (opset 13 in the exporter)."""

    def __init__(self, fused):
        super().__init__()
        self.fused = fused
        self.qkv = torch.nn.Linear(8, 24)
        self.mha = torch.nn.MultiheadAttention(8, 2, batch_first=True)
        self.head = torch.nn.Linear(8, 3)

    def forward(self, x):
        if self.fused:
            q, k, v = self.qkv(x).chunk(3, -1)
            x = torch.nn.functional.scaled_dot_product_attention(q, k, v)
        else:
            x = self.mha(x, x, x)[0]
        return self.head(x.mean(1))


@pytest.mark.parametrize("fused, opset", [(True, 14), (False, 13)])
def test_operator_newer_than_the_opset_exports_at_the_lowest_that_has_it(
        ctx, capfd, fused, opset):
    from onnx.reference import ReferenceEvaluator

    torch.manual_seed(0)
    net = Attention(fused).eval()
    x = torch.randn(1, 5, 8)
    model = ctx.model()
    with pytest.warns(RuntimeWarning) as caught:
        model.torch(net, x, name=None)
    said = [str(w.message) for w in caught
            if "exported at opset" in str(w.message)]
    assert len(said) == 1 and said[0].endswith(
        "opset 12; the model is exported at opset {}".format(opset))
    # The graph the exporter prints when it refuses an operator is dropped.
    assert "graph" not in capfd.readouterr().out
    exported = onnx.load_from_string(model.proto.onnx.onnx_bytes)
    assert {o.version for o in exported.opset_import if o.domain == ""} == {opset}
    (name,) = [i.name for i in exported.graph.input]
    got = ReferenceEvaluator(exported).run(None, {name: x.numpy()})[0]
    assert np.allclose(got, net(x).detach().numpy(), atol=1e-5)


def test_opset_given_is_kept_when_the_exporter_takes_it(ctx, net, recwarn):
    model = ctx.model()
    model.torch(net, torch.randn(1, 3, 8, 8), name=None, opset_version=15)
    exported = onnx.load_from_string(model.proto.onnx.onnx_bytes)
    assert {o.version for o in exported.opset_import if o.domain == ""} == {15}
    assert not [w for w in recwarn if "exported at opset" in str(w.message)]


def test_an_export_that_fails_still_shows_what_the_exporter_printed(
        ctx, capfd):
    class Unexportable(torch.nn.Module):
        def forward(self, x):
            return torch.fft.fft(x).real

    with pytest.raises(Exception):
        ctx.model().torch(Unexportable(), torch.randn(1, 8), name=None)
    assert "Torch IR graph" in capfd.readouterr().out


# -- models over the engine's frame limit -------------------------------------

@pytest.fixture(scope="module")
def sizes(net):
    """(weights' bytes, exported bytes) of `net`."""
    from kolvek.render.model import _weight_bytes

    exported = io.BytesIO()
    torch.onnx.export(net, torch.randn(1, 3, 8, 8), exported, dynamo=False)
    weights = _weight_bytes(net)
    assert weights == sum(p.nbytes for p in net.state_dict().values())
    assert weights + 1 < len(exported.getvalue())  # the graph on top
    return weights, len(exported.getvalue())


# (who cannot open this machine's files, name, the frame limit as a function
# of the weights' and the exported bytes, what goes: "path", "bytes", or a
# ValueError before or after the export with its words)
FRAME_CASES = [
    # A file goes by its path, over the limit or not.
    (None, "net.onnx", lambda w, s: w - 1, "path", None),
    (None, "net.onnx", lambda w, s: 2 * s, "path", None),
    (None, None, lambda w, s: 2 * s, "bytes", None),
    (None, None, lambda w, s: w - 1, "before", "give name, a file"),
    (None, None, lambda w, s: (w + s) // 2, "after",
     "bytes of exported bytes .*: give name"),
    ("engine", "net.onnx", lambda w, s: w - 1, "before",
     r"torch: model 'Sequential' is \d+ bytes of weights .*over the frame "
     r"limit .*--max-frame.* remote\), so the model can travel only as "
     r"bytes"),
    ("object", "net.onnx", lambda w, s: w - 1, "before",
     "as the model object's `remote` says"),
    ("engine", "net.onnx", lambda w, s: (w + s) // 2, "after",
     "bytes of exported bytes"),
    ("engine", "net.onnx", lambda w, s: s + s // 16, "bytes", None),
]


@pytest.mark.parametrize("remote, name, limit, goes, words", FRAME_CASES)
def test_model_over_the_frame_limit_goes_by_path_or_is_refused(
        ctx, engine, net, sizes, tmp_path, monkeypatch, remote, name, limit,
        goes, words):
    monkeypatch.chdir(tmp_path)
    engine.max_frame = limit(*sizes)
    model = ctx.model()
    if remote == "engine":
        engine.remote = True
    elif remote == "object":
        model.remote = True
    exports = []
    export = torch.onnx.export
    monkeypatch.setattr(torch.onnx, "export",
                        lambda *a, **k: exports.append(a) or export(*a, **k))
    x = torch.randn(1, 3, 8, 8)
    if words is not None:
        with pytest.raises(ValueError, match=words):
            model.torch(net, x, name=name)
        assert len(exports) == (goes == "after")
        payload = model.proto.onnx
        assert (payload.onnx_bytes, payload.onnx_filepath,
                payload.np_bytes) == (b"", "", b"")
        return
    model.torch(net, x, name=name).update()
    sent = engine.sends[-1].envelope.onnx
    if goes == "path":
        assert sent.onnx_bytes == b""
        assert sent.onnx_filepath == str(tmp_path / name)
        onnx.checker.check_model(sent.onnx_filepath)
    else:
        assert sent.onnx_filepath == ""
        onnx.checker.check_model(sent.onnx_bytes)
