"""The legacy chart: one vector of values drawn as a graph, bars or heightmap."""

from kolvek.render._args import floats, put, refused, truth
from kolvek.render.kobj import Kobj, chained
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
        floats(self, "points", "points", points, scratch.points)
        put(self, "points", "append", "True or False", scratch.append,
            "value", append)
        payload = self._proto.oldchart
        payload.ClearField("points")
        payload.ClearField("append")
        payload.MergeFrom(scratch)

    @chained
    def color(self, r=0.0, g=0.0, b=0.0):
        """Colour of the plotted data, components in 0..1 (not clamped)."""
        # Filled first, so a refused component leaves the colour as it was.
        colour = types_wire.Vec3()
        for argument, value in (("r", r), ("g", g), ("b", b)):
            put(self, "color", argument, "a number", colour,
                "xyz"["rgb".index(argument)], value)
        self._proto.oldchart.color.CopyFrom(colour)

    @chained
    def compress(self, compress=True):
        put(self, "compress", "compress", "True or False",
            self._proto.oldchart, "compress", compress)

    @chained
    def set_labels_with_indices(self, labels_with_indices_dict=None):
        """Bar labels, each shown at the index it maps to; entries accumulate."""
        taken = "a mapping of label (str) to index (integer)"
        scratch = oldchart_wire.OldChart()
        try:
            keys = list(labels_with_indices_dict)
        except TypeError:
            raise refused(self, "set_labels_with_indices",
                          "labels_with_indices_dict", taken,
                          labels_with_indices_dict) from None
        for key in keys:
            try:
                scratch.labels_with_indices[key] = (
                    labels_with_indices_dict[key])
            except (TypeError, ValueError, LookupError) as error:
                kind = ValueError if isinstance(error, ValueError) else TypeError
                raise refused(self, "set_labels_with_indices",
                              f"labels_with_indices_dict[{key!r}]", taken,
                              labels_with_indices_dict, kind) from None
        self._proto.oldchart.labels_with_indices.update(
            scratch.labels_with_indices)

    @chained
    def dimensions(self, data_domain, data_range):
        scratch = oldchart_wire.OldChart()
        put(self, "dimensions", "data_domain", "a number", scratch, "domain",
            data_domain)
        put(self, "dimensions", "data_range", "a number", scratch, "range",
            data_range)
        payload = self._proto.oldchart
        payload.domain = scratch.domain
        payload.range = scratch.range

    @chained
    def smooth(self, smooth=True):
        put(self, "smooth", "smooth", "True or False", self._proto.oldchart,
            "smooth", smooth)

    @chained
    def as_bar_graph(self, enable_as_bar_graph=True):
        put(self, "as_bar_graph", "enable_as_bar_graph", "True or False",
            self._proto.oldchart, "bar_graph", enable_as_bar_graph)

    @chained
    def color_floor(self, enable_color_floor=True):
        put(self, "color_floor", "enable_color_floor", "True or False",
            self._proto.oldchart, "color_floor", enable_color_floor)

    @chained
    def add_border(self, enable_border=True):
        put(self, "add_border", "enable_border", "True or False",
            self._proto.oldchart, "add_border", enable_border)

    @chained
    def filled(self, enable_filled=True):
        put(self, "filled", "enable_filled", "True or False",
            self._proto.oldchart, "filled", enable_filled)

    @chained
    def heightmap(self, width, length, heightmap=True):
        """Draw as a heightmap; the plane's size is written only when both are given."""
        scratch = oldchart_wire.OldChart()
        put(self, "heightmap", "heightmap", "True or False", scratch,
            "heightmap", heightmap)
        sized = (truth(self, "heightmap", "length", length)
                 and truth(self, "heightmap", "width", width))
        if sized:
            put(self, "heightmap", "width", "an integer", scratch,
                "heightmap_width", width)
            put(self, "heightmap", "length", "an integer", scratch,
                "heightmap_length", length)
        payload = self._proto.oldchart
        payload.heightmap = scratch.heightmap
        if sized:
            payload.heightmap_width = scratch.heightmap_width
            payload.heightmap_length = scratch.heightmap_length

    @chained
    def wireframe(self, wireframe=True):
        put(self, "wireframe", "wireframe", "True or False",
            self._proto.oldchart, "wireframe", wireframe)

    def clone(self):
        """Shallow copy sharing the envelope and socket with this chart."""
        return self._clone()

    def _clear_data(self):
        payload = self._proto.oldchart
        payload.ClearField("points")
        payload.ClearField("append")
        payload.ClearField("color")
        payload.ClearField("smooth")
