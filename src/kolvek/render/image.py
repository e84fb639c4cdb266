"""The image object: a picture drawn by the engine."""
import numpy as np

from kolvek.render import _args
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
            self._set_data(data, setter="__init__")

    def _set_data(self, array, encode=npy_value, setter="update"):
        # A mask says which pixels are missing; an image has no place for
        # it, so a masked array is refused rather than shown unmasked.
        if isinstance(array, np.ma.MaskedArray):
            raise _args.refused(
                self, setter, "data" if setter != "data" else "array",
                "an array without a mask (fill the masked pixels first, "
                "e.g. a.filled(0))", array)
        try:
            pixels = np.asarray(array)
        except (TypeError, ValueError):
            # Not numbers (a ragged nesting, say); anything else, a signal
            # handler's exception among them, reaches the caller.
            pixels = None
        if pixels is None or pixels.dtype.hasobject:
            raise _args.refused(
                self, setter, "data" if setter != "data" else "array",
                "an array of numbers (height x width [x channels])", array)
        image = encode(pixels)
        self._clear_bytes(_PIXELS)
        self._put_bytes(_PIXELS, image)

    @chained
    def data(self, array):
        """Replace the pixels, an array of numbers (height x width [x
        channels]); a later `update()` sends them."""
        self._set_data(array, setter="data")

    def update(self, data=None, filepath=None):
        """Send the picture, after taking new pixels (an array) or a picture
        file (a path, made absolute now; the engine opens it)."""
        if filepath is not None:
            path = _args.path(self, "update", "filepath", filepath)
            self._clear_bytes(_PIXELS)
            self._add_filepath(path)
        elif data is not None:
            # Given and sent in one call (see `SentNow`).
            with SentNow(self) as now:
                self._set_data(data, encode=now.value)
                sent = Kobj.update(self)
                now.join()  # here too: leaving a `with` is not covered
                return sent
        return Kobj.update(self)

    # The pixels stay; the file path is cleared by the base.
    _clear_data = Kobj._keep_payload
