"""kolvek-engine in a memory cgroup, at the budgets it derives from it.

The engine is started in a memory control group of its own (made under
the one this process is in: cgroup v2 memory.max, or v1
memory.limit_in_bytes; 600 MB by default) with no budget given, so it
takes --max-scene (half) and --max-buffered (a quarter) from the group's
limit.  Each scenario runs in a fresh engine and says whether the engine
lived through it:

- full: texts with long names (300, 1,000 and 4,000 bytes) until the scene
  refuses one; then form queries with and without subforms for them, one
  for a type of a few objects, a dump, a save and a ping;
- answered: the same with 30,000 texts of 4,000-byte names, whose
  answers and dump fit what replies may hold;
- missing: an envelope naming 34,000 missing paths of 4 KB (133 MB),
  sent three times;
- previews: a model sent 20,000 previews (1 KB node names) an envelope
  until the scene refuses one.

Per step: the answer (shortened), its time, and the group's peak memory
so far (which counts the page cache of the file a save writes: the
kernel takes that back before it kills anything).  Where no group can be made, the address-space limit is set to the
same size instead (prlimit), and the output says so.

    python benchmarks/bench_engine_cgroup.py [--engine PATH] [--limit-mb 600]
        [--scenarios full,answered,missing,previews] [--save-dir DIR]
"""
import argparse
import contextlib
import os
import resource
import signal
import socket
import struct
import subprocess
import tempfile
import time

from kolvek._engine.process import engine_binary
from kolvek.proto import kobj_wire

WANT_REPLY, CONTROL, ERROR = 0x02, 0x04, 0x08


class Group:
    """A memory cgroup of its own under this process's, or None."""

    def __init__(self, limit):
        self.path, self.version = None, None
        with open("/proc/self/cgroup") as f:
            lines = [line.strip().split(":", 2) for line in f]
        v1 = next((p for _, c, p in lines if "memory" in c.split(",")), None)
        v2 = next((p for h, c, p in lines if h == "0" and c == ""), None)
        candidates = []
        if v1 is not None:
            candidates.append(("/sys/fs/cgroup/memory" + v1, 1))
        if v2 is not None:
            for root in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
                if os.path.exists(os.path.join(root, "cgroup.controllers")):
                    candidates.append((root + v2, 2))
        for base, version in candidates:
            path = os.path.join(base.rstrip("/"), f"kolvek-bench-{os.getpid()}")
            try:
                os.mkdir(path)
            except OSError:
                continue
            try:
                name = "memory.limit_in_bytes" if version == 1 else "memory.max"
                with open(os.path.join(path, name), "w") as f:
                    f.write(str(limit))
                if version == 1 and os.path.exists(os.path.join(path, "memory.memsw.limit_in_bytes")):
                    with open(os.path.join(path, "memory.memsw.limit_in_bytes"), "w") as f:
                        f.write(str(limit))
            except OSError:
                os.rmdir(path)
                continue
            self.path, self.version = path, version
            return

    def enter(self):
        with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))

    def peak(self):
        name = "memory.max_usage_in_bytes" if self.version == 1 else "memory.peak"
        try:
            with open(os.path.join(self.path, name)) as f:
                return int(f.read())
        except OSError:
            return None

    def ooms(self):
        name = "memory.oom_control" if self.version == 1 else "memory.events"
        try:
            with open(os.path.join(self.path, name)) as f:
                for line in f:
                    key, value = line.split()
                    if key == "oom_kill":
                        return int(value)
        except OSError:
            pass
        return None

    def remove(self):
        for _ in range(50):
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.1)


