"""The scene-save command: constructing one has the engine write its scene."""
from kolvek.render.kobj import Kobj
import os

__all__ = ["Save"]


class Save(Kobj):
    """Sends itself once when constructed; the engine writes the scene file."""

    def __init__(self, nsocket, filepath):
        Kobj.__init__(self, nsocket, Save.get_type())
        self.proto.filepath.append(os.path.abspath(filepath))
        self.update()

    def _clear_data(self):
        # The command has no payload fields.
        return None
