"""Large values made in the buffers of an object's earlier sends: no fresh
pages once an object has sent twice, and never a buffer anyone still
holds."""
import gc
import resource
import sys
import time

import numpy as np
import pytest

from kolvek import Context, array_codec
from kolvek._engine.process import spawn
from kolvek.render.numpy import Numpy
from kolvek.snapshot import Snapshot

from test_interrupted_operations import (  # noqa: F401
    Alarm, assert_agrees, copy_threads, engines, raising_at_step)

MB = 1 << 20


@pytest.fixture(scope="module")
def engine_ctx():
    proc = spawn()
    ctx = Context(proc.address)
    yield ctx
    ctx.close()
    proc.stop()


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def update_array(obj, data):
    obj.update(data=data)


def update_chart(chart, data):
    series, = chart.metrics.values()
    series.append_values(y=data)
    chart.update()


@pytest.mark.parametrize("kind, size", [
    ("array", 100_000_000 // 8),  # 100 MB of float64
    ("chart", 1_000_000),         # 1M points, sent as 4 MB of float32
])
def test_later_updates_of_the_same_object_touch_no_fresh_pages(
        engine_ctx, kind, size):
    ctx = engine_ctx
    data = np.random.default_rng(5).random(size)
    if kind == "array":
        obj, update = Numpy(ctx.socket), update_array
    else:
        obj, update = ctx.chart("c", domain=[0, size]), update_chart
        obj.metric(label="l")
    sync = ctx.socket.transport.sync
    faults, buffers = [], []
    for _ in range(7):
        before = minor_faults()
        update(obj, data)
        faults.append(minor_faults() - before)
        sync()
        buffers.append({id(buf) for buf in obj._spares})
    # The first two make a buffer each (the second's while the engine
    # holds the first's values); later ones write into the one the send
    # before last was made in, and make none.
    assert len(buffers[1]) == 2
    assert all(made == buffers[1] for made in buffers[2:])
    # So they fault no page in: a fresh copy faults hundreds of times
    # (4 KiB or 2 MiB pages: at least 48 for 100 MB), unless the allocator
    # hands back pages freed before; a few faults are the interpreter's
    # own, and an update now and then may meet more (the collector, the
    # allocator giving memory back): the median.
    assert sorted(faults[2:])[len(faults[2:]) // 2] < 20, faults
    obj.delete()
    sync()


def test_a_buffer_anyone_holds_is_not_written_again(ctx, engine):
    data = [np.full(MB, float(i)) for i in range(6)]  # 8 MB each
    obj = Numpy(ctx.socket)
    for value in data[:3]:
        obj.update(data=value)
    spares = obj._spares
    assert len(spares) == 2
    # The script takes the free one (as anything holding it would).
    free = [buf for buf in spares if sys.getrefcount(buf) == 3]
    assert len(free) == 1
    kept = bytes(free[0])
    for i, value in enumerate(data[3:], 3):
        obj.update(data=value)
        assert free[0] == kept  # never written again
        held = engine.by_name(obj.get_name()).state.numpy.np_array
        assert np.array_equal(np.load(array_codec.io.BytesIO(held[0])),
                              value)
        assert np.array_equal(array_codec.np.load(
            array_codec.io.BytesIO(obj.copy.numpy.np_array[0])), value)
    # Three buffers now: the one the script holds, the engine's values'
    # and the spare.
    assert len(spares) == 3
    del free
    obj.update(data=data[0])
    assert len(spares) <= 3


def test_records_and_captures_agree_over_reused_buffers(engines, tmp_path):
    ctx, replay = engines
    obj = Numpy(ctx.socket)
    chart = ctx.chart("c", domain=[0, MB])
    chart.metric(label="l")
    captures = []
    for i in range(5):
        obj.update(data=np.full(MB, float(i)))
        update_chart(chart, np.full(MB, float(i)))
        recorder = Snapshot(None)
        recorder.capture(ctx.objects)
        captures.append(recorder.proto.SerializeToString())
        assert_agrees(ctx, replay, tmp_path)
    # What was captured before stays as it was, whatever was sent since.
    for i, data in enumerate(captures):
        pack = Snapshot(None).proto.FromString(data).kobj_pack
        arrays = [env.numpy.np_array[0] for env in pack
                  if env.HasField("numpy")]
        assert np.load(array_codec.io.BytesIO(arrays[0]))[0] == float(i)


def test_spares_go_on_removal_on_a_size_change_and_when_idle(
        ctx, monkeypatch):
    obj = Numpy(ctx.socket)
    for _ in range(3):
        obj.update(data=np.ones(MB))
    assert len(obj._spares) == 2
    # A value of another size: the stale spare goes.
    obj.update(data=np.ones(2 * MB))
    assert sorted(len(buf) for buf in obj._spares)[0] > 8 * MB
    obj.delete()
    assert "_spares" not in vars(obj)
    # Idle: another object's large send lets go of the spares of objects
    # that sent none for `Spares.IDLE` seconds.
    idle = Numpy(ctx.socket)
    for _ in range(3):
        idle.update(data=np.ones(MB))
    monkeypatch.setattr(array_codec.Spares, "IDLE", 0.01)
    time.sleep(0.05)
    Numpy(ctx.socket).update(data=np.ones(MB))
    gc.collect()
    assert len(idle._spares) == 1  # the engine's values' alone


def test_no_copy_thread_outlives_a_handlers_exception_in_a_reused_buffer(
        ctx):
    # As `test_no_copy_thread_outlives_a_handlers_exception_at_any_step`,
    # on an object whose sends take its spares: an exception at each
    # bytecode in turn leaves no copy thread, and the object sends whole
    # afterwards.
    from kolvek.render import numpy as render_numpy

    files = {array_codec.__file__, render_numpy.__file__}
    obj = Numpy(ctx.socket)
    for _ in range(3):
        obj.update(data=np.zeros(4 * MB, np.uint8))
    number = 0
    while True:
        number += 1
        array = np.full(4 * MB, number % 256, np.uint8)
        tracer, ran = raising_at_step(number, files)
        sys.settrace(tracer)
        try:
            obj.update(data=array)
        except Alarm:
            assert not copy_threads(), f"at step {number}"
        else:
            break
        finally:
            sys.settrace(None)
        obj.update(data=array)
        held = ctx.socket.transport.by_name(obj.get_name())
        assert np.array_equal(np.load(array_codec.io.BytesIO(
            held.state.numpy.np_array[0])), array), f"at step {number}"
    assert number > 20 and ran[0] < number
    assert len(obj._spares) <= 3
