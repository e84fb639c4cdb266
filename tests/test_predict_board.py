"""Inference dashboard: its io-panel column and the PyTorch methods."""
import io
import json
import os
import subprocess
import sys

import numpy as np
import onnx
import pytest

torch = pytest.importorskip("torch")

from kolvek import Context  # noqa: E402
from kolvek._engine.process import spawn  # noqa: E402
from kolvek.predict_board import Predict_Board  # noqa: E402

torch.set_num_threads(1)

REMOVE = 2
TABLE = {"c%d" % k: k for k in range(10)}
GREEN = (0.6, 0.7, 0.24)
RED = (0.9, 0.3, 0.3)


def tiny_net(classes=10, head=()):
    torch.manual_seed(0)
    return torch.nn.Sequential(
        torch.nn.Conv2d(1, 2, 3), torch.nn.Flatten(),
        torch.nn.Linear(2 * 4 * 4, classes), *head)


@pytest.fixture(scope="module")
def net():
    return tiny_net()


def loader(count, batch_size, classes=10, **kwargs):
    gen = torch.Generator().manual_seed(0)
    x = torch.rand(count, 1, 6, 6, generator=gen)
    y = torch.randint(0, classes, (count,), generator=gen)
    dataset = torch.utils.data.TensorDataset(x, y)
    return torch.utils.data.DataLoader(dataset, batch_size=batch_size,
                                       **kwargs)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    # Exports land in the working directory.
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def board(ctx, net, workdir):
    return Predict_Board(net, ctx, ctx.model())


def show(board, batches=1, **kwargs):
    """One PyTorch display of a loader of `batches` full batches of 8."""
    return board.pytorch_inference("cpu", loader(8 * batches, 8),
                                   torch.nn.CrossEntropyLoss(), TABLE,
                                   **kwargs)


def npy(data):
    return np.load(io.BytesIO(data), allow_pickle=False)


def vec(v):
    return pytest.approx((v.x, v.y, v.z), abs=1e-6)


def kinds(sends):
    """(type, panel title or shown text) of each envelope."""
    out = []
    for sent in sends:
        env = sent.envelope
        member = env.WhichOneof("data")
        if member == "panel":
            out.append(("Panel", env.panel.name))
        elif member == "text":
            out.append(("Text", env.text.str_text))
        else:
            out.append((env.type, None))
    return out


# -- the column ---------------------------------------------------------------

def test_construction_sends_nothing(ctx, engine, net, monkeypatch):
    monkeypatch.delenv("TF_KERAS", raising=False)
    board = Predict_Board(net, ctx, ctx.model())
    assert engine.sends == []
    assert "TF_KERAS" not in os.environ
    assert board.panels_were_created is False
    assert board.all_images == [] and board.all_ktxt_1 == []
    assert not hasattr(board, "all_ktxt_input")


PANELS = {
    # title: width, height, screen_x, screen_y, background, border alpha,
    # border pixels (None: no border)
    "super_panel": (0.33, 1.0, 0.0, 0.0, "removed", None, None),
    "io_panel": (1.0, 0.2, 0.0, 0.8, "removed", None, None),
    "bar": (1.0, 0.175, 0.0, 0.825, (0.07, 0.07, 0.1), 0.1, 0.0),
    "input": (0.45, 0.825, 0.0, 0.0, (0.02, 0.02, 0.03), 0.2, 0.0),
    "output": (0.55, 0.825, 0.45, 0.0, (0.025, 0.02, 0.025), 0.2, 0.0),
}

TEXTS = [
    # shown text, position, font, colour (None: the gradient)
    ("PREDICTED", (-3.5, 2, 4), "roboto-mono-bold", (90 / 255, 90 / 255, 100 / 255)),
    (None, (-3.5, 1.5, 4), "roboto-mono-bold", None),
    (None, (-3.5, 1.0, 4), "roboto-mono", (120 / 255, 110 / 255, 100 / 255)),
    (None, (-3.5, 0.5, 4), "roboto-mono", (120 / 255, 110 / 255, 100 / 255)),
    (None, (-3.5, 0.0, 4), "roboto-mono", (120 / 255, 110 / 255, 100 / 255)),
    (None, (-3.5, -0.5, 4), "roboto-mono", (120 / 255, 110 / 255, 100 / 255)),
    ("TARGET", (2, 2, 4), "roboto-mono-bold", (90 / 255, 90 / 255, 100 / 255)),
    (None, (2, 1.5, 4), "roboto-mono-bold", (130 / 255, 130 / 255, 80 / 255)),
    ("#0", (-7.5, 0, 9), "roboto-mono", None),
]


