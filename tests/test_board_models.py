"""The three boards on the models and data users bring: one-output (binary)
classifiers, one-hot and refused labels, tuple and dict outputs, subclassed
Keras models, grayscale and float64 models, non-finite values, and the
boards' own arguments."""
import copy
import io
import os

import numpy as np
import pytest

torch = pytest.importorskip("torch")
torch.set_num_threads(1)

from kolvek import _board_rules as rules  # noqa: E402
from kolvek.dashboard import Dashboard  # noqa: E402
from kolvek.explain_board import ExplainBoard  # noqa: E402
from kolvek.predict_board import Predict_Board  # noqa: E402
from tiny_models import keras_brightness  # noqa: E402

TABLE = {"no": 0, "yes": 1}
NAMES = {0: "no", 1: "yes"}
# Twelve 6 x 6 pictures, bright (class 1 to the models below) at 5..10;
# labels 0 for the first six: samples 5 and 11 are predicted wrongly.
BRIGHT = np.array([i in range(5, 11) for i in range(12)])
LABELS = np.array([0] * 6 + [1] * 6)
MATRIX = [[5, 1], [1, 5]]


def npy(data):
    return np.load(io.BytesIO(data), allow_pickle=False)


def held(engine, obj):
    return engine.objects[obj.proto.id].state


def text_of(engine, obj):
    return held(engine, obj).text.str_text


def record_matrices(dash):
    seen = []
    real = dash.plot_confusion_matrix

    def plot(cm, classes, **kwargs):
        seen.append(cm.tolist())
        return real(cm, classes=classes, **kwargs)

    dash.plot_confusion_matrix = plot
    return seen


def topk_rows(engine, board):
    return [(text_of(engine, p), text_of(engine, c))
            for p, c in board.topk_list]


def binary_lines(p1):
    """The first two top lines' names and probabilities for P(class 1)."""
    p = [1 - p1, p1]
    best = int(p1 > 0.5)
    return [(list(TABLE)[best], p[best]), (list(TABLE)[1 - best],
                                          p[1 - best])]


def parse(line, sep=": "):
    name, value = line.split(sep)
    return name, float(value)


