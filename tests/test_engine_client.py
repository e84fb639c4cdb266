"""The engine client against peers that misbehave or go: interrupted
writes, an engine that has gone under a default SIGPIPE, answers that never
come or are too large or no envelope, and the TCP token, which no message
may show and no impostor at the engine's address may learn."""
import contextlib
import hmac
import os
import random
import re
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from kolvek import Context, _step
from kolvek._engine.client import EngineConnection
from kolvek._engine.process import engine_binary, spawn
from kolvek._engine.protocol import (CONTROL, ERROR, HEADER, HEADER_SIZE,
                                     WANT_REPLY, EngineError)
from kolvek.proto import kobj_wire
from kolvek.render.form import Form
from kolvek.render.image import Image
from kolvek.render.numpy import Numpy
from kolvek.render.text import Text
from kolvek.save import Save
from kolvek.socket import Socket

TOKEN = "s3cret-token-value"


class Peer:
    """A Unix-socket peer that takes one client and keeps all it is sent.

    It reads `slow` bytes a millisecond until `hurry` is set, then as fast
    as it can, until the client's end closes (or `stop`).
    """

    def __init__(self, path, slow=None):
        self.address = "unix:" + str(path)
        self.received = bytearray()
        self.hurry = threading.Event()
        self.closed = threading.Event()
        self._slow = slow
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(str(path))
        self._listener.listen(1)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        # The engine stand-in takes none of the script's signals, as an
        # engine process would not: they reach the main thread at once.
        signal.pthread_sigmask(signal.SIG_BLOCK, _TEST_SIGNALS)
        client, _ = self._listener.accept()
        with client:
            client.settimeout(10)
            while True:
                if self._slow and not self.hurry.is_set():
                    chunk = client.recv(self._slow)
                    time.sleep(0.001)
                else:
                    chunk = client.recv(1 << 20)
                if not chunk:
                    break
                self.received += chunk
        self.closed.set()

    def frames(self):
        """The whole frames received, and the bytes after the last one."""
        # Read at an offset: cutting the front off each time is quadratic,
        # and a loop that ran long leaves millions of small frames.
        data, frames, at = bytes(self.received), [], 0
        while len(data) - at >= HEADER_SIZE:
            length, flags = HEADER.unpack_from(data, at)
            if len(data) - at < HEADER_SIZE + length:
                break
            frames.append(data[at + HEADER_SIZE:at + HEADER_SIZE + length])
            at += HEADER_SIZE + length
        return frames, data[at:]

    def close(self):
        self.hurry.set()
        self._thread.join(10)
        self._listener.close()


# Signals the tests raise in this process; helper threads block them.
_TEST_SIGNALS = {signal.SIGINT, signal.SIGALRM}


class alarm_interrupt:
    """KeyboardInterrupt (or what `error()` makes) from a signal handler,
    `after` seconds from now, and with `again`, every `again` seconds after
    that: Python drops one raised while a finaliser or a weak reference's
    callback runs.  Raised only inside the block: an alarm that comes as
    the block is entered or left does nothing, and none comes after it."""

    def __init__(self, after, again=0.0, error=KeyboardInterrupt):
        self.after, self.again, self.error = after, again, error
        self.inside = False

    def _interrupt(self, signum, frame):
        # Not at the entry of `__exit__`, before it clears `inside`: that
        # would skip it, and the alarm would outlive the block.
        if self.inside and not (frame is not None
                                and frame.f_code is _EXIT_CODE):
            raise self.error()

    def __enter__(self):
        self.previous = signal.signal(signal.SIGALRM, self._interrupt)
        signal.setitimer(signal.ITIMER_REAL, self.after, self.again)
        self.inside = True  # the last step: no handler runs until the block
        return self

    def __exit__(self, *exc):
        self.inside = False  # first: no handler has run since the block
        # An alarm already under way runs the handler above (which does
        # nothing now) as this call returns, not a handler put back.
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.previous)
        return False


_EXIT_CODE = alarm_interrupt.__exit__.__code__


def test_send_interrupted_mid_frame_closes_the_connection(tmp_path):
    peer = Peer(tmp_path / "slow.sock", slow=4096)
    sock = Socket(EngineConnection(peer.address))
    Text(sock, "before").update()
    big = Numpy(sock, np.zeros(8 << 20, np.uint8))
    with pytest.raises(KeyboardInterrupt), alarm_interrupt(0.2):
        big.update()
    peer.hurry.set()
    assert peer.closed.wait(10)  # the client let go of the connection
    frames, rest = peer.frames()
    assert [kobj_wire.Kobj.FromString(f).text.str_text
            for f in frames] == ["before"]
    assert 0 < len(rest) < (8 << 20)  # part of the array's frame
    # Nothing more reaches the engine as the rest of that frame: every
    # later call says why the connection is closed.
    for call in (lambda: Text(sock, "after").update(), big.update,
                 lambda: sock.control("ping")):
        with pytest.raises(ConnectionError,
                           match=r"interrupted \(KeyboardInterrupt\) part-way"):
            call()
    assert peer.frames()[1] == rest
    sock.close()
    peer.close()


@pytest.mark.parametrize("transforms", [None, {},
                                        {"position": b"p" * 22, "scale": b"s"}])
