"""The explain board's own scene: construction, status line, result blocks
and their grid, top-k rows, score arithmetic and the layer list."""
import subprocess
import sys

import numpy as np
import pytest
from onnx import TensorProto, helper

from kolvek import explain_board
from kolvek.explain_board import ExplainBoard
from kolvek.proto import opcode_wire

ASSET = "forms/components/xai_radio_buttons.klv"


def test_importing_loads_no_framework():
    code = ("import sys, kolvek.explain, kolvek.explain.torch, "
            "kolvek.explain.keras, kolvek.explain_board\n"
            "heavy = ('torch', 'tensorflow', 'keras', 'onnx', 'matplotlib', "
            "'sklearn', 'skimage', 'lime')\n"
            "print([m for m in heavy if m in sys.modules])")
    result = subprocess.run([sys.executable, "-c", code], check=True,
                            capture_output=True, text=True)
    assert result.stdout.strip() == "[]"


@pytest.fixture
def board(ctx):
    return ExplainBoard(object(), ctx)


def label(envelope):
    """What tells one send from another: a panel's name, a text, a path."""
    member = envelope.WhichOneof("data")
    if member == "panel":
        return envelope.panel.name
    if member == "text":
        return envelope.text.str_text
    if envelope.filepath:
        return envelope.filepath[0]
    return member


def position(envelope):
    vec = envelope.transformation["position"]
    return (round(vec.x, 4), round(vec.y, 4), round(vec.z, 4))


def sent_since(engine, start):
    return [s.envelope for s in engine.sends[start:]]


def test_construction_sends_the_screen_in_order(board, engine):
    sends = [s.envelope for s in engine.sends]
    rows = [""] * 10
    assert [label(e) for e in sends] == (
        ["xai_panel", "org_img_panel", "Input Image", "Label: ",
         "topk_panel"] + rows
        + ["Top Predictions", "explain_panel", "Model Explainability",
           "radio_panel", "Node Explainability (In-graph Visualization)",
           ASSET, "notification_panel", "Loading...",
           "Initializing Explain Board..."])
    ids = {name: getattr(board, name).proto.id
           for name in ("xai_panel", "org_img_panel", "topk_panel",
                        "explain_panel", "radio_panel", "notification_panel")}
    parents = [e.panel_id.value if e.HasField("panel_id") else None
               for e in sends]
    assert parents[:5] == [None, ids["xai_panel"], ids["org_img_panel"],
                           ids["org_img_panel"], ids["xai_panel"]]
    assert set(parents[5:16]) == {ids["topk_panel"]}
    assert parents[16:21] == [ids["xai_panel"], ids["explain_panel"],
                              ids["xai_panel"], ids["radio_panel"],
                              ids["radio_panel"]]
    assert parents[21:] == [None, ids["notification_panel"], None]

    # The rows: probability then class text, 1.2 apart from y = 2.
    heights = [2, 0.8, -0.4, -1.6, -2.8]
    for row, (prob, cls) in enumerate(zip(sends[5:15:2], sends[6:15:2])):
        assert position(prob) == (-3, heights[row], 0)
        assert position(cls) == (-1, heights[row], 0)
        assert prob.text.font_size.value == pytest.approx(0.3)
    assert [p.proto.id for pair in board.topk_list for p in pair] == [
        e.id for e in sends[5:15]]

    root, explain = sends[0].panel, sends[16].panel
    assert root.bg_color.z == pytest.approx(20 / 255) and root.bg_alpha.value == 1
    assert explain.navigation.value == "2d"
    assert (explain.camera.position.x, explain.camera.position.z) == (
        pytest.approx(2.5), pytest.approx(127))
    assert sends[2].text.align.value == "left"
    assert sends[3].text.font.value == "roboto-mono-bold"
    assert sends[19].text.chars_per_line.value == 50
    assert {k: list(v) for k, v in engine.assets.items()} == {ids["radio_panel"]: [ASSET]}
    # The picture and the model wait for a run; the status text is one
    # object sent twice.
    assert board.org_input_image.proto.id not in engine.objects
    assert board.kmodel.proto.id not in engine.objects
    assert sends[22].id == sends[23].id == board.ktxt_notification.proto.id
    assert (board.scale_factor, board.images, board.layer_list) == (60, {}, [])
    assert not hasattr(board, "algorithms")


