"""A library of an extra that is not installed: every public operation
that needs one names it and the extra to install before anything is
trained, written or sent."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from kolvek._extras import EXTRAS, MissingExtra, require

torch = pytest.importorskip("torch")
torch.set_num_threads(1)


def test_require_names_the_libraries_and_their_extras(monkeypatch):
    require("call", models=("torch", "onnx"), dashboard=("matplotlib",))
    monkeypatch.setitem(sys.modules, "sklearn", None)
    monkeypatch.setitem(sys.modules, "tf2onnx", None)
    with pytest.raises(MissingExtra) as raised:
        require("call", models=("torch", "tf2onnx"),
                dashboard=("matplotlib", "sklearn"))
    assert str(raised.value) == (
        "call needs tf2onnx, scikit-learn, which the 'models' extra and the "
        "'dashboard' extra bring: pip install \"kolvek[models,dashboard]\"")
    assert isinstance(raised.value, ModuleNotFoundError)
    assert raised.value.name == "tf2onnx"
    with pytest.raises(MissingExtra, match=r"^call needs "
                       r"surely_not_a_library, which the 'explain' extra "
                       r"brings: pip install \"kolvek\[explain\]\"$"):
        require("call", explain=("PIL", "skimage", "surely_not_a_library"))


def test_extras_are_the_ones_the_package_declares():
    import tomllib

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(root, "pyproject.toml"), "rb") as f:
        declared = tomllib.load(f)["project"]["optional-dependencies"]
    names = {"tensorflow-cpu": "tensorflow", "scikit-learn": "sklearn",
             "Pillow": "PIL", "scikit-image": "skimage"}
    for extra, libraries in EXTRAS.items():
        requirements = [r.split(">")[0].split("=")[0].split("<")[0]
                        for r in declared[extra]]
        assert set(libraries) == {names.get(r, r) for r in requirements}


# -- every public operation that needs an extra -----------------------------

def tiny_net():
    torch.manual_seed(0)
    return torch.nn.Sequential(torch.nn.Flatten(), torch.nn.Linear(4, 3))


def loader():
    gen = torch.Generator().manual_seed(1)
    data = torch.utils.data.TensorDataset(
        torch.randn(6, 2, 2, generator=gen),
        torch.randint(0, 3, (6,), generator=gen))
    return torch.utils.data.DataLoader(data, batch_size=3)


class FakeKeras:
    """Nothing of it may be called before the check."""

    def __getattr__(self, name):
        raise AssertionError(f"{name} used before the check")


def dashboard(ctx, net):
    from kolvek.dashboard import Dashboard
    return Dashboard(net, ctx, ctx.model())


def predict_board(ctx, net):
    from kolvek.predict_board import Predict_Board
    return Predict_Board(net, ctx, ctx.model())


def explain_board(ctx, net):
    from kolvek.explain_board import ExplainBoard
    return ExplainBoard(net, ctx)


SGD = lambda net: torch.optim.SGD(net.parameters(), 0.5)  # noqa: E731
CE = torch.nn.CrossEntropyLoss()
PICTURE = np.zeros((3, 2, 2), np.float32)

CALLS = [
    # what is made, the call, the library made unimportable, its extra
    (dashboard, lambda b, n: b.pytorch_train("cpu", loader(), SGD(n), 2, CE,
                                             loader(), "abc"),
     "sklearn", "dashboard"),
    (dashboard, lambda b, n: b.pytorch_train("cpu", loader(), SGD(n), 2, CE,
                                             loader(), "abc"),
     "onnx", "models"),
    (dashboard, lambda b, n: b.pytorch_inference("cpu", loader(), CE,
                                                 dict.fromkeys("abc")),
     "onnx", "models"),
    (dashboard, lambda b, n: b.pytorch_test_loss("cpu", loader(), CE),
     "torch", "models"),
    (dashboard, lambda b, n: b.plot_confusion_matrix(np.eye(2, dtype=int),
                                                     "ab"),
     "matplotlib", "dashboard"),
    (dashboard, lambda b, n: b.metric_plots("Pytorch_Loss", [0, 1]),
     "matplotlib", "dashboard"),
    (dashboard, lambda b, n: b.keras_training(np.zeros((2, 4)), [0, 1],
                                              "abc"),
     "sklearn", "dashboard"),
    (dashboard, lambda b, n: b.keras_inference(np.zeros((2, 4)), [0, 1],
                                               dict.fromkeys("abc")),
     "tf2onnx", "models"),
    (predict_board, lambda b, n: b.pytorch_train("cpu", loader(), SGD(n), 1,
                                                 CE, loader(), "abc"),
     "onnx", "models"),
    (predict_board, lambda b, n: b.keras_training(np.zeros((2, 4)), [0, 1],
                                                  "abc"),
     "tf2onnx", "models"),
    (predict_board, lambda b, n: b.keras_inference(np.zeros((2, 4)), [0, 1],
                                                   dict.fromkeys("abc")),
     "tensorflow", "models"),
    (predict_board, lambda b, n: b.pytorch_inference("cpu", loader(), CE,
                                                     dict.fromkeys("abc")),
     "onnx", "models"),
    (explain_board, lambda b, n: b.explain_torch(PICTURE), "PIL", "explain"),
    (explain_board, lambda b, n: b.explain_torch(PICTURE), "skimage",
     "explain"),
    (explain_board, lambda b, n: b.explain_torch(PICTURE), "onnx", "models"),
    (explain_board, lambda b, n: b.explain_keras("picture.png"), "PIL",
     "explain"),
    (explain_board, lambda b, n: b.explain_keras(np.zeros((2, 2, 3))),
     "tf2onnx", "models"),
    (lambda ctx, net: ctx.model(),
     lambda m, n: m.torch(n, torch.zeros(1, 2, 2), name=None),
     "onnx", "models"),
    (lambda ctx, net: ctx.model(), lambda m, n: m.keras(FakeKeras()),
     "tf2onnx", "models"),
    (lambda ctx, net: ctx.model(),
     lambda m, n: m.tensorflow(None, ["x:0"], ["y:0"]),
     "tf2onnx", "models"),
]


@pytest.mark.parametrize("make, call, library, extra", CALLS)
def test_refused_before_anything_is_done(ctx, engine, tmp_path, monkeypatch,
                                         make, call, library, extra):
    monkeypatch.chdir(tmp_path)
    uses_keras = "keras" in call.__code__.co_names
    net = FakeKeras() if uses_keras else tiny_net()
    made = make(ctx, net)
    weights = ([p.detach().clone() for p in net.parameters()]
               if isinstance(net, torch.nn.Module) else [])
    sent = len(engine.sends)
    monkeypatch.setitem(sys.modules, library, None)
    with pytest.raises(MissingExtra, match=rf"'{extra}' extra") as raised:
        call(made, net)
    assert raised.value.name == library
    assert len(engine.sends) == sent
    assert os.listdir(tmp_path) == []
    if weights:
        assert all(torch.equal(a, b)
                   for a, b in zip(weights, net.parameters()))


def test_only_what_a_call_needs_is_asked_for(ctx, engine, tmp_path,
                                            monkeypatch, capsys):
    from kolvek.explain.TsneView import TsneView
    from kolvek.explain.tsne import tsne
    from kolvek.tap_node_outputs import tap_node_outputs

    monkeypatch.chdir(tmp_path)
    # No epochs: nothing exported, scored or drawn.
    monkeypatch.setitem(sys.modules, "sklearn", None)
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    net = tiny_net()
    assert dashboard(ctx, net).pytorch_train("cpu", loader(), SGD(net), 0,
                                             CE, loader(), "abc") is net
    # Maps without LIME need no superpixels.
    monkeypatch.setitem(sys.modules, "skimage", None)
    board = explain_board(ctx, torch.nn.Sequential(
        torch.nn.Conv2d(3, 2, 1), torch.nn.Flatten(), torch.nn.Linear(8, 3)))
    board.explain_torch(PICTURE, algorithms=["vbp"])
    assert board.ktxt_notification.proto.text.str_text == "XAI done!"

    for call in (lambda: TsneView(np.zeros((4, 2))).tsne_fig(),
                 lambda: tsne.tsne(np.zeros((4, 2)))):
        with pytest.raises(MissingExtra, match="'explain' extra"):
            call()
    monkeypatch.setitem(sys.modules, "onnx", None)
    with pytest.raises(MissingExtra, match="'models' extra"):
        tap_node_outputs("model.onnx", False)


def test_attribution_functions_name_the_extra():
    # A fresh process: the framework has never been imported.
    code = textwrap.dedent("""
        import sys
        sys.modules["torch"] = None
        import kolvek.explain.torch as xt
        try:
            xt.vanilla_backprop
        except ModuleNotFoundError as error:
            print(type(error).__name__, error)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True,
                         text=True, check=True).stdout
    assert out.strip() == (
        "MissingExtra kolvek.explain.torch.vanilla_backprop needs torch, "
        "which the 'models' extra brings: pip install \"kolvek[models]\"")


