"""One data series of a chart."""

__all__ = ["Metric"]


def _floats(values):
    return [] if values is None else [float(v) for v in values]


class Metric:
    """A chart series: points, label, attributes and an optional colour.

    `_needs_update` tells the chart that something changed since it last
    read the series; the chart resets it after each read.
    """

    def __init__(self, *, x=None, y=None, z=None, label="", attributes=None):
        self.points_X = _floats(x)
        self.points_Y = _floats(y)
        self.points_Z = _floats(z)
        self.label = label
        self.attributes = [] if attributes is None else list(attributes)
        self.has_color = False
        self.r = self.g = self.b = 0.0
        self._needs_update = True

    def set_label(self, label):
        self.label = label
        self._needs_update = True

    def append_values(self, *, y):
        """Take `y` as the series' y data, replacing what it held.

        Callers hand over their whole history every time, so adding to the
        old data would repeat it.
        """
        self.points_Y = _floats(y)
        self._needs_update = True

    def set_color(self, r, g, b):
        self.r, self.g, self.b = float(r), float(g), float(b)
        self.has_color = True
        self._needs_update = True
