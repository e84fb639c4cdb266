"""Operations a real Ctrl-C (SIGINT to this process) or a signal handler's
exception cuts off at many points: the engine, the objects and the record
snapshots are made from must still agree, no copy thread may be left
running, and a handler's own exception reaches the caller."""
import io
import itertools
import os
import random
import signal
import subprocess
import sys
import textwrap
import _thread
import threading
import time

import numpy as np
import pytest

from kolvek import Context, _step, array_codec
from kolvek._engine.client import EngineConnection
from kolvek._engine.process import spawn
from kolvek._held import Book, Held
from kolvek.load import Load, _LoadedObject
from kolvek.render.form import Form
from kolvek.proto.opcode_wire import DEFAULT, REMOVE
from kolvek.render.numpy import Numpy
from kolvek.save import Save
from kolvek.snapshot import Snapshot
from kolvek.socket import Socket

from test_engine_client import Peer, alarm_interrupt, ctrl_c
from test_send_path import copy_threads
from test_snapshot import held_scene, read

MB = 1 << 20


@pytest.fixture
def engines():
    """A context on an engine of its own, and one to replay captures in."""
    procs = [spawn(), spawn()]
    contexts = [Context(proc.address) for proc in procs]
    yield contexts
    for ctx in contexts:
        ctx.close()
    for proc in procs:
        proc.stop()


def assert_agrees(ctx, replay, tmp_path):
    """A capture of `ctx.objects` replayed in `replay` holds what `ctx`'s
    engine holds."""
    recorder = Snapshot(None)
    recorder.capture(ctx.objects)
    recorder.serialize(str(tmp_path / "capture"))
    before = held_scene(ctx, tmp_path / "before.klvx")
    replay.wipe_scene()
    replay.load(str(tmp_path / "capture.klvx"), parse_api_tags=False)
    after = held_scene(replay, tmp_path / "after.klvx")
    assert after == before


def interrupted(work, delay, limit=10.0, handler=True):
    """Run `work()` again and again until a Ctrl-C `delay` seconds from
    now stops it (once more two seconds later, should the first be lost
    the way Python loses one raised inside a finaliser)."""
    give_up = time.monotonic() + limit
    with pytest.raises(KeyboardInterrupt), ctrl_c(delay, again=2.0,
                                                  handler=handler):
        while time.monotonic() < give_up:
            work()
    assert not _step.held.pending


def alarms(delay, raised):
    """An alarm handler raising `raised("step took too long")` in the
    block, `delay` seconds from now and again every 50 ms after that (one
    raised in a finaliser is lost)."""
    return alarm_interrupt(delay, again=0.05,
                           error=lambda: raised("step took too long"))


def delays(count, low, high, seed=0):
    rng = random.Random(seed)
    return [rng.uniform(low, high) for _ in range(count)]


def arrays_held(ctx, obj, tmp_path):
    """How many arrays the engine holds for the array object `obj`."""
    Save(ctx.socket, str(tmp_path / "arrays.klvx"))
    for envelope in read(tmp_path / "arrays.klvx").kobj_pack:
        if envelope.name == obj.get_name():
            return len(envelope.numpy.np_array)
    return None


@pytest.mark.parametrize("kernel", [False, True], ids=["script", "notebook"])
def test_interrupted_small_updates_keep_the_record(engines, tmp_path, kernel):
    # A notebook kernel puts Python's own SIGINT handler back before each
    # cell: the first update of the cell puts the hold-back in place again.
    ctx, replay = engines
    text = ctx.text("moving")
    step = iter(range(10 ** 9))
    try:
        for delay in delays(6, 0.002, 0.05):
            if kernel:
                signal.signal(signal.SIGINT, signal.default_int_handler)
            interrupted(lambda: text.position(next(step), 0, 0).update(),
                        delay, handler=None if kernel else True)
            assert_agrees(ctx, replay, tmp_path)
    finally:
        _step.install()


