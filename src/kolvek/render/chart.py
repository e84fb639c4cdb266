"""Line, bar, pie, surface and dial charts made of metric series."""

from google.protobuf import wrappers_pb2

from kolvek import _trailing
from kolvek._step import uncut
from kolvek._trailing import length_prefix
from kolvek.render._args import (float32_fill, float_array, put, refused,
                                 vector)
from kolvek.render.kobj import Kobj, chained
from kolvek.render.metric import Metric
from kolvek.proto import chart_wire, kobj_wire, metric_wire, opcode_wire

__all__ = ["Chart"]


class Chart(Kobj):
    """A chart of one or more `Metric` series.

    The chart keeps its settings in the envelope's `chart` payload from send
    to send; the series entries are rebuilt from the registered series at
    every `update()` and sent only when the chart or one of its series
    changed since the last send.
    """

    def __init__(self, nsocket, title="", data_domain=[0.0, 1.0],
                 data_range=[0.0, 1.0], visual_type="Line", metrics=[]):
        # Ask the class itself so that subclasses send the same type.
        Kobj.__init__(self, nsocket, Chart.get_type())
        # Series keyed by identity; a dict keeps first-entry order and holds
        # the series alive while registered.
        self.metrics = {}
        self._needs_update = True
        self.set_title(title)
        self.include_metrics(metrics)
        self.set_type(visual_type)
        self.set_domain(data_domain[0], data_domain[1])
        self.set_range(data_range[0], data_range[1])

    # The wire form of the series entries of the send being made, written
    # beside the message (see `_serialized`), or None; and, by their place
    # there, the copies a native thread is still making (see `_sent_again`).
    _points = None
    _filling = None

    def update(self):
        """Rebuild the series entries and send when anything changed.

        Every series is read and written into its entry's wire form before
        anything changes, so a series that cannot be sent (a point that is
        no number, a label that is no text) leaves the chart as it was.
        """
        changed = self._needs_update
        series_list = list(self.metrics.values())
        for series in series_list:
            # Read every series' flag, also once the chart is known changed.
            if series._needs_update:
                changed = True
        if not changed:
            return self
        copies = _Copies(self)
        try:
            points, filling = None, None
            if self._proto.opcode != _REMOVE:
                # A removal carries no series: the engine keeps nothing of
                # it.
                points, filling = self._points_of(series_list, copies)
            for series in series_list:
                series._needs_update = False
            self._points = points
            self._filling = filling
            # The entries go beside the message: off the direct road.
            self._env.one_shot = True
            self._changed()
            try:
                Kobj.update(self)
            except BaseException:
                # Unless the send went through (its clear step drops the
                # entries and a removal's opcode), keep the change pending
                # for the next update.
                if (self._points is not None or len(self._proto.chart.metrics)
                        or self._proto.opcode == _REMOVE):
                    self._needs_update = True
                raise
        finally:
            self._filling = None
            copies.finish()
        return self

    def _points_of(self, series_list, copies):
        """The series entries on the wire, and the copies a native thread
        is still making, by their place there."""
        parts = []
        for series in series_list:
            parts.extend(self._entry_parts(series, copies))
        size = sum(len(part) for part in parts)
        points = [length_prefix(_CHART, size)] + parts
        filling = {}
        for at, part in enumerate(points):
            if hasattr(part, "filling"):  # still being copied
                filling[at] = part.filling
                points[at] = part.parts[0]
        return points, filling

    def _entry_parts(self, series, copies):
        """One series as a `metrics` entry on the wire: points given as an
        array packed from a copy of its numbers (see `_Copies`), then the
        other fields (points given as lists among them)."""
        parts = []
        rest = metric_wire.Metric_Proto()
        for number, axis in _AXES:
            values = getattr(series, axis)
            try:
                data = copies.packed(values)
                if data is None:
                    getattr(rest, axis.lower()).extend(values)
                elif len(data):
                    parts.append(length_prefix(number, len(data)))
                    parts.append(data)
            except (TypeError, ValueError) as error:
                raise refused(self, "update", f"{axis} of series "
                              f"{getattr(series, 'label', '')!r}",
                              "a sequence of numbers", values,
                              type(error)) from None
        label = series.label
        put(self, "update", "label of a series", "a text", rest, "label",
            label)
        floats_named = f"attributes of series {label!r}"
        try:
            rest.attributes.extend(series.attributes)
        except (TypeError, ValueError) as error:
            raise refused(self, "update", floats_named, "a sequence of texts",
                          series.attributes, type(error)) from None
        color = rest.color
        if series.has_color is True:
            vector(self, "update", f"colour of series {label!r}",
                   (series.r, series.g, series.b), color.vector)
            color.random_color = False
        else:
            color.random_color = True
        parts.append(rest.SerializeToString())
        size = sum(len(part) for part in parts)
        return [length_prefix(_METRICS, size)] + parts

    def _written_again(self):
        # A second `chart` member on the wire, after the message: parsers
        # merge it into the first, appending its entries.
        return self._points

    def _sent_again(self, again):
        filling = self._filling
        if not filling or again is not self._points:
            return again
        if getattr(self.socket, "takes_filling", False):
            # Each series goes out slice by slice as it is copied.
            return [filling.get(at, part) for at, part in enumerate(again)]
        self._whole()
        return again

    def _whole(self):
        # Every copy made: the parts hold what is sent.
        filling = self._filling
        if filling:
            for part in filling.values():
                part.whole()
            self._filling = None

    def _settle(self):
        Kobj._settle(self)
        points = self._points
        if points:
            self._whole()
            self._points = None
            self._proto.MergeFromString(b"".join(points))
            self._changed()

    @chained
    def include_metrics(self, metrics, append=True):
        """Register the series `metrics` (in place of the registered ones
        unless `append` is True); a series stands once, in its first
        place."""
        # Collect first: a bad argument must not empty the registry.
        try:
            incoming = list(metrics)
        except TypeError:
            raise refused(self, "include_metrics", "metrics",
                          "a sequence of series (Metric)", metrics) from None
        if append is not True:
            self.metrics.clear()
        for series in incoming:
            self.metrics[id(series)] = series
        self._needs_update = True

    @chained
    def set_title(self, chart_title):
        """The chart's title, shown above it."""
        put(self, "set_title", "chart_title", "a text", self._proto.chart,
            "title", chart_title)
        self.title = chart_title
        self._needs_update = True

    @chained
    def set_type(self, type):
        """How the series are drawn: "Line", "Bar", "Pie", "Surface"..."""
        put(self, "set_type", "type", "a text", self._proto.chart,
            "visual_type", type)
        self.type = type
        self._needs_update = True

    @chained
    def set_domain(self, min, max):
        """The x axis runs from `min` to `max`."""
        pair = _pair(self, "set_domain", min, max)
        self.domain = [min, max]
        self._proto.chart.domain.CopyFrom(pair)
        self._needs_update = True

    @chained
    def set_range(self, min, max):
        """The y axis runs from `min` to `max`."""
        pair = _pair(self, "set_range", min, max)
        self.range = [min, max]
        self._proto.chart.range.CopyFrom(pair)
        self._needs_update = True

    @chained
    def set_attribute(self, attributes=[], clear_attributes=False):
        """Add tags (texts) to the chart; `clear_attributes` drops the old
        ones first."""
        scratch = chart_wire.Chart()
        if isinstance(attributes, (str, bytes)):
            raise refused(self, "set_attribute", "attributes",
                          "a sequence of texts", attributes)
        try:
            scratch.attributes.extend(attributes)
        except (TypeError, ValueError) as error:
            raise refused(self, "set_attribute", "attributes",
                          "a sequence of texts", attributes,
                          type(error) if isinstance(error, TypeError)
                          else ValueError) from None
        tags = self._proto.chart.attributes
        if clear_attributes is True:
            del tags[:]
        tags.extend(scratch.attributes)
        self._needs_update = True

    def metric(self, x=None, y=None, z=None, label="", attributes=[]):
        """Create a series, register it with this chart and return it.

        `x`, `y` and `z` are arrays or sequences of numbers (an array is
        sent at memory speed), `label` a text, `attributes` texts."""
        put(self, "metric", "label", "a text", metric_wire.Metric_Proto(),
            "label", label)
        series = Metric(x=x, y=y, z=z, label=label, attributes=attributes)
        self.metrics[id(series)] = series
        series.set_label(label)
        self._needs_update = True
        return series

    @chained
    def set_window(self, window=50, sparse=False):
        """Show the last `window` points (a whole number): as they come
        (`sparse` false) or spread over the series (`sparse` true)."""
        payload = self._proto.chart
        if sparse is True:
            payload.sparse_window.CopyFrom(_window(self, window))
        elif sparse is False:
            payload.sequential_window.CopyFrom(_window(self, window))
        self._needs_update = True

    def _clear_data(self):
        self._proto.chart.ClearField("metrics")
        self._points = None
        self._needs_update = False

    def clone(self):
        """Shallow copy sharing envelope, socket and series registry."""
        return self._clone()

    def _replaced(self):
        # A new message is a change: the next update sends it.
        self._needs_update = True


