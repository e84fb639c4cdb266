"""kolvek-engine under an address-space limit lower than its --max-scene.

Each engine serves with --max-scene 8G, its address space capped (soft
RLIMIT_AS) at a given size once it listens: what a container's limit
lowered after the start does.

Streams: a client sends runs of 2,000 small text objects, each run
followed by a sync, until the engine takes no more: the objects
acknowledged, how the connection ended, and (the cap lifted) how many of
the acknowledged ones the scene holds.  Then, capped again, a new client
pings, sends an object (refused while memory is short), removes ten,
wipes the scene, and sends an object again; and the size of the log.

Loads: a scene of two texts, and a file of 100 charts of a megabyte each
(250,000 floats in one series) loaded into it: the answer, and whether the
scene afterwards is the one before, as its dump shows.

    python benchmarks/bench_engine_out_of_memory.py [--engine PATH]
        [--stream-caps 120,200] [--load-caps 80,100,120]

Caps are in MB (10^6 bytes).
"""
import argparse
import contextlib
import json
import os
import resource
import socket
import struct
import subprocess
import tempfile
import time

from kolvek._engine.process import engine_binary
from kolvek.proto import kobj_wire, opcode_wire, snapshot_wire

WANT_REPLY, CONTROL, ERROR = 0x02, 0x04, 0x08