@pytest.mark.parametrize("size", [8 * MB, 48 * MB], ids=["8MB", "48MB"])
def test_interrupted_array_updates_send_each_array_once(
        engines, tmp_path, size):
    ctx, replay = engines
    array = np.arange(size // 8, dtype=np.float64)
    obj = Numpy(ctx.socket, array)
    obj.update()
    for delay in delays(4, 0.001, 0.08, seed=size):
        interrupted(lambda: obj.update(data=array), delay)
        assert not copy_threads()
        assert arrays_held(ctx, obj, tmp_path) == 1
        obj.update(data=np.arange(3.0))  # nothing given before comes again
        assert arrays_held(ctx, obj, tmp_path) == 1
        assert_agrees(ctx, replay, tmp_path)


def test_interrupted_image_and_chart_updates_keep_the_record(
        engines, tmp_path):
    ctx, replay = engines
    picture = ctx.image()
    pixels = np.zeros((1024, 1024, 8), np.uint8)
    chart = ctx.chart("loss")
    series = chart.metric(label="s")
    points = np.linspace(0.0, 1.0, 1 << 20)
    step = iter(range(10 ** 9))

    def image_update():
        pixels[0, 0, 0] = next(step) % 256
        picture.update(data=pixels)

    def chart_update():
        series.append_values(y=points + next(step))
        chart.update()

    for work, seed in [(image_update, 1), (chart_update, 2)]:
        for delay in delays(4, 0.001, 0.05, seed):
            interrupted(work, delay)
            assert not copy_threads()
            assert_agrees(ctx, replay, tmp_path)


def test_interrupted_deletes_and_wipes_keep_the_record(engines, tmp_path):
    ctx, replay = engines

    def fill(count):
        panel = ctx.panel("p")
        panel.update()
        for i in range(count):
            ctx.text(str(i)).send_to(panel).update()

    live = []

    def refill():
        fill(300)
        live[:] = [obj for obj in ctx.objects.values()
                   if obj.copy is not None and obj.copy.opcode != REMOVE]

    def delete_one():
        if not live:  # never run dry before the Ctrl-C comes
            refill()
        live.pop().delete()

    for delay in delays(3, 0.001, 0.02, seed=3):
        refill()
        interrupted(delete_one, delay)
        assert_agrees(ctx, replay, tmp_path)
    for delay in delays(3, 0.001, 0.02, seed=4):
        def fill_and_wipe():
            fill(100)
            ctx.wipe_scene()
        interrupted(fill_and_wipe, delay)
        assert_agrees(ctx, replay, tmp_path)


def test_interrupted_captures_and_loads_keep_the_record(engines, tmp_path):
    ctx, replay = engines
    for i in range(3000):
        ctx.text(str(i)).position(i, 0, 0).update()
    kept = []

    def capture():
        recorder = Snapshot(None)
        recorder.capture(ctx.objects)
        kept.append(len(recorder.proto.kobj_pack))

    for delay in delays(3, 0.001, 0.03, seed=5):
        interrupted(capture, delay)
        assert_agrees(ctx, replay, tmp_path)
    scene = str(tmp_path / "scene.klvx")
    Save(ctx.socket, scene)
    ctx.wipe_scene()

    def wipe_and_load():
        ctx.wipe_scene()
        ctx.load(scene)

    for delay in delays(4, 0.001, 0.05, seed=6):
        interrupted(wipe_and_load, delay)
        assert_agrees(ctx, replay, tmp_path)


# A script that catches Ctrl-Cs during large array updates and then ends:
# no copy thread may still run as it exits.
CAUGHT_SCRIPT = textwrap.dedent("""
    import os, random, signal, sys, threading, time
    import numpy as np
    import kolvek
    from kolvek.render.numpy import Numpy
    ctx = kolvek.Context(sys.argv[1])
    array = np.ones(12 << 20, np.uint8)
    obj = Numpy(ctx.socket)
    rng = random.Random(int(sys.argv[2]))
    for _ in range(3):
        timer = threading.Timer(rng.uniform(0.0005, 0.01), os.kill,
                                (os.getpid(), signal.SIGINT))
        try:
            timer.start()
            while True:
                obj.update(data=array)
        except KeyboardInterrupt:
            pass
        timer.join()
    print("done", flush=True)
""")


def test_a_script_that_caught_interrupts_exits_cleanly():
    proc = spawn()
    try:
        for seed in range(6):
            script = subprocess.run(
                [sys.executable, "-c", CAUGHT_SCRIPT, proc.address,
                 str(seed)], capture_output=True, text=True, timeout=120)
            assert script.returncode == 0, script.stderr[-2000:]
            assert script.stdout.split() == ["done"]
    finally:
        proc.stop()


class Alarm(Exception):
    pass


@pytest.mark.parametrize("raised", [TimeoutError, Alarm])
@pytest.mark.parametrize("size", [0, 24 * MB], ids=["moves", "24MB"])
def test_a_signal_handlers_exception_reaches_the_caller(
        engines, tmp_path, raised, size):
    # An alarm's handler raises in the middle of sends: the caller gets
    # that exception, no text says the engine is gone, and the engine
    # keeps its scene; while the connection stands, the record agrees.
    ctx, replay = engines
    kept = ctx.text("kept").update()
    obj = Numpy(ctx.socket)
    if size:
        array = np.ones(size, np.uint8)
        work = lambda: obj.update(data=array)  # noqa: E731
    else:
        step = iter(range(10 ** 9))
        work = lambda: kept.position(next(step), 0, 0).update()  # noqa: E731

    for delay in delays(10, 0.0005, 0.02, seed=7):
        with pytest.raises(raised) as error, alarms(delay, raised):
            give_up = time.monotonic() + 10
            while time.monotonic() < give_up:
                work()
        assert str(error.value) == "step took too long"
        assert not copy_threads()
        if ctx.socket.transport.closed:
            break  # a frame was cut part-way
        assert_agrees(ctx, replay, tmp_path)
    if ctx.socket.transport.closed:
        with pytest.raises(ConnectionError) as error:
            ctx.text("late").update()
        assert "is gone" not in str(error.value)
        assert "interrupted" in str(error.value)
    later = Context(ctx.socket.address)
    try:
        assert kept.get_name() in held_scene(later, tmp_path / "later.klvx")[0]
    finally:
        later.close()


def test_a_removal_a_handler_stops_keeps_the_data_until_it_went_out(
        engines, tmp_path):
    # An alarm's handler raises at any point of image deletes: an image
    # whose removal did not go out is still the engine's, with its data,
    # and keeps that data; one whose removal went out keeps none.
    ctx, replay = engines
    rng = np.random.default_rng(8)
    ctx.image(rng.random((2, 2))).update().delete()  # every module loaded
    made = []

    def make_and_delete():
        # Pixels in the message, and pixels beside it.
        image = ctx.image(rng.random((12, 12) if len(made) % 2 else (96, 96)))
        made.append(image)
        image.update()
        image.delete()

    for delay in delays(60, 0.0002, 0.004, seed=9):
        with pytest.raises(Alarm), alarms(delay, Alarm):
            give_up = time.monotonic() + 10
            while time.monotonic() < give_up:
                make_and_delete()
        if ctx.socket.transport.closed:
            break  # a frame was cut part-way
    later = Context(ctx.socket.address)  # the first may be cut
    try:
        objects, envelopes = held_scene(later, tmp_path / "held.klvx")
    finally:
        later.close()
    for image in made:
        kept = len(image.proto.image.np_array)
        if image.get_name() in objects:
            assert kept == 1
            assert len(envelopes[image.get_name()][1].image.np_array) == 1
        elif image.copy is not None and image.copy.opcode == REMOVE:
            assert kept == 0
    if not ctx.socket.transport.closed:
        assert_agrees(ctx, replay, tmp_path)


class Signalling(int):
    """Reading `now` makes the signal numbered by the value arrive as a
    real one would, with no look for handlers: the handler runs at the
    next place the interpreter looks, which the caller's code decides."""

    now = property(_thread.interrupt_main)


@pytest.mark.parametrize("send", [
    lambda obj: obj.position(1, 2, 3).update(),
    lambda obj: obj.update(data=np.ones((300, 300))),
    lambda obj: obj.delete(),
], ids=["move", "pixels", "delete"])
def test_a_signal_as_the_socket_returns_finds_the_send_recorded(
        ctx, engine, send):
    # The frame is out as `add_to_q` returns: a handler's exception at
    # the first look after it comes once the send is recorded and cleared.
    image = ctx.image(np.zeros((4, 4))).update()
    real = ctx.socket.add_to_q
    alarm = Signalling(signal.SIGALRM)

    def add_to_q(message, debug=False, payload=None):
        real(message, debug, payload)
        return alarm.now

    add_to_q.takes_payload = True

    def handler(signum, frame):
        raise Alarm("step took too long")

    before = signal.signal(signal.SIGALRM, handler)
    try:
        ctx.socket.add_to_q = add_to_q
        with pytest.raises(Alarm):
            send(image)
    finally:
        del ctx.socket.add_to_q
        signal.signal(signal.SIGALRM, before)
    held = engine.objects.get(image.proto.id)
    assert image._held.envelope() == (held.state if held else None)
    assert image._env.waiting == {} and image.proto.opcode == DEFAULT


def test_a_signal_as_a_question_is_answered_finds_it_sent(ctx, engine,
                                                         monkeypatch):
    # The answer read, a handler's exception comes as the socket lets go
    # of its lock: the query went out, so it is cleared, not asked again.
    sock = ctx.socket
    ask = sock._ask
    alarm = Signalling(signal.SIGALRM)
    monkeypatch.setattr(sock, "_ask", lambda *args: (ask(*args), alarm.now)[0])

    def handler(signum, frame):
        raise Alarm("step took too long")

    query = Form(sock, "Text")
    before = signal.signal(signal.SIGALRM, handler)
    try:
        with pytest.raises(Alarm):
            query.update()
    finally:
        signal.signal(signal.SIGALRM, before)
    monkeypatch.undo()
    assert not query.proto.HasField("form")
    asked = [sent for sent in engine.sends
             if sent.envelope.WhichOneof("data") == "form"]
    assert len(asked) == 1


# Both roads of a large array to its copy thread.
copying = pytest.mark.parametrize("make", [
    lambda ctx, array: Numpy(ctx.socket).update(data=array),  # sent as made
    lambda ctx, array: Numpy(ctx.socket, array),              # made at once
], ids=["sent-now", "at-once"])


def raising_at_step(number, files):
    """A tracer that raises Alarm at the `number`th bytecode run in code of
    `files`, as a signal handler's exception comes; it counts in `ran`."""
    ran = [0]

    def local(frame, event, arg):
        if event == "opcode":
            ran[0] += 1
            if ran[0] == number:
                raise Alarm("step took too long")
        return local

    def tracer(frame, event, arg):
        if frame.f_code.co_filename in files:
            frame.f_trace_opcodes = True
            return local
        return None

    return tracer, ran


@copying
def test_no_copy_thread_outlives_a_handlers_exception_at_any_step(ctx, make):
    # A handler's exception at each bytecode of the copies' code in turn,
    # the thread's start and the object's `with` block among them: when
    # the call raises, no copy thread runs.
    from kolvek.render import numpy as render_numpy

    files = {array_codec.__file__, render_numpy.__file__}
    array = np.ones(4 * MB, np.uint8)
    number = 0
    while True:
        number += 1
        tracer, ran = raising_at_step(number, files)
        sys.settrace(tracer)
        try:
            make(ctx, array)
        except Alarm:
            assert not copy_threads(), f"at step {number}"
        else:
            break
        finally:
            sys.settrace(None)
    assert number > 20 and ran[0] < number


@pytest.mark.parametrize("raised", [(), (KeyboardInterrupt(), Alarm("late"))],
                         ids=["none", "two"])
def test_a_wait_is_not_cut_short_by_handlers_exceptions(raised):
    # Each handler's exception comes as a wait returns early: the wait is
    # made again until it ends, and then the first exception is raised.
    calls = []

    def wait(what):
        calls.append(what)
        if len(calls) <= len(raised):
            raise raised[len(calls) - 1]
        return what * 2

    if not raised:
        assert _step.uncut(wait, 21) == 42 and calls == [21]
        return
    with pytest.raises(KeyboardInterrupt) as caught:
        _step.uncut(wait, 21)
    assert caught.value is raised[0] and calls == [21, 21, 21]


def test_ctrl_c_at_a_debug_stop_ends_the_wait_and_keeps_the_record(
        engines, tmp_path):
    # A stop waits without end: the first Ctrl-C ends the wait, and the
    # stop, which went out whole, is recorded and cleared as any send.
    ctx, replay = engines
    text = ctx.text("stopped").position(1, 2, 3)
    with pytest.raises(KeyboardInterrupt), ctrl_c(0.2, again=2.0):
        text.debug()
    assert not _step.held.pending
    assert text._env.waiting == {}  # cleared: sent once
    ctx.socket.control("release")
    ctx.socket.transport.sync()
    assert_agrees(ctx, replay, tmp_path)


def test_a_second_ctrl_c_ends_a_wait_for_an_answer(tmp_path):
    # The first Ctrl-C waits for the load's answer; an engine that never
    # gives one is left at the second.
    peer = Peer(tmp_path / "peer.sock")
    sock = Socket(EngineConnection(peer.address))
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt), ctrl_c(0.1, again=0.3):
        Load(sock, str(tmp_path / "scene.klvx")).update()
    assert 0.4 <= time.monotonic() - started < 5
    assert not _step.held.pending
    sock.close()
    peer.close()


