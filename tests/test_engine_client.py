"""The engine client against peers that misbehave or go: interrupted
writes, an engine that has gone under a default SIGPIPE, answers that never
come, and the TCP token, which no message may show."""
import contextlib
import os
import random
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from kolvek import Context
from kolvek._engine.client import EngineConnection
from kolvek._engine.process import spawn
from kolvek._engine.protocol import HEADER, HEADER_SIZE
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
        data, frames = bytes(self.received), []
        while len(data) >= HEADER_SIZE:
            length, flags = HEADER.unpack_from(data)
            if len(data) < HEADER_SIZE + length:
                break
            frames.append(data[HEADER_SIZE:HEADER_SIZE + length])
            data = data[HEADER_SIZE + length:]
        return frames, data

    def close(self):
        self.hurry.set()
        self._thread.join(10)
        self._listener.close()


@contextlib.contextmanager
def alarm_interrupt(after):
    """KeyboardInterrupt from a signal handler, `after` seconds from now."""
    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, after)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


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


def test_interrupt_before_the_frame_started_keeps_the_connection(
        tmp_path, monkeypatch):
    peer = Peer(tmp_path / "peer.sock")
    conn = EngineConnection(peer.address)

    class Waiting:  # Ctrl-C while waiting for room to write
        def poll(self, *args):
            raise KeyboardInterrupt

    def full(data, flags):
        raise BlockingIOError

    with monkeypatch.context() as patch:
        patch.setattr(conn, "_sock_send", full)
        patch.setattr(conn, "_duplex", Waiting())
        with pytest.raises(KeyboardInterrupt):
            conn.exchange(b"first", 0)
    conn.exchange(b"second", 0)
    conn.close()
    assert peer.closed.wait(10)
    assert peer.frames() == ([b"second"], b"")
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
        with pytest.raises(KeyboardInterrupt), \
                alarm_interrupt(rng.uniform(0.005, 0.02)):
            while True:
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


@contextlib.contextmanager
def ctrl_c(after):
    """SIGINT at this process `after` seconds from now, as Ctrl-C sends it;
    the connection's deferral must be the handler in place."""
    from kolvek._engine import client
    if signal.getsignal(signal.SIGINT) is not client._on_sigint:
        pytest.skip("SIGINT has a handler of its own here")
    timer = threading.Timer(after, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        yield
    finally:
        timer.cancel()
        timer.join()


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
        with pytest.raises(KeyboardInterrupt), \
                ctrl_c(rng.uniform(0.002, 0.02)):
            while True:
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


@pytest.mark.parametrize("reader", ["slow", "stopped"])
def test_ctrl_c_during_a_large_frame_waits_a_short_time_for_it(
        tmp_path, reader):
    from kolvek._engine import client
    # 4 MB/s takes the rest of the frame within the time given; a peer
    # that reads a byte a millisecond does not, and the connection closes.
    peer = Peer(tmp_path / "peer.sock", slow=4096 if reader == "slow" else 1)
    sock = Socket(EngineConnection(peer.address))
    big = Numpy(sock, np.zeros(2 << 20, np.uint8))
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt), ctrl_c(0.1):
        big.update()
    waited = time.monotonic() - started
    assert waited < 0.1 + client._FINISH_SECONDS + 1.0
    if reader == "slow":
        assert not sock.transport.closed
        Text(sock, "after").update()
    else:
        assert waited >= 0.1 + client._FINISH_SECONDS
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
        assert 0 < len(rest) < (2 << 20)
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


class Silent:
    """A TCP peer that takes connections and never answers."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.address = "tcp:127.0.0.1:%d" % self.listener.getsockname()[1]

    def accept(self):
        self.listener.settimeout(0)
        try:
            return self.listener.accept()[0]
        except BlockingIOError:
            return None


def chain_text(exc):
    texts = []
    while exc is not None:
        texts += [str(exc), repr(exc)]
        exc = exc.__cause__ or exc.__context__
    return " ".join(texts)


@pytest.mark.parametrize("token, connects, match", [
    (TOKEN, True, r"no answer .* to 'auth' \(token not shown\) within"),
    ("s3cret-\udcff-token", False, "KOLVEK_ENGINE_TOKEN is not valid UTF-8"),
    ("", False, "set KOLVEK_ENGINE_TOKEN"),
], ids=["no-answer", "not-utf-8", "missing"])
def test_token_never_shows_and_leaves_no_socket(monkeypatch, token, connects,
                                                match):
    monkeypatch.setenv("KOLVEK_ENGINE_TOKEN", token)
    peer = Silent()
    with pytest.raises(ConnectionError, match=match) as info:
        EngineConnection(peer.address, connect_timeout=0.3)
    assert "s3cret" not in chain_text(info.value)
    conn = peer.accept()
    assert (conn is not None) is connects
    if conn is not None:  # the client closed its end
        conn.settimeout(5)
        assert conn.recv(1 << 16).endswith(TOKEN.encode())
        assert conn.recv(1 << 16) == b""
        conn.close()
    peer.listener.close()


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