def test_training_without_the_dashboard_extra(tmp_path):
    # The libraries unimportable from the start, as where they are not
    # installed: refused before the pass, the export or any send.
    code = textwrap.dedent("""
        import os, sys
        sys.modules["sklearn"] = sys.modules["matplotlib"] = None
        import torch
        torch.set_num_threads(1)
        from kolvek import Context
        from kolvek.dashboard import Dashboard
        torch.manual_seed(0)
        net = torch.nn.Sequential(torch.nn.Flatten(), torch.nn.Linear(4, 3))
        data = torch.utils.data.DataLoader(torch.utils.data.TensorDataset(
            torch.randn(6, 2, 2), torch.randint(0, 3, (6,))), batch_size=3)
        ctx = Context()
        board = Dashboard(net, ctx, ctx.model())
        sent = len(ctx.socket.transport.sends)
        before = [p.detach().clone() for p in net.parameters()]
        try:
            board.pytorch_train("cpu", data, torch.optim.SGD(
                net.parameters(), 0.5), 2, torch.nn.CrossEntropyLoss(),
                data, "abc")
        except ModuleNotFoundError as error:
            print(error)
        print(len(ctx.socket.transport.sends) - sent, os.listdir("."),
              all(torch.equal(a, b) for a, b in zip(before,
                                                     net.parameters())))
    """)
    env = dict(os.environ, KOLVEK_ENGINE="local")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True,
                         text=True, check=True, cwd=tmp_path,
                         env=env).stdout
    assert out.splitlines() == [
        "pytorch_train needs matplotlib, scikit-learn, which the "
        "'dashboard' extra brings: pip install \"kolvek[dashboard]\"",
        "0 [] True"]


@pytest.mark.parametrize("call, library", [
    (lambda: __import__("kolvek.explain.torch", fromlist=["x"]).lime_image(
        tiny_net(), None, 0), "skimage"),
    (lambda: __import__("kolvek.explain.keras", fromlist=["x"])
     .keras_superpixel(FakeKeras(), np.zeros((4, 4, 3))), "skimage"),
    (lambda: __import__("kolvek.explain.keras.keras_helpers", fromlist=["x"])
     .show_image(np.zeros((2, 2)), "."), "matplotlib"),
    (lambda: __import__("kolvek.explain.keras.keras_helpers", fromlist=["x"])
     .load_image("picture.png"), "PIL"),
])
def test_explain_helpers_name_the_extra(monkeypatch, call, library):
    monkeypatch.setitem(sys.modules, library, None)
    with pytest.raises(MissingExtra, match="'explain' extra") as raised:
        call()
    assert raised.value.name == library
