"""Charts with metric series, the legacy chart, 3-D point charts, pies and dials."""
import numpy as np
import pytest

from kolvek.proto import opcode_wire
from kolvek.render.chart import Chart
from kolvek.render.cubechart import CubeChart
from kolvek.render.dial import Dial
from kolvek.render.kobj import Kobj
from kolvek.render.dotcloud import DotCloud
from kolvek.render.mesh import Mesh
from kolvek.render.metric import Metric
from kolvek.render.oldchart import OldChart
from kolvek.render.pie_graph import PieGraph


def entries(envelope):
    return [(list(e.points_x), list(e.points_y), e.label) for e in envelope.chart.metrics]


# ---------------------------------------------------------------- Chart


def test_chart_sends_only_when_it_or_a_series_changed(ctx, engine_log):
    chart = ctx.chart("ACC", domain=[0.0, 10.0], range=[0.0, 1.0])
    assert isinstance(chart, Chart)
    a, b, c = (chart.metric(label=n) for n in ("a", "b", "c"))
    a.append_values(y=[0.1, 0.2])
    b.append_values(y=[0.5])
    chart.update()
    (env,) = engine_log()
    assert env.type == "Chart" and env.chart.title == "ACC"
    assert (env.chart.domain.max, env.chart.range.max) == (10.0, 1.0)
    assert [e.label for e in env.chart.metrics] == ["a", "b", "c"]
    assert list(env.chart.metrics[0].points_y) == pytest.approx([0.1, 0.2])
    assert len(chart.proto.chart.metrics) == 0  # one-shot

    assert chart.update() is chart
    assert len(engine_log()) == 1

    b.append_values(y=[0.5, 0.75])
    chart.update()
    log = engine_log()
    assert len(log) == 2
    # Every send carries every series once, in registry order, in full.
    assert entries(log[1]) == [([], pytest.approx([0.1, 0.2]), "a"),
                               ([], [0.5, 0.75], "b"), ([], [], "c")]
    assert log[1].chart.title == "ACC"  # persistent settings go again


def test_chart_defaults_and_persistent_fields(ctx, engine_log):
    chart = Chart(ctx.socket)
    chart.update()
    chart.update()
    (env,) = engine_log()
    p = env.chart
    assert (p.title, p.visual_type, list(p.attributes), len(p.metrics)) == ("", "Line", [], 0)
    assert (p.domain.min, p.domain.max, p.range.min, p.range.max) == (0.0, 1.0, 0.0, 1.0)
    assert p.WhichOneof("data") is None
    assert (chart.title, chart.type, chart.domain, chart.range) == ("", "Line", [0.0, 1.0], [0.0, 1.0])

    chart.set_type("Bar").set_attribute(["wireframe"]).set_window(7).update()
    chart.set_title("t").update()
    last = engine_log()[-1].chart
    assert (last.title, last.visual_type, list(last.attributes)) == ("t", "Bar", ["wireframe"])
    assert last.sequential_window.value == 7


@pytest.mark.parametrize("steps, labels", [
    ("ctor", ["a", "b"]),
    ("metric-then-include", ["a"]),
    ("replace-with-1", ["b"]),
    ("include-empty-keeps", ["a", "b"]),
    ("reenter-keeps-place", ["a", "b"]),
])
def test_chart_registry(ctx, engine_log, steps, labels):
    a, b = Metric(label="a"), Metric(label="b")
    if steps == "ctor":
        chart = Chart(ctx.socket, metrics=[a, b])
    else:
        chart = Chart(ctx.socket)
        if steps == "metric-then-include":
            a = chart.metric(label="a")
            chart.include_metrics([a])
        else:
            chart.include_metrics([a, b])
            chart.update()
            if steps == "replace-with-1":
                chart.include_metrics([b], append=1)
            elif steps == "include-empty-keeps":
                chart.include_metrics([])  # still marks the chart changed
            else:
                chart.include_metrics([b, a])
    chart.update()
    assert [e.label for e in engine_log()[-1].chart.metrics] == labels


