"""The clear-scene command: constructing one empties the engine's scene."""
from kolvek.render.kobj import Kobj
from kolvek.socket import *  # noqa: F401,F403  (scene modules load the socket layer)

__all__ = ["WipeScene"]


class WipeScene(Kobj):
    """Sends itself once when constructed, asking the engine to clear its scene."""

    def __init__(self, nsocket):
        Kobj.__init__(self, nsocket, WipeScene.get_type())
        self._proto.wipescene.clear = True
        self.update()

    def update(self):
        """Send the command again (it clears nothing once sent)."""
        return Kobj.update(self, False)

    def _clear_data(self):
        self._proto.wipescene.ClearField("clear")
