"""Peak resident memory of kolvek-engine while it dumps, loads and saves.

Dump: an engine at --max-scene 100M and --max-buffered 200M holding 1,500
text objects whose names are 20,000 control bytes each (six bytes each in
JSON): a scene of some 31 MB and a dump of some 180 MB.  One dump is asked
for and read whole; the engine's peak resident memory during it (VmHWM,
reset just before) is set against the two budgets together.

Load: at --max-scene 100M, a scene of 1 MB arrays filled to 30, 60 and 95%,
and one of 50-character texts holding 95% of as many as the scene takes,
is saved, wiped and loaded back; the peak during the load is set against
the idle engine and --max-scene.  The same file is loaded into a fresh
engine too.

Refused saves: at --max-scene 100M, the scene filled with 50-character
texts, 1 MB arrays or 300 kB arrays until it takes no more; then the most
objects whose save is still made, found by halving (objects removed or
sent again between tries): the fill from which saves are refused (a load
of them would not fit beside the scene: it holds its tables of names and
ids, and the object it parses beside its bytes).

Load CPU: the engine's CPU time (user and system, from /proc) to load a
file of 100,000 small texts into an empty scene, as the snapshot recorder
wrote files before they carried their object count and as Save writes
them; median of 5 rounds of 3 loads, the engines given taking turns.

    python benchmarks/bench_engine_files.py [--engine PATH ...] [--cpu-only]

`--engine` runs another build of the engine (an older one, to compare);
given more than once, every figure is made for each, and the load CPU
rounds alternate between them.  `--cpu-only` makes the load CPU figure
alone.
"""
import argparse
import contextlib
import os
import socket
import statistics
import struct
import subprocess
import tempfile

from kolvek._engine.process import engine_binary
from kolvek.proto import kobj_wire, opcode_wire, snapshot_wire

MB = 1 << 20
WANT_REPLY, CONTROL, ERROR = 0x02, 0x04, 0x08
LOADED = 100_000
CPU_ROUNDS = 5


@contextlib.contextmanager
def engine(binary, *args):
    process = subprocess.Popen(
        [binary, "serve", "--exit-with-parent", *args],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL)
    try:
        line = process.stdout.readline().decode()
        address = line.removeprefix("listening on ").strip()
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(address.removeprefix("unix:"))
        with contextlib.closing(sock):
            yield process.pid, sock
    finally:
        process.terminate()
        process.wait(10)
        process.stdout.close()


def receive_exactly(sock, n):
    data = bytearray(n)
    view, got = memoryview(data), 0
    while got < n:
        k = sock.recv_into(view[got:])
        if not k:
            raise ConnectionError("the engine closed the connection")
        got += k
    return bytes(data)


def ask(sock, payload, flags=WANT_REPLY):
    sock.sendall(struct.pack("<IB", len(payload), flags) + payload)
    length, got = struct.unpack("<IB", receive_exactly(sock, 5))
    return got, receive_exactly(sock, length)


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) << 10 for line in f
                    if line.startswith(key + ":"))


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def command(type_, path=None, **fields):
    env = kobj_wire.Kobj(id=1 << 40, type=type_, name=type_.lower(), **fields)
    if path is not None:
        env.filepath.append(str(path))
    return env.SerializeToString()


def dump_peak(binary):
    with engine(binary, "--max-scene", "100M", "--max-buffered", "200M") as (pid, sock):
        for i in range(1, 1501):
            env = kobj_wire.Kobj(id=i, type="Text", name="\x01" * 20_000)
            flags, text = ask(sock, env.SerializeToString())
            assert flags == 0, text
        held = status(pid, "VmRSS")
        reset_peak(pid)
        flags, text = ask(sock, b"dump", CONTROL | WANT_REPLY)
        assert not flags & ERROR, text
        peak = status(pid, "VmHWM")
    print(f"dump of 1,500 objects, {len(text) / MB:.1f} MB: resident "
          f"{held / MB:.1f} MB before, peak {peak / MB:.1f} MB during "
          f"(budgets together: 300 MB)")


def asked_in_runs(sock, payloads, run=500):
    """Each payload in a frame asking a reply, sent in runs; the number
    taken before the first refusal."""
    taken, refused = 0, False
    for at in range(0, len(payloads), run):
        part = payloads[at:at + run]
        sock.sendall(b"".join(struct.pack("<IB", len(p), WANT_REPLY) + p for p in part))
        for _ in part:
            length, flags = struct.unpack("<IB", receive_exactly(sock, 5))
            receive_exactly(sock, length)
            refused = refused or flags != 0
            taken += not refused
        if refused:
            break
    return taken


def text(i):
    return kobj_wire.Kobj(id=i, type="Text", name=f"t{i}",
                          text={"str_text": "x" * 50}).SerializeToString()


def array(size):
    def make(i):
        return kobj_wire.Kobj(id=i, type="Numpy", name=f"a{i}",
                              numpy={"np_array": [bytes(size)]}).SerializeToString()
    return make


def removal(i):
    return kobj_wire.Kobj(id=i, opcode=opcode_wire.REMOVE).SerializeToString()


def fill(sock, make, run):
    """Sends objects until the scene takes no more; how many it took (the
    one refused is not there)."""
    count = 0
    while True:
        taken = asked_in_runs(sock, [make(i) for i in range(count + 1, count + run + 1)], run)
        count += taken
        if taken < run:
            # Those after the refused one in its run may have been taken.
            asked_in_runs(sock, [removal(i) for i in range(count + 1, count + run + 1)])
            return count


