"""One data series of a chart."""

__all__ = ["Metric"]


def _floats(values, setter, argument):
    """The series' numbers: a NumPy array of plain numbers as it is (the
    chart reads it when it sends), anything else a list of floats."""
    if values is None:
        return []
    from kolvek.render._args import float_array, ndarray, refused

    if ndarray(values):
        if values.ndim != 1:
            raise refused(Metric, setter, argument,
                          "a one-dimensional sequence of numbers", values,
                          ValueError)
        if float_array(values):
            return values
    try:
        return [float(v) for v in values]
    except (TypeError, ValueError) as error:
        raise refused(Metric, setter, argument, "a sequence of numbers",
                      values, type(error)) from None


def _texts(values):
    """The series' attributes: a list of its tags (texts)."""
    if not isinstance(values, (str, bytes)):
        try:
            return list(values)
        except TypeError:
            pass
    from kolvek.render._args import refused

    raise refused(Metric, "__init__", "attributes", "a sequence of texts",
                  values)


class Metric:
    """A chart series: points, label, attributes and an optional colour.

    `_needs_update` tells the chart that something changed since it last
    read the series; the chart resets it after each read.  Points given as
    a NumPy array of numbers are kept as that array, and the chart sends
    what it holds when the chart is sent (as float32, a private copy of
    which the chart keeps for snapshots), so a change made to it before
    then is sent too; other sequences are kept as lists of floats.
    """

    def __init__(self, *, x=None, y=None, z=None, label="", attributes=None):
        self.points_X = _floats(x, "__init__", "x")
        self.points_Y = _floats(y, "__init__", "y")
        self.points_Z = _floats(z, "__init__", "z")
        self.label = label
        self.attributes = [] if attributes is None else _texts(attributes)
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
        self.points_Y = _floats(y, "append_values", "y")
        self._needs_update = True

    def set_color(self, r, g, b):
        """The series' colour: red, green and blue, numbers from 0 to 1."""
        from kolvek.render._args import number

        r, g, b = (float(number(Metric, "set_color", name, value))
                   for name, value in (("r", r), ("g", g), ("b", b)))
        self.r, self.g, self.b = r, g, b
        self.has_color = True
        self._needs_update = True
