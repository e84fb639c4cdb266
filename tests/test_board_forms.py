"""One reading of a classifier's output for every board and algorithm: the
forms an output or an input comes in, through the three boards and every
explanation algorithm of both frameworks.  For each form, the classes,
probabilities and accuracies shown equal the model's own, counted here
apart from the boards; a form the boards cannot read is refused before
anything is trained or sent, saying what is taken."""
import collections
import copy

import numpy as np
import pytest

torch = pytest.importorskip("torch")
torch.set_num_threads(1)
nn = torch.nn

from kolvek.dashboard import Dashboard  # noqa: E402
from kolvek.explain_board import ExplainBoard  # noqa: E402
from kolvek.predict_board import Predict_Board  # noqa: E402

N = 8
SIDE = 6
FLIPPED = 2  # samples labelled against the model: accuracy 6/8
NAMES = "abcd"
TAKEN = "one row per sample"


def held_text(engine, obj):
    return engine.objects[obj.proto.id].state.text.str_text


def parse(line, sep):
    name, value = line.split(sep)
    return name.strip(), float(value)


def expected_rows(p, count=5):
    """(name, probability) of the best min(C, count) classes."""
    order = np.argsort(-p, kind="stable")[:count]
    return [(NAMES[i], p[i]) for i in order]


def assert_rows(shown, p, rel):
    """Shown (name, probability) rows are the model's own, best first;
    names of classes whose probabilities tie may come in either order."""
    want = expected_rows(p)
    assert len(shown) == len(want)
    for (name, value), (_, wanted) in zip(shown, want):
        assert value == pytest.approx(wanted, rel=rel, abs=2e-3)
        assert p[NAMES.index(name)] == pytest.approx(wanted, rel=rel,
                                                     abs=2e-3)


