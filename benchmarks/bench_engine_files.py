"""Peak resident memory of kolvek-engine while it dumps, loads and saves.

Dump: an engine at --max-scene 100M and --max-buffered 200M holding 1,500
text objects whose names are 20,000 control bytes each (six bytes each in
JSON): a scene of some 31 MB and a dump of some 180 MB.  One dump is asked
for and read whole; the engine's peak resident memory during it (VmHWM,
reset just before) is set against the two budgets together.

Load: at --max-scene 100M, a scene of 1 MB arrays filled to 30, 60 and 95%
is saved, wiped and loaded back; the peak during the load is set against
--max-scene.  The same file is loaded into a fresh engine too.

Small objects: at --max-scene 100M, texts of 50 characters are sent until
the scene is full, a save tried every 2,500: the fill at which saves are
first refused (a load of them would not fit: it holds the names taken, the
new ids and its answer's table beside the scene).

    python benchmarks/bench_engine_files.py [--engine PATH]

`--engine` runs another build of the engine (an older one, to compare).
"""
import argparse
import contextlib
import os
import socket
import struct
import subprocess
import tempfile

from kolvek._engine.process import engine_binary
from kolvek.proto import kobj_wire

MB = 1 << 20
WANT_REPLY, CONTROL, ERROR = 0x02, 0x04, 0x08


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


def load_peaks(binary, tmp):
    path = os.path.join(tmp, "scene.klvx")
    wipe = kobj_wire.Kobj(id=1 << 40, type="WipeScene", name="wipe")
    wipe.wipescene.clear = True
    for percent in (30, 60, 95):
        with engine(binary, "--max-scene", "100M") as (pid, sock):
            for i in range(1, percent + 1):
                env = kobj_wire.Kobj(id=i, type="Numpy", name=f"a{i}",
                                     numpy={"np_array": [bytes(MB)]})
                flags, text = ask(sock, env.SerializeToString())
                assert flags == 0, text
            held = status(pid, "VmRSS")
            flags, text = ask(sock, command("Save", path))
            ask(sock, wipe.SerializeToString())
            reset_peak(pid)
            flags, text = ask(sock, command("Load", path))
            peak = status(pid, "VmHWM")
            outcome = "loaded" if flags == 0 else text.decode()[:90]
        with engine(binary, "--max-scene", "100M") as (pid, sock):
            reset_peak(pid)
            flags, text = ask(sock, command("Load", path))
            fresh = status(pid, "VmHWM")
            fresh_outcome = "loaded" if flags == 0 else text.decode()[:90]
        print(f"{percent}% of --max-scene 100M (resident {held / MB:.1f} MB): "
              f"after a wipe {outcome}, peak {peak / MB:.1f} MB; in a fresh "
              f"engine {fresh_outcome}, peak {fresh / MB:.1f} MB")


def small_objects(binary, tmp):
    path = os.path.join(tmp, "texts.klvx")
    with engine(binary, "--max-scene", "100M") as (pid, sock):
        count, refused = 0, None
        while True:
            env = kobj_wire.Kobj(id=count + 1, type="Text", name=f"t{count + 1}",
                                 text={"str_text": "x" * 50})
            if ask(sock, env.SerializeToString())[0] != 0:
                break
            count += 1
            if refused is None and count % 2500 == 0:
                if ask(sock, command("Save", path))[0] != 0:
                    refused = count
    if refused is None:
        print(f"texts: the scene is full at {count:,} objects; no save refused")
    else:
        print(f"texts: the scene is full at {count:,} objects; saves are refused "
              f"from {refused:,} ({100 * refused / count:.0f}% of full)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--engine", default=None)
    binary = parser.parse_args().engine or engine_binary()
    dump_peak(binary)
    with tempfile.TemporaryDirectory() as tmp:
        load_peaks(binary, tmp)
        small_objects(binary, tmp)


if __name__ == "__main__":
    main()