def wipe():
    env = kobj_wire.Kobj(id=1 << 40, type="WipeScene", name="wipe")
    env.wipescene.clear = True
    return env.SerializeToString()


SHAPES = (("50-character texts", text, 500), ("1 MB arrays", array(MB), 1),
          ("300 kB arrays", array(300_000), 1))


def load_peaks(binary, tmp):
    path = os.path.join(tmp, "scene.klvx")
    rows = [("1 MB arrays", array(MB), percent) for percent in (30, 60, 95)]
    rows.append(("50-character texts", text, 95))
    for shape, make, percent in rows:
        with engine(binary, "--max-scene", "100M") as (pid, sock):
            idle = status(pid, "VmRSS")
            if make is text:
                # As many as 95% of those the scene takes.
                full = fill(sock, make, 500)
                count = full * percent // 100
                asked_in_runs(sock, [removal(i) for i in range(count + 1, full + 1)])
            else:
                count = percent  # of a megabyte each
                assert asked_in_runs(sock, [make(i) for i in range(1, count + 1)], 1) == count
            held = status(pid, "VmRSS")
            flags, text_ = ask(sock, command("Save", path))
            if flags != 0:
                print(f"{shape}, {count:,} of them, {percent}%: {text_.decode()[:120]}")
                continue
            ask(sock, wipe())
            reset_peak(pid)
            flags, text_ = ask(sock, command("Load", path))
            peak = status(pid, "VmHWM")
            outcome = "loaded" if flags == 0 else text_.decode()[:90]
        with engine(binary, "--max-scene", "100M") as (pid, sock):
            fresh_idle = status(pid, "VmRSS")
            reset_peak(pid)
            flags, text_ = ask(sock, command("Load", path))
            fresh = status(pid, "VmHWM")
            fresh_outcome = "loaded" if flags == 0 else text_.decode()[:90]
        print(f"{shape}, {count:,} of them, {percent}% (resident {held / MB:.1f} MB, idle "
              f"{idle / MB:.1f} MB): after a wipe {outcome}, peak {peak / MB:.1f} MB "
              f"({(peak - idle) / (100 * MB):.3f}x --max-scene over idle); in a fresh "
              f"engine {fresh_outcome}, peak {fresh / MB:.1f} MB "
              f"({(fresh - fresh_idle) / (100 * MB):.3f}x)")


def refused_saves(binary, tmp):
    path = os.path.join(tmp, "refused.klvx")
    for shape, make, run in SHAPES:
        with engine(binary, "--max-scene", "100M") as (pid, sock):
            full = fill(sock, make, run)
            count = full

            def saved_with(k):
                nonlocal count
                if k < count:
                    asked_in_runs(sock, [removal(i) for i in range(k + 1, count + 1)])
                elif k > count:
                    assert asked_in_runs(sock, [make(i) for i in range(count + 1, k + 1)],
                                         run) == k - count
                count = k
                return ask(sock, command("Save", path))[0] == 0

            if saved_with(full):
                print(f"{shape}: full at {full:,} objects; no save refused")
                continue
            made, refused = 0, full
            while refused - made > 1:
                k = (made + refused) // 2
                if saved_with(k):
                    made = k
                else:
                    refused = k
        print(f"{shape}: full at {full:,} objects; saves are refused from {refused:,} "
              f"({100 * refused / full:.1f}% of full)")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def load_cpu(binaries, tmp):
    recorded = os.path.join(tmp, "recorded.klvx")
    snap = snapshot_wire.Snapshot()
    for i in range(1, LOADED + 1):
        env = snap.kobj_pack.add(id=i, type="Text", name=f"text{i}")
        env.text.str_text = "x"
        env.transformation["position"].x = float(i)
    with open(recorded, "wb") as f:
        f.write(snap.SerializeToString())
    saved = os.path.join(tmp, "saved.klvx")
    with engine(binaries[0]) as (pid, sock):
        assert ask(sock, command("Load", recorded))[0] == 0
        assert ask(sock, command("Save", saved))[0] == 0
    files = (("without its count", recorded), ("saved, with its count", saved))
    times = {(b, name): [] for b in binaries for name, _ in files}
    for _ in range(CPU_ROUNDS):
        for binary in binaries:
            with engine(binary) as (pid, sock):
                for _ in range(3):
                    for name, path in files:
                        ask(sock, wipe())
                        before = cpu_seconds(pid)
                        flags, text_ = ask(sock, command("Load", path))
                        times[binary, name].append(cpu_seconds(pid) - before)
                        assert flags == 0, text_
    print(f"engine CPU to load {LOADED:,} small texts (median of {CPU_ROUNDS * 3}):")
    for binary in binaries:
        for name, _ in files:
            print(f"  {binary}, {name}: {statistics.median(times[binary, name]):.3f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--engine", action="append", default=None)
    parser.add_argument("--cpu-only", action="store_true")
    args = parser.parse_args()
    binaries = args.engine or [engine_binary()]
    with tempfile.TemporaryDirectory() as tmp:
        for binary in [] if args.cpu_only else binaries:
            if len(binaries) > 1:
                print(f"{binary}:")
            dump_peak(binary)
            load_peaks(binary, tmp)
            refused_saves(binary, tmp)
        load_cpu(binaries, tmp)


if __name__ == "__main__":
    main()
