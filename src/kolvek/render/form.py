"""Scene-tree queries: ask the engine about a type of node and wait for it."""
from kolvek.render.kobj import Kobj
from kolvek.socket import *  # noqa: F401,F403  (scene modules load the socket layer)
from kolvek.utils import wait_until

__all__ = ["Form"]


class Form(Kobj):
    """A query of the engine's scene tree and the answer it gets back.

    The query (`type`, `has_subform_data`) goes out with `update()`; the
    answer is held in `received` until the next send of this object.
    """

    def __init__(self, nsocket, type='', get_child_data=False):
        Kobj.__init__(self, nsocket, Form.get_type())
        if type != '':
            self._type(type)
        self._get_children_data(get_child_data)
        self.received = None

    def _clear_data(self):
        self.received = None
        self._proto.ClearField("form")

    def _receive(self, kobj):
        self.received = kobj if kobj.HasField("form") else None

    def update(self):
        """Send the query when one is written; otherwise send nothing."""
        if self._proto.HasField("form"):
            return Kobj.update(self)
        return self

    def has_received(self):
        return self.received is not None

    def get_received_data(self):
        return self.received

    def get_values(self, timeout=10):
        """The answer's numbers, waiting up to `timeout` seconds; None if none came."""
        if wait_until(self.has_received, timeout):
            return self.received.form.values
        return None

    def get_words(self, timeout=10):
        """The answer's words, waiting up to `timeout` seconds; None if none came."""
        if wait_until(self.has_received, timeout):
            return self.received.form.words
        return None

    def get_subforms(self):
        return self.received.form.subforms

    def get_parent(self):
        return self.received.form.parent_name

    def _type(self, type):
        if not isinstance(type, str):
            raise TypeError("type needs to be a string")
        self._proto.form.type = type

    def _get_children_data(self, get_data=False):
        self._proto.form.has_subform_data = get_data