# -- the record's own writes cut short -----------------------------------------

def fail_at(monkeypatch, owner, name, after=0, times=1, error=MemoryError):
    """`owner.name` raises `error` on its calls `after` to `after + times`
    (counted from 0), and works on every other."""
    real = getattr(owner, name)
    calls = itertools.count()

    def failing(*args, **kwargs):
        if after <= next(calls) < after + times:
            raise error(f"{name} failed")
        return real(*args, **kwargs)

    monkeypatch.setattr(owner, name, failing)


def fill_panel(ctx, count=40):
    panel = ctx.panel("p").update()
    for i in range(count):
        ctx.text(str(i)).send_to(panel).position(i, 0, 0).update()
    return panel


def move_then_send(ctx, monkeypatch, times):
    text = ctx.text("moving")
    for i in range(5):
        text.position(i, 0, 0).update()  # a run of moves
    # Ending the run writes its moves: that write fails.
    fail_at(monkeypatch, Held, "_sent", after=1, times=times)
    text.text("changed").update()


def delete_panel(ctx, monkeypatch, times):
    panel = fill_panel(ctx)
    fail_at(monkeypatch, Book, "_move", after=10, times=times)
    panel.delete()


def wipe(ctx, monkeypatch, times):
    fill_panel(ctx)
    fail_at(monkeypatch, Held, "_wiped", after=7, times=times)
    ctx.wipe_scene()