def own_probabilities(scores, logit):
    """Rows of probabilities from the model's N x C scores, computed
    here: softmax over C, or for one output [1 - P, P] of class 1."""
    s = np.asarray(scores, dtype=np.float64)
    if s.shape[1] == 1:
        p1 = 1 / (1 + np.exp(-s[:, 0])) if logit else s[:, 0]
        return np.stack([1 - p1, p1], axis=1)
    e = np.exp(s - s.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def confusion(labels, predicted, classes):
    m = np.zeros((classes, classes), np.int64)
    for t, p in zip(labels, predicted):
        m[t, p] += 1
    return m.tolist()


# -- PyTorch forms -------------------------------------------------------------

class ModelOutput(collections.OrderedDict):
    """As Hugging Face's model outputs: a dict whose entries are also
    attributes, "logits" first unless a loss comes with it."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None


class Net(nn.Module):
    """Conv -> ReLU -> global average: N x C x 1 x 1, then `tail`."""

    def __init__(self, classes, tail, dtype=torch.float32, uint8=False):
        super().__init__()
        torch.manual_seed(classes)
        self.conv = nn.Conv2d(3, 4, 3, padding=1)
        self.head = nn.Conv2d(4, classes, 1)
        self.tail = tail
        self.uint8 = uint8
        self.to(dtype)

    def forward(self, x):
        if self.uint8:
            x = x.float() / 255
        x = torch.relu(self.conv(x))
        x = self.head(nn.functional.adaptive_avg_pool2d(x, 1))
        return self.tail(x)


def flatten(x):
    return x.flatten(1)


TORCH_FORMS = {
    # name: (classes, tail, logit (one output), dtype, loss, uint8 inputs)
    "(N,)": (1, lambda x: torch.sigmoid(flatten(x)).squeeze(1), False,
             torch.float32, nn.BCELoss(), False),
    "(N, 1)": (1, flatten, True, torch.float32, nn.BCEWithLogitsLoss(),
               False),
    "(N, C)": (3, flatten, None, torch.float32, nn.CrossEntropyLoss(),
               False),
    "N x C x 1 x 1": (4, lambda x: x, None, torch.float32,
                      lambda out, t: nn.functional.cross_entropy(
                          out.flatten(1), t), False),
    "(N, 1, 1, 1)": (1, lambda x: x, True, torch.float32,
                     nn.BCEWithLogitsLoss(), False),
    "two heads": (3, lambda x: (flatten(x), flatten(x)[:, :1] * 2), None,
                  torch.float32, nn.CrossEntropyLoss(), False),
    "ModelOutput": (3, lambda x: ModelOutput(logits=flatten(x),
                                             hidden=x), None,
                    torch.float32, nn.CrossEntropyLoss(), False),
    "float16": (3, flatten, None, torch.float16, nn.CrossEntropyLoss(),
                False),
    "bfloat16": (3, flatten, None, torch.bfloat16, nn.CrossEntropyLoss(),
                 False),
    "float64": (3, flatten, None, torch.float64, nn.CrossEntropyLoss(),
                False),
    "uint8 inputs": (3, flatten, None, torch.float32,
                     nn.CrossEntropyLoss(), True),
}


class TorchForm:
    def __init__(self, name):
        (classes, tail, self.logit, self.dtype, self.loss,
         self.uint8) = TORCH_FORMS[name]
        self.net = Net(classes, tail, self.dtype, self.uint8)
        rng = np.random.default_rng(1)
        pixels = rng.integers(0, 256, (N, 3, SIDE, SIDE))
        self.x = (torch.from_numpy(pixels).to(torch.uint8) if self.uint8
                  else torch.from_numpy(pixels / 255).to(self.dtype))
        self.classes = max(classes, 2)
        self.p = self.probabilities(self.x)
        predicted = self.p.argmax(1)
        self.labels = predicted.copy()
        self.labels[:FLIPPED] = (predicted[:FLIPPED] + 1) % self.classes
        self.predicted = predicted
        self.rel = 1e-2 if self.dtype in (torch.float16,
                                          torch.bfloat16) else 1e-4

    def probabilities(self, x):
        with torch.no_grad():
            out = self.net.eval()(x)
        if isinstance(out, tuple):
            out = out[0]
        elif isinstance(out, dict):
            out = out["logits"]
        return own_probabilities(out.float().reshape(len(x), -1).numpy(),
                                 self.logit)

    def loader(self, batch_size=4):
        targets = torch.from_numpy(self.labels)
        if self.classes == 2 and not isinstance(self.loss,
                                                nn.CrossEntropyLoss):
            targets = targets.to(self.dtype)
        return torch.utils.data.DataLoader(
            torch.utils.data.TensorDataset(self.x, targets),
            batch_size=batch_size)

    def table(self):
        return {NAMES[i]: i for i in range(self.classes)}


@pytest.fixture(params=sorted(TORCH_FORMS))
def torch_form(request, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return TorchForm(request.param)


def test_torch_forms_through_the_training_boards(ctx, capsys, torch_form):
    form = torch_form
    sgd = torch.optim.SGD(form.net.parameters(), lr=0.0)
    dash = Dashboard(form.net, ctx, ctx.model())
    matrices = []
    real = dash.plot_confusion_matrix
    dash.plot_confusion_matrix = lambda cm, classes, **kw: (
        matrices.append(cm.tolist()), real(cm, classes=classes, **kw))
    dash.pytorch_train("cpu", form.loader(), sgd, 1, form.loss,
                       form.loader(), list(NAMES[:form.classes]))
    right = N - FLIPPED
    assert dash.accuracy[-1] == dash.val_accuracy[-1] == right / N
    assert matrices == [confusion(form.labels, form.predicted,
                                  form.classes)]
    out = capsys.readouterr().out
    assert f"Accuracy: {right}/{N} (75%)" in out

    Predict_Board(form.net, ctx, ctx.model()).pytorch_train(
        "cpu", form.loader(), sgd, 1, form.loss, form.loader(),
        list(NAMES[:form.classes]))
    out = capsys.readouterr().out
    assert "Training set: Average Accuracy: 0.750000" in out
    assert f"Accuracy: {right}/{N} (75%)" in out


def test_torch_forms_through_the_inference_boards(ctx, engine, torch_form):
    form = torch_form
    dash = Dashboard(form.net, ctx, ctx.model())
    start = len(engine.sends)
    dash.pytorch_inference("cpu", form.loader(), form.loss, form.table())
    texts = [s.envelope.text.str_text for s in engine.sends[start:]
             if s.envelope.type == "Text"]
    shown = min(form.classes, 5)
    for i in range(N):
        rows = [parse(line, ": ") for line in texts[8 * i + 1:
                                                    8 * i + 1 + shown]]
        assert_rows(rows, form.p[i], form.rel)

    board = Predict_Board(form.net, ctx, ctx.model())
    board.pytorch_inference("cpu", form.loader(), form.loss, form.table(),
                            debug_data_index=-1)
    rows = [parse(held_text(engine, getattr(board, f"all_ktxt_{k}")[0]),
                  ":") for k in range(1, shown + 1)]
    assert_rows(rows, form.p[N - 1], form.rel)


TORCH_ALGORITHMS = ["vbp", "gxi", "ig", "lime", "gbp", "gcam", "ggcam",
                    "img_gen", "inv_rep"]
TORCH_PICTURES = ["vbp", "gxi", "ig", "lime", "gbp", "img_gen", "inv_rep"]


def test_torch_forms_explained_by_every_algorithm(ctx, engine, torch_form):
    form = torch_form
    picture = (form.x[0].double() * (1 if form.uint8 else 255)).round()
    board = ExplainBoard(form.net, ctx)
    board.explain_torch(picture.numpy(), algorithms=TORCH_ALGORITHMS,
                        class_dict=dict(enumerate(NAMES)))
    # The model's own probabilities of the picture it was given: floats
    # 0..1 in its parameters' type (a model that takes bytes gets floats
    # too: the board's pictures are made for the model's parameters).
    given = (picture / 255)[None].to(
        torch.float32 if form.uint8 else form.dtype)
    p = form.probabilities(given)[0]
    rows = [(held_text(engine, c), float(held_text(engine, k)))
            for k, c in board.topk_list[:min(form.classes, 5)]]
    assert_rows(rows, p, form.rel)
    assert held_text(engine, board.ktxt_notification) == "XAI done!"
    for key in TORCH_PICTURES:
        image = engine.objects[getattr(board, key).proto.id].state.image
        assert image.np_array, key
    previews = {p.type for s in engine.sends
                if s.envelope.type == "Onnx" for p in s.envelope.onnx.xai_dict}
    assert previews == {"gradcam", "guided_gradcam"}


# -- Keras forms ---------------------------------------------------------------

def keras_tail(name):
    """(the layers after the features, whether one output is a logit, the
    loss the model is trained with, the shape of its labels)."""
    import keras

    L = keras.layers
    sce = keras.losses.SparseCategoricalCrossentropy(from_logits=True)
    bce = keras.losses.BinaryCrossentropy(from_logits=True)
    return {
        "(N,)": (lambda x: L.Reshape(())(L.Dense(1, activation="sigmoid")(
            L.GlobalAveragePooling2D()(x))), False, "binary_crossentropy",
                 (N,)),
        "(N, 1)": (lambda x: L.Dense(1)(L.GlobalAveragePooling2D()(x)),
                   True, bce, (N, 1)),
        "(N, C)": (lambda x: L.Dense(3)(L.GlobalAveragePooling2D()(x)),
                   None, sce, (N,)),
        "N x 1 x 1 x C": (lambda x: L.Conv2D(4, 1)(
            L.GlobalAveragePooling2D(keepdims=True)(x)), None, sce,
                          (N, 1, 1)),
        "(N, 1, 1, 1)": (lambda x: L.Conv2D(1, 1)(
            L.GlobalAveragePooling2D(keepdims=True)(x)), True, bce,
                         (N, 1, 1, 1)),
        "two heads": (lambda x: [L.Dense(3)(L.GlobalAveragePooling2D()(x)),
                                 L.Dense(4)(L.Flatten()(x))], None,
                      [sce, None], (N,)),
        "float16": (lambda x: L.Dense(3)(L.GlobalAveragePooling2D()(x)),
                    None, sce, (N,)),
        "bfloat16": (lambda x: L.Dense(3)(L.GlobalAveragePooling2D()(x)),
                     None, sce, (N,)),
        "float64": (lambda x: L.Dense(3)(L.GlobalAveragePooling2D()(x)),
                    None, sce, (N,)),
        "uint8 inputs": (lambda x: L.Dense(3)(L.GlobalAveragePooling2D()(x)),
                         None, sce, (N,)),
    }[name]


KERAS_FORMS = ["(N,)", "(N, 1)", "(N, C)", "N x 1 x 1 x C", "(N, 1, 1, 1)",
               "two heads", "float16", "bfloat16", "float64", "uint8 inputs"]


class KerasForm:
    def __init__(self, name):
        keras = pytest.importorskip("keras")
        pytest.importorskip("tf2onnx")
        self.name = name
        tail, self.logit, self.loss, label_shape = keras_tail(name)
        policy = keras.config.dtype_policy()
        if name in ("float16", "bfloat16", "float64"):
            keras.config.set_dtype_policy(name)
        try:
            keras.utils.set_random_seed(3)
            uint8 = name == "uint8 inputs"
            inputs = keras.Input((SIDE, SIDE, 3),
                                 dtype="uint8" if uint8 else None)
            x = keras.layers.Rescaling(1 / 255)(inputs)
            x = keras.layers.Conv2D(4, 3, padding="same", activation="relu",
                                    name="conv")(x)
            self.net = keras.Model(inputs, tail(x))
        finally:
            keras.config.set_dtype_policy(policy)
        rng = np.random.default_rng(1)
        pixels = rng.integers(0, 256, (N, SIDE, SIDE, 3))
        self.x = pixels.astype(np.uint8 if uint8 else np.float32)
        self.p = self.probabilities(self.x)
        self.classes = self.p.shape[1]
        self.predicted = self.p.argmax(1)
        labels = self.predicted.copy()
        labels[:FLIPPED] = (labels[:FLIPPED] + 1) % self.classes
        self.labels = labels
        self.ids = labels.reshape(label_shape)
        self.rel = 1e-2 if name in ("float16", "bfloat16") else 1e-4

    def probabilities(self, x):
        out = self.net.predict(x, verbose=0)
        if isinstance(out, list):
            out = out[0]
        out = np.asarray(out, dtype=np.float64)
        return own_probabilities(out.reshape(len(x), -1), self.logit)

    def table(self):
        return {NAMES[i]: i for i in range(self.classes)}


@pytest.fixture(params=KERAS_FORMS)
def keras_form(request, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return KerasForm(request.param)


def test_keras_forms_through_the_three_boards(ctx, engine, keras_form):
    import keras

    form = keras_form
    board = Predict_Board(form.net, ctx, ctx.model())
    board.keras_inference(form.x, form.labels, form.table(),
                          debug_data_index=-1)
    shown = min(form.classes, 5)
    rows = [parse(held_text(engine, getattr(board, f"all_ktxt_{k}")[0]),
                  ": ") for k in range(1, shown + 1)]
    assert_rows(rows, form.p[N - 1], form.rel)

    dash = Dashboard(form.net, ctx, ctx.model())
    start = len(engine.sends)
    dash.keras_inference(form.x[:3], form.labels[:3], form.table())
    texts = [s.envelope.text.str_text for s in engine.sends[start:]
             if s.envelope.type == "Text"]
    for i in range(3):
        rows = [parse(line, ": ") for line in texts[8 * i + 1:
                                                    8 * i + 1 + shown]]
        assert_rows(rows, form.p[i], form.rel)

    explain = ExplainBoard(form.net, ctx)
    explain.explain_keras(form.x[0], class_dict=dict(enumerate(NAMES)),
                          algorithms=KERAS_ALGORITHMS)
    rows = [(held_text(engine, c), float(held_text(engine, k)))
            for k, c in explain.topk_list[:shown]]
    assert_rows(rows, form.p[0], form.rel)
    assert held_text(engine, explain.ktxt_notification) == "XAI done!"
    for key in KERAS_PICTURES:
        image = engine.objects[getattr(explain, key).proto.id].state.image
        assert image.np_array, key
    previews = {p.type for s in engine.sends if s.envelope.type == "Onnx"
                for p in s.envelope.onnx.xai_dict}
    assert previews == {"gradcam", "guided_gradcam"}

    # Trained one epoch without moving: the matrix counts the model's own
    # predictions against the labels.  Keras names a two-head model's
    # accuracy after its head: refused before anything is trained or sent.
    two = form.name == "two heads"
    form.net.compile(keras.optimizers.SGD(learning_rate=0.0), form.loss,
                     metrics=[["accuracy"], []] if two else ["accuracy"])
    dash = Dashboard(form.net, ctx, ctx.model())
    if two:
        start = len(engine.sends)
        with pytest.raises(ValueError, match="reads 'accuracy'"):
            dash.keras_training(form.x, form.ids, list(NAMES[:3]),
                                validation_split=0.25, epochs=1, verbose=0)
        assert engine.sends[start:] == []
        return
    matrices = []
    real = dash.plot_confusion_matrix
    dash.plot_confusion_matrix = lambda cm, classes, **kw: (
        matrices.append(cm.tolist()), real(cm, classes=classes, **kw))
    dash.keras_training(form.x, form.ids, list(NAMES[:form.classes]),
                        validation_split=0.25, batch_size=4, epochs=1,
                        verbose=0)
    assert matrices == [confusion(form.labels, form.predicted,
                                  form.classes)]


KERAS_ALGORITHMS = ["vbp", "visbp", "ig", "lime", "sg", "gxi", "os", "gb",
                    "gcam", "ggcam"]
KERAS_PICTURES = ["vbp", "visbp", "ig", "lime", "sg", "gxi", "os", "gb"]


# -- refused before anything is trained or sent --------------------------------

class Spatial(nn.Module):
    """Scores per place (N x C x 2 x 2), or per step (N x 2 x C):
    more than one axis of scores."""

    def __init__(self, sequence=False):
        super().__init__()
        torch.manual_seed(0)
        self.conv = nn.Conv2d(3, 3, 3, stride=3)
        self.sequence = sequence

    def forward(self, x):
        x = self.conv(x)
        return x.flatten(2).transpose(1, 2)[:, :2] if self.sequence else x


class Pictures(torch.utils.data.Dataset):
    """Items as a Hugging Face image data set gives them."""

    def __init__(self, x, y):
        self.x, self.y = x, y

    def __len__(self):
        return len(self.x)

    def __getitem__(self, i):
        return {"pixel_values": self.x[i], "labels": self.y[i]}


def pairs():
    x = torch.rand(N, 3, SIDE, SIDE)
    y = torch.tensor([0, 1, 2] * 2 + [0, 1])
    return x, y


LOADERS = {
    "pairs": lambda: torch.utils.data.DataLoader(
        torch.utils.data.TensorDataset(*pairs()), batch_size=4),
    "dicts": lambda: torch.utils.data.DataLoader(Pictures(*pairs()),
                                                 batch_size=4),
    "triples": lambda: torch.utils.data.DataLoader(
        torch.utils.data.TensorDataset(*pairs(), torch.arange(N)),
        batch_size=4),
}
BATCH_TAKEN = r"takes a loader whose batches are \(inputs, target\) pairs"
CE = nn.CrossEntropyLoss()


def train(board, net, train, test):
    board.pytorch_train("cpu", LOADERS[train](),
                        torch.optim.SGD(net.parameters(), 1.0), 1, CE,
                        LOADERS[test](), list("abc"))


TORCH_RUNS = {
    "D.pytorch_train": (Dashboard, lambda b, net, loader: train(
        b, net, loader, "pairs")),
    "P.pytorch_train": (Predict_Board, lambda b, net, loader: train(
        b, net, loader, "pairs")),
    "D.pytorch_train, test loader": (Dashboard, lambda b, net, loader: train(
        b, net, "pairs", loader)),
    "P.pytorch_train, test loader": (Predict_Board,
                                     lambda b, net, loader: train(
                                         b, net, "pairs", loader)),
    "D.pytorch_inference": (Dashboard, lambda b, net, loader:
                            b.pytorch_inference("cpu", LOADERS[loader](), CE,
                                                dict.fromkeys("abc"))),
    "P.pytorch_inference": (Predict_Board, lambda b, net, loader:
                            b.pytorch_inference("cpu", LOADERS[loader](), CE,
                                                dict.fromkeys("abc"))),
    "D.pytorch_test_loss": (Dashboard, lambda b, net, loader:
                            b.pytorch_test_loss("cpu", LOADERS[loader](),
                                                CE)),
}
REFUSED = (
    # (model, loader, the board's run, words of the message)
    [(net, "pairs", run, TAKEN) for net in ("N x C x 2 x 2", "N x 2 x C")
     for run in TORCH_RUNS if "test" not in run]
    + [("N x C", loader, run, BATCH_TAKEN + ".*" + what)
       for loader, what in (("dicts", "'pixel_values', 'labels'"),
                            ("triples", "batches of 3 items"))
       for run in TORCH_RUNS]
    + [(net, "pairs", "E.explain_torch", TAKEN)
       for net in ("N x C x 2 x 2", "N x 2 x C")])
TORCH_NETS = {
    "N x C x 2 x 2": lambda: Spatial(),
    "N x 2 x C": lambda: Spatial(sequence=True),
    "N x C": lambda: Net(3, flatten),
}


@pytest.mark.parametrize("net, loader, run, words", REFUSED,
                         ids=[" | ".join(r[:3]) for r in REFUSED])
def test_torch_forms_refused_before_anything_is_trained_or_sent(
        ctx, engine, tmp_path, monkeypatch, net, loader, run, words):
    monkeypatch.chdir(tmp_path)
    model = TORCH_NETS[net]()
    weights = copy.deepcopy(model.state_dict())
    if run == "E.explain_torch":
        board = ExplainBoard(model, ctx)
        go = lambda: board.explain_torch(  # noqa: E731
            np.full((3, SIDE, SIDE), 100.0))
    else:
        make, call = TORCH_RUNS[run]
        board = make(model, ctx, ctx.model())
        go = lambda: call(board, model, loader)  # noqa: E731
    start = len(engine.sends)
    with pytest.raises(ValueError, match=words):
        go()
    assert engine.sends[start:] == []
    assert board.kmodel._pending_model() == ("", b"")
    assert all(torch.equal(weights[k], v)
               for k, v in model.state_dict().items())


def test_keras_scores_of_several_axes_refused_before_any_send(
        ctx, engine, tmp_path, monkeypatch):
    keras = pytest.importorskip("keras")
    monkeypatch.chdir(tmp_path)
    net = keras.Sequential([keras.Input((SIDE, SIDE, 3)),
                            keras.layers.Conv2D(3, 3, strides=3)])
    net.compile("sgd", "sparse_categorical_crossentropy",
                metrics=["accuracy"])
    fitted = []
    monkeypatch.setattr(net, "fit", lambda *a, **k: fitted.append(a))
    x = np.zeros((4, SIDE, SIDE, 3))
    ids = np.array([0, 1, 2, 1])
    runs = [
        (Dashboard, lambda b: b.keras_training(x, ids, "abc")),
        (Dashboard, lambda b: b.keras_inference(x, ids, dict.fromkeys("abc"))),
        (Predict_Board, lambda b: b.keras_inference(
            x, ids, dict.fromkeys("abc"))),
        (ExplainBoard, lambda b: b.explain_keras(x[0])),
    ]
    for make, run in runs:
        board = make(net, ctx) if make is ExplainBoard else make(
            net, ctx, ctx.model())
        start = len(engine.sends)
        with pytest.raises(ValueError, match=TAKEN + r".*\(None, 2, 2, 3\)"
                           if make is Dashboard else TAKEN):
            run(board)
        assert engine.sends[start:] == [] and fitted == []
        assert board.kmodel._pending_model() == ("", b"")


# -- the algorithms called on their own read the output the same way ----------

DIRECT = {
    # form: (classes, tail, the same scores as N x C)
    "(N,)": (1, lambda x: torch.sigmoid(flatten(x)).squeeze(1),
             lambda x: torch.sigmoid(flatten(x))),
    "N x C x 1 x 1": (4, lambda x: x, flatten),
    "two heads": (3, lambda x: (flatten(x), x), flatten),
}


@pytest.mark.parametrize("form", sorted(DIRECT))
def test_torch_algorithms_on_their_own_read_every_form(form):
    from PIL import Image

    from kolvek.explain import torch as xt

    classes, tail, plain = DIRECT[form]
    net, reference = Net(classes, tail), Net(classes, plain)
    x = torch.rand(1, 3, SIDE, SIDE, generator=torch.Generator().manual_seed(2))
    picture = Image.fromarray((x[0].permute(1, 2, 0).numpy() * 255).astype(
        np.uint8))
    runs = {
        "vbp": lambda m: xt.vanilla_backprop(m, x, None),
        "gbp": lambda m: xt.guided_backprop(m, x, 0),
        "ig": lambda m: xt.integrated_gradients(m, 0, "", x, steps=4),
        "gcam": lambda m: xt.gradcam(m, 0, "", x, None),
        "ggcam": lambda m: xt.guided_gradcam(m, 0, "", x),
        "lime": lambda m: xt.lime_image(m, picture, 0),
        "img_gen": lambda m: xt.image_generation(m, 0, image_size=(4, 4)),
    }
    for name, run in runs.items():
        got, want = run(net), run(reference)
        if isinstance(want, dict):
            assert list(got) == list(want), name
            got, want = list(got.values()), list(want.values())
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6,
                                   err_msg=name)
