"""Envelopes through the socket to the engine process, against the raw limit.

Every figure of the send path is a ratio against a raw reference taken in
the same run, rounds alternating, medians over the rounds.  The raw
reference writes to a draining peer: a process that reads whatever comes
in 1 MB reads and, like the engine, stays awake while bytes keep coming,
so the writer never pays for waking it.  The client runs on two CPUs and
every receiver (the engine, each draining peer) on one other, so that a
reference and the road judged against it meet the same placement.

Small envelopes: a text object moved and sent with `update()` (the whole
client road: setter, the copy kept for snapshots, the wire form, the frame
write, the clear step) to a running kolvek-engine, ending with a sync so
every envelope has been taken in by the engine; against the tightest raw
loop, which serialises the same envelope and writes its frame, one write a
frame, to the draining peer.  The same raw loop to the engine, the client
road to the draining peer and with frames dropped before any byte moves,
show where the time goes.

The client road alone for a handle made by `Context.load`, against a
fresh object's.

Large envelope: a live array object (made once) updated with 100 MB
(the copy made at once, in two halves by two threads, which `copy` keeps
and the frame is written from, the engine reading and storing it in place
of the last one, its acknowledgement), against writing a frame of the same size to the draining
peer; the same with a read-only array, which needs no copy.

An 8 MB image update on an object whose `proto` was read once (the result
dropped) and on one whose message is still held, against the same update
on a plain object; and loading a scene of 100,000 objects through
`Context.load` (the engine's load and a handle for each object) against the
engine's own replay of the file.

Deleting every object of a scene of 1,000, 5,000 and 20,000 objects, one
`delete()` each: the time a delete takes, which must not grow with the
scene.
"""
import gc
import json
import multiprocessing
import os
import shutil
import socket
import statistics
import resource
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

from kolvek import Context
from kolvek._engine.client import EngineConnection
from kolvek._engine.process import engine_binary, spawn
from kolvek._engine.protocol import HEADER as _HEADER
from kolvek._trailing import length_prefix
from kolvek.load import _LoadedObject
from kolvek.proto import kobj_wire, snapshot_wire
from kolvek.render.numpy import Numpy
from kolvek.render.text import Text
from kolvek.socket import Socket

SMALL = 20_000
ROUNDS = 7
BIG_BYTES = 100 * 1000 * 1000
BIG_ROUNDS = 11
IMAGE_SHAPE = (1000, 2000, 4)  # 8 MB of pixels
IMAGE_ROUNDS = 15
LOADED = 100_000
LOAD_ROUNDS = 3
DELETES = (1_000, 5_000, 20_000)
SEND_BUFFER = 1 << 20


class DropTransport:
    """Takes each frame and does nothing with it."""

    address = "nowhere"
    remote = False

    def exchange(self, payload, flags, timeout=None):
        return None


def _peer(code):
    path = os.path.join(tempfile.mkdtemp(), "peer.sock")
    setup = (
        "import os, select, socket, time\n"
        "s = socket.socket(socket.AF_UNIX)\n"
        f"s.bind({path!r})\n"
        "s.listen()\n"
        "print(flush=True)\n"
        "c, _ = s.accept()\n")
    peer = subprocess.Popen([sys.executable, "-c", setup + code],
                            stdout=subprocess.PIPE)
    peer.stdout.readline()
    peer.stdout.close()
    return "unix:" + path, peer


def draining_peer():
    """The address of a Unix socket whose one client is drained: read in
    1 MB reads, without sleeping while bytes keep coming (as the engine
    stays awake while envelopes stream in), and waiting in poll after
    200 us without any."""
    return _peer(
        "c.setblocking(False)\n"
        "buf = bytearray(1 << 20)\n"
        "recv, now = c.recv_into, time.perf_counter\n"
        "last = now()\n"
        "while True:\n"
        "    try:\n"
        "        if not recv(buf):\n"
        "            break\n"
        "        last = now()\n"
        "    except BlockingIOError:\n"
        "        if now() - last > 0.0002:\n"
        "            select.select([c], [], [])\n"
        "            last = now()\n")


def raw_socket(address, send_buffer=None):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if send_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, send_buffer)
    sock.connect(address[len("unix:"):])
    return sock


def small_update(text, sync=None):
    started = time.perf_counter()
    for i in range(SMALL):
        text.position(float(i), 1.0, 2.0).update()
    if sync is not None:
        sync()
    return SMALL / (time.perf_counter() - started)


def small_raw(sock, envelope, sync=None):
    # The tightest honest loop: the same envelope, changed, serialised and
    # framed each time, one write per frame.
    position = envelope.transformation["position"]
    serialise = envelope.SerializeToString
    send = sock.send
    pack = _HEADER.pack
    started = time.perf_counter()
    for i in range(SMALL):
        position.x = float(i)
        payload = serialise()
        send(pack(len(payload), 0) + payload)
    if sync is not None:
        sync()
    return SMALL / (time.perf_counter() - started)


def big_update(array, data, sync=None):
    started = time.perf_counter()
    array.update(data=data)
    if sync is not None:
        sync()
    return time.perf_counter() - started


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def big_raw(sock, payload):
    started = time.perf_counter()
    sock.sendall(_HEADER.pack(len(payload), 0))
    sock.sendall(payload)
    return time.perf_counter() - started


def _raw_sync(sock):
    sock.sendall(_raw_frame(b"", _WANT_REPLY))
    _raw_reply(sock)


