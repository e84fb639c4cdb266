"""Arrays as .npy images, a sized in-memory buffer, and grid placement."""
import io

import numpy as np

from kolvek import _array_codec

__all__ = ["np_to_binary", "Bytes", "grid"]

_NO_ITEMS = []


def np_to_binary(nparray):
    """Return a rewound io.BytesIO holding the .npy image of `nparray`.

    The bytes are those numpy.save writes with allow_pickle=False.  Plain
    native-order bool, integer, float and complex arrays are written by the
    native encoder in one buffer that the stream takes over without copying;
    numpy writes every other array itself, and refuses object arrays.
    """
    array = np.asanyarray(nparray)
    image = _array_codec.npy_image(array)
    if image is not None:
        return io.BytesIO(image)
    stream = io.BytesIO()
    np.save(stream, array, allow_pickle=False)
    stream.seek(0)
    return stream


def npy_bytes(value):
    """The .npy image of `value` as bytes (what `np_to_binary` holds)."""
    return np_to_binary(value).getvalue()


def npy_value(value):
    """The .npy image of `value` to send: its bytes, or, for an array whose
    memory nobody can change (read-only down to an immutable bytes object,
    as `np.frombuffer` of bytes makes), a `kolvek._trailing.Pieces` of its
    header and the array's own memory, so that no copy is made and what
    was sent still holds later."""
    if (type(value) is np.ndarray and value.nbytes >= _OWN_MEMORY_FROM
            and _frozen(value)):
        header = _array_codec.npy_header(value)
        if header is not None:
            from kolvek._trailing import Pieces
            return Pieces((header, memoryview(value).cast("B")))
    return npy_bytes(value)


# Below this, a copy costs less than the gather write.
_OWN_MEMORY_FROM = 1 << 20


def _frozen(array):
    """Whether nobody can write the memory of `array`."""
    while isinstance(array, np.ndarray):
        if array.flags.writeable:
            return False
        array = array.base
    return type(array) is bytes


class Bytes(io.BytesIO):
    """An in-memory binary stream whose len() is the size of its contents."""

    def __len__(self):
        return len(self.getvalue())


def grid(items=_NO_ITEMS, cell_height=1, cell_width=1, num_columns=3,
         origin=(0, 0, 0), do_update=True, reverse_y=True):
    """Place `items` on a grid filled row by row, sending each when asked.

    Item i goes to column i % n, row i // n, with n = |int(num_columns)|;
    rows run toward negative y unless `reverse_y` is false.
    """
    n = abs(int(num_columns))
    if n < 1:
        raise Exception(
            "Parameter `num_columns` needs to be a positive non-zero integer")
    count = len(items)
    # Every cell is worked out before the first item is touched.
    cells = [(i % n, i // n) for i in range(count)]
    for i, (column, row) in enumerate(cells):
        x = origin[0] + cell_width * column
        if reverse_y:
            y = origin[1] + cell_height * (-row)
        else:
            y = origin[1] + cell_height * row
        z = origin[2]
        items[i].position(x=x, y=y, z=z)
        if do_update:
            items[i].update()