class Engine:
    def __init__(self, binary, group, limit, log_path):
        self.group, self.limit = group, limit
        self.log = open(log_path, "wb")

        def place():
            if group.path:
                group.enter()
            else:
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        self.process = subprocess.Popen(
            [binary, "serve", "--exit-with-parent"], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=self.log, preexec_fn=place)
        line = self.process.stdout.readline().decode()
        assert line.startswith("listening on "), line
        self.address = line[len("listening on "):].strip()

    def alive(self):
        return self.process.poll() is None

    def end(self):
        if self.alive():
            self.process.terminate()
        self.process.wait(20)
        self.process.stdout.close()
        self.log.close()
        status = self.process.returncode
        return "lived" if status in (0, -signal.SIGTERM) else (
            f"KILLED by signal {-status}" if status < 0 else f"exited {status}")


def connect(address):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(address.removeprefix("unix:"))
    sock.settimeout(300)
    return sock


def receive(sock):
    def exactly(n):
        data = bytearray()
        while len(data) < n:
            try:
                chunk = sock.recv(min(n - len(data), 1 << 20))
            except (ConnectionResetError, socket.timeout):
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
    try:
        sock.sendall(struct.pack("<IB", len(payload), flags) + payload)
    except OSError:
        return None
    return receive(sock)


def said(reply):
    if reply is None:
        return "no answer: the connection closed"
    flags, body = reply
    if flags & ERROR:
        return "error: " + body.decode(errors="replace")[:170]
    if flags & CONTROL:
        return f"{len(body):,} bytes of text" if len(body) > 40 else body.decode(errors="replace")
    return f"answered, {len(body):,} bytes" if len(body) > 16 else "acknowledged"


def mb(n):
    return "?" if n is None else f"{n / 1e6:,.0f} MB"


def step(engine, label, run):
    started = time.monotonic()
    reply = run()
    seconds = time.monotonic() - started
    peak = engine.group.peak() if engine.group.path else None
    print(f"    {label}: [{said(reply)}] in {seconds:.2f} s; peak so far {mb(peak)}"
          f"{'' if engine.alive() else '; ENGINE GONE'}")
    return reply


def text(i, name_bytes):
    return kobj_wire.Kobj(id=i, type="Text", name=f"{i:09d}".ljust(name_bytes, "n"),
                          text={"str_text": "a text"}).SerializeToString()


def fill(sock, name_bytes, most=None):
    """Texts until the scene refuses one, or `most` of them: how many it
    took, and the refusal."""
    sync = struct.pack("<IB", 0, WANT_REPLY)
    taken = 0
    while most is None or taken < most:
        batch = b"".join(struct.pack("<IB", len(p), WANT_REPLY) + p
                         for p in (text(taken + k + 1, name_bytes) for k in range(500)))
        try:
            sock.sendall(batch + sync)
        except OSError:
            return taken, None
        for k in range(501):
            reply = receive(sock)
            if reply is None:
                return taken, None
            if reply[0] != 0:
                # The rest of the batch, and the sync, are answered too.
                for _ in range(500 - k):
                    receive(sock)
                return taken, reply
            taken += k < 500
    return taken, None


def form(subforms, type_="Text"):
    query = kobj_wire.Kobj(id=77, type="Form", name="Form_1")
    query.form.type = type_
    query.form.has_subform_data = subforms
    return query.SerializeToString()


def full(engine, name_bytes, save_dir, most=None):
    sock = connect(engine.address)
    started = time.monotonic()
    taken, refusal = fill(sock, name_bytes, most)
    peak = engine.group.peak() if engine.group.path else None
    until = f", until [{said(refusal)}]" if refusal is not None or not engine.alive() else ""
    print(f"    filled with {taken:,} texts of {name_bytes:,}-byte names in "
          f"{time.monotonic() - started:.1f} s{until}; peak so far {mb(peak)}")
    if not engine.alive():
        return
    for k in range(1, 4):  # a few panels
        ask(sock, kobj_wire.Kobj(id=10 ** 9 + k, type="Panel", name=f"p{k}").SerializeToString())
    path = os.path.join(save_dir, f"scene-{name_bytes}.klv")
    save = kobj_wire.Kobj(id=1 << 40, type="Save", name="save", filepath=[path])

    def other(command):
        with contextlib.closing(connect(engine.address)) as sock:
            return ask(sock, command, CONTROL | WANT_REPLY)

    steps = [("Form Text with subforms", lambda: ask(sock, form(True))),
             ("Form Text", lambda: ask(sock, form(False))),
             ("Form Panel with subforms", lambda: ask(sock, form(True, "Panel"))),
             ("dump", lambda: other(b"dump")),
             ("save", lambda: ask(sock, save.SerializeToString())),
             ("ping", lambda: other(b"ping"))]
    for label, run in steps:
        if not engine.alive():
            return
        step(engine, label, run)
    with contextlib.suppress(OSError):
        os.unlink(path)