def test_without_a_context_the_board_launches_one(ctx, monkeypatch):
    made = []

    class Fake:
        def __init__(self):
            made.append("new")

        def launch(self):
            made.append("launch")
            return ctx

    monkeypatch.setattr(explain_board.klv, "Context", Fake)
    board = ExplainBoard(object(), None)
    assert made == ["new", "launch"] and board.kcontext is ctx
    made.clear()
    ExplainBoard(object(), ctx)
    assert made == []


class TestNotificationLine:
    def test_refuses_other_types_and_sends_nothing(self, board, engine):
        start = len(engine.sends)
        with pytest.raises(TypeError, match="message must be str.*int"):
            board._set_notification_message(5)
        board._delete_notification_panel()
        start = len(engine.sends)
        with pytest.raises(TypeError, match="message"):
            board._set_notification_message(5)
        assert len(engine.sends) == start
        assert not hasattr(board, "notification_panel")

    def test_a_message_changes_only_the_text(self, board, engine):
        start = len(engine.sends)
        board._set_notification_message("working")
        board._set_notification_message(None)  # shown as the empty text
        sent = sent_since(engine, start)
        assert [label(e) for e in sent] == ["working", ""]
        assert {e.id for e in sent} == {board.ktxt_notification.proto.id}

    def test_delete_then_rebuild(self, board, engine):
        text_id = board.ktxt_notification.proto.id
        panel_id = board.notification_panel.proto.id
        start = len(engine.sends)
        assert board._delete_notification_panel() is None
        board._delete_notification_panel()
        sent = sent_since(engine, start)
        assert [(e.id, e.opcode) for e in sent] == [
            (text_id, opcode_wire.REMOVE), (panel_id, opcode_wire.REMOVE)]
        assert not hasattr(board, "ktxt_notification")

        start = len(engine.sends)
        board._set_notification_message("back")
        sent = sent_since(engine, start)
        assert [label(e) for e in sent] == [
            "notification_panel", "Loading...", "back"]
        assert board.notification_panel.proto.id not in (panel_id, text_id)

    def test_a_partial_line_is_removed_and_rebuilt(self, board, engine):
        old_panel = board.notification_panel.proto.id
        del board.ktxt_notification
        start = len(engine.sends)
        board._set_notification_message("again")
        sent = sent_since(engine, start)
        assert (sent[0].id, sent[0].opcode) == (old_panel, opcode_wire.REMOVE)
        assert [label(e) for e in sent[1:]] == [
            "notification_panel", "Loading...", "again"]

    @pytest.mark.parametrize("method, asset", [
        ("_start_notification_border_animation",
         "forms/components/panel/animate_border.klv"),
        ("_stop_notification_border_animation",
         "forms/components/panel/stop_animate_border.klv")])
    def test_border_animation_builds_the_line_first(self, board, engine,
                                                    method, asset):
        board._delete_notification_panel()
        assert getattr(board, method)() is None
        panel_id = board.notification_panel.proto.id
        assert list(engine.assets[panel_id]) == [asset]
        assert label(engine.sends[-1].envelope) == asset


def test_model_and_algorithm_settings(board):
    kmodel, layers = board.kmodel, board.layer_list
    board.set_model("other")
    board.set_algorithms(["vbp"])
    assert (board.model, board.algorithms) == ("other", ["vbp"])
    assert board.kmodel is kmodel and board.layer_list is layers