def test_plain_sends_reach_a_slow_peer_whole(tmp_path, monkeypatch,
                                            transforms):
    # The socket fills up: the one-write road leaves frames part-written,
    # and what it left goes out before anything else.
    import kolvek._engine.client as client

    left = []
    one_write = client._send_frame
    monkeypatch.setattr(client, "_send_frame", lambda *a: left.append(
        one_write(*a)) or left[-1])
    peer = Peer(tmp_path / "peer.sock", slow=700)
    conn = EngineConnection(peer.address)
    conn._sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    payloads = [bytes([i % 251]) * (1 + i % 97) for i in range(1500)]
    tail = b"".join((transforms or {}).values())
    threading.Timer(0.3, peer.hurry.set).start()
    for payload in payloads:
        conn.send_plain(payload, transforms)
    big = bytes(range(256)) * 300  # over the size joined in one write
    conn.send_plain(big, transforms)
    conn.close()
    assert peer.closed.wait(10)
    assert peer.frames() == ([p + tail for p in payloads] + [big + tail], b"")
    assert any(n > 0 for n in left) and left[-1] == -1
    peer.close()


@pytest.mark.parametrize("whole", [True, False])
def test_an_exception_as_a_plain_write_returns(tmp_path, monkeypatch, whole):
    # A signal handler's exception lands as the native write returns: the
    # connection goes on after a whole frame, and closes after part of one.
    import kolvek._engine.client as client

    peer = Peer(tmp_path / "peer.sock")
    conn = EngineConnection(peer.address)

    def write_then_raise(fd, flags, message, transforms, deferral, taken):
        frame = HEADER.pack(len(message), flags) + message
        out = frame if whole else frame[:3]
        socket.socket(fileno=os.dup(fd)).sendall(out)
        if not whole:
            deferral.writer = threading.get_ident()
        taken.append(len(frame) - len(out))  # as the native write does
        raise KeyboardInterrupt  # as a handler would, at the call's return

    with monkeypatch.context() as patch:
        patch.setattr(client, "_send_frame", write_then_raise)
        with pytest.raises(KeyboardInterrupt):
            conn.send_plain(b"first", None)
    if whole:
        conn.exchange(b"second", 0)
        conn.close()
        assert peer.closed.wait(10)
        assert peer.frames() == ([b"first", b"second"], b"")
    else:
        with pytest.raises(ConnectionError, match="interrupted"):
            conn.exchange(b"second", 0)
        assert peer.closed.wait(10)
        assert peer.frames() == ([], HEADER.pack(5, 0)[:3])
    peer.close()


def test_interrupt_before_the_frame_started_keeps_the_connection(
        tmp_path, monkeypatch):
    peer = Peer(tmp_path / "peer.sock")
    conn = EngineConnection(peer.address)

    class Waiting:  # Ctrl-C while waiting for room to write
        def poll(self, *args):
            raise KeyboardInterrupt

    def full(data, flags):
        raise BlockingIOError

    def nothing_taken(fd, flags, message, transforms, deferral, taken):
        deferral.writer = threading.get_ident()  # as the native write does
        taken.append(HEADER_SIZE + len(message))
        return HEADER_SIZE + len(message)  # the whole frame is left

    with monkeypatch.context() as patch:
        patch.setattr(conn, "_sock_send", full)
        patch.setattr("kolvek._engine.client._send_frame", nothing_taken)
        patch.setattr(conn, "_duplex", Waiting())
        with pytest.raises(KeyboardInterrupt):
            conn.exchange(b"first", 0)
    conn.exchange(b"second", 0)
    conn.close()
    assert peer.closed.wait(10)
    assert peer.frames() == ([b"second"], b"")
    peer.close()


def test_an_exception_as_the_turn_to_write_is_taken_lets_go_of_it(
        tmp_path, monkeypatch):
    # A signal handler's exception just after this thread was marked as
    # writing: another thread's frame must not wait for this one's next.
    from kolvek._engine import client
    peer = Peer(tmp_path / "peer.sock")
    conn = EngineConnection(peer.address)
    claim = client._claim

    def claimed_then_cut(defer):
        claim(defer)
        monkeypatch.setattr(client, "_claim", claim)
        raise TimeoutError("alarm")

    monkeypatch.setattr(client, "_claim", claimed_then_cut)
    with pytest.raises(TimeoutError):
        conn.exchange(b"x" * (1 << 17), 0)  # the long road: not one write
    assert conn._defer.writer == 0
    worker = threading.Thread(target=conn.exchange,
                              args=(b"y" * (1 << 17), 0))
    worker.start()
    worker.join(10)
    assert not worker.is_alive()
    conn.close()
    assert peer.closed.wait(10)
    assert peer.frames() == ([b"y" * (1 << 17)], b"")
    peer.close()


def test_interrupt_between_whole_frames_keeps_the_connection(tmp_path):
    # Ctrl-C in a loop of picture updates mostly lands as a write returns,
    # with the frame written whole: only a frame cut short may close the
    # connection.
    rng = random.Random(0)
    for trial in range(25):
        peer = Peer(tmp_path / f"{trial}.sock")
        sock = Socket(EngineConnection(peer.address))
        obj = Image(sock, np.zeros((100, 128)))  # 100 kB: a gather write
        # Bounded: an interrupt lost for good fails the test rather than
        # filling memory with what the peer keeps.
        with pytest.raises(KeyboardInterrupt), \
                alarm_interrupt(rng.uniform(0.005, 0.02), again=0.05):
            for _ in range(2000):
                obj.update()
        cut = sock.transport.closed
        if not cut:
            Text(sock, "after").update()
        sock.close()
        assert peer.closed.wait(10)
        frames, rest = peer.frames()
        assert bool(rest) == cut, trial
        if not cut:
            assert kobj_wire.Kobj.FromString(frames[-1]).text.str_text == "after"
        peer.close()


