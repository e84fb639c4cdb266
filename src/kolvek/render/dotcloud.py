"""Point clouds that the engine loads from a file."""

from kolvek.render._args import path, put, refused, truth
from kolvek.render.kobj import Kobj, chained

__all__ = ["DotCloud"]


class DotCloud(Kobj):
    """A point cloud (LAS, LAZ, XML, OBJ, glTF or PLY) loaded by the engine.

    Paths travel absolute; every path and display setting goes with the
    next send only.
    """

    def __init__(self, nsocket, filepath=None):
        Kobj.__init__(self, nsocket, DotCloud.get_type())
        if filepath is not None:
            self.obj(filepath)

    @chained
    def obj(self, filepath=""):
        """Add a point-cloud file; relative paths resolve against the working directory now."""
        self._add_filepath(path(self, "obj", "filepath", filepath))

    @chained
    def elevation_texture(self, filepath=""):
        """Vertical texture: each point takes its colour at the point's height."""
        self._proto.dotcloud.elevation_texture.value = path(
            self, "elevation_texture", "filepath", filepath)

    @chained
    def particle_texture(self, filepath=""):
        """Image drawn in place of each point."""
        self._proto.dotcloud.particle_texture.value = path(
            self, "particle_texture", "filepath", filepath)

    @chained
    def point_is_circle(self, is_circle=False):
        """Draw points as circles (true) or squares."""
        is_circle = truth(self, "point_is_circle", "is_circle", is_circle)
        self._proto.dotcloud.point_is_circle.value = 1.0 if is_circle else 0.0

    @chained
    def point_is_deep(self, is_deep=False):
        """Shade the points."""
        is_deep = truth(self, "point_is_deep", "is_deep", is_deep)
        self._proto.dotcloud.point_is_deep.value = 1.0 if is_deep else 0.0

    @chained
    def point_size(self, size=0.1):
        """Size of each point; anything not above 0 (NaN too) gives 0.1."""
        try:
            size = size if size > 0 else 0.1
        except TypeError:
            raise refused(self, "point_size", "size", "a number",
                          size) from None
        put(self, "point_size", "size", "a number",
            self._proto.dotcloud.point_size, "value", size)

    def clone(self):
        """A second handle on the same envelope, under a new random name."""
        twin = self._clone()
        twin.set_random_unique_name()
        return twin

    def _clear_data(self):
        payload = self._proto.dotcloud
        payload.ClearField("elevation_texture")
        payload.ClearField("particle_texture")
        payload.ClearField("point_is_circle")
        payload.ClearField("point_is_deep")
        payload.ClearField("point_size")