def load_and_delete(ctx, monkeypatch, times, tmp_path):
    name = fill_panel(ctx).proto.name
    scene = str(tmp_path / "scene.klvx")
    Save(ctx.socket, scene)
    ctx.wipe_scene()
    ctx.load(scene)
    # The removal of the loaded panel works out what the load made: that
    # is cut short.
    fail_at(monkeypatch, Book, "track", after=5, times=times)
    panel = next(obj for obj in ctx.objects.values() if obj.name == name)
    panel.delete()


@pytest.mark.parametrize("times", [1, 2], ids=["once", "twice"])
@pytest.mark.parametrize("operation", [
    move_then_send, delete_panel, wipe, load_and_delete])
def test_a_record_write_cut_short_is_made_whole(engines, tmp_path,
                                                 monkeypatch, operation,
                                                 times):
    # A failed allocation in the record's own writing, after the send went
    # out (or as the record folds it when read): it is raised, and the
    # record still agrees with the engine (written again at once, or, cut
    # short twice, before the record is read again).
    ctx, replay = engines
    args = (tmp_path,) if operation is load_and_delete else ()
    with pytest.raises(MemoryError):
        operation(ctx, monkeypatch, times, *args)
        # Sends are folded when the record is read: there, if not before.
        Snapshot(None).capture(ctx.objects)
    monkeypatch.undo()
    assert_agrees(ctx, replay, tmp_path)


