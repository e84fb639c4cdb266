"""The text object: a label drawn by the engine."""
import numbers

from kolvek.render.kobj import Kobj, chained, write_vector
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
        if isinstance(s, str):
            self._proto.text.str_text = s
        elif isinstance(s, numbers.Real) and not isinstance(s, bool):
            self._proto.text.num_text = s
        else:
            raise TypeError(
                f"text needs a string or a number, not {type(s).__name__}")

    @chained
    def font(self, name):
        self._proto.text.font.value = name

    @chained
    def font_size(self, size):
        self._proto.text.font_size.value = size

    @chained
    def color(self, rgb):
        """One (r, g, b) triple of floats in 0..1."""
        write_vector(self._proto.text.color, rgb)

    @chained
    def gradient(self, color_list):
        """Colour triples the text runs through, each drawn opaque."""
        gradient = self._proto.text.gradient
        colors = list(color_list)
        del gradient[:]
        for rgb in colors:
            write_vector(gradient.add(), rgb, 1.0)

    @chained
    def align(self, a):
        """"center", "left" or "right"."""
        self._proto.text.align.value = a

    @chained
    def billboard(self, flag):
        """Keep the text facing the camera."""
        self._proto.text.billboard.value = "true" if flag else "false"

    @chained
    def chars_per_line(self, n):
        self._proto.text.chars_per_line.value = n

    @chained
    def prefix(self, s):
        self._proto.text.prefix.value = s

    @chained
    def postfix(self, s):
        self._proto.text.postfix.value = s

    @chained
    def precision(self, n):
        """Digits shown after the point of a numeric text."""
        self._proto.text.precision.value = n

    # Every setting stays: each send carries the label whole.
    _clear_data = Kobj._keep_payload
