"""The array object: NumPy arrays and .npy/.npz files as engine tensors."""
from collections.abc import Sequence

import numpy as np

from kolvek.render import _args
from kolvek.render.kobj import Kobj, chained
from kolvek.array_codec import SentNow, npy_value

__all__ = ["Numpy"]

_NP_ARRAY = ("numpy", "np_array")
_DATA_TAKEN = "a NumPy array or scalar, or a sequence of them"
_PATH_TAKEN = "a path (str), or a sequence of them"


def _is_numpy_value(value):
    # Arrays and NumPy scalars; array types of other modules (and numpy
    # sub-modules) are not taken.
    return type(value).__module__ == np.__name__


class Numpy(Kobj):
    """Arrays for the engine, each sent as one .npy image, or .npy/.npz paths.

    `data` is a NumPy array (or NumPy scalar) or a sequence of them, each
    sent as an array of its own.  Other entries of a sequence (plain
    numbers, strings) are skipped, but a nested list or tuple raises
    TypeError: it is not clear whether it is meant as one array or as
    several, so it must be made an array first (`np.asarray`).  Every entry
    is checked, and encoded, before any is kept: one refused entry leaves
    nothing pending.

    Images and paths are one-shot; `visualize` goes back to false after each
    send while `read_as_1d` keeps its value.

    An array is taken as it is when given: `Numpy(sock, data=a)` and
    `update(data=a)` copy it at once, and the engine gets the copy, which
    `copy` keeps; `update(data=a)` sends a large array's copy as it is
    made (see `kolvek.array_codec.SentNow`).
    """

    def __init__(self, nsocket, data=None, filepath=None):
        Kobj.__init__(self, nsocket, Numpy.get_type())
        self._proto.numpy.visualize = True
        if filepath is not None:
            self._filepath(filepath, "__init__")
        elif data is not None:
            self._data(data, setter="__init__")

    def _clear_data(self):
        self._clear_bytes(_NP_ARRAY)
        self._proto.numpy.ClearField("visualize")

    def _data(self, nparray, encode=npy_value, setter="update"):
        """Append the .npy image of each NumPy value (made by `encode`);
        plain values are skipped, nested sequences refused, and nothing is
        kept unless every entry passed.  A value that would add nothing (a
        tensor of another library, a masked array, a dict, a number, a
        text, a sequence holding no NumPy value) is refused."""
        if isinstance(nparray, Sequence) and not isinstance(
                nparray, (str, bytes, bytearray)):
            images = []
            for position, item in enumerate(nparray):
                if _is_numpy_value(item):
                    images.append(encode(item))
                elif (isinstance(item, Sequence)
                      and not isinstance(item, (str, bytes, bytearray))):
                    raise TypeError(
                        f"Numpy data entry {position} is a "
                        f"{type(item).__name__}: give arrays (np.asarray of "
                        "a nested list makes one), or a list of arrays")
            if nparray and not images:
                raise _args.refused(self, setter, "data", _DATA_TAKEN,
                                    nparray)
        elif _is_numpy_value(nparray):
            images = [encode(nparray)]
        else:
            raise _args.refused(self, setter, "data", _DATA_TAKEN, nparray)
        for image in images:
            self._put_bytes(_NP_ARRAY, image)

    def _filepath(self, filepath, setter="update"):
        """Append the absolute form of each path; the engine opens the files.
        Entries of a sequence that are not texts are skipped; a value that
        would add no path is refused."""
        if isinstance(filepath, str):
            paths = [_args.path(self, setter, "filepath", filepath)]
        elif isinstance(filepath, Sequence):
            paths = [_args.path(self, setter, "filepath", item)
                     for item in filepath if isinstance(item, str)]
            if filepath and not paths:
                raise _args.refused(self, setter, "filepath", _PATH_TAKEN,
                                    filepath)
        else:
            raise _args.refused(self, setter, "filepath", _PATH_TAKEN,
                                filepath)
        for path in paths:
            self._add_filepath(path)

    def update(self, data=None, filepath=None):
        """Send the arrays, after taking new ones (`data`: an array, or a
        sequence of arrays) or .npy/.npz files the engine opens
        (`filepath`: a path, or a sequence of paths)."""
        if filepath is not None:
            self._filepath(filepath)
        elif data is not None:
            with SentNow(self) as now:
                self._data(data, encode=now.value)
                sent = Kobj.update(self)
                now.join()  # here too: leaving a `with` is not covered
                return sent
        return Kobj.update(self)

    @chained
    def read_as_1d_data(self, read_as_1d=False):
        """Whether the engine reads the arrays as flat vectors; it stays."""
        _args.put(self, "read_as_1d_data", "read_as_1d", "True or False",
                  self._proto.numpy, "read_as_1d", read_as_1d)

    @chained
    def visualize(self, viz=True):
        """Whether the engine shows the arrays, for the next send."""
        _args.put(self, "visualize", "viz", "True or False",
                  self._proto.numpy, "visualize", viz)
