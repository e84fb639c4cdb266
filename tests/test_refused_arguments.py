"""Refused arguments: a setter that refuses its input names the object, the
setter and the argument, and leaves the object as it was, so the next
`update()` gives the engine nothing new."""
import json
import math

import numpy as np
import pytest

from kolvek.proto import chart_wire, snapshot_wire
from kolvek.render.cubechart import CubeChart
from kolvek.render.dial import Dial
from kolvek.render.dotcloud import DotCloud
from kolvek.render.mesh import Mesh
from kolvek.render.numpy import Numpy
from kolvek.render.oldchart import OldChart
from kolvek.render.pie_graph import PieGraph
from kolvek.save import Save
from kolvek.snapshot import Snapshot

A = np.arange(6.0).reshape(2, 3)
SURROGATE = "bad \ud800 text"


def _text(ctx):
    return (ctx.text("hello").font("roboto-mono").font_size(0.3)
            .color((0.1, 0.2, 0.3)).align("left").chars_per_line(50)
            .gradient(color_list=((1, 0, 0), (0, 1, 0))))


def _panel(ctx):
    return ctx.panel("p", 0.5, 0.5).set_background_color((0.1, 0.1, 0.1))


def _chart(ctx):
    chart = ctx.chart("c")
    chart.metric(y=[1.0, 2.0], label="s")
    return chart.set_window(10)


def _model(ctx):
    return ctx.model().inputs(A)


