"""Pie charts: labelled sectors sized by their values."""

from kolvek.render._args import refused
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
        # Every sector is checked in a scratch payload before any is kept.
        scratch = pie_wire.Pie()
        taken = "a mapping of label (str) to value (number)"
        try:
            labels = list(pielabels)
        except TypeError:
            raise refused(self, "pielabels", "pielabels", taken,
                          pielabels) from None
        for label in labels:
            try:
                value = pielabels[label]
                scratch.pielabels[label] = value
            except (TypeError, ValueError, LookupError) as error:
                kind = ValueError if isinstance(error, ValueError) else TypeError
                raise refused(self, "pielabels", f"pielabels[{label!r}]",
                              taken, pielabels, kind) from None
        self._proto.pie.pielabels.update(scratch.pielabels)

    def clone(self):
        """Shallow copy sharing the envelope and socket with this pie."""
        return self._clone()

    def _clear_data(self):
        self._proto.pie.ClearField("pielabels")
