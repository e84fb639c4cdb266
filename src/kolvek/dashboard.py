"""The training dashboard: a panel column with dials, a pie, history and
confusion-matrix pictures, a status bar, the Keras and PyTorch training
loops with their per-epoch report, and per-sample prediction displays for
Keras and PyTorch image classifiers.

Everything reaches the engine through the context and the model object the
caller hands in.  matplotlib, scikit-learn and PyTorch load inside the
methods that use them; the pictures are drawn on figures of their own,
never on pyplot's current figure.
"""
import collections
import contextlib
import itertools
import os

import numpy as np

from kolvek import _board_rules as _rules
from kolvek._extras import require

__all__ = ["Metric", "Dashboard"]

_ANIMATE_BORDER = "forms/components/panel/animate_border.klv"
_STOP_ANIMATE_BORDER = "forms/components/panel/stop_animate_border.klv"

_TRAIN_COLOR = (0.8, 0.0, 0.8)
_VAL_COLOR = (0.8, 0.8, 0)

# Engine name, width, height, screen x, screen y of the column's children,
# in the order they are made.
_CHILD_PANELS = (
    ("input_panel", 0.5, 0.15, 0.0, 0.849),
    ("output_panel", 0.5, 0.15, 0.5, 0.849),
    ("accuracy_panel", 1, 0.2, 0.0, 0.65),
    ("loss_panel", 1, 0.2, 0.0, 0.45),
    ("precision_panel", 0.5, 0.15, 0.0, 0.3),
    ("recall_panel", 0.5, 0.15, 0.5, 0.3),
    ("sensitivity_panel", 0.5, 0.3, 0.0, 0.0),
    ("confusion_matrix_panel", 0.5, 0.3, 0.5, 0.0),
)
# The order they are placed in the column and sent.
_CHILD_SEND_ORDER = (
    "accuracy_panel", "loss_panel", "precision_panel", "recall_panel",
    "sensitivity_panel", "confusion_matrix_panel", "input_panel",
    "output_panel",
)

_FIXED_IMAGE_HEIGHT = 120
_PICTURE_POSITION = (-3, -5, -10)

_CONFUSION_MATRIX_PNG = "confusion_matrix.png"
_PICTURE_DPI = 150
# Up to this many classes the confusion matrix names every class; beyond,
# every k-th, so that the names do not run together.
_CELL_TEXTS_UP_TO = 30
# A cell's count is written at the largest font up to the first size
# (points) that fits it within this share of the cell's width and height,
# so that neighbouring counts never touch; where that font would be under
# the second size, no cell gets its count (the matrix is then read by its
# colours alone).
_COUNT_POINTS = 10.0
_SMALLEST_COUNT_POINTS = 6.0
_COUNT_FILL = 0.8

# What metric_initialization returns, in its order.
_Widgets = collections.namedtuple("_Widgets", (
    "kchart_accuracy", "Accuracy", "kchart_val_accuracy", "Val_Accuracy",
    "k_train_accuracy", "k_train_loss", "kchart_Loss", "Loss",
    "kchart_val_Loss", "Val_Loss", "k_precision", "kchart_precision",
    "Precision", "k_recall", "kchart_recall", "Recall", "kchart_Pie",
    "True_pos", "False_pos", "True_neg", "False_neg", "k_conf_matrix"))

# Per-epoch feeding: (series, history list, dial).  Each dial takes its
# series right after the series took its list.
_DIAL_FEEDS = (
    ("Accuracy", "accuracy", "kchart_accuracy"),
    ("Val_Accuracy", "val_accuracy", "kchart_val_accuracy"),
    ("Loss", "loss", "kchart_Loss"),
    ("Val_Loss", "val_loss", "kchart_val_Loss"),
    ("Precision", "Presicion_score", "kchart_precision"),
    ("Recall", "Recall_score", "kchart_recall"),
)
# The pie's series and lists; the pie takes the four after all are fed.
_PIE_FEEDS = (
    ("True_pos", "True_positive"),
    ("False_pos", "False_postive"),
    ("True_neg", "True_negative"),
    ("False_neg", "False_negative"),
)
_REPORT_CHARTS = ("kchart_accuracy", "kchart_val_accuracy", "kchart_Loss",
                  "kchart_val_Loss", "kchart_precision", "kchart_recall",
                  "kchart_Pie")

# The five pictures in send order: image object, scale, position, and the
# history picture's title after the loop's prefix (None: the confusion
# matrix).  All five share one rotation.
_PICTURE_ROTATION = (0, -1.5708, 0)
_REPORT_PICTURES = (
    ("k_train_accuracy", (1, 2.1, 2.2), (3, -7.3, -10), "Accuracy"),
    ("k_train_loss", (1, 2.1, 2.2), (3, -7.3, -10), "Loss"),
    ("k_precision", (1, 2.3, 2.2), (-0.3, -8.0, -15), "Precision"),
    ("k_recall", (1, 2.3, 2.2), (-0.3, -8.0, -15), "Recall"),
    ("k_conf_matrix", (1, 1, 0.9), (-4, -3, -2), None),
)

# Status bar verdicts: (border colour, text).  A gap of more than
# _VERDICT_GAP between training and validation accuracy is a misfit.
_VERDICT_GAP = 0.2
_OVERFITTING = ((0.35, 0.2, 0.1), "The model is overfitting")
_UNDERFITTING = ((0.35, 0.1, 0.2), "The model is underfitting")
_FITTING_WELL = ((0.05, 0.3, 0.2), "Model is working properly")
# A model whose loss is not finite, or that gets nothing right on either
# side, fits nothing: it is not shown as working.
_FAILING = _UNDERFITTING

# How the two loops' reports differ: the picture prefix, and whether the
# epoch's losses are filed by the report (Keras, from the fit history) or
# by the loop before it (PyTorch).
_Loop = collections.namedtuple("_Loop", "prefix files_losses")
_KERAS_LOOP = _Loop("keras_", True)
_PYTORCH_LOOP = _Loop("Pytorch_", False)


def _unpack(values, count):
    """`values` as a tuple of exactly `count` items; any other count fails
    as an assignment to that many names does."""
    items = iter(values)
    head = tuple(itertools.islice(items, count))
    if len(head) < count:
        raise ValueError(f"not enough values to unpack "
                         f"(expected {count}, got {len(head)})")
    for _ in items:
        raise ValueError(f"too many values to unpack (expected {count})")
    return head


# Every list an epoch adds an entry to (the Keras loop its fit result to
# `history` too).
_EPOCH_LISTS = ("history", "True_positive", "False_postive",
                "True_negative", "False_negative", "Presicion_score",
                "Recall_score", "accuracy", "loss", "val_accuracy",
                "val_loss")


