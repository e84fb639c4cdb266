"""Times np_to_binary against numpy.save into a BytesIO.

Cases: a 64x64 float32 image, a 1 MB and a 100 MB float32 array, plus a
non-contiguous slice of the 1 MB one.  Prints the best and median time per
call of each and the speed-up (numpy.save time / np_to_binary time).
Goals: at least 5x on the small image, at least 3x at 1 MB and above.
"""
import io
import statistics
import time

import numpy as np

from kolvek.array_codec import np_to_binary


def numpy_save(array):
    stream = io.BytesIO()
    np.save(stream, array, allow_pickle=False)
    stream.seek(0)
    return stream


def timings(fn, array, budget):
    """Per-call times in seconds, in rounds sized to fill about `budget` s."""
    fn(array)  # warm up
    start = time.perf_counter()
    fn(array)
    once = max(time.perf_counter() - start, 1e-7)
    loops = max(1, int(0.02 / once))          # about 20 ms per round
    rounds = max(5, min(200, int(budget / (once * loops))))
    results = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(loops):
            fn(array)
        results.append((time.perf_counter() - start) / loops)
    return results


def fmt(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds / 1e-9:8.0f} ns"


def main():
    rng = np.random.default_rng(0)
    mb = 1 << 20
    cases = [
        ("64x64 float32 image", rng.random((64, 64), dtype=np.float32), 5.0),
        ("1 MB float32", rng.random(mb // 4, dtype=np.float32), 5.0),
        ("100 MB float32", rng.random(100 * mb // 4, dtype=np.float32), 20.0),
        ("1 MB float32, every 2nd column",
         rng.random((512, 1024), dtype=np.float32)[:, ::2], 5.0),
    ]
    goals = {"64x64 float32 image": 5.0, "1 MB float32": 3.0,
             "100 MB float32": 3.0}
    print(f"numpy {np.__version__}")
    print(f"{'case':34} {'np.save best':>13} {'median':>11}"
          f" {'np_to_binary best':>18} {'median':>11} {'speed-up':>9} {'goal':>6}")
    for name, array, budget in cases:
        assert np_to_binary(array).getvalue() == numpy_save(array).getvalue()
        ref = timings(numpy_save, array, budget / 2)
        ours = timings(np_to_binary, array, budget / 2)
        ratio = statistics.median(ref) / statistics.median(ours)
        goal = goals.get(name)
        mark = "" if goal is None else f"{goal:.0f}x " + ("ok" if ratio >= goal else "MISSED")
        print(f"{name:34} {fmt(min(ref)):>13} {fmt(statistics.median(ref)):>11}"
              f" {fmt(min(ours)):>18} {fmt(statistics.median(ours)):>11}"
              f" {ratio:8.1f}x {mark}")


if __name__ == "__main__":
    main()
