"""Signal handlers of the script's that call the package while the main
thread is inside one of its operations (a heartbeat, an autosave), and
handlers that raise in storms: the outer operation is never split, the
handler's calls are run whole after it (or refused), and the record
snapshots are made from still equals what the engine holds."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from kolvek import Context, _step
from kolvek._engine.process import spawn
from kolvek.render.numpy import Numpy
from kolvek.snapshot import Snapshot

from test_interrupted_operations import assert_agrees, engines  # noqa: F401
from test_snapshot import held_scene
from test_engine_client import ctrl_c

MB = 1 << 20


class repeating:
    """`handler` on `signum` (SIGALRM by default) every `every` seconds
    while the block runs; the previous handler put back after it."""

    def __init__(self, every, handler, signum=signal.SIGALRM):
        self.every, self.handler, self.signum = every, handler, signum
        self.inside = False

    def _run(self, signum, frame):
        # Not at the entry of `__exit__`: a handler's exception there
        # would skip it, and the timer would outlive the block.
        if self.inside and not (frame is not None
                                and frame.f_code is _EXIT_CODE):
            self.handler()

    def __enter__(self):
        self.previous = signal.signal(self.signum, self._run)
        signal.setitimer(signal.ITIMER_REAL, self.every, self.every)
        self.inside = True
        return self

    def __exit__(self, *exc):
        self.inside = False
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(self.signum, self.previous)


_EXIT_CODE = repeating.__exit__.__code__


def engine_text(ctx, obj):
    """The text the engine shows for the text object `obj`."""
    for entry in json.loads(ctx.socket.control("dump"))["objects"]:
        if entry["name"] == obj.get_name():
            return entry
    return None


def test_an_autosave_in_a_handler_leaves_deletes_and_wipes_whole(
        engines, tmp_path):
    ctx, replay = engines
    saves = []

    def autosave():
        recorder = Snapshot(None)
        recorder.capture(ctx.objects)
        saves.append(len(recorder.proto.kobj_pack))

    # The same objects sent again after each delete and wipe: a capture
    # of a table that grows without end would outlast the alarm's period.
    panel = ctx.panel("p")
    texts = [ctx.text(str(i)).send_to(panel) for i in range(60)]
    deadline = time.monotonic() + 1.5
    rounds = 0
    with repeating(0.001, autosave):
        while time.monotonic() < deadline:
            rounds += 1
            panel.update()
            for i, text in enumerate(texts):
                text.send_to(panel).position(i, rounds, 0).update()
            for text in texts[::2]:
                text.delete()
            if rounds % 3 == 0:
                ctx.wipe_scene()
            elif rounds % 3 == 1:
                panel.delete()
    panel.update()  # the captures still queued are made as it ends
    assert len(saves) > 50
    assert not _step.held.queue and not _step.held.busy
    assert_agrees(ctx, replay, tmp_path)


def test_an_autosave_that_writes_its_file_in_a_handler(engines, tmp_path):
    # The capture and the file are made after the operation the alarm
    # came in: the file holds the objects, never a half-written record.
    ctx, replay = engines
    path = str(tmp_path / "auto")
    texts = [ctx.text(str(i)).update() for i in range(20)]

    def autosave():
        recorder = Snapshot(None)
        recorder.capture(ctx.objects)
        recorder.serialize(path)

    # Every 20 ms: each autosave syncs its file to disk, and a handler
    # that asks for more work than its interval leaves time for starves
    # the script, queued or not.
    deadline = time.monotonic() + 0.5
    with repeating(0.02, autosave):
        while time.monotonic() < deadline:
            for i, text in enumerate(texts):
                text.position(i, 2, 0).update()
    autosave()
    replay.wipe_scene()
    replay.load(path + ".klvx", parse_api_tags=False)
    assert_agrees(ctx, replay, tmp_path)


@pytest.mark.parametrize("signum", [signal.SIGALRM, signal.SIGINT],
                         ids=["alarm", "sigint"])
def test_a_heartbeat_in_a_handler_during_large_sends(engines, tmp_path,
                                                     signum):
    ctx, replay = engines
    status = ctx.text("starting").update()
    beats = [0]

    def heartbeat():
        beats[0] += 1
        status.text(f"beat {beats[0]}").update()

    array = np.ones(48 * MB // 8)
    obj = Numpy(ctx.socket, array)
    if signum == signal.SIGALRM:
        beating = repeating(0.01, heartbeat)
    else:
        beating = _sigints(0.01, heartbeat)
    with beating:
        for step in range(6):
            array[0] = step
            obj.update(data=array)
    assert beats[0] > 3
    assert not _step.held.queue
    ctx.socket.transport.sync()
    # Every beat whose update() returned reached the engine, the last one
    # last; and the stream stayed whole (the connection stands).
    assert engine_text(ctx, status)["payload"] == f'text: str_text="beat {beats[0]}"'
    assert_agrees(ctx, replay, tmp_path)


class _sigints:
    """A handler of the script's own on SIGINT, and a SIGINT at this
    process every `every` seconds while the block runs."""

    def __init__(self, every, handler):
        self.every, self.handler = every, handler
        self.done = threading.Event()

    def _press(self):
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT,
                                                  signal.SIGALRM})
        while not self.done.wait(self.every):
            os.kill(os.getpid(), signal.SIGINT)

    def __enter__(self):
        self.previous = signal.signal(signal.SIGINT,
                                      lambda *_: self.handler())
        self.thread = threading.Thread(target=self._press, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        signal.signal(signal.SIGINT, self.previous)


def test_calls_that_wait_for_an_answer_are_refused_inside_an_operation(
        engines, tmp_path):
    # A load, a control command, a sync cannot wait for the operation they
    # came in to end: refused, with an error saying so, which reaches the
    # caller as the handler's own.  (Small moves: a large frame a handler's
    # exception cuts closes the connection, see test_interrupted_operations.)
    ctx, replay = engines
    text = ctx.text("moving").update()
    refused = []
    calls = [lambda: ctx.socket.control("dump"),
             lambda: ctx.socket.transport.sync(),
             lambda: ctx.load(str(tmp_path / "none.klvx"))]
    for call in calls:
        def asks():
            if not _step.held.busy:
                return  # between operations: the call would just run
            try:
                call()
            except RuntimeError as exc:
                refused.append(str(exc))
                raise

        step = iter(range(10 ** 9))
        with pytest.raises(RuntimeError, match="waits for the engine's"):
            with repeating(0.0005, asks):
                give_up = time.monotonic() + 10
                while time.monotonic() < give_up:
                    text.position(next(step), 0, 0).update()
        assert not _step.held.busy and not _step.held.queue
        assert_agrees(ctx, replay, tmp_path)
    assert {text.split("()")[0].split()[-1] for text in refused} == {
        "Socket.control", "EngineConnection.sync", "Context.load"}
    # Outside an operation, the same calls answer.
    assert json.loads(ctx.socket.control("dump"))["objects"]


# SIGINT, then SIGTERM 0.5 ms later, in one update; the script's SIGTERM
# handler exits with 7: its SystemExit must win over the Ctrl-C held back
# for the update (which the script's `except KeyboardInterrupt` would eat).
EXIT_SCRIPT = textwrap.dedent("""
    import os, signal, sys, threading, time
    import numpy as np
    import kolvek
    from kolvek.render.numpy import Numpy
    from kolvek.snapshot import Snapshot
    ctx = kolvek.Context(sys.argv[1])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(7))
    array = np.ones(int(sys.argv[3]), np.uint8)
    obj = Numpy(ctx.socket)
    text = ctx.text("moving")

    def press():
        time.sleep(0.05)
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.0005)
        os.kill(os.getpid(), signal.SIGTERM)

    try:
        try:
            threading.Thread(target=press, daemon=True).start()
            text.update()
            while True:
                obj.update(data=array)
        except KeyboardInterrupt as exc:
            # What it replaced, if anything: a Ctrl-C that came between two
            # updates replaced nothing.
            print("interrupted", type(exc.__context__).__name__, flush=True)
            time.sleep(1)  # for the SIGTERM, which exits 7 in any case
    except SystemExit:
        # What the record says, for the test to compare with the engine.
        if not ctx.socket.transport.closed:
            recorder = Snapshot(None)
            recorder.capture(ctx.objects)
            recorder.serialize(sys.argv[2])
        raise