def test_first_display_builds_the_column_second_reuses_it(board, engine):
    show(board)
    sends = list(engine.sends)
    assert [k[0] for k in kinds(sends)] == (
        ["Onnx"] + ["Panel"] * 5 + ["Image"] + ["Text"] * 9)
    panels = [s.envelope for s in sends[1:6]]
    assert [p.panel.name for p in panels] == list(PANELS)
    super_, io_panel, bar, input_, output = panels
    holder = {"super_panel": None, "io_panel": super_.id, "bar": io_panel.id,
              "input": io_panel.id, "output": io_panel.id}
    for env in panels:
        p = env.panel
        width, height, x, y, bg, alpha, border = PANELS[p.name]
        assert (p.width.value, p.height.value, p.screen_x.value,
                p.screen_y.value) == pytest.approx((width, height, x, y))
        if bg == "removed":
            assert p.bg_removed.value
        else:
            assert vec(p.bg_color) == bg
            assert p.border_alpha.value == pytest.approx(alpha)
            assert p.navigation.value == ""
        assert p.HasField("border_thickness") == (border is not None)
        if border is not None:
            assert p.border_thickness.value == border
        placed = env.panel_id.value if env.HasField("panel_id") else None
        assert placed == holder[p.name]
    assert vec(output.panel.camera.position) == (0, 0.75, 8.1)
    assert vec(output.panel.camera.aim) == (0, 0.75, 0)

    image = sends[6].envelope
    assert image.panel_id.value == input_.id
    texts = [s.envelope for s in sends[7:]]
    for env, (shown, position, font, color) in zip(texts, TEXTS):
        if shown is not None:
            assert env.text.str_text == shown
        assert vec(env.transformation["position"]) == position
        assert env.text.font.value == font
        assert env.text.font_size.value == pytest.approx(0.18)
        if color is not None:
            assert vec(env.text.color) == color
        assert not env.text.HasField("align")
    assert [e.panel_id.value for e in texts] == [output.id] * 8 + [bar.id]
    time_text = texts[-1].text
    assert not time_text.HasField("color")
    assert [vec(c) for c in time_text.gradient] == [
        (140 / 255, 140 / 255, 144 / 255), (180 / 255, 180 / 255, 190 / 255),
        (180 / 255, 180 / 255, 190 / 255)]
    assert (time_text.prefix.value, time_text.postfix.value,
            time_text.precision.value) == ("Debugging Model Input", "", 5)
    # The right-hand bar label is made and placed, never sent.
    assert board.all_ktxt_input[0].proto.id not in engine.objects
    assert board.all_ktxt_input[0].proto.text.prefix.value == "#"
    assert board.all_ktxt_input[0].proto.text.align.value == "right"

    del engine.sends[:]
    show(board)
    assert [k[0] for k in kinds(engine.sends)] == (
        ["Onnx", "Image"] + ["Text"] * 9)
    # The same objects, changed in place.
    assert len([o for o in engine.objects.values() if o.type == "Panel"]) == 5


def test_generate_stacks_io_panels_from_the_top(board, engine):
    board._generate_io_panels(3, 0.25)
    envs = [s.envelope for s in engine.sends]
    assert len(envs) == 13 and all(e.type == "Panel" for e in envs)
    io_panels = [e for e in envs if e.panel.name == "io_panel"]
    assert [e.panel.screen_y.value for e in io_panels] == [0.75, 0.5, 0.25]
    assert all(e.panel.height.value == 0.25 for e in io_panels)
    for name in ("all_panel_io", "all_ktxt_5", "all_images",
                 "all_ktxt_input", "all_time_ktxt"):
        assert len(getattr(board, name)) == 3
    # A direct call leaves the first-use flag to the displays.
    assert board.panels_were_created is False


def column_ids(board):
    return {o.proto.id for o in
            [board.super_panel] + board.all_panel_io + board.all_panel_bar
            + board.all_panel_input + board.all_panel_output
            + board.all_images + board.all_time_ktxt + board.all_ktxt_1
            + board.all_ktxt_5 + board.all_ktxt_target}


def test_delete_io_panels_takes_the_column_in_one_removal(board, engine):
    show(board)
    old = column_ids(board)
    old_super = board.super_panel.proto.id
    del engine.sends[:]
    board._delete_io_panels()
    assert [(s.envelope.id, s.envelope.opcode) for s in engine.sends] == [
        (old_super, REMOVE)]
    assert not old & set(engine.objects)
    assert board.panels_were_created is False and board.all_images == []
    assert board.super_panel.proto.id != old_super

    show(board)
    assert [k for k in kinds(engine.sends)[1:] if k[0] == "Panel"] == [
        ("Panel", name) for name in PANELS]
    assert column_ids(board) <= set(engine.objects)