def _take_back(kept):
    for values, length in kept:
        del values[length:]


# What the Keras report reads from every epoch's fit history.
_HISTORY_KEYS = ("accuracy", "val_accuracy", "loss", "val_loss")


def _check_history_keys(model, data, data_id, validation_split):
    """Raise ValueError when `fit` will not log every key of the report.

    Asked of the model itself (one quiet `evaluate` on the first sample
    gives the names it logs), so that a missing key fails now and not
    after a whole epoch of training.  A model without `evaluate` is not
    asked.
    """
    evaluate = getattr(model, "evaluate", None)
    if evaluate is None:
        return
    logged = list(evaluate(data[:1], data_id[:1], return_dict=True,
                           verbose=0))
    will_log = set(logged)
    if validation_split:
        will_log.update("val_" + key for key in logged)
    missing = [key for key in _HISTORY_KEYS if key not in will_log]
    if not missing:
        return
    remedies = []
    if "accuracy" in missing or "loss" in missing:
        remedies.append('compile the model with metrics=["accuracy"]')
    if not validation_split:
        remedies.append("train with a validation_split above 0")
    raise ValueError(
        "keras_training reads {} from every epoch's fit history, which "
        "this model will not log (it logs {}): {}".format(
            ", ".join(repr(k) for k in missing),
            ", ".join(repr(k) for k in sorted(will_log)) or "nothing",
            " and ".join(remedies)))


def _fit_value(hist):
    """The value of one `fit` epoch under a history key."""
    return lambda key: hist.history[key][0]


def _keras_output_width(model):
    """Scores a Keras model gives per sample, as the boards read them (see
    _board_rules.batch_scores), from its first declared output; None when
    the model does not tell (a subclassed model, a free size).
    ValueError for a declared output the boards cannot read."""
    try:
        shape = tuple(model.outputs[0].shape)
    except Exception:
        return None
    if None in shape[1:]:
        return None
    return _rules.score_width(shape)


def _keras_class_count(model, data):
    """Classes a Keras model scores (one output stands for two): from its
    declared output, else (a subclassed model) from its scores for the
    first sample of `data`; None when neither tells (a model without
    `predict` is not asked)."""
    width = _keras_output_width(model)
    if width is not None:
        return _rules.class_count(np.empty(width))
    if not len(data) or not hasattr(model, "predict"):
        return None
    scores = _rules.keras_predict_dataset(model, data[:1])
    return _rules.class_count(_rules.keras_scores(scores)[0])


def _is_classification(model_type):
    return model_type.upper() == "CLASSIFICATION"


def _figure(**kwargs):
    # A figure pyplot never registers: nothing to close, and the user's
    # current figure is left alone.  Made at the pictures' resolution, so
    # that one drawing serves both the layout and the file.
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    fig = Figure(dpi=_PICTURE_DPI, **kwargs)
    FigureCanvasAgg(fig)
    return fig


def _png_bytes(rgba, dpi=_PICTURE_DPI):
    """A PNG of an (h, w, 4) uint8 array at `dpi`, rows unfiltered: the
    pictures are mostly one colour, which the fastest deflate level packs
    well."""
    import struct
    import zlib

    height, width, _ = rgba.shape
    per_metre = int(round(dpi / 0.0254))
    rows = np.zeros((height, width * 4 + 1), np.uint8)
    rows[:, 1:] = rgba.reshape(height, -1)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data)))

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0,
                                         0, 0))
            + chunk(b"pHYs", struct.pack(">IIB", per_metre, per_metre, 1))
            + chunk(b"IDAT", zlib.compress(rows.data, 1))
            + chunk(b"IEND", b""))


class _Picture:
    """One of the dashboard's pictures, kept from epoch to epoch: each
    epoch updates its data and draws it once.  Its layout (`tight_layout`)
    and the box the file is cut to (savefig's tight box) are worked out
    again only when `layout_key` changes (tick labels, class names)."""

    def __init__(self, fig, pad_inches):
        self.fig = fig
        self.pad_inches = pad_inches
        self._layout_key = None
        self._box = None

    def lay_out(self, layout_key):
        """Work the layout out again when `layout_key` changed."""
        fig = self.fig
        if layout_key != self._layout_key:
            self._layout_key = None
            fig.tight_layout()
            renderer = fig.canvas.get_renderer()
            self._box = fig.get_tightbbox(renderer).padded(self.pad_inches)
            self._layout_key = layout_key

    def save(self, path, layout_key):
        from kolvek._files import write_whole

        fig = self.fig
        self.lay_out(layout_key)
        fig.canvas.draw()
        rgba = np.asarray(fig.canvas.buffer_rgba())
        data = _png_bytes(self._cut(rgba))
        write_whole(path, data, sync=False, new_mode=0o666)
        return data

    def _cut(self, rgba):
        # The figure's pixels inside the tight box (inches from the bottom
        # left); what lies outside the figure takes its background.
        dpi = self.fig.dpi
        height, width, _ = rgba.shape
        box = self._box
        left, bottom = int(round(box.x0 * dpi)), int(round(box.y0 * dpi))
        right = left + max(1, int(round(box.width * dpi)))
        top = bottom + max(1, int(round(box.height * dpi)))
        rows = slice(height - min(top, height), height - max(bottom, 0))
        columns = slice(max(left, 0), min(right, width))
        if left >= 0 and bottom >= 0 and right <= width and top <= height:
            return rgba[rows, columns]
        out = np.empty((top - bottom, right - left, 4), np.uint8)
        out[...] = np.asarray(self.fig.patch.get_facecolor()) * 255 + 0.5
        out[top - min(top, height):top - max(bottom, 0),
            columns.start - left:columns.stop - left] = rgba[rows, columns]
        return out


def _relative_luminance(rgba):
    """The relative luminance (sRGB, 0 black .. 1 white) of colours
    (..., 4) in 0..1."""
    rgb = np.asarray(rgba, dtype=float)[..., :3]
    linear = np.where(rgb <= 0.04045, rgb / 12.92,
                      ((rgb + 0.055) / 1.055) ** 2.4)
    return linear @ np.array([0.2126, 0.7152, 0.0722])


def _text_colours(rgba):
    """"white" or "black" for text on each colour (..., 4): the one of
    the higher contrast ratio ((lighter + 0.05) / (darker + 0.05)), so
    never less than 4.58 to 1."""
    lum = _relative_luminance(rgba)
    return np.where(1.05 / (lum + 0.05) > (lum + 0.05) / 0.05,
                    "white", "black")