# (object maker, the refused call, error, setter, argument)
CASES = [
    (_text, lambda t: t.color((0.5,)), ValueError, "color", "rgb"),
    (_text, lambda t: t.color((0.5, "x", 0)), TypeError, "color", "rgb"),
    (_text, lambda t: t.color(0.5), TypeError, "color", "rgb"),
    (_text, lambda t: t.gradient(color_list=((1, 0, 0), (0, 1))), ValueError,
     "gradient", "color_list[1]"),
    (_text, lambda t: t.gradient(color_list=5), TypeError, "gradient",
     "color_list"),
    (_text, lambda t: t.font(3), TypeError, "font", "name"),
    (_text, lambda t: t.font(SURROGATE), ValueError, "font", "name"),
    (_text, lambda t: t.font_size("big"), TypeError, "font_size", "size"),
    (_text, lambda t: t.font_size(np.array([1.0, 2.0])), TypeError,
     "font_size", "size"),
    (_text, lambda t: t.align(None), TypeError, "align", "a"),
    (_text, lambda t: t.chars_per_line(2 ** 40), ValueError, "chars_per_line",
     "n"),
    (_text, lambda t: t.chars_per_line(math.nan), TypeError,
     "chars_per_line", "n"),
    (_text, lambda t: t.precision("5"), TypeError, "precision", "n"),
    (_text, lambda t: t.text(None), TypeError, "text", "s"),
    (_text, lambda t: t.text(SURROGATE), ValueError, "text", "s"),
    (_text, lambda t: t.prefix(b"\xff"), ValueError, "prefix", "s"),
    (_text, lambda t: t.billboard(np.array([1, 2])), TypeError, "billboard",
     "flag"),
    (_text, lambda t: t.position("a", 0, 0), TypeError, "position", "x"),
    (_text, lambda t: t.scale(1, np.ones(2), 1), TypeError, "scale", "y"),
    (_text, lambda t: t.quaternion(0, 0, 0, None), TypeError, "quaternion",
     "w"),
    (_text, lambda t: t.send_to(5), TypeError, "send_to", "panel_kobj"),
    (_text, lambda t: t.set_name(None, 5), TypeError, "set_name", "name"),
    (_panel, lambda p: p.set_panel_name(5), TypeError, "set_panel_name",
     "name"),
    (_panel, lambda p: p.set_panel_name(SURROGATE), ValueError,
     "set_panel_name", "name"),
    (_panel, lambda p: p.set_width("wide"), TypeError, "set_width", "width"),
    (_panel, lambda p: p.set_height([1]), TypeError, "set_height", "height"),
    (_panel, lambda p: p.set_screen_X("0"), TypeError, "set_screen_X",
     "screen_x"),
    (_panel, lambda p: p.set_depth_order(None), TypeError, "set_depth_order",
     "priority"),
    (_panel, lambda p: p.set_navigation_mode(3), TypeError,
     "set_navigation_mode", "mode"),
    (_panel, lambda p: p.set_background_color((0.3, "x", 0)), TypeError,
     "set_background_color", "rgb"),
    (_panel, lambda p: p.set_background_color((0.3,)), ValueError,
     "set_background_color", "rgb"),
    (_panel, lambda p: p.set_background_gradient((1, 0, 0), (0, 1)),
     ValueError, "set_background_gradient", "top_right"),
    (_panel, lambda p: p.set_background_image(SURROGATE), ValueError,
     "set_background_image", "image_path"),
    (_panel, lambda p: p.set_background_alpha(None), TypeError,
     "set_background_alpha", "alpha"),
    (_panel, lambda p: p.set_border_color("red"), TypeError,
     "set_border_color", "rgb"),
    (_panel, lambda p: p.set_border_alpha("high"), TypeError,
     "set_border_alpha", "alpha"),
    (_panel, lambda p: p.border("thick"), TypeError, "border", "pixels"),
    (_panel, lambda p: p.dynamic(None), TypeError, "dynamic", "is_dynamic"),
    (_panel, lambda p: p.movable("yes"), TypeError, "movable", "movable"),
    (_panel, lambda p: p.set_camera((0, 0)), ValueError, "set_camera",
     "position"),
    (_panel, lambda p: p.set_camera((0, 0, 1), (1, None, 0)), TypeError,
     "set_camera", "aim"),
    (_panel, lambda p: p.content_brightness("x"), TypeError,
     "content_brightness", "intensity"),
    (_panel, lambda p: p.add_kobj(7), TypeError, "add_kobj", "kobj"),
    (_chart, lambda c: c.set_title(5), TypeError, "set_title", "chart_title"),
    (_chart, lambda c: c.set_title(SURROGATE), ValueError, "set_title",
     "chart_title"),
    (_chart, lambda c: c.set_type(None), TypeError, "set_type", "type"),
    (_chart, lambda c: c.set_domain(0, "x"), TypeError, "set_domain", "max"),
    (_chart, lambda c: c.set_range(np.zeros(2), 1), TypeError, "set_range",
     "min"),
    (_chart, lambda c: c.set_window(-1), ValueError, "set_window", "window"),
    (_chart, lambda c: c.set_window(2.5), TypeError, "set_window", "window"),
    (_chart, lambda c: c.set_attribute(["a", 5]), TypeError, "set_attribute",
     "attributes"),
    (_chart, lambda c: c.include_metrics(5), TypeError, "include_metrics",
     "metrics"),
    (_chart, lambda c: c.metric(label=5), TypeError, "metric", "label"),
    (OldChart, lambda o: o.points(["a"]), TypeError, "points", "points"),
    (OldChart, lambda o: o.points([1.0], append="no"), TypeError, "points",
     "append"),
    (OldChart, lambda o: o.color(0, "g", 0), TypeError, "color", "g"),
    (OldChart, lambda o: o.dimensions(1, "x"), TypeError, "dimensions",
     "data_range"),
    (OldChart, lambda o: o.set_labels_with_indices({"a": 1, "b": "x"}),
     TypeError, "set_labels_with_indices", "labels_with_indices_dict['b']"),
    (OldChart, lambda o: o.heightmap(2.5, 3), TypeError, "heightmap",
     "width"),
    (OldChart, lambda o: o.compress("yes"), TypeError, "compress",
     "compress"),
    (CubeChart, lambda c: c.set_points([1], ["y"], [2]), TypeError,
     "set_points", "y"),
    (CubeChart, lambda c: c.set_3Dpoints(np.ones((2, 2))), ValueError,
     "set_3Dpoints", "points"),
    (CubeChart, lambda c: c.wireframe(None), TypeError, "wireframe",
     "enable_wireframe"),
    (DotCloud, lambda d: d.obj(None), TypeError, "obj", "filepath"),
    (DotCloud, lambda d: d.obj(SURROGATE), ValueError, "obj", "filepath"),
    (DotCloud, lambda d: d.obj("a\0b"), ValueError, "obj", "filepath"),
    (DotCloud, lambda d: d.elevation_texture(5), TypeError,
     "elevation_texture", "filepath"),
    (DotCloud, lambda d: d.point_size("big"), TypeError, "point_size",
     "size"),
    (DotCloud, lambda d: d.point_is_circle(np.ones(2)), TypeError,
     "point_is_circle", "is_circle"),
    (Mesh, lambda m: m.highlight(1, 0, 0, "a"), TypeError, "highlight", "a"),
    (Mesh, lambda m: m.transparency("x"), TypeError, "transparency",
     "amount"),
    (PieGraph, lambda p: p.pielabels({"a": 1, "b": "x"}), TypeError,
     "pielabels", "pielabels['b']"),
    (PieGraph, lambda p: p.pielabels(None), TypeError, "pielabels",
     "pielabels"),
    (Dial, lambda d: d.set_max("3"), TypeError, "set_max", "max_value"),
    (Dial, lambda d: d.set_indicator_value(None), TypeError,
     "set_indicator_value", "current_value"),
    (Numpy, lambda n: n.update(data={"a": A}), TypeError, "update", "data"),
    (Numpy, lambda n: n.update(data=np.ma.masked_array(A)), TypeError,
     "update", "data"),
    (Numpy, lambda n: n.update(data="a.npy"), TypeError, "update", "data"),
    (Numpy, lambda n: n.update(filepath=5), TypeError, "update", "filepath"),
    (Numpy, lambda n: n.visualize("yes"), TypeError, "visualize", "viz"),
    (lambda ctx: ctx.image(A), lambda i: i.data(np.ma.masked_array(A)),
     TypeError, "data", "array"),
    (lambda ctx: ctx.image(A), lambda i: i.update(filepath=SURROGATE),
     ValueError, "update", "filepath"),
    (_model, lambda m: m.execute_model("yes"), TypeError, "execute_model",
     "execute_model"),
    (_model, lambda m: m.set_verbosity("error"), TypeError, "set_verbosity",
     "verbosity"),
    (_model, lambda m: m.inputs({"a": A, 5: A}), TypeError, "inputs",
     "inputs"),
    (_model, lambda m: m.xai_previews({"a": A, 5: A}, "gradcam"), TypeError,
     "xai_previews", "name_preview_pairs"),
]


