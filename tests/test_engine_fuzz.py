"""Random malformed and oversized frames, and crowds of clients, never bring
the engine down, and a well-formed client keeps being served meanwhile;
large frames, whole or damaged and split anywhere, are answered as the
protobuf parser reads them."""
import json
import random
import socket
import struct
import threading
import time

import pytest

from kolvek import Context
from kolvek._engine.process import spawn
from kolvek._engine.protocol import HEADER
from kolvek.proto import kobj_wire, snapshot_wire
from kolvek.socket import ERROR, WANT_REPLY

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


# -- large frames against the parser ----------------------------------------

LARGE_FRAMES = 48     # over all clients
CLIENTS = 4
READER_BUFFER = 256 * 1024  # frames past it are read in pieces


def _varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def _tag(number, wire):
    return _varint(number << 3 | wire)


def _bytes_field(number, data):
    return _tag(number, 2) + _varint(len(data)) + data


def _unknown(rng, number):
    """A field no message here declares, of any wire type, groups included."""
    wire = rng.choice([0, 1, 2, 3, 5])
    if wire == 0:
        return _tag(number, 0) + _varint(rng.getrandbits(rng.choice([7, 35, 64])))
    if wire == 1:
        return _tag(number, 1) + rng.randbytes(8)
    if wire == 5:
        return _tag(number, 5) + rng.randbytes(4)
    data = rng.randbytes(rng.choice([0, 1, 20, 300, 70_000]))
    if wire == 2:
        return _bytes_field(number, data)
    inner = _tag(1, 0) + _varint(7) + _bytes_field(2, data)
    if rng.random() < 0.3:
        inner += _tag(3, 3) + _tag(1, 5) + rng.randbytes(4) + _tag(3, 4)
    return _tag(number, 3) + inner + _tag(number, 4)


def _member(rng):
    """A large payload member with unknown fields about its big bytes."""
    big = rng.randbytes(rng.choice([70_000, 200_000, 300_000, 600_000]))
    member, inner = rng.choice([(9, 1), (10, 1), (11, 2), (11, 4)])
    around = [_unknown(rng, rng.randrange(50, 60)) for _ in range(rng.randrange(3))]
    fields = around + [_bytes_field(inner, big)]
    rng.shuffle(fields)
    return member, _bytes_field(member, b"".join(fields))


def _large_payload(rng, id_):
    """An envelope past the reader's buffer: one kind of payload member, in
    one or more parts, among unknown fields; a third of them damaged."""
    member = None
    parts = [_tag(1, 0) + _varint(id_),
             _bytes_field(2, rng.choice([b"Numpy", b"Image", b"Onnx"])),
             _bytes_field(4, b"fuzz_%d" % id_)]
    while member is None or sum(map(len, parts)) < READER_BUFFER or rng.random() < 0.3:
        kind = rng.random()
        if kind < 0.4 or member is None:
            number, field = _member(rng)
            if member in (None, number):
                member = number
                parts.append(field)
        else:
            parts.append(_unknown(rng, rng.randrange(100, 120)))
    rng.shuffle(parts)
    payload = bytearray(b"".join(parts))
    if rng.random() < 1 / 3:
        for _ in range(rng.randrange(1, 4)):
            payload[rng.randrange(len(payload))] ^= 1 << rng.randrange(8)
        if rng.random() < 0.3:
            del payload[rng.randrange(len(payload)):]
    return bytes(payload)


_COMMANDS = {"Save", "Load", "WipeScene", "ShutWindow", "Form"}


def _parsed(payload):
    """What the parser makes of a payload: the envelope, or None."""
    try:
        env = kobj_wire.Kobj.FromString(payload)
    except Exception:  # the parser's DecodeError
        return None
    return env