class ctrl_c:
    """SIGINT at this process `after` seconds from now, as Ctrl-C sends it;
    the connection's deferral must be the handler in place (unless
    `handler` is None: any).  With `again`, once more every `again` seconds
    until the block ends: Python drops a KeyboardInterrupt raised while a
    weak reference's callback or a finaliser runs (a collection may start
    anywhere), as a user would press Ctrl-C again.

    Presses reach only the block: the presser presses while the block runs
    (from the last step of entering it), and leaving it stops the presser
    before it ends, taking in whatever was pressed just before; so no
    Ctrl-C of one test can land in another."""

    def __init__(self, after, again=None, handler=True):
        self.after, self.again, self.handler = after, again, handler
        self.inside = False
        self._lock = threading.Lock()  # held by a press, and by the exit
        self._entered = threading.Event()
        self._done = threading.Event()
        self._presser = threading.Thread(target=self._press, daemon=True)

    def _press(self):
        signal.pthread_sigmask(signal.SIG_BLOCK, _TEST_SIGNALS)
        self._entered.wait()
        wait = self.after
        while not self._done.wait(wait):
            with self._lock:
                pressed = self.inside
                if pressed:
                    os.kill(os.getpid(), signal.SIGINT)
            if not pressed:
                wait = 0.001  # the block is a step away
            elif self.again is None:
                return
            else:
                wait = self.again

    def __enter__(self):
        if (self.handler
                and signal.getsignal(signal.SIGINT) is not _step._on_sigint):
            pytest.skip("SIGINT has a handler of its own here")
        self._presser.start()
        self._entered.set()
        # The last step: a handler runs next at a call made in the block.
        self.inside = True
        return self

    def __exit__(self, *exc):
        # A press made before the presser stopped may land at any call
        # here: each step is taken again until all are done.
        while True:
            try:
                with self._lock:
                    self.inside = False
                self._done.set()
                self._presser.join()
                return False
            except KeyboardInterrupt:
                continue


@contextlib.contextmanager
def hold_back_seen():
    """An Event set once a Ctrl-C is held back: the client's handler,
    wrapped, wherever it is (or will be) put in place."""
    seen = threading.Event()
    original = _step._on_sigint

    def on_sigint(signum, frame):
        original(signum, frame)
        if _step.held.pending:
            seen.set()

    in_place = signal.getsignal(signal.SIGINT) is original
    _step._on_sigint = on_sigint
    if in_place:
        signal.signal(signal.SIGINT, on_sigint)
    try:
        yield seen
    finally:
        _step._on_sigint = original
        if signal.getsignal(signal.SIGINT) is on_sigint:
            signal.signal(signal.SIGINT, original)


def test_ctrl_c_in_a_loop_of_small_updates_keeps_the_connection(tmp_path):
    # A frame whose write has begun is finished before KeyboardInterrupt
    # propagates, so the engine never gets half a frame and the script
    # goes on with the same connection.
    rng = random.Random(1)
    for trial in range(40):
        peer = Peer(tmp_path / f"{trial}.sock")
        sock = Socket(EngineConnection(peer.address))
        text = Text(sock, "t")
        moves = 0
        # Bounded: a lost Ctrl-C fails the test rather than filling memory.
        give_up = time.monotonic() + 30
        with pytest.raises(KeyboardInterrupt), \
                ctrl_c(rng.uniform(0.002, 0.02), again=2.0):
            while time.monotonic() < give_up:
                text.position(float(moves), 0.0, 0.0).update()
                moves += 1
        assert not sock.transport.closed, trial
        text.text("after").update()
        sock.close()
        assert peer.closed.wait(10)
        frames, rest = peer.frames()
        assert rest == b"", trial
        last = kobj_wire.Kobj.FromString(frames[-1])
        assert last.text.str_text == "after" and len(frames) >= moves
        peer.close()


def test_ctrl_c_is_held_back_after_a_notebook_put_pythons_handler_back(
        tmp_path):
    # A notebook kernel puts Python's own SIGINT handler in place before
    # each cell it runs: the next large frame holds Ctrl-C back all the same.
    peer = Peer(tmp_path / "peer.sock", slow=1)
    sock = Socket(EngineConnection(peer.address))
    if signal.getsignal(signal.SIGINT) is not _step._on_sigint:
        pytest.skip("SIGINT has a handler of its own here")
    big = Numpy(sock, np.zeros(8 << 20, np.uint8))
    try:
        with hold_back_seen() as held:
            signal.signal(signal.SIGINT, signal.default_int_handler)
            # The peer takes the rest once the Ctrl-C is held back.
            hurry = threading.Thread(
                target=lambda: held.wait(30) and peer.hurry.set())
            hurry.start()
            try:
                with pytest.raises(KeyboardInterrupt), \
                        ctrl_c(0.1, handler=None):
                    big.update()
            finally:
                held.set()
                hurry.join()
            assert signal.getsignal(signal.SIGINT) is _step._on_sigint
        assert not sock.transport.closed
        Text(sock, "after").update()
    finally:
        signal.signal(signal.SIGINT, _step._on_sigint)
    peer.hurry.set()
    sock.close()
    assert peer.closed.wait(10)
    frames, rest = peer.frames()
    assert rest == b""
    assert kobj_wire.Kobj.FromString(frames[-1]).text.str_text == "after"
    peer.close()


