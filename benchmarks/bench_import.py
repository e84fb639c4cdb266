"""Start-up cost of the package: a process that imports kolvek.render.model
against one that imports only numpy and protobuf (whole process, median of
10 runs of each, alternating)."""
import statistics
import subprocess
import sys
import time

RUNS = 10
BASE = "import numpy, google.protobuf.message"
MODEL = "import kolvek.render.model"
GOAL_MS = 60


def run_once(code):
    started = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], check=True)
    return time.perf_counter() - started


def main():
    run_once(MODEL)  # warm the file cache
    base, model = [], []
    for _ in range(RUNS):
        base.append(run_once(BASE))
        model.append(run_once(MODEL))
    b, m = statistics.median(base) * 1000, statistics.median(model) * 1000
    print(f"process start-up, median of {RUNS}:")
    print(f"  {BASE}: {b:7.1f} ms")
    print(f"  {MODEL}:             {m:7.1f} ms")
    print(f"  difference: {m - b:.1f} ms (goal: at most {GOAL_MS} ms)")


if __name__ == "__main__":
    main()