def _ratio_line(label, value, unit, ratio, goal=""):
    digits = 0 if unit == "/s" else 1
    print(f"  {label:37} {value:11,.{digits}f} {unit:3} {ratio:5.2f} {goal}"
          .rstrip())


def small_envelopes(ctx, peer):
    sync = ctx.socket.transport.sync
    text = ctx.text("bench")
    text.update()
    to_drain = Socket(EngineConnection(peer()))
    dropped = Socket(DropTransport())
    drain_text = Text(to_drain, "bench")
    drop_text = Text(dropped, "bench")
    # A handle as a load makes it, of a text the engine made from a file.
    drop_loaded = _LoadedObject.make(dropped, (1 << 63) + 1, "loaded", "Text")
    drop_loaded.update()
    raw = raw_socket(peer())
    raw_engine = raw_socket(ctx.socket.address)
    # The envelope a move sends: header, one transform, the text member
    # (from `copy`: reading `proto` would hand the text's message out).
    envelope = text.copy.__deepcopy__()
    envelope.transformation["position"].y = 1.0
    envelope.transformation["position"].z = 2.0

    through, rates, engine_rates, drain_rates, road = [], [], [], [], []
    loaded_road = []
    for _ in range(ROUNDS):
        through.append(small_update(text, sync))
        rates.append(small_raw(raw, envelope))
        engine_rates.append(small_raw(raw_engine, envelope,
                                      lambda: _raw_sync(raw_engine)))
        drain_rates.append(small_update(drain_text))
        road.append(small_update(drop_text))
        loaded_road.append(small_update(drop_loaded))
    t, r = statistics.median(through), statistics.median(rates)
    e, p = statistics.median(engine_rates), statistics.median(drain_rates)
    d = statistics.median(road)
    h = statistics.median(loaded_road)
    size = envelope.ByteSize() + _HEADER.size
    print(f"small envelopes ({size} bytes a frame, {SMALL:,} per round, "
          f"median of {ROUNDS}; envelopes/s and the ratio to raw):")
    _ratio_line("Kobj.update() to the engine:", t, "/s", t / r,
                "(goal: at least 0.8)")
    _ratio_line("raw frame writes (the limit):", r, "/s", 1.0,
                "(to the draining peer)")
    _ratio_line("raw frame writes to the engine:", e, "/s", e / r,
                "(ending with a sync)")
    _ratio_line("Kobj.update() to the draining peer:", p, "/s", p / r, "")
    _ratio_line("client road alone (dropped):", d, "/s", d / r, "")
    _ratio_line("  the same, a loaded handle:", h, "/s", h / r,
                f"({h / d:.2f}x a fresh object's rate; goal: about 1)")
    raw.close()
    raw_engine.close()
    to_drain.close()


