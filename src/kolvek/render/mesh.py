"""Polygon meshes that the engine loads from an OBJ file."""

from kolvek.render._args import path, put, truth
from kolvek.render.kobj import Kobj, chained
from kolvek.proto import types_wire

__all__ = ["Mesh"]


class Mesh(Kobj):
    """A mesh (.obj) loaded by the engine.

    Paths travel absolute; every path and display setting goes with the
    next send only.
    """

    def __init__(self, nsocket, filepath=None):
        Kobj.__init__(self, nsocket, Mesh.get_type())
        if filepath is not None:
            self.obj(filepath)

    @chained
    def obj(self, filepath=""):
        """Add a mesh file; relative paths resolve against the working directory now."""
        self._add_filepath(path(self, "obj", "filepath", filepath))

    @chained
    def highlight(self, r=0, g=0, b=0, a=0):
        """Highlight colour over the mesh's own; `a` is its strength (0..1)."""
        # Build the whole colour first so a refused component writes nothing.
        colour = types_wire.Vec4()
        for argument, axis, value in (("r", "x", r), ("g", "y", g),
                                      ("b", "z", b), ("a", "w", a)):
            put(self, "highlight", argument, "a number", colour, axis, value)
        self._proto.mesh.highlight.CopyFrom(colour)

    @chained
    def transparency(self, amount=0.0):
        """0.0 opaque to 1.0 fully transparent; not clamped."""
        put(self, "transparency", "amount", "a number",
            self._proto.mesh.transparency, "value", amount)

    @chained
    def backface_culling(self, enable=True):
        enable = truth(self, "backface_culling", "enable", enable)
        self._proto.mesh.backface_culling.value = 1.0 if enable else 0.0

    @chained
    def wireframe(self, show=True):
        show = truth(self, "wireframe", "show", show)
        self._proto.mesh.wireframe.value = 1.0 if show else 0.0

    def clone(self):
        """A second handle on the same envelope, under a new random name."""
        twin = self._clone()
        twin.set_random_unique_name()
        return twin

    def _clear_data(self):
        payload = self._proto.mesh
        payload.ClearField("highlight")
        payload.ClearField("transparency")
        payload.ClearField("backface_culling")
        payload.ClearField("wireframe")

