import io
import warnings

import numpy as np
import pytest

from kolvek import _array_codec
from kolvek.array_codec import Bytes, grid, np_to_binary


def saved(array):
    stream = io.BytesIO()
    np.save(stream, array, allow_pickle=False)
    return stream.getvalue()


def filled(shape, dtype, order="C"):
    """An array of `shape` with arbitrary element bytes (NaN payloads and all)."""
    dtype = np.dtype(dtype)
    count = int(np.prod(shape, dtype=np.int64))
    if dtype.kind == "b":
        flat = np.arange(count) % 3 == 1
    else:
        raw = np.random.default_rng(count).integers(
            0, 256, count * dtype.itemsize, dtype=np.uint8)
        flat = raw.view(dtype)
    return np.array(flat.reshape(shape), order=order)


NATIVE_DTYPES = [
    np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32,
    np.int64, np.uint64, np.float16, np.float32, np.float64, np.longdouble,
    np.complex64, np.complex128, np.clongdouble,
]

LAYOUTS = {
    "0-d": lambda dt: filled((), dt),
    "1-d": lambda dt: filled((7,), dt),
    "C 2-d": lambda dt: filled((3, 5), dt),
    "F 2-d": lambda dt: filled((3, 5), dt, "F"),
    "C 3-d": lambda dt: filled((2, 3, 4), dt),
    "F 3-d": lambda dt: filled((2, 3, 4), dt, "F"),
    "length-1 axes": lambda dt: filled((1, 5, 1), dt),
    "F length-1 axes": lambda dt: filled((4, 1, 3), dt, "F"),
    "empty": lambda dt: filled((0, 3), dt),
    "empty F": lambda dt: filled((3, 0), dt, "F"),
    "empty slice": lambda dt: filled((4, 6), dt)[:, 6:],
    "strided slice": lambda dt: filled((5, 6), dt)[::2, 1:],
    "reversed": lambda dt: filled((9,), dt)[::-1],
    "column": lambda dt: filled((4, 5), dt)[:, 2],
    "F column slice": lambda dt: filled((4, 6), dt, "F")[:, ::2],
    "permuted 3-d": lambda dt: filled((2, 3, 4), dt).transpose(1, 0, 2),
    "negative inner stride": lambda dt: filled((3, 4), dt)[:, ::-1],
    "broadcast": lambda dt: np.broadcast_to(filled((3,), dt), (2, 3)),
}


def unaligned(dtype):
    dtype = np.dtype(dtype)
    raw = filled((6 * dtype.itemsize + 1,), np.uint8)[1:]
    return raw.view(dtype)


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("dtype", NATIVE_DTYPES, ids=lambda t: np.dtype(t).name)
def test_native_image_equals_numpy_save(dtype, layout):
    array = LAYOUTS[layout](dtype)
    # The native writer must take these, not hand them back to numpy.
    assert _array_codec.npy_image(array) is not None

    stream = np_to_binary(array)

    assert type(stream) is io.BytesIO and stream.tell() == 0
    image = stream.getvalue()
    assert image == saved(array)
    assert stream.read() == image
    loaded = np.load(io.BytesIO(image))
    assert loaded.dtype == array.dtype and loaded.shape == array.shape
    assert loaded.tobytes() == array.tobytes()
    # In two steps (memory taken here, data written by another thread):
    # the same image, for arrays whose memory is their C-order data.
    blank = _array_codec.npy_blank(array)
    if array.flags.c_contiguous:
        _array_codec.npy_fill(blank, array)
        assert blank == image
    else:
        assert blank is None


@pytest.mark.parametrize("dtype", [np.int16, np.float64, np.complex128])
def test_unaligned_array(dtype):
    array = unaligned(dtype)
    assert not array.flags.aligned
    assert _array_codec.npy_image(array) is not None
    assert np_to_binary(array).getvalue() == saved(array)


# Empty arrays give many header lengths (padding, growth room, 64-byte
# alignment) without any element data; numpy caps the product of the other
# axes.
EMPTY_SHAPES = [
    shape
    for ndim in range(1, 33, 3)
    for width in (1, 12, 123456)
    if width ** (ndim - 1) < 2 ** 50
    for shape in ((0,) + (width,) * (ndim - 1), (width,) * (ndim - 1) + (0,))
]


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("shape", EMPTY_SHAPES, ids=str)
def test_header_padding_across_lengths(shape, order):
    array = np.empty(shape, np.float32, order=order)
    assert np_to_binary(array).getvalue() == saved(array)


