"""Training dashboard: the Keras and PyTorch training loops and the report
each epoch sends, on the engine double (and once on the engine process)."""
import contextlib
import io
import json
import math
import os
import signal

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import onnx  # noqa: E402
import pytest  # noqa: E402
from sklearn.metrics import confusion_matrix  # noqa: E402

from kolvek import Context  # noqa: E402
from kolvek.dashboard import Dashboard  # noqa: E402

torch = pytest.importorskip("torch")
torch.set_num_threads(1)

STOP = "forms/components/panel/stop_animate_border.klv"
CLASSES = ["a", "b", "c"]
# image widget, scale, position, picture after the loop's prefix
PICTURES = [
    (4, [1, 2.1, 2.2], [3, -7.3, -10], "Accuracy.png"),
    (5, [1, 2.1, 2.2], [3, -7.3, -10], "Loss.png"),
    (10, [1, 2.3, 2.2], [-0.3, -8.0, -15], "Precision.png"),
    (13, [1, 2.3, 2.2], [-0.3, -8.0, -15], "Recall.png"),
    (21, [1, 1, 0.9], [-4, -3, -2], None),
]
IMAGE_PANELS = ["accuracy_panel", "loss_panel", "precision_panel",
                "recall_panel", "confusion_matrix_panel"]
# chart widget and the history lists of its series, in send order
CHARTS = [(0, ["accuracy"]), (2, ["val_accuracy"]), (6, ["loss"]),
          (8, ["val_loss"]), (11, ["Presicion_score"]), (14, ["Recall_score"]),
          (16, ["True_positive", "False_postive", "True_negative",
                "False_negative"])]
HISTORIES = ["accuracy", "val_accuracy", "loss", "val_loss",
             "Presicion_score", "Recall_score", "True_positive",
             "False_postive", "True_negative", "False_negative"]
VERDICTS = {
    "over": ((0.35, 0.2, 0.1), "The model is overfitting"),
    "under": ((0.35, 0.1, 0.2), "The model is underfitting"),
    "fine": ((0.05, 0.3, 0.2), "Model is working properly"),
}


def vec(v):
    return pytest.approx([v.x, v.y, v.z])


def npy(data):
    return np.load(io.BytesIO(data), allow_pickle=False)


def record_matrices(dash):
    """The (matrix, class names) each plot_confusion_matrix call got."""
    calls = []
    real = dash.plot_confusion_matrix

    def plot(cm, classes, **kwargs):
        calls.append((cm.copy(), list(classes)))
        return real(cm, classes=classes, **kwargs)

    dash.plot_confusion_matrix = plot
    return calls


def check_report(sends, dash, epoch, prefix, histories, engine):
    """Panel, text, five pictures and seven charts of one epoch's report.

    `histories` are the dashboard's lists as they stood after the epoch.
    """
    assert [e.type for e in sends] == (["Panel", "Text"] + ["Image"] * 5
                                       + ["Chart"] * 7)
    panel, text = sends[:2]
    assert panel.id == dash.overfitting_panel.proto.id
    assert [f.name for f, _ in panel.panel.ListFields()] == ["border_color"]
    assert text.id == dash.ktxt_overfitting.proto.id
    assert text.text.str_text in [t for _, t in VERDICTS.values()]

    for env, (_, scale, position, name), panel_name in zip(
            sends[2:7], PICTURES, IMAGE_PANELS):
        name = "confusion_matrix.png" if name is None else prefix + name
        assert list(env.filepath) == [os.path.abspath(name)]
        assert vec(env.transformation["rotation"]) == [0, -1.5708, 0]
        assert vec(env.transformation["scale"]) == scale
        assert vec(env.transformation["position"]) == position
        assert env.HasField("panel_id") is (epoch == 0)
        if epoch == 0:
            assert env.panel_id.value == getattr(dash, panel_name).proto.id
        assert engine.objects[env.id].missing_files == []

    for env, (_, names) in zip(sends[7:], CHARTS):
        ys = [list(m.points_y) for m in env.chart.metrics]
        assert ys == [pytest.approx([float(v) for v in histories[n]])
                      for n in names]


# -- Keras --------------------------------------------------------------------