def big_array(ctx, peer):
    sync = ctx.socket.transport.sync
    to_drain = Socket(EngineConnection(peer()))
    dropped = Socket(DropTransport())
    # Live objects, made once: each round replaces the array they hold.
    live, drain_live, drop_live = (Numpy(s) for s in (ctx.socket, to_drain,
                                                      dropped))
    plain = raw_socket(peer())
    wide = raw_socket(peer(), SEND_BUFFER)
    data = np.random.default_rng(0).random(BIG_BYTES // 8)
    # Read-only down to a bytes object: nobody can change it, so it goes
    # out from its own memory with no copy at all (a writable array is
    # copied first and sent from the copy, so that `copy` keeps what the
    # engine got).
    frozen = np.frombuffer(data.tobytes(), dtype=data.dtype)
    payload = bytes(BIG_BYTES)
    live.update(data=data)
    sync()
    end_to_end, client, frame, frame_wide, alone = [], [], [], [], []
    read_only, faults = [], []
    for _ in range(BIG_ROUNDS):
        before = minor_faults()
        end_to_end.append(big_update(live, data, sync))
        faults.append(minor_faults() - before)
        read_only.append(big_update(live, frozen, sync))
        frame.append(big_raw(plain, payload))
        frame_wide.append(big_raw(wide, payload))
        client.append(big_update(drain_live, data))
        alone.append(big_update(drop_live, data))
    e, c = statistics.median(end_to_end), statistics.median(client)
    w = min(statistics.median(frame), statistics.median(frame_wide))
    a = statistics.median(alone)
    mb = BIG_BYTES / 1e6
    print(f"one {mb:.0f} MB array update on a live object (median of "
          f"{BIG_ROUNDS}; ms and the ratio to the raw write):")
    _ratio_line("update to acknowledgement:", e * 1000, "ms", e / w,
                "(goal: at most 2.0, aim 1.5)")
    f = statistics.median(read_only)
    _ratio_line("  the same, a read-only array:", f * 1000, "ms", f / w,
                "(sent from its own memory)")
    _ratio_line("raw frame write (the limit):", w * 1000, "ms", 1.0,
                f"({mb / w / 1000:.2f} GB/s, the faster of:)")
    for label, t in (("default send buffer", frame),
                     (f"{SEND_BUFFER >> 20} MB send buffer", frame_wide)):
        m = statistics.median(t)
        _ratio_line(f"  {label}:", m * 1000, "ms", m / w, "")
    _ratio_line("client's part (draining peer):", c * 1000, "ms", c / w, "")
    _ratio_line("client road alone (dropped):", a * 1000, "ms", a / w,
                "(the copy, nothing written)")
    print(f"  minor page faults per update to acknowledgement: median "
          f"{statistics.median(faults):.0f}, most {max(faults)} (its "
          "second and later updates; the copy is made in the buffer of "
          "the send before last)")
    live.delete()
    sync()
    plain.close()
    wide.close()
    to_drain.close()


def image_updates(ctx):
    """The same 8 MB update on a plain image, on one whose `proto` was
    read once and the result dropped, and on one whose message is held."""
    sync = ctx.socket.transport.sync
    pixels = np.random.default_rng(1).integers(0, 255, IMAGE_SHAPE,
                                               dtype=np.uint8)
    plain, dropped, held = ctx.image(), ctx.image(), ctx.image()
    for image in (plain, dropped, held):
        image.update(data=pixels)
    sync()
    dropped.proto  # read, and let go at once
    kept = held.proto
    times = {"plain": [], "dropped": [], "held": []}
    for _ in range(IMAGE_ROUNDS):
        for name, image in (("plain", plain), ("dropped", dropped),
                            ("held", held)):
            started = time.perf_counter()
            image.update(data=pixels)
            sync()
            times[name].append(time.perf_counter() - started)
    p = statistics.median(times["plain"])
    d = statistics.median(times["dropped"])
    h = statistics.median(times["held"])
    print(f"one {pixels.nbytes / 1e6:.0f} MB image update to acknowledgement "
          f"(median of {IMAGE_ROUNDS}; ms and the ratio to a plain object):")
    _ratio_line("plain object:", p * 1000, "ms", 1.0, "")
    _ratio_line("after a proto read, dropped:", d * 1000, "ms", d / p,
                "(goal: at most 1.2)")
    _ratio_line("with the message still held:", h * 1000, "ms", h / p,
                "(goal: at most 2.0)")
    del kept
    for image in (plain, dropped, held):
        image.delete()
    sync()


def _scene_file(directory, count):
    path = os.path.join(directory, f"scene-{count}.klvx")
    snap = snapshot_wire.Snapshot()
    for i in range(1, count + 1):
        env = snap.kobj_pack.add(id=i, type="Text", name=f"text{i}")
        env.text.str_text = "x"
        env.transformation["position"].x = float(i)
    with open(path, "wb") as f:
        f.write(snap.SerializeToString())
    return path


def load_objects(ctx):
    """Context.load of a scene of LOADED objects against the engine's own
    replay of the file (the load asked in a raw frame, until its reply)."""
    directory = tempfile.mkdtemp()
    raw = raw_socket(ctx.socket.address)
    try:
        path = _scene_file(directory, LOADED)
        request = kobj_wire.Kobj(id=1 << 41, type="Load", name="load",
                                 filepath=[path])
        request.load.SetInParent()
        engine, client = [], []
        for _ in range(LOAD_ROUNDS):
            _wipe(raw)
            started = time.perf_counter()
            flags, body = _ask(raw, request)
            engine.append(time.perf_counter() - started)
            assert not flags & 0x08
            assert len(kobj_wire.Kobj.FromString(body).table.ids) == LOADED
            _wipe(raw)
            gc.collect()
            started = time.perf_counter()
            command = ctx.load(path)
            client.append(time.perf_counter() - started)
            assert len(command.objects()) == LOADED
            del command
            ctx.objects.clear()
            gc.collect()
        _wipe(raw)
        e, c = statistics.median(engine), statistics.median(client)
        print(f"loading a scene of {LOADED:,} objects (median of "
              f"{LOAD_ROUNDS}; ms and the ratio to the engine's replay):")
        _ratio_line("Context.load():", c * 1000, "ms", c / e,
                    "(goal: at most 1.5)")
        _ratio_line("the engine's own replay:", e * 1000, "ms", 1.0, "")
    finally:
        raw.close()
        shutil.rmtree(directory, ignore_errors=True)


def deletes(ctx):
    """`delete()` of every object of a scene of N sent texts, for growing
    N: the time a delete takes must not grow with the objects alive."""
    sync = ctx.socket.transport.sync
    per = {}
    for count in DELETES:
        texts = [ctx.text("x") for _ in range(count)]
        for text in texts:
            text.update()
        sync()
        gc.collect()
        started = time.perf_counter()
        for text in texts:
            text.delete()
        sync()
        per[count] = (time.perf_counter() - started) / count
        del texts
        ctx.objects.clear()
    first = per[DELETES[0]]
    print(f"delete() of every object of a scene (us a delete and the ratio "
          f"to the {DELETES[0]:,}-object scene's):")
    for count in DELETES:
        goal = "(goal: about 1, linear)" if count == DELETES[-1] else ""
        _ratio_line(f"{count:,} objects:", per[count] * 1e6, "us",
                    per[count] / first, goal)


def _pinned(pid, cpus):
    if cpus:
        os.sched_setaffinity(pid, cpus)


def _placement():
    """(the client's CPUs, the receivers' CPUs), or Nones where the machine
    has too few to keep them apart."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 4:
        return None, None
    return set(cpus[:2]), {cpus[-1]}


def send_path(engine):
    """The send-path figures.

    The raw references and the client's roads are read on the same CPUs:
    the client (its thread that copies arrays too) on two, every receiver
    (the engine, each draining peer) on one other.  Left to the scheduler,
    a receiver placed apart from the others moved a 100 MB figure by 2x
    from one run to the next."""
    peers = []
    client_cpus, receiver_cpus = _placement()
    before = os.sched_getaffinity(0)

    def peer():
        # A draining peer takes one client.
        address, process = draining_peer()
        peers.append(process)
        _pinned(process.pid, receiver_cpus)
        return address

    _pinned(0, client_cpus)
    _pinned(engine.pid, receiver_cpus)
    try:
        ctx = Context(engine.address)
        small_envelopes(ctx, peer)
        big_array(ctx, peer)
        image_updates(ctx)
        load_objects(ctx)
        deletes(ctx)
        ctx.close()
    finally:
        for peer in peers:
            peer.kill()
            peer.wait()
        os.sched_setaffinity(0, before)  # later sections place their own


def main():
    engine = spawn()
    try:
        send_path(engine)
    finally:
        engine.stop()


# -- the engine under a flood, and its memory -------------------------------
#
# Spoken to in raw frames by processes of their own, so that no client
# library and no shared interpreter lock sit between the clients and the
# engine.  Ping latency: 200 control pings, spaced over a few seconds, with
# no other client and while another process floods the engine with small
# envelopes; the flooder's throughput alone and with the pinger.  Memory:
# the engine's resident size idle, after 100k objects, after WipeScene,
# and after a 448 MB frame was dropped half-way.

PINGS = 200
FLOOD_SECONDS = 3.0
OBJECTS = 100_000
HUGE_FRAME = 448 << 20
_CONTROL_ASK = 0x04 | 0x02
_WANT_REPLY = 0x02


def _engine_process(stderr=None):
    proc = subprocess.Popen([engine_binary(), "serve", "--exit-with-parent"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=stderr)
    address = proc.stdout.readline().decode().split("listening on ", 1)[1].strip()
    proc.stdout.close()
    return proc, address[len("unix:"):]


def _raw_connect(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    return sock


def _recv_exactly(sock, size):
    data = bytearray(size)
    view = memoryview(data)
    got = 0
    while got < size:
        n = sock.recv_into(view[got:])
        if not n:
            raise ConnectionError("the engine closed the connection")
        got += n
    return bytes(data)


def _raw_reply(sock):
    length, flags = _HEADER.unpack(_recv_exactly(sock, _HEADER.size))
    return flags, _recv_exactly(sock, length)


def _raw_frame(payload, flags=0):
    return _HEADER.pack(len(payload), flags) + payload


def _flood(path, seconds, ready, result):
    """Small envelopes as fast as the engine takes them; envelopes/s."""
    sock = _raw_connect(path)
    batch = b"".join(
        _raw_frame(kobj_wire.Kobj(id=i % 1000 + 1, type="Text", name="flood",
                                  text={"str_text": "x"}).SerializeToString())
        for i in range(1000))
    ready.set()
    sent = 0
    started = time.perf_counter()
    while time.perf_counter() - started < seconds:
        sock.sendall(batch)
        sent += 1000
    sock.sendall(_raw_frame(b"", _WANT_REPLY))
    _raw_reply(sock)  # everything sent has been taken in
    result.put(sent / (time.perf_counter() - started))
    sock.close()


def _pings(path, count, spread):
    sock = _raw_connect(path)
    times = []
    for i in range(count):
        started = time.perf_counter()
        sock.sendall(_raw_frame(b"ping", _CONTROL_ASK))
        assert _raw_reply(sock)[1] == b"pong"
        times.append(time.perf_counter() - started)
        time.sleep(max(0.0, spread / count - times[-1]))
    sock.close()
    return statistics.median(times) * 1000, max(times) * 1000


def _flood_throughput(path, pinging):
    ctx = multiprocessing.get_context("spawn")
    ready, result = ctx.Event(), ctx.Queue()
    flooder = ctx.Process(target=_flood, args=(path, FLOOD_SECONDS, ready, result))
    flooder.start()
    ready.wait()
    latency = _pings(path, PINGS, FLOOD_SECONDS * 0.8) if pinging else None
    rate = result.get()
    flooder.join()
    return rate, latency


def fairness():
    proc, path = _engine_process()
    try:
        quiet = _pings(path, PINGS, 1.0)
        alone, with_pings, flooded = [], [], []
        for _ in range(3):
            alone.append(_flood_throughput(path, False)[0])
            rate, latency = _flood_throughput(path, True)
            with_pings.append(rate)
            flooded.append(latency)
        median_ms = statistics.median(m for m, _ in flooded)
        worst_ms = max(w for _, w in flooded)
        a, p = statistics.median(alone), statistics.median(with_pings)
        print(f"ping latency over {PINGS} pings (under flood: median of 3 runs' "
              "medians, the worst of their maxima):")
        print(f"  no flood:   median {quiet[0]:6.2f} ms, max {quiet[1]:6.2f} ms")
        print(f"  with flood: median {median_ms:6.2f} ms, max {worst_ms:6.2f} ms "
              "(goal: median under 5 ms, max under 50 ms)")
        print(f"flooding client, small envelopes ({FLOOD_SECONDS:.0f} s, median of 3):")
        print(f"  alone:            {a:12,.0f} envelopes/s")
        print(f"  with the pinger:  {p:12,.0f} envelopes/s "
              f"({p / a - 1:+.1%}; goal: at most 10% less)")
    finally:
        proc.terminate()
        proc.wait()


def _rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        kib = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return kib / 1024


def memory():
    proc, path = _engine_process()
    try:
        sock = _raw_connect(path)
        sock.sendall(_raw_frame(b"", _WANT_REPLY))
        _raw_reply(sock)
        idle = _rss_mb(proc.pid)
        batch = []
        for i in range(1, OBJECTS + 1):
            env = kobj_wire.Kobj(id=i, type="Text", name=f"Text_{i}",
                                 text={"str_text": f"object number {i}"})
            env.transformation["position"].x = float(i)
            batch.append(_raw_frame(env.SerializeToString()))
            if len(batch) == 5000:
                sock.sendall(b"".join(batch))
                batch = []
        sock.sendall(_raw_frame(b"", _WANT_REPLY))
        _raw_reply(sock)
        full = _rss_mb(proc.pid)
        wipe = kobj_wire.Kobj(id=1 << 40, type="WipeScene", name="wipe")
        wipe.wipescene.clear = True
        sock.sendall(_raw_frame(wipe.SerializeToString(), _WANT_REPLY))
        _raw_reply(sock)
        wiped = _rss_mb(proc.pid)
        # The same objects once more, as a scene file loaded whole.
        directory = tempfile.mkdtemp()
        scene_file = _scene_file(directory, OBJECTS)
        load = kobj_wire.Kobj(id=1 << 41, type="Load", name="load", filepath=[scene_file])
        sock.sendall(_raw_frame(load.SerializeToString(), _WANT_REPLY))
        _raw_reply(sock)
        loaded = _rss_mb(proc.pid)
        sock.sendall(_raw_frame(wipe.SerializeToString(), _WANT_REPLY))
        _raw_reply(sock)
        shutil.rmtree(directory, ignore_errors=True)

        # 448 MB of one array (numpy = 9, np_array = 1), all but its last
        # bytes sent, then the client goes away.
        element = length_prefix(1, HUGE_FRAME)
        head = length_prefix(9, len(element) + HUGE_FRAME) + element
        huge = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        huge.connect(path)
        huge.sendall(_HEADER.pack(len(head) + HUGE_FRAME, 0) + head)
        chunk = bytes(16 << 20)
        for _ in range(HUGE_FRAME // len(chunk) - 1):
            huge.sendall(chunk)
        during = _rss_mb(proc.pid)
        huge.close()
        sock.sendall(_raw_frame(b"ping", _CONTROL_ASK))
        _raw_reply(sock)
        time.sleep(0.2)
        dropped = _rss_mb(proc.pid)
        sock.close()
        print("engine memory (resident):")
        print(f"  idle:                         {idle:8.1f} MB")
        print(f"  after {OBJECTS:,} objects:         {full:8.1f} MB")
        print(f"  after WipeScene:              {wiped:8.1f} MB "
              f"(goal: under {2 * idle + 16:.1f} MB, twice idle plus 16 MB)")
        print(f"  {OBJECTS:,} objects loaded from a file: {loaded:8.1f} MB "
              f"({(loaded - idle) / (full - idle):.2f}x the frames' over idle)")
        print(f"  448 MB frame, nearly all in:  {during:8.1f} MB")
        print(f"  after it was dropped:         {dropped:8.1f} MB")
    finally:
        proc.terminate()
        proc.wait()


def _minor_faults(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])


def large_envelope_engine_side():
    """A 100 MB array frame written raw to the engine and acknowledged, in
    the two layouts a client may write: one serialised envelope, and the
    envelope without its array followed by the array as a field of its own.
    Each replaces the array of one live object; the engine's page faults
    for it show whether it read into memory already in place."""
    proc, path = _engine_process()
    peer_address, drain = draining_peer()
    peer = raw_socket(peer_address)
    try:
        data = os.urandom(BIG_BYTES)
        whole = kobj_wire.Kobj(id=1, type="Numpy", name="big",
                               numpy={"np_array": [data]}).SerializeToString()
        small = kobj_wire.Kobj(id=1, type="Numpy", name="big").SerializeToString()
        # Kobj.numpy (field 9) once more, holding only np_array (field 1).
        element = length_prefix(1, len(data))
        trailing = small + length_prefix(9, len(element) + len(data)) + element + data
        sock = _raw_connect(path)
        sync = _raw_frame(b"", _WANT_REPLY)
        print(f"one {BIG_BYTES / 1e6:.0f} MB array frame, written raw (best of {BIG_ROUNDS}):")
        for name, payload in (("one envelope", whole), ("trailing field", trailing)):
            best = float("inf")
            faults = []
            for _ in range(BIG_ROUNDS):
                before = _minor_faults(proc.pid)
                started = time.perf_counter()
                sock.sendall(_HEADER.pack(len(payload), 0))
                sock.sendall(payload)
                sock.sendall(sync)
                _raw_reply(sock)
                best = min(best, time.perf_counter() - started)
                faults.append(_minor_faults(proc.pid) - before)
            label = f"to the engine, acknowledged ({name}):"
            print(f"  {label:44} {best * 1000:7.1f} ms "
                  f"{len(payload) / best / 1e6:7.0f} MB/s, "
                  f"{statistics.median(faults):5.0f} page faults")
        best = min(big_raw(peer, whole) for _ in range(BIG_ROUNDS))
        print(f"  {'to the draining peer:':44} {best * 1000:7.1f} ms "
              f"{len(whole) / best / 1e6:7.0f} MB/s")
        sock.close()
    finally:
        peer.close()
        drain.wait()
        proc.terminate()
        proc.wait()


# -- scene work that grows with the scene ------------------------------------
#
# Loading a scene file whose objects all share one name (each gets the next
# free "name_N"), and one envelope naming many files that do not exist:
# the time should grow with the count, not its square, so four times the
# objects (or files) take about four times as long.  The dump of a
# scene of 10,000 objects: 100 panels of 99 texts each, and the same scene
# with every panel named by 4 KiB of control bytes (which JSON writes six
# times longer): its size should stay in step with what the scene holds.

SAME_NAMED = (4_000, 16_000)
MISSING_FILES = (10_000, 40_000)
DUMP_OBJECTS = 10_000
SCENE_ROUNDS = 3


def _ask(sock, envelope, flags=_WANT_REPLY):
    sock.sendall(_raw_frame(envelope.SerializeToString(), flags))
    return _raw_reply(sock)


def _wipe(sock):
    wipe = kobj_wire.Kobj(id=1 << 40, type="WipeScene", name="wipe")
    wipe.wipescene.clear = True
    _ask(sock, wipe)


def _same_named_file(directory, count):
    path = os.path.join(directory, f"same-{count}.klvx")
    snap = snapshot_wire.Snapshot()
    for i in range(1, count + 1):
        snap.kobj_pack.add(id=i, type="Text", name="same").text.str_text = "x"
    with open(path, "wb") as f:
        f.write(snap.SerializeToString())
    return path


def _dump_scene(sock, panel_name):
    panels = DUMP_OBJECTS // 100
    batch = []
    for p in range(panels):
        pid = 1 + p * 100
        batch.append(_raw_frame(kobj_wire.Kobj(
            id=pid, type="Panel", name=panel_name(p)).SerializeToString()))
        for c in range(1, 100):
            env = kobj_wire.Kobj(id=pid + c, type="Text", name=f"t{pid + c}",
                                 text={"str_text": "child"})
            env.panel_id.value = pid
            env.transformation["position"].x = float(c)
            batch.append(_raw_frame(env.SerializeToString()))
    sock.sendall(b"".join(batch))


def _quadruple(label, unit, count_seconds, goal=""):
    print(f"{label} (best of {SCENE_ROUNDS}):")
    best = {}
    for count, seconds in count_seconds:
        best[count] = seconds
        print(f"  {count:7,} {unit}: {seconds * 1000:9.1f} ms")
    small, large = sorted(best)
    print(f"  ratio {large:,} / {small:,}: {best[large] / best[small]:.2f} "
          f"({large // small}x the {unit}{goal})")


def scene_work():
    # Each missing file is a log line: not on this terminal.
    proc, path = _engine_process(stderr=subprocess.DEVNULL)
    directory = tempfile.mkdtemp()
    try:
        sock = _raw_connect(path)

        def load_seconds(count):
            load = kobj_wire.Kobj(id=1 << 41, type="Load", name="load",
                                  filepath=[_same_named_file(directory, count)])
            times = []
            for _ in range(SCENE_ROUNDS):
                _wipe(sock)
                started = time.perf_counter()
                flags, body = _ask(sock, load)
                times.append(time.perf_counter() - started)
                table = kobj_wire.Kobj.FromString(body).table
                assert not flags & 0x08 and len(table.names) == count
                assert table.names[-1] == f"same_{count - 1}"
            return min(times)

        def missing_seconds(count):
            mesh = kobj_wire.Kobj(id=7, type="Mesh", name="mesh")
            mesh.filepath.extend(os.path.join(directory, f"no-{i}.obj")
                                 for i in range(count))
            times = []
            for _ in range(SCENE_ROUNDS):
                _wipe(sock)
                started = time.perf_counter()
                _ask(sock, mesh)
                times.append(time.perf_counter() - started)
            return min(times)

        _quadruple("loading objects that share one name", "objects",
                   [(n, load_seconds(n)) for n in SAME_NAMED], "; goal: under 5")
        _quadruple("one envelope naming files that do not exist", "files",
                   [(n, missing_seconds(n)) for n in MISSING_FILES])

        print(f"dump of {DUMP_OBJECTS:,} objects, 100 panels of 99 texts "
              f"(best of {SCENE_ROUNDS}):")
        for label, name in (("short panel names", lambda p: f"panel{p}"),
                            ("4 KiB control-byte panel names",
                             lambda p: chr(1 + p % 30) * 4096)):
            _wipe(sock)
            _dump_scene(sock, name)
            times = []
            for _ in range(SCENE_ROUNDS):
                started = time.perf_counter()
                sock.sendall(_raw_frame(b"dump", _CONTROL_ASK))
                body = _raw_reply(sock)[1]
                times.append(time.perf_counter() - started)
            objects = len(json.loads(body)["objects"])
            assert objects == DUMP_OBJECTS
            print(f"  {label + ':':32} {min(times) * 1000:8.1f} ms "
                  f"{len(body) / 1e6:9.2f} MB")
        sock.close()
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(directory, ignore_errors=True)


DOUBLE_MISSING = 40_000
DOUBLE_UPDATES = 1_000
DOUBLE_REMOVED = 20_000


def double_against_engine():
    """The in-process double against the engine process, the same frames to
    each: 1,000 small updates of an object that lists 40,000 missing files
    (goal: the double within 20x the engine), and 20,000 objects removed
    one by one."""
    from kolvek._engine.double import LocalEngine

    directory = tempfile.mkdtemp()
    missing = kobj_wire.Kobj(id=7, type="Mesh", name="mesh")
    missing.filepath.extend(os.path.join(directory, f"no-{i}.obj")
                            for i in range(DOUBLE_MISSING))
    updates = []
    for i in range(DOUBLE_UPDATES):
        moved = kobj_wire.Kobj(id=7)
        moved.transformation["position"].x = float(i)
        updates.append(moved.SerializeToString())
    made = [kobj_wire.Kobj(id=100 + i, type="Text", name=f"t{i}")
            .SerializeToString() for i in range(DOUBLE_REMOVED)]
    removed = [kobj_wire.Kobj(id=100 + i, opcode=2).SerializeToString()
               for i in range(DOUBLE_REMOVED)]
    sync = kobj_wire.Kobj(id=0).SerializeToString()

    def on_double(setup, timed):
        engine = LocalEngine()
        for payload in setup:
            engine.exchange(payload, 0)
        started = time.perf_counter()
        for payload in timed:
            engine.exchange(payload, 0)
        engine.exchange(sync, _WANT_REPLY)
        return time.perf_counter() - started

    proc, path = _engine_process(stderr=subprocess.DEVNULL)
    try:
        sock = _raw_connect(path)

        def on_engine(setup, timed):
            _wipe(sock)
            sock.sendall(b"".join(_raw_frame(p) for p in setup))
            _raw_reply_to_sync(sock)
            started = time.perf_counter()
            sock.sendall(b"".join(_raw_frame(p) for p in timed))
            _raw_reply_to_sync(sock)
            return time.perf_counter() - started

        def _raw_reply_to_sync(sock):
            sock.sendall(_raw_frame(sync, _WANT_REPLY))
            _raw_reply(sock)

        print(f"the in-process double against the engine (best of "
              f"{SCENE_ROUNDS}):")
        for label, setup, timed, goal in (
                (f"{DOUBLE_UPDATES:,} updates after {DOUBLE_MISSING:,} "
                 "missing files", [missing.SerializeToString()], updates,
                 "; goal: within 20x"),
                (f"{DOUBLE_REMOVED:,} objects removed one by one", made,
                 removed, "")):
            engine = min(on_engine(setup, timed) for _ in range(SCENE_ROUNDS))
            double = min(on_double(setup, timed) for _ in range(SCENE_ROUNDS))
            print(f"  {label}: double {double * 1000:8.1f} ms, engine "
                  f"{engine * 1000:7.1f} ms, ratio {double / engine:5.1f}"
                  f"{goal}")
        sock.close()
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(directory, ignore_errors=True)


# -- a small frame that parses into much more --------------------------------
#
# 20 MB of ten million empty chart series (two bytes each on the wire, over
# a hundred once parsed): the engine's resident size after it and at its
# peak, against the frame's size.

EMPTY_SERIES = 10_000_000


def _peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        kib = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    return kib / 1024


def empty_series_frame():
    proc, path = _engine_process(stderr=subprocess.DEVNULL)
    try:
        sock = _raw_connect(path)
        sock.sendall(_raw_frame(b"", _WANT_REPLY))
        _raw_reply(sock)
        idle = _rss_mb(proc.pid)
        head = kobj_wire.Kobj(id=1, type="Chart", name="series").SerializeToString()
        payload = head + length_prefix(13, 2 * EMPTY_SERIES) + b"\x12\x00" * EMPTY_SERIES
        started = time.perf_counter()
        sock.sendall(_raw_frame(payload, _WANT_REPLY))
        flags, text = _raw_reply(sock)
        seconds = time.perf_counter() - started
        after, peak = _rss_mb(proc.pid), _peak_rss_mb(proc.pid)
        sock.close()
        frame_mb = len(payload) / (1 << 20)
        answer = (f"refused: {text.decode()[:90]}..." if flags & 0x08 else "taken")
        print(f"one {frame_mb:.1f} MB frame of {EMPTY_SERIES:,} empty chart series "
              f"({seconds * 1000:.0f} ms):")
        print(f"  answer:         {answer}")
        print(f"  engine after:   {after:8.1f} MB resident ({(after - idle) / frame_mb:.2f}x "
              f"the frame over idle; goal: within 4x the frame, or refused)")
        print(f"  engine at peak: {peak:8.1f} MB resident")
    finally:
        proc.terminate()
        proc.wait()


# -- arrays about a megabyte --------------------------------------------------
#
# Page faults the engine takes for each update of a live array object whose
# array is of about a megabyte (median of 20 updates): read into memory
# already in place, an update takes none to speak of.

def megabyte_arrays():
    proc, path = _engine_process()
    try:
        sock = _raw_connect(path)
        print("page faults per update of a live array object (median of 20):")
        for size in (512 << 10, (1 << 20) - 4096, 1 << 20, (1 << 20) + (64 << 10)):
            faults = []
            for round_ in range(22):
                env = kobj_wire.Kobj(id=1, type="Numpy", name="array",
                                     numpy={"np_array": [bytes([round_]) * size]})
                before = _minor_faults(proc.pid)
                sock.sendall(_raw_frame(env.SerializeToString(), _WANT_REPLY))
                _raw_reply(sock)
                if round_ >= 2:
                    faults.append(_minor_faults(proc.pid) - before)
            print(f"  {size:9,} bytes: {statistics.median(faults):5.0f} page faults")
        sock.close()
    finally:
        proc.terminate()
        proc.wait()


# -- a scene filled to its limit ---------------------------------------------
#
# An engine at --max-scene 256M filled until it refuses, by objects of each
# shape: small strings (charts of 1,000 attributes of 16 bytes), maps (pies
# of 1,000 labels of 16-byte keys), transforms (objects of 1,000 transform
# keys of 16 bytes), small objects (texts of 16 bytes), series (charts of
# ten series of 1,000 points) and arrays of a megabyte.  Its resident size
# against the limit, and after one dump, read whole, against before the
# dump plus the dump's size.  Then texts of 50 characters, as a script's
# labels are, at three limits: resident over the idle engine and in all,
# against the limit.

FILL_LIMIT = 256 << 20
FILL_BATCH = 64
TEXT_LIMITS = (100 << 20, 200 << 20, 400 << 20)


def _fill_envelopes():
    key = "{:016d}".format

    def strings(i):
        env = kobj_wire.Kobj(id=i, type="Chart", name=f"chart{i}")
        env.chart.attributes.extend(key(i * 1000 + k) for k in range(1000))
        return env

    def maps(i):
        env = kobj_wire.Kobj(id=i, type="Pie", name=f"pie{i}")
        env.pie.pielabels.update({key(i * 1000 + k): float(k) for k in range(1000)})
        return env

    def transforms(i):
        env = kobj_wire.Kobj(id=i, type="Mesh", name=f"mesh{i}")
        for k in range(1000):
            env.transformation[key(k)].x = float(k)
        return env

    def small(i):
        return kobj_wire.Kobj(id=i, type="Text", name=f"t{i}", text={"str_text": key(i)})

    points = [float(k) for k in range(1000)]

    def series(i):
        env = kobj_wire.Kobj(id=i, type="Chart", name=f"chart{i}")
        for k in range(10):
            env.chart.metrics.add(label=f"s{k}", points_y=points)
        return env

    megabyte = bytes(1 << 20)

    def arrays(i):
        return kobj_wire.Kobj(id=i, type="Numpy", name=f"Numpy_{i}",
                              numpy={"np_array": [megabyte]})

    return (("small strings", strings, 1), ("maps", maps, 1),
            ("transforms", transforms, 1), ("small objects", small, 1000),
            ("series", series, 1), ("arrays", arrays, 1))


def _text50(i):
    # As the client names a text it makes.
    return kobj_wire.Kobj(id=(1 << 62) + i, type="Text", name=f"Text_1797561621.{i:015d}",
                          text={"str_text": "x" * 50})


def _filled_engine(limit):
    proc = subprocess.Popen(
        [engine_binary(), "serve", "--exit-with-parent", "--max-scene", str(limit)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    path = proc.stdout.readline().decode().split("listening on ", 1)[1].strip()[5:]
    proc.stdout.close()
    return proc, path


def _fill(sock, make, per_batch):
    """Sends objects until the engine refuses one; how many it took.  The
    replies are read while a batch is written: an engine whose client reads
    none stops reading from it."""
    next_id, taken, refused = 1, 0, False
    while not refused:
        frames = []
        for _ in range(FILL_BATCH * per_batch):
            frames.append(_raw_frame(make(next_id).SerializeToString(), _WANT_REPLY))
            next_id += 1
        writer = threading.Thread(target=sock.sendall, args=(b"".join(frames),))
        writer.start()
        for _ in frames:
            error = bool(_raw_reply(sock)[0] & 0x08)
            taken += not error
            refused = refused or error
        writer.join()
    return taken


def scene_filled():
    print(f"a scene filled to --max-scene {FILL_LIMIT >> 20}M (resident; goal: 0.90-1.05x the "
          f"limit over idle, and after a dump no more than before plus the dump):")
    for label, make, per_batch in _fill_envelopes():
        proc, path = _filled_engine(FILL_LIMIT)
        try:
            sock = _raw_connect(path)
            sock.sendall(_raw_frame(b"ping", _CONTROL_ASK))
            _raw_reply(sock)
            idle = _rss_mb(proc.pid)
            taken = _fill(sock, make, per_batch)
            full = _rss_mb(proc.pid)
            sock.sendall(_raw_frame(b"dump", _CONTROL_ASK))
            flags, body = _raw_reply(sock)
            dump_mb = len(body) / (1 << 20)
            del body
            sock.sendall(_raw_frame(b"ping", _CONTROL_ASK))
            _raw_reply(sock)
            dumped = _rss_mb(proc.pid)
            sock.close()
            limit_mb = FILL_LIMIT / (1 << 20)
            answer = "refused" if flags & 0x08 else f"{dump_mb:6.1f} MB"
            print(f"  {label + ':':15} {taken:8,} objects, idle {idle:5.1f} MB, full "
                  f"{full:6.1f} MB ({(full - idle) / limit_mb:.2f}x the limit over idle), "
                  f"after a dump of {answer}: {dumped:6.1f} MB "
                  f"({dumped - full:+.1f} MB)")
        finally:
            proc.terminate()
            proc.wait()
    print("texts of 50 characters until refused (resident; goal: at most 1.05x the limit "
          "over idle):")
    for limit in TEXT_LIMITS:
        proc, path = _filled_engine(limit)
        try:
            sock = _raw_connect(path)
            sock.sendall(_raw_frame(b"ping", _CONTROL_ASK))
            _raw_reply(sock)
            idle = _rss_mb(proc.pid)
            taken = _fill(sock, _text50, 64)
            full = _rss_mb(proc.pid)
            sock.close()
            limit_mb = limit / (1 << 20)
            print(f"  --max-scene {limit >> 20:3}M: {taken:8,} objects, idle {idle:5.1f} MB, "
                  f"full {full:6.1f} MB: {(full - idle) / limit_mb:.3f}x the limit over idle, "
                  f"{full / limit_mb:.3f}x in all")
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
    fairness()
    memory()
    large_envelope_engine_side()
    scene_work()
    double_against_engine()
    empty_series_frame()
    megabyte_arrays()
    scene_filled()
