"""Training dashboard: the evaluation pass and the per-sample Keras and
PyTorch prediction displays, on the engine double."""
import io
import warnings

import numpy as np
import onnx
import pytest

from kolvek import _board_rules as rules
from kolvek.dashboard import Dashboard

torch = pytest.importorskip("torch")
torch.set_num_threads(1)

NAMES = ["cat", "dog", "bird", "fox", "owl", "eel"]
PER_SAMPLE = ["Onnx", "Image"] + ["Text"] * 8


def npy(data):
    return np.load(io.BytesIO(data), allow_pickle=False)


@pytest.fixture
def board(ctx, engine_log, tmp_path, monkeypatch):
    """(dashboard factory, sends since the dashboard was built)."""
    monkeypatch.chdir(tmp_path)
    start = []

    def make(model):
        dash = Dashboard(model, ctx, ctx.model())
        start.append(len(engine_log()))
        return dash

    return make, lambda: engine_log()[start[-1]:]


def check_sample(sends, dash, first, target, color):
    """Ten sends of one sample: model, picture, headings, lines, target.

    Returns the five line texts."""
    assert [e.type for e in sends] == PER_SAMPLE
    model, picture, head, *texts = sends
    line_envs, output, target_env = texts[:5], texts[5], texts[6]
    assert picture.panel_id.value == dash.input_panel.proto.id
    assert vec(picture.transformation["position"]) == [-3, -5, -10]
    out_id = dash.output_panel.proto.id
    for env in [head] + texts:
        assert env.HasField("panel_id") is first
        if first:
            assert env.panel_id.value == out_id
    assert head.text.str_text == "PREDICTED"
    assert vec(line_envs[0].text.color) == list(color)
    assert output.text.str_text == "TARGET"
    field = target_env.text.WhichOneof("text_types")
    assert getattr(target_env.text, field) == target
    return [e.text.str_text for e in line_envs]


def vec(v):
    return pytest.approx([v.x, v.y, v.z])


# -- evaluation pass ----------------------------------------------------------

def test_pytorch_test_loss_evaluates_the_dashboard_model(board, capsys):
    make, _ = board
    net = torch.nn.Linear(2, 2).train()
    data = torch.utils.data.TensorDataset(torch.eye(2), torch.tensor([0, 1]))
    loss, acc = make(net).pytorch_test_loss(
        "cpu", torch.utils.data.DataLoader(data, batch_size=2),
        torch.nn.CrossEntropyLoss())
    expected = (net(torch.eye(2)).argmax(1) == torch.tensor([0, 1])).sum()
    assert acc == expected.item() / 2
    assert not net.training
    assert capsys.readouterr().out.startswith("Validation set: Average loss:")


# -- Keras --------------------------------------------------------------------

def keras_net(classes):
    keras = pytest.importorskip("keras")
    keras.utils.set_random_seed(classes)
    return keras.Sequential([
        keras.Input((6, 5, 1)), keras.layers.Flatten(),
        keras.layers.Dense(classes, activation="softmax")])


@pytest.fixture(scope="module")
def six_classes():
    return keras_net(6)


def test_keras_inference(board, six_classes, capfd):
    make, sent = board
    dash = make(six_classes)
    data = np.random.default_rng(1).uniform(0, 3, (3, 6, 5, 1))
    scores = [six_classes.predict_on_batch(data[[i]])[0] for i in range(3)]
    best = [int(np.argmax(s)) for s in scores]
    # integer keys; samples 0 and 2 are right, sample 1 wrong
    table = dict.fromkeys(range(10, 16))
    ids = [best[0], (best[1] + 1) % 6, best[2]]
    capfd.readouterr()

    assert dash.keras_inference(data, ids, table) is six_classes
    assert capfd.readouterr().out == ""
    sends = sent()
    assert len(sends) == 30
    assert onnx.load("keras_model.onnx").graph.node
    for i in range(3):
        chunk = sends[10 * i:10 * (i + 1)]
        order = np.argsort(scores[i])[::-1]
        lines = [f"{10 + c}: " + str(scores[i][c]) for c in order[:5]]
        color = rules.MATCH_COLOR if i != 1 else rules.MISS_COLOR
        assert check_sample(chunk, dash, i == 0, 10 + ids[i], color) == lines

        model, picture = chunk[:2]
        assert bool(model.onnx.onnx_bytes) is (i == 0)
        sample = npy(model.onnx.np_bytes)
        assert sample.dtype == np.float32 and sample.shape == (1, 6, 5, 1)
        shown = npy(picture.image.np_array[0])
        assert shown.dtype == np.float32 and shown.shape == (6, 5)
        np.testing.assert_allclose(shown, data[i, :, :, 0] / 255, rtol=1e-6)
        assert vec(picture.transformation["scale"]) == [24, 24, 24]


