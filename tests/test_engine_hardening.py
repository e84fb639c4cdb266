"""The engine process under hostile and heavy clients, spoken to in raw
frames: fair service under a flood, the budget for unfinished frames and
frames that stall, connections that never authenticate, a log nobody
reads, large payloads, replies past the frame limit, files the scene lists
and writes, its socket and its token."""
import contextlib
import hmac
import json
import os
import re
import resource
import select
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

import secrets

import pytest

import kolvek
from kolvek.proto import kobj_wire, snapshot_wire
from test_engine_client import FakeEngine

HEADER = struct.Struct("<IB")
DEBUG, WANT_REPLY, CONTROL, ERROR = 0x01, 0x02, 0x04, 0x08


def binary():
    for root in kolvek.__path__:
        path = os.path.join(root, "bin", "kolvek-engine")
        if os.access(path, os.X_OK):
            return path
    raise FileNotFoundError("kolvek-engine is not built: run make build")


@contextlib.contextmanager
def engine(*args, env=None, preexec_fn=None, log_path=None):
    """A kolvek-engine serving with `args`; yields its address.  Its log
    goes to a file (at `log_path` when given), which a failed start
    shows."""
    with (open(log_path, "w+b") if log_path else tempfile.TemporaryFile()) as log:
        process = subprocess.Popen(
            [binary(), "serve", "--exit-with-parent", *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
            env=env, preexec_fn=preexec_fn)
        try:
            line = process.stdout.readline().decode()
            if not line.startswith("listening on "):
                process.wait(10)
                log.seek(0)
                raise AssertionError(log.read().decode())
            yield line[len("listening on "):].strip()
        finally:
            process.terminate()
            process.wait(10)
            process.stdout.close()


def connect(address):
    if address.startswith("unix:"):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(address[len("unix:"):])
    else:
        host, port = address[len("tcp:"):].rsplit(":", 1)
        sock = socket.create_connection((host, int(port)))
    sock.settimeout(20)
    return sock


def frame(payload, flags=0):
    return HEADER.pack(len(payload), flags) + payload


def receive(sock):
    """One frame: (flags, payload); None when the engine closed first."""
    def exactly(n):
        data = b""
        while len(data) < n:
            try:
                chunk = sock.recv(n - len(data))
            except ConnectionResetError:  # closed with bytes of ours unread
                return None
            if not chunk:
                return None
            data += chunk
        return data
    head = exactly(HEADER.size)
    if head is None:
        return None
    length, flags = HEADER.unpack(head)
    return flags, exactly(length)


def ask(sock, payload, flags=WANT_REPLY):
    sock.sendall(frame(payload, flags))
    return receive(sock)


def prove(sock, token, engine_token=None):
    """The client's side of the TCP handshake, in raw frames and with
    Python's hmac: the engine's answer to the proof made with `token`.
    The engine's own proof is checked against `engine_token` (default:
    `token`)."""
    def hmac_hex(key, text):
        return hmac.new(key.encode(), text.encode(), "sha256").hexdigest()

    nonce = secrets.token_hex(32)
    port = sock.getpeername()[1]
    flags, answer = ask(sock, f"auth hmac-sha256 {nonce} {port}".encode(),
                        CONTROL | WANT_REPLY)
    assert flags == CONTROL, answer
    scheme, engine_nonce, proof = answer.decode().split(" ")
    assert scheme == "hmac-sha256" and len(engine_nonce) == 64
    assert proof == hmac_hex(engine_token or token,
                             f"kolvek-engine {nonce} {engine_nonce} {port}")
    mine = hmac_hex(token, f"kolvek-client {engine_nonce} {nonce} {port}")
    return ask(sock, b"auth proof " + mine.encode(), CONTROL | WANT_REPLY)


def control(address, command):
    with contextlib.closing(connect(address)) as sock:
        flags, text = ask(sock, command.encode(), CONTROL | WANT_REPLY)
    assert not flags & ERROR, text
    return text.decode()


def dump(address):
    return {o["name"]: o for o in json.loads(control(address, "dump"))["objects"]}


def envelope(id_, type_="Text", name=None, **fields):
    env = kobj_wire.Kobj(id=id_, type=type_, name=name or f"{type_}_{id_}",
                         **fields)
    return env.SerializeToString()


def test_a_flooding_client_does_not_starve_another():
    with engine() as address:
        flooder, pinger = connect(address), connect(address)
        stop = threading.Event()
        sent = [0]

        def flood():
            batch = b"".join(frame(envelope(i % 1000 + 1)) for i in range(500))
            deadline = time.monotonic() + 30
            while not stop.is_set() and time.monotonic() < deadline:
                flooder.sendall(batch)
                sent[0] += 500

        thread = threading.Thread(target=flood, daemon=True)
        thread.start()
        try:
            while sent[0] < 20_000:  # the flood is on
                time.sleep(0.01)
            before = sent[0]
            worst = 0.0
            pings = 0
            # At least 20 pings, and on until the flood has gone on meanwhile
            # (20 quick answers may all come between two of its batches).
            give_up = time.monotonic() + 10
            while pings < 20 or (sent[0] == before
                                 and time.monotonic() < give_up):
                started = time.monotonic()
                assert ask(pinger, b"ping", CONTROL | WANT_REPLY) == (CONTROL, b"pong")
                worst = max(worst, time.monotonic() - started)
                pings += 1
            flooding = sent[0] > before
        finally:
            stop.set()
            thread.join()
        assert flooding
        assert worst < 2.0
        assert ask(flooder, b"") == (0, b"")  # nothing of the flood was lost
        flooder.close()
        pinger.close()


def array_frame(id_, size):
    """A frame of one array object of `size` bytes."""
    return frame(envelope(id_, "Numpy") + kobj_wire.Kobj(
        numpy={"np_array": [bytes(size)]}).SerializeToString())


def send_until_cut(sock, data):
    """Sends `data`, or as much of it as the engine takes before it hangs up."""
    with contextlib.suppress(BrokenPipeError, ConnectionResetError):
        sock.sendall(data)


@pytest.mark.parametrize("busy", [False, True], ids=["idle", "busy"])
def test_the_engine_ends_with_its_parent(busy):
    # The parent starts the engine, says its address and goes when told;
    # a busy engine looks at its parent on a timer, not every turn.
    code = ("import subprocess, sys\n"
            f"p = subprocess.Popen([{binary()!r}, 'serve', '--exit-with-parent'],"
            " stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)\n"
            "print(p.stdout.readline().decode().split()[-1], flush=True)\n"
            "sys.stdin.readline()\n")
    parent = subprocess.Popen([sys.executable, "-c", code],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    with parent, contextlib.closing(
            connect(parent.stdout.readline().decode().strip())) as sock:
        assert ask(sock, b"ping", CONTROL | WANT_REPLY) == (CONTROL, b"pong")
        stop = threading.Event()

        def flood():
            batch = frame(envelope(1)) * 50
            with contextlib.suppress(OSError):
                while not stop.is_set():
                    sock.sendall(batch)

        flooder = threading.Thread(target=flood)
        if busy:
            flooder.start()
        try:
            parent.stdin.close()
            parent.wait(10)
            started = time.monotonic()
            # The engine's end of the connection closes as it exits.
            assert receive(sock) is None
            assert time.monotonic() - started < 5
        finally:
            stop.set()
            if busy:
                flooder.join(10)


def gone(pid):
    """Whether process `pid` has ended (a zombie nobody reaped has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def test_a_parent_that_ends_during_the_replay_ends_the_engine(tmp_path):
    # The parent goes once the engine has begun replaying its files: the
    # engine took it at start, so it stops instead of serving for good.
    snapshot = snapshot_wire.Snapshot()
    for i in range(1, 20001):
        snapshot.kobj_pack.add(id=i, type="Text", name=f"t{i}")
    path = tmp_path / "scene.klvx"
    path.write_bytes(snapshot.SerializeToString())
    code = ("import subprocess, sys\n"
            f"p = subprocess.Popen([{binary()!r}, 'serve', '--exit-with-parent',"
            f" *[{str(path)!r}] * 40], stdin=subprocess.DEVNULL,"
            " stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)\n"
            "print(p.pid, flush=True)\n"
            "line = p.stderr.readline().decode()\n"
            "print(line, end='', flush=True)\n")
    parent = subprocess.run([sys.executable, "-c", code], capture_output=True,
                            timeout=60)
    pid, said = parent.stdout.decode().split("\n", 1)
    pid = int(pid)
    try:
        assert "replayed " in said
        deadline = time.monotonic() + 20
        while not gone(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert gone(pid)
    finally:
        if not gone(pid):
            os.kill(pid, signal.SIGKILL)


def test_unfinished_frames_beyond_the_budget_are_refused():
    with engine("--max-buffered", "3M") as address:
        first, second, third = (connect(address) for _ in range(3))
        whole = array_frame(3, 2 << 20)
        # More than a socket holds: once sent, the engine has read most of
        # it, and the frame holds that much of the budget.
        first.sendall(whole[:(2 << 20) - 4096])
        send_until_cut(second, whole[:(2 << 20) - 4096])
        flags, text = receive(second)
        assert flags == ERROR
        assert b"--max-buffered" in text
        assert receive(second) is None  # and the engine hung up
        first.sendall(whole[(2 << 20) - 4096:])
        assert ask(first, b"") == (0, b"")
        assert ask(third, b"ping", CONTROL | WANT_REPLY) == (CONTROL, b"pong")
        assert dump(address)["Numpy_3"]["payload"].startswith("numpy: 1 array")


def test_stalled_frames_hold_little_and_are_dropped():
    with engine("--max-buffered", "4M", "--frame-timeout", "1") as address:
        # Bare headers of 3 MB frames: ten bytes hold nothing of the budget.
        headers = [connect(address) for _ in range(2)]
        for sock in headers:
            sock.sendall(HEADER.pack(3 << 20, 0))
        whole = array_frame(1, 3 << 20)
        with contextlib.closing(connect(address)) as sock:
            sock.sendall(whole)
            assert ask(sock, b"") == (0, b"")
        # A frame that stops half-way holds what came of it ...
        stalled = connect(address)
        stalled.sendall(whole[:len(whole) - 4096])
        with contextlib.closing(connect(address)) as sock:
            send_until_cut(sock, array_frame(2, 2 << 20))
            assert b"--max-buffered" in receive(sock)[1]
        # ... until it has made no progress for the deadline: then it goes
        # with its connection, the headers too, and the budget is back.
        for sock in [stalled, *headers]:
            flags, text = receive(sock)
            assert flags == ERROR and b"--frame-timeout" in text
            assert receive(sock) is None
            sock.close()
        with contextlib.closing(connect(address)) as sock:
            sock.sendall(whole)
            assert ask(sock, b"") == (0, b"")


TCP_ENV = {**os.environ, "KOLVEK_ENGINE_TOKEN": "a-token-for-the-tests-0123456789"}


def few_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))


def test_idle_connections_keep_no_client_with_the_token_out():
    # 64 descriptors: more silent connections than the engine can hold.
    silent = []
    with engine("--tcp", "0", "--auth-timeout", "1", env=TCP_ENV,
                preexec_fn=few_descriptors) as address:
        try:
            for _ in range(150):
                silent.append(connect(address))
            with contextlib.closing(connect(address)) as sock:
                token = TCP_ENV["KOLVEK_ENGINE_TOKEN"]
                assert prove(sock, token) == (CONTROL, b"ok")
                # Each silent one is told and dropped: past the cap the
                # oldest go, the rest once their time is out.
                said = [receive(s) for s in silent]
                assert all(flags == ERROR for flags, _ in said)
                evicted = sum(b"waiting to authenticate" in text for _, text in said)
                timed_out = sum(b"within 1 s" in text for _, text in said)
                assert evicted + timed_out == len(silent)
                assert timed_out <= 64 // 4  # the cap: a quarter of the descriptors
                assert all(receive(s) is None for s in silent)
                # The one with the token outlives the deadline.
                assert ask(sock, b"ping", CONTROL | WANT_REPLY) == (CONTROL, b"pong")
        finally:
            for sock in silent:
                sock.close()


def test_saves_and_loads_keep_their_descriptors_under_many_clients(tmp_path):
    # 16 descriptors and 30 clients: connections take every one the
    # engine gives them, and a client served saves and loads all the same.
    def sixteen():
        resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16))

    path = tmp_path / "scene.klv"

    def save():
        return ask(first, kobj_wire.Kobj(
            id=9, type="Save", filepath=[str(path)]).SerializeToString())

    def load():
        command = kobj_wire.Kobj(id=10, type="Load", filepath=[str(path)])
        command.load.SetInParent()
        return ask(first, command.SerializeToString())

    with engine(preexec_fn=sixteen) as address:
        first = connect(address)
        others = []
        try:
            assert ask(first, envelope(1)) == (0, kobj_wire.Kobj(id=1).SerializeToString())
            for _ in range(30):
                others.append(connect(address))
            # Served in turn: wait until the engine took what it could.
            time.sleep(0.5)
            assert save() == (0, kobj_wire.Kobj(id=9).SerializeToString())
            for sock in others[:5]:
                sock.close()
            del others[:5]
            time.sleep(0.3)
            assert save() == (0, kobj_wire.Kobj(id=9).SerializeToString())
            flags, answer = load()
            assert flags == 0, answer
            assert list(kobj_wire.Kobj.FromString(answer).table.names) == ["Text_1_1"]
            assert saved_count(path) == 1
        finally:
            first.close()
            for sock in others:
                sock.close()


def saved_count(path):
    return len(snapshot_wire.Snapshot.FromString(path.read_bytes()).kobj_pack)


def test_a_log_nobody_reads_never_stops_the_engine(tmp_path):
    # Verbose: every line goes for the log, none is held back by its limits.
    process = subprocess.Popen(
        [binary(), "serve", "--exit-with-parent", "--verbose"], stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        address = process.stdout.readline().decode().split("listening on ", 1)[1].strip()
        with contextlib.closing(connect(address)) as sock:
            # Each names a missing file of its own, and each of those is a
            # log line: far more than the pipe holds, and nobody reads it.
            # Named in letters: lines alike but for their numbers are one
            # kind, of which the log shows only a few.
            def missing(i):
                name = "".join(chr(97 + i // 26 ** k % 26) for k in range(3))
                return str(tmp_path / ("x" * 100 + name))
            sock.sendall(b"".join(
                frame(envelope(i, "Numpy", filepath=[missing(i)]))
                for i in range(1, 3001)))
            assert ask(sock, b"ping", CONTROL | WANT_REPLY) == (CONTROL, b"pong")
            assert len(dump(address)) == 3000
            # Read at last, the log says how many lines it dropped.
            log = b""
            deadline = time.monotonic() + 20
            while b"log lines dropped" not in log and time.monotonic() < deadline:
                if select.select([process.stderr], [], [], 1)[0]:
                    log += os.read(process.stderr.fileno(), 1 << 16)
        assert re.search(rb"kolvek-engine \d\d:\d\d:\d\d: \d+ log lines dropped", log)
    finally:
        process.terminate()
        process.wait(10)
        process.stdout.close()
        process.stderr.close()


def test_a_line_longer_than_the_log_holds_is_cut_not_dropped(tmp_path):
    # A path of 200 KB that does not exist: its line is logged, cut short
    # and saying how long the text was, and nothing is said to be dropped.
    log_path = tmp_path / "engine.log"
    missing = "/" + "x" * 200_000
    with open(log_path, "wb") as log:
        process = subprocess.Popen(
            [binary(), "serve", "--exit-with-parent"], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=log)
        try:
            address = process.stdout.readline().decode().split("listening on ", 1)[1].strip()
            with contextlib.closing(connect(address)) as sock:
                ask(sock, envelope(1, "Numpy", filepath=[missing]))
                ask(sock, envelope(2, "Numpy", filepath=["/nope"]))
        finally:
            process.terminate()
            process.wait(10)
            process.stdout.close()
    lines = log_path.read_bytes().decode().splitlines()
    long_line = [line for line in lines if "file not found: /xxx" in line]
    assert len(long_line) == 1
    assert len(long_line[0]) < 20_000
    assert re.search(r"\.\.\. \(\d+ bytes\)$", long_line[0])
    assert any(line.endswith("file not found: /nope") for line in lines)
    assert not any("dropped" in line for line in lines)


def test_the_log_grows_within_its_budget_whatever_the_kinds(tmp_path):
    # 70 missing files in turn, more kinds than the repeat limit follows,
    # each line naming an object of 8 KiB of control bytes: a line shows
    # a little of the name, and the log takes its budget a window, then
    # says how much it held back.
    log_path = tmp_path / "engine.log"

    def missing(k):
        return str(tmp_path / ("y" * 200 + chr(97 + k // 26) + chr(97 + k % 26)))

    flood = frame(envelope(1, "Numpy", name="\x01" * 8192,
                           filepath=[missing(k) for k in range(70)]))
    with engine(log_path=log_path) as address, \
            contextlib.closing(connect(address)) as sock:
        started = time.monotonic()
        sock.sendall(flood * 300)
        assert ask(sock, b"ping", CONTROL | WANT_REPLY) == (CONTROL, b"pong")
        window = time.monotonic() - started
        size = log_path.stat().st_size
        deadline = time.monotonic() + 30
        while b"not shown in" not in log_path.read_bytes():
            assert time.monotonic() < deadline
            time.sleep(0.2)
    lines = log_path.read_bytes().decode().splitlines()
    assert window < 10  # one window: what it logged is its budget at most
    assert size < (64 << 10) + 200 * 40  # the stamps beside the text
    assert all(len(line) < 1024 for line in lines)
    shown = [line for line in lines if "file not found" in line]
    assert 0 < len(shown) <= 200
    assert "\\x01" * 64 + " (id 1): file not found" not in shown[0]
    assert re.search(r"\\x01\.\.\. \(8192 bytes\) \(id 1\): file not found: "
                     + re.escape(missing(0)) + "$", shown[0])
    (summary,) = [line for line in lines if "not shown in" in line]
    held = int(re.search(r": (\d+) more lines \((\d+) bytes\)", summary)[1])
    assert held + len(shown) == 300 * 70


def test_a_reply_past_the_frame_limit_is_refused_not_cut():
    with engine("--max-frame", "4K") as address:
        with contextlib.closing(connect(address)) as sock:
            sock.sendall(b"".join(frame(envelope(i, "Text", "n" * 100 + str(i)))
                                  for i in range(1, 101)))
            flags, text = ask(sock, b"dump", CONTROL | WANT_REPLY)
            assert flags == CONTROL | ERROR
            assert b"over the frame limit of 4096 bytes" in text
            # Refused, and the connection goes on in step.
            assert ask(sock, b"ping", CONTROL | WANT_REPLY) == (CONTROL, b"pong")


def test_an_unknown_group_after_a_large_member_is_answered():
    # A model member past the buffer's size, then a field this engine does
    # not know, of the group kind: a parser takes it, and so must the
    # engine, in step with the frame after it.
    model = kobj_wire.Kobj(id=4, type="Onnx", name="model")
    model.onnx.onnx_bytes = os.urandom(300 << 10)
    # Field 2000, a group holding 1: 1 and 2: "0123456789".
    group = bytes([0x83, 0x7D, 0x08, 0x01, 0x12, 0x0A]) + b"0123456789" + bytes([0x84, 0x7D])
    payload = model.SerializeToString() + group
    assert kobj_wire.Kobj.FromString(payload).id == 4
    with engine() as address:
        with contextlib.closing(connect(address)) as sock:
            sock.sendall(frame(payload, WANT_REPLY) + frame(b"ping", CONTROL | WANT_REPLY))
            assert receive(sock) == (0, kobj_wire.Kobj(id=4).SerializeToString())
            assert receive(sock) == (CONTROL, b"pong")


def test_a_large_array_sent_as_trailing_fields_arrives_whole(tmp_path):
    # The envelope without its array, then the array as a field of its own
    # (numpy = 9, np_array = 1): the same message a parser merges.
    data = os.urandom(3 << 20)
    small = kobj_wire.Kobj(id=5, type="Numpy", name="big")
    small.numpy.read_as_1d = True
    tail = kobj_wire.Kobj(numpy={"np_array": [data]}).SerializeToString()
    with engine() as address:
        with contextlib.closing(connect(address)) as sock:
            sock.sendall(frame(small.SerializeToString() + tail))
            save = kobj_wire.Kobj(id=6, type="Save", name="save")
            save.filepath.append(str(tmp_path / "scene.klv"))
            assert ask(sock, save.SerializeToString()) == (
                0, kobj_wire.Kobj(id=6).SerializeToString())
    (saved,) = snapshot_wire.Snapshot.FromString(
        (tmp_path / "scene.klv").read_bytes()).kobj_pack
    assert list(saved.numpy.np_array) == [data]
    assert saved.numpy.read_as_1d and saved.name == "big"


def test_missing_files_follow_the_file_list(tmp_path):
    (tmp_path / "a.npy").write_bytes(b"")
    with engine() as address:
        with contextlib.closing(connect(address)) as sock:
            for name in ("nope.npy", "gone.npy", "a.npy"):
                sock.sendall(frame(envelope(
                    1, "Numpy", "arr", filepath=[str(tmp_path / name)])))
            ask(sock, b"")
            first = dump(address)["arr"]
            sock.sendall(frame(envelope(1, "Numpy", "arr", filepath=[
                str(tmp_path / "a.npy"), str(tmp_path / "nope.npy")])))
            ask(sock, b"")
            second = dump(address)["arr"]
    assert first["files"] == [str(tmp_path / "a.npy")]
    assert first["missing_files"] == []
    assert second["missing_files"] == [str(tmp_path / "nope.npy")]


def test_a_loaded_object_keeps_its_type(tmp_path):
    scene = tmp_path / "scene.klv"
    with engine() as address:
        with contextlib.closing(connect(address)) as sock:
            sock.sendall(frame(envelope(1, "Text", "title",
                                        text={"str_text": "hi"})))
            save = kobj_wire.Kobj(id=9, type="Save", filepath=[str(scene)])
            ask(sock, save.SerializeToString())
            ask(sock, kobj_wire.Kobj(id=10, type="WipeScene", wipescene={
                "clear": True}).SerializeToString())
            load = kobj_wire.Kobj(id=11, type="Load", filepath=[str(scene)])
            load.load.SetInParent()
            _, answer = ask(sock, load.SerializeToString())
            table = kobj_wire.Kobj.FromString(answer).table
            assert list(table.names) == ["title"]
            assert list(table.types) == ["Text"]
            # A handle that sends no type moves the object, and keeps it a Text.
            moved = kobj_wire.Kobj(id=table.ids[0], name="title")
            moved.transformation["position"].x = 2
            sock.sendall(frame(moved.SerializeToString()))
            ask(sock, save.SerializeToString())
            entry = dump(address)["title"]
    assert entry["type"] == "Text"
    assert entry["transforms"]["position"] == [2, 0, 0, 0]
    (saved,) = snapshot_wire.Snapshot.FromString(scene.read_bytes()).kobj_pack
    assert saved.type == "Text" and saved.text.str_text == "hi"


def test_saved_scene_files_are_private_or_keep_their_mode(tmp_path):
    path = tmp_path / "scene.klv"
    with engine() as address:
        with contextlib.closing(connect(address)) as sock:
            save = kobj_wire.Kobj(id=9, type="Save", filepath=[str(path)])
            ask(sock, save.SerializeToString())
            new_mode = stat.S_IMODE(path.stat().st_mode)
            path.chmod(0o644)
            ask(sock, save.SerializeToString())
    assert new_mode == 0o600
    assert stat.S_IMODE(path.stat().st_mode) == 0o644


@pytest.mark.parametrize("target", ["file", "dangling"])
def test_socket_path_that_is_a_link_is_refused(tmp_path, target):
    victim = tmp_path / "victim"
    if target == "file":
        victim.write_text("keep")
        victim.chmod(0o644)
    link = tmp_path / "engine.sock"
    link.symlink_to(victim)
    result = subprocess.run([binary(), "serve", "--socket", str(link)],
                            capture_output=True, text=True, timeout=10)
    assert result.returncode == 1
    assert "exists and is not a socket" in result.stderr
    assert os.path.islink(link)
    if target == "file":
        assert victim.read_text() == "keep"
        assert stat.S_IMODE(victim.stat().st_mode) == 0o644
    else:
        assert not victim.exists()


@pytest.mark.parametrize("value", ["abc", "0", "-3", "nan", ""])
def test_bad_control_timeout_is_refused(value):
    result = subprocess.run(
        [binary(), "ping", "--connect", "unix:/nowhere", "--timeout", value],
        capture_output=True, text=True, timeout=10)
    assert result.returncode == 2
    assert "bad --timeout" in result.stderr


def test_very_long_control_timeout_still_answers():
    with engine() as address:
        result = subprocess.run(
            [binary(), "ping", "--connect", address, "--timeout", "1e300"],
            capture_output=True, text=True, timeout=10)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "pong"


TOKEN = "a-token-for-the-tests-0123456789"


def without_token():
    env = dict(os.environ)
    env.pop("KOLVEK_ENGINE_TOKEN", None)
    return env


@pytest.fixture
def tcp_engine():
    with engine("--tcp", "0", env={**os.environ, "KOLVEK_ENGINE_TOKEN": TOKEN}) as address:
        yield address


@pytest.mark.parametrize("first", [
    frame(envelope(1), WANT_REPLY),
    frame(b"ping", CONTROL | WANT_REPLY),
    frame(b"auth hmac-sha256 " + b"a" * 64, CONTROL),  # must want its answer
    frame(b"auth " + TOKEN.encode(), CONTROL | WANT_REPLY),  # the token itself
    frame(b"auth proof " + b"a" * 64, CONTROL | WANT_REPLY),  # no challenge
    HEADER.pack(64 << 20, WANT_REPLY),
], ids=["envelope", "ping", "no reply wanted", "the token", "proof first",
        "large frame"])
def test_tcp_without_the_token_is_refused(tcp_engine, first):
    with contextlib.closing(connect(tcp_engine)) as sock:
        sock.sendall(first)
        flags, text = receive(sock)
        assert flags == ERROR
        assert b"authentication" in text and TOKEN[:8].encode() not in text
        # The handshake's first step as it is, with the port dialled.
        assert b'"auth hmac-sha256 NONCE PORT"' in text
        assert receive(sock) is None
    assert dump_with_token(tcp_engine) == {}


def test_a_proof_made_with_another_token_is_refused(tcp_engine):
    with contextlib.closing(connect(tcp_engine)) as sock:
        assert prove(sock, TOKEN[:-1], engine_token=TOKEN) == (
            ERROR, b"authentication failed: wrong token")
        assert receive(sock) is None
    assert dump_with_token(tcp_engine) == {}


def dump_with_token(address):
    with contextlib.closing(connect(address)) as sock:
        assert prove(sock, TOKEN) == (CONTROL, b"ok")
        flags, text = ask(sock, b"dump", CONTROL | WANT_REPLY)
    return {o["name"]: o for o in json.loads(text)["objects"]}


def test_tcp_with_the_token_is_served(tcp_engine):
    with contextlib.closing(connect(tcp_engine)) as sock:
        assert prove(sock, TOKEN) == (CONTROL, b"ok")
        assert ask(sock, b"ping", CONTROL | WANT_REPLY) == (CONTROL, b"pong")
        assert ask(sock, envelope(1, "Text", "t")) == (
            0, kobj_wire.Kobj(id=1).SerializeToString())
    assert "t" in dump_with_token(tcp_engine)


def test_context_over_tcp_takes_the_token_from_the_environment(tcp_engine, monkeypatch):
    from kolvek import Context
    monkeypatch.setenv("KOLVEK_ENGINE_TOKEN", TOKEN)
    ctx = Context(tcp_engine)
    ctx.text("over tcp").update()
    assert ctx.socket.control("ping") == "pong"
    ctx.close()
    assert len(dump_with_token(tcp_engine)) == 1
    monkeypatch.delenv("KOLVEK_ENGINE_TOKEN")
    with pytest.raises(ConnectionError, match="set KOLVEK_ENGINE_TOKEN"):
        Context(tcp_engine)
    monkeypatch.setenv("KOLVEK_ENGINE_TOKEN", "not-it")
    with pytest.raises(ConnectionError, match="did not prove that it holds the token"):
        Context(tcp_engine)


def test_a_generated_token_is_in_a_private_file(tmp_path):
    env = {**without_token(), "XDG_RUNTIME_DIR": str(tmp_path)}
    process = subprocess.Popen([binary(), "serve", "--tcp", "0", "--exit-with-parent"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env, text=True)
    try:
        said = process.stderr.readline()
        address = process.stdout.readline().split("listening on ", 1)[1].strip()
        path = said.split("the token in ", 1)[1].split(" ", 1)[0]
        assert path.startswith(str(tmp_path))
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        assert stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode) == 0o700
        token = open(path).read().strip()
        assert len(token) == 64 and token not in said

        def ping(**extra):
            return subprocess.run([binary(), "ping", "--connect", address],
                                  capture_output=True, text=True, timeout=10,
                                  env={**without_token(), **extra})
        served = ping(KOLVEK_ENGINE_TOKEN=token)
        assert (served.returncode, served.stdout.strip()) == (0, "pong")
        refused = ping()
        assert refused.returncode == 2 and "KOLVEK_ENGINE_TOKEN" in refused.stderr
        wrong = ping(KOLVEK_ENGINE_TOKEN="0" * 64)
        assert wrong.returncode == 1
        assert "did not prove that it holds the token" in wrong.stderr
    finally:
        process.terminate()
        process.wait(10)
        log = process.stderr.read()
        process.stdout.close()
        process.stderr.close()
    assert token not in log
    assert not os.path.exists(path) and not os.path.exists(os.path.dirname(path))


@pytest.mark.parametrize("length, served", [(4091, True), (4092, False)])
def test_a_token_too_long_is_refused_at_start(length, served):
    token = "t" * length
    env = {**os.environ, "KOLVEK_ENGINE_TOKEN": token}
    if not served:
        result = subprocess.run([binary(), "serve", "--tcp", "0"], env=env,
                                capture_output=True, text=True, timeout=10)
        assert result.returncode == 2
        assert "KOLVEK_ENGINE_TOKEN holds 4092 bytes: a token is at most 4091" in result.stderr
        assert token not in result.stderr
        return
    with engine("--tcp", "0", env=env) as address:
        with contextlib.closing(connect(address)) as sock:
            assert prove(sock, token) == (CONTROL, b"ok")


def token_engine(runtime_dir, log):
    """An engine on TCP with a generated token, logging to `log`;
    (process, token file)."""
    with open(log, "w") as err:
        process = subprocess.Popen(
            [binary(), "serve", "--tcp", "0", "--exit-with-parent"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
            env={**without_token(), "XDG_RUNTIME_DIR": str(runtime_dir)})
    process.stdout.readline()  # listening: the token's line is written
    process.stdout.close()
    return process, log.read_text().split("the token in ", 1)[1].split(" ", 1)[0]


def test_token_files_of_killed_engines_are_removed_by_a_later_start(tmp_path):
    killed, stale = token_engine(tmp_path, tmp_path / "killed.log")
    living, kept = token_engine(tmp_path, tmp_path / "living.log")
    try:
        killed.kill()
        killed.wait(10)
        assert os.path.exists(stale)  # nobody removed it
        with engine(env={**os.environ, "XDG_RUNTIME_DIR": str(tmp_path)}):
            assert not os.path.exists(stale) and not os.path.exists(os.path.dirname(stale))
            assert os.path.exists(kept)  # its engine still runs
        # A directory holding more than such a file is not one of these.
        other = tmp_path / "kolvek-engine-other"
        other.mkdir(mode=0o700)
        (other / "token.999999999").write_text("not ours to judge")
        (other / "notes").write_text("")
        with engine(env={**os.environ, "XDG_RUNTIME_DIR": str(tmp_path)}):
            pass
        assert (other / "token.999999999").exists()
    finally:
        living.terminate()
        living.wait(10)
    assert not os.path.exists(kept)


@pytest.mark.parametrize("replaced", [False, True])
def test_at_exit_the_socket_path_is_removed_only_while_it_is_ours(tmp_path, replaced):
    path = tmp_path / "engine.sock"
    process = subprocess.Popen([binary(), "serve", "--socket", str(path)],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    try:
        assert process.stdout.readline().startswith(b"listening on ")
        if replaced:
            # What a save over the socket's path leaves there.
            (tmp_path / "scene.klv").write_text("a saved scene")
            os.replace(tmp_path / "scene.klv", path)
    finally:
        process.send_signal(signal.SIGTERM)
        assert process.wait(10) == 0
        process.stdout.close()
    assert path.exists() == replaced
    if replaced:
        assert path.read_text() == "a saved scene"


class HalfwayFlood:
    """`count` connections that send the handshake's hello, never a proof,
    and connect again whenever the engine drops them: what any local peer
    can do to an engine on TCP."""

    def __init__(self, address, count):
        self.host, port = address[len("tcp:"):].rsplit(":", 1)
        self.port = int(port)
        self.hello = frame(f"auth hmac-sha256 {'f' * 64} {port}".encode(),
                           CONTROL | WANT_REPLY)
        self.dropped = 0
        self._stop = threading.Event()
        self._socks = [self._open() for _ in range(count)]
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _open(self):
        sock = socket.create_connection((self.host, self.port))
        sock.sendall(self.hello)
        sock.setblocking(False)
        return sock

    def _run(self):
        while not self._stop.is_set():
            ready, _, _ = select.select(self._socks, [], [], 0.05)
            for sock in ready:
                try:
                    alive = sock.recv(1 << 16)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    alive = b""
                if not alive:
                    self.dropped += 1
                    sock.close()
                    self._socks[self._socks.index(sock)] = self._open()

    def close(self):
        self._stop.set()
        self._thread.join(10)
        for sock in self._socks:
            sock.close()


def test_half_finished_handshakes_keep_no_client_with_the_token_out(
        tcp_engine, monkeypatch):
    # The default cap (64) held by connections that began the handshake and
    # reopen when dropped: every client with the token still gets in.
    from kolvek._engine.client import EngineConnection
    monkeypatch.setenv("KOLVEK_ENGINE_TOKEN", TOKEN)
    flood = HalfwayFlood(tcp_engine, 64)
    try:
        time.sleep(0.3)  # all of them challenged and waiting
        for _ in range(100):
            conn = EngineConnection(tcp_engine, connect_timeout=5)
            assert conn.control("ping") == "pong"
            conn.close()
        time.sleep(0.2)
        assert flood.dropped >= 10  # newcomers pushed them out
    finally:
        flood.close()


def test_clients_with_the_token_get_in_through_a_flood_of_half_open_handshakes(
        monkeypatch, tmp_path):
    # Two processes hold 200 half-open handshakes each, connecting again
    # whenever dropped, against a cap of 16: every few turns the engine
    # lets go of a client's connection mid-handshake, and the client
    # begins again.
    from kolvek._engine.client import EngineConnection
    monkeypatch.setenv("KOLVEK_ENGINE_TOKEN", TOKEN)
    log = tmp_path / "engine.log"
    flooder = os.path.join(os.path.dirname(__file__), "handshake_flood.py")
    with engine("--tcp", "0", "--max-unauthenticated", "16", log_path=log,
                env={**os.environ, "KOLVEK_ENGINE_TOKEN": TOKEN}) as address:
        host, port = address[len("tcp:"):].rsplit(":", 1)
        floods = [subprocess.Popen([sys.executable, flooder, host, port, "200", "120"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   text=True) for _ in range(2)]
        try:
            assert all(f.stdout.readline().startswith("ready") for f in floods)
            connects, failures = 200, []
            for _ in range(connects):
                try:
                    conn = EngineConnection(address, connect_timeout=10)
                    assert conn.control("ping") == "pong"
                    conn.close()
                except ConnectionError as exc:
                    failures.append(str(exc))
        finally:
            for f in floods:
                f.stdin.close()  # the flood ends
            said = [f.stdout.read() for f in floods]
            for f in floods:
                f.wait(30)
                f.stdout.close()
        dropped = sum(int(out.split("dropped ")[1]) for out in said)
    assert len(failures) <= connects // 200, failures[:3]
    assert dropped >= connects  # a real flood: its connections were let go
    # Lines of a kind are limited: the flood costs the log a few of each.
    assert log.stat().st_size < (64 << 10)


class Relay(FakeEngine):
    """A listener at a port of its own that passes every connection on to
    `target`; `rewrite(data)` may change what goes from the client to it."""

    def __init__(self, target):
        host, port = target[len("tcp:"):].rsplit(":", 1)
        self.target = (host, int(port))
        self.rewrite = lambda data: data
        super().__init__(answer=None)
        self.port = self.address.rsplit(":", 1)[1]

    def _talk(self, client):
        with socket.create_connection(self.target) as engine_side:
            ends = {client: engine_side, engine_side: client}
            while not self._stop.is_set():
                ready, _, _ = select.select(list(ends), [], [], 0.05)
                data = b""
                for sock in ready:
                    data = sock.recv(1 << 16)
                    if not data:
                        break
                    ends[sock].sendall(
                        self.rewrite(data) if sock is client else data)
                if ready and not data:
                    break


@pytest.mark.parametrize("rewrite, says", [
    (False, "authentication failed: the client dialled port {relay}, but "
            "this engine listens on port {engine}: whatever took the "
            "connection there relays it here"),
    # The relay puts the engine's port into the hello: then the engine's
    # proof, made for its port, is wrong for the port the client dialled.
    (True, "did not prove that it holds the token in KOLVEK_ENGINE_TOKEN: "
           "its token is another, or what listens there is no kolvek engine, "
           "or passes the connection on to one at another port"),
], ids=["as sent", "port rewritten"])
def test_a_handshake_relayed_from_another_port_is_refused(
        tcp_engine, monkeypatch, rewrite, says):
    # The script and the command, pointed at a relay by mistake.
    from kolvek._engine.client import EngineConnection
    engine_port = tcp_engine.rsplit(":", 1)[1]
    relay = Relay(tcp_engine)
    if rewrite:
        relay.rewrite = lambda data: data.replace(
            b" " + relay.port.encode(), b" " + engine_port.encode())
    says = says.format(relay=relay.port, engine=engine_port)
    monkeypatch.setenv("KOLVEK_ENGINE_TOKEN", TOKEN)
    try:
        with pytest.raises(ConnectionError) as info:
            EngineConnection(relay.address, connect_timeout=5)
        assert says in str(info.value)
        result = subprocess.run(
            [binary(), "ping", "--connect", relay.address],
            capture_output=True, text=True, timeout=30,
            env={**os.environ, "KOLVEK_ENGINE_TOKEN": TOKEN})
        assert result.returncode == 1
        assert says in result.stderr
        # Nothing was served through it; the engine serves its own port.
        assert dump_with_token(tcp_engine) == {}
    finally:
        relay.close()


@pytest.mark.parametrize("kind", ["tcp", "unix"])
def test_the_command_connects_within_its_timeout(tmp_path, kind):
    # A listener that never accepts, its queue of new connections full.
    if kind == "tcp":
        listener = socket.create_server(("127.0.0.1", 0), backlog=0)
        address = "tcp:127.0.0.1:%d" % listener.getsockname()[1]
        where = listener.getsockname()
    else:
        where = str(tmp_path / "s")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(where)
        listener.listen(0)
        address = "unix:" + where
    queued = []
    try:
        family = socket.AF_INET if kind == "tcp" else socket.AF_UNIX
        for _ in range(8):  # past any backlog of 0
            sock = socket.socket(family, socket.SOCK_STREAM)
            sock.setblocking(False)
            queued.append(sock)
            try:
                sock.connect(where)
            except (BlockingIOError, InterruptedError):
                pass
        started = time.monotonic()
        result = subprocess.run(
            [binary(), "ping", "--connect", address, "--timeout", "1"],
            capture_output=True, text=True, timeout=60,
            env={**os.environ, "KOLVEK_ENGINE_TOKEN": TOKEN})
        took = time.monotonic() - started
        assert result.returncode == 2
        assert "not accepted within 1 s" in result.stderr
        assert took < 4
    finally:
        for sock in queued:
            sock.close()
        listener.close()