@pytest.mark.parametrize("reader", ["slow", "stopped"])
def test_ctrl_c_during_a_large_frame_waits_a_short_time_for_it(
        tmp_path, reader):
    from kolvek._engine import client
    # A peer that reads a byte a millisecond, and then, for "slow", the
    # rest at once once the Ctrl-C is held back: that one takes the rest
    # of the frame within the time given; the other does not, and the
    # connection closes.  The wait counts from the moment the Ctrl-C was
    # held back.
    peer = Peer(tmp_path / "peer.sock", slow=1)
    sock = Socket(EngineConnection(peer.address))
    big = Numpy(sock, np.zeros(8 << 20, np.uint8))
    with hold_back_seen() as held:
        if reader == "slow":
            hurry = threading.Thread(
                target=lambda: held.wait(30) and peer.hurry.set())
            hurry.start()
        with pytest.raises(KeyboardInterrupt), ctrl_c(0.1):
            big.update()
        waited = time.monotonic() - _step.held.since
        if reader == "slow":
            held.set()
            hurry.join()
    assert waited < client._FINISH_SECONDS + 1.0
    if reader == "slow":
        assert not sock.transport.closed
        Text(sock, "after").update()
    else:
        assert waited >= client._FINISH_SECONDS
        with pytest.raises(ConnectionError, match="interrupted"):
            Text(sock, "after").update()
    peer.hurry.set()
    sock.close()
    assert peer.closed.wait(10)
    frames, rest = peer.frames()
    if reader == "slow":
        assert rest == b""
        assert kobj_wire.Kobj.FromString(frames[-1]).text.str_text == "after"
    else:
        assert 0 < len(rest) < (8 << 20)
    peer.close()


def _made_sender(sock, kind, values):
    """An object and its send of `values`, which a native thread copies
    while the frame is written: a chart's series, or an array given to
    `update`."""
    if kind == "series":
        from kolvek.render.chart import Chart
        chart = Chart(sock, title="c")
        chart.metric(label="s").append_values(y=values)
        return chart, chart.update
    array = Numpy(sock)
    return array, lambda: array.update(data=values)


def _made_values(message, kind):
    if kind == "series":
        return np.array(message.chart.metrics[0].points_y, dtype="<f4")
    import io
    return np.load(io.BytesIO(message.numpy.np_array[0]))


@pytest.mark.parametrize("kind", ["series", "array"])
@pytest.mark.parametrize("interrupted", [False, True],
                         ids=["plain", "Ctrl-C"])
def test_a_copy_still_being_made_reaches_a_slow_peer_whole(
        tmp_path, kind, interrupted):
    # The copy is written as it is made, and the socket fills again and
    # again: every byte goes out once and in order, and a Ctrl-C held back
    # meanwhile comes once the frame is whole (the peer keeps reading).
    peer = Peer(tmp_path / "peer.sock", slow=4096)
    sock = Socket(EngineConnection(peer.address))
    values = np.random.default_rng(5).random(1 << 19)  # 4 MiB of float64
    obj, send = _made_sender(sock, kind, values)
    threading.Timer(0.5, peer.hurry.set).start()
    if interrupted:
        with pytest.raises(KeyboardInterrupt), ctrl_c(0.1):
            send()
    else:
        send()
    Text(sock, "after").update()
    sock.close()
    assert peer.closed.wait(10)
    frames, rest = peer.frames()
    assert rest == b"" and len(frames) == 2
    got = kobj_wire.Kobj.FromString(frames[0])
    expected = values.astype("<f4") if kind == "series" else values
    assert np.array_equal(_made_values(got, kind), expected)
    assert got == obj.copy
    assert kobj_wire.Kobj.FromString(frames[1]).text.str_text == "after"
    peer.close()


@pytest.mark.parametrize("ask, check", [
    (lambda sock: Form(sock, "Text").update(),
     lambda sock: Form(sock, "Panel").update().received.form.type == "Panel"),
    (lambda sock: sock.control("ping"),
     lambda sock: sock.control("dump").startswith("{")),
], ids=["query", "control"])
def test_interrupt_after_a_question_went_out_keeps_answers_apart(
        tmp_path, monkeypatch, ask, check):
    # Ctrl-C as the write of a question returns, the frame whole: its
    # answer still comes, and must not be taken for the next one's.
    with spawn(socket_path=tmp_path / "engine.sock") as engine:
        ctx = Context(engine.address)
        ctx.text("t").update()
        ctx.panel("p").update()
        sock, conn = ctx.socket, ctx.socket.transport
        write = conn._write

        def write_then_interrupt(buffers, taken):
            write(buffers, taken)
            raise KeyboardInterrupt

        with monkeypatch.context() as patch:
            patch.setattr(conn, "_write", write_then_interrupt)
            with pytest.raises(KeyboardInterrupt):
                ask(sock)
        assert check(sock)
        assert check(sock)
        ctx.close()