def _make(ctx, maker):
    if isinstance(maker, type):
        return maker(ctx.socket)
    return maker(ctx)


def _saved(ctx, path):
    """The scene the engine holds, as its save writes it."""
    Save(ctx.socket, str(path))
    return list(snapshot_wire.Snapshot.FromString(path.read_bytes()).kobj_pack)


@pytest.mark.parametrize("maker, call, error, setter, argument", CASES)
def test_refused_argument_leaves_the_object_as_it_was(
        ctx, engine, tmp_path, maker, call, error, setter, argument):
    obj = _make(ctx, maker)
    # Twice: what an update without news sends is the reference.
    obj.update()
    obj.update()
    before = _saved(ctx, tmp_path / "before.klv")
    sends = len(engine.sends)
    obj._auto_update = True
    with pytest.raises(error) as info:
        call(obj)
    message = str(info.value)
    assert message.startswith(f"{type(obj).__name__}.{setter}: ")
    assert f"argument '{argument}'" in message and " got " in message
    assert len(engine.sends) == sends  # nothing sent by the refused call
    obj._auto_update = False
    obj.update()
    assert _saved(ctx, tmp_path / "after.klv") == before


def test_numpy_scalars_and_flat_arrays_are_taken(ctx, engine):
    panel = ctx.panel("p").dynamic(np.True_).set_width(np.float32(0.5))
    text = (ctx.text(np.float64(2.5)).chars_per_line(np.int32(5))
            .color(np.array([0.1, 0.2, 0.3])).position(np.float32(1), 2, 3))
    panel.update()
    text.update()
    sent_panel, sent_text = (s.envelope for s in engine.sends[-2:])
    assert sent_panel.panel.dynamic.value and sent_panel.panel.width.value == 0.5
    assert sent_text.text.num_text == 2.5
    assert sent_text.text.chars_per_line.value == 5
    assert sent_text.transformation["position"].x == 1


class TestCycles:
    def test_placements_that_make_a_cycle_are_refused(self, ctx):
        outer, middle, inner = (ctx.panel(n) for n in "omi")
        middle.send_to(outer).update()
        inner.send_to(middle)  # not sent yet: the client knows it anyway
        for child, parent in ((outer, inner), (outer, middle), (inner, inner),
                              (outer, outer)):
            placed = child.proto.panel_id.value if child.proto.HasField(
                "panel_id") else None
            with pytest.raises(ValueError, match=r"^Panel\.send_to: .*cycle"):
                child.send_to(parent)
            with pytest.raises(ValueError, match="cycle"):
                parent.add_kobj(child)
            assert (child.proto.panel_id.value if child.proto.HasField(
                "panel_id") else None) == placed
        # Moving a panel elsewhere ends the cycle risk that came with it.
        inner.send_to(outer)
        middle.send_to(inner).update()
        other = ctx.text("t").send_to(inner)
        other.send_to(middle)  # objects that are not above are fine

    def test_engine_keeps_the_placement_it_had(self, ctx):
        outer, inner = ctx.panel("o"), ctx.panel("i")
        inner.send_to(outer).update()
        outer.update()
        with pytest.raises(ValueError):
            outer.send_to(inner)
        outer.update()
        panels = {o["name"]: o["panel"]
                  for o in json.loads(ctx.socket.control("dump"))["objects"]}
        assert panels[inner.proto.name] == outer.proto.id
        assert panels[outer.proto.name] in (None, 0)


