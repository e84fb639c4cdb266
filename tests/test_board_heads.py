"""One-output (binary) heads through the three boards: whether the output is
P(class 1) or its logit is read from what the model computes, whatever
order its modules were registered in and whatever range its values take.

Every model below scores a picture by its mean brightness f with the logit
z = 4.4 f - 3.56: a bright picture (f = 230/255) gets z = 0.41, P = 0.60
(class 1), a dark one (f = 26/255) z = -3.11, P = 0.043 (class 0).  A
probability read as a logit turns P = 0.043 into 0.51 (class 1); a logit
read as a probability turns P = 0.60 into 0.41 (class 0)."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")
torch.set_num_threads(1)
nn = torch.nn

from kolvek import _board_rules as rules  # noqa: E402
from kolvek.dashboard import Dashboard  # noqa: E402
from kolvek.explain_board import ExplainBoard  # noqa: E402
from kolvek.predict_board import Predict_Board  # noqa: E402
from tiny_models import keras_brightness  # noqa: E402

TABLE = {"cat": 0, "dog": 1}
NAMES = {0: "cat", 1: "dog"}
WEIGHT, BIAS = 4.4, -3.56
# Pixel values that survive a round trip through bytes.
DARK, BRIGHT = 26 / 255, 230 / 255
# Six dark and six bright pictures, labelled as the models score them.
LEVELS = np.array([DARK, BRIGHT] * 6)
LABELS = (LEVELS > 0.5).astype(np.int64)


def p_dog(level):
    return 1 / (1 + np.exp(-(WEIGHT * level + BIAS)))


def text_of(engine, obj):
    return engine.objects[obj.proto.id].state.text.str_text


def parse(line, sep):
    name, value = line.split(sep)
    return name, float(value)


def expected_lines(level):
    """(name, probability) of the two classes, best first."""
    p = p_dog(level)
    pairs = [("cat", 1 - p), ("dog", p)]
    return sorted(pairs, key=lambda pair: -pair[1])


def approx_lines(level, rel=1e-5):
    return [(name, pytest.approx(p, rel=rel))
            for name, p in expected_lines(level)]


@pytest.fixture
def here(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


# -- PyTorch heads ------------------------------------------------------------

def brightness():
    """(N, 3, H, W) -> (N, 1): the mean over every pixel, through a Conv
    node (the explain board's Grad-CAM layers)."""
    conv = nn.Conv2d(3, 1, 1)
    with torch.no_grad():
        conv.weight.fill_(1 / 3)
        conv.bias.zero_()
    return nn.Sequential(conv, nn.AdaptiveAvgPool2d(1), nn.Flatten())


def scorer():
    fc = nn.Linear(1, 1)
    with torch.no_grad():
        fc.weight.fill_(WEIGHT)
        fc.bias.fill_(BIAS)
    return fc


class SigmoidInForward(nn.Module):
    def __init__(self):
        super().__init__()
        self.features = brightness()
        self.fc = scorer()

    def forward(self, x):
        return torch.sigmoid(self.fc(self.features(x)))


class SigmoidRegisteredFirst(nn.Module):
    def __init__(self):
        super().__init__()
        self.act = nn.Sigmoid()
        self.features = brightness()
        self.fc = scorer()

    def forward(self, x):
        return self.act(self.fc(self.features(x)))


class SigmoidThenView(nn.Module):
    def __init__(self):
        super().__init__()
        self.features = brightness()
        self.fc = scorer()
        self.drop = nn.Dropout(0.0)

    def forward(self, x):
        p = self.drop(self.fc(self.features(x)).sigmoid())
        return p.squeeze(1).double().view(-1, 1).float()


# name -> (model maker, the output is a probability)
TORCH_HEADS = {
    "sigmoid in forward": (SigmoidInForward, True),
    "nn.Sigmoid registered first": (SigmoidRegisteredFirst, True),
    "Sigmoid last": (lambda: nn.Sequential(brightness(), scorer(),
                                           nn.Sigmoid()), True),
    "sigmoid, dropout, squeeze, cast, view": (SigmoidThenView, True),
    "Linear last": (lambda: nn.Sequential(brightness(), scorer()), False),
    "Identity after Linear": (
        lambda: nn.Sequential(brightness(), scorer(), nn.Identity()), False),
    "Flatten after Linear": (
        lambda: nn.Sequential(brightness(), scorer(), nn.Flatten()), False),
}


def torch_loss(probability, telling):
    """A loss that says how the output is read, or one that does not."""
    if not telling:
        return nn.MSELoss()
    return nn.BCELoss() if probability else nn.BCEWithLogitsLoss()


def torch_pictures():
    return torch.from_numpy(LEVELS).float()[:, None, None, None] \
        .expand(-1, 3, 6, 6).contiguous()


def torch_loader(batch_size=12):
    targets = torch.from_numpy(LABELS).float()[:, None]
    return torch.utils.data.DataLoader(
        torch.utils.data.TensorDataset(torch_pictures(), targets),
        batch_size=batch_size)


@pytest.mark.parametrize("telling", [False, True], ids=["MSELoss", "BCE"])
@pytest.mark.parametrize("head", sorted(TORCH_HEADS))
def test_torch_heads_through_the_training_and_inference_boards(
        ctx, engine, here, capsys, head, telling):
    make, probability = TORCH_HEADS[head]
    net = make()
    loss = torch_loss(probability, telling)
    loader = torch_loader()
    sgd = torch.optim.SGD(net.parameters(), lr=0.0)

    dash = Dashboard(net, ctx, ctx.model())
    dash.pytorch_train("cpu", loader, sgd, 1, loss, loader, ["cat", "dog"])
    out = capsys.readouterr().out
    assert "Training set: Average Accuracy: 1.000000" in out
    assert "Accuracy: 12/12 (100%)" in out
    assert dash.True_positive[-1] == 12

    # Sample 5 of each batch of six is bright; the table's lines are the
    # model's own probabilities.
    board = Predict_Board(net, ctx, ctx.model())
    board.pytorch_inference("cpu", torch_loader(6), loss, TABLE,
                            debug_data_index=5)
    lines = [text_of(engine, getattr(board, f"all_ktxt_{k}")[0])
             for k in (1, 2)]
    assert [parse(line, ":") for line in lines] == approx_lines(BRIGHT)

    dash = Dashboard(net, ctx, ctx.model())
    start = len(engine.sends)
    dash.pytorch_inference("cpu", torch_loader(4), loss if telling else None,
                           TABLE)
    texts = [s.envelope.text.str_text for s in engine.sends[start:]
             if s.envelope.type == "Text"]
    for i, level in enumerate(LEVELS):
        shown = texts[8 * i + 1:8 * i + 3]
        assert [parse(line, ": ") for line in shown] == approx_lines(level)


@pytest.mark.parametrize("level", [DARK, BRIGHT], ids=["dark", "bright"])
@pytest.mark.parametrize("head", sorted(TORCH_HEADS))
def test_torch_heads_explained(ctx, engine, head, level):
    net = TORCH_HEADS[head][0]()
    picture = torch.full((3, 6, 6), round(level * 255))
    board = ExplainBoard(net, ctx)
    board.explain_torch(picture, class_dict=NAMES, algorithms=[])
    rows = [(text_of(engine, p), text_of(engine, c))
            for p, c in board.topk_list[:2]]
    assert rows == [(str(np.round(p, 3)), name)
                    for name, p in expected_lines(level)]


# -- Keras heads --------------------------------------------------------------

# name -> (the layers after the brightness f, the output is a probability)
KERAS_HEADS = {
    "Dense(1, 'sigmoid')": (
        lambda L, dense: [L.Dense(1, activation="sigmoid", **dense)], True),
    "Dense(1, 'sigmoid') + Reshape": (
        lambda L, dense: [L.Dense(1, activation="sigmoid", **dense),
                          L.Reshape((1,))], True),
    "Dense(1) + Activation('sigmoid')": (
        lambda L, dense: [L.Dense(1, **dense), L.Activation("sigmoid")],
        True),
    "Dense(1)": (lambda L, dense: [L.Dense(1, **dense)], False),
    "Dense(1) + Reshape": (
        lambda L, dense: [L.Dense(1, **dense), L.Reshape((1,))], False),
}


def keras_head(head):
    pytest.importorskip("keras")
    return keras_brightness(KERAS_HEADS[head][0], WEIGHT, BIAS)


def keras_pictures():
    return LEVELS[:, None, None, None] * 255 * np.ones((12, 6, 6, 1))


@pytest.fixture(params=sorted(KERAS_HEADS))
def keras_net(request):
    """A fresh, uncompiled model of each head."""
    pytest.importorskip("tf2onnx")
    return keras_head(request.param)


def test_keras_heads_through_the_three_boards(ctx, engine, here, keras_net):
    keras = pytest.importorskip("keras")
    net = keras_net
    data = keras_pictures()

    # No loss: the graph alone tells.
    board = Predict_Board(net, ctx, ctx.model())
    board.keras_inference(data, LABELS, TABLE, debug_data_index=5)
    lines = [text_of(engine, getattr(board, f"all_ktxt_{k}")[0])
             for k in (1, 2)]
    assert [parse(line, ": ") for line in lines] == approx_lines(BRIGHT)

    dash = Dashboard(net, ctx, ctx.model())
    start = len(engine.sends)
    dash.keras_inference(data[:2], LABELS[:2], TABLE)
    texts = [s.envelope.text.str_text for s in engine.sends[start:]
             if s.envelope.type == "Text"]
    for i, level in enumerate(LEVELS[:2]):
        shown = texts[8 * i + 1:8 * i + 3]
        assert [parse(line, ": ") for line in shown] == approx_lines(level)

    explain = ExplainBoard(net, ctx)
    explain.explain_keras(data[0], class_dict=NAMES, algorithms=[])
    rows = [(text_of(engine, p), text_of(engine, c))
            for p, c in explain.topk_list[:2]]
    assert rows == [(str(np.round(p, 3)), name)
                    for name, p in expected_lines(DARK)]

    # A loss that says nothing (mean squared error): the graph still tells.
    net.compile(keras.optimizers.SGD(learning_rate=0.0), "mse",
                metrics=["accuracy"])
    dash = Dashboard(net, ctx, ctx.model())
    matrices = []
    real = dash.plot_confusion_matrix
    dash.plot_confusion_matrix = lambda cm, classes, **kw: (
        matrices.append(cm.tolist()), real(cm, classes=classes, **kw))
    dash.keras_training(data, LABELS, ["cat", "dog"], validation_split=0.25,
                        batch_size=4, epochs=1, verbose=0)
    assert matrices == [[[6, 0], [0, 6]]]


# -- the traced graph, where no board has exported the model ------------------

@pytest.mark.parametrize("head", sorted(KERAS_HEADS))
def test_keras_attribution_objective_reads_the_traced_graph(head):
    from kolvek.explain.keras._model import Objective

    probability = KERAS_HEADS[head][1]
    batch = keras_pictures()[:1].astype(np.float32)
    assert Objective(keras_head(head), batch).from_logits is not probability


def test_a_keras_loss_from_logits_holds_over_the_graph():
    keras = pytest.importorskip("keras")
    net = keras_head("Dense(1, 'sigmoid')")
    batch = keras_pictures()[:1].astype(np.float32)
    assert rules.keras_output_is_logit(net, example=batch) is False
    net.compile(loss=keras.losses.BinaryCrossentropy(from_logits=True))
    assert rules.keras_output_is_logit(net, example=batch) is True


@pytest.mark.parametrize("head", sorted(TORCH_HEADS))
def test_torch_evaluation_pass_reads_the_traced_graph(capsys, head):
    make, probability = TORCH_HEADS[head]
    net = make()
    net.train()
    rules.pytorch_test_loss(net, "cpu", torch_loader(), nn.MSELoss())
    assert "Accuracy: 12/12 (100%)" in capsys.readouterr().out


# -- what reading the graph leaves behind -------------------------------------

def test_a_replaced_head_is_read_again():
    net = nn.Sequential(brightness(), scorer())
    x = torch_pictures()[:1]
    assert rules.output_is_logit(net, example=x) is True
    net.append(nn.Sigmoid())
    assert rules.output_is_logit(net, example=x) is False


def test_tracing_leaves_modes_and_statistics_as_they_were():
    norm = nn.BatchNorm1d(1)
    net = nn.Sequential(brightness(), norm, scorer(), nn.Sigmoid())
    net.train()
    net[0].eval()  # a part the caller keeps frozen
    modes = [m.training for m in net.modules()]
    stats = (norm.running_mean.clone(), norm.running_var.clone(),
             norm.num_batches_tracked.clone())
    # One sample: a training-mode pass could not even normalise it.
    assert rules.output_is_logit(net, example=torch_pictures()[:1]) is False
    assert [m.training for m in net.modules()] == modes
    for kept, now in zip(stats, (norm.running_mean, norm.running_var,
                                 norm.num_batches_tracked)):
        assert torch.equal(kept, now)


def test_the_export_is_read_without_its_weights(ctx, tmp_path):
    onnx = pytest.importorskip("onnx")
    view = ctx.model().torch(nn.Sequential(scorer(), nn.Sigmoid()),
                             torch.zeros(1, 1), name=None)
    _, data = view._pending_model()
    full = onnx.load_from_string(data).graph
    path = tmp_path / "net.onnx"
    path.write_bytes(data)
    for pending in (("", data), (str(path), b"")):
        graph = rules.exported_graph(pending)
        assert list(graph.node) == list(full.node)
        assert list(graph.output) == list(full.output)
        assert not graph.initializer
        assert rules.graph_makes_logit(graph) is False
    with pytest.raises(ValueError, match="cut short"):
        rules.exported_graph(("", data[:len(data) // 2]))