@pytest.mark.parametrize("size", [100, 1 << 20], ids=["small", "large"])
def test_engine_gone_under_default_sigpipe_raises(tmp_path, size):
    # Some hosts and notebooks put SIGPIPE back to its default action, which
    # ends the process on a write to a closed socket.
    script = textwrap.dedent(f"""
        import signal, socket
        from kolvek._engine.client import EngineConnection
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind({str(tmp_path / "gone.sock")!r})
        listener.listen(1)
        conn = EngineConnection("unix:" + listener.getsockname())
        listener.accept()[0].close()  # the engine goes
        try:
            for _ in range(100):
                conn.exchange(bytes({size}), 0)
        except ConnectionError as exc:
            print("ConnectionError:", exc)
    """)
    result = subprocess.run([sys.executable, "-c", script], timeout=60,
                            capture_output=True, text=True)
    assert result.returncode == 0, (result.returncode, result.stderr)
    assert result.stdout.startswith("ConnectionError:")


# What a FakeEngine's `answer` gives to close the connection instead.
HANG_UP = object()


class FakeEngine:
    """A listener that plays the engine: `answer(flags, payload)` gives the
    raw bytes sent back for each frame received (None: nothing).  It keeps
    every byte it receives, over any number of connections in turn.
    Over TCP unless given a Unix socket path."""

    def __init__(self, answer, path=None):
        self.answer = answer
        self.received = bytearray()
        self.connections = 0
        if path is None:
            self.listener = socket.create_server(("127.0.0.1", 0))
            self.address = "tcp:127.0.0.1:%d" % self.listener.getsockname()[1]
        else:
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listener.bind(str(path))
            self.listener.listen(4)
            self.address = f"unix:{path}"
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        self.listener.settimeout(0.05)
        while not self._stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except (TimeoutError, OSError):
                continue
            self.connections += 1
            with conn:
                self._talk(conn)

    def _talk(self, conn):
        conn.settimeout(0.05)
        data = b""
        while not self._stop.is_set():
            try:
                chunk = conn.recv(1 << 16)
            except TimeoutError:
                continue
            except OSError:
                return
            if not chunk:
                return
            self.received += chunk
            data += chunk
            while len(data) >= HEADER_SIZE:
                length, flags = HEADER.unpack_from(data)
                if len(data) < HEADER_SIZE + length:
                    break
                payload = data[HEADER_SIZE:HEADER_SIZE + length]
                data = data[HEADER_SIZE + length:]
                reply = self.answer(flags, payload)
                if reply is HANG_UP:
                    return
                if reply:
                    try:
                        conn.sendall(reply)
                    except OSError:
                        return

    def frames(self):
        data, frames = bytes(self.received), []
        while len(data) >= HEADER_SIZE:
            length, _ = HEADER.unpack_from(data)
            frames.append(data[HEADER_SIZE:HEADER_SIZE + length])
            data = data[HEADER_SIZE + length:]
        return frames

    def close(self):
        self._stop.set()
        self._thread.join(10)
        self.listener.close()


def chain_text(exc):
    texts = []
    while exc is not None:
        texts += [str(exc), repr(exc)]
        exc = exc.__cause__ or exc.__context__
    return " ".join(texts)


def control_reply(text, flags=CONTROL):
    data = text.encode() if isinstance(text, str) else text
    return HEADER.pack(len(data), flags) + data


def hello_nonce(payload):
    return payload.decode().split(" ")[2]


# What an impostor at the engine's address may answer the client's hello.
IMPOSTORS = {
    "silent": lambda flags, payload: None,
    "says ok": lambda flags, payload: control_reply("ok"),
    "forged proof": lambda flags, payload: control_reply(
        "hmac-sha256 %s %s" % (os.urandom(32).hex(), os.urandom(32).hex())),
    # The client's own nonce and a proof keyed with something else.
    "reflected": lambda flags, payload: control_reply(
        "hmac-sha256 %s %s" % (hello_nonce(payload), hmac.new(
            hello_nonce(payload).encode(), b"", "sha256").hexdigest())),
    "refuses": lambda flags, payload: control_reply(
        "authentication failed: wrong token", ERROR),
    "not text": lambda flags, payload: control_reply(b"\xff\xfe\x00", CONTROL),
    # Before the engine has proved itself nothing large is read.
    "huge": lambda flags, payload: HEADER.pack(512 << 20, CONTROL),
    "escapes": lambda flags, payload: control_reply(
        "\x1b]0;owned\x07\x1b[2J" + "x" * 3000, ERROR),
}
IMPOSTOR_SAYS = {
    "silent": r"no answer .* to the handshake within .*before it proved",
    "refuses": r"broke off the handshake before it proved that it holds the "
               r"token: it said 'authentication failed: wrong token'$",
    "huge": r"sent a handshake reply of more than 4096 bytes, which no kolvek "
            r"engine sends, so the connection was closed unread",
    "escapes": r"broke off the handshake before it proved that it holds the "
               r"token: it said '\\x1b\]0;owned\\x07\\x1b\[2Jx{280,}'\.\.\.$",
}


def assert_only_a_hello(impostor):
    """All the impostor got is one hello: a fresh nonce, nothing made with
    the token."""
    frames = impostor.frames()
    assert len(frames) == 1, frames
    port = impostor.address.rsplit(":", 1)[1].encode()
    assert re.fullmatch(rb"auth hmac-sha256 [0-9a-f]{64} " + port, frames[0])
    assert TOKEN.encode() not in bytes(impostor.received)


