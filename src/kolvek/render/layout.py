"""A scene object that holds a model together with its inputs and outputs."""
from kolvek.render.kobj import Kobj
from kolvek.socket import *  # noqa: F401,F403  (scene modules load the socket layer)

__all__ = ["Layout"]


class Layout(Kobj):
    """Keeps `model`, `inputs` and `outputs` as attributes; sends no payload."""

    def __init__(self, nsocket, model=None, inputs=None, outputs=None):
        Kobj.__init__(self, nsocket, Layout.get_type())
        self.model = model
        self.inputs = inputs
        self.outputs = outputs

    # No payload, so nothing is one-shot.
    _clear_data = Kobj._keep_payload