def copied(image, array, start=0, stop=-1):
    """npy_fill's work done by an NpyCopy's thread, joined by its block."""
    with _array_codec.NpyCopy(image, array, start, stop):
        pass


# The same checks and copy, here or on a thread of its own.
fills = pytest.mark.parametrize("fill", [_array_codec.npy_fill, copied],
                                ids=["here", "thread"])


@fills
def test_two_step_image_of_a_large_array_and_a_wrong_pair(fill):
    array = filled((1 << 18,), np.float64)  # 2 MiB: written without the GIL
    blank = _array_codec.npy_blank(array)
    fill(blank, array)
    assert blank == saved(array)
    for image, other in ((_array_codec.npy_blank(array[:8]), array),
                         (bytearray(blank), array), (blank, array[::2])):
        with pytest.raises(ValueError, match="npy_blank made for the array"):
            fill(image, other)


@fills
def test_an_image_written_in_parts(fill):
    array = filled((1 << 18,), np.float64)
    blank = _array_codec.npy_blank(array)
    cut = array.nbytes // 3
    fill(blank, array, cut)        # to the end
    fill(blank, array, 0, cut)
    assert blank == saved(array)
    for start, stop in ((-1, 8), (16, 8), (0, array.nbytes + 1)):
        with pytest.raises(ValueError, match="within the element data"):
            fill(blank, array, start, stop)


def test_a_copy_on_its_own_thread_is_taken_front_to_back():
    from test_send_path import copy_threads

    array = filled((5 << 17,), np.float64)  # 5 MiB: three slices
    blank = _array_codec.npy_blank(array)
    head = len(blank) - array.nbytes
    copy = _array_codec.NpyCopy(blank, array)
    made, done = [], head - 1
    while done < len(blank):
        done = copy.wait(done)
        made.append(done)
    copy.join()
    assert made == sorted(set(made)) and made[-1] == len(blank)
    assert blank == saved(array) and not copy_threads()
    assert copy.wait(0) == len(blank)  # joined: at once


def test_large_strided_array():
    array = filled((1024, 1024), np.float64)[:, ::3]
    assert np_to_binary(array).getvalue() == saved(array)


@pytest.mark.parametrize("make", [
    lambda: np.arange(6, dtype=">f4"),
    lambda: np.arange(6, dtype=">i8").reshape(2, 3),
    lambda: np.array([b"ab", b"cde"]),
    lambda: np.array(["ab", "cd\u00e9"]),
    lambda: np.arange(3).astype("M8[s]"),
    lambda: np.arange(3).astype("m8[ms]"),
    lambda: np.zeros(2, dtype=[("a", "<i4"), ("b", ">f8")]),
    lambda: np.zeros(3, dtype="V4"),
    lambda: np.zeros((2, 3), dtype=[("a", "<i4")])[:, ::2],
], ids=["big-endian f4", "big-endian i8", "bytes", "str", "datetime",
        "timedelta", "structured", "void", "structured slice"])
def test_other_dtypes_written_by_numpy(make):
    array = make()
    assert _array_codec.npy_image(array) is None
    image = np_to_binary(array).getvalue()
    assert image == saved(array)
    loaded = np.load(io.BytesIO(image))
    assert loaded.dtype == array.dtype and np.array_equal(loaded, array)


def test_dtype_metadata_warns_like_numpy():
    array = np.zeros(3, dtype=np.dtype(np.float32, metadata={"unit": "m"}))
    with pytest.warns(UserWarning, match="metadata"):
        image = np_to_binary(array).getvalue()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert image == saved(array)


@pytest.mark.parametrize("value", [
    np.float32(2.5), np.True_, np.complex64(1 - 2j), [1, 2, 3], [[1.5], [2.5]],
    np.ma.masked_array([1, 2, 3], mask=[0, 1, 0]),
])
def test_scalars_sequences_and_subclasses(value):
    assert np_to_binary(value).getvalue() == saved(value)


@pytest.mark.parametrize("array", [
    np.array([1, "a", None], dtype=object),
    np.zeros((2, 2), dtype=object)[:, ::2],
    np.zeros(2, dtype=[("a", "<i4"), ("b", "O")]),
], ids=["object", "object slice", "object field"])
def test_object_arrays_refused(array):
    with pytest.raises(ValueError,
                       match="^Object arrays cannot be saved when allow_pickle=False$"):
        np_to_binary(array)