@pytest.fixture(scope="module")
def keras_run(tmp_path_factory):
    """One three-epoch Keras run on two samples, with what it left."""
    keras = pytest.importorskip("keras")
    keras.utils.set_random_seed(0)
    net = keras.Sequential([
        keras.Input((8, 8, 1)), keras.layers.Conv2D(2, 3),
        keras.layers.Flatten(), keras.layers.Dense(3, activation="softmax")])
    net.compile("adam", "sparse_categorical_crossentropy",
                metrics=["accuracy"])
    data = np.random.default_rng(0).uniform(0, 1, (2, 8, 8, 1))
    ctx = Context()
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(tmp_path_factory.mktemp("keras_run"))
        dash = Dashboard(net, ctx, ctx.model())
        matrices = record_matrices(dash)
        engine = ctx.socket.transport
        start = len(engine.sends)
        fig = plt.figure()
        figures = plt.get_fignums()
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            result = dash.keras_training(data, np.array([0, 2]), CLASSES,
                                         validation_split=0.5, epochs=3,
                                         verbose=0)
        run = dict(net=net, data=data, dash=dash, result=result,
                   matrices=matrices, engine=engine, out=out.getvalue(),
                   sends=[s.envelope for s in engine.sends[start:]],
                   figures=(figures, plt.get_fignums(), plt.gcf() is fig),
                   files=sorted(os.listdir(".")))
        plt.close(fig)
        yield run
    ctx.close()


def test_keras_run_trains_and_files_every_epoch(keras_run):
    dash = keras_run["dash"]
    assert keras_run["result"] is keras_run["net"]
    assert len(dash.history) == 3
    for name in HISTORIES:
        assert len(getattr(dash, name)) == 4, name
    # arg-max predictions: no negatives; two samples counted each epoch
    assert dash.True_negative == dash.False_negative == [0] * 4
    assert [int(tp + fp) for tp, fp in zip(dash.True_positive[1:],
                                           dash.False_postive[1:])] == [2] * 3
    assert dash.Presicion_score == dash.Recall_score
    for hist, acc, val_loss in zip(dash.history, dash.accuracy[1:],
                                   dash.val_loss[1:]):
        assert hist.history["accuracy"] == [acc]
        assert hist.history["val_loss"] == [val_loss]
    assert keras_run["out"] == ""  # the report's inference prints nothing
    assert keras_run["files"] == sorted(
        ["keras_model.onnx", "confusion_matrix.png", "keras_Accuracy.png",
         "keras_Loss.png", "keras_Precision.png", "keras_Recall.png"])


def test_keras_run_sends_each_epoch_in_order(keras_run):
    dash, sends, engine = (keras_run["dash"], keras_run["sends"],
                           keras_run["engine"])
    assert [e.type for e in sends[:7]] == ["Chart"] * 7  # the widgets
    assert len(sends) == 7 + 3 * 16
    histories = {n: getattr(dash, n) for n in HISTORIES}
    for i in range(3):
        model, load, *report = sends[7 + 16 * i:7 + 16 * (i + 1)]
        assert model.type == "Onnx"
        assert onnx.load_from_string(model.onnx.onnx_bytes).graph.node
        sample = npy(model.onnx.np_bytes)
        assert sample.dtype == np.float32 and sample.shape == (1, 8, 8, 1)
        np.testing.assert_allclose(sample[0], keras_run["data"][i % 2],
                                   rtol=1e-6)
        assert list(load.filepath) == [STOP]
        assert load.panel_id.value == dash.overfitting_panel.proto.id
        check_report(report, dash, i, "keras_",
                     {n: h[:i + 2] for n, h in histories.items()}, engine)
    assert list(engine.assets[dash.overfitting_panel.proto.id])[-1] == STOP


def test_keras_run_matrix_and_pyplot(keras_run):
    matrices = keras_run["matrices"]
    assert len(matrices) == 3
    for matrix, names in matrices:
        assert names == CLASSES and matrix.shape == (3, 3)
        assert not matrix[1].any()  # class "b" is absent but keeps its row
        assert matrix.sum() == 2
    before, after, same_current = keras_run["figures"]
    assert after == before and same_current


class FakeKeras:
    """A Keras-like model whose fit history lacks chosen keys."""

    def __init__(self, keys):
        self.keys = keys
        self.fits = []

    def fit(self, *args, **kwargs):
        self.fits.append((args, kwargs))
        hist = type("History", (), {})()
        hist.history = {k: [0.5] for k in self.keys}
        return hist

    def predict(self, data, batch_size=None, verbose="auto"):
        assert verbose == 0
        return np.eye(3)[:len(data)]