def _count_points(renderer, values, cell_width, cell_height):
    """The font size (points) that fits the text of every entry of
    `values` within its share of a cell of this size (pixels), at most
    _COUNT_POINTS; None when that is under _SMALLEST_COUNT_POINTS."""
    from matplotlib.font_manager import FontProperties

    # Text grows with its size: measured once at the largest.
    font = FontProperties(size=_COUNT_POINTS)
    measure = renderer.get_text_width_height_descent
    # A line of text is as high as "lp" (ascender to descender) at least.
    height = measure("lp", font, ismath=False)[1]
    if _COUNT_FILL * cell_height < height * (
            _SMALLEST_COUNT_POINTS / _COUNT_POINTS):
        return None  # too low for any text: nothing measured
    # As the texts write them.
    strings = {str(value) for value in values.ravel()}
    width = max(measure(s, font, ismath=False)[0] for s in strings)
    height = max([height] + [measure(s, font, ismath=False)[1]
                             for s in strings])
    points = _COUNT_POINTS * min(_COUNT_FILL * cell_width / max(width, 1),
                                 _COUNT_FILL * cell_height / height, 1.0)
    return points if points >= _SMALLEST_COUNT_POINTS else None


def _write_cell_values(picture, image, drawn, values):
    """Each cell's entry of `values` written in its cell of the confusion
    picture, where they can be read (see `_count_points`); the colour of
    each text chosen against the colour `drawn` gives its cell."""
    ax = picture.fig.axes[0]
    rows, columns = values.shape
    box = ax.get_window_extent()
    points = values.size and _count_points(
        picture.fig.canvas.get_renderer(), values, box.width / columns,
        box.height / rows)
    if not points:
        for text in picture.cells:
            text.remove()
        picture.cells = []
        return
    if not picture.cells:
        # Centred in both directions: the text lies on its own cell, whose
        # colour it is chosen against.
        picture.cells = [
            ax.text(j, i, "", horizontalalignment="center",
                    verticalalignment="center")
            for i, j in itertools.product(range(rows), range(columns))]
    colours = _text_colours(image.cmap(image.norm(drawn))).ravel()
    for text, value, colour in zip(picture.cells, values.ravel(), colours):
        text.set_text(value)
        text.set_fontsize(points)
        text.set_color(str(colour))


class Metric:
    """This class is used to initialize panels, dials and pie chart metrics"""

    def __init__(self):
        os.environ["TF_KERAS"] = "1"
        super().__init__()

    def metric_initialization(self):
        """Make the dials, the pie, their series and the five picture
        objects in the metric panels; send the seven charts once.

        Returns the 22 objects in the order the training loops unpack.
        """
        k_train_accuracy = self.kcontext.image()
        kchart_accuracy, Accuracy = self._dial(
            "ACC", "Acc", self.accuracy, _TRAIN_COLOR, -8.5)
        kchart_val_accuracy, Val_Accuracy = self._dial(
            "VAL_ACC", "Val_Acc", self.val_accuracy, _VAL_COLOR, -2)
        self.accuracy_panel.add_kobj(kchart_accuracy)
        self.accuracy_panel.add_kobj(kchart_val_accuracy)
        self.accuracy_panel.add_kobj(k_train_accuracy)

        k_train_loss = self.kcontext.image()
        kchart_Loss, Loss = self._dial(
            "Loss", "Loss", self.loss, _TRAIN_COLOR, -8.5)
        kchart_val_Loss, Val_Loss = self._dial(
            "VAL_Loss", "Val_Loss", self.val_loss, _VAL_COLOR, -2)
        self.loss_panel.add_kobj(kchart_Loss)
        self.loss_panel.add_kobj(kchart_val_Loss)
        self.loss_panel.add_kobj(k_train_loss)

        k_precision = self.kcontext.image()
        kchart_precision, Precision = self._dial(
            "Precision", "Precision", self.Presicion_score, _TRAIN_COLOR,
            -4.5)
        self.precision_panel.add_kobj(kchart_precision)
        self.precision_panel.add_kobj(k_precision)

        k_recall = self.kcontext.image()
        kchart_recall, Recall = self._dial(
            "Recall", "Recall", self.Recall_score, _TRAIN_COLOR, -4.5)
        self.recall_panel.add_kobj(kchart_recall)
        self.recall_panel.add_kobj(k_recall)

        kchart_Pie = self.kcontext.chart("", domain=[0.0, 0.0],
                                         range=[0.0, 1.0])
        True_pos = kchart_Pie.metric(label="True positive")
        False_pos = kchart_Pie.metric(label="False postive")
        True_neg = kchart_Pie.metric(label="True negative")
        False_neg = kchart_Pie.metric(label="False negative")
        kchart_Pie.set_type("Pie")
        kchart_Pie.position(0, 0, 0).scale(1, 1, 1)
        True_pos.append_values(y=self.True_positive)
        False_pos.append_values(y=self.False_postive)
        True_neg.append_values(y=self.True_negative)
        False_neg.append_values(y=self.False_negative)
        kchart_Pie.include_metrics([True_pos, False_pos, True_neg, False_neg])
        self.sensitivity_panel.add_kobj(kchart_Pie)

        k_conf_matrix = self.kcontext.image()
        self.confusion_matrix_panel.add_kobj(k_conf_matrix)

        for chart in (kchart_accuracy, kchart_val_accuracy, kchart_Loss,
                      kchart_val_Loss, kchart_precision, kchart_recall,
                      kchart_Pie):
            chart.update()

        return (kchart_accuracy, Accuracy, kchart_val_accuracy, Val_Accuracy,
                k_train_accuracy, k_train_loss, kchart_Loss, Loss,
                kchart_val_Loss, Val_Loss, k_precision, kchart_precision,
                Precision, k_recall, kchart_recall, Recall, kchart_Pie,
                True_pos, False_pos, True_neg, False_neg, k_conf_matrix)

    def _dial(self, title, label, values, color, x):
        chart = self.kcontext.chart(title, domain=[0.0, 0.0], range=[0.0, 1.0])
        series = chart.metric(label=label)
        chart.set_type("Dial")
        chart.position(x, -1.7, 0).scale(2, 2, 2)
        series.append_values(y=values)
        series.set_color(*color)
        chart.include_metrics([series])
        return chart, series


