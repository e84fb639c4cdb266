"""Arrays as .npy images, a sized in-memory buffer, and grid placement."""
import atexit
import contextlib
import io
import itertools
import threading
import time
import weakref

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


class Spares(list):
    """The buffers the large values of one scene object's sends were made
    in (.npy images, a chart's float32 copies), kept so that its next sends
    write into them rather than into fresh memory: fresh pages cost their
    first-touch faults, a reused buffer none.

    A buffer is taken again only once nobody but this list holds it (the
    record, the frame and `copy` let go of it when a later send replaced
    it), looked at and taken in one native call.  An object that sends one
    value again and again thus keeps two buffers: the one the engine holds
    the value of, and a spare, the one the send before was made in (a send
    already holds both while it makes its copy).

    A spare is let go when it is idle: when its object made no large send
    for `IDLE` seconds (looked at whenever any object makes one), when a
    send of its object found no spare of the size it needed (the object's
    values changed size), when the object's removal went out, or with the
    object.  A send keeps as many spares as the send before it made large
    values, so buffers that an exception's traceback, say, held for a
    while are let go once free.
    """

    __slots__ = ("used", "send", "count", "__weakref__")

    IDLE = 5.0

    def __init__(self):
        super().__init__()
        self.used = time.monotonic()
        self.send = self.count = 0


_holding = weakref.WeakValueDictionary()  # every live Spares, by id()
_swept = [0.0]
_next_send = itertools.count(1).__next__


def spares_of(obj, send):
    """The `Spares` of the scene object `obj` (made when first needed),
    for one more large value of its send numbered `send` (see
    `send_number`)."""
    own = obj.__dict__
    spares = own.get("_spares")
    if spares is None:
        spares = own["_spares"] = Spares()
        _holding[id(spares)] = spares
    if spares.send != send:
        # A new send: the spares it may use are as many as the last one
        # made.
        _array_codec.drop_free(spares, spares.count)
        spares.send = send
        spares.count = 0
    spares.count += 1
    now = time.monotonic()
    spares.used = now
    if now - _swept[0] > Spares.IDLE:
        _swept[0] = now
        for other in list(_holding.values()):
            if now - other.used > Spares.IDLE:
                _array_codec.drop_free(other)
    return spares


def send_number():
    """A number for one send, for `spares_of`."""
    return _next_send()


def let_go_of_spares(obj):
    """`obj` sends no more large values for now (its removal went out)."""
    obj.__dict__.pop("_spares", None)


def _blank(value, spares):
    """npy_blank's image of `value`, in a free buffer of `spares` when one
    fits (else a new one, kept there)."""
    if spares is None:
        return _array_codec.npy_blank(value)
    image = _array_codec.npy_reblank(spares, value)
    if image is None:
        image = _array_codec.npy_blank(value)
        if image is not None:
            # Those of other sizes are stale: let go before it is kept.
            _array_codec.drop_free(spares)
            spares.append(image)
    return image


def reused_float32(spares, count):
    """A one-dimensional float32 array of `count` items to write a copy
    into: a free one of `spares` (see `Spares`), or a new one kept there."""
    out = _array_codec.free_buffer(spares, count * 4)
    if out is not None and out.shape == (count,) and out.dtype.str == "<f4":
        return out
    out = np.empty(count, dtype="<f4")
    _array_codec.drop_free(spares)
    spares.append(out)
    return out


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

    __slots__ = ("_live", "_obj", "_send")

    def __init__(self, obj=None):
        super().__init__()
        # A message read and let go since is no longer held: the object
        # sends as if it had never been read.
        self._live = obj is None or not obj._still_handed_out()
        self._obj = obj
        self._send = _next_send()

    def value(self, value):
        """The .npy image of `value`, as `npy_value` gives it, or a
        `Pieces` of a private image still being written until the block
        is left."""
        if not (self._live and type(value) is np.ndarray
                and value.nbytes >= _COPIED_IN_HALVES_FROM
                and value.flags.c_contiguous and not _frozen(value)):
            return npy_value(value)
        # The object's buffers of earlier sends are written again: no
        # fresh pages (see `Spares`).
        obj = self._obj
        image = _blank(value, None if obj is None
                       else spares_of(obj, self._send))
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
