"""The array object: .npy images and paths, their order and lifetimes."""
import io
import os

import numpy as np
import pytest

from kolvek.render.numpy import Numpy


A = np.arange(6, dtype=np.float32).reshape(2, 3)
B = np.array([[True, False]])


def sent(engine):
    return engine.sends[-1].envelope


def arrays(envelope):
    return [np.load(io.BytesIO(image), allow_pickle=False)
            for image in envelope.numpy.np_array]


def test_array_from_constructor_goes_with_first_update(ctx, engine):
    obj = Numpy(ctx.socket, A)
    assert engine.sends == []
    assert obj.update() is obj
    envelope = sent(engine)
    assert envelope.type == "Numpy"
    got = arrays(envelope)
    assert len(got) == 1 and got[0].dtype == A.dtype
    np.testing.assert_array_equal(got[0], A)
    assert envelope.numpy.visualize is True
    assert envelope.numpy.read_as_1d is False
    assert list(envelope.filepath) == []
    # The image is exactly what numpy writes.
    stream = io.BytesIO()
    np.save(stream, A, allow_pickle=False)
    assert envelope.numpy.np_array[0] == stream.getvalue()


def test_path_wins_over_data(ctx, engine, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    Numpy(ctx.socket, A, "data/../x.npy").update()
    assert list(sent(engine).filepath) == [str(tmp_path / "x.npy")]
    assert arrays(sent(engine)) == []
    obj = Numpy(ctx.socket)
    obj.update(data=A, filepath="y.npz")
    assert list(sent(engine).filepath) == [str(tmp_path / "y.npz")]
    assert arrays(sent(engine)) == []


@pytest.mark.parametrize("data,count", [
    ([A, 3, B], 2),
    ((A,), 1),
    ([], 0),
    (np.float64(2.5), 1),
])
def test_which_data_is_taken(ctx, engine, data, count):
    Numpy(ctx.socket).update(data=data)
    assert len(sent(engine).numpy.np_array) == count


@pytest.mark.parametrize("data", [
    {"a": A}, "text", [1, 2, 3], 5,
    # An array type of a numpy sub-module (recarray claims plain numpy on 1.x).
    np.ma.masked_array(A),
])
def test_data_that_adds_nothing_is_refused(ctx, engine, data):
    obj = Numpy(ctx.socket, A)
    with pytest.raises(TypeError, match=r"^Numpy.update: argument 'data' "
                       "expected a NumPy array or scalar, or a sequence"):
        obj.update(data=data)
    with pytest.raises(TypeError, match=r"^Numpy.__init__: argument 'data'"):
        Numpy(ctx.socket, data)
    assert engine.sends == []
    obj.update()
    assert len(sent(engine).numpy.np_array) == 1


def test_images_keep_call_order_and_scalars_are_0d(ctx, engine):
    obj = Numpy(ctx.socket, A)
    obj.update(data=[B, np.int16(7)])
    got = arrays(sent(engine))
    np.testing.assert_array_equal(got[0], A)
    np.testing.assert_array_equal(got[1], B)
    assert got[2].shape == () and got[2].dtype == np.int16


def test_paths_one_string_or_strings_of_a_sequence(ctx, engine):
    obj = Numpy(ctx.socket)
    obj.update(filepath="one.npy")
    assert list(sent(engine).filepath) == [os.path.abspath("one.npy")]
    obj.update(filepath=["p.npy", 7, "q.npz"])
    assert list(sent(engine).filepath) == [os.path.abspath("p.npy"),
                                           os.path.abspath("q.npz")]


def test_lifetimes_over_two_sends(ctx, engine):
    obj = Numpy(ctx.socket, A).read_as_1d_data(True)
    obj.update()
    obj.update(data=B)
    envelope = sent(engine)
    got = arrays(envelope)
    assert len(got) == 1
    np.testing.assert_array_equal(got[0], B)
    assert envelope.numpy.visualize is False
    assert envelope.numpy.read_as_1d is True
    assert list(envelope.filepath) == []


def test_empty_update_sends_flags_only(ctx, engine):
    obj = Numpy(ctx.socket)
    obj.update()
    obj.update()
    envelope = sent(engine)
    assert envelope.WhichOneof("data") == "numpy"
    assert len(envelope.numpy.np_array) == 0


def test_flag_setter_defaults_and_auto_update(ctx, engine):
    obj = Numpy(ctx.socket)
    obj.visualize(False).visualize()
    assert obj.proto.numpy.visualize is True
    obj.read_as_1d_data(True).read_as_1d_data()
    assert obj.proto.numpy.read_as_1d is False
    obj.auto_update()
    count = len(engine.sends)
    assert obj.visualize(False) is obj
    assert len(engine.sends) == count + 1
    assert sent(engine).numpy.visualize is False


@pytest.mark.parametrize("data, error", [
    ([A, np.array([object(), 1], dtype=object)], ValueError),
    ([[1, 2], [3, 4]], TypeError),  # one 2 x 2 array, or two of two?
    ([[A, B]], TypeError),
    ([A, (1, 2)], TypeError),
])
def test_refused_entry_keeps_nothing_of_its_call(ctx, engine, data, error):
    obj = Numpy(ctx.socket, B)  # pending from before: stays pending
    with pytest.raises(error, match="entry" if error is TypeError else None):
        obj.update(data=data)
    with pytest.raises(error):
        Numpy(ctx.socket, data)
    assert engine.sends == []
    obj.update()
    got = arrays(sent(engine))
    assert len(got) == 1
    np.testing.assert_array_equal(got[0], B)


def test_image_is_taken_when_handed_over(ctx, engine):
    data = A.copy()
    obj = Numpy(ctx.socket, data)
    data[:] = -1
    obj.update()
    np.testing.assert_array_equal(arrays(sent(engine))[0], A)


def test_subclass_sends_numpy_type(ctx):
    class Mine(Numpy):
        pass

    assert Mine(ctx.socket).proto.type == "Numpy"
