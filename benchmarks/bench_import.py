"""Start-up cost of the package: a process that imports kolvek.render.model
against one that imports only numpy and protobuf (whole process, median of
10 runs of each, alternating).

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

RUNS = 10
BASE = "import numpy, google.protobuf.message"
MODEL = "import kolvek.render.model"
GOAL_MS = 60


def run_once(code, env):
    started = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], check=True, env=env)
    return time.perf_counter() - started


def measure(label, env):
    run_once(MODEL, env)  # warm the file cache (and the compiled modules)
    base, model = [], []
    for _ in range(RUNS):
        base.append(run_once(BASE, env))
        model.append(run_once(MODEL, env))
    b, m = statistics.median(base) * 1000, statistics.median(model) * 1000
    print(f"process start-up, {label}, median of {RUNS}:")
    print(f"  {BASE}: {b:7.1f} ms")
    print(f"  {MODEL}:             {m:7.1f} ms")
    print(f"  difference: {m - b:.1f} ms (goal: at most {GOAL_MS} ms)")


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