@pytest.mark.parametrize("colour, vector, random", [
    (None, None, True),
    ((1, 1.0, 0.5, 0.0), None, True),        # 1 is not the boolean true
    ((True, 1.0, 0.5, 0.0), (1.0, 0.5, 0.0), False),
])
def test_chart_series_colour(ctx, engine_log, colour, vector, random):
    chart = Chart(ctx.socket)
    s = chart.metric(label="s")
    if colour:
        s.has_color, s.r, s.g, s.b = colour
    chart.update()
    col = engine_log()[-1].chart.metrics[0].color
    assert col.random_color is random
    assert col.HasField("vector") is (vector is not None)
    if vector:
        assert (col.vector.x, col.vector.y, col.vector.z) == vector


def test_chart_series_set_color_and_flags(ctx, engine_log):
    chart = Chart(ctx.socket)
    s = chart.metric(x=[1, 2], y=[3, 4], label="s", attributes=["t"])
    assert (s.points_X, s.points_Y, s.points_Z) == ([1, 2], [3, 4], [])
    assert s.has_color is False
    chart.update()
    assert s._needs_update is False
    s.set_color(0.0, 1.0, 0.0)
    assert s.has_color is True and s._needs_update is True
    chart.update()
    e = engine_log()[-1].chart.metrics[0]
    assert (list(e.points_x), list(e.attributes)) == ([1.0, 2.0], ["t"])
    assert (e.color.vector.y, e.color.random_color) == (1.0, False)


@pytest.mark.parametrize("calls, window", [
    ([(10, True), (20,)], ("sequential_window", 20)),
    ([(20,), (10, True)], ("sparse_window", 10)),
    ([(30, None)], None),
    ([(30, 1)], None),
])
def test_chart_window(ctx, engine_log, calls, window):
    chart = Chart(ctx.socket)
    chart.update()
    for args in calls:
        chart.set_window(*args)
    chart.update()  # every call marks the chart changed
    sent = engine_log()[-1].chart
    assert len(engine_log()) == 2
    if window is None:
        assert sent.WhichOneof("data") is None
    else:
        assert sent.WhichOneof("data") == window[0]
        assert getattr(sent, window[0]).value == window[1]


@pytest.mark.parametrize("calls, tags", [
    ([(["wireframe"],), (["wireframe"],)], ["wireframe", "wireframe"]),
    ([(["a", "b"],), ([], True)], []),
    ([(["a"],), (["b"], 1)], ["a", "b"]),
])
def test_chart_attributes_accumulate(ctx, calls, tags):
    chart = Chart(ctx.socket)
    for args in calls:
        chart.set_attribute(*args)
    assert list(chart.proto.chart.attributes) == tags


def test_chart_base_settings_wait_for_a_change(ctx, engine_log):
    chart = Chart(ctx.socket)
    chart.update()
    chart.position(1, 2, 3).update()
    assert chart.delete() is None
    assert len(engine_log()) == 1
    chart.set_title("now").update()
    env = engine_log()[-1]
    assert env.opcode == opcode_wire.REMOVE
    assert env.transformation["position"].z == 3.0


def test_chart_auto_update(ctx, engine_log):
    chart = Chart(ctx.socket)
    assert chart.auto_update() is chart  # the changed new chart goes at once
    assert len(engine_log()) == 1
    assert chart.set_title("x") is chart
    assert len(engine_log()) == 2
    s = chart.metric(label="m")
    assert isinstance(s, Metric) and len(engine_log()) == 2
    assert chart.update() is chart
    assert chart.update() is chart
    assert len(engine_log()) == 3


def test_chart_clone_shares_the_envelope(ctx, engine_log):
    chart = Chart(ctx.socket, title="a")
    twin = chart.clone()
    assert twin is not chart and type(twin) is Chart
    assert twin.proto is chart.proto and twin.metrics is chart.metrics
    assert twin.get_name() == chart.get_name()
    twin.set_title("b")
    assert (chart.proto.chart.title, chart.title, twin.title) == ("b", "a", "b")
    assert engine_log() == []