def missing(engine):
    sock = connect(engine.address)
    env = kobj_wire.Kobj(id=1, type="Mesh", name="mesh")
    env.filepath.extend(f"/nowhere/{i:06d}".ljust(4000, "p") for i in range(34_000))
    payload = env.SerializeToString()
    for k in range(3):
        step(engine, f"{len(payload) / 1e6:.0f} MB of 34,000 missing paths, send {k + 1}",
             lambda: ask(sock, payload))
        if not engine.alive():
            return
    if engine.alive():
        with contextlib.closing(connect(engine.address)) as other:
            step(engine, "ping", lambda: ask(other, b"ping", CONTROL | WANT_REPLY))


def previews(engine):
    sock = connect(engine.address)
    held, reply = 0, None
    started = time.monotonic()
    while engine.alive():
        env = kobj_wire.Kobj(id=1, type="Onnx", name="model")
        for k in range(held, held + 20_000):
            env.onnx.xai_dict.add(node_name=f"{k:09d}".ljust(1024, "n"), type="gradcam",
                                  preview_data=bytes(64))
        reply = ask(sock, env.SerializeToString())
        if reply is None or reply[0] != 0:
            break
        held += 20_000
    peak = engine.group.peak() if engine.group.path else None
    print(f"    {held:,} previews taken in {time.monotonic() - started:.1f} s, then "
          f"[{said(reply)}]; peak so far {mb(peak)}")
    if engine.alive():
        with contextlib.closing(connect(engine.address)) as other:
            step(engine, "ping", lambda: ask(other, b"ping", CONTROL | WANT_REPLY))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--engine", default=None)
    parser.add_argument("--limit-mb", type=int, default=600)
    parser.add_argument("--scenarios", default="full,answered,missing,previews")
    parser.add_argument("--save-dir", default=None)
    args = parser.parse_args()
    binary = args.engine or engine_binary()
    limit = args.limit_mb * 10 ** 6
    with tempfile.TemporaryDirectory(dir=args.save_dir) as tmp:
        runs = []
        for name in args.scenarios.split(","):
            if name.startswith("full"):
                runs += [(f"full scene, names of {n:,} bytes",
                          lambda e, n=n: full(e, n, tmp)) for n in (300, 1000, 4000)]
            elif name == "answered":
                runs.append(("30,000 texts of 4,000-byte names",
                             lambda e: full(e, 4000, tmp, 30_000)))
            elif name == "missing":
                runs.append(("missing files", missing))
            elif name == "previews":
                runs.append(("previews", previews))
        for label, run in runs:
            group = Group(limit)
            how = (f"memory cgroup v{group.version} of {args.limit_mb} MB" if group.path
                   else f"no cgroup could be made: RLIMIT_AS of {args.limit_mb} MB instead")
            print(f"{label} ({how}):")
            engine = Engine(binary, group, limit, os.path.join(tmp, "engine.log"))
            try:
                run(engine)
            finally:
                ending = engine.end()
                ooms = group.ooms() if group.path else None
                print(f"    the engine {ending}"
                      + (f"; kernel OOM kills in the group: {ooms}" if ooms is not None else ""))
                if group.path:
                    group.remove()


if __name__ == "__main__":
    main()