def test_keras_inference_with_four_classes(board, capfd):
    make, sent = board
    net = keras_net(4)
    data = np.zeros((1, 6, 5, 1))
    capfd.readouterr()
    make(net).keras_inference(data, [0], dict.fromkeys("abcd"),
                              model_name="net.onnx")
    assert capfd.readouterr().out == ""
    lines = [e.text.str_text for e in sent()[3:8]]
    assert all(": " in line for line in lines[:4]) and lines[4] == ""
    assert onnx.load("net.onnx").graph.node


def test_keras_inference_without_samples(board, six_classes):
    make, sent = board
    dash = make(six_classes)
    assert dash.keras_inference(np.zeros((0, 6, 5, 1)), [],
                                dict.fromkeys(NAMES)) is six_classes
    assert sent() == []


# -- PyTorch ------------------------------------------------------------------

def conv_net(classes):
    torch.manual_seed(classes)
    return torch.nn.Sequential(
        torch.nn.Conv2d(3, 2, 3), torch.nn.ReLU(), torch.nn.Flatten(),
        torch.nn.Linear(2 * 4 * 3, classes))


@pytest.fixture(scope="module")
def net():
    return conv_net(6)


def batches(n=8, classes=6):
    torch.manual_seed(7)
    x = torch.rand(n, 3, 6, 5)
    y = torch.arange(n) % classes
    return torch.utils.data.DataLoader(
        torch.utils.data.TensorDataset(x, y), batch_size=4), x, y


@pytest.mark.parametrize("stale", [False, True])
def test_pytorch_inference(board, net, stale):
    make, sent = board
    dash = make(net.train())
    if stale:
        with open("pytorch_model", "wb") as f:
            f.write(b"another model")
    loader, x, y = batches()
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        assert dash.pytorch_inference("cpu", loader, None,
                                      dict.fromkeys(NAMES)) is net
    assert not net.training and torch.is_grad_enabled()
    sends = sent()
    assert len(sends) == 81
    export = sends[0]
    assert export.type == "Onnx" and export.onnx.onnx_filepath
    np.testing.assert_array_equal(npy(export.onnx.np_bytes), x[[0]].numpy())
    graph = onnx.load("pytorch_model").graph
    assert [n.op_type for n in graph.node][0] == "Conv"

    with torch.no_grad():
        probs = torch.nn.functional.softmax(net(x), dim=1).numpy()
    for j in range(8):
        chunk = sends[1 + 10 * j:11 + 10 * j]
        order = np.argsort(probs[j])[::-1]
        color = (rules.MATCH_COLOR if order[0] == y[j] else rules.MISS_COLOR)
        shown = check_sample(chunk, dash, j == 0, NAMES[y[j]], color)
        # one sample alone may round its last bit apart from the batch
        assert [line.split(": ")[0] for line in shown] == [
            NAMES[c] for c in order[:5]]
        assert [float(line.split(": ")[1]) for line in shown] == (
            pytest.approx(probs[j][order[:5]], rel=1e-5))
        model, picture = chunk[:2]
        assert not model.onnx.onnx_filepath and not model.onnx.onnx_bytes
        np.testing.assert_array_equal(npy(model.onnx.np_bytes),
                                      x[[j]].numpy())
        np.testing.assert_array_equal(npy(picture.image.np_array[0]),
                                      x[j].permute(1, 2, 0).numpy())
        assert vec(picture.transformation["scale"]) == [20, 20, 20]


def test_pytorch_inference_one_output_and_a_results_file(board):
    # One output is the logit of class 1 of two.
    make, sent = board
    open("Pytorch_Results", "w").close()
    net = conv_net(1)
    loader, x, _ = batches(n=1, classes=1)
    make(net).pytorch_inference("cpu", loader, None, {"cat": 0, "dog": 1})
    with torch.no_grad():
        p = torch.sigmoid(net(x)).item()
    best, other = ("dog", "cat") if p > 0.5 else ("cat", "dog")
    sends = sent()
    assert len(sends) == 11
    lines = [e.text.str_text for e in sends[4:9]]
    assert [line.split(": ")[0] for line in lines[:2]] == [best, other]
    assert float(lines[0].split(": ")[1]) == pytest.approx(max(p, 1 - p))
    assert lines[2:] == ["", "", ""]
    color = rules.MATCH_COLOR if best == "cat" else rules.MISS_COLOR
    assert vec(sends[4].text.color) == list(color)


def test_pytorch_inference_ranks_a_models_own_probabilities(board):
    make, sent = board
    net = torch.nn.Sequential(conv_net(6), torch.nn.Softmax(dim=1))
    loader, x, _ = batches(n=1)
    make(net).pytorch_inference("cpu", loader, None, dict.fromkeys(NAMES))
    with torch.no_grad():
        best = net(x).max().item()
    name, value = sent()[4].text.str_text.split(": ")
    assert float(value) == pytest.approx(best, rel=1e-6)
