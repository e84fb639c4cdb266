"""Line, bar, pie, surface and dial charts made of metric series."""

from google.protobuf import wrappers_pb2

from kolvek.render.kobj import Kobj, chained, write_vector
from kolvek.render.metric import Metric
from kolvek.proto import chart_wire
# Loaded with the chart: the series messages its payload is made of.
from kolvek.proto import metric_wire  # noqa: F401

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

    def update(self):
        """Rebuild the series entries and send when anything changed."""
        payload = self._proto.chart
        entries = payload.metrics
        del entries[:]
        changed = self._needs_update
        try:
            for series in self.metrics.values():
                # Read every series' flag, also once the chart is known changed.
                if series._needs_update:
                    changed = True
                entry = entries.add()
                entry.points_x.extend(series.points_X)
                entry.points_y.extend(series.points_Y)
                entry.points_z.extend(series.points_Z)
                entry.attributes.extend(series.attributes)
                entry.label = series.label
                color = entry.color
                if series.has_color is True:
                    write_vector(color.vector,
                                 (series.r, series.g, series.b))
                    color.random_color = False
                else:
                    color.random_color = True
                series._needs_update = False
            if changed:
                # Not kept while the base sends: a message (or part) held
                # here would look held by the script.
                del payload, entries
                self._changed()
                Kobj.update(self)
        except BaseException:
            # Series flags may already be consumed.  Unless the send went
            # through (its clear step empties the entries), keep the change
            # pending on the chart so the next update still sends it.
            if changed and len(self._proto.chart.metrics):
                self._needs_update = True
            raise
        return self

    @chained
    def include_metrics(self, metrics, append=True):
        # Collect first: a bad argument must not empty the registry.
        incoming = list(metrics)
        if append is not True:
            self.metrics.clear()
        for series in incoming:
            self.metrics[id(series)] = series
        self._needs_update = True

    @chained
    def set_title(self, chart_title):
        self._proto.chart.title = chart_title
        self.title = chart_title
        self._needs_update = True

    @chained
    def set_type(self, type):
        self._proto.chart.visual_type = type
        self.type = type
        self._needs_update = True

    @chained
    def set_domain(self, min, max):
        pair = _pair(min, max)
        self.domain = [min, max]
        self._proto.chart.domain.CopyFrom(pair)
        self._needs_update = True

    @chained
    def set_range(self, min, max):
        pair = _pair(min, max)
        self.range = [min, max]
        self._proto.chart.range.CopyFrom(pair)
        self._needs_update = True

    @chained
    def set_attribute(self, attributes=[], clear_attributes=False):
        tags = self._proto.chart.attributes
        if clear_attributes is True:
            del tags[:]
        for tag in attributes:
            tags.append(tag)
        self._needs_update = True

    def metric(self, x=None, y=None, z=None, label="", attributes=[]):
        """Create a series, register it with this chart and return it."""
        series = Metric(x=x, y=y, z=z, label=label, attributes=attributes)
        self.metrics[id(series)] = series
        series.set_label(label)
        self._needs_update = True
        return series

    @chained
    def set_window(self, window=50, sparse=False):
        payload = self._proto.chart
        if sparse is True:
            payload.sparse_window.CopyFrom(_window(window))
        elif sparse is False:
            payload.sequential_window.CopyFrom(_window(window))
        self._needs_update = True

    def _clear_data(self):
        self._proto.chart.ClearField("metrics")
        self._needs_update = False

    def clone(self):
        """Shallow copy sharing envelope, socket and series registry."""
        return self._clone()


def _window(width):
    # A refused width must not leave an empty window selected behind.
    return wrappers_pb2.UInt64Value(value=width)


def _pair(lo, hi):
    # Both bounds go through the message type check before anything is kept.
    pair = chart_wire.Min_Max_Pair()
    pair.min = lo
    pair.max = hi
    return pair
