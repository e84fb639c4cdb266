"""The image object: a picture drawn by the engine."""
import numpy as np

from kolvek._paths import absolute_path
from kolvek.render.kobj import Kobj, chained
from kolvek.array_codec import SentNow, npy_value
from kolvek.socket import *  # noqa: F401,F403  (scene modules load the socket layer)

__all__ = ["Image"]

_PIXELS = ("image", "np_array")


class Image(Kobj):
    """A picture from an array (height x width [x channels]) or a file.

    The pixels stay in the payload and go out with every send; a picture
    file is named once, with the send that shows it.  They are taken as
    they are when given: copied at once, and the engine gets the copy;
    `update(data=...)` sends a large array's copy as it is made (see
    `kolvek.array_codec.SentNow`).
    """

    def __init__(self, nsocket, data=None):
        Kobj.__init__(self, nsocket, Image.get_type())
        self._proto.image.SetInParent()
        if data is not None:
            self._set_data(data)

    def _set_data(self, array, encode=npy_value):
        image = encode(np.asarray(array))
        self._clear_bytes(_PIXELS)
        self._put_bytes(_PIXELS, image)

    @chained
    def data(self, array):
        """Replace the pixels; a later `update()` sends them."""
        self._set_data(array)

    def update(self, data=None, filepath=None):
        """Send the picture, after taking new pixels or a picture file."""
        if filepath is not None:
            self._clear_bytes(_PIXELS)
            self._add_filepath(absolute_path(filepath))
        elif data is not None:
            # Given and sent in one call (see `SentNow`).
            with SentNow(self) as now:
                self._set_data(data, encode=now.value)
                return Kobj.update(self)
        return Kobj.update(self)

    # The pixels stay; the file path is cleared by the base.
    _clear_data = Kobj._keep_payload
