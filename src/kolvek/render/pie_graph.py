"""Pie charts: labelled sectors sized by their values."""

from kolvek.render.kobj import Kobj, chained
from kolvek.proto import pie_wire  # noqa: F401  (the payload's message module)

__all__ = ["PieGraph"]


class PieGraph(Kobj):
    """A pie chart; the sectors set since the last send go with the next one."""

    def __init__(self, nsocket):
        Kobj.__init__(self, nsocket, PieGraph.get_type())

    @chained
    def pielabels(self, pielabels=None):
        """Set sectors from a mapping of label to value; earlier ones stay."""
        sectors = self._proto.pie.pielabels
        for label in pielabels:
            sectors[label] = pielabels[label]

    def clone(self):
        """Shallow copy sharing the envelope and socket with this pie."""
        return self._clone()

    def _clear_data(self):
        self._proto.pie.ClearField("pielabels")
