"""Soak: storms of raising alarms over small operations, many checks.

A repeating 300 µs alarm whose handler raises runs over one kind of work
(the storm cases of tests/test_handler_calls.py: moves, charts, deletes,
images, wipes) for `SECONDS` at a time, each exception caught and the work
taken up again; after each storm the context's objects are captured,
replayed into a second engine and compared with what the first holds (as
tests/test_interrupted_operations.py does).  Reported per kind: how many
checks disagreed, the time taken, the slowest storm-and-check, and how
many objects the context lists at the end.  A check that takes longer
than a minute dumps every thread's stack (a wait that never ends).

    python benchmarks/soak_storms.py [CHECKS] [KIND ...] [--seconds S]

(defaults: 1,000 checks of each kind, storms of 0.01 s)
"""
import argparse
import contextlib
import faulthandler
import io
import os
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "tests"))

import test_handler_calls as storms  # noqa: E402
from kolvek import Context  # noqa: E402
from kolvek._engine.process import spawn  # noqa: E402
from test_interrupted_operations import assert_agrees  # noqa: E402

KINDS = ("moves", "charts", "deletes", "images", "wipes")


def soak(kind, checks, seconds):
    engines = [spawn(), spawn()]
    ctx, replay = [Context(engine.address) for engine in engines]
    work = storms._storm_works(ctx)[kind]
    scratch = pathlib.Path(tempfile.mkdtemp())
    apart = 0
    slowest = 0.0
    started = time.monotonic()
    try:
        for check in range(checks):
            faulthandler.dump_traceback_later(60, repeat=True)
            begun = time.monotonic()
            storms.weather(work, seconds)
            try:
                # Without the capture's "Saving ..." line for every check.
                with contextlib.redirect_stdout(io.StringIO()):
                    assert_agrees(ctx, replay, scratch)
            except AssertionError as error:
                apart += 1
                print(f"  {kind} check {check}: apart: {str(error)[:300]}",
                      flush=True)
                # On from an empty scene.
                ctx.close()
                ctx = Context(engines[0].address)
                ctx.wipe_scene()
                work = storms._storm_works(ctx)[kind]
            slowest = max(slowest, time.monotonic() - begun)
            faulthandler.cancel_dump_traceback_later()
        listed = len(ctx.objects)
    finally:
        for each in (ctx, replay):
            each.close()
        for engine in engines:
            engine.stop()
    print(f"{kind:8s} {apart} of {checks} checks apart, "
          f"{time.monotonic() - started:.0f} s, slowest check "
          f"{slowest:.2f} s, {listed} objects listed", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("checks", nargs="?", type=int, default=1000)
    parser.add_argument("kinds", nargs="*", default=list(KINDS))
    parser.add_argument("--seconds", type=float, default=0.01)
    args = parser.parse_args()
    for kind in args.kinds:
        soak(kind, args.checks, args.seconds)


if __name__ == "__main__":
    main()
