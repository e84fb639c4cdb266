"""Arrays as .npy images, a sized in-memory buffer, and grid placement."""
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

    Any other array is copied at once: the script may change it before the
    send.  Where the value is given and sent in one call, `SentNow` sends a
    large array from its own memory instead, copying it meanwhile."""
    if (type(value) is np.ndarray and value.nbytes >= _OWN_MEMORY_FROM
            and _frozen(value)):
        header = _array_codec.npy_header(value)
        if header is not None:
            from kolvek._trailing import Pieces
            return Pieces((header, memoryview(value).cast("B")))
    return npy_bytes(value)


# Below this, a copy costs less than the gather write.
_OWN_MEMORY_FROM = 1 << 20

# Below this, a copy made before the send costs no more than starting a
# thread to make it while the frame is written.
_COPIED_WHILE_SENT_FROM = 4 << 20


def _frozen(array):
    """Whether nobody can write the memory of `array`."""
    while isinstance(array, np.ndarray):
        if array.flags.writeable:
            return False
        array = array.base
    return type(array) is bytes


class SentNow:
    """.npy images of values given and sent in one call (`update(data=...)`).

    No script code runs between taking such a value and writing it, so a
    large array that the script could change later is written from its own
    memory, while a thread copies it into a private image (the native
    writer copies without the interpreter lock); one thread copies the
    arrays of a call in turn.  On leaving the `with` block, whatever
    happened inside (a send that raised, Ctrl-C, a socket that serialised
    the message itself), the thread is waited for and each value switched
    to its private image: `copy`, the snapshot record and later sends, which
    hold the same `Pieces` object, keep the values as they were at the call.
    Ctrl-C while waiting is raised once every value is switched.

    A copy that failed in the thread is made again on leaving, as the copy
    at once would be; if that fails too, its error is raised (the send
    itself went out whole), and the value, which then cannot be kept,
    raises when used again rather than showing later contents of the array.

    `obj` is the scene object taking the values: while someone holds its
    message (see `Kobj.proto`), the values go into the message right after
    the send, so each is copied at once, as `npy_value` does.
    """

    __slots__ = ("_jobs", "_thread", "_live")

    def __init__(self, obj=None):
        self._jobs = []
        self._thread = None
        self._live = obj is None or not obj._env.handed_out

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.finish()
        return False

    def value(self, value):
        """The .npy image of `value`, as `npy_value` gives it, or a
        `Pieces` on the array's own memory until the block is left."""
        if not (self._live and type(value) is np.ndarray
                and value.nbytes >= _COPIED_WHILE_SENT_FROM
                and value.flags.c_contiguous and not _frozen(value)):
            return npy_value(value)
        header = _array_codec.npy_header(value)
        if header is None:
            return npy_value(value)
        from kolvek._trailing import Pieces
        pieces = Pieces((header, memoryview(value).cast("B")))
        jobs = self._jobs
        jobs.append((pieces, _Copy(value)))
        if self._thread is None:
            # It takes the arrays added while it runs too; any it missed
            # (or all, with no thread to be had) are copied on leaving.
            self._thread = thread = threading.Thread(
                target=_copy_all, args=(jobs,), daemon=True,
                name="kolvek-array-copy")
            try:
                thread.start()
            except RuntimeError:
                pass
        return pieces

    def finish(self):
        """Wait for the copies; switch each value to its private image."""
        jobs = self._jobs
        stopped = failed = None
        while jobs:
            # Only an exception from a signal handler can come between
            # these steps: the step is taken again, and the exception
            # raised once all are done.
            try:
                thread = self._thread
                if thread.ident is not None:
                    thread.join()
                pieces, copy = jobs[-1]
                pieces.parts = copy.parts()
                jobs.pop()
                if copy.error is not None and failed is None:
                    failed = copy.error
            except BaseException as exc:
                if stopped is None:
                    stopped = exc
        if stopped is not None:
            raise stopped
        if failed is not None:
            raise failed


def _copy_all(jobs):
    for _, copy in jobs:
        copy.run()


class _Copy:
    """The private .npy image of one array: its memory taken where the
    array is given (the allocator reuses that thread's freed pages), its
    data written by the copying thread."""

    __slots__ = ("array", "blank", "image", "error")

    def __init__(self, array):
        self.array = array
        self.blank = _array_codec.npy_blank(array)
        self.image = self.error = None

    def run(self):
        try:
            _array_codec.npy_fill(self.blank, self.array)
            self.image = self.blank
        except BaseException:
            pass  # made again by `parts`

    def parts(self):
        """The value's parts once the thread is done: its private image."""
        self.blank = None
        if self.image is None and self.error is None:
            try:
                self.image = npy_bytes(self.array)
            except Exception as exc:
                self.error = exc
        if self.image is None:
            return _Unkept(self.error)
        self.array = None
        return (self.image,)


class _Unkept:
    """The parts of a value whose private copy could not be made."""

    __slots__ = ("error",)

    def __init__(self, error):
        self.error = error

    def __iter__(self):
        raise RuntimeError(
            "an array sent by an earlier update could not be kept (its copy "
            f"failed: {self.error!r}), so it is not sent again or shown; "
            "update the object with new data") from self.error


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
