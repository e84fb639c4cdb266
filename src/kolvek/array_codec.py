"""Arrays as .npy images, a sized in-memory buffer, and grid placement."""
import atexit
import contextlib
import io
import threading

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
    """The .npy image of `value` to keep for a later send: its bytes, or,
    for an array whose memory nobody can change (read-only down to an
    immutable bytes object, as `np.frombuffer` of bytes makes), a
    `kolvek._trailing.Pieces` of its header and the array's own memory, so
    that no copy is made and what was sent still holds later.

    Any other array is copied at once, and the frame goes out from the
    copy: the script (or another of its threads) may change the array at
    any time, and what `copy` and the snapshot record keep must be what the
    engine got.  A large one is copied in two halves at once, by the
    calling thread and a native one (the native writer copies without the
    interpreter lock).  Where the value is given and sent in one call,
    `SentNow` sends the copy of a large array as it is made."""
    if type(value) is np.ndarray and value.nbytes >= _OWN_MEMORY_FROM:
        if _frozen(value):
            header = _array_codec.npy_header(value)
            if header is not None:
                from kolvek._trailing import Pieces
                return Pieces((header, memoryview(value).cast("B")))
        elif value.nbytes >= _COPIED_IN_HALVES_FROM:
            image = _array_codec.npy_blank(value)
            if image is not None:
                _fill_in_halves(image, value)
                return image
    return npy_bytes(value)


# Below this, a copy costs less than the gather write.
_OWN_MEMORY_FROM = 1 << 20

# Below this, one thread copies as fast as two, counting the start of the
# second; and a copy made before the send costs no more than starting a
# thread to make it while the frame is written.
_COPIED_IN_HALVES_FROM = 4 << 20

def _frozen(array):
    """Whether nobody can write the memory of `array`."""
    while isinstance(array, np.ndarray):
        if array.flags.writeable:
            return False
        array = array.base
    return type(array) is bytes


def _fill_in_halves(image, array):
    """Write the element data of `array` into `image` (see npy_blank), the
    second half by a native thread; with no thread to be had, all here."""
    size = array.nbytes
    middle = (size // 2) & ~4095  # whole pages for each
    # The copy is never held by a name before its `with` holds it: a
    # signal handler's exception drops it from the stack, and its
    # destructor joins the thread; in the block, the native __exit__ does.
    # Joined as the block's last step too: the steps that leave a `with`
    # are not covered by its __exit__.
    with _helper(image, array, middle, size) as helper:
        _array_codec.npy_fill(image, array, 0,
                              size if helper is None else middle)
        if helper is not None:
            helper.join()


def _helper(image, array, start, stop):
    try:
        return _array_codec.NpyCopy(image, array, start, stop)
    except _array_codec.NoThread:  # no thread to be had
        return contextlib.nullcontext()


class SentNow(_array_codec.NpyCopies):
    """.npy images of values given and sent in one call (`update(data=...)`).

    The frame must carry what `copy` and the snapshot record keep, even
    while another thread writes the array.  A large array is therefore
    copied into a private image by a native thread, front to back in
    slices, and the frame is written from that image: a transport that
    writes a frame part by part writes each slice once it is copied, while
    the next one is (see `kolvek._trailing.Made`); any other send waits
    for the whole copy first.  On leaving the `with` block, whatever
    happened inside (a send that raised, Ctrl-C, a signal handler's
    exception), the copies are joined by the native __exit__: no Python
    code runs between the block and the joins, so no handler's exception
    can skip them, and a copy is listed by the native `add` as the call
    that started it returns (until then only the stack holds it, and its
    destructor joins it).

    `obj` is the scene object taking the values: while someone holds its
    message (see `Kobj.proto`), the values go into the message right after
    the send, so each is copied at once, as `npy_value` does.
    """

    __slots__ = ("_live",)

    def __init__(self, obj=None):
        super().__init__()
        # A message read and let go since is no longer held: the object
        # sends as if it had never been read.
        self._live = obj is None or not obj._still_handed_out()

    def value(self, value):
        """The .npy image of `value`, as `npy_value` gives it, or a
        `Pieces` of a private image still being written until the block
        is left."""
        if not (self._live and type(value) is np.ndarray
                and value.nbytes >= _COPIED_IN_HALVES_FROM
                and value.flags.c_contiguous and not _frozen(value)):
            return npy_value(value)
        image = _array_codec.npy_blank(value)
        if image is None:
            return npy_value(value)
        from kolvek._trailing import Made, Pieces
        try:
            copy = self.add(_array_codec.NpyCopy(image, value))
        except _array_codec.NoThread:  # no thread to be had: copied here
            _fill_in_halves(image, value)
            return image
        return Pieces((image,), Made(image, copy))


def _quiet_at_exit():
    # What a thread still running holds as the interpreter ends (a daemon
    # thread's copies and sends, stopped for good) is never let go: no
    # reference counting fault to report.  With no such thread, what is
    # left is reported as before.
    main = threading.main_thread()
    if any(thread is not main and thread.is_alive()
           for thread in threading.enumerate()):
        _array_codec.set_leak_warnings(False)


atexit.register(_quiet_at_exit)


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