def test_handles_of_a_load_a_handler_cuts_are_all_listed(engines, tmp_path,
                                                        monkeypatch):
    ctx, replay = engines
    fill_panel(ctx)
    scene = str(tmp_path / "scene.klvx")
    Save(ctx.socket, scene)
    ctx.wipe_scene()
    fail_at(monkeypatch, _LoadedObject, "make", after=20,
            error=lambda text: Alarm(text))
    with pytest.raises(Alarm):
        ctx.load(scene)
    monkeypatch.undo()
    assert len(ctx.objects) >= 41
    assert_agrees(ctx, replay, tmp_path)


def _moves_behind_a_move_cut_short(ctx, text, monkeypatch):
    # A move's record write fails (each time it is tried again); the next
    # move's catches it up and fails in turn, while the run of moves the
    # first began stays open.
    text.position(0, 0, 0).update()
    Snapshot(None).capture(ctx.objects)  # ends the run of moves
    fail_at(monkeypatch, Held, "_sent", times=100)
    with pytest.raises(MemoryError):
        text.position(1, 0, 0).update()
    monkeypatch.undo()
    fail_at(monkeypatch, Held, "_sent", after=1, times=1)
    with pytest.raises(MemoryError):
        text.position(2, 0, 0).update()


def _moves_behind_a_wipe_cut_short(ctx, text, monkeypatch):
    text.position(1, 0, 0).update()
    text.position(2, 0, 0).update()  # a run of moves, open
    fail_at(monkeypatch, Held, "_wiped", times=100)
    with pytest.raises(MemoryError):
        ctx.wipe_scene()


