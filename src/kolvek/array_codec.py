"""Arrays as .npy images, a sized in-memory buffer, and grid placement."""
import io
import threading
import weakref

import numpy as np

from kolvek import _array_codec
from kolvek._step import uncut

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
    calling thread and a helper (the native writer copies without the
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

# The copy that a send writes as it is made goes in slices of this size.
_SLICE = 2 << 20


def _frozen(array):
    """Whether nobody can write the memory of `array`."""
    while isinstance(array, np.ndarray):
        if array.flags.writeable:
            return False
        array = array.base
    return type(array) is bytes


def _fill_in_halves(image, array):
    """Write the element data of `array` into `image` (see npy_blank), the
    second half in a helper thread; with no thread to be had, all here."""
    size = array.nbytes
    middle = (size // 2) & ~4095  # whole pages for each
    failed = []

    def second_half():
        try:
            _array_codec.npy_fill(image, array, middle, size)
        except BaseException as exc:
            failed.append(exc)

    helper = _copy_thread(second_half)
    try:
        try:
            helper.start()
        except RuntimeError:
            if helper.began():
                raise
            middle = size  # no thread to be had: copied here
        _array_codec.npy_fill(image, array, 0, middle)
    finally:
        _join(helper)
    if failed:
        raise failed[0]


class _Started(threading.Event):
    """A thread's start signal, waited for whatever a signal handler of
    the script's raises meanwhile (raised once the thread runs)."""

    def wait(self, timeout=None):
        return uncut(super().wait, timeout)


class _Boot:
    """What `start` hands to a copy thread to run.  The new thread holds it
    from its start to its end, and nothing else does once `start` is left:
    a weak reference to it tells whether a thread was started, even when a
    signal handler's exception left `start` before the thread ran."""

    __slots__ = ("run", "__weakref__")

    def __init__(self, run):
        self.run = run

    def __call__(self):
        self.run()


class _CopyThread(threading.Thread):
    def __init__(self, target, args):
        # Not a daemon: the interpreter's exit waits for it rather than
        # stopping it inside the native copy, which aborts the process.
        super().__init__(target=target, args=args, name="kolvek-array-copy")
        self._started = _Started()
        self._boot = None

    @property
    def _bootstrap(self):
        # Read by `start` to hand to the new thread.
        boot = _Boot(super()._bootstrap)
        self._boot = weakref.ref(boot)
        return boot

    def began(self):
        """Whether the thread was started: it runs, or ran."""
        boot = self._boot
        # Held only by a thread that runs; one that ended had started.
        return boot is not None and (boot() is not None
                                     or self._started.is_set())


def _copy_thread(target, *args):
    return _CopyThread(target, args)


def _join_begun(thread):
    if thread.began():
        thread._started.wait()
        thread.join()


def _join(thread):
    """Join `thread`, if it began, whatever comes meanwhile: an exception
    a signal handler raises is raised once it has ended, so that no copy
    thread outlives the call that started it."""
    uncut(_join_begun, thread)


class SentNow:
    """.npy images of values given and sent in one call (`update(data=...)`).

    The frame must carry what `copy` and the snapshot record keep, even
    while another thread writes the array.  A large array is therefore
    copied into a private image by a helper thread, front to back in
    slices, and the frame is written from that image: a transport that
    writes a frame part by part writes each slice once it is copied, while
    the next one is (see `kolvek._trailing.Filling`); any other send waits
    for the whole copy first.  On leaving the `with` block, whatever
    happened inside (a send that raised, Ctrl-C), the copies are waited
    for; one that failed raises its error there, and the value, which then
    cannot be kept, raises it again when used rather than showing what the
    copy did not write.

    `obj` is the scene object taking the values: while someone holds its
    message (see `Kobj.proto`), the values go into the message right after
    the send, so each is copied at once, as `npy_value` does.
    """

    __slots__ = ("_copiers", "_live")

    def __init__(self, obj=None):
        self._copiers = []
        # A message read and let go since is no longer held: the object
        # sends as if it had never been read.
        self._live = obj is None or not obj._still_handed_out()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, traceback):
        # A copy cut short by what the block raised does not hide it.
        self.finish(exc is None)
        return False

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
        from kolvek._trailing import Filling, Pieces
        filling = Filling(image, len(image) - value.nbytes)
        copier = _copy_thread(_copy_in_slices, filling, value)
        pieces = Pieces((image,), filling)
        # Listed before it starts: whatever `start` raises, a thread it
        # started is waited for.
        self._copiers.append((pieces, copier))
        try:
            copier.start()
        except RuntimeError:
            if copier.began():
                raise
            self._copiers.pop()  # no thread to be had: copied here
            _fill_in_halves(image, value)
            return image
        return pieces

    def finish(self, failures=True):
        """Wait for the copies; a value whose copy is whole is plain bytes
        from then on.  A copy that failed raises its error (with
        `failures`) once all are done."""
        failed = []
        uncut(self._wait_copies, failed)
        if failed and failures:
            raise failed[0]

    def _wait_copies(self, failed):
        # Made again from the copy it was at, after a signal handler's
        # exception (see `finish`).
        copiers = self._copiers
        while copiers:
            pieces, copier = copiers[-1]
            # Ended first: a copy that never began, or stopped short, is
            # then known for certain.
            _join(copier)
            filling = pieces.filling
            if filling is not None:
                filling.stop(RuntimeError(
                    "the copy of the array was not made"))
                try:
                    filling.whole()
                    pieces.filling = None
                except Exception as exc:
                    failed.append(exc)
            copiers.pop()


def _copy_in_slices(filling, array):
    head = len(filling.image) - array.nbytes
    size = array.nbytes
    try:
        for start in range(0, size, _SLICE):
            stop = min(start + _SLICE, size)
            _array_codec.npy_fill(filling.image, array, start, stop)
            filling.advance(head + stop)
    except BaseException as exc:
        filling.fail(exc)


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