def _fuzz_client(address, rng, ids, results):
    """Sends frames split at random points, one at a time; records each
    (payload's envelope or None, the payload, the reply's flags and text)
    and reconnects after a refusal."""
    sock = None
    for id_ in ids:
        payload = _large_payload(rng, id_)
        env = _parsed(payload)
        if env is not None and (env.type in _COMMANDS or env.WhichOneof("data") in (
                "wipescene", "shutwindow", "load", "form")):
            continue  # a command would act on the whole scene
        if sock is None:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.settimeout(30)
            sock.connect(address[len("unix:"):])
        data = HEADER.pack(len(payload), WANT_REPLY) + payload
        cuts = sorted(rng.sample(range(1, len(data)), rng.randrange(1, 40)))
        try:
            for start, end in zip([0] + cuts, cuts + [len(data)]):
                sock.sendall(data[start:end])
                time.sleep(0)
            length, flags = HEADER.unpack(_receive(sock, HEADER.size))
        except (OSError, struct.error) as exc:  # no answer: the stream is lost
            results.append((env, payload, None, repr(exc).encode()))
            break
        results.append((env, payload, flags, _receive(sock, length)))
        if flags & ERROR:
            sock.close()
            sock = None
    if sock is not None:
        sock.close()


def fuzz_large_frames(frames, seed, tmp_path):
    """Frames from CLIENTS clients at once; returns (every (envelope or
    None, payload, flags, answer), those answered otherwise than the
    parser reads them)."""
    with open(tmp_path / "engine.log", "w") as log, spawn(stderr=log) as proc:
        results = []
        threads = [threading.Thread(target=_fuzz_client, args=(
            proc.address, random.Random(seed * 100 + k),
            range(k * 1_000_000 + 1, k * 1_000_000 + 1 + frames // CLIENTS), results))
            for k in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        ctx = Context(proc.address)
        saved = tmp_path / "scene.klv"
        ctx.socket.transport.exchange(kobj_wire.Kobj(
            id=1 << 50, type="Save", filepath=[str(saved)]).SerializeToString(), WANT_REPLY)
        ctx.close()
    stored = {e.id: e for e in snapshot_wire.Snapshot.FromString(saved.read_bytes()).kobj_pack}
    ids = [env.id for env, _, _, _ in results if env is not None]
    wrong = []
    for env, payload, flags, answer in results:
        if env is None:
            same = flags == ERROR and b"not a kolvek.Kobj envelope" in answer
        else:
            same = flags == 0 and answer == kobj_wire.Kobj(id=env.id).SerializeToString()
            member = env.WhichOneof("data")
            if same and env.opcode == 0 and env.id and ids.count(env.id) == 1 and member:
                kept = stored.get(env.id)
                same = kept is not None and (
                    getattr(kept, member).ListFields() == getattr(env, member).ListFields())
        if not same:
            wrong.append((payload, flags, answer[:200]))
    return results, wrong


def test_large_frames_are_answered_as_the_parser_reads_them(tmp_path):
    answered, wrong = fuzz_large_frames(LARGE_FRAMES, 1, tmp_path)
    assert len(answered) >= LARGE_FRAMES * 3 // 4
    assert not wrong, wrong[0][1:]


@pytest.mark.parametrize("wire, value", [(0, _varint(1)), (1, bytes(8)), (5, bytes(4))],
                         ids=["varint", "fixed64", "fixed32"])
def test_a_member_in_a_wire_type_it_does_not_take_changes_nothing(wire, value):
    """Once one object's large envelope has left its payload member in the
    engine's buffer pool, another object's frame that holds that member's
    number in a wire type the member does not take (the parser keeps such a
    field as an unknown one) leaves the other object's payload as it was."""
    arrays = kobj_wire.Kobj(id=1, type="Numpy", name="arrays", numpy={
        "np_array": [bytes([k]) * 100_000 for k in range(4)]}).SerializeToString()
    chart = kobj_wire.Kobj(id=2, type="Chart", name="chart",
                           chart={"title": "loss"}).SerializeToString()
    stray = (kobj_wire.Kobj(id=2).SerializeToString() + _tag(9, wire) + value
             + _bytes_field(99, bytes(700_000)))
    assert not kobj_wire.Kobj.FromString(stray).WhichOneof("data")
    with spawn() as proc:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(30)
            sock.connect(proc.address[len("unix:"):])
            # The arrays sent again leave the first ones in the pool.
            for payload in (arrays, arrays, chart, stray):
                sock.sendall(HEADER.pack(len(payload), WANT_REPLY) + payload)
                length, flags = HEADER.unpack(_receive(sock, HEADER.size))
                _receive(sock, length)
                assert flags == 0
        ctx = Context(proc.address)
        scene = json.loads(ctx.socket.control("dump"))
        ctx.close()
    payloads = {o["id"]: o["payload"] for o in scene["objects"]}
    assert payloads[2] == 'chart: title="loss"'
