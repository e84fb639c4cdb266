"""Start-up cost of the package: a process that imports kolvek.render.model
against one that imports only numpy and protobuf (whole process, median of
20 runs of each, alternating); and the import alone, timed inside a process
that has imported numpy and protobuf, which the machine's load disturbs
less.

Measured twice: with compiled modules cached (in a cache of its own, outside
the source tree, filled by the warm-up run), as an installed package has
them; and with the libraries' installed caches but the package's own
modules compiled from source, as an editable checkout run with
PYTHONDONTWRITEBYTECODE=1 has them.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = 20
BASE = "import numpy, google.protobuf.message"
MODEL = "import kolvek.render.model"
GOAL_MS = 60


# The import timed inside the process, after numpy and protobuf: the
# interpreter's own start-up, which a loaded machine stretches most, stays
# out of the difference.
TIMED = ("import time; " + BASE + "; started = time.perf_counter(); "
         + MODEL + "; print(time.perf_counter() - started)")


def run_once(code, env):
    started = time.perf_counter()
    out = subprocess.run([sys.executable, "-c", code], check=True, env=env,
                         capture_output=True, text=True).stdout
    return time.perf_counter() - started, out


def measure(label, env):
    run_once(MODEL, env)  # warm the file cache (and the compiled modules)
    base, model, timed = [], [], []
    for _ in range(RUNS):
        base.append(run_once(BASE, env)[0])
        model.append(run_once(MODEL, env)[0])
        timed.append(float(run_once(TIMED, env)[1]))
    b, m = statistics.median(base) * 1000, statistics.median(model) * 1000
    t = statistics.median(timed) * 1000
    print(f"process start-up, {label}, median of {RUNS}:")
    print(f"  {BASE}: {b:7.1f} ms")
    print(f"  {MODEL}:             {m:7.1f} ms")
    print(f"  difference: {m - b:.1f} ms (goal: at most {GOAL_MS} ms)")
    print(f"  {MODEL} timed inside the process, after numpy and "
          f"protobuf: {t:.1f} ms")


def main():
    with tempfile.TemporaryDirectory() as cache:
        env = {k: v for k, v in os.environ.items()
               if k != "PYTHONDONTWRITEBYTECODE"}
        env["PYTHONPYCACHEPREFIX"] = cache
        measure("compiled modules cached", env)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPYCACHEPREFIX"}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    measure("the package compiled from source", env)


if __name__ == "__main__":
    main()