class FakeModelObject:
    """Records the Keras conversion; the chain sends nothing."""

    def __init__(self):
        self.calls = []

    def keras(self, model, **kwargs):
        self.calls.append(("keras", kwargs))
        return self

    def inputs(self, array):
        self.calls.append(("inputs", array))
        return self

    def update(self):
        self.calls.append(("update",))
        return self


@pytest.mark.parametrize("model_name, path", [
    ("keras_model", "keras_model.onnx"), ("net", "net.onnx"),
    ("net.onnx", "net.onnx"), (None, None)])
def test_keras_conversion_and_fit_arguments(ctx, tmp_path, monkeypatch,
                                            model_name, path):
    monkeypatch.chdir(tmp_path)
    model, kmodel = FakeKeras(["accuracy", "val_accuracy", "loss",
                               "val_loss"]), FakeModelObject()
    dash = Dashboard(model, ctx, kmodel)
    data = np.arange(3 * 4, dtype=np.float64).reshape(3, 4)
    labels = [[0], [1], [2]]  # a column of labels is one label per sample
    assert dash.keras_training(data, labels, CLASSES, "CLASSIFICATION",
                               model_name, 0.25, 4, 2, 0) is model
    for args, kwargs in model.fits:
        assert args[0] is data and args[1] is labels
        assert kwargs == dict(batch_size=4, verbose=0, validation_split=0.25,
                              shuffle=True)
    assert [c[0] for c in kmodel.calls] == ["keras", "inputs", "update"] * 2
    conversion = kmodel.calls[0][1]
    assert conversion["output_path"] == path
    # A model that declares no inputs is converted with the data's.
    (spec,) = conversion["input_signature"]
    assert tuple(spec.shape) == (None, 4) and spec.dtype.name == "float32"
    for epoch in range(2):
        shown = kmodel.calls[3 * epoch + 1][1]
        assert shown.dtype == np.float32
        np.testing.assert_array_equal(shown, data[[epoch]])
    assert dash.True_positive == [0, 3, 3]
    assert dash.False_postive == [0, 0, 0]


@pytest.mark.parametrize("keys", [
    ["loss", "val_loss"], ["accuracy", "loss", "val_loss"],
    ["accuracy", "val_accuracy", "loss"]])
def test_missing_history_key_files_nothing_of_the_epoch(ctx, tmp_path,
                                                        monkeypatch, keys):
    # The key is missing part-way through the report: the entries the
    # epoch had added are taken back, its fit result with them.
    monkeypatch.chdir(tmp_path)
    dash = Dashboard(FakeKeras(keys), ctx, FakeModelObject())
    with pytest.raises(KeyError):
        dash.keras_training(np.zeros((2, 4)), [0, 1], CLASSES)
    assert dash.history == []
    for name in HISTORIES:
        assert len(getattr(dash, name)) == 1, name


class FailingModelObject(FakeModelObject):
    """Raises `error` at the conversion of epoch `at` (from 1)."""

    def __init__(self, error, at):
        super().__init__()
        self.error, self.at = error, at

    def keras(self, model, **kwargs):
        if sum(call[0] == "keras" for call in self.calls) + 1 == self.at:
            self.calls.append(("failed",))
            raise self.error
        return super().keras(model, **kwargs)


@pytest.mark.parametrize("error", [KeyboardInterrupt(), OSError(30, "ro")])
def test_keras_epoch_is_filed_whole_or_not_at_all(ctx, tmp_path, monkeypatch,
                                                  error):
    monkeypatch.chdir(tmp_path)
    model = FakeKeras(["accuracy", "val_accuracy", "loss", "val_loss"])
    dash = Dashboard(model, ctx, FailingModelObject(error, at=2))
    with pytest.raises(type(error)):
        dash.keras_training(np.zeros((3, 4)), [0, 1, 2], CLASSES, epochs=3)
    # Two fits ran; the first epoch is filed, the second not at all.
    assert len(model.fits) == 2 and len(dash.history) == 1
    for name in HISTORIES:
        assert len(getattr(dash, name)) == 2, name
    # A later run continues every list in step.
    dash.kmodel = FakeModelObject()
    dash.keras_training(np.zeros((3, 4)), [0, 1, 2], CLASSES, epochs=2)
    assert len(dash.history) == 3
    for name in HISTORIES:
        assert len(getattr(dash, name)) == 4, name