def test_delete_io_panels_against_the_engine_process(net, workdir):
    proc = spawn()
    try:
        ctx = Context(proc.address)
        board = Predict_Board(net, ctx, ctx.model())
        show(board)
        column = column_ids(board)
        scene = json.loads(ctx.socket.control("dump"))
        assert column <= {o["id"] for o in scene["objects"]}
        board._delete_io_panels()
        scene = json.loads(ctx.socket.control("dump"))
        assert not column & {o["id"] for o in scene["objects"]}
        show(board)
        scene = json.loads(ctx.socket.control("dump"))
        assert column_ids(board) <= {o["id"] for o in scene["objects"]}
        ctx.close()
    finally:
        proc.stop()


# -- PyTorch display ------------------------------------------------------------

def onnx_sends(engine):
    return [s.envelope.onnx for s in engine.sends if s.envelope.type == "Onnx"]


def expected_lines(net, batch, position, table, sep=":"):
    """The five lines and the best key for one sample of a batch, from the
    net's output for the whole batch."""
    with torch.no_grad():
        prob = torch.softmax(net(batch), dim=1)[position].numpy()
    order = np.argsort(prob)[::-1]
    keys = list(table)
    lines = [keys[c] + sep + str(prob[c]) for c in order[:5]]
    return lines + [""] * (5 - len(lines)), keys[order[0]]


def shown(engine, board):
    """The texts of io panel 0 as the engine holds them, and its picture."""
    def text(lst):
        return engine.objects[lst[0].proto.id].state.text
    lines = [text(getattr(board, "all_ktxt_%d" % k)).str_text
             for k in range(1, 6)]
    image = engine.objects[board.all_images[0].proto.id].state.image
    return {"lines": lines,
            "color": vec(text(board.all_ktxt_1).color),
            "target": text(board.all_ktxt_target).str_text,
            "index": text(board.all_time_ktxt).str_text,
            "picture": npy(image.np_array[0])}


def test_pytorch_inference_over_a_short_last_batch(ctx, engine, net, workdir,
                                                   monkeypatch):
    # A stale export of another model lies where this one is exported to.
    ctx.model().torch(tiny_net(4), torch.rand(1, 1, 6, 6),
                      name="pytorch_model")
    board = Predict_Board(net, ctx, ctx.model())
    exports = []
    real_torch = board.kmodel.torch
    monkeypatch.setattr(board.kmodel, "torch",
                        lambda *a, **k: exports.append(k) or real_torch(*a, **k))
    data = loader(26, 8)                       # 8, 8, 8 and 2
    batches = [x for x, _ in data]
    targets = [y for _, y in data]

    assert board.pytorch_inference("cpu", data, torch.nn.CrossEntropyLoss(),
                                   TABLE, debug_data_index=3) is net

    assert len(exports) == 1
    graph = onnx.load("pytorch_model").graph
    assert graph.output[0].type.tensor_type.shape.dim[1].dim_value == 10
    sends = onnx_sends(engine)
    assert len(sends) == 3                     # full batches only
    assert sends[0].onnx_filepath == os.path.abspath("pytorch_model")
    assert [s.onnx_filepath for s in sends[1:]] == ["", ""]
    for payload, batch in zip(sends, batches):
        np.testing.assert_array_equal(npy(payload.np_bytes), batch[3:4].numpy())

    sample = batches[2][3]
    lines, best = expected_lines(net, batches[2], 3, TABLE)
    target = list(TABLE)[targets[2][3]]
    seen = shown(engine, board)
    assert seen["lines"] == lines
    assert seen["color"] == (GREEN if best == target else RED)
    assert seen["target"] == target and seen["index"] == "#3"
    np.testing.assert_array_equal(seen["picture"],
                                  sample.numpy().transpose(1, 2, 0))
    image = engine.objects[board.all_images[0].proto.id].state
    assert vec(image.transformation["scale"]) == (20, 20, 20)
    assert vec(image.transformation["position"]) == (-3, -5, -10)
    assert not net.training


def test_pytorch_inference_negative_index_counts_per_batch(board, engine):
    data = loader(26, 8)
    last = [x for x, _ in data][-1]
    board.pytorch_inference("cpu", data, torch.nn.CrossEntropyLoss(), TABLE,
                            debug_data_index=-1)
    assert len(onnx_sends(engine)) == 4
    np.testing.assert_array_equal(npy(onnx_sends(engine)[-1].np_bytes),
                                  last[1:2].numpy())
    seen = shown(engine, board)
    assert seen["index"] == "#-1"
    np.testing.assert_array_equal(seen["picture"],
                                  last[1].numpy().transpose(1, 2, 0))


@pytest.mark.parametrize("index", [8, -9])
def test_pytorch_inference_index_outside_the_first_batch(board, engine,
                                                         workdir, index):
    with pytest.raises(IndexError, match="debug_data_index"):
        show(board, debug_data_index=index)
    assert engine.sends == [] and os.listdir(workdir) == []
    assert board.panels_were_created is False