@pytest.mark.parametrize("kind", sorted(IMPOSTORS))
def test_an_impostor_learns_nothing_of_the_token(monkeypatch, kind):
    monkeypatch.setenv("KOLVEK_ENGINE_TOKEN", TOKEN)
    impostor = FakeEngine(IMPOSTORS[kind])
    try:
        with pytest.raises(ConnectionError, match=IMPOSTOR_SAYS.get(
                kind, "did not prove that it holds the token in "
                      "KOLVEK_ENGINE_TOKEN.*nothing of the token was sent")
                ) as info:
            EngineConnection(impostor.address, connect_timeout=0.3)
        assert "s3cret" not in chain_text(info.value)
        assert "\x1b" not in str(info.value) and len(str(info.value)) < 600
        time.sleep(0.1)  # anything more the client would send arrives
        assert_only_a_hello(impostor)
    finally:
        impostor.close()


def engine_with_the_token(then):
    """A peer that proves it holds TOKEN, then answers the client's proof
    with `then` (raw bytes, or HANG_UP)."""
    def answer(flags, payload):
        words = payload.decode().split(" ")
        if words[:2] != ["auth", "hmac-sha256"]:
            return then
        nonce, port, mine = words[2], words[3], os.urandom(32).hex()
        proof = hmac.new(TOKEN.encode(), f"kolvek-engine {nonce} {mine} "
                         f"{port}".encode(), "sha256").hexdigest()
        return control_reply(f"hmac-sha256 {mine} {proof}")
    return answer


@pytest.mark.parametrize("then, says", [
    (control_reply("authentication failed: wrong token", ERROR),
     "refused this client's proof of the token in KOLVEK_ENGINE_TOKEN: its "
     "token is another$"),
    # Dropped before the engine saw the proof: not a refusal of the token,
    # and tried again, on new connections, until the time is out.
    (control_reply("more than 64 connections waiting to authenticate; the "
                   "oldest goes", ERROR),
     "broke off the handshake before it took this client's proof: it said "
     r"'more than 64 connections waiting to authenticate; the oldest goes' "
     r"\(tried \d+ times\)$"),
    (HANG_UP, "ended the handshake before it took this client's proof: "
              r"'connection closed by the engine' \(tried \d+ times\)$"),
    (control_reply("\x1b[31mok"), r"did not take this client's proof of the "
                                  r"token: it answered '\\x1b\[31mok'$"),
], ids=["wrong token", "dropped", "hung up", "not ok"])
def test_the_handshake_error_says_where_it_ended(monkeypatch, then, says):
    monkeypatch.setenv("KOLVEK_ENGINE_TOKEN", TOKEN)
    peer = FakeEngine(engine_with_the_token(then))
    try:
        with pytest.raises(ConnectionError, match=says):
            EngineConnection(peer.address, connect_timeout=0.5)
        assert peer.connections == 1 or "tried" in says
    finally:
        peer.close()


@pytest.mark.parametrize("client", ["package", "command"])
@pytest.mark.parametrize("then", [
    control_reply("more than 64 connections waiting to authenticate; the "
                  "oldest goes", ERROR),
    control_reply("no descriptor left (Too many open files) for a new "
                  "connection", ERROR),
    HANG_UP,
], ids=["evicted", "no descriptor", "hung up"])
def test_a_handshake_broken_off_for_room_is_begun_again(monkeypatch, then,
                                                        client):
    # Two handshakes broken off after the proof, the third taken: each try
    # a whole handshake of its own, with a nonce of its own.
    monkeypatch.setenv("KOLVEK_ENGINE_TOKEN", TOKEN)
    proves = engine_with_the_token(None)

    def answer(flags, payload):
        reply = proves(flags, payload)
        if reply is not None:
            return reply
        if payload.startswith(b"auth proof "):
            return then if peer.connections <= 2 else control_reply("ok")
        return control_reply("pong")

    peer = FakeEngine(answer)
    try:
        if client == "package":
            conn = EngineConnection(peer.address, connect_timeout=5)
            assert conn.control("ping") == "pong"
            conn.close()
        else:
            result = subprocess.run(
                [engine_binary(), "ping", "--connect", peer.address],
                capture_output=True, text=True, timeout=30)
            assert (result.returncode, result.stdout) == (0, "pong\n"), result.stderr
        assert peer.connections == 3
        frames = peer.frames()
        hellos = [f for f in frames if f.startswith(b"auth hmac-sha256 ")]
        assert len(hellos) == 3 and len(set(hellos)) == 3
        assert [f[:11] for f in frames] == [b"auth hmac-s", b"auth proof "] * 3 + [b"ping"]
    finally:
        peer.close()