@pytest.mark.parametrize("x, expected", [
    ([[0, 0]], [[0.5, 0.5]]),
    ([[1, 2, 3], [5, 5, 5]], [[0.09003057, 0.24472847, 0.66524096],
                              [1 / 3, 1 / 3, 1 / 3]]),
    ([[1000.0, 0.0]], [[1.0, 0.0]]),          # no overflow to NaN
    ([[-1000.0, -1001.0]], [[0.7310586, 0.2689414]]),
])
def test_softmax(board, x, expected):
    result = board.softmax(np.array(x))
    assert result.shape == np.shape(x)
    assert np.allclose(result, expected)


def test_softmax_needs_rows(board):
    with pytest.raises(np.exceptions.AxisError):
        board.softmax(np.array([1.0, 2.0]))


@pytest.mark.parametrize("x, expected", [
    (np.array([2, 4, 6]), [0, 0.5, 1]),
    (np.array([[-1, 0], [1, 3]]), [[0, 0.25], [0.5, 1]]),
    (np.full((3, 2), 7.0, dtype=np.float32), np.zeros((3, 2))),  # constant
    (np.array([[[0, 255, 128]]], dtype=np.uint8), [[[0, 1, 128 / 255]]]),
    # Flat within float32 rounding of its size: constant, whatever the size.
    (np.float32(1.07e-12) + np.array([0, 1.08e-19], dtype=np.float32),
     [0, 0]),
    (np.array([123.456, 123.456 + 3e-5]), [0, 0]),
    (np.array([1e-12, 3e-12], dtype=np.float32), [0, 1]),  # small, not flat
    (np.array([-1.0, -1.0 + 1e-5]), [0, 1]),
])
def test_normalize(board, x, expected):
    result = board.normalize(x)
    assert np.allclose(result, expected) and not np.isnan(result).any()
    assert result.dtype == (np.float32 if x.dtype == np.float32 else np.float64)


class TestTopk:
    def rows(self, engine, start):
        sent = sent_since(engine, start)
        return [(label(e), (round(e.text.color.x, 2), round(e.text.color.y, 2)))
                for e in sent]

    def test_probabilities_shown_as_they_are(self, board, engine):
        start = len(engine.sends)
        outputs = np.array([[0.1, 0.0004, 0.6, 0.05, 0.2496, 0.0]],
                           dtype=np.float32)
        board._topk(outputs, {2: "cat", 0: "dog"}, 0)
        green, red = (0, 0.8), (0.8, 0.1)
        assert self.rows(engine, start) == [
            ("0.6", green), ("cat", green), ("0.25", green), ("Class 4", green),
            ("0.1", red), ("dog", red), ("0.05", green), ("Class 3", green),
            ("0.0", green), ("Class 1", green)]

    @pytest.mark.parametrize("first_row", [
        [2.0, 1.0, 0.0],      # logits
        [2.0, -1.0, 0.0],     # sums to 1, but no probability vector
    ])
    def test_other_rows_go_through_softmax(self, board, engine, first_row):
        start = len(engine.sends)
        board._topk(np.array([first_row]), None, None)
        shown = [name for name, _ in self.rows(engine, start)]
        p = np.exp(first_row) / np.exp(first_row).sum()
        best = np.argsort(p)[::-1]
        assert shown[:6] == [str(np.round(p[best[0]], 3)), f"Class {best[0]}",
                             str(np.round(p[best[1]], 3)), f"Class {best[1]}",
                             str(np.round(p[best[2]], 3)), f"Class {best[2]}"]
        # Fewer classes than rows: the rows below are sent blank.
        assert shown[6:] == ["", "", "", ""]

    def test_only_the_first_row_counts(self, board, engine):
        start = len(engine.sends)
        board._topk(np.array([[0.25, 0.75], [9.0, 1.0]]), ["a", "b"], 1)
        assert [n for n, _ in self.rows(engine, start)][:4] == [
            "0.75", "b", "0.25", "a"]


