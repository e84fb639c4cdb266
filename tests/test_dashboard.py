"""Training dashboard: construction, status bar, metric widgets, prediction
texts and the history and confusion-matrix pictures."""
import os
import subprocess
import sys
import warnings

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from kolvek import dashboard  # noqa: E402

from kolvek.dashboard import Dashboard, Metric  # noqa: E402
from kolvek.render.chart import Chart  # noqa: E402
from kolvek.render.image import Image  # noqa: E402
from kolvek.render.metric import Metric as Series  # noqa: E402
from kolvek.render.panel import Panel  # noqa: E402

ANIMATE = "forms/components/panel/animate_border.klv"
STOP = "forms/components/panel/stop_animate_border.klv"

CHILDREN = [  # send order: name, width, height, screen x, screen y
    ("accuracy_panel", 1, 0.2, 0.0, 0.65),
    ("loss_panel", 1, 0.2, 0.0, 0.45),
    ("precision_panel", 0.5, 0.15, 0.0, 0.3),
    ("recall_panel", 0.5, 0.15, 0.5, 0.3),
    ("sensitivity_panel", 0.5, 0.3, 0.0, 0.0),
    ("confusion_matrix_panel", 0.5, 0.3, 0.5, 0.0),
    ("input_panel", 0.5, 0.15, 0.0, 0.849),
    ("output_panel", 0.5, 0.15, 0.5, 0.849),
]


def vec(v):
    return pytest.approx([v.x, v.y, v.z])


def approx(values):
    return pytest.approx(values, rel=1e-6)