@pytest.mark.parametrize("kind, code, says", [
    ("says ok", 1, "did not prove that it holds the token"),
    ("forged proof", 1, "did not prove that it holds the token"),
    ("reflected", 1, "did not prove that it holds the token"),
    ("huge", 2, "holds 536870912 bytes: refused, over the limit of 4096 "
                "bytes (the handshake's limit)"),
    ("escapes", 1, "broke off the handshake before it proved that it holds "
                   "the token: \\x1b]0;owned\\x07\\x1b[2Jxxx"),
])
def test_the_command_tells_an_impostor_nothing_of_the_token(kind, code,
                                                             says):
    impostor = FakeEngine(IMPOSTORS[kind])
    try:
        result = subprocess.run(
            [engine_binary(), "ping", "--connect", impostor.address],
            capture_output=True, text=True, timeout=30,
            env={**os.environ, "KOLVEK_ENGINE_TOKEN": TOKEN})
        assert result.returncode == code
        assert says in result.stderr
        assert "\x1b" not in result.stderr and len(result.stderr) < 2000
        assert "s3cret" not in result.stderr + result.stdout
        time.sleep(0.1)
        assert_only_a_hello(impostor)
    finally:
        impostor.close()


@pytest.mark.parametrize("token, match", [
    ("s3cret-\udcff-token", "KOLVEK_ENGINE_TOKEN is not valid UTF-8"),
    ("", "set KOLVEK_ENGINE_TOKEN"),
], ids=["not-utf-8", "missing"])
def test_an_unusable_token_is_said_and_leaves_no_socket(monkeypatch, token,
                                                        match):
    monkeypatch.setenv("KOLVEK_ENGINE_TOKEN", token)
    peer = FakeEngine(IMPOSTORS["silent"])
    try:
        with pytest.raises(ConnectionError, match=match) as info:
            EngineConnection(peer.address, connect_timeout=0.3)
        assert "s3cret" not in chain_text(info.value)
        deadline = time.monotonic() + 5
        while peer.connections == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.1)
        assert peer.received == b""  # connected, then closed, nothing said
    finally:
        peer.close()


def unused_port():
    with socket.create_server(("127.0.0.1", 0)) as s:
        return s.getsockname()[1]


@pytest.mark.parametrize("where", ["tcp", "unix"])
def test_nothing_listening_is_said_before_any_token(monkeypatch, tmp_path,
                                                    where):
    monkeypatch.delenv("KOLVEK_ENGINE_TOKEN", raising=False)
    address = (f"tcp:127.0.0.1:{unused_port()}" if where == "tcp"
               else f"unix:{tmp_path / 'none.sock'}")
    with pytest.raises(ConnectionError,
                       match=f"{address}: nothing listens at that address"):
        Context(address)
    if where == "tcp":
        result = subprocess.run([engine_binary(), "ping", "--connect", address],
                                capture_output=True, text=True, timeout=30)
        assert result.returncode == 2
        assert "cannot connect" in result.stderr
        assert "KOLVEK_ENGINE_TOKEN" not in result.stderr


def test_control_errors_never_show_a_token(tmp_path):
    peer = Peer(tmp_path / "mute.sock")
    conn = EngineConnection(peer.address)
    with pytest.raises(ConnectionError) as info:
        conn.control("auth " + TOKEN, timeout=0.1)
    assert "s3cret" not in chain_text(info.value)
    conn.close()
    peer.close()


def test_save_waits_for_its_answer_up_to_the_command_timeout(tmp_path):
    peer = Peer(tmp_path / "mute.sock")
    sock = Socket(EngineConnection(peer.address), command_timeout=0.2)
    started = time.monotonic()
    with pytest.raises(TimeoutError, match=r"Save of .*scene\.klvx within "
                                           r"0\.2 s \(Socket\.command_time"):
        Save(sock, str(tmp_path / "scene.klvx"))
    assert time.monotonic() - started < 5
    sock.close()
    peer.close()


def reply_of(size):
    """An engine that answers every question with `size` bytes ("x"), or
    only a header announcing them when `size` is past what it would send."""
    def answer(flags, payload):
        if not flags & WANT_REPLY:
            return None
        if size > 1 << 20:
            return HEADER.pack(size, CONTROL) + b"x" * 100
        return HEADER.pack(size, CONTROL) + b"x" * size
    return answer


@pytest.mark.parametrize("size, limit", [
    ((1 << 32) - 1, None),    # the default limit: the engine's frame limit
    (2048, 1024),
], ids=["4 GiB, default", "2 KiB over 1 KiB"])
def test_a_reply_over_the_limit_closes_the_connection_unread(tmp_path, size,
                                                             limit):
    fake = FakeEngine(reply_of(size), tmp_path / "big.sock")
    options = {} if limit is None else {"max_reply": limit}
    conn = EngineConnection(fake.address, **options)
    limit = conn.max_reply
    assert limit == options.get("max_reply", 512 << 20)
    with pytest.raises(ConnectionError,
                       match=rf"{fake.address} is closed: the engine sent a "
                             rf"reply of {size} bytes, over the limit of "
                             rf"{limit} bytes \(max_reply\)"):
        conn.control("ping", timeout=10)
    assert len(conn._rbuf) < (1 << 20)
    with pytest.raises(ConnectionError, match="over the limit"):
        conn.exchange(b"", 0)
    # Up to the limit, a reply is taken.
    fake.answer = reply_of(1024)
    conn = EngineConnection(fake.address, max_reply=1024)
    assert conn.control("ping") == "x" * 1024
    conn.close()
    fake.close()


