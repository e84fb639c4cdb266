"""Envelopes through the socket to the engine process, against the raw limit.

Small envelopes: a text object moved and sent with `update()` (the whole
client road: setter, the copy kept for snapshots, serialisation inside
`add_to_q`, the frame write, the clear step) to a running kolvek-engine,
ending with a sync so every envelope has been taken in by the engine.  The
raw limit, in the same run: serialise the same envelope and write its frame
to a Unix socket whose peer (cat) only reads.  Rounds of the two alternate.

Large envelope: one array object of 100 MB sent with `update()` (.npy
encoding, serialisation, write, and the engine parsing and storing it),
against writing a frame of the same size to the reading peer.

A third figure in each part, the client's own road, runs the same updates
through a socket whose transport drops the serialised frame: what the
scene object and the socket layer cost before any byte moves.
"""
import socket
import statistics
import subprocess
import time

import numpy as np

from kolvek import Context
from kolvek._engine.process import spawn
from kolvek._engine.protocol import HEADER as _HEADER
from kolvek.render.numpy import Numpy
from kolvek.socket import Socket

SMALL = 20_000
ROUNDS = 5
BIG_BYTES = 100 * 1000 * 1000
BIG_ROUNDS = 3



class DropTransport:
    """Takes each frame and does nothing with it."""

    address = "nowhere"

    def exchange(self, payload, flags, timeout=None):
        return None


def reading_peer():
    """A Unix socket whose other end is read and dropped by another process."""
    mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    peer = subprocess.Popen(["cat"], stdin=theirs, stdout=subprocess.DEVNULL)
    theirs.close()
    return mine, peer


def small_through_engine(ctx, text, socket_=None):
    text.socket = socket_ or ctx.socket
    started = time.perf_counter()
    for i in range(SMALL):
        text.position(float(i), 1.0, 2.0).update()
    if socket_ is None:
        ctx.socket.transport.sync()
    return SMALL / (time.perf_counter() - started)


def small_raw(sock, envelope):
    started = time.perf_counter()
    for i in range(SMALL):
        envelope.transformation["position"].x = float(i)
        payload = envelope.SerializeToString()
        sock.sendall(_HEADER.pack(len(payload), 0) + payload)
    return SMALL / (time.perf_counter() - started)


def big_through_engine(ctx, data, socket_=None):
    array = Numpy(socket_ or ctx.socket)
    started = time.perf_counter()
    array.update(data=data)
    if socket_ is None:
        ctx.socket.transport.sync()
    elapsed = time.perf_counter() - started
    array.delete()
    return elapsed


def big_raw(sock, payload):
    started = time.perf_counter()
    sock.sendall(_HEADER.pack(len(payload), 0))
    sock.sendall(payload)
    return time.perf_counter() - started


def main():
    engine = spawn()
    sock, peer = reading_peer()
    try:
        ctx = Context(engine.address)
        text = ctx.text("bench")
        text.update()
        # The envelope a move sends: header, one transform, the text member.
        envelope = text.proto.__deepcopy__()
        envelope.transformation["position"].y = 1.0
        envelope.transformation["position"].z = 2.0

        drop = Socket(DropTransport())
        through, raw, road = [], [], []
        for _ in range(ROUNDS):
            through.append(small_through_engine(ctx, text))
            raw.append(small_raw(sock, envelope))
            road.append(small_through_engine(ctx, text, drop))
        text.socket = ctx.socket
        t, r = statistics.median(through), statistics.median(raw)
        d = statistics.median(road)
        size = envelope.ByteSize() + _HEADER.size
        print(f"small envelopes ({size} bytes a frame, {SMALL} per round, "
              f"median of {ROUNDS}):")
        print(f"  Kobj.update() to the engine: {t:12,.0f} envelopes/s")
        print(f"  raw frame writes:            {r:12,.0f} envelopes/s")
        print(f"  ratio: {t / r:.2f} (goal: at least 0.50)")
        print(f"  client road alone (frames dropped): {d:12,.0f} envelopes/s "
              f"({d / r:.2f} of raw)")

        data = np.random.default_rng(0).random(BIG_BYTES // 8)
        payload = bytes(BIG_BYTES)
        engine_s, raw_s, road_s = [], [], []
        for _ in range(BIG_ROUNDS):
            engine_s.append(big_through_engine(ctx, data))
            raw_s.append(big_raw(sock, payload))
            road_s.append(big_through_engine(ctx, data, drop))
        e, w, d = min(engine_s), min(raw_s), min(road_s)
        mb = BIG_BYTES / 1e6
        print(f"one {mb:.0f} MB array envelope (best of {BIG_ROUNDS}):")
        print(f"  Numpy.update() to the engine: {e * 1000:8.1f} ms  "
              f"{mb / e:8.0f} MB/s")
        print(f"  raw frame write:              {w * 1000:8.1f} ms  "
              f"{mb / w:8.0f} MB/s")
        print(f"  client road alone (dropped):  {d * 1000:8.1f} ms  "
              f"{mb / d:8.0f} MB/s")
        ctx.close()
    finally:
        sock.close()
        peer.wait()
        engine.stop()


if __name__ == "__main__":
    main()