class TestChartSeries:
    """Series written as packed float32: the values protobuf itself keeps."""

    VALUES = [0.1, 1e300, -1e300, math.nan, 2 ** 60 + 1, 3, True,
              np.float32(0.7), 16777217, -0.0, 1e-45]

    @pytest.mark.filterwarnings("ignore:overflow encountered")
    @pytest.mark.parametrize("given", [
        lambda v: v,
        lambda v: np.array([float(x) for x in v]),
        lambda v: np.array([float(x) for x in v], dtype=np.float32),
        lambda v: np.array([2 ** 60 + 1, 3, -7, 16777217], dtype=np.int64),
        lambda v: np.arange(5, dtype=np.uint8),
        lambda v: np.arange(12.0)[::3],  # a strided view
    ])
    def test_points_are_what_protobuf_would_keep(self, ctx, engine, given):
        values = given(self.VALUES)
        chart = ctx.chart("c")
        series = chart.metric(x=values, label="s")
        series.append_values(y=values)
        chart.update()
        expected = chart_wire.Chart().metrics.add()
        expected.points_x.extend([float(v) for v in values])
        sent = engine.sends[-1].envelope.chart.metrics[0]
        for got in (sent.points_x, sent.points_y):
            assert np.array_equal(np.array(got, np.float32),
                                  np.array(expected.points_x, np.float32),
                                  equal_nan=True)
        assert sent.label == "s" and sent.color.random_color
        # What the snapshot record keeps is what was sent.
        assert chart.copy.chart.metrics[0] == sent

    def test_an_array_is_read_when_its_chart_is_sent(self, ctx, engine):
        chart = ctx.chart("c")
        values = np.ones(4, dtype=np.float32)
        series = chart.metric(label="s")
        series.append_values(y=values)
        values[:] = 5  # before the send: sent
        chart.update()
        sent = engine.sends[-1].envelope.chart.metrics[0]
        assert list(sent.points_y) == [5.0] * 4
        values[:] = 7  # after it: the records keep what went out
        assert chart.copy.chart.metrics[0] == sent
        recorder = Snapshot(None)
        recorder.capture({1: chart})
        assert recorder.proto.kobj_pack[0].chart.metrics[0] == sent
        chart.set_title("again").update()  # sent again: read again
        assert list(engine.sends[-1].envelope.chart.metrics[0].points_y) == [
            7.0] * 4

    def test_a_socket_taking_the_message_gets_the_entries(self):
        from kolvek.proto import kobj_wire
        from kolvek.render.chart import Chart

        class MessageSocket:
            def __init__(self):
                self.sent = []

            def add_to_q(self, message, debug=False):
                self.sent.append(kobj_wire.Kobj.FromString(
                    message.SerializeToString()))

        sock = MessageSocket()
        chart = Chart(sock, title="c")
        chart.metric(y=np.arange(3.0), label="s")
        chart.update()
        assert [list(m.points_y) for m in sock.sent[-1].chart.metrics] == [
            [0.0, 1.0, 2.0]]
        assert len(chart.proto.chart.metrics) == 0  # cleared after the send

    @pytest.mark.parametrize("series, argument", [
        (dict(y=["a"]), "y"),
        (dict(y=np.ones((2, 2))), "y"),
        (dict(x=[1.0, None]), "x"),
    ])
    def test_refused_points_name_the_series_argument(self, series, argument):
        from kolvek.render.metric import Metric
        with pytest.raises((TypeError, ValueError),
                           match=rf"^Metric\.__init__: argument '{argument}'"):
            Metric(**series)

    def test_a_series_that_cannot_be_sent_leaves_the_chart(self, ctx, engine):
        chart = ctx.chart("c")
        good = chart.metric(y=[1.0], label="good")
        bad = chart.metric(y=[2.0], label="bad")
        chart.update()
        sends = len(engine.sends)
        bad.points_Y = ["x"]
        bad._needs_update = True
        with pytest.raises(TypeError, match=r"^Chart\.update: argument "
                           "'points_Y of series 'bad''"):
            chart.update()
        assert len(engine.sends) == sends
        assert bad._needs_update and not good._needs_update
        bad.points_Y = [3.0]
        chart.update()
        assert [list(m.points_y) for m in
                engine.sends[-1].envelope.chart.metrics] == [[1.0], [3.0]]


def test_cubechart_takes_the_nested_list_its_docstring_shows(ctx, engine):
    grid = [[[0, 1, 2], [3, 4, 5]], [[6, 7, 8], [9, 10, 11]]]
    CubeChart(ctx.socket).set_3Dpoints(grid).update()
    CubeChart(ctx.socket).set_3Dpoints(np.array(grid)).update()
    first, second = (s.envelope.cubechart for s in engine.sends[-2:])
    assert list(first.points_X) == list(second.points_X) == [0, 6, 3, 9]
    assert list(first.points_Y) == [2, 8, 5, 11]
