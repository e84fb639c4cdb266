"""Random malformed and oversized frames, and crowds of clients, never bring
the engine down, and a well-formed client keeps being served meanwhile."""
import json
import random
import socket
import time

import pytest

from kolvek import Context
from kolvek._engine.process import spawn
from kolvek._engine.protocol import HEADER
from kolvek.proto import kobj_wire
from kolvek.socket import WANT_REPLY

FRAMES = 400          # bounded in count...
TIME_LIMIT = 30.0     # ...and in time
MAX_FRAME = 64 * 1024


def _valid_envelope(rng):
    env = kobj_wire.Kobj(id=rng.randrange(1, 1 << 40), type="Dial",
                         name=f"fuzz_{rng.randrange(1000)}")
    env.dial.max_value = rng.random()
    env.transformation["position"].x = rng.random()
    return env.SerializeToString()


def _frame(rng):
    """One hostile frame: (bytes to send, what kind it is)."""
    kind = rng.choice(["garbage", "flipped", "oversized", "lying_length",
                       "bad_flags", "truncated", "huge_header"])
    flags = rng.choice([0, 1, 2, 3])
    if kind == "garbage":
        payload = rng.randbytes(rng.randrange(1, 2048))
    elif kind == "flipped":
        payload = bytearray(_valid_envelope(rng))
        for _ in range(rng.randrange(1, 6)):
            payload[rng.randrange(len(payload))] ^= 1 << rng.randrange(8)
        payload = bytes(payload)
    elif kind == "oversized":
        payload = rng.randbytes(MAX_FRAME + rng.randrange(1, 4096))
    elif kind == "lying_length":
        # Says more than it sends, then hangs up.
        body = rng.randbytes(rng.randrange(0, 256))
        return HEADER.pack(len(body) + rng.randrange(1, 1000), flags) + body, kind
    elif kind == "bad_flags":
        payload = _valid_envelope(rng)
        flags = rng.choice([0x08, 0x10, 0x80, 0xFF])
    elif kind == "truncated":
        return HEADER.pack(10, flags)[:rng.randrange(1, 5)], kind
    else:  # a length near 4 GiB must be refused from the header alone
        return HEADER.pack(rng.randrange(1 << 31, 1 << 32), flags), kind
    return HEADER.pack(len(payload), flags) + payload, kind


def _throw(address, data):
    path = address[len("unix:"):]
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(2.0)
        s.connect(path)
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            # Read whatever the engine answers until it closes (or we time out).
            while s.recv(65536):
                pass
        except OSError:
            pass  # the engine may hang up while we still write: that is fine


@pytest.mark.parametrize("seed", [1, 2])
def test_hostile_frames_never_crash_the_engine(seed, tmp_path):
    rng = random.Random(seed)
    with open(tmp_path / "engine.log", "w") as log, \
            spawn(max_frame=MAX_FRAME, stderr=log) as proc:
        ctx = Context(proc.address)
        keeper = ctx.text("still here")
        started = time.monotonic()
        kinds = set()
        for i in range(FRAMES):
            if time.monotonic() - started > TIME_LIMIT:
                break
            data, kind = _frame(rng)
            kinds.add(kind)
            _throw(proc.address, data)
            if i % 25 == 0:
                keeper.position(i, 0, 0).update()
                assert ctx.socket.control("ping") == "pong"
                assert proc.alive()
        assert proc.alive()
        keeper.position(-1, 0, 0).update()
        scene = json.loads(ctx.socket.control("dump"))
        ctx.close()
    mine = [o for o in scene["objects"] if o["id"] == keeper.proto.id]
    assert mine and mine[0]["transforms"]["position"][0] == -1
    assert {"garbage", "oversized", "bad_flags"} <= kinds
    assert "refused" in (tmp_path / "engine.log").read_text()


CONNECTIONS = 500


def _rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f
                    if line.startswith("VmRSS:"))


def _receive(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return data


def test_many_connections_cost_little_and_all_are_served():
    with spawn() as proc:
        ctx = Context(proc.address)
        before = _rss_kib(proc.pid)
        clients = []
        try:
            for _ in range(CONNECTIONS):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                clients.append(s)
                # Blocking: a full listen queue makes it wait, not fail.
                s.connect(proc.address[len("unix:"):])
                s.settimeout(5.0)
            # Each says one small thing (a sync) and gets its answer.
            for s in clients:
                s.sendall(HEADER.pack(0, WANT_REPLY))
            assert all(_receive(s, 5) == HEADER.pack(0, 0)
                       for s in clients)
            grown = _rss_kib(proc.pid) - before
            assert ctx.socket.control("ping") == "pong"
        finally:
            for s in clients:
                s.close()
        ctx.close()
    # An idle connection must not hold a read buffer's worth of memory.
    assert grown < CONNECTIONS * 32