def test_chart_clone_given_its_own_message_sends_it(ctx, engine_log):
    from kolvek.proto import kobj_wire

    chart = Chart(ctx.socket, title="a")
    chart.metric(y=[1.0, 2.0], label="s")
    chart.update()
    twin = chart.clone()
    twin.proto = kobj_wire.Kobj(id=chart.proto.id + 1, type="Chart",
                                name="twin")
    twin.update()  # a new message is a change
    sent = engine_log()[-1]
    assert (len(engine_log()), sent.name) == (2, "twin")
    assert [label for _, _, label in entries(sent)] == ["s"]
    twin.update()
    chart.update()  # the source is as it was: unchanged
    assert len(engine_log()) == 2


@pytest.mark.parametrize("size", [1000, 1 << 16, 1 << 17])
def test_chart_series_from_a_memmap(ctx, engine_log, tmp_path, size):
    values = np.memmap(tmp_path / "values", dtype="float64", mode="w+",
                       shape=(size,))
    values[:] = np.arange(size) / 7
    chart = Chart(ctx.socket)
    chart.metric(y=values, label="m")
    chart.update()
    (entry,) = engine_log()[-1].chart.metrics
    assert np.array_equal(entry.points_y, values.astype(np.float32))


def test_chart_delete_sends_the_removal_alone(ctx, engine, engine_log):
    chart = Chart(ctx.socket, title="big")
    chart.update()
    chart.metric(y=np.arange(1000.0), label="s")
    chart.delete()  # changed, so it sends: the removal, without its series
    sent = engine_log()[-1]
    assert sent.opcode == opcode_wire.REMOVE and not len(sent.chart.metrics)
    assert engine.by_name(chart.get_name()) is None
    chart.delete()  # unchanged: nothing goes
    assert len(engine_log()) == 2


def test_chart_over_the_frame_limit_can_be_deleted():
    import json

    from kolvek import Context
    from kolvek._engine.process import spawn

    proc = spawn(max_frame=64 << 10)
    ctx = Context(proc.address)
    try:
        chart = ctx.chart("big")
        chart.update()
        chart.metric(y=np.arange(30000.0), label="s")
        with pytest.raises(ValueError, match="over the frame limit"):
            chart.update()
        assert chart.delete() is None
        assert json.loads(ctx.socket.control("dump"))["objects"] == []
    finally:
        ctx.close()
        proc.stop()


@pytest.mark.parametrize("call, error", [
    (lambda c: c.set_domain(0.0, "x"), TypeError),
    (lambda c: c.set_range(None, 1.0), TypeError),
    (lambda c: c.set_title(5), TypeError),
    (lambda c: c.include_metrics(5, append=False), TypeError),
    (lambda c: c.set_window(-1), ValueError),
])
def test_chart_refused_setting_changes_nothing(ctx, call, error):
    chart = Chart(ctx.socket, title="t", data_domain=[1.0, 2.0], metrics=[Metric(label="a")])
    chart.update()
    before = (chart.proto.SerializeToString(), chart.title, chart.domain, chart.range, list(chart.metrics))
    with pytest.raises(error):
        call(chart)
    assert (chart.proto.SerializeToString(), chart.title, chart.domain, chart.range,
            list(chart.metrics)) == before
    assert chart._needs_update is False


def test_chart_constructor_needs_two_bounds(ctx):
    with pytest.raises(IndexError):
        Chart(ctx.socket, data_domain=[0.0])


class FlakySocket:
    """Hands envelopes to the real socket, failing the first `fail` times."""

    def __init__(self, socket, fail=1):
        self.socket, self.fail = socket, fail

    def add_to_q(self, message, debug):
        if self.fail:
            self.fail -= 1
            raise ConnectionError("engine gone")
        return self.socket.add_to_q(message, debug)


def test_chart_keeps_a_series_change_across_a_failed_send(ctx, engine_log):
    chart = Chart(FlakySocket(ctx.socket, fail=0))
    s = chart.metric(label="s")
    chart.update()
    chart.socket.fail = 1
    s.append_values(y=[1.0])
    with pytest.raises(ConnectionError):
        chart.update()
    chart.update()
    assert len(engine_log()) == 2
    assert list(engine_log()[-1].chart.metrics[0].points_y) == [1.0]


def test_chart_keeps_a_series_change_when_a_later_series_is_broken(ctx, engine_log):
    chart = Chart(ctx.socket)
    good = chart.metric(label="good")
    chart.update()
    good.append_values(y=[2.0])
    broken = object()
    chart.include_metrics([broken])
    chart._needs_update = False  # only the series carries the change now
    with pytest.raises(AttributeError):
        chart.update()
    del chart.metrics[id(broken)]
    chart.update()
    assert list(engine_log()[-1].chart.metrics[0].points_y) == [2.0]


