"""Envelopes through the socket to the engine process, against the raw limit.

Small envelopes: a text object moved and sent with `update()` (the whole
client road: setter, the copy kept for snapshots, the wire form, the frame
write, the clear step) to a running kolvek-engine, ending with a sync so
every envelope has been taken in by the engine.  The raw limit, in the same
run: the tightest loop that serialises the same envelope and writes its
frame to a Unix socket whose peer (cat) only reads.  The client's road to
such a peer, and with frames dropped before any byte moves, show where the
time goes.  Rounds alternate; figures are medians.

Large envelope: one array object of 100 MB sent with `update()` (.npy
encoding, the frame write, the engine reading and storing it, its
acknowledgement), against writing a frame of the same size to a reading
peer; the client's part is the same update to a reading peer.
"""
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from kolvek import Context
from kolvek._engine.client import EngineConnection
from kolvek._engine.process import spawn
from kolvek._engine.protocol import HEADER as _HEADER
from kolvek.render.numpy import Numpy
from kolvek.render.text import Text
from kolvek.socket import Socket

SMALL = 20_000
ROUNDS = 7
BIG_BYTES = 100 * 1000 * 1000
BIG_ROUNDS = 5


class DropTransport:
    """Takes each frame and does nothing with it."""

    address = "nowhere"
    remote = False

    def exchange(self, payload, flags, timeout=None):
        return None


def reading_peer():
    """The address of a Unix socket whose one client is read by cat."""
    path = os.path.join(tempfile.mkdtemp(), "peer.sock")
    code = (
        "import os, socket\n"
        "s = socket.socket(socket.AF_UNIX)\n"
        f"s.bind({path!r})\n"
        "s.listen()\n"
        "print(flush=True)\n"
        "c, _ = s.accept()\n"
        "os.dup2(c.fileno(), 0)\n"
        "os.dup2(os.open(os.devnull, os.O_WRONLY), 1)\n"
        "os.execvp('cat', ['cat'])\n")
    peer = subprocess.Popen([sys.executable, "-c", code],
                            stdout=subprocess.PIPE)
    peer.stdout.readline()
    peer.stdout.close()
    return "unix:" + path, peer


def raw_socket(address):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(address[len("unix:"):])
    return sock


def small_update(text, sync=None):
    started = time.perf_counter()
    for i in range(SMALL):
        text.position(float(i), 1.0, 2.0).update()
    if sync is not None:
        sync()
    return SMALL / (time.perf_counter() - started)


def small_raw(sock, envelope):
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
    return SMALL / (time.perf_counter() - started)


def big_update(sock, data, sync=None):
    array = Numpy(sock)
    started = time.perf_counter()
    array.update(data=data)
    if sync is not None:
        sync()
    elapsed = time.perf_counter() - started
    array.delete()
    return elapsed


def big_raw(sock, payload):
    started = time.perf_counter()
    sock.sendall(_HEADER.pack(len(payload), 0))
    sock.sendall(payload)
    return time.perf_counter() - started


def send_path(engine):
    """The send-path figures: small envelopes and one 100 MB array."""
    peers = []
    try:
        raw_address, peer = reading_peer()
        peers.append(peer)
        client_address, peer = reading_peer()
        peers.append(peer)
        raw = raw_socket(raw_address)
        to_peer = Socket(EngineConnection(client_address))
        dropped = Socket(DropTransport())

        ctx = Context(engine.address)
        sync = ctx.socket.transport.sync
        text = ctx.text("bench")
        text.update()
        peer_text = Text(to_peer, "bench")
        drop_text = Text(dropped, "bench")
        # The envelope a move sends: header, one transform, the text member.
        envelope = text.proto.__deepcopy__()
        envelope.transformation["position"].y = 1.0
        envelope.transformation["position"].z = 2.0

        through, rates, peer_rates, road = [], [], [], []
        for _ in range(ROUNDS):
            through.append(small_update(text, sync))
            rates.append(small_raw(raw, envelope))
            peer_rates.append(small_update(peer_text))
            road.append(small_update(drop_text))
        t, r = statistics.median(through), statistics.median(rates)
        p, d = statistics.median(peer_rates), statistics.median(road)
        size = envelope.ByteSize() + _HEADER.size
        print(f"small envelopes ({size} bytes a frame, {SMALL} per round, "
              f"median of {ROUNDS}):")
        print(f"  Kobj.update() to the engine:   {t:10,.0f} envelopes/s "
              f"({t / r:.2f} of raw; goal: at least 0.75)")
        print(f"  raw frame writes (the limit):  {r:10,.0f} envelopes/s")
        print(f"  Kobj.update() to a reading peer: {p:8,.0f} envelopes/s "
              f"({p / r:.2f} of raw)")
        print(f"  client road alone (dropped):   {d:10,.0f} envelopes/s "
              f"({d / r:.2f} of raw)")

        data = np.random.default_rng(0).random(BIG_BYTES // 8)
        payload = bytes(BIG_BYTES)
        end_to_end, client, frame, alone = [], [], [], []
        for _ in range(BIG_ROUNDS):
            end_to_end.append(big_update(ctx.socket, data, sync))
            client.append(big_update(to_peer, data))
            frame.append(big_raw(raw, payload))
            alone.append(big_update(dropped, data))
        e, c = statistics.median(end_to_end), statistics.median(client)
        w, a = statistics.median(frame), statistics.median(alone)
        mb = BIG_BYTES / 1e6
        print(f"one {mb:.0f} MB array envelope (median of {BIG_ROUNDS}):")
        print(f"  update to acknowledgement:     {e * 1000:7.1f} ms "
              f"{mb / e / 1000:6.2f} GB/s (goal: at least 1.5 GB/s)")
        print(f"  client's part (reading peer):  {c * 1000:7.1f} ms "
              f"{c / w:6.2f} x the raw write (goal: at most 3)")
        print(f"  raw frame write:               {w * 1000:7.1f} ms "
              f"{mb / w / 1000:6.2f} GB/s")
        print(f"  client road alone (dropped):   {a * 1000:7.1f} ms "
              "(.npy encoding)")
        ctx.close()
        to_peer.close()
        raw.close()
    finally:
        for peer in peers:
            peer.kill()
            peer.wait()


def main():
    engine = spawn()
    try:
        send_path(engine)
    finally:
        engine.stop()


if __name__ == "__main__":
    main()