@pytest.fixture
def dash(ctx, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return Dashboard(object(), ctx, ctx.model())


# -- construction and status bar ----------------------------------------------

def test_construction_envelopes(ctx, engine, engine_log, monkeypatch):
    monkeypatch.setenv("TF_KERAS", "0")
    dash = Dashboard(model=object(), kcontext=ctx, kmodel=ctx.model())
    log = engine_log()
    assert [e.type for e in log] == ["Panel"] * 10 + ["Text", "Load"]

    column = log[0]
    p = column.panel
    assert p.name == "metrics_panel"
    assert (p.width.value, p.height.value, p.screen_x.value,
            p.screen_y.value) == approx([0.3, 1, 0, 0])
    assert p.HasField("navigation") and p.navigation.value == ""
    assert vec(p.bg_color) == [0.01, 0.005, 0.02] and p.bg_alpha.value == 1
    assert not p.HasField("border_thickness")
    assert not column.HasField("panel_id")

    column_id = dash.metrics_panel.proto.id
    assert column.id == column_id
    for env, (name, w, h, x, y) in zip(log[1:9], CHILDREN):
        p = env.panel
        assert p.name == name
        assert (p.width.value, p.height.value, p.screen_x.value,
                p.screen_y.value) == approx([w, h, x, y])
        assert p.bg_removed.value is True
        assert (p.border_thickness.value, p.border_alpha.value) == approx(
            [3, 0.05])
        assert env.panel_id.value == column_id
        if name == "output_panel":
            assert vec(p.camera.position) == [0, 0.75, 9]
            assert vec(p.camera.aim) == [0, 0.75, 0]
        else:
            assert vec(p.camera.position) == [0, 0, 10]
            assert not p.camera.HasField("aim")

    bar, text, load = log[9:]
    p = bar.panel
    assert p.name == "bar_0" and not bar.HasField("panel_id")
    assert (p.width.value, p.height.value, p.screen_x.value,
            p.screen_y.value) == approx([0.265, 0.0347, 0.4, 0.95])
    assert p.navigation.value == ""
    assert vec(p.bg_color) == [0.04, 0.04, 0.06]
    assert p.bg_alpha.value == pytest.approx(0.5)
    assert p.border_thickness.value == 2
    assert vec(p.border_color) == [0.01, 0.01, 0.02]
    bar_id = dash.overfitting_panel.proto.id
    t = text.text
    assert (t.str_text, t.align.value, t.font.value, t.font_size.value) == (
        "Training the model...", "center", "roboto-mono", 2)
    assert vec(t.color) == [0.7, 0.7, 0.8]
    assert text.panel_id.value == bar_id and not text.transformation
    assert list(load.filepath) == [ANIMATE] and load.panel_id.value == bar_id
    assert list(engine.assets[bar_id]) == [ANIMATE]

    assert os.environ["TF_KERAS"] == "1"
    assert isinstance(dash.metrics_panel, Panel)
    assert isinstance(dash.output_panel, Panel)


def test_history_lists_are_fresh_for_each_dashboard(ctx):
    a = Dashboard(object(), ctx, None)
    b = Dashboard(object(), ctx, None)
    names = ["True_positive", "False_postive", "True_negative",
             "False_negative", "Presicion_score", "Recall_score", "accuracy",
             "loss", "precision", "recall", "val_accuracy", "val_loss"]
    for name in names:
        start = [1] if name in ("accuracy", "val_accuracy") else [0]
        assert getattr(a, name) == start
        assert getattr(a, name) is not getattr(b, name)
    assert a.history == [] and a.history is not b.history


def test_bare_metric_sets_tf_keras(monkeypatch):
    monkeypatch.delenv("TF_KERAS", raising=False)
    Metric()
    assert os.environ["TF_KERAS"] == "1"


def test_missing_argument_sends_nothing(ctx, engine_log):
    with pytest.raises(TypeError):
        Dashboard(object(), ctx)
    assert engine_log() == []


def test_failing_panel_factory_leaves_what_was_done(ctx, engine_log,
                                                    monkeypatch):
    monkeypatch.delenv("TF_KERAS", raising=False)
    made = []
    real = ctx.panel

    def panel(*args, **kwargs):
        made.append(args[0])
        if len(made) == 3:
            raise RuntimeError("no more panels")
        return real(*args, **kwargs)

    monkeypatch.setattr(ctx, "panel", panel)
    dash = Dashboard.__new__(Dashboard)
    with pytest.raises(RuntimeError, match="no more panels"):
        dash.__init__(object(), ctx, None)
    assert made == ["metrics_panel", "input_panel", "output_panel"]
    assert [e.panel.name for e in engine_log()] == ["metrics_panel"]
    assert isinstance(dash.input_panel, Panel)
    assert not hasattr(dash, "output_panel")
    assert "TF_KERAS" not in os.environ


def test_stop_animation_and_verdict_updates(dash, engine, engine_log):
    before = len(engine_log())
    assert dash._stop_overfitting_border_animation() is None
    assert dash._stop_overfitting_border_animation() is None
    bar_id = dash.overfitting_panel.proto.id
    assert list(engine.assets[bar_id]) == [ANIMATE, STOP]
    assert dash._start_overfitting_border_animation() is None
    assert list(engine.assets[bar_id])[-1] == ANIMATE

    dash.overfitting_panel.set_border_color((0.9, 0.1, 0.1)).update()
    dash.ktxt_overfitting.text("Overfitting").update()
    panel_env, text_env = engine_log()[before + 3:]
    assert [f.name for f, _ in panel_env.panel.ListFields()] == [
        "border_color"]
    assert text_env.text.str_text == "Overfitting"
    assert not text_env.HasField("panel_id")


# -- metric widgets -----------------------------------------------------------

DIALS = [  # place in the tuple, title, label, start values, colour, x, panel
    (0, "ACC", "Acc", [1], (0.8, 0.0, 0.8), -8.5, "accuracy_panel"),
    (2, "VAL_ACC", "Val_Acc", [1], (0.8, 0.8, 0), -2, "accuracy_panel"),
    (6, "Loss", "Loss", [0], (0.8, 0.0, 0.8), -8.5, "loss_panel"),
    (8, "VAL_Loss", "Val_Loss", [0], (0.8, 0.8, 0), -2, "loss_panel"),
    (11, "Precision", "Precision", [0], (0.8, 0.0, 0.8), -4.5,
     "precision_panel"),
    (14, "Recall", "Recall", [0], (0.8, 0.0, 0.8), -4.5, "recall_panel"),
]
IMAGES = [(4, "accuracy_panel"), (5, "loss_panel"), (10, "precision_panel"),
          (13, "recall_panel"), (21, "confusion_matrix_panel")]


def test_metric_initialization(dash, engine_log):
    before = len(engine_log())
    widgets = dash.metric_initialization()
    assert len(widgets) == 22
    charts = {0, 2, 6, 8, 11, 14, 16}
    images = {i for i, _ in IMAGES}
    for i, w in enumerate(widgets):
        kind = Chart if i in charts else Image if i in images else Series
        assert isinstance(w, kind), i
    # each series belongs to the chart before it
    for chart_at, series_at in [(0, [1]), (2, [3]), (6, [7]), (8, [9]),
                                (11, [12]), (14, [15]),
                                (16, [17, 18, 19, 20])]:
        assert list(widgets[chart_at].metrics.values()) == [
            widgets[s] for s in series_at]

    sent = engine_log()[before:]
    assert [e.id for e in sent] == [widgets[i].proto.id
                                    for i in sorted(charts)]
    for env, (at, title, label, values, color, x, panel) in zip(sent, DIALS):
        c = env.chart
        assert (c.title, c.visual_type) == (title, "Dial")
        assert (c.domain.min, c.domain.max, c.range.min, c.range.max) == (
            0.0, 0.0, 0.0, 1.0)
        assert env.panel_id.value == getattr(dash, panel).proto.id
        assert vec(env.transformation["position"]) == [x, -1.7, 0]
        assert vec(env.transformation["scale"]) == [2, 2, 2]
        (entry,) = c.metrics
        assert (entry.label, list(entry.points_y)) == (label, values)
        assert not entry.color.random_color
        assert vec(entry.color.vector) == list(color)

    pie = sent[-1]
    assert (pie.chart.title, pie.chart.visual_type) == ("", "Pie")
    assert (pie.chart.domain.max, pie.chart.range.max) == (0.0, 1.0)
    assert pie.panel_id.value == dash.sensitivity_panel.proto.id
    assert vec(pie.transformation["position"]) == [0, 0, 0]
    assert vec(pie.transformation["scale"]) == [1, 1, 1]
    assert [(e.label, list(e.points_y), e.color.random_color)
            for e in pie.chart.metrics] == [
        ("True positive", [0], True), ("False postive", [0], True),
        ("True negative", [0], True), ("False negative", [0], True)]

    # The pictures are unsent; their first send carries their panel.
    sent_ids = {e.id for e in engine_log()}
    for at, panel in IMAGES:
        assert widgets[at].proto.id not in sent_ids
    widgets[21].update(filepath="confusion_matrix.png")
    assert engine_log()[-1].panel_id.value == (
        dash.confusion_matrix_panel.proto.id)

    # The series take the lists' values as the loops hand them over.
    dash.accuracy.append(0.5)
    widgets[1].append_values(y=dash.accuracy)
    assert widgets[1].points_Y == [1.0, 0.5]

    # A second call makes a whole new set and sends its seven charts.
    count = len(engine_log())
    again = dash.metric_initialization()
    assert not {id(w) for w in again} & {id(w) for w in widgets}
    assert len(engine_log()) == count + 7


def test_ktxt_initialization_sends_nothing(dash, engine_log):
    count = len(engine_log())
    objects = dash.ktxt_initialization()
    assert engine_log()[count:] == []
    assert len(objects) == 9 and isinstance(objects[8], Image)
    rows = [((-3.5, 1.5, 4), "roboto-mono-bold", (150, 180, 60)),
            ((-3.5, 1.0, 4), "roboto-mono", (120, 110, 100)),
            ((-3.5, 0.5, 4), "roboto-mono", (120, 110, 100)),
            ((-3.5, 0.0, 4), "roboto-mono", (120, 110, 100)),
            ((-3.5, -0.5, 4), "roboto-mono", (120, 110, 100)),
            ((2, 1.5, 4), "roboto-mono-bold", (130, 130, 80)),
            ((-3.5, 2, 4), "roboto-mono-bold", (90, 90, 100)),
            ((2, 2, 4), "roboto-mono-bold", (90, 90, 100))]
    for text, (position, font, rgb) in zip(objects, rows):
        env = text.proto
        assert env.text.str_text == ""
        assert vec(env.transformation["position"]) == list(position)
        assert (env.text.font.value, env.text.font_size.value) == (
            font, pytest.approx(0.18))
        assert vec(env.text.color) == [c / 255 for c in rgb]
    assert not set(map(id, objects)) & set(map(id, dash.ktxt_initialization()))


# -- pictures -----------------------------------------------------------------

@pytest.fixture
def saved(monkeypatch):
    """What each figure held when it was saved: its axes' lines and texts."""
    records = []
    real = dashboard._Picture.save

    def save(picture, *args, **kwargs):
        ax = picture.fig.axes[0]
        records.append({
            "lines": [(list(line.get_ydata()), line.get_color())
                      for line in ax.get_lines()],
            "texts": [(t.get_text(), t.get_color(), t.get_position())
                      for t in ax.texts],
            "xticks": [t.get_text() for t in ax.get_xticklabels()],
            "title": ax.get_title(),
        })
        return real(picture, *args, **kwargs)

    monkeypatch.setattr(dashboard._Picture, "save", save)
    return records


def is_png(path):
    with open(path, "rb") as f:
        return f.read(8) == b"\x89PNG\r\n\x1a\n"


def test_metric_plots(dash, saved):
    default = Dashboard.metric_plots.__defaults__
    assert dash.metric_plots("keras_Loss", [0, 0.5, 0.25], [0, 0.75]) is None
    dash.metric_plots(title="keras_Precision", metric_1=[0, 0.9])
    assert is_png("keras_Loss.png") and is_png("keras_Precision.png")
    assert saved[0]["lines"] == [([0, 0.5, 0.25], (0.8, 0.0, 0.8)),
                                 ([0, 0.75], (0.8, 0.8, 0.0))]
    # one series: the default [0] is the second line
    assert saved[1]["lines"][1] == ([0], (0.8, 0.8, 0.0))
    assert saved[0]["title"] == ""
    assert Dashboard.metric_plots.__defaults__ is default
    assert default == ([0], [0])


def test_equal_histories_are_drawn_once(dash, saved):
    # Micro-averaged precision and recall are one number: the second
    # picture is the first's bytes, not a second drawing.
    history = np.array([0.5, 0.75])
    dash.metric_plots("Pytorch_Precision", history)
    dash.metric_plots("Pytorch_Recall", [0.5, 0.75])
    assert len(saved) == 1
    assert (open("Pytorch_Precision.png", "rb").read()
            == open("Pytorch_Recall.png", "rb").read())
    history[1] = 0.25  # changed in place: drawn again
    dash.metric_plots("Pytorch_Precision", history)
    dash.metric_plots("Pytorch_Recall", [0.5, 0.75], [0.0])
    assert [record["lines"][0][0] for record in saved[1:]] == [
        [0.5, 0.25], [0.5, 0.75]]


def luminance(colour):
    from matplotlib.colors import to_rgba
    rgb = np.asarray(to_rgba(colour)[:3])
    rgb = np.where(rgb <= 0.04045, rgb / 12.92, ((rgb + 0.055) / 1.055) ** 2.4)
    return float(rgb @ [0.2126, 0.7152, 0.0722])


def contrast(a, b):
    dark, light = sorted((luminance(a), luminance(b)))
    return (light + 0.05) / (dark + 0.05)


def cell_colour(cm, i, j):
    """The colour of cell (i, j) of the default picture of `cm`."""
    from matplotlib.colors import Normalize
    cm = np.asarray(cm)
    return plt.cm.PuOr_r(Normalize(cm.min(), cm.max())(cm[i, j]))


CM_CASES = [
    # cm, normalize, texts row by row
    ([[5, 1], [0, 4]], False, ["5", "1", "0", "4"]),
    ([[2, 1], [1, 2]], False, ["2", "1", "1", "2"]),
    ([[0, 0], [0, 0]], False, ["0"] * 4),
    ([[3, 1], [0, 2]], True, ["0.75", "0.25", "0.0", "1.0"]),
    ([[3, 1], [0, 2]], "yes", ["0.75", "0.25", "0.0", "1.0"]),
    ([[3, 1], [0, 2]], "", ["3", "1", "0", "2"]),
    ([[1, 2], [0, 0]], True, ["0.3333333333333333", "0.6666666666666666",
                              "nan", "nan"]),
]


@pytest.mark.parametrize("cm, normalize, texts", CM_CASES)
def test_confusion_matrix_cells(dash, saved, cm, normalize, texts):
    cm = np.array(cm)
    kept = cm.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert dash.plot_confusion_matrix(cm, ["a", "b"],
                                          normalize=normalize) is None
    assert is_png("confusion_matrix.png")
    (record,) = saved
    assert [t for t, _, _ in record["texts"]] == texts
    assert [p for _, _, p in record["texts"]] == [(0, 0), (1, 0), (0, 1),
                                                  (1, 1)]
    # Each text in the colour that stands out more from its cell's (the
    # grid is drawn from the counts, normalised or not).
    for (_, colour, (j, i)) in record["texts"]:
        other = "black" if colour == "white" else "white"
        background = cell_colour(cm, i, j)
        assert contrast(colour, background) >= max(
            4.5, contrast(other, background))
    assert record["title"] == "Confusion matrix"
    np.testing.assert_array_equal(cm, kept)


def test_text_colours_follow_the_cells_colour(dash, saved):
    # Both ends of the default map are dark, its middle near white: the
    # count of the emptiest cell is white too, the middle ones black.
    dash.plot_confusion_matrix(np.array([[0, 5], [10, 3]]), "ab")
    assert [c for _, c, _ in saved[0]["texts"]] == ["white", "black",
                                                    "white", "black"]


@pytest.mark.parametrize("classes, top, normalize, shown", [
    (30, 20, False, True),    # two-digit counts in 30 classes
    (30, 9, False, True),
    (31, 9, False, True),
    (3, 50, False, True),     # few classes: at the full size
    (10, 1000, False, True),
    (30, 2000, False, False),  # four digits do not fit: none is written
    (300, 9, False, False),
    (8, 50, True, False),     # a third written out in full does not fit
])
def test_counts_are_written_only_where_they_can_be_read(
        dash, classes, top, normalize, shown):
    rng = np.random.default_rng(classes)
    cm = rng.integers(0, top, (classes, classes))
    cm[0, 0] = top - 1
    dash.plot_confusion_matrix(cm, [f"class{c}" for c in range(classes)],
                               normalize=normalize)
    (picture,) = dash._kept_pictures.values()
    fig = picture.fig
    ax = fig.axes[0]
    renderer = fig.canvas.get_renderer()
    texts = [t for t in ax.texts if t.get_visible() and t.get_text()]
    assert len(texts) == (classes * classes if shown else 0)
    if not shown:
        return
    assert 6 <= texts[0].get_fontsize() <= 10
    if classes <= 10:
        assert texts[0].get_fontsize() == 10
    boxes = [t.get_window_extent(renderer) for t in texts]
    # No two boxes overlap: sorted by their left edges, each only against
    # those that start before it ends.
    order = sorted(range(len(boxes)), key=lambda k: boxes[k].x0)
    for n, a in enumerate(order):
        for b in order[n + 1:]:
            if boxes[b].x0 >= boxes[a].x1:
                break
            assert (boxes[a].y1 <= boxes[b].y0
                    or boxes[b].y1 <= boxes[a].y0), (texts[a], texts[b])
    # Each inside its own cell, and legible on it.
    cells = ax.get_window_extent(renderer)
    width, height = cells.width / classes, cells.height / classes
    for text, box in zip(texts, boxes):
        j, i = text.get_position()
        left, top_edge = cells.x0 + j * width, cells.y1 - i * height
        assert left <= box.x0 and box.x1 <= left + width
        assert top_edge - height <= box.y0 and box.y1 <= top_edge
        assert contrast(text.get_color(), cell_colour(cm, i, j)) >= 4.5


def test_confusion_matrix_ticks_follow_the_class_names(dash, saved):
    dash.plot_confusion_matrix(np.eye(2, dtype=int), ["a", "b", "c"],
                               title="CM")
    assert saved[0]["xticks"] == ["a", "b", "c"]
    assert saved[0]["title"] == "CM"


@pytest.mark.parametrize("count, cell_texts, named", [
    (30, 900, 30),   # still readable: the picture as it always was
    (31, 961, 16),   # every other class named; small counts still fit
    (300, 0, 30),
])
def test_many_classes_name_every_kth_class(dash, saved, count, cell_texts,
                                           named):
    rng = np.random.default_rng(0)
    names = ["class%d" % c for c in range(count)]
    dash.plot_confusion_matrix(rng.integers(0, 9, (count, count)), names)
    (record,) = saved
    assert len(record["texts"]) == cell_texts
    assert len(record["xticks"]) == named and record["xticks"][0] == "class0"
    assert is_png("confusion_matrix.png")


def read_png(path):
    from PIL import Image as PILImage
    with PILImage.open(path) as picture:
        return np.asarray(picture.convert("RGBA"))


def test_pictures_kept_between_epochs_show_only_the_last_data(
        ctx, tmp_path, monkeypatch):
    # One dashboard draws two epochs, another only the second: the same
    # files, so nothing of the first epoch stays in the kept figures.
    rng = np.random.default_rng(1)
    first = [list(rng.random(n)) for n in (3, 2)]
    second = [list(rng.random(n) * 9) for n in (6, 6)]
    matrices = [rng.integers(0, 50, (3, 3)) for _ in range(2)]
    files = {}
    for name, epochs in (("both", (first, second)), ("last", (second,))):
        (tmp_path / name).mkdir()
        monkeypatch.chdir(tmp_path / name)
        board = Dashboard(object(), ctx, ctx.model())
        for history, matrix in zip(epochs, matrices[-len(epochs):]):
            board.metric_plots("keras_Loss", *history)
            board.plot_confusion_matrix(matrix, "abc", normalize=True)
        # A change of classes gets a new figure.
        board.plot_confusion_matrix(matrices[1], "xyz")
        files[name] = [read_png(f) for f in
                       ("keras_Loss.png", "confusion_matrix.png")]
    for both, last in zip(files["both"], files["last"]):
        np.testing.assert_array_equal(both, last)


@pytest.mark.parametrize("draw, background", [
    (lambda d: d.metric_plots("Pytorch_Loss", [0, 0.5, 0.2], [0.3, 0.1]),
     (0, 0, 0, 255)),
    (lambda d: d.plot_confusion_matrix(np.array([[5, 1], [0, 4]]), "ab"),
     (0, 0, 0, 0)),
])
def test_picture_is_cut_as_a_tight_savefig_cuts_it(dash, draw, background):
    draw(dash)
    (picture,) = dash._kept_pictures.values()
    (path,) = dash._kept_pictures
    fig = picture.fig
    kind = dict(facecolor="black") if background[3] else dict(
        transparent=True, pad_inches=0)
    fig.savefig("reference.png", dpi=150, bbox_inches="tight", **kind)
    ours, reference = read_png(path), read_png("reference.png")
    assert abs(ours.shape[0] - reference.shape[0]) <= 3
    assert abs(ours.shape[1] - reference.shape[1]) <= 3
    assert tuple(ours[0, 0]) == tuple(reference[0, 0])
    from PIL import Image as PILImage
    with PILImage.open(path) as a, PILImage.open("reference.png") as b:
        assert (a.mode, a.info["dpi"]) == (b.mode, b.info["dpi"])
    assert ours[0, 0, 3] == background[3]


def test_pictures_are_written_whole(dash, monkeypatch):
    import kolvek._files as files

    dash.metric_plots("Pytorch_Recall", [0.5, 0.7])
    before = open("Pytorch_Recall.png", "rb").read()
    renames = []
    real_replace = files.os.replace

    def replace(source, target, **kwargs):
        renames.append((source, target))
        return real_replace(source, target, **kwargs)

    monkeypatch.setattr(files.os, "replace", replace)
    old_mask = os.umask(0o022)
    try:
        dash.metric_plots("Pytorch_Accuracy", [0.5, 0.7])
    finally:
        os.umask(old_mask)
    # A new name beside the picture, renamed over it when complete; a new
    # picture is as readable as any file the user makes.
    ((source, target),) = renames
    assert target == "Pytorch_Accuracy.png" and source.endswith(".tmp")
    assert os.stat(target).st_mode & 0o777 == 0o644

    def fail(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(files.os, "replace", fail)
    with pytest.raises(OSError, match="Pytorch_Recall.png"):
        dash.metric_plots("Pytorch_Recall", [0.1, 0.9, 0.3])
    assert open("Pytorch_Recall.png", "rb").read() == before
    assert sorted(os.listdir(".")) == ["Pytorch_Accuracy.png",
                                       "Pytorch_Recall.png"]


def test_pictures_leave_pyplot_alone(dash):
    fig = plt.figure()
    try:
        plt.plot([1, 2, 3])
        before = plt.get_fignums()
        for _ in range(5):
            dash.metric_plots("loss", [0, 1], [1, 0])
            dash.plot_confusion_matrix(np.eye(3, dtype=int), "abc")
        with pytest.raises(TypeError):
            dash.metric_plots(3, [0, 1])  # the file name cannot be made
        with pytest.raises(AttributeError):
            dash.plot_confusion_matrix([[1, 0], [0, 1]], "ab")
        assert plt.get_fignums() == before
        assert plt.gcf() is fig and len(fig.axes[0].get_lines()) == 1
    finally:
        plt.close(fig)


# Public methods in class order: parameters after self, and their defaults.
# Callers pass these positionally, so order and defaults are the interface.
INTERFACE = [
    ("__init__", "model kcontext kmodel", ()),
    ("_make_overfitting_panel", "", ()),
    ("_start_overfitting_border_animation", "", ()),
    ("_stop_overfitting_border_animation", "", ()),
    ("ktxt_initialization", "", ()),
    ("image_map", "classes image_table N", (1,)),
    ("plot_confusion_matrix", "cm classes normalize title cmap",
     (False, "Confusion matrix", "PuOr_r")),
    ("softmax", "x", ()),
    ("postprocess", "scores", ()),
    ("metric_plots", "title metric_1 metric_2", ([0], [0])),
    ("keras_training", "data data_id classes model_type model_name "
     "validation_split batch_size epochs verbose",
     ("classification", "keras_model", 0.2, 8, 1, 1)),
    ("keras_inference", "test_data test_data_id image_table model_name "
     "verbose", ("keras_model", 1)),
    ("pytorch_train", "device train_loader optimizer epochs loss_criteria "
     "test_loader classes model_name model_type opset_version",
     ("pytorch_model", "classification", 12)),
    ("pytorch_test_loss", "device test_loader loss_criteria", ()),
    ("pytorch_inference", "device test_loader loss_criteria image_table "
     "model_name opset_version", ("pytorch_model", 12)),
]


def test_public_interface():
    import inspect

    cmap = Dashboard.plot_confusion_matrix.__defaults__[-1]

    documented = [name for name, _, _ in INTERFACE]
    assert [n for n in vars(Dashboard) if n in documented] == documented
    assert [n for n in vars(Metric) if not n.startswith("_")
            or n == "__init__"] == ["__init__", "metric_initialization"]
    for name, params, defaults in INTERFACE:
        signature = inspect.signature(getattr(Dashboard, name))
        assert list(signature.parameters)[1:] == params.split(), name
        got = tuple(p.default for p in signature.parameters.values()
                    if p.default is not p.empty)
        assert got == defaults, name
        assert [type(d) for d in got] == [type(d) for d in defaults], name
    # the default colour map, named: the same colours as plt.cm.PuOr_r
    assert plt.get_cmap(cmap) == plt.cm.PuOr_r


@pytest.mark.parametrize("module", ["kolvek.dashboard", "kolvek._board_rules"])
def test_module_loads_no_heavy_library(module):
    code = (f"import sys, {module}; "
            "print(sorted({'torch', 'tensorflow', 'keras', 'matplotlib', "
            "'sklearn'} & set(sys.modules)))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True,
                         text=True, check=True).stdout
    assert out.strip() == "[]"