@pytest.mark.parametrize("labels", [
    [0, 1, 2], [[0], [1], [2]], np.eye(3), np.eye(3).tolist(),
    np.array([[0.7, 0.2, 0.1], [0.1, 0.8, 0.1], [0.0, 0.4, 0.6]]),
], ids=["ids", "column", "one-hot", "one-hot-lists", "rows"])
def test_labels_are_one_class_id_per_sample(ctx, tmp_path, monkeypatch,
                                            labels):
    monkeypatch.chdir(tmp_path)
    model = FakeKeras(["accuracy", "val_accuracy", "loss", "val_loss"])
    dash = Dashboard(model, ctx, FakeModelObject())
    dash.keras_training(np.zeros((3, 4)), labels, CLASSES, epochs=1)
    assert model.fits[0][0][1] is labels  # fit gets them as they came
    assert dash.True_positive == [0, 3] and dash.False_postive == [0, 0]


def tiny_keras(loss, metrics):
    keras = pytest.importorskip("keras")
    keras.utils.set_random_seed(0)
    net = keras.Sequential([keras.Input((4,)),
                            keras.layers.Dense(3, activation="softmax")])
    net.compile("sgd", loss, metrics=metrics)
    return net


@pytest.mark.parametrize("loss, metrics, split, missing", [
    ("categorical_crossentropy", ["accuracy"], 0.5, None),  # one-hot labels
    ("sparse_categorical_crossentropy", ["sparse_categorical_accuracy"], 0.5,
     r"'accuracy', 'val_accuracy'.*metrics=\[.accuracy.\]"),
    ("sparse_categorical_crossentropy", None, 0.5,
     r"'accuracy', 'val_accuracy'.*metrics=\[.accuracy.\]"),
    ("sparse_categorical_crossentropy", ["accuracy"], 0.0,
     "'val_accuracy', 'val_loss'.*validation_split"),
])
def test_history_keys_are_checked_before_training(ctx, engine, tmp_path,
                                                  monkeypatch, loss, metrics,
                                                  split, missing):
    monkeypatch.chdir(tmp_path)
    net, kmodel = tiny_keras(loss, metrics), FakeModelObject()
    dash = Dashboard(net, ctx, kmodel)
    built = len(engine.sends)
    ids = np.array([0, 1, 2, 0])
    labels = np.eye(3)[ids] if loss.startswith("categorical") else ids
    data = np.random.default_rng(0).random((4, 4))
    train = lambda: dash.keras_training(data, labels, CLASSES,  # noqa: E731
                                        validation_split=split, verbose=0)
    if missing is None:
        assert train() is net
        assert int(dash.True_positive[1] + dash.False_postive[1]) == 4
        return
    with pytest.raises(ValueError, match=missing):
        train()
    assert dash.history == [] and kmodel.calls == []  # no epoch ran
    assert len(engine.sends) == built  # not even the dials


def _batches():
    yield np.zeros((2, 4)), np.array([0, 1])


@pytest.mark.parametrize("data, data_id, refused", [
    (lambda tf: tf.data.Dataset.from_tensor_slices(
        (np.zeros((4, 4)), np.array([0, 1, 2, 0]))).batch(2), None, "data"),
    (lambda tf: _batches(), None, "data"),
    (lambda tf: np.zeros((4, 4)),
     lambda tf: tf.data.Dataset.from_tensor_slices([0, 1, 2, 0]), "data_id"),
], ids=["dataset", "generator", "labels-dataset"])
def test_keras_data_must_be_arrays(ctx, engine, tmp_path, monkeypatch, data,
                                   data_id, refused):
    tf = pytest.importorskip("tensorflow")
    monkeypatch.chdir(tmp_path)
    model = FakeKeras(["accuracy", "val_accuracy", "loss", "val_loss"])
    kmodel = FakeModelObject()
    dash = Dashboard(model, ctx, kmodel)
    built = len(engine.sends)
    with pytest.raises(TypeError, match=refused + " as a numpy array"):
        dash.keras_training(data(tf), data_id and data_id(tf), CLASSES)
    assert len(engine.sends) == built
    assert model.fits == [] and kmodel.calls == []


# -- PyTorch ------------------------------------------------------------------

