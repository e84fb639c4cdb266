"""The engine's tables against ids chosen to share a slot.

A scene of N texts (all in the first one, a panel) is filled with ids
1..N and then with ids chosen against the engine's tables: multiples of
the bucket count a table of N ids had under the identity hash, ids whose
product with 0x9E3779B97F4A7C15 (the load's old id hash) is 1, 2, 3...,
and ids equal modulo 2^32.  For each: the fill, another client's form
query with child data, a third client's ping sent meanwhile, a save, the
removal of the panel (and so of every text), and a fresh engine's load
of a file of those ids.  Each chosen set's times should be about those of
ids 1..N: the figure printed is the ratio.  Last, N distinct form assets
loaded into one panel, each twice (a second load moves it last), against
the same spread over 100 panels: the times should be about equal.

    python benchmarks/bench_engine_tables.py [N] [ENGINE]
"""
import contextlib
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

from kolvek._engine.process import engine_binary
from kolvek._object_count import count_field
from kolvek.proto import kobj_wire, opcode_wire, snapshot_wire

HEADER = struct.Struct("<IB")
WANT_REPLY, CONTROL = 0x02, 0x04
PRODUCT = 0x9E3779B97F4A7C15


def identity_buckets(n):
    """The bucket count of a standard table after n ids went in one by one."""
    count, primes = 1, [13, 29, 59, 127, 257, 541, 1109, 2357, 5087, 10273, 20753,
                        42043, 85229, 172933, 351061, 712697, 1447153, 2938679]
    for p in primes:
        if n > count:
            count = p
    return count


@contextlib.contextmanager
def engine(binary):
    with tempfile.TemporaryFile() as log:
        process = subprocess.Popen([binary, "serve", "--exit-with-parent"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
        line = process.stdout.readline().decode()
        assert line.startswith("listening on "), line
        try:
            yield line[len("listening on "):].strip()[len("unix:"):]
        finally:
            process.terminate()
            process.wait(10)
            process.stdout.close()


def connect(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    sock.settimeout(3600)
    return sock


def frame(payload, flags=0):
    return HEADER.pack(len(payload), flags) + payload


def receive(sock):
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            assert chunk, "the engine closed the connection"
            data += chunk
        return data
    length, flags = HEADER.unpack(exactly(HEADER.size))
    return flags, exactly(length)


def ask(sock, payload, flags=WANT_REPLY):
    sock.sendall(frame(payload, flags))
    return receive(sock)


def text(id_, panel):
    env = kobj_wire.Kobj(id=id_, type="Text", name=f"t{id_}", text={"str_text": "x"})
    if id_ != panel:
        env.panel_id.value = panel
    return env.SerializeToString()


def pinged_while(asking, pinging, payload):
    started = time.perf_counter()
    asking.sendall(frame(payload, WANT_REPLY))
    time.sleep(0.005)  # the engine at work on it
    ping_started = time.perf_counter()
    assert ask(pinging, b"ping", CONTROL | WANT_REPLY) == (CONTROL, b"pong")
    waited = time.perf_counter() - ping_started
    flags, answer = receive(asking)
    assert flags == 0, answer
    return waited, time.perf_counter() - started


def run(binary, ids, directory):
    times = {}
    with engine(binary) as path:
        filling, asking, pinging = connect(path), connect(path), connect(path)
        started = time.perf_counter()
        for at in range(0, len(ids), 1000):
            filling.sendall(b"".join(frame(text(i, ids[0])) for i in ids[at:at + 1000]))
        assert ask(filling, b"ping", CONTROL | WANT_REPLY) == (CONTROL, b"pong")
        times["fill"] = time.perf_counter() - started
        form = kobj_wire.Kobj(id=1 << 41, type="Form")
        form.form.type = "Text"
        form.form.has_subform_data = True
        times["ping (form)"], times["form query"] = pinged_while(
            asking, pinging, form.SerializeToString())
        save = kobj_wire.Kobj(id=1 << 42, type="Save",
                              filepath=[os.path.join(directory, "scene.klvx")])
        times["ping (save)"], times["save"] = pinged_while(asking, pinging,
                                                           save.SerializeToString())
        remove = kobj_wire.Kobj(id=ids[0], type="Text", opcode=opcode_wire.REMOVE)
        started = time.perf_counter()
        assert ask(asking, remove.SerializeToString())[0] == 0
        times["removal"] = time.perf_counter() - started
        for sock in (filling, asking, pinging):
            sock.close()
    snap = snapshot_wire.Snapshot()
    for i in ids:
        snap.kobj_pack.add(id=i, type="Text", name=f"t{i}", panel_id={"value": ids[0]})
    scene = os.path.join(directory, "chosen.klvx")
    with open(scene, "wb") as f:
        f.write(count_field(len(ids)) + snap.SerializeToString())
    with engine(binary) as path:
        asking, pinging = connect(path), connect(path)
        load = kobj_wire.Kobj(id=1 << 41, type="Load", filepath=[scene])
        times["ping (load)"], times["load"] = pinged_while(asking, pinging,
                                                           load.SerializeToString())
        asking.close()
        pinging.close()
    return times


def assets(binary, n, panels):
    """N distinct form assets sent over `panels` panels, each twice: the
    time until the last is answered."""
    loads = []
    for k in range(n):
        env = kobj_wire.Kobj(id=1 << 41, type="Load", filepath=[f"forms/components/a{k:08d}.klv"])
        env.panel_id.value = k % panels + 1
        loads.append(env.SerializeToString())
    with engine(binary) as path:
        sock = connect(path)
        for p in range(1, panels + 1):
            assert ask(sock, kobj_wire.Kobj(id=p, type="Panel").SerializeToString())[0] == 0
        started = time.perf_counter()
        for _ in range(2):
            for at in range(0, n, 1000):
                sock.sendall(b"".join(frame(load) for load in loads[at:at + 1000]))
        assert ask(sock, loads[0])[0] == 0
        took = time.perf_counter() - started
        sock.close()
    return took


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    binary = sys.argv[2] if len(sys.argv) > 2 else engine_binary()
    buckets = identity_buckets(n)
    inverse = pow(PRODUCT, -1, 1 << 64)
    chosen = {
        f"multiples of {buckets}": [k * buckets for k in range(1, n + 1)],
        "one slot under the product": [
            i for i in (k * inverse % (1 << 64) for k in range(1, 4 * n)) if i < 1 << 63][:n],
        "equal modulo 2^32": [k << 32 | 7 for k in range(1, n + 1)],
    }
    with tempfile.TemporaryDirectory() as directory:
        plain = run(binary, list(range(1, n + 1)), directory)
        print(f"{n:,} texts in one panel, ids 1..N (s):")
        print("  " + "  ".join(f"{op} {t:.3f}" for op, t in plain.items()))
        for label, ids in chosen.items():
            times = run(binary, ids, directory)
            print(f"ids {label} (s, and the ratio to ids 1..N):")
            print("  " + "  ".join(f"{op} {t:.3f} ({t / plain[op]:.1f}x)"
                                   for op, t in times.items()))
    spread, one = assets(binary, n, 100), assets(binary, n, 1)
    print(f"{n:,} form assets, each loaded twice: over 100 panels {spread:.3f} s, "
          f"into one {one:.3f} s ({one / spread:.1f}x)")


if __name__ == "__main__":
    main()