# ---------------------------------------------------------------- OldChart


@pytest.mark.parametrize("setter, args, field, value", [
    ("color", (), "color", (0.0, 0.0, 0.0)),
    ("color", (2.0, -1.0, 0.5), "color", (2.0, -1.0, 0.5)),
    ("smooth", (), "smooth", True),
    ("compress", (), "compress", True),
    ("as_bar_graph", (), "bar_graph", True),
    ("color_floor", (), "color_floor", True),
    ("add_border", (), "add_border", True),
    ("filled", (), "filled", True),
    ("wireframe", (), "wireframe", True),
    ("dimensions", (0.5, 2.0), ("domain", "range"), (0.5, 2.0)),
])
def test_oldchart_setters(ctx, setter, args, field, value):
    chart = OldChart(ctx.socket)
    assert getattr(chart, setter)(*args) is chart
    p = chart.proto.oldchart
    if field == "color":
        assert p.HasField("color")
        got = (p.color.x, p.color.y, p.color.z)
    elif isinstance(field, tuple):
        got = tuple(getattr(p, f) for f in field)
    else:
        got = getattr(p, field)
    assert got == value


def test_oldchart_one_shot_and_persistent_fields(ctx, engine_log):
    chart = OldChart(ctx.socket, [1, 2, 3])
    p = chart.proto.oldchart
    assert list(p.points) == [1.0, 2.0, 3.0] and p.HasField("append") and p.append.value is False
    chart.color(1.0, 0.0, 0.0).smooth().as_bar_graph().dimensions(0.5, 2.0).update()
    chart.update()
    first, second = engine_log()
    assert first.oldchart.smooth and first.oldchart.color.x == 1.0
    s = second.oldchart
    assert (list(s.points), s.HasField("append"), s.HasField("color"), s.smooth) == ([], False, False, False)
    assert (s.bar_graph, s.domain, s.range) == (True, 0.5, 2.0)


def test_oldchart_constructor(ctx, engine_log):
    plain = OldChart(ctx.socket)
    assert plain.proto.WhichOneof("data") is None
    sized = OldChart(ctx.socket, data_domain=4.0, data_range=2.0)
    assert (sized.proto.oldchart.domain, sized.proto.oldchart.range) == (4.0, 2.0)
    assert engine_log() == []


def test_oldchart_points(ctx, engine_log):
    chart = OldChart(ctx.socket)
    chart.auto_update()
    assert chart.points(None, append=True) is chart
    assert len(engine_log()) == 2 and not engine_log()[-1].oldchart.HasField("append")
    chart.auto_update(False)
    chart.points(np.array([1.5, 2.5]), append=True)
    with pytest.raises(TypeError):
        chart.points([1.0, "x"], append=False)  # refused: pending points stay
    p = chart.proto.oldchart
    assert (list(p.points), p.append.value) == ([1.5, 2.5], True)


def test_oldchart_labels_accumulate(ctx, engine_log):
    chart = OldChart(ctx.socket)
    chart.set_labels_with_indices({"one": 1}).update()
    chart.set_labels_with_indices({"two": 2}).update()
    chart.set_labels_with_indices({"one": 3}).update()
    assert [dict(e.oldchart.labels_with_indices) for e in engine_log()] == [
        {"one": 1}, {"one": 1, "two": 2}, {"one": 3, "two": 2}]
    with pytest.raises(TypeError):
        chart.set_labels_with_indices()


@pytest.mark.parametrize("args, flag, size", [
    ((0, 0), True, (0, 0)),
    ((8, 0), True, (0, 0)),
    ((8, 4), True, (8, 4)),
    ((8, 4, False), False, (8, 4)),
])
def test_oldchart_heightmap(ctx, args, flag, size):
    chart = OldChart(ctx.socket).heightmap(*args)
    p = chart.proto.oldchart
    assert (p.heightmap, (p.heightmap_width, p.heightmap_length)) == (flag, size)