class Dashboard(Metric):
    """This class is used to create the Dashboard for both keras and pytorch classification models

    Output -> [0,1,2,3,4,5,6,7,8,9,10] categorical variables

    Args:
        model: defined or saved model used for training and inference
    """

    def __init__(self, model, kcontext, kmodel):
        self.kcontext = kcontext
        self.kmodel = kmodel
        self.model = model
        self.history = []
        self.True_positive = [0]
        self.False_postive = [0]
        self.True_negative = [0]
        self.False_negative = [0]
        self.Presicion_score = [0]
        self.Recall_score = [0]
        self.accuracy = [1]
        self.loss = [0]
        self.precision = [0]
        self.recall = [0]
        self.val_accuracy = [1]
        self.val_loss = [0]

        self.metrics_panel = (
            kcontext.panel("metrics_panel", 0.3, 1, 0, 0, has_border=False,
                           navigation="")
            .set_background_color((0.01, 0.005, 0.02))
            .set_background_alpha(1)
            .update())

        border_size = 3
        border_alpha = 0.05
        for name, width, height, screen_x, screen_y in _CHILD_PANELS:
            panel = (kcontext.panel(name, width=width, height=height,
                                    screen_x=screen_x, screen_y=screen_y,
                                    navigation="")
                     .remove_background()
                     .border(border_size)
                     .set_border_alpha(border_alpha))
            if name == "output_panel":
                panel = panel.set_camera(position=(0, 0.75, 9),
                                         aim=(0, 0.75, 0))
            setattr(self, name, panel)
        for name in _CHILD_SEND_ORDER:
            getattr(self, name).send_to(self.metrics_panel).update()

        self._make_overfitting_panel()
        self._start_overfitting_border_animation()
        super().__init__()

    # -- status bar --------------------------------------------------------

    def _make_overfitting_panel(self):
        self.overfitting_panel = self.kcontext.panel(
            "bar_0", width=0.265, height=0.0347, screen_x=0.4, screen_y=0.95,
            has_border=False, navigation="")
        (self.overfitting_panel
         .set_background_color((0.04, 0.04, 0.06))
         .set_background_alpha(0.5)
         .border(2)
         .set_border_color((0.01, 0.01, 0.02)))
        self.overfitting_panel.update()
        self.ktxt_overfitting = (
            self.kcontext.text("Training the model...")
            .align("center")
            .font("roboto-mono")
            .font_size(2)
            .color((0.7, 0.7, 0.8)))
        self.ktxt_overfitting.send_to(self.overfitting_panel).update()

    def _start_overfitting_border_animation(self):
        self.kcontext.load(_ANIMATE_BORDER, self.overfitting_panel,
                           parse_api_tags=False, resolve_absolute_path=False)

    def _stop_overfitting_border_animation(self):
        self.kcontext.load(_STOP_ANIMATE_BORDER, self.overfitting_panel,
                           parse_api_tags=False, resolve_absolute_path=False)

    # -- prediction display objects ---------------------------------------

    def ktxt_initialization(self):
        """Eight unsent texts for the output panel and the input picture:
        (ktxt_1 .. ktxt_5, ktxt_target, ktxt_prediction, ktxt_output, kimg).
        """
        def text(x, y, font, color):
            return (self.kcontext.text("")
                    .position(x, y, 4)
                    .font(font)
                    .font_size(0.18)
                    .color(color))

        top_clr = (150 / 255, 180 / 255, 60 / 255)
        ktxt_1 = text(-3.5, 1.5, "roboto-mono-bold", top_clr)
        other_clr = (120 / 255, 110 / 255, 100 / 255)
        ktxt_2 = text(-3.5, 1.0, "roboto-mono", other_clr)
        ktxt_3 = text(-3.5, 0.5, "roboto-mono", other_clr)
        ktxt_4 = text(-3.5, 0.0, "roboto-mono", other_clr)
        ktxt_5 = text(-3.5, -0.5, "roboto-mono", other_clr)
        target_clr = (130 / 255, 130 / 255, 80 / 255)
        ktxt_target = text(2, 1.5, "roboto-mono-bold", target_clr)
        title_clr = (90 / 255, 90 / 255, 100 / 255)
        ktxt_prediction = text(-3.5, 2, "roboto-mono-bold", title_clr)
        ktxt_output = text(2, 2, "roboto-mono-bold", title_clr)
        kimg = self.kcontext.image()
        return (ktxt_1, ktxt_2, ktxt_3, ktxt_4, ktxt_5, ktxt_target,
                ktxt_prediction, ktxt_output, kimg)

    # -- scoring -----------------------------------------------------------

    def image_map(self, classes, image_table, N=1):
        return _rules.image_map(classes, image_table, N)

    def plot_confusion_matrix(self, cm, classes, normalize=False,
                              title="Confusion matrix", cmap="PuOr_r"):
        """Draw `cm` (rows: true class, columns: predicted) with its counts
        and save it as "confusion_matrix.png".

        `cmap` is a colour map or its name; the default names matplotlib's
        PuOr_r, so that matplotlib loads only when a picture is drawn.
        Counts are written only where they can be read: at a font that
        fits every count within its cell (up to 10 points), never under 6
        points (the cells of many classes, or long values, carry none),
        centred in the cell, white or black, whichever stands out more
        from the cell's colour.  Beyond 30 classes every k-th class is
        named, so that the names can be read.
        """
        require("plot_confusion_matrix", dashboard=("matplotlib",))
        classes = list(classes)
        rows, columns = cm.shape
        key = (rows, columns, tuple(map(str, classes)), str(title))
        pictures = self._pictures()
        picture = pictures.get(_CONFUSION_MATRIX_PNG)
        if picture is None or picture.key != key:
            picture = self._confusion_figure(cm, classes, title)
            picture.key = key
            pictures[_CONFUSION_MATRIX_PNG] = picture
        image = picture.image
        image.set_data(cm)
        image.set_cmap(cmap)
        image.autoscale()
        values = cm
        if normalize:
            # A class that never occurs as a true label reads nan.
            with np.errstate(divide="ignore", invalid="ignore"):
                values = cm.astype("float") / cm.sum(axis=1)[:, np.newaxis]
        picture.lay_out(key)  # the cells' size in pixels
        _write_cell_values(picture, image, cm, values)
        picture.save(_CONFUSION_MATRIX_PNG, key)

    @staticmethod
    def _confusion_figure(cm, classes, title):
        fig = _figure()
        fig.patch.set_facecolor("none")  # saved transparent
        ax = fig.add_subplot()
        ax.patch.set_facecolor("none")
        picture = _Picture(fig, pad_inches=0)
        picture.image = ax.imshow(cm, interpolation="none", aspect="auto")
        ax.set_title(title)
        tick_marks = np.arange(len(classes))
        if max(cm.shape) > _CELL_TEXTS_UP_TO:
            # Every class name would overlap its neighbours: every k-th.
            step = -(-len(classes) // _CELL_TEXTS_UP_TO)
            tick_marks, classes = tick_marks[::step], classes[::step]
        ax.set_xticks(tick_marks, classes, rotation=90)
        ax.set_yticks(tick_marks, classes)
        picture.cells = []  # made when counts are first written
        ax.set_ylabel("True label")
        ax.set_xlabel("Predicted label")
        return picture

    def _pictures(self):
        """The pictures this dashboard keeps between epochs, by file name."""
        return vars(self).setdefault("_kept_pictures", {})

    def softmax(self, x):
        return _rules.softmax(x)

    def postprocess(self, scores):
        """(class ids, probabilities), most probable first; a row that
        already is a distribution is ranked as it is."""
        return _rules.postprocess(scores, self.softmax)

    def metric_plots(self, title, metric_1=[0], metric_2=[0]):
        """Plot one or two histories and save them as `title` + ".png"."""
        require("metric_plots", dashboard=("matplotlib",))
        path = title + ".png"
        series = tuple(np.array(values, dtype=float).ravel()
                       for values in (metric_1, metric_2))
        # The title is drawn nowhere, so equal series make equal pictures
        # (precision and recall, micro-averaged, are one number).
        last = vars(self).get("_last_history")
        if last is not None and all(
                a.shape == b.shape and np.array_equal(a, b, equal_nan=True)
                for a, b in zip(series, last[0])):
            from kolvek._files import write_whole
            write_whole(path, last[1], sync=False, new_mode=0o666)
            return
        pictures = self._pictures()
        picture = pictures.get(path)
        if picture is None:
            picture = pictures[path] = self._history_figure()
        ax = picture.fig.axes[0]
        for line, values in zip(ax.get_lines(), series):
            line.set_data(np.arange(len(values)), values)
        ax.relim()
        ax.autoscale_view()
        key = tuple(label.get_text() for axis in (ax.xaxis, ax.yaxis)
                    for label in axis.get_ticklabels())
        self._last_history = None  # a failed save leaves nothing to reuse
        self._last_history = (series, picture.save(path, key))

    @staticmethod
    def _history_figure():
        from matplotlib.ticker import MaxNLocator

        fig = _figure(facecolor=(0.0, 0.0, 0.0))
        ax = fig.subplots()
        ax.set_frame_on(False)
        ax.xaxis.set_major_locator(MaxNLocator(1))
        ax.yaxis.set_major_locator(MaxNLocator(1))
        ax.plot([0], color=_TRAIN_COLOR, linewidth=3)
        ax.plot([0], color=(0.8, 0.8, 0.0), linewidth=3)
        ax.tick_params(labelcolor=(1.0, 1.0, 1.0))
        ax.tick_params(axis="both", which="major", labelsize=15)
        ax.tick_params(axis="both", which="minor", labelsize=15)
        ax.set_facecolor("black")
        return _Picture(fig, pad_inches=0.1)

    # -- training loops and displays, public ones in the documented order --

    def keras_training(self, data, data_id, classes,
                       model_type="classification", model_name="keras_model",
                       validation_split=0.2, batch_size=8, epochs=1,
                       verbose=1):
        """Train the Keras classifier one `fit` epoch per turn, showing
        each epoch's model, one sample, the verdict, dials, pie, history
        and confusion-matrix pictures.

        The model must be compiled with `metrics=["accuracy"]` and trained
        with a validation split: the report reads "accuracy",
        "val_accuracy", "loss" and "val_loss" from every epoch's history
        (Keras names the keys after the compiled metric: "acc" gives "acc"
        and "val_acc").  Before anything is sent, `data` must be an array
        (a tf.data.Dataset, a generator or a Keras PyDataset is refused
        with TypeError), and a Keras model is asked what it logs
        (`evaluate` on the first sample): ValueError names the keys it
        would not give; a model without `evaluate` fails with KeyError in
        the epoch whose history lacks a key.  `data_id` holds
        one class id per sample (a column of them is taken too), or one
        row per sample over the classes (one-hot), whose arg-max is the
        class.  `classes` names every class the model scores, in
        class-index order (two for a model with one output), for the
        confusion matrix: a list of another length is refused with
        ValueError before anything is sent or trained (the model's declared
        output tells, or else its scores for the first sample).
        `model_name` names the ONNX file the model is converted to
        (".onnx" added when missing; None keeps it in memory).  Epoch i
        shows sample i % len(data).  The arg-max predictions are never -1,
        so the false and true negative counts are 0.  A model with one
        output scores class 1 (threshold 0.5): P(class 1) when a sigmoid
        makes the output, else its logit, as the first conversion shows
        (a loss with from_logits=True makes it a logit).

        An epoch is filed whole or not at all: one that fails or is
        interrupted (the conversion, a picture the working directory does
        not take, a Ctrl-C) takes its entries, `history`'s included, back
        out of every list before the error reaches the caller.

        Returns the model, or None, doing nothing, when `model_type` is not
        "classification" in any capitalisation.
        """
        if not _is_classification(model_type):
            return None
        # Refusals come before anything is sent.
        if range(epochs):  # the epochs convert, score and draw
            require("keras_training",
                    models=("tensorflow", "tf2onnx", "onnx"),
                    dashboard=("matplotlib", "sklearn"))
        _rules.check_keras_model("keras_training", self.model)
        _rules.check_keras_arrays("keras_training", data, data_id)
        _rules.check_labels("keras_training", "data_id", data_id)
        _rules.check_class_names("keras_training", classes)
        _rules.check_class_names("keras_training", classes,
                                 _keras_class_count(self.model, data))
        turns = range(epochs)
        output_path = _rules.keras_onnx_path(model_name)
        if turns:
            _rules.check_model_fits(self.kmodel, self.model, output_path)
            _check_history_keys(self.model, data, data_id, validation_split)
        widgets = self._metric_widgets()
        labels = _rules.class_ids(data_id)
        logits = None
        for i in turns:
            with self._epoch_filed_whole():
                hist = self.model.fit(data, data_id, batch_size=batch_size,
                                      verbose=verbose,
                                      validation_split=validation_split,
                                      shuffle=True)
                self.history.append(hist)
                scores = _rules.keras_scores(
                    _rules.keras_predict_dataset(self.model, data))
                view = self.kmodel.keras(
                    self.model,
                    input_signature=_rules.keras_signature(self.model, data),
                    output_path=output_path)
                if logits is None and _rules.one_output(scores):
                    # Read from the conversion, before the send lets it go.
                    logits = _rules.keras_output_is_logit(
                        self.model, exported=view._pending_model())
                # The converted graph takes float32.
                sample = np.asarray(data[[i % len(data)]], dtype=np.float32)
                view.inputs(sample).update()
                self._stop_overfitting_border_animation()
                predictions = _rules.predicted_ids(scores, logits)
                self._epoch_report(_KERAS_LOOP, widgets, labels, predictions,
                                   classes, _fit_value(hist))
        return self.model

    def keras_inference(self, test_data, test_data_id, image_table,
                        model_name="keras_model", verbose=1):
        """Show each test sample: its picture, its five best classes and
        its target.  `model_name` names the ONNX file the model is
        converted to (".onnx" added when missing).  `test_data_id` holds
        integer class ids or one-hot rows; `image_table` is a mapping whose
        keys, in order, name the classes.  A model with one output scores
        class 1 (threshold 0.5): P(class 1) when a sigmoid makes the
        output, else its logit, as the model's conversion shows (a loss
        with from_logits=True makes it a logit).  A subclassed model,
        which declares no inputs, is converted with the signature of
        `test_data`; a model too large for one of the engine's frames is
        sent by the path of its ONNX file (see `Model.keras`).  Returns
        the model."""
        caller = "keras_inference"
        require(caller, models=("tensorflow", "tf2onnx", "onnx"))
        _rules.check_keras_model(caller, self.model, image=True)
        _rules.check_keras_arrays(caller, test_data, test_data_id)
        _rules.check_labels(caller, "test_data_id", test_data_id)
        labels = _rules.class_ids(test_data_id)
        _rules.check_class_table(caller, image_table,
                                 _keras_class_count(self.model, test_data),
                                 labels)
        (ktxt_1, ktxt_2, ktxt_3, ktxt_4, ktxt_5, ktxt_target,
         ktxt_prediction, ktxt_output, kimg) = self.ktxt_initialization()
        for ktxt in (ktxt_5, ktxt_4, ktxt_3, ktxt_2, ktxt_1, ktxt_target,
                     ktxt_prediction, ktxt_output):
            ktxt.send_to(self.output_panel)

        # A subclassed model declares no inputs: the signature is then
        # the test data's.
        self.kmodel.keras(
            self.model,
            input_signature=_rules.keras_signature(self.model, test_data),
            output_path=_rules.keras_onnx_path(model_name))
        logits = None
        if _keras_output_width(self.model) in (1, None):
            # Read from the conversion, before the first send lets it go.
            logits = _rules.keras_output_is_logit(
                self.model, exported=self.kmodel._pending_model())

        for i in range(test_data.shape[0]):
            batch = test_data[[i]]
            # The converted graph takes float32.
            self.kmodel.inputs(np.asarray(batch, dtype=np.float32)).update()
            prediction = _rules.keras_scores(
                _rules.keras_predict_batch(self.model, batch))
            classes, probability = _rules.ranked(prediction, logits,
                                                 self.softmax)
            target = self.image_map([labels[i]], image_table)[0]

            scale = _FIXED_IMAGE_HEIGHT / test_data.shape[2]
            picture = np.squeeze(batch).astype(np.float32) / 255.0
            self._show_picture(kimg, scale, picture)

            self._show_prediction(
                (ktxt_1, ktxt_2, ktxt_3, ktxt_4, ktxt_5), ktxt_target,
                ktxt_prediction, ktxt_output, classes, probability, target,
                image_table)
        return self.model

    def pytorch_train(self, device, train_loader, optimizer, epochs,
                      loss_criteria, test_loader, classes,
                      model_name="pytorch_model",
                      model_type="classification", opset_version=12):
        """Train the PyTorch classifier in one pass over `train_loader`,
        then run `epochs` evaluations on `test_loader`, each shown with the
        model (exported to `model_name` as given), one sample of the last
        training batch, the verdict, dials, pie and pictures.

        Training happens once, before the epochs: every epoch reports the
        same pass (its loss, accuracy, predictions and labels) beside that
        epoch's evaluation, so the verdict compares the pass accuracy with
        each evaluation.  Accuracy counts the samples the loader yielded.
        The arg-max predictions are never -1, so the false and true
        negative counts are 0.  Epoch e shows sample e % len(batch).  An
        empty training loader trains nothing and raises UnboundLocalError
        at the summary.  A model with one output scores class 1 (above
        0.5; targets may be floats shaped (N,) or (N, 1)): P(class 1) when
        a sigmoid makes the output, else its logit, as the model traced
        once on the first batch shows (BCEWithLogitsLoss makes it a
        logit, BCELoss a probability); of a model that returns several
        outputs, the first is the classifier's, and of one that returns a
        dict, its "logits" entry (a dict without one is refused with
        ValueError).
        Scores N x C x 1 x 1 are read as N x C and a flat N as one
        output per sample; scores over more than one axis, and batches
        that are not (inputs, target) pairs, are refused with ValueError
        before anything is trained or sent (the test
        loader's first batch too).

        `classes` names every class the model scores, in class-index
        order (two for a model with one output): before anything is sent
        or trained, the model scores one sample of the first training
        batch (in evaluation mode, without gradients), and a list of
        another length is refused with ValueError.  The export reaches the
        engine by the path of `model_name`, or as its bytes when the
        engine cannot open this machine's files: a model whose weights are
        over the engine's frame limit then (or with `model_name` None, an
        export in memory) is refused with ValueError before anything is
        trained or sent (see `Model.torch`).

        An epoch is filed whole or not at all: one that fails or is
        interrupted (the export, a picture the working directory does not
        take, a Ctrl-C) takes its entries back out of every history list
        before the error reaches the caller.

        Returns the model: in evaluation mode after an epoch, untouched
        when `model_type` is not "classification" in any capitalisation.
        """
        if not _is_classification(model_type):
            return self.model
        if epochs >= 1:  # the epochs export, score and draw
            require("pytorch_train", models=("torch", "onnx"),
                    dashboard=("matplotlib", "sklearn"))
        require("pytorch_train", models=("torch",))
        import torch

        _rules.check_class_names("pytorch_train", classes)
        if epochs >= 1:
            _rules.check_model_fits(self.kmodel,
                                    _rules.torch_plain(self.model),
                                    model_name)
        batches, count = _rules.torch_first_batch(self.model, train_loader,
                                                  device)
        if count is not None:
            _rules.check_class_names("pytorch_train", classes, count)
        if epochs >= 1:
            _rules.check_loader_batches("pytorch_train", test_loader)
        reading = _rules.TorchReading(self.model, loss_criteria)
        self.model.train()
        train_loss = 0
        running_corrects = 0
        widgets = self._metric_widgets()
        predlist = torch.zeros(0, dtype=torch.long, device=device)
        lbllist = torch.zeros(0, dtype=torch.long, device=device)
        # Gathered per batch and joined once: joining every batch would
        # copy the whole history again each time.
        batch_preds, batch_labels = [], []
        seen = 0
        for batch_idx, (data, target) in enumerate(batches):
            data, target = data.to(device), target.to(device)
            optimizer.zero_grad()
            output = _rules.first_output(self.model(data))
            loss = loss_criteria(output, reading.loss_target(output, target))
            train_loss += loss.item()
            loss.backward()
            optimizer.step()
            preds = reading.predicted(output, data)
            labels = reading.labels(target)
            batch_preds.append(preds)
            batch_labels.append(labels)
            running_corrects += torch.sum(labels == preds).item()
            seen += len(labels)
            print("\tTraining batch {} Loss: {:.6f}".format(
                batch_idx + 1, loss.item()))
        predlist = torch.cat([predlist] + batch_preds)
        lbllist = torch.cat([lbllist] + batch_labels)
        # An empty loader leaves batch_idx unbound: nothing was trained.
        avg_loss = train_loss / (batch_idx + 1)
        train_acc = running_corrects / seen
        print("Training set: Average loss: {:.6f}".format(avg_loss))
        print("Training set: Average Accuracy: {:.6f}".format(train_acc))

        self._stop_overfitting_border_animation()
        print("Training on", device)
        labels = lbllist.cpu().numpy()
        predictions = predlist.cpu().numpy()
        for epoch in range(1, epochs + 1):
            with self._epoch_filed_whole():
                test_loss, test_acc = self.pytorch_test_loss(
                    device, test_loader, loss_criteria)
                self.loss.append(avg_loss)
                self.val_loss.append(test_loss)
                (self.kmodel.torch(_rules.torch_plain(self.model),
                                   inputs=data[:1], name=model_name,
                                   opset_version=opset_version)
                 .inputs(_rules.torch_numpy(data[[epoch % len(data)]]))
                 .update())
                epoch_values = {"accuracy": train_acc,
                                "val_accuracy": test_acc}
                self._epoch_report(_PYTORCH_LOOP, widgets, labels,
                                   predictions, classes,
                                   epoch_values.__getitem__)
        return self.model

    @contextlib.contextmanager
    def _epoch_filed_whole(self):
        """An epoch is filed whole or not at all: one that fails or is
        interrupted anywhere (the export, a picture it cannot write, a
        send, a Ctrl-C) takes back every entry it added, so that the lists
        stay in step and a later run plots each epoch at its place."""
        from kolvek._step import uncut

        kept = [(values, len(values)) for values in
                (getattr(self, name) for name in _EPOCH_LISTS)]
        try:
            yield
        except BaseException:
            uncut(_take_back, kept)  # whole under a second interrupt too
            raise

    def _metric_widgets(self):
        return _Widgets._make(_unpack(self.metric_initialization(),
                                      len(_Widgets._fields)))

    # -- per-epoch report ----------------------------------------------------

    def _epoch_report(self, loop, widgets, labels, predictions, classes,
                      epoch_value):
        """Score, count, judge, plot and show one epoch.

        `labels` and `predictions` are class ids, one per sample;
        `epoch_value(key)` gives the epoch's "accuracy" and "val_accuracy"
        (and, for a loop whose report files the losses, "loss" and
        "val_loss"), each read when it is filed.
        """
        self._epoch_scores(labels, predictions, classes)
        self._outcome_counts(labels, predictions, epoch_value)
        if loop.files_losses:
            losses = []
            for key in ("loss", "val_loss"):
                try:
                    losses.append(epoch_value(key))
                except KeyError:
                    pass  # raised where the history files it
        else:
            losses = (self.loss[-1], self.val_loss[-1])
        self._fitting_verdict(losses)
        self._history_plots(loop, widgets, epoch_value)
        self._show_epoch(loop, widgets)

    def _epoch_scores(self, labels, predictions, classes):
        """Micro precision and recall into their histories, and the
        confusion-matrix picture."""
        from sklearn.metrics import (confusion_matrix, precision_score,
                                     recall_score)

        self.Presicion_score.append(
            precision_score(labels, predictions, average="micro"))
        self.Recall_score.append(
            recall_score(labels, predictions, average="micro"))
        # One row per named class, present or not, so the names stay on
        # their rows; a larger id gets a row named by its number.  The
        # negative class (-1) is left to the outcome counts.
        count = len(classes)
        seen = [int(a.max()) + 1 for a in (labels, predictions) if a.size]
        if seen and max(seen) > count:
            classes = list(classes) + [str(c)
                                       for c in range(count, max(seen))]
            count = max(seen)
        matrix = confusion_matrix(labels, predictions, labels=range(count))
        self.plot_confusion_matrix(matrix, classes=classes)

    def _outcome_counts(self, labels, predictions, epoch_value):
        """File the epoch's outcome counts (-1 is the negative class) and
        its two accuracies."""
        L, P = labels, predictions
        self.False_postive.append(np.logical_and(L != P, P != -1).sum())
        self.False_negative.append(np.logical_and(L != P, P == -1).sum())
        self.True_positive.append(np.logical_and(L == P, L != -1).sum())
        self.True_negative.append(np.logical_and(L == P, L == -1).sum())
        self.accuracy.append(epoch_value("accuracy"))
        self.val_accuracy.append(epoch_value("val_accuracy"))

    def _fitting_verdict(self, losses=()):
        """Colour and text of the status bar from the epoch's training and
        validation accuracy.  A loss that is not finite, or both
        accuracies 0, is underfitting, never "working properly"."""
        train_acc = float(self.accuracy[-1])
        val_acc = float(self.val_accuracy[-1])
        losses = [float(v) for v in losses]
        if (not all(np.isfinite(losses))
                or train_acc == val_acc == 0.0):
            color, text = _FAILING
        elif train_acc - val_acc > _VERDICT_GAP:
            color, text = _OVERFITTING
        elif val_acc - train_acc > _VERDICT_GAP:
            color, text = _UNDERFITTING
        else:
            color, text = _FITTING_WELL
        self.overfitting_panel.set_border_color(color).update()
        self.ktxt_overfitting.text(text).update()

    def _history_plots(self, loop, widgets, epoch_value):
        """Write the four history pictures and feed the dials and the pie
        with the whole histories."""
        def accuracy():
            self.metric_plots(title=loop.prefix + "Accuracy",
                              metric_1=self.accuracy,
                              metric_2=self.val_accuracy)

        def loss():
            self.metric_plots(title=loop.prefix + "Loss", metric_1=self.loss,
                              metric_2=self.val_loss)

        if loop.files_losses:
            accuracy()
            self.loss.append(epoch_value("loss"))
            self.val_loss.append(epoch_value("val_loss"))
            loss()
        else:
            loss()
            accuracy()
        self.metric_plots(title=loop.prefix + "Precision",
                          metric_1=self.Presicion_score)
        self.metric_plots(title=loop.prefix + "Recall",
                          metric_1=self.Recall_score)

        for series, history, dial in _DIAL_FEEDS:
            series = getattr(widgets, series)
            series.append_values(y=getattr(self, history))
            getattr(widgets, dial).include_metrics([series])
        for series, history in _PIE_FEEDS:
            getattr(widgets, series).append_values(y=getattr(self, history))
        widgets.kchart_Pie.include_metrics(
            [getattr(widgets, series) for series, _ in _PIE_FEEDS])

    def _show_epoch(self, loop, widgets):
        """Send the five pictures by file name, then the seven charts."""
        for image, scale, position, title in _REPORT_PICTURES:
            path = (_CONFUSION_MATRIX_PNG if title is None
                    else loop.prefix + title + ".png")
            (getattr(widgets, image)
             .rotation(*_PICTURE_ROTATION)
             .scale(*scale)
             .position(*position)
             .update(filepath=path))
        for chart in _REPORT_CHARTS:
            getattr(widgets, chart).update()

    # -- evaluation pass and PyTorch display --------------------------------

    def pytorch_test_loss(self, device, test_loader, loss_criteria):
        """Generates the test loss for the model.

        Returns:
            avg_loss: the average loss over the batches
            test_acc: the test accuracy over the samples evaluated
        """
        require("pytorch_test_loss", models=("torch",))
        return _rules.pytorch_test_loss(self.model, device, test_loader,
                                        loss_criteria)

    def pytorch_inference(self, device, test_loader, loss_criteria,
                          image_table, model_name="pytorch_model",
                          opset_version=12):
        """Tests the model sample by sample (classification models only):
        exports it to `model_name` once, then shows each sample's picture,
        its five best classes and its target.  A model that returns
        several outputs is read by its first, a dict by its "logits"
        entry (one without is refused with ValueError before anything is
        sent).  The export reaches the engine by the path of `model_name`,
        or as its bytes when the engine cannot open this machine's files:
        a model whose weights are over the engine's frame limit then (or
        with `model_name` None, an export in memory) is refused with
        ValueError before anything is sent (see `Model.torch`).  Returns
        the model.
        Scores N x C x 1 x 1 are read as N x C and a flat N as one
        output per sample; scores over more than one axis, and batches
        that are not (inputs, target) pairs, are refused with ValueError
        before anything is sent."""
        caller = "pytorch_inference"
        require(caller, models=("torch", "onnx"))
        import torch

        _rules.check_class_table(caller, image_table)
        _rules.check_model_fits(self.kmodel, _rules.torch_plain(self.model),
                                model_name)
        reading = _rules.TorchReading(self.model, loss_criteria)
        self.model.eval()
        # The first batch and the model's scores of it are read before
        # anything is sent.
        batches, first = _rules.torch_batches(caller, test_loader)
        if first is not None:
            with torch.no_grad():
                inputs = first[0].to(device)
                example = inputs[[0]]
                output = _rules.batch_scores(
                    _rules.first_output(self.model(example)))
                _rules.check_class_table(
                    caller, image_table, _rules.class_count(output[0]),
                    reading.labels(first[1].to(device)).cpu().numpy())
        (ktxt_1, ktxt_2, ktxt_3, ktxt_4, ktxt_5, ktxt_target,
         ktxt_prediction, ktxt_output, kimg) = self.ktxt_initialization()
        for ktxt in (ktxt_5, ktxt_4, ktxt_3, ktxt_2, ktxt_1, ktxt_target,
                     ktxt_prediction, ktxt_output):
            ktxt.send_to(self.output_panel)
        if not os.path.exists("Pytorch_Results"):
            os.makedirs("Pytorch_Results", exist_ok=True)

        exported = False
        with torch.no_grad():
            for inputs, target in batches:
                inputs = inputs.to(device)
                target = target.to(device)
                if not exported:
                    example = inputs[[0]]
                    # Always this model: a file left at model_name may be
                    # another model's.
                    view = self.kmodel.torch(_rules.torch_plain(self.model),
                                             inputs=example,
                                             name=model_name,
                                             opset_version=opset_version)
                    if reading.single(output):
                        # Read from the export, before the send lets it go.
                        reading.exported(view._pending_model())
                    view.inputs(_rules.torch_numpy(example)).update()
                    exported = True
                for j in range(inputs.shape[0]):
                    output_single = _rules.batch_scores(_rules.first_output(
                        self.model(inputs[[j]])))
                    # Raw scores go through PyTorch's softmax over the
                    # classes; one output is P(class 1).
                    prob = reading.probabilities(output_single,
                                                 inputs[[j]])

                    self.kmodel.inputs(
                        _rules.torch_numpy(inputs[[j]])).update()

                    scale = _FIXED_IMAGE_HEIGHT / inputs.shape[2]
                    picture = _rules.torch_numpy(inputs[j]).transpose(1, 2, 0)
                    self._show_picture(kimg, scale, picture)

                    class_label, class_prob = _rules.rank(
                        prob, _rules.torch_numpy(output_single))
                    t = _rules.class_id(target.data[j])
                    target_name = self.image_map([t], image_table)[0]
                    self._show_prediction(
                        (ktxt_1, ktxt_2, ktxt_3, ktxt_4, ktxt_5), ktxt_target,
                        ktxt_prediction, ktxt_output, class_label, class_prob,
                        target_name, image_table)
        return self.model

    def _show_picture(self, kimg, scale, picture):
        self.input_panel.add_kobj(kimg)
        kimg.scale(scale, scale, scale).position(*_PICTURE_POSITION).update(
            data=picture)

    def _show_prediction(self, lines, ktxt_target, ktxt_prediction,
                         ktxt_output, classes, probability, target,
                         image_table):
        """Headings, the top lines (first one coloured) and the target."""
        names = _rules.top_names(classes, image_table, len(lines),
                                 self.image_map)
        texts = _rules.top_lines(names, probability, len(lines))
        ktxt_prediction.text("PREDICTED").update()
        lines[0].text(texts[0]).color(
            _rules.first_line_color(names[0], target)).update()
        for ktxt, text in zip(lines[1:], texts[1:]):
            ktxt.text(text).update()
        ktxt_output.text("TARGET").update()
        ktxt_target.text(_rules.target_text(target)).update()
