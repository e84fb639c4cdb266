"""The engine process out of memory: an address-space limit lowered below
what --max-scene lets the scene take (a container's limit lowered after
the start), with clients streaming envelopes into it."""
import contextlib
import json
import resource
import subprocess

import pytest

from kolvek.proto import kobj_wire
from kolvek.proto.opcode_wire import REMOVE

from test_engine_hardening import (
    CONTROL, ERROR, WANT_REPLY, ask, binary, connect, envelope, frame, receive)

SYNC = frame(kobj_wire.Kobj(id=0).SerializeToString(), WANT_REPLY)


def vm_size(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith("VmSize:"))


def cap(pid, limit):
    """Sets the engine's soft address-space limit (RLIM_INFINITY lifts it)."""
    resource.prlimit(pid, resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))


@contextlib.contextmanager
def engine_process(log_path, *args):
    with open(log_path, "wb") as log:
        process = subprocess.Popen(
            [binary(), "serve", "--exit-with-parent", *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
    try:
        line = process.stdout.readline().decode()
        assert line.startswith("listening on "), log_path.read_text()
        yield process.pid, line[len("listening on "):].strip()
    finally:
        process.terminate()
        process.wait(10)
        process.stdout.close()


def ids_in(address):
    with contextlib.closing(connect(address)) as sock:
        flags, text = ask(sock, b"dump", CONTROL | WANT_REPLY)
    assert flags == CONTROL, text[:200]
    return {o["id"] for o in json.loads(text)["objects"]}


def taken(sock, payload):
    flags, text = ask(sock, payload)
    assert flags == 0, text
    return True


def wipe():
    env = kobj_wire.Kobj(id=1 << 40, type="WipeScene", name="wipe")
    env.wipescene.clear = True
    return env.SerializeToString()


def text_object(id_):
    return envelope(id_, "Text", text={"str_text": "a text of the scene"})


def test_running_out_loses_nothing_acknowledged_and_leaves_room_to_recover(tmp_path):
    log = tmp_path / "engine.log"
    with engine_process(log, "--max-scene", "8G") as (pid, address):
        limit = vm_size(pid) + (64 << 20)
        cap(pid, limit)
        # Runs of 2,000 small objects, each followed by a sync, until the
        # engine cannot take one.
        sock = connect(address)
        acked, last = 0, None
        for run in range(200):
            batch = b"".join(frame(text_object(run * 2000 + i)) for i in range(1, 2001))
            try:
                sock.sendall(batch + SYNC)
                last = receive(sock)
            except OSError:
                last = None
            if last is None or last[0] != 0:
                break
            acked = (run + 1) * 2000
        assert acked > 0 and last != (0, kobj_wire.Kobj(id=0).SerializeToString())
        # It said why, and ended the connection.
        if last is not None:
            assert last[0] == ERROR and b"out of memory" in last[1], last
            assert receive(sock) is None
        sock.close()

        # Still under the limit, a new client is served: it can ping and
        # remove, and what would add to the scene is refused, saying why.
        with contextlib.closing(connect(address)) as other:
            assert ask(other, b"ping", CONTROL | WANT_REPLY) == (CONTROL, b"pong")
            flags, text = ask(other, text_object(10 ** 9))
            assert flags == ERROR and b"the engine ran out of memory" in text
            for id_ in range(1, 11):
                taken(other, envelope(id_, "Text", opcode=REMOVE))

        # Counted with the limit lifted: every object acknowledged is there.
        cap(pid, resource.RLIM_INFINITY)
        ids = ids_in(address)
        assert set(range(11, acked + 1)) <= ids and not ids & set(range(1, 11))

        # Under the limit again, a wipe makes room, and the scene grows again.
        cap(pid, limit)
        with contextlib.closing(connect(address)) as other:
            taken(other, wipe())
            assert ask(other, b"ping", CONTROL | WANT_REPLY) == (CONTROL, b"pong")
            taken(other, text_object(10 ** 9))
        cap(pid, resource.RLIM_INFINITY)
        assert ids_in(address) == {10 ** 9}
    assert log.stat().st_size < (1 << 20)
    assert b"out of memory" in log.read_bytes()
