"""PyTorch attribution methods and the board's PyTorch run."""
import io
import os

import numpy as np
import onnx
import pytest
from PIL import Image

torch = pytest.importorskip("torch")

import kolvek.explain.torch as xt  # noqa: E402
from kolvek.explain.torch._model import evaluated  # noqa: E402
from kolvek.explain.torch.gradients import raw_integrated_gradients  # noqa: E402
from kolvek.explain_board import ExplainBoard  # noqa: E402

torch.set_num_threads(1)

SIDE = 32
QUARTER = (slice(0, SIDE // 2), slice(SIDE // 2, SIDE))


def npy(data):
    return np.load(io.BytesIO(data), allow_pickle=False)


@pytest.fixture(scope="module")
def quarter_picture():
    """Dark, with a bright top-right quarter."""
    pixels = np.full((SIDE, SIDE, 3), 30, dtype=np.uint8)
    pixels[QUARTER] = 230
    return Image.fromarray(pixels)


@pytest.fixture(scope="module")
def quarter_net():
    """Class 0's logit grows with the bright pixels: a 1x1 convolution whose
    negative bias silences the dark ones, ReLU, pooling, linear."""
    net = torch.nn.Sequential(
        torch.nn.Conv2d(3, 1, 1), torch.nn.ReLU(inplace=True),
        torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(),
        torch.nn.Linear(1, 2))
    with torch.no_grad():
        net[0].weight.fill_(1.0)
        net[0].bias.fill_(-1.2)
        net[4].weight.copy_(torch.tensor([[3.0], [-1.0]]))
        net[4].bias.zero_()
    return net


def inside_outside(m):
    m = np.asarray(m, dtype=np.float64)
    if m.ndim == 3:
        m = m.mean(axis=-1)
    inside = np.zeros(m.shape, dtype=bool)
    inside[QUARTER] = True
    return m[inside].mean(), m[~inside].mean()


def attribution_maps(net, picture, prep):
    """Every map of the package, Grad-CAM per layer before colouring."""
    yield "vbp", xt.vanilla_backprop(net, prep, 0, "zero")
    yield "gxi", xt.vanilla_backprop(net, prep, 0, "zero",
                                     grad_times_image=True)
    yield "gbp", xt.guided_backprop(net, prep, 0, "zero")
    yield "gbp smooth", xt.guided_backprop(net, prep, 0, "zero",
                                           smooth_grad=True)
    for name, m in xt.gradcam(net, 0, "zero", prep, picture,
                              map_type="grayscale").items():
        yield "gcam " + name, m
    for name, m in xt.guided_gradcam(net, 0, "zero", prep).items():
        yield "ggcam " + name, m
    yield "ig", xt.integrated_gradients(net, 0, "zero", prep)
    yield "lime", xt.lime_image(net, picture, 0)


def test_maps_point_at_the_evidence(quarter_net, quarter_picture):
    prep = xt.preprocess_image(quarter_picture)
    names = []
    for name, m in attribution_maps(quarter_net, quarter_picture, prep):
        names.append(name)
        assert m.dtype == np.float32 and m.shape[:2] == (SIDE, SIDE), name
        assert m.min() >= 0 and m.max() <= 1, name
        inside, outside = inside_outside(m)
        assert inside >= 2 * outside and inside > 0, name
    assert len(names) == 8


def test_integrated_gradients_add_up_and_seeded_maps_repeat(
        quarter_net, quarter_picture):
    prep = xt.preprocess_image(quarter_picture)
    raw = raw_integrated_gradients(quarter_net, prep, 0, steps=100)
    with torch.no_grad():
        gain = float(quarter_net(prep)[0, 0] - quarter_net(0 * prep)[0, 0])
    assert raw.sum() == pytest.approx(gain, rel=0.02)
    assert np.array_equal(xt.lime_image(quarter_net, quarter_picture, 0),
                          xt.lime_image(quarter_net, quarter_picture, 0))
    smooth = [xt.guided_backprop(quarter_net, prep, 0, "zero",
                                 smooth_grad=True) for _ in range(2)]
    assert np.array_equal(*smooth)


def test_gradient_passes_take_a_few_samples_at_a_time_same_sums(
        quarter_net, quarter_picture, monkeypatch):
    # The backward pass keeps every sample's activations: a bounded batch
    # bounds the memory, and the sums come out as from one big batch.
    import kolvek.explain.torch.gradients as gradients

    prep = xt.preprocess_image(quarter_picture)
    sizes = []
    hook = quarter_net.register_forward_pre_hook(
        lambda module, args: sizes.append(args[0].shape[0]))
    try:
        bounded = raw_integrated_gradients(quarter_net, prep, 0, steps=30)
        smooth = xt.guided_backprop(quarter_net, prep, 0, smooth_grad=True)
        assert 1 < max(sizes) <= 4
        monkeypatch.setattr(gradients, "GRAD_BATCH", 100)
        whole = raw_integrated_gradients(quarter_net, prep, 0, steps=30)
        smooth_whole = xt.guided_backprop(quarter_net, prep, 0,
                                          smooth_grad=True)
    finally:
        hook.remove()
    assert max(sizes) == 30
    np.testing.assert_allclose(bounded, whole, rtol=1e-5, atol=1e-7)
    np.testing.assert_allclose(smooth, smooth_whole, rtol=1e-4, atol=1e-6)


class Branchy(torch.nn.Module):
    """BatchNorm, in-place ReLUs and a convolution used twice."""

    def __init__(self):
        super().__init__()
        self.stem = torch.nn.Conv2d(3, 4, 3, padding=1)
        self.norm = torch.nn.BatchNorm2d(4)
        self.act = torch.nn.ReLU(inplace=True)
        self.body = torch.nn.Sequential(torch.nn.Conv2d(4, 4, 3, padding=1),
                                        torch.nn.ReLU(inplace=True))
        self.head = torch.nn.Linear(4, 3)

    def forward(self, x):
        x = self.act(self.norm(self.stem(x)))
        x = self.body(self.body(x))
        return self.head(x.mean(dim=(2, 3)))


@pytest.fixture
def branchy():
    torch.manual_seed(0)
    net = Branchy()
    net(torch.rand(4, 3, 12, 12))  # moves the running statistics once
    return net.train()


def model_state(net):
    return ([m.training for m in net.modules()],
            {k: v.clone() for k, v in net.state_dict().items()},
            [p.grad for p in net.parameters()],
            [(dict(m._forward_hooks), dict(m._backward_hooks))
             for m in net.modules()])


def same_state(a, b):
    return (a[0] == b[0] and a[2] == b[2] and a[3] == b[3]
            and all(torch.equal(a[1][k], b[1][k]) for k in a[1]))


def picture(height=12, width=12, seed=0):
    rng = np.random.default_rng(seed)
    return Image.fromarray(rng.integers(0, 256, (height, width, 3),
                                        dtype=np.uint8))


@pytest.mark.parametrize("call", [
    lambda n, p, x: xt.vanilla_backprop(n, x, 1, "one"),
    lambda n, p, x: xt.guided_backprop(n, x, 1, "one", smooth_grad=True),
    lambda n, p, x: xt.gradcam(n, 1, "one", x, p),
    lambda n, p, x: xt.guided_gradcam(n, 1, "one", x),
    lambda n, p, x: xt.integrated_gradients(n, 1, "one", x, steps=30),
    lambda n, p, x: xt.lime_image(n, p, 1),
    lambda n, p, x: xt.image_generation(n, 1, True, image_size=(8, 10)),
    lambda n, p, x: xt.inverted_representation(n, x, None, None,
                                               image_size=(12, 12)),
], ids=["vbp", "gbp", "gcam", "ggcam", "ig", "lime", "img_gen", "inv_rep"])
def test_the_callers_model_and_input_come_back_as_they_were(branchy, call):
    sentinel = torch.full_like(branchy.head.bias, 7.0)
    branchy.head.bias.grad = sentinel
    before = model_state(branchy)
    pil = picture()
    x = xt.preprocess_image(pil)
    x_before = x.clone()
    with torch.no_grad():  # the caller's own grad mode does not matter
        call(branchy, pil, x)
    assert same_state(before, model_state(branchy))
    assert branchy.head.bias.grad is sentinel
    assert torch.equal(x, x_before) and not x.requires_grad


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_gradcam_names_follow_the_export(branchy):
    x = xt.preprocess_image(picture())
    buffer = io.BytesIO()
    torch.onnx.export(branchy, x, buffer, dynamo=False)
    names = [n.name for n in onnx.load_from_string(buffer.getvalue()).graph.node
             if n.op_type == "Conv"]
    assert len(names) == 3  # the reused convolution gives two nodes
    maps = xt.gradcam(branchy, 0, "zero", x, None, layer_list=names)
    assert list(maps) == names
    assert all(m.shape == (12, 12, 3) for m in maps.values())
    # By call: the same module's second call is a map of its own, keyed as
    # the exporter names its scope; nodes pair with calls by name, not
    # by position.
    by_call = xt.gradcam(branchy, 0, "zero", x, None)
    assert list(by_call) == ["stem", "body.0", "body.0_1"]
    assert names == ["/stem/Conv", "/body/body.0/Conv", "/body/body.0_1/Conv"]
    some = xt.gradcam(branchy, 0, "zero", x, None,
                      layer_list=[names[2], "body.0", "nowhere"])
    assert list(some) == [names[2], "body.0"]
    assert np.array_equal(some[names[2]], by_call["body.0_1"])
    assert not np.array_equal(some[names[2]], by_call["body.0"])


@pytest.mark.parametrize("mode", ["RGB", "L", "RGBA", "P"])
def test_preprocess_image(mode):
    pil = picture(6, 10).convert(mode)
    x = xt.preprocess_image(pil)
    assert x.shape == (1, 3, 6, 10) and x.dtype == torch.float32
    assert 0 <= float(x.min()) and float(x.max()) <= 1
    rgb = np.asarray(pil.convert("RGB"), dtype=np.float32) / 255
    assert np.allclose(x[0].numpy().transpose(1, 2, 0), rgb)
    normed = xt.preprocess_image(pil, mean=[0.5, 0.4, 0.3], std=[0.5, 0.25, 0.2])
    assert np.allclose(normed[0, 1].numpy(), (rgb[..., 1] - 0.4) / 0.25,
                       atol=1e-6)
    assert xt.preprocess_image(pil, resize_im=True).shape == (1, 3, 224, 224)


def test_inverted_representation_undoes_the_normalisation():
    # The representation is the input itself, so the inversion can only
    # return the picture: un-normalised as x_n / inv_std - inv_mean.
    identity = torch.nn.Conv2d(3, 3, 1, bias=False)
    with torch.no_grad():
        identity.weight.copy_(torch.eye(3).view(3, 3, 1, 1))
    pil = picture(10, 14, seed=3)
    mean, std = [0.485, 0.456, 0.406], [0.5, 0.25, 0.2]
    prep = xt.preprocess_image(pil, mean, std)
    result = xt.inverted_representation(
        identity, prep, [-m for m in mean], [1 / s for s in std],
        image_size=(10, 14))
    assert result.shape == (10, 14, 3)
    original = np.asarray(pil, dtype=np.float32) / 255
    assert np.abs(result - original).mean() < 0.05
    # Layers are named as gradcam keys them without names.
    named = xt.inverted_representation(
        identity, prep, [-m for m in mean], [1 / s for s in std],
        image_size=(10, 14), layer_list=["Conv2d"])
    assert np.array_equal(named, result)
    with pytest.raises(ValueError, match=r"unknown layers \['nope'\]"):
        xt.inverted_representation(identity, prep, layer_list=["nope"],
                                   image_size=(10, 14))


def test_image_generation_raises_its_class(branchy):
    for regularize in (True, False):
        result = xt.image_generation(branchy, 2, regularize, image_size=(9, 7))
        assert result.shape == (9, 7, 3) and 0 <= result.min() <= result.max() <= 1
        with torch.no_grad():
            scores = branchy.eval()(torch.from_numpy(np.stack([
                result, np.full_like(result, 0.5)]).transpose(0, 3, 1, 2)))
        branchy.train()
        assert scores[0, 2] - scores[0].mean() > scores[1, 2] - scores[1].mean()


# --- the board's run ---------------------------------------------------------

class TinyCNN(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.features = torch.nn.Sequential(
            torch.nn.Conv2d(3, 4, 3, padding=1), torch.nn.BatchNorm2d(4),
            torch.nn.ReLU(inplace=True),
            torch.nn.Conv2d(4, 6, 3, padding=1), torch.nn.ReLU(inplace=True))
        self.classifier = torch.nn.Linear(6, 7)

    def forward(self, x):
        return self.classifier(self.features(x).mean(dim=(2, 3)))


@pytest.fixture
def tiny_cnn():
    torch.manual_seed(1)
    net = TinyCNN()
    net(torch.rand(2, 3, 12, 16))
    return net.train()


def sent(engine, start=0):
    return [s.envelope for s in engine.sends[start:]]


def test_torch_run(ctx, engine, tiny_cnn, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    board = ExplainBoard(tiny_cnn, ctx)
    tiny_cnn.features[1].eval()  # a frozen BatchNorm in a training model
    before = model_state(tiny_cnn)
    pixels = np.random.default_rng(2).integers(0, 256, (3, 12, 16))
    classes = {i: f"c{i}" for i in range(7)}
    start = len(engine.sends)
    capsys.readouterr()
    board.explain_torch(pixels.astype(np.float32), label_class=3,
                        class_dict=classes)
    run = sent(engine, start)

    assert capsys.readouterr().out.splitlines() == [
        "building LIME...", "building vanilla backprop..", "building grad x..",
        "building guided backprop..", "building gradcam..",
        "building guided gradcam..", "building integrated gradients..", "done"]
    kinds = [(e.WhichOneof("data"), e.text.str_text) for e in run]
    assert kinds[:5] == [("text", "Executing Torch model..."), ("image", ""),
                         ("text", "Label: c3"), ("onnx", ""),
                         ("text", "Computing XAI algorithms...")]
    assert kinds[5:7] == [("onnx", ""), ("onnx", "")]
    captions = ["LIME", "Vanilla Backprop", "Grad X Image", "Guided Backprop",
                "Integrated Gradients"]
    assert kinds[7:17] == [k for c in captions for k in (("text", c),
                                                          ("image", ""))]
    assert [k for k, _ in kinds[17:27]] == ["text"] * 10
    assert kinds[27:] == [("text", "XAI done!")]

    # The input picture at 60 / width; the model once with its graph.
    shown = run[1]
    assert shown.transformation["scale"].x == pytest.approx(60 / 16)
    assert npy(shown.image.np_array[0]).shape == (12, 16, 3)
    model_send = run[3]
    graph = onnx.load_from_string(model_send.onnx.onnx_bytes).graph
    convs = [n.name for n in graph.node if n.op_type == "Conv"]
    assert board.layer_list == convs and len(convs) == 2
    assert npy(model_send.onnx.np_bytes).shape == (1, 3, 12, 16)
    assert model_send.transformation["position"].y == 4

    # Both preview kinds on exactly those nodes, flipped, at the input's size.
    prep = xt.preprocess_image(Image.fromarray(
        pixels.transpose(1, 2, 0).astype(np.uint8)))
    with torch.no_grad(), evaluated(tiny_cnn):
        target = int(torch.argmax(tiny_cnn(prep)))
    expected = {"gradcam": xt.gradcam(tiny_cnn, target, "", prep, None,
                                      layer_list=convs),
                "guided_gradcam": xt.guided_gradcam(tiny_cnn, target, "",
                                                    prep, layer_list=convs)}
    for envelope, kind, shape in ((run[5], "gradcam", (12, 16, 3)),
                                  (run[6], "guided_gradcam", (12, 16))):
        previews = envelope.onnx.xai_dict
        assert [p.node_name for p in previews] == convs
        assert {p.type for p in previews} == {kind}
        for p in previews:
            data = npy(p.preview_data)
            assert data.shape == shape
            assert np.allclose(np.flipud(data), expected[kind][p.node_name])

    # Blocks on the grid; the rows; nothing written; the model as it was.
    grid = []
    for i in range(5):
        row = i // 2 + 1
        grid += [4.0 if i % 2 else -2.8, 5.8 - 3.5 * row,
                 4.0 if i % 2 else -3.0, 2.7 - 3.5 * row]
    placed = [(e.transformation["position"].x, e.transformation["position"].y)
              for e in run[7:17]]
    assert [v for xy in placed for v in xy] == pytest.approx(grid, abs=1e-5)
    assert run[8].transformation["scale"].x == pytest.approx(60 / 12 * 0.4)
    assert run[18].text.str_text == f"c{target}"
    assert os.listdir(tmp_path) == []
    assert same_state(before, model_state(tiny_cnn))

    # A second run refreshes the blocks in place.
    objects, blocks = len(engine.objects), len(board.images)
    board.explain_torch(Image.fromarray(
        pixels.transpose(1, 2, 0).astype(np.uint8)), algorithms=["vbp"])
    assert (len(engine.objects), len(board.images)) == (objects, blocks)


def test_torch_run_edges(ctx, engine, tiny_cnn, monkeypatch):
    board = ExplainBoard(tiny_cnn, ctx)
    start = len(engine.sends)
    with pytest.raises(TypeError, match="file path.*PIL image, not list"):
        board.explain_torch([[1, 2, 3]])
    assert sent(engine, start) == []

    # A class table without the explained class still completes the run.
    seen = {}
    monkeypatch.setattr(xt, "vanilla_backprop",
                        lambda *a, **k: seen.setdefault("vbp", a) and
                        np.zeros((12, 16), dtype=np.float32))
    board.explain_torch(picture(12, 16), target_class=5, class_dict={},
                        algorithms=["vbp"])
    assert seen["vbp"][2:] == (5, "5")
    assert board.ktxt_org_label.proto.text.str_text == "Label: Class None"
    assert board.ktxt_notification.proto.text.str_text == "XAI done!"


class _Excite(torch.nn.Module):
    """Squeeze and excitation: its two convolutions see a 1 x 1 picture,
    so their Grad-CAM is one value spread over the input."""

    def __init__(self, channels):
        super().__init__()
        self.reduce = torch.nn.Conv2d(channels, channels // 2, 1)
        self.expand = torch.nn.Conv2d(channels // 2, channels, 1)

    def forward(self, x):
        scale = torch.nn.functional.adaptive_avg_pool2d(x, 1)
        return x * torch.sigmoid(self.expand(torch.relu(self.reduce(scale))))


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_a_map_of_one_value_is_shown_flat(ctx, engine, capsys):
    # Modules in Sequentials: the exporter names the nodes "/0/0.0/Conv",
    # "/1/reduce/Conv", "/1/expand/Conv".
    torch.manual_seed(8)
    net = torch.nn.Sequential(
        torch.nn.Sequential(torch.nn.Conv2d(3, 8, 3, padding=1),
                            torch.nn.ReLU()),
        _Excite(8), torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(),
        torch.nn.Linear(8, 4))
    board = ExplainBoard(net, ctx)
    pil = picture(16, 20, seed=9)
    capsys.readouterr()
    for target in range(4):
        board.explain_torch(pil, target_class=target, algorithms=["gcam"])
        held = engine.by_name(board.kmodel.proto.name).state.onnx.xai_dict
        shown = {p.node_name: npy(p.preview_data)
                 for p in held if p.type == "gradcam"}
        assert sorted(shown) == ["/0/0.0/Conv", "/1/expand/Conv",
                                 "/1/reduce/Conv"]
        spread = {n: np.ptp(m, axis=(0, 1)).max() for n, m in shown.items()}
        assert spread["/0/0.0/Conv"] > 0.3, target
        for node in ("/1/reduce/Conv", "/1/expand/Conv"):
            assert spread[node] == 0, (target, node)
    assert "no Grad-CAM preview" not in capsys.readouterr().out


class MixedConvs(torch.nn.Module):
    """Convolutions of every kind: Conv2d modules (one called twice), a bare
    F.conv2d, a Conv1d and a Conv3d."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(5)
        self.stem = torch.nn.Conv2d(3, 4, 3, padding=1)
        self.body = torch.nn.Conv2d(4, 4, 3, padding=1)
        self.mix = torch.nn.Parameter(torch.randn(4, 4, 1, 1) * 0.5)
        self.line = torch.nn.Conv1d(4, 4, 3, padding=1)
        self.cube = torch.nn.Conv3d(1, 1, 1)
        self.head = torch.nn.Linear(4, 3)

    def forward(self, x):
        x = torch.relu(self.body(torch.relu(self.body(
            torch.relu(self.stem(x))))))
        x = torch.nn.functional.conv2d(x, self.mix)
        n, c, h, w = x.shape
        x = self.line(x.flatten(2)).view(n, c, h, w)
        x = self.cube(x.unsqueeze(1)).squeeze(1)
        return self.head(x.mean(dim=(2, 3)))


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_torch_run_with_convolutions_of_every_kind(ctx, engine, capsys):
    net = MixedConvs()
    pil = picture(10, 14, seed=6)
    board = ExplainBoard(net, ctx)
    capsys.readouterr()
    board.explain_torch(pil, algorithms=["gcam", "ggcam"])

    told = {"/stem/Conv": "stem", "/body/Conv": "body",
            "/body_1/Conv": "body_1"}
    assert len(board.layer_list) == 6
    assert set(told) < set(board.layer_list)
    assert board.ktxt_notification.proto.text.str_text == "XAI done!"
    out = capsys.readouterr().out.splitlines()
    assert out.count("3 of 6 convolution nodes got no Grad-CAM preview: "
                     "their nn.Conv2d call could not be identified") == 1
    prep = xt.preprocess_image(pil)
    with torch.no_grad():
        target = int(torch.argmax(net(prep)))
    want = {"gradcam": xt.gradcam(net, target, "", prep),
            "guided_gradcam": xt.guided_gradcam(net, target, "", prep)}
    assert list(want["gradcam"]) == ["stem", "body", "body_1"]
    held = engine.by_name(board.kmodel.proto.name).state.onnx.xai_dict
    assert sorted((p.node_name, p.type) for p in held) == sorted(
        (node, kind) for node in told for kind in want)
    for p in held:
        assert np.allclose(np.flipud(npy(p.preview_data)),
                           want[p.type][told[p.node_name]], atol=1e-6)
    # The two calls of one module differ: a swap would show.
    assert not np.allclose(want["gradcam"]["body"], want["gradcam"]["body_1"])


class _Clashing(torch.nn.Module):
    """The exporter names the second call of "c" and the call of "c_1" by
    the same scope, "c_1"."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(6)
        self.c = torch.nn.Conv2d(3, 3, 3, padding=1)
        self.c_1 = torch.nn.Conv2d(3, 4, 3, padding=1)
        self.head = torch.nn.Linear(4, 3)

    def forward(self, x):
        x = self.c_1(self.c(self.c(self.c(x))))
        return self.head(x.mean(dim=(2, 3)))


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_a_scope_two_calls_share_names_neither():
    net = _Clashing()
    x = xt.preprocess_image(picture(seed=7))
    buffer = io.BytesIO()
    torch.onnx.export(net, x, buffer, dynamo=False)
    names = [n.name for n in onnx.load_from_string(buffer.getvalue()).graph.node
             if n.op_type == "Conv"]
    maps = xt.gradcam(net, 0, "zero", x, layer_list=names)
    assert list(maps) == ["/c/Conv", "/c_2/Conv"]
    assert list(xt.gradcam(net, 0, "zero", x)) == ["c", "c_2"]


def test_named_algorithms_get_the_inputs_own_size(ctx, tiny_cnn, monkeypatch):
    board = ExplainBoard(tiny_cnn, ctx)
    calls = {}

    def spy(name):
        def record(*args, **kwargs):
            calls[name] = (args, kwargs)
            return np.zeros((12, 16, 3), dtype=np.float32)
        return record

    for name in ("lime_image", "image_generation", "inverted_representation"):
        monkeypatch.setattr(xt, name, spy(name))
    mean, std = [0.485, 0.456, 0.406], [0.5, 0.25, 0.2]
    prep = torch.zeros(1, 3, 12, 16)
    board._compute_xai_torch(prep, ["inv_rep", "lime", "img_gen"], 2, "two",
                             "original", mean, std, viz_class=2,
                             regularize=False)
    assert calls["lime_image"][1] == {"min_weight": 0.0, "mean": mean,
                                      "std": std}
    assert calls["image_generation"] == ((tiny_cnn, 2, False),
                                         {"image_size": (12, 16)})
    args, kwargs = calls["inverted_representation"]
    assert args[2] == [-0.485, -0.456, -0.406] and args[3] == [2.0, 4.0, 5.0]
    assert kwargs == {"image_size": (12, 16), "layer_list": None}
    assert list(board.images) == [board.img_gen_txt, board.lime_txt,
                                  board.inv_rep_txt]


class _GuidedReLU(torch.autograd.Function):
    """The test's own guided ReLU: only positive gradients, where x > 0."""

    @staticmethod
    def forward(ctx, x):
        ctx.save_for_backward(x)
        return x.clamp(min=0)

    @staticmethod
    def backward(ctx, grad):
        (x,) = ctx.saved_tensors
        return grad.clamp(min=0) * (x > 0).to(grad.dtype)


class FunctionalNet(torch.nn.Module):
    """ReLUs written as function calls, the way tutorials write them."""

    def __init__(self, relu):
        super().__init__()
        torch.manual_seed(3)
        self.c1 = torch.nn.Conv2d(3, 6, 3, padding=1)
        self.c2 = torch.nn.Conv2d(6, 6, 3, padding=1)
        self.head = torch.nn.Linear(6, 3)
        self.relu = relu

    def forward(self, x):
        x = self.relu(self.c2(self.relu(self.c1(x))))
        return self.head(x.mean(dim=(2, 3)))


_bound_early = torch.relu  # a name the call cannot swap

FUNCTIONAL = {
    "F.relu": lambda x: torch.nn.functional.relu(x),
    "F.relu inplace": lambda x: torch.nn.functional.relu(x, inplace=True),
    "torch.relu": lambda x: torch.relu(x),
    "Tensor.relu": lambda x: x.relu(),
}


def _guided_reference(x, target):
    x = x.detach().clone().requires_grad_(True)
    net = FunctionalNet(_GuidedReLU.apply)
    (grad,) = torch.autograd.grad(net(x)[0, target], x)
    return grad[0].numpy().transpose(1, 2, 0)


def _unit(a):
    return (a - a.min()) / (a.max() - a.min())


@pytest.mark.parametrize("way", sorted(FUNCTIONAL))
def test_functional_relus_are_guided(way, recwarn):
    net = FunctionalNet(FUNCTIONAL[way])
    x = xt.preprocess_image(picture(seed=4))
    originals = (torch.nn.functional.relu, torch.relu, torch.relu_,
                 vars(torch.Tensor).get("relu"))
    want = _guided_reference(x, 1)
    assert np.allclose(xt.guided_backprop(net, x, 1, "one"), _unit(want),
                       atol=1e-5)
    cams = xt.gradcam(net, 1, "one", x, map_type="grayscale")
    for key, m in xt.guided_gradcam(net, 1, "one", x).items():
        saliency = _unit(np.abs(want * cams[key][..., None]).sum(axis=-1))
        assert np.allclose(m, saliency, atol=1e-5), key
    # The plain gradient differs: the guiding shows.
    plain = xt.vanilla_backprop(net, x, 1, "one")
    assert not np.allclose(plain, _unit(np.abs(want).sum(axis=-1)),
                           atol=1e-3)
    assert not [w for w in recwarn if "guided" in str(w.message)]
    assert originals == (torch.nn.functional.relu, torch.relu, torch.relu_,
                         vars(torch.Tensor).get("relu"))


@pytest.mark.filterwarnings("ignore:.*torch.jit.script.*:DeprecationWarning")
def test_unreachable_relus_warn_and_swaps_come_back_on_error():
    x = xt.preprocess_image(picture(seed=4))
    with pytest.warns(UserWarning, match="plain gradient"):
        xt.guided_backprop(FunctionalNet(_bound_early), x, 1, "one")
    scripted = torch.jit.script(FunctionalNet(torch.nn.ReLU()))
    with pytest.warns(UserWarning, match="plain gradient"):
        xt.guided_backprop(scripted, x, 1, "one")

    def broken(t):
        assert torch.relu is not _bound_early  # swapped during the call
        raise RuntimeError("forward failed")

    originals = (torch.nn.functional.relu, torch.relu, torch.relu_,
                 torch.nn.functional.relu_, vars(torch.Tensor).get("relu"),
                 vars(torch.Tensor).get("relu_"))
    with pytest.raises(RuntimeError, match="forward failed"):
        xt.guided_backprop(FunctionalNet(broken), x, 1, "one")
    assert originals == (torch.nn.functional.relu, torch.relu, torch.relu_,
                         torch.nn.functional.relu_,
                         vars(torch.Tensor).get("relu"),
                         vars(torch.Tensor).get("relu_"))
    assert "relu" not in vars(torch.Tensor)



class _Blocks(torch.nn.Module):
    """Layers run from a ModuleList, which TorchScript gives no forward."""

    def __init__(self, *layers):
        super().__init__()
        self.layers = torch.nn.ModuleList(layers)

    def forward(self, x):
        for layer in self.layers:
            x = layer(x)
        return x


class _Scripted(torch.nn.Module):
    """A TorchScript part, then a ReLU of our own."""

    def __init__(self, make, extra):
        super().__init__()
        torch.manual_seed(3)
        self.part = make(_Blocks(torch.nn.Conv2d(3, 6, 3, padding=1),
                                 torch.nn.BatchNorm2d(6), *extra))
        self.head = torch.nn.Linear(6, 3)

    def forward(self, x):
        return self.head(torch.relu(self.part(x)).mean(dim=(2, 3)))


@pytest.mark.filterwarnings("ignore:.*torch.jit.*:DeprecationWarning")
@pytest.mark.parametrize("make, extra, warns", [
    (torch.jit.script, [], False),
    (lambda part: torch.jit.trace(part.eval(), torch.rand(1, 3, 4, 4)),
     [torch.nn.ReLU(inplace=True)], True)],
    ids=["scripted without relu", "traced relu"])
def test_torchscript_warns_only_with_a_relu_inside(make, extra, warns,
                                                   recwarn):
    net = _Scripted(make, extra)
    x = xt.preprocess_image(picture(seed=4))
    xt.guided_backprop(net, x, 1, "one")
    assert len([w for w in recwarn
                if "plain gradient" in str(w.message)]) == warns
    # Its convolutions are out of the hooks' reach: no map, no error.
    assert xt.gradcam(net, 1, "one", x) == {}
