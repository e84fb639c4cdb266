"""The array object: NumPy arrays and .npy/.npz files as engine tensors."""
from collections.abc import Sequence

import numpy as np

from kolvek._paths import absolute_path
from kolvek.render.kobj import Kobj, chained
from kolvek.array_codec import npy_bytes

__all__ = ["Numpy"]

_NP_ARRAY = ("numpy", "np_array")


def _is_numpy_value(value):
    # Arrays and NumPy scalars; array types of other modules (and numpy
    # sub-modules) are not taken.
    return type(value).__module__ == np.__name__


class Numpy(Kobj):
    """Arrays for the engine, each sent as one .npy image, or .npy/.npz paths.

    Images and paths are one-shot; `visualize` goes back to false after each
    send while `read_as_1d` keeps its value.
    """

    def __init__(self, nsocket, data=None, filepath=None):
        Kobj.__init__(self, nsocket, Numpy.get_type())
        self._proto.numpy.visualize = True
        if filepath is not None:
            self._filepath(filepath)
        elif data is not None:
            self._data(data)

    def _clear_data(self):
        self._clear_bytes(_NP_ARRAY)
        self._proto.numpy.ClearField("visualize")

    def _data(self, nparray):
        """Append the .npy image of each NumPy value; anything else is skipped."""
        if isinstance(nparray, Sequence):
            for item in nparray:
                if _is_numpy_value(item):
                    self._put_bytes(_NP_ARRAY, npy_bytes(item))
        elif _is_numpy_value(nparray):
            self._put_bytes(_NP_ARRAY, npy_bytes(nparray))

    def _filepath(self, filepath):
        """Append the absolute form of each path; the engine opens the files."""
        if isinstance(filepath, str):
            self._add_filepath(absolute_path(filepath))
        elif isinstance(filepath, Sequence):
            for item in filepath:
                if isinstance(item, str):
                    self._add_filepath(absolute_path(item))

    def update(self, data=None, filepath=None):
        if filepath is not None:
            self._filepath(filepath)
        elif data is not None:
            self._data(data)
        return Kobj.update(self)

    @chained
    def read_as_1d_data(self, read_as_1d=False):
        self._proto.numpy.read_as_1d = read_as_1d

    @chained
    def visualize(self, viz=True):
        self._proto.numpy.visualize = viz