def test_every_wait_on_a_silent_engine_ends(tmp_path):
    fake = FakeEngine(IMPOSTORS["silent"], tmp_path / "silent.sock")
    conn = EngineConnection(fake.address, reply_timeout=0.2)
    started = time.monotonic()
    with pytest.raises(TimeoutError, match=r"did not confirm within 0\.2 s"):
        conn.sync()
    assert conn.exchange(b"", WANT_REPLY) is None
    with pytest.raises(ConnectionError, match=r"no answer .* 'ping' within"):
        conn.control("ping", timeout=0.2)
    assert time.monotonic() - started < 5
    conn.close()
    conn = EngineConnection(fake.address)
    assert conn.reply_timeout == 300.0  # a default wait ends too
    conn.close()
    fake.close()


class Stuck:
    """A Unix-socket peer that takes one client and never reads from it;
    with `flood`, it sends that many bytes of frames meanwhile."""

    def __init__(self, path, flood=0):
        self.address = "unix:" + str(path)
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(str(path))
        self._listener.listen(1)
        self._done = threading.Event()
        self._flood = flood
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        # The engine stand-in takes none of the script's signals, as an
        # engine process would not: they reach the main thread at once.
        signal.pthread_sigmask(signal.SIG_BLOCK, _TEST_SIGNALS)
        client, _ = self._listener.accept()
        with client:
            frame = HEADER.pack(1 << 16, 0) + bytes(1 << 16)
            sent = 0
            client.settimeout(0.05)
            while not self._done.is_set():
                if sent < self._flood:
                    try:
                        sent += client.send(frame)
                    except (socket.timeout, OSError):
                        pass
                else:
                    self._done.wait(0.05)

    def close(self):
        self._done.set()
        self._thread.join(10)
        self._listener.close()


@pytest.mark.parametrize("flood", [0, 64 << 20])
def test_a_write_to_an_engine_that_stops_reading_ends(tmp_path, flood):
    stuck = Stuck(tmp_path / "stuck.sock", flood)
    conn = EngineConnection(stuck.address, reply_timeout=0.5,
                            max_reply=1 << 20)
    started = time.monotonic()
    with pytest.raises(ConnectionError, match=r"took no bytes for 0\.5 s"):
        conn.exchange(bytes(32 << 20), 0)
    assert time.monotonic() - started < 10
    # What came meanwhile stayed within one reply, not the whole flood.
    assert len(conn._rbuf) <= (1 << 20) + HEADER_SIZE + (1 << 20)
    with pytest.raises(ConnectionError):
        conn.exchange(b"", 0)
    conn.close()
    stuck.close()


def test_a_reply_that_is_no_envelope_names_the_engine(tmp_path):
    fake = FakeEngine(lambda flags, payload: (
        HEADER.pack(3, 0) + b"\xff\xff\xff" if flags & WANT_REPLY else None),
        tmp_path / "broken.sock")
    sock = Socket(EngineConnection(fake.address))
    with pytest.raises(EngineError, match=rf"engine at {fake.address}: its "
                                          r"reply of 3 bytes is not a "
                                          r"kolvek.Kobj envelope"):
        Save(sock, str(tmp_path / "scene.klvx"))
    sock.close()
    fake.close()


def run_command(*args):
    return subprocess.run([engine_binary(), *args], capture_output=True,
                          timeout=30)


@pytest.mark.parametrize("size, options, refused", [
    (3 << 30, (), True),
    (2048, ("--max-frame", "1K"), True),
    (1024, ("--max-frame", "1K"), False),
], ids=["3 GiB, default", "2 KiB over 1K", "1 KiB"])
def test_the_command_refuses_a_reply_over_the_limit(tmp_path, size, options,
                                                    refused):
    fake = FakeEngine(reply_of(size), tmp_path / "big.sock")
    result = run_command("dump", "--connect", fake.address, *options)
    if refused:
        limit = 512 << 20 if not options else 1024
        assert result.returncode == 2
        assert (f"holds {size} bytes: refused, over the limit of {limit} "
                "bytes (--max-frame)").encode() in result.stderr
        assert result.stdout == b""
    else:
        assert result.returncode == 0
        assert result.stdout == b"x" * 1024 + b"\n"
    fake.close()


def test_the_command_prints_no_terminal_control(tmp_path):
    hostile = "\x1b]0;owned\x07\x1b[2J\rline one\nline\ttwo\x9b\u2028\x7f"
    escaped = (b"\\u001b]0;owned\\u0007\\u001b[2J\\u000dline one\n"
               b"line\\u0009two\\u009b\\u2028\\u007f")
    # Long enough to be escaped in pieces, none cut inside a character.
    long = "\u00e9" * 40000 + "\x1b" + "\U0001f600" * 20000

    def answer(flags, payload):
        if payload == b"ping":
            return control_reply(long)
        return control_reply(
            hostile, CONTROL | (ERROR if payload == b"release" else 0))

    fake = FakeEngine(answer, tmp_path / "hostile.sock")
    answered = run_command("dump", "--connect", fake.address)
    assert (answered.returncode, answered.stdout) == (0, escaped + b"\n")
    pinged = run_command("ping", "--connect", fake.address)
    assert pinged.stdout == long.replace("\x1b", "\\u001b").encode() + b"\n"
    refused = run_command("release", "--connect", fake.address)
    assert refused.returncode == 1
    assert refused.stderr == (
        b"kolvek-engine: \\x1b]0;owned\\x07\\x1b[2J\\rline one\\n"
        b"line\\ttwo\\u009b\\u2028\\x7f\n")
    fake.close()