class Criterion:
    """Cross-entropy that notes each training batch's loss and hits and
    each evaluation's loss and hits."""

    def __init__(self):
        self.train, self.test = [], []
        self.loss = torch.nn.CrossEntropyLoss()

    def __call__(self, output, target):
        loss = self.loss(output, target)
        record = self.train if torch.is_grad_enabled() else self.test
        record.append((loss.item(), output.detach().argmax(1), target))
        return loss


def tiny_net(seed=0):
    torch.manual_seed(seed)
    return torch.nn.Sequential(torch.nn.Flatten(), torch.nn.Linear(4, 3))


def loaders(batch_size=4, samples=9, drop_last=False):
    gen = torch.Generator().manual_seed(1)
    x = torch.randn(samples, 2, 2, generator=gen)
    y = torch.randint(0, 3, (samples,), generator=gen)
    train = torch.utils.data.DataLoader(
        torch.utils.data.TensorDataset(x, y), batch_size=batch_size,
        drop_last=drop_last)
    test = torch.utils.data.DataLoader(
        torch.utils.data.TensorDataset(x[:5], y[:5]), batch_size=2)
    return x, y, train, test


@pytest.fixture
def board(ctx, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return lambda net: Dashboard(net, ctx, ctx.model())


def expected_output(criterion, device="cpu"):
    losses = [loss for loss, _, _ in criterion.train]
    hits = sum(int((p == t).sum()) for _, p, t in criterion.train)
    seen = sum(len(t) for _, _, t in criterion.train)
    lines = ["\tTraining batch {} Loss: {:.6f}".format(i + 1, loss)
             for i, loss in enumerate(losses)]
    lines += ["Training set: Average loss: {:.6f}".format(
                  sum(losses) / len(losses)),
              "Training set: Average Accuracy: {:.6f}".format(hits / seen),
              "Training on {}".format(device)]
    for i in range(0, len(criterion.test), 3):  # three test batches a pass
        batches = criterion.test[i:i + 3]
        correct = sum(int((p == t).sum()) for _, p, t in batches)
        loss = sum(b[0] for b in batches) / len(batches)
        lines.append("Validation set: Average loss: {:.6f}, Accuracy: {}/{} "
                     "({:.0f}%)\n".format(loss, correct, 5,
                                          100.0 * correct / 5))
    return "\n".join(lines) + "\n"


def test_pytorch_run(board, ctx, engine, capsys):
    net = tiny_net()
    x, y, train, test = loaders()
    dash = board(net)
    matrices = record_matrices(dash)
    start = len(engine.sends)
    criterion = Criterion()
    optimizer = torch.optim.SGD(net.parameters(), lr=0.5)

    assert dash.pytorch_train("cpu", train, optimizer, 3, criterion, test,
                              CLASSES) is net
    assert capsys.readouterr().out == expected_output(criterion)
    assert not net.training
    assert onnx.load("pytorch_model").graph.node

    avg_loss = np.mean([loss for loss, _, _ in criterion.train])
    assert dash.loss == [0] + [pytest.approx(avg_loss)] * 3
    test_losses = [np.mean([b[0] for b in criterion.test[i:i + 3]])
                   for i in (0, 3, 6)]
    assert dash.val_loss == pytest.approx([0] + test_losses)
    # the pass's predictions and labels, in loader order, every epoch
    preds = torch.cat([p for _, p, _ in criterion.train]).numpy()
    labels = y.numpy()
    hits = int((preds == labels).sum())
    assert dash.True_positive == [0, hits, hits, hits]
    assert dash.accuracy == [1] + [pytest.approx(hits / 9)] * 3
    for matrix, names in matrices:
        np.testing.assert_array_equal(
            matrix, confusion_matrix(labels, preds, labels=range(3)))
        assert names == CLASSES

    sends = [s.envelope for s in engine.sends[start:]]
    assert [e.type for e in sends[:8]] == ["Chart"] * 7 + ["Load"]
    assert list(sends[7].filepath) == [STOP]
    histories = {n: getattr(dash, n) for n in HISTORIES}
    for epoch in range(3):
        model, *report = sends[8 + 15 * epoch: 8 + 15 * (epoch + 1)]
        assert model.type == "Onnx"
        assert model.onnx.onnx_filepath == os.path.abspath("pytorch_model")
        # the last batch holds one sample: it is shown every epoch
        np.testing.assert_array_equal(npy(model.onnx.np_bytes), x[8:9])
        check_report(report, dash, epoch, "Pytorch_",
                     {n: h[:epoch + 2] for n, h in histories.items()}, engine)
    assert len(sends) == 8 + 45
    assert list(engine.assets[dash.overfitting_panel.proto.id]) == [
        "forms/components/panel/animate_border.klv", STOP]

    # A second call trains on from here and continues every list.
    before = {n: list(getattr(dash, n)) for n in HISTORIES}
    x2, _, train2, _ = loaders(drop_last=True)
    criterion2 = Criterion()
    dash.pytorch_train("cpu", train2, optimizer, 2, criterion2, test, CLASSES,
                       model_name="again", opset_version=13)
    for name in HISTORIES:
        assert getattr(dash, name)[:4] == before[name], name
        assert len(getattr(dash, name)) == 6, name
    # accuracy over the 8 samples the loader yielded, not the 9 it holds
    hits2 = sum(int((p == t).sum()) for _, p, t in criterion2.train)
    assert dash.accuracy[4:] == [pytest.approx(hits2 / 8)] * 2
    assert onnx.load("again").opset_import[0].version == 13
    shown = [npy(s.envelope.onnx.np_bytes) for s in engine.sends
             if s.envelope.type == "Onnx"][-2:]
    for epoch, sample in zip((1, 2), shown):  # last batch: samples 4..7
        np.testing.assert_array_equal(sample, x2[[4 + epoch]])


def _fail_from(monkeypatch, owner, name, error, first_failing):
    """`owner.name` raising `error` from its `first_failing`-th call on
    (1 the first), or with "SIGINT", going on after a real Ctrl-C came;
    the list of calls."""
    real = getattr(owner, name)
    calls = []

    def failing(*args, **kwargs):
        calls.append(args[:1])
        if len(calls) >= first_failing:
            if error != "SIGINT":
                raise error
            os.kill(os.getpid(), signal.SIGINT)
        return real(*args, **kwargs)

    monkeypatch.setattr(owner, name, failing)
    return calls


READ_ONLY = OSError(30, "Read-only file system")


# A Ctrl-C at the second epoch's export; a working directory that takes
# no file (the first export fails); a picture of the second epoch that
# cannot be written (five pictures an epoch).
@pytest.mark.parametrize("failing, error, first_failing, filed", [
    ("export", KeyboardInterrupt(), 2, 1),
    ("export", "SIGINT", 2, 1),
    ("export", READ_ONLY, 1, 0),
    ("picture", READ_ONLY, 7, 1),
])
def test_pytorch_epoch_is_filed_whole_or_not_at_all(board, monkeypatch,
                                                    capsys, failing, error,
                                                    first_failing, filed):
    import kolvek._files as files

    net = tiny_net()
    _, _, train, test = loaders()
    dash = board(net)
    optimizer = torch.optim.SGD(net.parameters(), lr=0.5)
    with monkeypatch.context() as patch:
        calls = (_fail_from(patch, dash.kmodel, "torch", error, first_failing)
                 if failing == "export" else
                 _fail_from(patch, files, "write_whole", error, first_failing))
        with pytest.raises(KeyboardInterrupt if error == "SIGINT"
                           else type(error)):
            dash.pytorch_train("cpu", train, optimizer, 3, Criterion(), test,
                               CLASSES)
    assert len(calls) == first_failing
    for name in HISTORIES:
        assert len(getattr(dash, name)) == 1 + filed, name

    # A later run plots every list with one entry an epoch.
    plotted = []
    real = dash.metric_plots
    dash.metric_plots = lambda title, metric_1=[0], metric_2=[0]: (
        plotted.append((title, len(metric_1), len(metric_2))),
        real(title, metric_1, metric_2))[1]
    dash.pytorch_train("cpu", train, optimizer, 2, Criterion(), test,
                       CLASSES)
    for name in HISTORIES:
        assert len(getattr(dash, name)) == 3 + filed, name
    assert ("Pytorch_Loss", 3 + filed, 3 + filed) in plotted
    assert ("Pytorch_Accuracy", 3 + filed, 3 + filed) in plotted


def test_a_second_interrupt_does_not_split_the_take_back(board, monkeypatch):
    # A Ctrl-C after the first list was taken back: the others are too.
    from kolvek import dashboard

    real = dashboard._take_back
    takes = []

    def take_back(kept):
        takes.append(len(kept))
        if len(takes) == 1:
            real(kept[:1])
            raise KeyboardInterrupt
        real(kept)

    monkeypatch.setattr(dashboard, "_take_back", take_back)
    net = tiny_net()
    _, _, train, test = loaders()
    dash = board(net)
    optimizer = torch.optim.SGD(net.parameters(), lr=0.5)
    _fail_from(monkeypatch, dash.kmodel, "torch", OSError(30, "ro"), 2)
    with pytest.raises(KeyboardInterrupt) as raised:
        dash.pytorch_train("cpu", train, optimizer, 3, Criterion(), test,
                           CLASSES)
    assert isinstance(raised.value.__context__, OSError)
    assert len(takes) == 2
    for name in HISTORIES:
        assert len(getattr(dash, name)) == 2, name


def test_pytorch_empty_loader_trains_nothing(board, engine, capsys):
    net = tiny_net()
    weights = [p.detach().clone() for p in net.parameters()]
    _, _, _, test = loaders()
    dash = board(net)
    empty = torch.utils.data.DataLoader(
        torch.utils.data.TensorDataset(torch.zeros(0, 2, 2),
                                       torch.zeros(0, dtype=torch.long)))
    with pytest.raises(UnboundLocalError):
        dash.pytorch_train("cpu", empty, torch.optim.SGD(net.parameters(), 1),
                           2, Criterion(), test, CLASSES)
    assert capsys.readouterr().out == ""
    assert net.training
    assert all(torch.equal(a, b) for a, b in zip(weights, net.parameters()))
    assert list(engine.assets[dash.overfitting_panel.proto.id]) == [
        "forms/components/panel/animate_border.klv"]
    assert dash.loss == [0] and dash.val_loss == [0]


@pytest.mark.parametrize("loop", ["keras", "pytorch"])
@pytest.mark.parametrize("model_type, runs", [
    ("Classification", True), ("CLASSIFICATION", True),
    ("regression", False), (" classification", False)])
def test_classification_gate(board, engine, capsys, loop, model_type, runs):
    if loop == "keras":
        model = FakeKeras([])
        dash = board(model)
        start = len(engine.sends)
        result = dash.keras_training(np.zeros((2, 4)), [0, 1], CLASSES,
                                     model_type=model_type, epochs=0)
        assert result is (model if runs else None)
        assert model.fits == []
    else:
        model = tiny_net().eval()
        dash = board(model)
        start = len(engine.sends)
        _, _, train, test = loaders()
        result = dash.pytorch_train("cpu", train,
                                    torch.optim.SGD(model.parameters(), 0.1),
                                    0, Criterion(), test, CLASSES,
                                    model_type=model_type)
        assert result is model
        # no epoch ran: training mode when it trained, untouched when not
        assert model.training is runs
        assert ("Training on cpu" in capsys.readouterr().out) is runs
    types = [s.envelope.type for s in engine.sends[start:]]
    assert types == ((["Chart"] * 7 + (["Load"] if loop == "pytorch" else []))
                     if runs else [])


def test_widget_count_is_checked_before_training(board):
    net = tiny_net()
    dash = board(net)
    dash.metric_initialization = lambda: range(21)
    _, _, train, test = loaders()
    with pytest.raises(ValueError):
        dash.pytorch_train("cpu", train, None, 1, Criterion(), test, CLASSES)
    assert net.training
    dash.metric_initialization = lambda: range(23)
    with pytest.raises(ValueError):
        dash.keras_training(np.zeros((2, 4)), [0, 1], CLASSES)


# -- report stages --------------------------------------------------------------

@pytest.mark.parametrize("train, val, verdict", [
    (0.5, 0.3, "fine"), (0.3, 0.5, "fine"), (0.9, 0.7, "over"),
    (0.95, 0.70, "over"), (0.60, 0.85, "under"), (1, 0.7, "over"),
    (math.nan, 0.1, "fine"), (0.8, math.nan, "fine"),
    (np.float32(0.2), np.float64(0.9), "under")])
def test_fitting_verdict(board, engine, train, val, verdict):
    dash = board(None)
    dash.accuracy.append(train)
    dash.val_accuracy.append(val)
    start = len(engine.sends)
    dash._fitting_verdict()
    panel, text = [s.envelope for s in engine.sends[start:]]
    color, words = VERDICTS[verdict]
    assert panel.id == dash.overfitting_panel.proto.id
    assert vec(panel.panel.border_color) == list(color)
    assert text.text.str_text == words


@pytest.mark.parametrize("labels, preds, counts", [
    # FP, FN, TP, TN
    ([0, 1, 2, 1], [0, 2, 2, 1], [1, 0, 3, 0]),
    ([-1, 1, -1, 1], [-1, -1, 1, 1], [1, 1, 1, 1]),
    ([-1, 2], [2, -1], [1, 1, 0, 0]),
    ([3, 4, 5], [3, 4, 5], [0, 0, 3, 0]),
])
def test_outcome_counts(board, labels, preds, counts):
    dash = board(None)
    values = {"accuracy": 0.25, "val_accuracy": 0.75}
    dash._outcome_counts(np.array(labels), np.array(preds), values.get)
    assert [dash.False_postive[-1], dash.False_negative[-1],
            dash.True_positive[-1], dash.True_negative[-1]] == counts
    assert isinstance(dash.True_positive[-1], np.integer)
    assert dash.accuracy == [1, 0.25] and dash.val_accuracy == [1, 0.75]


@pytest.mark.parametrize("labels, preds, classes, matrix, names", [
    ([0, 1, 2, 2], [0, 2, 2, 1], CLASSES,
     [[1, 0, 0], [0, 0, 1], [0, 1, 1]], CLASSES),
    # an absent class keeps its row
    ([0, 2], [0, 2], CLASSES, [[1, 0, 0], [0, 0, 0], [0, 0, 1]], CLASSES),
    # ids past the names get rows named by their number
    ([0, 3], [1, 3], ["a", "b"],
     [[0, 1, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 1]],
     ["a", "b", "2", "3"]),
    # the negative class stays out of the matrix
    ([-1, 0, 1], [0, 0, -1], ["a", "b"], [[1, 0], [0, 0]], ["a", "b"]),
])
def test_epoch_scores(board, labels, preds, classes, matrix, names):
    dash = board(None)
    calls = record_matrices(dash)
    dash._epoch_scores(np.array(labels), np.array(preds), classes)
    share = np.mean(np.array(labels) == np.array(preds))
    assert dash.Presicion_score[-1] == pytest.approx(share)
    assert dash.Recall_score[-1] == pytest.approx(share)
    ((cm, got),) = calls
    np.testing.assert_array_equal(cm, matrix)
    assert got == names
    assert os.path.isfile("confusion_matrix.png")


# -- the engine process -------------------------------------------------------

def test_pytorch_run_on_the_engine_process(tmp_path, monkeypatch, capsys):
    from kolvek._engine.process import spawn

    monkeypatch.chdir(tmp_path)
    process = spawn()
    ctx = Context(process.address)
    try:
        net = tiny_net()
        _, _, train, test = loaders()
        dash = Dashboard(net, ctx, ctx.model())
        dash.pytorch_train("cpu", train, torch.optim.SGD(net.parameters(), 1),
                           2, Criterion(), test, CLASSES)
        scene = json.loads(ctx.socket.control("dump"))
    finally:
        ctx.close()
        process.stop()
    pictures = {os.path.basename(f): o for o in scene["objects"]
                for f in o["files"] if f.endswith(".png")}
    assert sorted(pictures) == sorted(
        ["Pytorch_Accuracy.png", "Pytorch_Loss.png", "Pytorch_Precision.png",
         "Pytorch_Recall.png", "confusion_matrix.png"])
    assert [o["panel_name"] for o in pictures.values()] and all(
        o["type"] == "Image" for o in pictures.values())
    assert all(o["missing_files"] == [] for o in scene["objects"])


# -- the main job -------------------------------------------------------------

def test_main_job(tmp_path, monkeypatch, capsys):
    import runpy

    monkeypatch.chdir(tmp_path)
    here = os.path.dirname(os.path.abspath(__file__))
    job = runpy.run_path(os.path.join(here, "..", "examples", "main_job.py"))
    job["main"](str(tmp_path / "out"))
    out = capsys.readouterr().out
    assert "engine scene:" in out and "MISSING" not in out
    for name in ["Pytorch_Accuracy.png", "Pytorch_Loss.png",
                 "Pytorch_Precision.png", "Pytorch_Recall.png",
                 "confusion_matrix.png", "classifier.onnx"]:
        assert (tmp_path / "out" / name).is_file()
        assert str(tmp_path / "out" / name) in out