def test_oldchart_clone_writes_the_shared_envelope(ctx, engine_log):
    chart = OldChart(ctx.socket)
    twin = chart.clone()
    assert twin is not chart and twin.proto is chart.proto
    twin.filled()
    chart.update()
    assert engine_log()[-1].oldchart.filled and engine_log()[-1].id == chart.proto.id


# ---------------------------------------------------------------- CubeChart

GRID = np.arange(12, dtype=np.float32).reshape(2, 2, 3)  # cell (r, c) = [x, y, z]


def test_cubechart_grid_axis_order(ctx, engine_log):
    CubeChart(ctx.socket, points=GRID, x=[99.0]).update()
    p = engine_log()[-1].cubechart
    # Column by column, and the third coordinate travels as Y.
    assert list(p.points_X) == [0, 6, 3, 9]
    assert list(p.points_Y) == [2, 8, 5, 11]
    assert list(p.points_Z) == [1, 7, 4, 10]
    assert p.HasField("append") and p.append.value is False


@pytest.mark.parametrize("points, xyz", [
    (np.array([[1, 2, 3], [4, 5, 6]]), ([1, 4], [3, 6], [2, 5])),
    (np.array([[1, 2, 3, 9]]), ([1], [3], [2])),
    (np.array([1, 2, 3]), ([1], [3], [2])),
])
def test_cubechart_point_lists(ctx, points, xyz):
    p = CubeChart(ctx.socket).set_3Dpoints(points).proto.cubechart
    assert (list(p.points_X), list(p.points_Y), list(p.points_Z)) == xyz


def test_cubechart_set_points_and_lifetimes(ctx, engine_log):
    chart = CubeChart(ctx.socket, x=[1, 2], y=[3], z=[])
    p = chart.proto.cubechart
    assert (list(p.points_X), list(p.points_Y), list(p.points_Z), p.append.value) == ([1, 2], [3], [], False)
    chart.set_3Dpoints(GRID, append=True)
    chart.set_points([7], [8], [9], append=True)  # replaces the grid's lists
    chart.as_surface(True).wireframe().update()
    chart.as_surface().update()
    first, second = (e.cubechart for e in engine_log())
    assert (list(first.points_X), first.append.value, first.as_surface, first.wireframe) == ([7], True, True, True)
    assert (list(second.points_X), second.HasField("append"), second.as_surface, second.wireframe) == ([], False, False, True)


def test_cubechart_no_points(ctx, engine_log):
    chart = CubeChart(ctx.socket)
    assert chart.proto.WhichOneof("data") is None
    chart.auto_update()
    assert chart.set_3Dpoints() is chart
    (_, env) = engine_log()
    assert env.cubechart.ListFields() == []  # cleared member, no points


@pytest.mark.parametrize("call, error", [
    (lambda c: c.set_points([1.0], ["y"], [2.0]), TypeError),
    (lambda c: c.set_points([1.0], [2.0], [3.0], append="no"), TypeError),
    (lambda c: c.set_3Dpoints([[1, 2, "z"]]), TypeError),
    (lambda c: c.set_3Dpoints(np.ones((2, 2))), ValueError),
])
def test_cubechart_refused_points_leave_pending_ones(ctx, call, error):
    chart = CubeChart(ctx.socket, x=[5.0], y=[6.0], z=[7.0])
    before = chart.proto.SerializeToString()
    with pytest.raises(error, match=r"^CubeChart\.set_(3D)?points: argument"):
        call(chart)
    assert chart.proto.SerializeToString() == before


def test_cubechart_clone(ctx, engine_log):
    chart = CubeChart(ctx.socket)
    twin = chart.clone()
    twin.wireframe()
    chart.update()
    assert engine_log()[-1].cubechart.wireframe and twin.get_name() == chart.get_name()


# ---------------------------------------------------------------- PieGraph and Dial


