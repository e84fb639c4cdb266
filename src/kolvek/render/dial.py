"""Dials: an arc up to a maximum and a needle at the current value."""

from kolvek.render._args import put
from kolvek.render.kobj import Kobj, chained

__all__ = ["Dial"]


class Dial(Kobj):
    """A dial; both values go with the next send only."""

    def __init__(self, nsocket):
        Kobj.__init__(self, nsocket, Dial.get_type())

    @chained
    def set_max(self, max_value=None):
        """Value at the right end of the arc."""
        put(self, "set_max", "max_value", "a number", self._proto.dial,
            "max_value", max_value)

    @chained
    def set_indicator_value(self, current_value=None):
        """Value the needle points at; not checked against the maximum."""
        put(self, "set_indicator_value", "current_value", "a number",
            self._proto.dial, "current_value", current_value)

    def clone(self):
        """Shallow copy sharing the envelope and socket with this dial."""
        return self._clone()

    def _clear_data(self):
        payload = self._proto.dial
        payload.ClearField("max_value")
        payload.ClearField("current_value")