def test_image_is_taken_at_call_time():
    array = np.arange(4, dtype=np.int32)
    stream = np_to_binary(array)
    array[:] = 9
    assert np.load(stream).tolist() == [0, 1, 2, 3]


SPECIAL = [np.nan, np.inf, -np.inf, 1e300, -1e300, -0.0, 1e-45, 1e-320,
           3.4028235e38, 0.1, 16777217.0]


@pytest.mark.filterwarnings("ignore:overflow encountered")
@pytest.mark.parametrize("make, first", [
    (lambda: np.array(SPECIAL * 20000), 0),
    (lambda: np.array(SPECIAL * 20000, dtype=np.float32), 0),
    (lambda: np.arange(600000.0)[::3], 0),  # strided
    (lambda: np.arange(80000, dtype=np.float32)[::-2], 0),  # backwards
    (lambda: np.array(SPECIAL * 20000), 1000),  # the caller made some
    (lambda: np.zeros(0), 0),
    # Lengths and places the vector loops do not divide evenly.
    (lambda: np.array(SPECIAL * 20001)[:-3], 0),
    (lambda: np.array(SPECIAL * 20001, dtype=np.float32)[:-1], 7),
    (lambda: np.frombuffer(bytes(4) + np.array(SPECIAL * 20000).tobytes(),
                           dtype="<f8", offset=4), 0),  # a misaligned source
])
@pytest.mark.parametrize("shifted", [False, True], ids=["out", "shifted out"])
def test_float_copy_rounds_as_a_float_field(make, first, shifted):
    values = make()
    # A copy four bytes off the allocation's alignment, or on it.
    room = np.full(len(values) + 1, 7.0, dtype="<f4")
    out = room[1:] if shifted else room[:-1]
    copy = _array_codec.FloatCopy(out, values, first)
    assert copy.wait(0) > 0 or len(values) == 0
    copy.join()
    assert copy.wait(0) == 4 * len(values)
    assert np.all(out[:first] == 7.0)
    expected = values.astype(np.float32)  # round to nearest, inf past range
    assert np.array_equal(out[first:], expected[first:], equal_nan=True)
    assert np.array_equal(np.signbit(out[first:]), np.signbit(expected[first:]))


@pytest.mark.parametrize("out, values, match", [
    (np.empty(4, "<f4"), np.zeros((2, 2)), "one-dimensional float64"),
    (np.empty(4, "<f4"), np.arange(4), "one-dimensional float64"),
    (np.empty(4, "<f4"), np.zeros(4, ">f8"), "one-dimensional float64"),
    (np.empty(3, "<f4"), np.zeros(4), "a float32 for each value"),
    (np.empty(4, "<f4"), np.zeros(4).tolist(), "one-dimensional float64"),
])
def test_float_copy_refuses_what_it_cannot_write(out, values, match):
    with pytest.raises(ValueError, match=match):
        _array_codec.FloatCopy(out, values)


def test_float_copy_needs_a_writable_copy():
    out = np.empty(4, "<f4")
    out.flags.writeable = False
    with pytest.raises((BufferError, ValueError)):
        _array_codec.FloatCopy(out, np.zeros(4))


def _made_image(kind):
    """A copy on its own thread, the bytes it writes and what they must be."""
    values = np.random.default_rng(1).random(600_001)
    if kind == "float":
        out = np.empty(len(values), "<f4")
        return (_array_codec.FloatCopy(out, values), memoryview(out).cast("B"),
                values.astype("<f4").tobytes())
    image = _array_codec.npy_blank(values)
    return _array_codec.NpyCopy(image, values), image, saved(values)


@pytest.mark.parametrize("kind", ["float", "npy"])
@pytest.mark.parametrize("joined", [False, True],
                         ids=["being made", "joined first"])
