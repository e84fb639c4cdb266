"""The scene-save command: constructing one has the engine write its scene."""
from kolvek.render.kobj import Kobj
from kolvek.render._args import path

__all__ = ["Save"]


class Save(Kobj):
    """Sends itself once when constructed; the engine writes the scene file."""

    def __init__(self, nsocket, filepath):
        Kobj.__init__(self, nsocket, Save.get_type())
        self._add_filepath(path(self, "__init__", "filepath", filepath))
        self.update()

    # The command has no payload fields.
    _clear_data = Kobj._keep_payload