class TestBlocks:
    def test_grid_positions_and_sends(self, board, engine):
        for name in ("a", "b", "c"):
            board._build_block(name, np.zeros((2, 2)), name.upper(), 0.5)
        start = len(engine.sends)
        board._layout_xai()
        sent = sent_since(engine, start)
        assert [label(e) for e in sent] == [
            "A", "image", "B", "image", "C", "image"]
        assert [position(e) for e in sent] == [
            (-2.8, 2.3, 0), (-3.0, -0.8, 0), (4.0, 2.3, 0), (4.0, -0.8, 0),
            (-2.8, -1.2, 0), (-3.0, -4.3, 0)]
        explain_id = board.explain_panel.proto.id
        assert all(e.panel_id.value == explain_id for e in sent)
        assert sent[1].transformation["scale"].x == pytest.approx(0.5)
        # Sent again, in place: no membership, no scale the second time.
        start = len(engine.sends)
        board._layout_xai()
        again = sent_since(engine, start)
        assert [position(e) for e in again] == [position(e) for e in sent]
        assert not any(e.HasField("panel_id") for e in again)
        assert "scale" not in again[1].transformation

    def test_same_name_refreshes_in_place(self, board, engine):
        board._build_block("vbp", np.zeros((2, 2)))
        first = board.vbp
        start = len(engine.sends)
        board._build_block("vbp", np.ones((3, 3)), "Again", 0.9)
        assert len(engine.sends) == start  # building sends nothing
        assert board.vbp is first and len(board.images) == 1
        board._layout_xai()
        caption, image = sent_since(engine, start)
        assert caption.text.str_text == "Again"
        assert image.transformation["scale"].x == pytest.approx(0.11)
        assert engine.objects[image.id].state.image.np_array

    def test_empty_grid_sends_nothing_and_names_must_be_text(self, board,
                                                              engine):
        start = len(engine.sends)
        board._layout_xai()
        assert len(engine.sends) == start
        with pytest.raises(TypeError, match="attribute name must be string"):
            board._build_block(7, np.zeros((2, 2)))


def graph_bytes(nodes):
    model = helper.make_model(helper.make_graph(
        [helper.make_node(op, ["x"], ["y"], name=name) for op, name in nodes],
        "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])]))
    return model.SerializeToString()


NODES = [("Conv", "/conv/Conv"), ("Conv", "conv1"), ("Relu", "Conv_3_relu"),
         ("Conv", "model/conv2d/BiasAdd"), ("Conv", "model/conv2d/Conv2D"),
         ("Conv", "seq/conv2d_1/convolution"), ("Relu", ""), ("Relu", "")]


@pytest.mark.parametrize("predicate, expected", [
    (None, [name for _, name in NODES]),
    (explain_board._torch_conv, ["/conv/Conv", "model/conv2d/Conv2D"]),
    # Every Conv node, whatever the converter named it after.
    (explain_board._keras_conv, ["/conv/Conv", "conv1",
                                 "model/conv2d/BiasAdd", "model/conv2d/Conv2D",
                                 "seq/conv2d_1/convolution"]),
])
def test_layer_list(board, predicate, expected):
    board.kmodel.proto.onnx.onnx_bytes = graph_bytes(NODES)
    before = board.layer_list
    if predicate is None:
        board._populate_xai_layer_list()
    else:
        board._populate_xai_layer_list(predicate=predicate)
    assert board.layer_list == expected and before == []


def test_layer_list_reads_the_file_first_and_nothing_after_a_send(
        board, tmp_path):
    path = tmp_path / "m.onnx"
    path.write_bytes(graph_bytes([("Conv", "from_file")]))
    board.kmodel.proto.onnx.onnx_filepath = str(path)
    board.kmodel.proto.onnx.onnx_bytes = graph_bytes([("Conv", "from_bytes")])
    board._populate_xai_layer_list()
    assert board.layer_list == ["from_file"]
    board.kmodel.update()
    board._populate_xai_layer_list()
    assert board.layer_list == []
