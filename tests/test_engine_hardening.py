"""The engine process under hostile and heavy clients, spoken to in raw
frames: fair service under a flood, the budget for unfinished frames,
large payloads, files the scene lists and writes, and its socket."""
import contextlib
import json
import os
import socket
import stat
import struct
import subprocess
import threading
import time

import pytest

import kolvek
from kolvek.proto import kobj_wire, snapshot_wire

HEADER = struct.Struct("<IB")
DEBUG, WANT_REPLY, CONTROL, ERROR = 0x01, 0x02, 0x04, 0x08


def binary():
    for root in kolvek.__path__:
        path = os.path.join(root, "bin", "kolvek-engine")
        if os.access(path, os.X_OK):
            return path
    raise FileNotFoundError("kolvek-engine is not built: run make build")


@contextlib.contextmanager
def engine(*args, env=None):
    """A kolvek-engine serving with `args`; yields its address."""
    process = subprocess.Popen(
        [binary(), "serve", "--exit-with-parent", *args],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, env=env)
    try:
        line = process.stdout.readline().decode()
        assert line.startswith("listening on "), process.stderr.read().decode()
        yield line[len("listening on "):].strip()
    finally:
        process.terminate()
        process.wait(10)
        process.stdout.close()
        process.stderr.close()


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
            chunk = sock.recv(n - len(data))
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
            for _ in range(20):
                started = time.monotonic()
                assert ask(pinger, b"ping", CONTROL | WANT_REPLY) == (CONTROL, b"pong")
                worst = max(worst, time.monotonic() - started)
            flooding = sent[0] > before
        finally:
            stop.set()
            thread.join()
        assert flooding
        assert worst < 2.0
        assert ask(flooder, b"") == (0, b"")  # nothing of the flood was lost
        flooder.close()
        pinger.close()


def test_unfinished_frames_beyond_the_budget_are_refused():
    with engine("--max-buffered", "3M") as address:
        first, second, third = (connect(address) for _ in range(3))
        payload = envelope(3, "Numpy") + bytes(
            kobj_wire.Kobj(numpy={"np_array": [bytes(2 << 20)]}).SerializeToString())
        whole = frame(payload)
        # More than a socket holds: once sent, the engine has read the
        # header, and the frame holds 2 MB of the budget.
        first.sendall(whole[:1 << 20])
        second.sendall(whole[:4096])
        flags, text = receive(second)
        assert flags == ERROR
        assert b"--max-buffered" in text
        assert receive(second) is None  # and the engine hung up
        first.sendall(whole[1 << 20:])
        assert ask(first, b"") == (0, b"")
        assert ask(third, b"ping", CONTROL | WANT_REPLY) == (CONTROL, b"pong")
        assert dump(address)["Numpy_3"]["payload"].startswith("numpy: 1 array")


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
    frame(b"auth " + TOKEN.encode(), CONTROL),  # must want its answer
    frame(b"auth " + TOKEN[:-1].encode(), CONTROL | WANT_REPLY),
    frame(b"auth " + TOKEN.encode() + b"x", CONTROL | WANT_REPLY),
    HEADER.pack(64 << 20, WANT_REPLY),
], ids=["envelope", "ping", "no reply wanted", "short token", "long token",
        "large frame"])
def test_tcp_without_the_token_is_refused(tcp_engine, first):
    with contextlib.closing(connect(tcp_engine)) as sock:
        sock.sendall(first)
        flags, text = receive(sock)
        assert flags == ERROR
        assert b"authentication" in text and TOKEN[:8].encode() not in text
        assert receive(sock) is None
    assert dump_with_token(tcp_engine) == {}


def dump_with_token(address):
    with contextlib.closing(connect(address)) as sock:
        assert ask(sock, b"auth " + TOKEN.encode(), CONTROL | WANT_REPLY) == (CONTROL, b"ok")
        flags, text = ask(sock, b"dump", CONTROL | WANT_REPLY)
    return {o["name"]: o for o in json.loads(text)["objects"]}


def test_tcp_with_the_token_is_served(tcp_engine):
    with contextlib.closing(connect(tcp_engine)) as sock:
        assert ask(sock, b"auth " + TOKEN.encode(), CONTROL | WANT_REPLY) == (CONTROL, b"ok")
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
    with pytest.raises(ConnectionError, match="refused the token.*wrong token"):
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
        assert wrong.returncode == 1 and "wrong token" in wrong.stderr
    finally:
        process.terminate()
        process.wait(10)
        log = process.stderr.read()
        process.stdout.close()
        process.stderr.close()
    assert token not in log
    assert not os.path.exists(path) and not os.path.exists(os.path.dirname(path))