def test_dial_and_pie_with_auto_update(ctx, engine_log):
    dial = Dial(ctx.socket).auto_update()
    dial.set_max(5)
    dial.set_indicator_value(2)
    sends = [(e.type, e.dial.max_value, e.dial.current_value) for e in engine_log()]
    assert sends == [("Dial", 0, 0), ("Dial", 5.0, 0.0), ("Dial", 0.0, 2.0)]
    assert (dial.proto.dial.max_value, dial.proto.dial.current_value) == (0.0, 0.0)

    pie = PieGraph(ctx.socket).auto_update()
    pie.pielabels({"tp": 3, "fp": 1})
    pie.pielabels({"tn": 2})
    pies = [dict(e.pie.pielabels) for e in engine_log()[3:]]
    assert pies == [{}, {"tp": 3.0, "fp": 1.0}, {"tn": 2.0}]
    assert engine_log()[3].WhichOneof("data") is None  # first send: no payload yet
    assert len(pie.proto.pie.pielabels) == 0


def test_pie_labels_merge_until_a_send(ctx, engine_log):
    pie = PieGraph(ctx.socket)
    pie.update()
    assert pie.pielabels({}) is pie
    pie.update()  # the now empty member goes too
    pie.pielabels({"a": 1, "b": 2}).pielabels({"b": 3, "c": 4}).update()
    log = engine_log()
    assert [e.WhichOneof("data") for e in log] == [None, "pie", "pie"]
    assert dict(log[-1].pie.pielabels) == {"a": 1.0, "b": 3.0, "c": 4.0}


@pytest.mark.parametrize("make, call, pending", [
    (PieGraph, lambda o: o.pielabels({"a": 1, "b": "x"}), lambda p: p.WhichOneof("data") is None),
    (PieGraph, lambda o: o.pielabels(), lambda p: p.WhichOneof("data") is None),
    (PieGraph, lambda o: o.pielabels(["a"]), lambda p: True),
    (Dial, lambda o: o.set_max(), lambda p: p.dial.max_value == 0.0),
    (Dial, lambda o: o.set_indicator_value("3"), lambda p: p.dial.current_value == 0.0),
])
def test_pie_and_dial_refusals_send_nothing(ctx, engine_log, make, call, pending):
    obj = make(ctx.socket)
    obj._auto_update = True
    with pytest.raises(TypeError):
        call(obj)
    assert engine_log() == []
    assert pending(obj.proto)


def test_dial_values_unchecked_and_delete(ctx, engine_log):
    dial = Dial(ctx.socket).set_max(10).set_indicator_value(-3)
    assert (dial.proto.dial.max_value, dial.proto.dial.current_value) == (10.0, -3.0)
    dial.update()
    dial.set_max(7)
    assert dial.delete() is None
    last = engine_log()[-1]
    assert (last.opcode, last.dial.max_value) == (opcode_wire.REMOVE, 7.0)
    assert dial.proto.dial.max_value == 0.0


@pytest.mark.parametrize("make", [Dial, PieGraph])
def test_pie_and_dial_clone(ctx, engine_log, make):
    obj = make(ctx.socket)
    obj.update()
    old_copy = obj.copy
    twin = obj.clone()
    assert twin is not obj and twin.proto is obj.proto and twin.get_name() == obj.get_name()
    if make is Dial:
        twin.set_indicator_value(3)
        assert obj.proto.dial.current_value == 3.0
    twin.update()
    assert engine_log()[-1].id == obj.proto.id
    assert twin.copy is not old_copy and obj.copy is old_copy


@pytest.mark.parametrize("make", [Chart, OldChart, CubeChart, PieGraph, Dial,
                                  DotCloud, Mesh], ids=lambda c: c.__name__)
def test_clone_holds_its_sources_copy(ctx, make):
    # `copy` never read before the clone: still one message for both, so an
    # edit made in place (the snapshot recorder's) shows through either.
    obj = make(ctx.socket)
    obj.position(1, 2, 3).update()
    twin = obj.clone()
    assert twin.copy is obj.copy and twin.copy.transformation["position"].y == 2
    Kobj.update(obj)  # a send gives the sender a copy of its own
    assert obj.copy is not twin.copy
    assert twin.copy.transformation["position"].y == 2


def test_subclass_keeps_the_base_type(ctx, engine_log):
    class MyPie(PieGraph):
        pass

    class MyChart(Chart):
        pass

    pie, chart = MyPie(ctx.socket), MyChart(ctx.socket)
    assert (pie.proto.type, chart.proto.type) == ("PieGraph", "Chart")
    assert pie.get_name().startswith("MyPie_")