@pytest.mark.parametrize("head, own", [
    ((), False),
    ((torch.nn.Softmax(dim=1),), True),
])
def test_pytorch_inference_four_classes(ctx, engine, workdir, head, own):
    net = tiny_net(4, head)
    board = Predict_Board(net, ctx, ctx.model())
    table = {"cat": 0, "dog": 1, "bird": 2, "fish": 3}
    data = loader(8, 8, classes=4)
    x, y = next(iter(data))
    board.pytorch_inference("cpu", data, torch.nn.NLLLoss(), table)
    with torch.no_grad():
        out = net(x)[0]
        prob = (out if own else torch.softmax(out, dim=0)).numpy()
    order = np.argsort(prob)[::-1]
    lines = shown(engine, board)["lines"]
    assert lines == [list(table)[c] + ":" + str(prob[c]) for c in order] + [""]
    # The empty line is sent too, so nothing of an earlier sample stays.
    assert engine.objects[board.all_ktxt_5[0].proto.id].sends == 1


# -- PyTorch training -----------------------------------------------------------

def test_pytorch_train_prints_and_sends_every_epoch(board, engine, net,
                                                    capsys, workdir):
    net.train()
    train = loader(17, 8)                     # 8, 8 and a last batch of 1
    last = [x for x, _ in train][-1]
    optimizer = torch.optim.SGD(net.parameters(), lr=0.01)
    result = board.pytorch_train("cpu", train, optimizer, 3,
                                 torch.nn.CrossEntropyLoss(), loader(10, 5),
                                 None)
    assert result is net and not net.training
    lines = capsys.readouterr().out.split("\n")
    assert [line.split(" Loss")[0] for line in lines[:3]] == [
        "\tTraining batch %d" % k for k in (1, 2, 3)]
    assert lines[3].startswith("Training set: Average loss: ")
    assert lines[4].startswith("Training set: Average Accuracy: ")
    assert lines[5] == "Training on cpu"
    assert [line.split(" Average")[0] for line in lines[6:12:2]] == [
        "Validation set:"] * 3
    assert lines[7:12:2] == ["", "", ""] and lines[12:] == [""]
    sends = onnx_sends(engine)
    assert len(sends) == 3
    for payload in sends:
        assert payload.onnx_filepath == os.path.abspath("pytorch_model")
        np.testing.assert_array_equal(npy(payload.np_bytes), last.numpy())


def always_zero():
    """A net that predicts class 0 for every input."""
    net = tiny_net()
    with torch.no_grad():
        for p in net.parameters():
            p.zero_()
        net[-1].bias[0] = 5.0
    return net


def test_pytorch_train_accuracy_over_the_samples_seen(ctx, workdir, capsys):
    net = always_zero()
    board = Predict_Board(net, ctx, ctx.model())
    x = torch.rand(16, 1, 6, 6)
    y = torch.zeros(16, dtype=torch.long)
    dataset = torch.utils.data.TensorDataset(x, y)
    half = torch.utils.data.SubsetRandomSampler(range(8))

    def half_loader():
        return torch.utils.data.DataLoader(dataset, batch_size=4,
                                           sampler=half)

    optimizer = torch.optim.SGD(net.parameters(), lr=0.0)
    board.pytorch_train("cpu", half_loader(), optimizer, 1,
                        torch.nn.CrossEntropyLoss(), half_loader(), None)
    out = capsys.readouterr().out
    assert "Training set: Average Accuracy: 1.000000\n" in out
    assert "Accuracy: 8/8 (100%)\n" in out
    assert board.pytorch_test_loss("cpu", half_loader(),
                                   torch.nn.CrossEntropyLoss())[1] == 1.0


@pytest.mark.parametrize("model_type", ["detection", "regression"])
def test_pytorch_train_other_model_types(board, engine, net, capsys,
                                         model_type):
    net.train()

    class Untouchable:
        def __iter__(self):
            raise AssertionError("the loader was read")

    assert board.pytorch_train("cpu", Untouchable(), None, 2, None,
                               Untouchable(), None,
                               model_type=model_type) is net
    assert net.training and engine.sends == []
    assert capsys.readouterr().out == ""


def test_pytorch_train_empty_loader(board, capsys):
    with pytest.raises(UnboundLocalError):
        board.pytorch_train("cpu", [], None, 1, None, [], None)
    assert "Training set" not in capsys.readouterr().out


def test_module_loads_no_heavy_library():
    code = ("import sys, kolvek.predict_board; "
            "print(sorted({'torch', 'tensorflow', 'keras', 'matplotlib', "
            "'sklearn', 'onnx'} & set(sys.modules)))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True,
                         text=True, check=True).stdout
    assert out.strip() == "[]"