def test_a_copy_written_to_a_socket_as_it_is_made(kind, joined):
    # Joined first: as when the block of the call that made it was left
    # before its send (a handler's exception), which a later send retries.
    import select
    import socket
    import threading

    copy, image, expected = _made_image(kind)
    if joined:
        copy.join()
    with pytest.raises(ValueError, match="not the copy's"):
        copy.send(0, 0, bytes(len(expected) - 1))
    writer, reader = socket.socketpair()
    got = bytearray()

    def read():
        while len(got) < len(expected):
            got.extend(reader.recv(1 << 16))

    # No reader yet: the socket fills, and a full one takes nothing.
    done = 0
    while True:
        sent = copy.send(writer.fileno(), done, image)
        if not sent:
            break
        done += sent
    assert 0 < done < len(expected) and copy.send(writer.fileno(), done, image) == 0
    draining = threading.Thread(target=read)
    draining.start()
    while done < len(expected):
        sent = copy.send(writer.fileno(), done, image)
        if not sent:
            select.select([], [writer], [])
        done += sent
    draining.join()
    assert bytes(got) == expected == bytes(image)
    assert copy.send(writer.fileno(), done, image) == 0  # nothing left
    for outside in (-1, len(expected) + 1):
        with pytest.raises(ValueError, match="outside"):
            copy.send(writer.fileno(), outside, image)
    # A peer gone: OSError, never SIGPIPE, when nothing could be written.
    reader.close()
    with pytest.raises(OSError):
        copy.send(writer.fileno(), 0, image)
    copy.join()
    writer.close()


def test_bytes_length_is_content_size():
    buffer = Bytes(b"abc")
    assert len(buffer) == 3
    assert buffer.read() == b"abc"
    assert len(buffer) == 3
    buffer.seek(1)
    assert len(buffer) == 3
    buffer.seek(0, io.SEEK_END)
    buffer.write(b"de")
    assert len(buffer) == 5 and len(Bytes()) == 0
    assert isinstance(buffer, io.BytesIO)


class Item:
    def __init__(self, log, name):
        self.log, self.name = log, name

    def position(self, x, y, z):
        self.log.append((self.name, "position", x, y, z))
        return self

    def update(self):
        self.log.append((self.name, "update"))
        return self


def items(count):
    log = []
    return log, [Item(log, i) for i in range(count)]


def placed(log):
    return [entry[2:] for entry in log if entry[1] == "position"]


def test_grid_defaults_fill_rows_downwards_and_send_each():
    log, objects = items(5)
    assert grid(objects) is None
    assert log == [
        (0, "position", 0, 0, 0), (0, "update"),
        (1, "position", 1, 0, 0), (1, "update"),
        (2, "position", 2, 0, 0), (2, "update"),
        (3, "position", 0, -1, 0), (3, "update"),
        (4, "position", 1, -1, 0), (4, "update"),
    ]


@pytest.mark.parametrize("reverse_y, expected", [(False, (1, 3, 3)), (True, (1, 1, 3))])
def test_grid_origin_and_row_direction(reverse_y, expected):
    log, objects = items(4)
    grid(objects, num_columns=3, origin=(1, 2, 3), reverse_y=reverse_y)
    assert placed(log)[3] == expected


def test_grid_cell_sizes_positional_order_and_no_update():
    log, objects = items(4)
    # items, cell_height, cell_width, num_columns, origin, do_update
    grid(objects, 10, 2, 2, (0, 0, 0), False)
    assert placed(log) == [(0, 0, 0), (2, 0, 0), (0, -10, 0), (2, -10, 0)]
    assert all(entry[1] == "position" for entry in log)


@pytest.mark.parametrize("num_columns, columns", [(-3, 3), (2.9, 2), ("4", 4), (1, 1)])
def test_grid_column_count_conversion(num_columns, columns):
    log, objects = items(5)
    grid(objects, num_columns=num_columns, do_update=False)
    assert [x for x, y, z in placed(log)] == [i % columns for i in range(5)]


@pytest.mark.parametrize("num_columns", [0, 0.5, -0.7])
def test_grid_zero_columns_raises_before_touching_items(num_columns):
    log, objects = items(3)
    with pytest.raises(Exception) as caught:
        grid(objects, num_columns=num_columns)
    assert type(caught.value) is Exception
    assert str(caught.value) == (
        "Parameter `num_columns` needs to be a positive non-zero integer")
    assert log == []


def test_grid_empty_and_column_check_first():
    assert grid() is None
    with pytest.raises(Exception, match="num_columns"):
        grid([], num_columns=0)
    with pytest.raises(ValueError):
        grid(items(2)[1], num_columns="three")


def test_grid_error_on_item_keeps_earlier_items():
    log, objects = items(3)
    objects[1] = object()
    with pytest.raises(AttributeError):
        grid(objects)
    assert log == [(0, "position", 0, 0, 0), (0, "update")]
    log, objects = items(3)
    with pytest.raises(IndexError):
        grid(objects, origin=(0, 0))
    assert log == []
