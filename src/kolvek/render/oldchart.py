"""The legacy chart: one vector of values drawn as a graph, bars or heightmap."""

from kolvek.render.kobj import Kobj, chained, write_vector
from kolvek.proto import oldchart_wire, types_wire

__all__ = ["OldChart"]


class OldChart(Kobj):
    """A chart of one vector of values.

    `points`, `append`, `color` and `smooth` go with the next send only;
    every other setting stays in the payload and goes with every later send.
    """

    def __init__(self, nsocket, points=None, data_domain=1.0, data_range=1.0):
        Kobj.__init__(self, nsocket, OldChart.get_type())
        self.points(points)
        # Only a size the caller actually asked for is written, so a chart
        # built with the defaults sends no payload until something is set.
        if data_domain != 1.0 or data_range != 1.0:
            self.dimensions(data_domain, data_range)

    @chained
    def points(self, points=None, append=False):
        """Values to plot at the next send; `append` adds them to the shown ones."""
        if points is None:
            return
        # Fill a scratch message first so a refused value leaves the
        # pending points and flag as they were.
        scratch = oldchart_wire.OldChart()
        scratch.points.extend(points)
        scratch.append.value = append
        payload = self._proto.oldchart
        payload.ClearField("points")
        payload.ClearField("append")
        payload.MergeFrom(scratch)

    @chained
    def color(self, r=0.0, g=0.0, b=0.0):
        """Colour of the plotted data, components in 0..1 (not clamped)."""
        # Filled first, so a refused component leaves the colour as it was.
        colour = types_wire.Vec3()
        write_vector(colour, (r, g, b))
        self._proto.oldchart.color.CopyFrom(colour)

    @chained
    def compress(self, compress=True):
        self._proto.oldchart.compress = compress

    @chained
    def set_labels_with_indices(self, labels_with_indices_dict=None):
        """Bar labels, each shown at the index it maps to; entries accumulate."""
        labels = self._proto.oldchart.labels_with_indices
        for key in labels_with_indices_dict:
            labels[key] = labels_with_indices_dict[key]

    @chained
    def dimensions(self, data_domain, data_range):
        scratch = oldchart_wire.OldChart()
        scratch.domain = data_domain
        scratch.range = data_range
        payload = self._proto.oldchart
        payload.domain = scratch.domain
        payload.range = scratch.range

    @chained
    def smooth(self, smooth=True):
        self._proto.oldchart.smooth = smooth

    @chained
    def as_bar_graph(self, enable_as_bar_graph=True):
        self._proto.oldchart.bar_graph = enable_as_bar_graph

    @chained
    def color_floor(self, enable_color_floor=True):
        self._proto.oldchart.color_floor = enable_color_floor

    @chained
    def add_border(self, enable_border=True):
        self._proto.oldchart.add_border = enable_border

    @chained
    def filled(self, enable_filled=True):
        self._proto.oldchart.filled = enable_filled

    @chained
    def heightmap(self, width, length, heightmap=True):
        """Draw as a heightmap; the plane's size is written only when both are given."""
        payload = self._proto.oldchart
        payload.heightmap = heightmap
        if not (length and width):
            return
        scratch = oldchart_wire.OldChart()
        scratch.heightmap_width = width
        scratch.heightmap_length = length
        payload.heightmap_width = scratch.heightmap_width
        payload.heightmap_length = scratch.heightmap_length

    @chained
    def wireframe(self, wireframe=True):
        self._proto.oldchart.wireframe = wireframe

    def clone(self):
        """Shallow copy sharing the envelope and socket with this chart."""
        return self._clone()

    def _clear_data(self):
        payload = self._proto.oldchart
        payload.ClearField("points")
        payload.ClearField("append")
        payload.ClearField("color")
        payload.ClearField("smooth")
