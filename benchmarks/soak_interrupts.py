"""Soak: scripts that catch Ctrl-Cs during large array updates.

Each run is a script of its own on one engine process: it updates a
`Numpy` object with a large array again and again, is sent SIGINT at a
random moment (several times), catches each KeyboardInterrupt, and checks
that what the engine holds for the object agrees with what a snapshot
records (one array, the one sent last), then ends at once, as a script
that caught Ctrl-C and finished would.  Reported: how many runs exited 0
(a copy thread still running at exit aborts the process), how many
interrupts left the engine and the record apart, and the size of the
frames at every check.

    python benchmarks/soak_interrupts.py [RUNS] [MB] [INTERRUPTS]

(defaults: 20 runs of 100 MB, 3 interrupts each)
"""
import collections
import subprocess
import sys
import tempfile
import textwrap

from kolvek._engine.process import spawn

SCRIPT = textwrap.dedent("""
    import os, random, signal, sys, threading
    import numpy as np
    import kolvek
    from kolvek.render.numpy import Numpy
    from kolvek.save import Save
    from kolvek.snapshot import Snapshot
    from kolvek.proto import snapshot_wire

    address, seed, size, rounds, scratch = sys.argv[1:]
    ctx = kolvek.Context(address)
    array = np.ones(int(size) << 20, np.uint8)
    obj = Numpy(ctx.socket)
    rng = random.Random(int(seed))

    def engine_arrays():
        path = os.path.join(scratch, f"engine-{seed}.klvx")
        Save(ctx.socket, path)
        with open(path, "rb") as f:
            pack = snapshot_wire.Snapshot.FromString(f.read()).kobj_pack
        return [list(e.numpy.np_array) for e in pack
                if e.name == obj.get_name()][0]

    for _ in range(int(rounds)):
        timer = threading.Timer(rng.uniform(0.001, 0.2), os.kill,
                                (os.getpid(), signal.SIGINT))
        try:
            timer.start()
            while True:
                obj.update(data=array)
        except KeyboardInterrupt:
            pass
        timer.join()
        held = engine_arrays()
        recorder = Snapshot(None)
        recorder.capture(ctx.objects)
        recorded = [list(e.numpy.np_array) for e in recorder.proto.kobj_pack
                    if e.name == obj.get_name()][0]
        print("arrays", len(held), "agree" if held == recorded else "apart",
              flush=True)
    obj.delete()  # the engine serves every run: it keeps none of them
""")


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    engine = spawn()
    codes = collections.Counter()
    checks = collections.Counter()
    try:
        with tempfile.TemporaryDirectory() as scratch:
            for seed in range(runs):
                done = subprocess.run(
                    [sys.executable, "-c", SCRIPT, engine.address, str(seed),
                     str(size), str(rounds), scratch],
                    capture_output=True, text=True, timeout=600)
                codes[done.returncode] += 1
                for line in done.stdout.splitlines():
                    checks[line] += 1
                if done.returncode:
                    print(f"run {seed}: exit {done.returncode}: "
                          f"{done.stderr.strip()[-300:]}")
    finally:
        engine.stop()
    print(f"{runs} runs of {size} MB updates, {rounds} Ctrl-Cs each:")
    print("  exit statuses:", dict(codes))
    print("  after each Ctrl-C (engine arrays, engine against record):",
          dict(checks))


if __name__ == "__main__":
    main()
