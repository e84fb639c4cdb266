"""The text object: a label drawn by the engine."""
import numbers

from kolvek.proto import types_wire
from kolvek.render._args import put, refused, truth, vector
from kolvek.render.kobj import Kobj, chained
from kolvek.socket import *  # noqa: F401,F403  (scene modules load the socket layer)

__all__ = ["Text"]


class Text(Kobj):
    """A text label.  Its settings stay in the payload from send to send."""

    def __init__(self, nsocket, text=""):
        Kobj.__init__(self, nsocket, Text.get_type())
        self.text(text)

    @chained
    def text(self, s):
        """Show `s`: a string, or a number (sent as a number)."""
        payload = self._proto.text
        if isinstance(s, str):
            put(self, "text", "s", "a string or a number", payload,
                "str_text", s)
        elif isinstance(s, numbers.Real) and not isinstance(s, bool):
            put(self, "text", "s", "a string or a number", payload,
                "num_text", s)
        else:
            raise refused(self, "text", "s", "a string or a number", s)

    @chained
    def font(self, name):
        """The font's name, such as "roboto-mono" or "roboto-mono-bold"."""
        put(self, "font", "name", "a text", self._proto.text.font, "value",
            name)

    @chained
    def font_size(self, size):
        """The size of the text, a number, as the engine scales it (the
        dashboards use 0.18 to 2)."""
        put(self, "font_size", "size", "a number", self._proto.text.font_size,
            "value", size)

    @chained
    def color(self, rgb):
        """One (r, g, b) triple of floats in 0..1."""
        colour = vector(self, "color", "rgb", rgb, types_wire.Vec3())
        self._proto.text.color.CopyFrom(colour)

    @chained
    def gradient(self, color_list):
        """Colour triples the text runs through, each drawn opaque."""
        if isinstance(color_list, (str, bytes)) or not hasattr(
                color_list, "__iter__"):
            raise refused(self, "gradient", "color_list",
                          "a sequence of (r, g, b) triples", color_list)
        colours = [vector(self, "gradient", f"color_list[{index}]", rgb,
                          types_wire.Vec4(), 1.0)
                   for index, rgb in enumerate(color_list)]
        gradient = self._proto.text.gradient
        del gradient[:]
        gradient.extend(colours)

    @chained
    def align(self, a):
        """"center", "left" or "right"."""
        put(self, "align", "a", "a text", self._proto.text.align, "value", a)

    @chained
    def billboard(self, flag):
        """Keep the text facing the camera."""
        flag = truth(self, "billboard", "flag", flag)
        self._proto.text.billboard.value = "true" if flag else "false"

    @chained
    def chars_per_line(self, n):
        """Characters on a line before the text wraps."""
        put(self, "chars_per_line", "n", "an integer (32 bits)",
            self._proto.text.chars_per_line, "value", n)

    @chained
    def prefix(self, s):
        """Text shown before the value."""
        put(self, "prefix", "s", "a text", self._proto.text.prefix, "value", s)

    @chained
    def postfix(self, s):
        """Text shown after the value."""
        put(self, "postfix", "s", "a text", self._proto.text.postfix, "value",
            s)

    @chained
    def precision(self, n):
        """Digits shown after the point of a numeric text."""
        put(self, "precision", "n", "an integer (32 bits)",
            self._proto.text.precision, "value", n)

    # Every setting stays: each send carries the label whole.
    _clear_data = Kobj._keep_payload