""")


def test_a_handlers_exit_wins_over_a_held_ctrl_c(engines, tmp_path):
    # Updates of 48 MB: both signals come in one of them.
    ctx, replay = engines
    size = 48 * MB
    within = 0
    for run in range(8):
        path = tmp_path / f"record{run}"
        script = subprocess.run(
            [sys.executable, "-c", EXIT_SCRIPT, ctx.socket.address,
             str(path), str(size)],
            capture_output=True, text=True, timeout=120)
        assert script.returncode == 7, script.stdout + script.stderr[-2000:]
        # A held Ctrl-C never replaces the handler's exit.
        assert "SystemExit" not in script.stdout
        within += "interrupted" not in script.stdout
        if path.with_suffix(".klvx").exists():
            before = held_scene(ctx, tmp_path / "before.klvx")
            replay.wipe_scene()
            replay.load(str(path) + ".klvx", parse_api_tags=False)
            assert held_scene(replay, tmp_path / "after.klvx") == before
        ctx.wipe_scene()
    assert within >= 4  # most Ctrl-Cs come inside an update


def test_a_second_ctrl_c_ends_a_wait_behind_another_threads_frame(tmp_path):
    # A worker's 64 MB frame to an engine that stopped reading holds the
    # connection; the main thread's small update waits behind it.  The
    # first Ctrl-C is held back for the update, the second ends the wait;
    # nothing of the update went out, and once the engine reads again the
    # worker's frame lands whole.
    procs = [spawn(), spawn()]
    ctx, replay = [Context(proc.address) for proc in procs]
    try:
        text = ctx.text("waiting").update()
        obj = Numpy(ctx.socket)
        array = np.ones(64 * MB, np.uint8)
        ctx.socket.transport.sync()
        os.kill(procs[0].pid, signal.SIGSTOP)
        worker = threading.Thread(target=obj.update, args=(array,))
        try:
            worker.start()
            time.sleep(0.3)  # the worker's frame fills the socket
            started = time.monotonic()
            with pytest.raises(KeyboardInterrupt), ctrl_c(0.2, again=0.5):
                text.position(1, 2, 3).update()
            assert time.monotonic() - started < 3.0
            assert worker.is_alive()  # still writing its frame
        finally:
            os.kill(procs[0].pid, signal.SIGCONT)
            worker.join(60)
        assert not worker.is_alive()
        assert not _step.held.pending and not _step.held.busy
        text.position(4, 5, 6).update()
        assert_agrees(ctx, replay, tmp_path)
    finally:
        for each in (ctx, replay):
            each.close()
        for proc in procs:
            proc.stop()


class Storm(Exception):
    pass


_PACKAGE = os.path.dirname(_step.__file__)


class storm:
    """An alarm every `every` seconds whose handler raises Storm, while the
    block runs (not at the entry of its exit)."""

    def __init__(self, every=0.0003):
        self.every = every
        self.inside = False

    def _raise(self, signum, frame):
        # Anywhere in the package's code or the work's, not in the loop
        # that takes it up again (nor in pytest's own hooks).
        if self.inside and frame is not None and (
                frame.f_code.co_filename.startswith(_PACKAGE)
                or frame.f_code.co_qualname.startswith("_storm_works.")):
            raise Storm()

    def __enter__(self):
        self.previous = signal.signal(signal.SIGALRM, self._raise)
        signal.setitimer(signal.ITIMER_REAL, self.every, self.every)
        self.inside = True
        return self

    def __exit__(self, *exc):
        self.inside = False
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.previous)




def weather(work, seconds=0.3):
    """`work()` again and again under a storm for `seconds`, each Storm
    caught and the work taken up again."""
    caught = 0
    deadline = time.monotonic() + seconds
    with storm():
        while time.monotonic() < deadline:
            try:
                while time.monotonic() < deadline:
                    work()
            except Storm:
                caught += 1
    return caught


def _storm_works(ctx):
    text = ctx.text("moving")
    chart = ctx.chart("loss")
    series = chart.metric(label="s")
    picture = ctx.image()
    pixels = np.zeros((64, 64, 3), np.uint8)
    panel = ctx.panel("p")
    step = iter(range(10 ** 9))

    def moves():
        text.position(next(step), 0, 0).update()

    def charts():
        series.append_values(y=[float(next(step))])
        chart.update()

    def deletes():
        panel.update()
        made = [ctx.text(str(i)).send_to(panel).update() for i in range(5)]
        made[0].delete()
        panel.delete()

    def images():
        pixels[0, 0, 0] = next(step) % 256
        picture.update(data=pixels)
        if next(step) % 3 == 0:
            picture.delete()

    def wipes():
        ctx.text("w").position(next(step), 0, 0).update()
        ctx.wipe_scene()

    return {"moves": moves, "charts": charts, "deletes": deletes,
            "images": images, "wipes": wipes}


# Python reports an exception raised in a finaliser and goes on.
unraisable = pytest.mark.filterwarnings(
    "ignore::pytest.PytestUnraisableExceptionWarning")


@unraisable
@pytest.mark.parametrize("kind", ["moves", "charts", "deletes", "images",
                                  "wipes"])
def test_a_storm_of_raising_alarms_keeps_record_and_engine_together(
        engines, tmp_path, kind):
    ctx, replay = engines
    work = _storm_works(ctx)[kind]
    for _ in range(8):
        assert weather(work) > 0
        assert not _step.held.busy and not _step.held.queue
        assert not ctx.socket.transport.closed  # small frames: never cut
        assert_agrees(ctx, replay, tmp_path)


@unraisable
def test_a_storm_over_large_updates_never_leaves_a_cut_frame_open(tmp_path):
    # A frame the storm cuts closes the connection: no later update returns
    # normally while the engine swallows its frame as the cut one's rest.
    array = np.ones(8 * MB, np.uint8)
    proc, fresh = spawn(), spawn()
    replay = Context(fresh.address)
    try:
        for run in range(12):
            ctx = Context(proc.address)
            obj = Numpy(ctx.socket)
            ctx.text(f"run {run}").update()
            def work():
                if not ctx.socket.transport.closed:
                    obj.update(data=array)
            weather(work, seconds=0.2)
            if ctx.socket.transport.closed:
                with pytest.raises(ConnectionError, match="interrupted"):
                    ctx.text("late").update()
            else:
                ctx.socket.transport.sync(timeout=10)
                assert_agrees(ctx, replay, tmp_path)
            ctx.close()
            ctx = Context(proc.address)  # the engine serves on
            ctx.socket.transport.sync(timeout=10)
            ctx.wipe_scene()
            ctx.close()
    finally:
        replay.close()
        proc.stop()
        fresh.stop()


class _FiringTransport:
    """Takes each frame; the first one a signal comes in, before it is
    taken (as a handler runs inside a frame's write)."""

    address = "nowhere"
    remote = False

    def __init__(self, signum):
        self.signum, self.fire, self.frames = signum, True, []

    def exchange(self, payload, flags, timeout=None):
        if self.fire:
            self.fire = False
            signal.raise_signal(self.signum)
        self.frames.append(bytes(payload))
        return None


def _handler_call_waits_for_the_operation():
    """Whether a handler's update made inside another update goes out
    after it (queued), on the calling thread taken as the main one."""
    from kolvek.render.text import Text
    from kolvek.socket import Socket

    transport = _FiringTransport(signal.SIGUSR1)
    socket = Socket(transport)
    outer, beat = Text(socket, "outer"), Text(socket, "beat")
    previous = signal.signal(signal.SIGUSR1, lambda *_: beat.update())
    try:
        outer.update()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    names = [b"outer" in frame for frame in transport.frames]
    return names == [True, False] and not _step.held.queue


@pytest.mark.parametrize("where", ["main", "forked_from_a_worker"])
def test_the_main_threads_operations_are_marked_after_a_fork(where):
    # The mark of the main thread's operations follows the main thread: a
    # child forked from a worker thread has that thread as its main one.
    if where == "main":
        assert _handler_call_waits_for_the_operation()
        return
    codes = []

    def fork():
        pid = os.fork()
        if pid == 0:
            try:
                ok = _handler_call_waits_for_the_operation()
            finally:
                os._exit(0 if ok else 3)
        codes.append(os.waitpid(pid, 0)[1])

    worker = threading.Thread(target=fork)
    worker.start()
    worker.join()
    assert codes == [0]
    assert _handler_call_waits_for_the_operation()