@pytest.fixture
def here(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


# -- PyTorch: one logit ---------------------------------------------------------

def one_logit_net():
    """logit = 10 * mean brightness - 5: bright pictures are class 1."""
    net = torch.nn.Sequential(
        torch.nn.Conv2d(3, 1, 1), torch.nn.ReLU(),
        torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(),
        torch.nn.Linear(1, 1))
    with torch.no_grad():
        net[0].weight.fill_(1 / 3)
        net[0].bias.zero_()
        net[4].weight.fill_(10.0)
        net[4].bias.fill_(-5.0)
    return net


def torch_pictures():
    x = torch.full((12, 3, 6, 6), 0.1)
    x[torch.from_numpy(BRIGHT)] = 0.9
    return x


def torch_loader(targets, batch_size=12, x=None):
    x = torch_pictures() if x is None else x
    return torch.utils.data.DataLoader(
        torch.utils.data.TensorDataset(x, targets), batch_size=batch_size)


TORCH_TARGETS = {
    "column": lambda: torch.tensor(LABELS, dtype=torch.float32)[:, None],
    "flat": lambda: torch.tensor(LABELS, dtype=torch.float32),
}


@pytest.mark.parametrize("shape", sorted(TORCH_TARGETS))
def test_one_logit_torch_model_on_the_training_boards(ctx, here, capsys,
                                                      shape):
    net = one_logit_net()
    loader = torch_loader(TORCH_TARGETS[shape]())
    sgd = torch.optim.SGD(net.parameters(), lr=0.0)
    loss = torch.nn.BCEWithLogitsLoss()

    dash = Dashboard(net, ctx, ctx.model())
    matrices = record_matrices(dash)
    dash.pytorch_train("cpu", loader, sgd, 1, loss, loader, ["no", "yes"])
    assert matrices == [MATRIX]
    assert dash.accuracy[-1] == dash.val_accuracy[-1] == pytest.approx(10 / 12)
    assert dash.True_positive[-1] == 10 and dash.False_postive[-1] == 2

    capsys.readouterr()
    Predict_Board(net, ctx, ctx.model()).pytorch_train(
        "cpu", loader, sgd, 1, loss, loader, ["no", "yes"])
    out = capsys.readouterr().out
    assert "Training set: Average Accuracy: 0.833333" in out
    assert "Accuracy: 10/12 (83%)" in out


def test_one_logit_torch_model_on_the_inference_boards(ctx, engine, here):
    net = one_logit_net()
    loader = torch_loader(TORCH_TARGETS["column"](), batch_size=6)
    with torch.no_grad():
        p1 = torch.sigmoid(net(torch_pictures())).reshape(-1).numpy()

    board = Predict_Board(net, ctx, ctx.model())
    board.pytorch_inference("cpu", loader, torch.nn.BCEWithLogitsLoss(),
                            TABLE, debug_data_index=5)
    # The second batch's sample 5 (11): dark, labelled yes.
    lines = [text_of(engine, getattr(board, f"all_ktxt_{k}")[0])
             for k in (1, 2, 3)]
    expected = binary_lines(p1[11])
    assert [parse(line, ":") for line in lines[:2]] == [
        (name, pytest.approx(p, rel=1e-5)) for name, p in expected]
    assert lines[2] == ""
    assert text_of(engine, board.all_ktxt_target[0]) == "yes"

    dash = Dashboard(net, ctx, ctx.model())
    start = len(engine.sends)
    dash.pytorch_inference("cpu", loader, None, TABLE)
    texts = [s.envelope.text.str_text for s in engine.sends[start:]
             if s.envelope.type == "Text"]
    for i in range(12):
        first, second = texts[8 * i + 1:8 * i + 3]
        assert [parse(first), parse(second)] == [
            (name, pytest.approx(p, rel=1e-5))
            for name, p in binary_lines(p1[i])]


def test_one_logit_torch_model_explained(ctx, engine):
    net = one_logit_net()
    picture = (torch_pictures()[6] * 255).round()
    board = ExplainBoard(net, ctx)
    board.explain_torch(picture, label_class=torch.tensor(1),
                        algorithms=["vbp", "gcam"])
    with torch.no_grad():
        p1 = torch.sigmoid(net(picture[None] / 255)).item()
    assert p1 > 0.5
    assert topk_rows(engine, board)[:3] == [
        (str(np.round(p1, 3)), "Class 1"), (str(np.round(1 - p1, 3)),
                                            "Class 0"), ("", "")]
    # A 0-d tensor label reads as its number.
    assert text_of(engine, board.ktxt_org_label) == "Label: Class 1"
    assert board.images  # the map of the one output was drawn


# -- Keras: one sigmoid, or one logit -------------------------------------------

def keras_binary(head):
    keras = pytest.importorskip("keras")
    if head == "sigmoid":
        net = keras_brightness(lambda L, dense: [
            L.Dense(1, activation="sigmoid", **dense)], 10.0, -5.0)
        loss = "binary_crossentropy"
    else:
        net = keras_brightness(lambda L, dense: [L.Dense(1, **dense)],
                               10.0, -5.0)
        loss = keras.losses.BinaryCrossentropy(from_logits=True)
    net.compile(keras.optimizers.SGD(learning_rate=0.0), loss,
                metrics=["accuracy"])
    net.gives_probability = head == "sigmoid"
    return net


KERAS_DATA = np.where(BRIGHT[:, None, None, None], 230.0, 25.0) * np.ones(
    (12, 6, 6, 1))


@pytest.fixture(scope="module", params=["sigmoid", "logit"])
def binary_keras(request):
    pytest.importorskip("tf2onnx")
    return keras_binary(request.param)


def keras_p1(net, data):
    out = np.asarray(net.predict(data, verbose=0)).reshape(-1)
    return out if net.gives_probability else rules.sigmoid(out)


def test_one_output_keras_model_trained_on_the_dashboard(ctx, here,
                                                         binary_keras):
    dash = Dashboard(binary_keras, ctx, ctx.model())
    matrices = record_matrices(dash)
    dash.keras_training(KERAS_DATA, LABELS.astype(np.float32), ["no", "yes"],
                        validation_split=0.25, batch_size=4, epochs=1,
                        verbose=0)
    assert matrices == [MATRIX]
    assert dash.True_positive[-1] == 10 and dash.False_postive[-1] == 2


@pytest.mark.parametrize("one_hot", [False, True])
def test_one_output_keras_model_on_the_inference_displays(
        ctx, engine, here, binary_keras, one_hot):
    labels = np.eye(2)[LABELS] if one_hot else LABELS
    p1 = keras_p1(binary_keras, KERAS_DATA)

    board = Predict_Board(binary_keras, ctx, ctx.model())
    board.keras_inference(KERAS_DATA, labels, TABLE, debug_data_index=5)
    lines = [text_of(engine, getattr(board, f"all_ktxt_{k}")[0])
             for k in (1, 2, 3)]
    assert [parse(line) for line in lines[:2]] == [
        (name, pytest.approx(p, rel=1e-5)) for name, p in binary_lines(p1[5])]
    assert lines[2] == ""
    assert text_of(engine, board.all_ktxt_target[0]) == "no"

    dash = Dashboard(binary_keras, ctx, ctx.model())
    start = len(engine.sends)
    dash.keras_inference(KERAS_DATA[4:7], labels[4:7], TABLE)
    texts = [s.envelope.text.str_text for s in engine.sends[start:]
             if s.envelope.type == "Text"]
    for i, sample in enumerate(range(4, 7)):
        chunk = texts[8 * i:8 * i + 8]
        assert [parse(chunk[1]), parse(chunk[2])] == [
            (name, pytest.approx(p, rel=1e-5))
            for name, p in binary_lines(p1[sample])]
        assert chunk[-1] == list(TABLE)[LABELS[sample]]


def test_one_output_keras_model_explained(ctx, engine, binary_keras):
    board = ExplainBoard(binary_keras, ctx)
    board.explain_keras(KERAS_DATA[6], class_dict=NAMES, label_class=1,
                        algorithms=["vbp"])
    p1 = keras_p1(binary_keras, KERAS_DATA[[6]])[0]
    assert p1 > 0.5
    assert topk_rows(engine, board)[:3] == [
        (str(np.round(p1, 3)), "yes"), (str(np.round(1 - p1, 3)), "no"),
        ("", "")]

    # The maps explain the one output: brighter means more "yes".
    from kolvek.explain.keras._model import Objective, gradients
    batch = KERAS_DATA[[6]].astype(np.float32)
    grad = gradients(binary_keras, batch, Objective(binary_keras, batch))
    assert (np.asarray(grad) > 0).all()


# -- Keras pictures: the range the model receives ---------------------------

@pytest.mark.parametrize("form", ["uint8", "0..1", "0..255"])
def test_explain_keras_takes_uint8_and_float_pictures(ctx, engine, form):
    keras = pytest.importorskip("keras")
    net = keras.Sequential([keras.Input((6, 6, 3)), keras.layers.Flatten(),
                            keras.layers.Dense(2)])
    pixels = np.arange(6 * 6 * 3).reshape(6, 6, 3) * 2 + 40  # 40..254
    picture = {"uint8": pixels.astype(np.uint8),
               "0..1": pixels / 255.0,
               "0..255": pixels.astype(np.float64)}[form]
    board = ExplainBoard(net, ctx)
    board.explain_keras(picture, algorithms=[])
    (model,) = [s.envelope for s in engine.sends
                if s.envelope.type == "Onnx" and s.envelope.onnx.np_bytes]
    np.testing.assert_allclose(npy(model.onnx.np_bytes)[0], pixels,
                               rtol=1e-6)
    shown = npy(held(engine, board.org_input_image).image.np_array[0])
    np.testing.assert_allclose(shown, pixels / 255.0, rtol=1e-6)


# -- Keras: a subclassed model, which declares no inputs ----------------------

def subclassed_keras():
    keras = pytest.importorskip("keras")
    pytest.importorskip("tf2onnx")

    class Net(keras.Model):
        def __init__(self):
            super().__init__(name="subclassed")
            self.flat = keras.layers.Flatten()
            self.head = keras.layers.Dense(3, activation="softmax")

        def call(self, x):
            return self.head(self.flat(x))

    keras.utils.set_random_seed(0)
    net = Net()
    net(np.zeros((1, 6, 6, 1), np.float32))  # built
    net.compile("sgd", "sparse_categorical_crossentropy", metrics=["accuracy"])
    return net


SUBCLASSED_RUNS = {
    "Dashboard.keras_inference": lambda net, ctx, data: Dashboard(
        net, ctx, ctx.model()).keras_inference(data, IDS, ABC),
    "Predict_Board.keras_inference": lambda net, ctx, data: Predict_Board(
        net, ctx, ctx.model()).keras_inference(data, IDS, ABC,
                                               debug_data_index=3),
    "Predict_Board.keras_training": lambda net, ctx, data: Predict_Board(
        net, ctx, ctx.model()).keras_training(data, IDS, "abc", epochs=1,
                                              verbose=0),
}


@pytest.mark.parametrize("run", sorted(SUBCLASSED_RUNS))
def test_subclassed_keras_model_is_converted_from_the_data(ctx, engine, here,
                                                           run):
    from onnx import load_from_string
    from onnx.reference import ReferenceEvaluator

    net = subclassed_keras()
    data = np.random.default_rng(0).uniform(0, 255, (4, 6, 6, 1))
    SUBCLASSED_RUNS[run](net, ctx, data)
    (sent,) = [s.envelope.onnx for s in engine.sends
               if s.envelope.type == "Onnx" and s.envelope.onnx.onnx_bytes]
    converted = load_from_string(sent.onnx_bytes)
    (given,) = converted.graph.input
    dims = given.type.tensor_type.shape.dim
    assert [d.dim_value or None for d in dims] == [None, 6, 6, 1]
    sample = npy(sent.np_bytes)
    ours = ReferenceEvaluator(converted).run(None, {given.name: sample})[0]
    np.testing.assert_allclose(ours, net.predict(sample, verbose=0),
                               rtol=1e-5, atol=1e-6)
    if run == "Predict_Board.keras_inference":
        p = net.predict(data[[3]], verbose=0)[0]
        lines = [s.envelope.text.str_text for s in engine.sends
                 if s.envelope.type == "Text" and ": " in
                 s.envelope.text.str_text]
        assert parse(lines[0]) == ("abc"[np.argmax(p)],
                                   pytest.approx(p.max(), rel=1e-5))


def test_subclassed_keras_model_table_checked_before_any_send(ctx, engine,
                                                              here):
    net = subclassed_keras()
    dash = Dashboard(net, ctx, ctx.model())
    start = len(engine.sends)
    with pytest.raises(ValueError, match=SHORT):
        dash.keras_inference(np.zeros((4, 6, 6, 1)), [0, 1, 1, 0], TABLE)
    assert engine.sends[start:] == []


# -- refusals before anything is sent ------------------------------------------

def keras_nets():
    keras = pytest.importorskip("keras")
    a, b = keras.Input((6, 6, 1)), keras.Input((6, 6, 1))
    joined = keras.layers.Concatenate()([keras.layers.Flatten()(a),
                                         keras.layers.Flatten()(b)])
    two_inputs = keras.Model([a, b], keras.layers.Dense(2)(joined))
    signal = keras.Sequential([
        keras.Input((20, 1)), keras.layers.Conv1D(2, 3),
        keras.layers.GlobalAveragePooling1D(), keras.layers.Dense(2)])
    image = keras.Sequential([keras.Input((6, 6, 1)), keras.layers.Flatten(),
                              keras.layers.Dense(3, activation="softmax")])
    for net in (two_inputs, signal, image):
        net.compile("sgd", "sparse_categorical_crossentropy",
                    metrics=["accuracy"])
    return {"two inputs": two_inputs, "signal": signal, "image": image,
            "subclassed": subclassed_keras()}


@pytest.fixture(scope="module")
def nets():
    return keras_nets()


PICTURES = np.zeros((4, 6, 6, 1))
WORDS = np.array(["no", "yes", "no", "yes"])
IDS = np.array([0, 1, 2, 1])
ABC = dict.fromkeys("abc")
TWO = [PICTURES, PICTURES]
SIGNAL = np.zeros((4, 20, 1))
SINGLE = "single image input"
IDS_TAKEN = "takes {} as integer class ids or one-hot rows"
SHORT = "image_table names 2 classes, but the model scores 3"
MAPPING = "takes image_table as a mapping"
INTEGER = "debug_data_index as an integer"
D, P, E = Dashboard, Predict_Board, ExplainBoard

REFUSED = [
    # (model, board, call, error, words of the message)
    ("image", D, lambda b: b.keras_training(PICTURES, WORDS, "abc"),
     TypeError, IDS_TAKEN.format("data_id")),
    ("image", P, lambda b: b.keras_training(PICTURES, list(WORDS), "abc"),
     TypeError, IDS_TAKEN.format("data_id")),
    ("image", D, lambda b: b.keras_inference(PICTURES, WORDS, ABC),
     TypeError, IDS_TAKEN.format("test_data_id")),
    ("image", P, lambda b: b.keras_inference(PICTURES, WORDS, ABC),
     TypeError, IDS_TAKEN.format("test_data_id")),
    ("image", P, lambda b: b.keras_inference(PICTURES, [0.5, 1, 0, 1], ABC),
     ValueError, "fractions"),
    ("two inputs", D, lambda b: b.keras_training(TWO, IDS, "abc"),
     ValueError, SINGLE),
    ("two inputs", P, lambda b: b.keras_training(TWO, IDS, "abc"),
     ValueError, SINGLE),
    ("two inputs", D, lambda b: b.keras_inference(TWO, IDS, ABC),
     ValueError, SINGLE),
    ("two inputs", P, lambda b: b.keras_inference(TWO, IDS, ABC),
     ValueError, SINGLE),
    ("two inputs", E, lambda b: b.explain_keras(PICTURES[0]),
     ValueError, SINGLE),
    ("signal", D, lambda b: b.keras_inference(SIGNAL, IDS, ABC),
     ValueError, "1-D layers"),
    ("signal", E, lambda b: b.explain_keras(SIGNAL[0]),
     ValueError, "1-D layers"),
    # the class table and the shown sample
    ("image", D, lambda b: b.keras_inference(PICTURES, IDS, TABLE),
     ValueError, SHORT),
    ("image", P, lambda b: b.keras_inference(PICTURES, IDS, TABLE),
     ValueError, SHORT),
    ("image", D, lambda b: b.keras_inference(PICTURES, IDS, list("abc")),
     TypeError, MAPPING),
    ("image", P, lambda b: b.keras_inference(PICTURES, IDS, list("abc")),
     TypeError, MAPPING),
    ("image", P, lambda b: b.keras_inference(PICTURES, [0, 1, 3, 1], ABC,
                                             debug_data_index=2),
     ValueError, "a label names class 3"),
    ("image", P, lambda b: b.keras_inference(PICTURES, IDS, ABC,
                                             debug_data_index=1.0),
     TypeError, INTEGER),
    ("image", P, lambda b: b.keras_inference(PICTURES, IDS, ABC,
                                             debug_data_index="1"),
     TypeError, INTEGER),
    # the class names of the training dashboard's confusion matrix
    ("image", D, lambda b: b.keras_training(PICTURES, IDS, "ab"),
     ValueError, "keras_training: classes names 2 classes, but the model "
     "scores 3"),
    ("subclassed", D, lambda b: b.keras_training(PICTURES, IDS, "abcd"),
     ValueError, "classes names 4 classes, but the model scores 3"),
    ("image", D, lambda b: b.keras_training(PICTURES, IDS, None),
     TypeError, "takes classes as a list of class names"),
    # what the explanation reads and explains
    ("image", E, lambda b: b.explain_keras(PICTURES[0], target_class=3),
     ValueError, r"explain_keras: target_class 3 is not one of the 3 "
     r"classes the model scores: give a class index 0 \.\. 2"),
    ("image", E, lambda b: b.explain_keras([[0.5]]), TypeError,
     "img_data must be a file path"),
    ("image", E, lambda b: b.explain_keras("missing.png"),
     FileNotFoundError, "missing.png"),
    ("image", E, lambda b: b.explain_keras(PICTURES[0], class_dict={0: 0},
                                           label_class=0),
     TypeError, "concatenate str"),
]


@pytest.mark.parametrize("net, board, call, error, words", REFUSED,
                         ids=[f"{i}-{r[0]}" for i, r in enumerate(REFUSED)])
def test_refused_before_anything_is_sent(ctx, engine, here, nets, monkeypatch,
                                         net, board, call, error, words):
    model = nets[net]
    fitted = []
    monkeypatch.setattr(model, "fit", lambda *a, **k: fitted.append(a))
    made = board(model, ctx) if board is E else board(model, ctx, ctx.model())
    start = len(engine.sends)
    with pytest.raises(error, match=words):
        call(made)
    assert engine.sends[start:] == [] and fitted == []
    assert made.kmodel._pending_model() == ("", b"")


TORCH_REFUSED = [
    (Predict_Board, dict(table={"a": 0}), ValueError,
     "image_table names 1 classes, but the model scores 2"),
    (Dashboard, dict(table={"a": 0}), ValueError,
     "image_table names 1 classes, but the model scores 2"),
    (Predict_Board, dict(table=["no", "yes"]), TypeError, "a mapping"),
    (Dashboard, dict(table=["no", "yes"]), TypeError, "a mapping"),
    (Predict_Board, dict(index=0.0), TypeError, "as an integer"),
]


@pytest.mark.parametrize("board, kwargs, error, words", TORCH_REFUSED)
def test_torch_inference_arguments_refused_before_any_send(
        ctx, engine, here, board, kwargs, error, words):
    made = board(one_logit_net(), ctx, ctx.model())
    start = len(engine.sends)
    extra = {"debug_data_index": kwargs["index"]} if "index" in kwargs else {}
    with pytest.raises(error, match=words):
        made.pytorch_inference("cpu", torch_loader(torch.tensor(LABELS)),
                               None, kwargs.get("table", TABLE), **extra)
    assert engine.sends[start:] == []


# -- tuple outputs, wrappers, one channel, float64 ------------------------------

class TwoHeads(torch.nn.Module):
    """Returns (classifier, auxiliary head), as GoogLeNet does in training."""

    def __init__(self, channels=3):
        super().__init__()
        torch.manual_seed(0)
        self.conv = torch.nn.Conv2d(channels, 4, 3, padding=1)
        self.head = torch.nn.Linear(4, 3)
        self.aux = torch.nn.Linear(4, 5)

    def forward(self, x):
        x = torch.relu(self.conv(x)).mean(dim=(2, 3))
        return self.head(x), self.aux(x)


class DictHeads(TwoHeads):
    """Returns a dict with the scores under "logits", as Hugging Face's
    models do."""

    def forward(self, x):
        logits, aux = super().forward(x)
        return {"aux": aux, "logits": logits}


class UnnamedHeads(TwoHeads):
    """Returns a dict without "logits" (torchvision's segmentation models:
    "out" and "aux"), after a BatchNorm whose statistics a training-mode
    pass would move."""

    def __init__(self):
        super().__init__()
        self.norm = torch.nn.BatchNorm2d(3)

    def forward(self, x):
        out, aux = super().forward(self.norm(x))
        return {"out": out, "aux": aux}


def small_cnn(channels=3, dtype=torch.float32):
    torch.manual_seed(0)
    return torch.nn.Sequential(
        torch.nn.Conv2d(channels, 4, 3, padding=1), torch.nn.ReLU(),
        torch.nn.Conv2d(4, 4, 3, padding=1), torch.nn.ReLU(),
        torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(),
        torch.nn.Linear(4, 3)).to(dtype)


EXPLAINED = {
    "tuple": (TwoHeads, 3),
    "dict": (DictHeads, 3),
    "one channel": (lambda: small_cnn(1), 1),
    "float64": (lambda: small_cnn(dtype=torch.float64), 3),
    "data parallel": (lambda: torch.nn.DataParallel(small_cnn()), 3),
}


@pytest.mark.parametrize("kind", sorted(EXPLAINED))
def test_explain_torch_gives_the_model_what_it_takes(ctx, engine, kind):
    make, channels = EXPLAINED[kind]
    net = make()
    rng = np.random.default_rng(0)
    picture = rng.integers(0, 256, (channels, 12, 12)).astype(np.float32)
    board = ExplainBoard(net, ctx)
    board.explain_torch(picture, class_dict=["a", "b", "c"])
    plain = rules.torch_plain(net)
    dtype = next(plain.parameters()).dtype
    with torch.no_grad():
        out = rules.first_output(
            plain.eval()(torch.from_numpy(picture / 255).to(dtype)[None]))
    p = torch.softmax(out, 1)[0].numpy()
    best = int(np.argmax(p))
    assert topk_rows(engine, board)[0] == (str(np.round(p[best], 3)),
                                           "abc"[best])
    assert {"vbp", "gxi", "ig", "lime", "gbp"} <= set(vars(board))
    for key in ("vbp", "lime", "ig"):
        shown = npy(held(engine, getattr(board, key)).image.np_array[0])
        assert shown.shape[:2] == (12, 12) and np.isfinite(shown).all()
    previews = [s.envelope.onnx for s in engine.sends
                if s.envelope.type == "Onnx" and s.envelope.onnx.xai_dict]
    assert previews  # Grad-CAM reached the model's Conv nodes


@pytest.mark.parametrize("heads", [TwoHeads, DictHeads])
def test_tuple_output_model_trains_on_its_first_output(ctx, here, heads):
    net = heads()
    targets = torch.tensor([0, 1, 2, 1] * 3)
    loader = torch_loader(targets, batch_size=6)
    dash = Dashboard(net, ctx, ctx.model())
    dash.pytorch_train("cpu", loader, torch.optim.SGD(net.parameters(), 0.0),
                       1, torch.nn.CrossEntropyLoss(), loader, ["a", "b", "c"])
    with torch.no_grad():
        predicted = rules.first_output(net.eval()(torch_pictures())).argmax(1)
    assert dash.accuracy[-1] == pytest.approx(
        (predicted == targets).float().mean().item())


@pytest.mark.parametrize("board", [Dashboard, Predict_Board])
def test_dict_output_model_on_the_inference_boards(ctx, engine, here, board):
    net = DictHeads()
    made = board(net, ctx, ctx.model())
    start = len(engine.sends)
    kwargs = {} if board is Dashboard else {"debug_data_index": 11}
    made.pytorch_inference("cpu", torch_loader(torch.tensor([0, 1, 2] * 4)),
                           torch.nn.CrossEntropyLoss(), ABC, **kwargs)
    with torch.no_grad():
        p = torch.softmax(net(torch_pictures())["logits"][11], 0).numpy()
    lines = [s.envelope.text.str_text for s in engine.sends[start:]
             if s.envelope.type == "Text"
             and s.envelope.text.str_text[:2] in ("a:", "b:", "c:")]
    # The last sample's five lines are the last ones sent: three classes.
    name, value = parse(lines[-3], ":")
    assert (name, value) == ("abc"[np.argmax(p)],
                             pytest.approx(p.max(), rel=1e-5))
    assert any(s.envelope.type == "Onnx" and s.envelope.onnx.onnx_filepath
               for s in engine.sends[start:])


UNNAMED = r"a dict with the keys 'out', 'aux'.*the entry 'logits'"
SGD = lambda net: torch.optim.SGD(net.parameters(), 1.0)  # noqa: E731
CE = torch.nn.CrossEntropyLoss()
UNNAMED_RUNS = [
    # (board, run, whether it leaves the model in evaluation mode)
    (Dashboard, lambda b, n, data: b.pytorch_inference("cpu", data, CE, ABC),
     True),
    (Predict_Board,
     lambda b, n, data: b.pytorch_inference("cpu", data, CE, ABC), True),
    (Dashboard,
     lambda b, n, data: b.pytorch_train("cpu", data, SGD(n), 1, CE, data,
                                        "abc"), False),
    (Predict_Board,
     lambda b, n, data: b.pytorch_train("cpu", data, SGD(n), 1, CE, data,
                                        "abc"), False),
    (ExplainBoard,
     lambda b, n, data: b.explain_torch(np.zeros((3, 6, 6), np.float32)),
     False),
]


@pytest.mark.parametrize("board, run, evaluates", UNNAMED_RUNS,
                         ids=["D-inference", "P-inference", "D-train",
                              "P-train", "E-explain"])
def test_dict_output_without_logits_is_refused_naming_its_keys(
        ctx, engine, here, board, run, evaluates):
    net = UnnamedHeads()
    weights = copy.deepcopy(net.state_dict())
    made = board(net, ctx) if board is ExplainBoard else board(
        net, ctx, ctx.model())
    start = len(engine.sends)
    with pytest.raises(ValueError, match=UNNAMED):
        run(made, net, torch_loader(torch.tensor([0, 1, 2] * 4)))
    assert engine.sends[start:] == []
    # No training-mode pass moved the BatchNorm statistics; the inference
    # boards leave the model in evaluation mode, the others as it was.
    assert all(torch.equal(weights[k], v)
               for k, v in net.state_dict().items())
    assert all(module.training is not evaluates
               for module in net.modules())
    assert made.kmodel._pending_model() == ("", b"")


# -- an explanation refused or stopped before the model's send ----------------

GREY = np.full((3, 6, 6), 100, np.float32)
EXPLAIN_REFUSED = [
    (small_cnn, dict(target_class=3), ValueError,
     "explain_torch: target_class 3 is not one of the 3 classes"),
    (small_cnn, dict(target_class=-1), ValueError, "target_class -1 is not"),
    (one_logit_net, dict(target_class=2), ValueError,
     "not one of the 2 classes"),
    (small_cnn, dict(img_data="missing.png"), FileNotFoundError,
     "missing.png"),
    (small_cnn, dict(img_data=[[1]]), TypeError,
     "img_data must be a file path"),
    (small_cnn, dict(class_dict={0: 0}, label_class=0), TypeError,
     "concatenate str"),
]


@pytest.mark.parametrize("make, kwargs, error, words", EXPLAIN_REFUSED,
                         ids=["past", "negative", "one output", "no file",
                              "list", "name not text"])
def test_explain_torch_refusals_send_nothing(ctx, engine, here, make,
                                             kwargs, error, words):
    board = ExplainBoard(make(), ctx)
    start = len(engine.sends)
    with pytest.raises(error, match=words):
        board.explain_torch(**{"img_data": GREY, **kwargs})
    assert engine.sends[start:] == []
    assert board.kmodel._pending_model() == ("", b"")


@pytest.mark.parametrize("framework", ["torch", "keras"])
def test_a_run_stopped_before_the_models_send_leaves_it_unsent(
        ctx, engine, here, framework):
    if framework == "torch":
        board = ExplainBoard(small_cnn(), ctx)
        run = lambda: board.explain_torch(GREY, algorithms=[])  # noqa: E731
    else:
        board = ExplainBoard(keras_nets()["image"], ctx)
        run = lambda: board.explain_keras(  # noqa: E731
            PICTURES[0], algorithms=[])

    def interrupted(message):
        raise KeyboardInterrupt

    # Stopped at the run's first send, with the model converted.
    board._set_notification_message = interrupted
    with pytest.raises(KeyboardInterrupt):
        run()
    payload = board.kmodel.proto.onnx
    assert board.kmodel._pending_model() == ("", b"")
    assert payload.np_bytes == b"" and not board.kmodel._env.aside
    del board._set_notification_message
    start = len(engine.sends)
    run()
    (sent,) = [s.envelope.onnx for s in engine.sends[start:]
               if s.envelope.type == "Onnx"]
    assert sent.onnx_bytes and npy(sent.np_bytes).shape[0] == 1


# -- models over the engine's frame limit --------------------------------------

def wide_net():
    """A one-logit net of 451 KB of weights, without a convolution."""
    torch.manual_seed(0)
    return torch.nn.Sequential(
        torch.nn.Flatten(), torch.nn.Linear(108, 1024), torch.nn.ReLU(),
        torch.nn.Linear(1024, 1))


TWO = {"no": 0, "yes": 1}
BCE = torch.nn.BCEWithLogitsLoss()
FLOATS = torch.tensor(LABELS, dtype=torch.float32)[:, None]
TORCH_BOARDS = {
    # (make the board, show the model, the file the engine opens)
    "Dashboard.pytorch_inference": (
        lambda net, ctx: Dashboard(net, ctx, ctx.model()),
        lambda b, net: b.pytorch_inference("cpu", torch_loader(FLOATS), BCE,
                                           TWO, model_name="net.onnx"),
        "net.onnx"),
    "Predict_Board.pytorch_inference": (
        lambda net, ctx: Predict_Board(net, ctx, ctx.model()),
        lambda b, net: b.pytorch_inference("cpu", torch_loader(FLOATS), BCE,
                                           TWO, model_name="net.onnx"),
        "net.onnx"),
    "Dashboard.pytorch_train": (
        lambda net, ctx: Dashboard(net, ctx, ctx.model()),
        lambda b, net: b.pytorch_train(
            "cpu", torch_loader(FLOATS), torch.optim.SGD(net.parameters(),
                                                         0.1),
            1, BCE, torch_loader(FLOATS), ["no", "yes"],
            model_name="net.onnx"),
        "net.onnx"),
    "Predict_Board.pytorch_train": (
        lambda net, ctx: Predict_Board(net, ctx, ctx.model()),
        lambda b, net: b.pytorch_train(
            "cpu", torch_loader(FLOATS), torch.optim.SGD(net.parameters(),
                                                         0.1),
            1, BCE, torch_loader(FLOATS), ["no", "yes"],
            model_name="net.onnx"),
        "net.onnx"),
    "ExplainBoard.explain_torch": (
        ExplainBoard,
        lambda b, net: b.explain_torch(GREY, algorithms=[]),
        "torch_model.onnx"),
}


@pytest.mark.parametrize("remote", [False, True], ids=["local", "remote"])
@pytest.mark.parametrize("board", sorted(TORCH_BOARDS))
def test_torch_boards_show_a_model_over_the_engines_frame_limit(
        tmp_path, monkeypatch, board, remote):
    import json

    import onnx
    from kolvek import Context
    from kolvek._engine.process import spawn
    from kolvek.render.model import _weight_bytes

    monkeypatch.chdir(tmp_path)
    net = wide_net()
    make, show, file = TORCH_BOARDS[board]
    # Every other envelope of the boards fits, and the engine's dump of
    # the scene; the model does not.
    limit = 256 << 10
    assert _weight_bytes(net) > limit
    weights = copy.deepcopy(net.state_dict())
    with spawn(max_frame=limit) as process:
        ctx = Context(process.address)
        assert ctx.socket.max_frame() == limit
        made = make(net, ctx)
        ctx.socket.transport.remote = remote
        before = json.loads(ctx.socket.control("dump"))["objects"]
        exports = []
        export = torch.onnx.export
        monkeypatch.setattr(torch.onnx, "export", lambda *a, **k: (
            exports.append(a), export(*a, **k))[1])
        if remote:
            with pytest.raises(ValueError, match=(
                    rf"torch: model 'Sequential' is \d+ bytes of weights "
                    rf".*over the frame limit .*, {limit} bytes\): the "
                    rf"engine cannot open")):
                show(made, net)
            assert exports == []
            assert json.loads(ctx.socket.control("dump"))["objects"] == before
            assert all(torch.equal(weights[k], v)
                       for k, v in net.state_dict().items())
            ctx.close()
            return
        show(made, net)
        scene = json.loads(ctx.socket.control("dump"))["objects"]
        ctx.close()
    assert exports
    (model,) = [o for o in scene if o["type"] == "Onnx"]
    # The engine holds the path (its dump cuts it short), and the file is
    # there.
    assert model["payload"].startswith('onnx: onnx_filepath="')
    assert "onnx_bytes" not in model["payload"]
    assert model["missing_files"] == []
    sent = made.kmodel.copy.onnx
    onnx.checker.check_model(os.path.join(str(tmp_path), file))
    if board.startswith("ExplainBoard"):
        assert sent.onnx_filepath == os.path.join(str(tmp_path), file)


# -- the training dashboard's class names -------------------------------------

def batch_norm_net():
    torch.manual_seed(0)
    return torch.nn.Sequential(
        torch.nn.Conv2d(3, 4, 3), torch.nn.BatchNorm2d(4), torch.nn.ReLU(),
        torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(),
        torch.nn.Linear(4, 3))


@pytest.mark.parametrize("make, classes, error, words", [
    (batch_norm_net, ["a", "b"], ValueError,
     "pytorch_train: classes names 2 classes, but the model scores 3"),
    (batch_norm_net, list("abcd"), ValueError,
     "classes names 4 classes, but the model scores 3"),
    (batch_norm_net, [], ValueError,
     "classes names 0 classes, but the model scores 3"),
    (batch_norm_net, None, TypeError,
     "takes classes as a list of class names"),
    (one_logit_net, ["yes"], ValueError,
     "classes names 1 classes, but the model scores 2"),
], ids=["too few", "too many", "empty", "none", "one output"])
def test_pytorch_train_checks_class_names_before_anything(
        ctx, engine, here, make, classes, error, words):
    net = make()
    net.train()
    weights = copy.deepcopy(net.state_dict())
    dash = Dashboard(net, ctx, ctx.model())
    start = len(engine.sends)
    loader = torch_loader(torch.tensor([0, 1, 1] * 4))
    loss = (torch.nn.CrossEntropyLoss() if make is batch_norm_net
            else torch.nn.BCEWithLogitsLoss())
    with pytest.raises(error, match=words):
        dash.pytorch_train("cpu", loader, SGD(net), 1, loss, loader, classes)
    assert engine.sends[start:] == []
    # Nothing trained: weights and BatchNorm statistics as they were, and
    # every module still in training mode.
    assert all(torch.equal(weights[k], v)
               for k, v in net.state_dict().items())
    assert all(module.training for module in net.modules())


def test_wrapped_models_are_unwrapped():
    net = small_cnn()
    assert rules.torch_plain(torch.nn.DataParallel(net)) is net
    assert rules.torch_plain(torch.compile(net)) is net
    assert rules.torch_plain(net) is net


# -- non-finite values -----------------------------------------------------------

def test_nan_training_set_is_not_working_properly(ctx, engine, here):
    net = one_logit_net()
    x = torch_pictures()
    x[3, 0, 2, 2] = float("nan")
    dash = Dashboard(net, ctx, ctx.model())
    dash.pytorch_train("cpu", torch_loader(torch.tensor(LABELS[:, None],
                                                        dtype=torch.float32),
                                           x=x),
                       torch.optim.SGD(net.parameters(), 0.0), 1,
                       torch.nn.BCEWithLogitsLoss(),
                       torch_loader(torch.tensor(LABELS[:, None],
                                                 dtype=torch.float32)),
                       ["no", "yes"])
    assert np.isnan(dash.loss[-1])
    assert text_of(engine, dash.ktxt_overfitting) == \
        "The model is underfitting"


@pytest.mark.parametrize("train, val, losses, verdict", [
    (0.8, 0.75, (0.3, 0.4), "Model is working properly"),
    (0.8, 0.75, (float("nan"), 0.4), "The model is underfitting"),
    (0.8, 0.75, (0.3, float("inf")), "The model is underfitting"),
    (0.0, 0.0, (0.3, 0.4), "The model is underfitting"),
    (0.95, 0.7, (float("nan"), 0.4), "The model is underfitting"),
])
def test_verdict_on_a_failing_model(ctx, engine, here, train, val, losses,
                                    verdict):
    dash = Dashboard(None, ctx, ctx.model())
    dash.accuracy.append(train)
    dash.val_accuracy.append(val)
    dash._fitting_verdict(losses)
    assert text_of(engine, dash.ktxt_overfitting) == verdict


@pytest.mark.parametrize("framework", ["torch", "keras"])
def test_non_finite_picture_refused_before_any_send(ctx, engine, framework):
    picture = np.full((6, 6, 3), 100.0)
    picture[2, 3, 1] = np.nan
    if framework == "torch":
        board = ExplainBoard(one_logit_net(), ctx)
        call = lambda: board.explain_torch(picture.transpose(2, 0, 1))  # noqa
    else:
        keras = pytest.importorskip("keras")
        board = ExplainBoard(keras.Sequential([
            keras.Input((6, 6, 3)), keras.layers.Flatten(),
            keras.layers.Dense(2)]), ctx)
        call = lambda: board.explain_keras(picture)  # noqa
    start = len(engine.sends)
    with pytest.raises(ValueError, match="holds 1 values that are NaN"):
        call()
    assert engine.sends[start:] == []


# -- ranking when the softmax underflows ---------------------------------------

def test_underflowed_probabilities_rank_by_their_scores(ctx, engine):
    scores = np.array([[-900.0, 0.0, -1000.0, 800.0, -700.0, -800.0]],
                      np.float32)
    classes, prob = rules.ranked(scores)
    assert list(classes) == [3, 1, 4, 5, 0, 2]
    assert prob[0] == 1.0 and not prob[1:].any()
    board = ExplainBoard(None, ctx)
    board._topk(scores, None, None)
    assert [name for _, name in topk_rows(engine, board)] == [
        "Class 3", "Class 1", "Class 4", "Class 5", "Class 0"]


# -- how one output is read ----------------------------------------------------

@pytest.mark.parametrize("tail, loss, logits", [
    ([], None, True),  # ends in nn.Linear
    ([torch.nn.ReLU()], None, True),  # no sigmoid makes it
    ([torch.nn.Sigmoid()], None, False),
    ([torch.nn.Sigmoid()], torch.nn.BCELoss(), False),
    ([torch.nn.ReLU()], torch.nn.BCEWithLogitsLoss(), True),
    ([torch.nn.Sigmoid()], torch.nn.BCEWithLogitsLoss(), True),  # the loss
])
def test_torch_one_output_read_as_logit_or_probability(tail, loss, logits):
    net = torch.nn.Sequential(torch.nn.Linear(2, 1), *tail)
    assert rules.output_is_logit(net, loss, example=torch.zeros(1, 2)) \
        is logits


@pytest.mark.parametrize("scores, logits, ids", [
    ([[0.3], [0.7]], False, [0, 1]),   # probabilities
    ([[0.3], [0.7]], True, [1, 1]),   # logits of 0.3, 0.7
    ([[-0.13], [0.4]], True, [0, 1]),
    ([0.2, 0.9, 0.5], False, [0, 1, 0]),  # flat, 0.5 is class 0
    ([[0.1, 0.7, 0.2]], None, [1]),   # several outputs: arg-max
])
def test_predicted_ids(scores, logits, ids):
    assert rules.predicted_ids(np.array(scores), logits).tolist() == ids


def test_one_output_is_never_read_undecided():
    # No range of values stands in for the graph.
    with pytest.raises(ValueError, match="logit or a probability"):
        rules.predicted_ids(np.array([[0.3], [0.7]]))