@contextlib.contextmanager
def engine(binary, log_path):
    with open(log_path, "wb") as log:
        process = subprocess.Popen(
            [binary, "serve", "--exit-with-parent", "--max-scene", "8G"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
    try:
        line = process.stdout.readline().decode()
        assert line.startswith("listening on "), line
        yield process.pid, line[len("listening on "):].strip()
    finally:
        process.terminate()
        process.wait(10)
        process.stdout.close()


def cap(pid, limit):
    resource.prlimit(pid, resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))


def connect(address):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(address.removeprefix("unix:"))
    sock.settimeout(60)
    return sock


def receive(sock):
    """(flags, payload), or None once the engine closed the connection."""
    def exactly(n):
        data = bytearray()
        while len(data) < n:
            try:
                chunk = sock.recv(n - len(data))
            except ConnectionResetError:
                return None
            if not chunk:
                return None
            data += chunk
        return bytes(data)
    head = exactly(5)
    if head is None:
        return None
    length, flags = struct.unpack("<IB", head)
    body = exactly(length)
    return None if body is None else (flags, body)


def ask(sock, payload, flags=WANT_REPLY):
    sock.sendall(struct.pack("<IB", len(payload), flags) + payload)
    return receive(sock)


def frame(payload, flags=0):
    return struct.pack("<IB", len(payload), flags) + payload


def text(i):
    return kobj_wire.Kobj(id=i, type="Text", name=f"Text_{i}",
                          text={"str_text": "a text of the scene"}).SerializeToString()


def dump(address):
    with contextlib.closing(connect(address)) as sock:
        reply = ask(sock, b"dump", CONTROL | WANT_REPLY)
    assert reply is not None and reply[0] == CONTROL, reply
    return reply[1]


def said(reply):
    if reply is None:
        return "connection closed"
    flags, body = reply
    if flags & ERROR:
        return "error: " + body.decode(errors="replace")[:150]
    return body.decode(errors="replace")[:150] if flags & CONTROL else "acknowledged"


def stream(binary, cap_mb, tmp):
    log_path = os.path.join(tmp, f"stream-{cap_mb}.log")
    with engine(binary, log_path) as (pid, address):
        cap(pid, cap_mb * 10 ** 6)
        sock = connect(address)
        acked, last, started = 0, None, time.monotonic()
        sync = frame(kobj_wire.Kobj(id=0).SerializeToString(), WANT_REPLY)
        for run in range(10_000):
            batch = b"".join(frame(text(run * 2000 + i)) for i in range(1, 2001))
            try:
                sock.sendall(batch + sync)
                last = receive(sock)
            except OSError as e:
                last = ("os", str(e))
            if last is None or last[0] != 0:
                break
            acked = (run + 1) * 2000
        after = receive(sock) if last is not None and last[0] != "os" else None
        sock.close()
        seconds = time.monotonic() - started
        with contextlib.closing(connect(address)) as other:
            ping = said(ask(other, b"ping", CONTROL | WANT_REPLY))
            added = said(ask(other, text(10 ** 9)))
            removed = sum(ask(other, kobj_wire.Kobj(id=i, opcode=opcode_wire.REMOVE)
                              .SerializeToString()) == (0, kobj_wire.Kobj(id=i)
                                                        .SerializeToString())
                          for i in range(1, 11))
        cap(pid, resource.RLIM_INFINITY)
        ids = {o["id"] for o in json.loads(dump(address))["objects"]}
        kept = len(set(range(11, acked + 1)) & ids)
        cap(pid, cap_mb * 10 ** 6)
        with contextlib.closing(connect(address)) as other:
            wiped = said(ask(other, kobj_wire.Kobj(
                id=1 << 40, type="WipeScene", name="wipe",
                wipescene={"clear": True}).SerializeToString()))
            ping_after = said(ask(other, b"ping", CONTROL | WANT_REPLY))
            added_after = said(ask(other, text(10 ** 9 + 1)))
        cap(pid, resource.RLIM_INFINITY)
        left = [o["id"] for o in json.loads(dump(address))["objects"]]
    print(f"cap {cap_mb} MB: {acked:,} acknowledged in {seconds:.1f} s; the stream ended with "
          f"[{said(last) if last and last[0] != 'os' else last}], then "
          f"[{said(after)}]; of the acknowledged (but the ten removed) the scene holds "
          f"{kept:,} of {max(acked - 10, 0):,} and {len(ids):,} objects in all")
    print(f"  a new client: ping [{ping}]; an object [{added}]; {removed} of 10 removals "
          f"acknowledged; a wipe [{wiped}], ping [{ping_after}], an object [{added_after}]: "
          f"the scene holds {left}")
    print(f"  log: {os.path.getsize(log_path):,} bytes")


def charts_file(path):
    snap = snapshot_wire.Snapshot()
    for i in range(1, 101):
        env = snap.kobj_pack.add(id=i, type="Chart", name=f"Chart_{i}")
        env.chart.metrics.add(points_y=[float(k) for k in range(250_000)])
    with open(path, "wb") as f:
        f.write(snap.SerializeToString())


def load(binary, cap_mb, path, tmp):
    log_path = os.path.join(tmp, f"load-{cap_mb}.log")
    with engine(binary, log_path) as (pid, address):
        with contextlib.closing(connect(address)) as sock:
            for i in (1, 2):
                assert ask(sock, text(i))[0] == 0
            before = dump(address)
            cap(pid, cap_mb * 10 ** 6)
            request = kobj_wire.Kobj(id=1 << 41, type="Load", name="load", filepath=[path])
            answer = said(ask(sock, request.SerializeToString()))
            cap(pid, resource.RLIM_INFINITY)
            same = dump(address) == before
            ping = said(ask(sock, b"ping", CONTROL | WANT_REPLY))
    print(f"load of 100 charts under a cap of {cap_mb} MB: [{answer[:200]}]; the scene "
          f"{'is as it was' if same else 'CHANGED'}; the same connection: ping [{ping}]")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--engine", default=None)
    parser.add_argument("--stream-caps", default="120,200")
    parser.add_argument("--load-caps", default="80,100,120")
    args = parser.parse_args()
    binary = args.engine or engine_binary()
    with tempfile.TemporaryDirectory() as tmp:
        for cap_mb in map(int, args.stream_caps.split(",")):
            stream(binary, cap_mb, tmp)
        path = os.path.join(tmp, "charts.klvx")
        charts_file(path)
        for cap_mb in map(int, args.load_caps.split(",")):
            load(binary, cap_mb, path, tmp)


if __name__ == "__main__":
    main()