@pytest.mark.parametrize("cut", [_moves_behind_a_move_cut_short,
                                 _moves_behind_a_wipe_cut_short],
                         ids=["move", "wipe"])
def test_moves_after_a_record_write_cut_short_come_after_it(
        engines, tmp_path, monkeypatch, cut):
    # Moves that join a run of moves while a write cut short waits to be
    # written again go in after that write, not before it: the record ends
    # where the engine does.
    ctx, replay = engines
    text = ctx.text("moving")
    cut(ctx, text, monkeypatch)
    monkeypatch.undo()
    for x in range(3, 8):
        text.position(x, 0, 0).update()
    assert_agrees(ctx, replay, tmp_path)


@pytest.mark.parametrize("removed_first", [True, False],
                         ids=["removal_then_send", "send_then_removal"])
def test_kept_writes_of_several_objects_keep_their_order(
        engines, tmp_path, monkeypatch, removed_first):
    # The panel's record writes fail until the end, so its sends and the
    # text's are all kept: written again, they go in the order the engine
    # had them (a text sent into a panel after the panel's removal stays;
    # one sent before it goes with it).
    ctx, replay = engines
    panel = ctx.panel("p").update()
    text = ctx.text("t")
    real, failing = Held._sent, [True]

    def sent(self, *args):
        if failing[0] and self is panel._held:
            raise MemoryError("panel's record")
        return real(self, *args)

    monkeypatch.setattr(Held, "_sent", sent)
    steps = [lambda: panel.position(1, 0, 0).update(), panel.delete,
             lambda: text.send_to(panel).update()]
    if not removed_first:
        steps[1:] = steps[:0:-1]
    for step in steps:
        with pytest.raises(MemoryError):
            step()
    failing[0] = False
    assert_agrees(ctx, replay, tmp_path)


class Alarmed(Exception):
    pass


@pytest.mark.parametrize("road", ["one_write", "parts"])
def test_a_frame_out_whole_is_recorded_under_exceptions_in_a_row(
        engines, tmp_path, monkeypatch, road):
    # A handler's exception as the write of a whole frame returns, then one
    # at each try to note that it went out (a storm of them on a loaded
    # machine): the send still counts as sent, and the record has it.
    import kolvek._engine.client as client

    ctx, replay = engines
    chart = ctx.chart("loss")
    series = chart.metric(label="s")
    text = ctx.text("moving").update()
    conn = ctx.socket.transport
    # A small move is written by one native call; a chart's parts by the
    # connection's own loop.
    owner, name = ((client, "_send_frame") if road == "one_write"
                   else (conn, "_write"))
    write = getattr(owner, name)

    def write_then_raise(*args):
        write(*args)
        raise Alarmed()

    def again_cut(*args):
        raise Alarmed()

    series.append_values(y=[1.0])
    chart.update()
    with monkeypatch.context() as patch:
        patch.setattr(owner, name, write_then_raise)
        patch.setattr(client, "_again", again_cut)
        with pytest.raises(Alarmed):
            if road == "one_write":
                text.position(5, 0, 0).update()
            else:
                series.append_values(y=[2.0])
                chart.update()
    assert not conn.closed
    assert_agrees(ctx, replay, tmp_path)
