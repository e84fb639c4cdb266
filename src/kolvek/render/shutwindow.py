"""The close-window command: constructing one closes the engine's window."""
from kolvek.render.kobj import Kobj
from kolvek.socket import *  # noqa: F401,F403  (scene modules load the socket layer)

__all__ = ["ShutWindow"]


class ShutWindow(Kobj):
    """Sends itself once when constructed, asking the engine to close its window."""

    def __init__(self, nsocket):
        Kobj.__init__(self, nsocket, ShutWindow.get_type())
        self._proto.shutwindow.close = True
        self.update()

    def update(self):
        """Send the command again (it closes nothing once sent)."""
        return Kobj.update(self, False)

    def _clear_data(self):
        self._proto.shutwindow.ClearField("close")
