"""A 3-D chart for displaying or animating 3D points."""

from kolvek.render._args import floats, put, refused
from kolvek.render.kobj import Kobj, chained
from kolvek.proto import cubechart_wire

__all__ = ["CubeChart"]


class CubeChart(Kobj):
    """Points given by x, y, z coordinates, drawn as points or as a surface.

    The coordinate lists and `append` go with the next send only;
    `wireframe` and `as_surface` stay set for every later send.
    """

    def __init__(self, nsocket, points=[], x=[], y=[], z=[]):
        Kobj.__init__(self, nsocket, CubeChart.get_type())
        if len(points) > 0:
            self.set_3Dpoints(points)
        elif len(x) > 0:
            self.set_points(x, y, z)

    @chained
    def set_3Dpoints(self, points=None, append=False):
        """Chart a 3 dimensional vector of x,y,z coordinates, such as a grid
        [[[x0, y0, z0], [x1, y1, z1]], [[x2, y2, z2], [x3, y3, z3]]].

        `append` adds the points to the chart's data instead of starting over.
        """
        if points is None:
            return
        import numpy as np

        taken = "an array (or nested lists) of [x, y, z] points"
        try:
            grid = np.asarray(points, dtype=np.float64)
        except (TypeError, ValueError):
            raise refused(self, "set_3Dpoints", "points", taken,
                          points) from None
        if grid.ndim < 1 or grid.shape[-1] < 3:
            raise refused(self, "set_3Dpoints", "points", taken, points,
                          ValueError)
        # Reversing all axes walks the grid column by column; the engine's
        # y axis is the grid's third coordinate, so y and z swap here.
        t = grid.transpose()
        xs = t[0].flatten().tolist()
        ys = t[2].flatten().tolist()
        zs = t[1].flatten().tolist()
        self._write_points(xs, ys, zs, append, "set_3Dpoints")

    @chained
    def set_points(self, x, y, z, append=False):
        """Chart points given as separate x, y and z sequences of equal length.

        `append` adds the points to the chart's data instead of starting over.
        """
        self._write_points(x, y, z, append, "set_points")

    @chained
    def as_surface(self, surface=False):
        """Draw a surface through the points (true) or the points alone."""
        put(self, "as_surface", "surface", "True or False",
            self._proto.cubechart, "as_surface", surface)

    @chained
    def wireframe(self, enable_wireframe=True):
        """Draw the surface as a wireframe."""
        put(self, "wireframe", "enable_wireframe", "True or False",
            self._proto.cubechart, "wireframe", enable_wireframe)

    def clone(self):
        """Shallow copy sharing the envelope and socket with this chart."""
        return self._clone()

    def _clear_data(self):
        payload = self._proto.cubechart
        payload.ClearField("points_X")
        payload.ClearField("points_Y")
        payload.ClearField("points_Z")
        payload.ClearField("append")

    def _write_points(self, x, y, z, append, setter):
        # Fill a scratch message first: a refused value must not leave the
        # three lists out of step with each other.
        scratch = cubechart_wire.CubeChart()
        floats(self, setter, "x", x, scratch.points_X)
        floats(self, setter, "y", y, scratch.points_Y)
        floats(self, setter, "z", z, scratch.points_Z)
        put(self, setter, "append", "True or False", scratch.append, "value",
            append)
        payload = self._proto.cubechart
        payload.ClearField("points_X")
        payload.ClearField("points_Y")
        payload.ClearField("points_Z")
        payload.ClearField("append")
        payload.MergeFrom(scratch)