class _Copies:
    """The packed float32 copies of the arrays of one update's series.

    The frame, `copy` and the snapshot record take the copy, not the array,
    which its owner may write at any time.  A large float64 or float32 one
    is made by a native thread, front to back, while the frame is written:
    a transport that writes a frame part by part writes each slice once it
    is made (see `kolvek._trailing.Made`).  All are made before the update
    returns, whatever happened meanwhile."""

    __slots__ = ("_made", "_chart", "_send")

    def __init__(self, chart=None):
        self._made = []
        self._chart = chart
        self._send = None  # numbered when it first takes a buffer

    def packed(self, values):
        """The packed form of `values`, a one-dimensional NumPy array of
        numbers: its own memory when nobody can change it and it is that
        form already, else a copy (a `Pieces` while one is being made).
        None for anything else, which the message takes the ordinary
        way."""
        if not float_array(values):
            return None
        if values.ndim != 1:
            raise ValueError("points must be one-dimensional")
        import numpy as np

        from kolvek import array_codec

        if type(values) is not np.ndarray:
            values = values.view(np.ndarray)  # a memmap: its numbers alone
        if values.dtype.str == "<f4" and values.flags.c_contiguous and (
                array_codec._frozen(values)):
            return memoryview(values).cast("B")
        if len(values) * 4 >= _MADE_ASIDE_FROM and self._chart is not None:
            # The chart's buffers of earlier sends are written again: no
            # fresh pages (see `kolvek.array_codec.Spares`).
            if self._send is None:
                self._send = array_codec.send_number()
            out = array_codec.reused_float32(
                array_codec.spares_of(self._chart, self._send), len(values))
        else:
            out = np.empty(len(values), dtype="<f4")
        image = memoryview(out).cast("B")
        if (len(image) >= _MADE_ASIDE_FROM and values.dtype.kind == "f"
                and values.dtype.isnative and values.itemsize in (4, 8)
                and out.dtype.isnative):
            made = _trailing.Made(image, array_codec._array_codec.FloatCopy(
                out, values))
            self._made.append(made)
            return _trailing.Pieces((image,), made)
        float32_fill(out, values)
        return image

    def finish(self):
        """Wait for the copies, and let go of their threads' handles: a
        frame an exception's traceback holds keeps none.  An exception a
        signal handler raises meanwhile is raised once all are done."""
        uncut(self._whole)

    def _whole(self):
        # Again from the first after an interruption: a copy waited for
        # is let go, so its `whole` returns at once.
        for made in self._made:
            made.whole()


# A series' copy from this size on (in bytes) is made while the frame is
# written: below it, starting the thread costs more than it saves.
_MADE_ASIDE_FROM = 256 << 10


def _window(chart, width):
    # A refused width must not leave an empty window selected behind.
    window = wrappers_pb2.UInt64Value()
    put(chart, "set_window", "window", "a whole number of points (0 or more)",
        window, "value", width)
    return window


def _pair(chart, setter, lo, hi):
    # Both bounds go through the message type check before anything is kept.
    pair = chart_wire.Min_Max_Pair()
    put(chart, setter, "min", "a number", pair, "min", lo)
    put(chart, setter, "max", "a number", pair, "max", hi)
    return pair


_REMOVE = opcode_wire.REMOVE
_AXES = ((1, "points_X"), (2, "points_Y"), (3, "points_Z"))
_CHART = kobj_wire.Kobj.DESCRIPTOR.fields_by_name["chart"].number
_METRICS = chart_wire.Chart.DESCRIPTOR.fields_by_name["metrics"].number
assert tuple(metric_wire.Metric_Proto.DESCRIPTOR.fields_by_name[
    name].number for name in ("points_x", "points_y", "points_z")) == (1, 2, 3)
