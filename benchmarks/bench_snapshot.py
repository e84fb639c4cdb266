"""The cost of keeping what the engine holds for each object, per send.

Every send hands its wire form to the object's record (`kolvek._held`),
which folds the sends later. Small envelopes: a text moved and sent with
`update()`, to a transport that drops each frame (the client road alone) and
to a running kolvek-engine (ending with a sync); a text given a new number
each send; a chart of 200 points sent whole each time, as a training board
does. Each against the same loop with the record's `sent` and `moved`
replaced by no-ops (as before it existed), in many short alternating rounds
of the same run (the machine's load varies); figures are medians. Last, the
time a capture takes after the loops.
"""
import statistics
import time

from kolvek import Context
from kolvek._engine.process import spawn
from kolvek._held import Held
from kolvek.render.chart import Chart
from kolvek.render.text import Text
from kolvek.snapshot import Snapshot
from kolvek.socket import Socket

SMALL = 5_000
CHART = 500
ROUNDS = 101


class DropTransport:
    address = "nowhere"
    remote = False

    def exchange(self, payload, flags, timeout=None):
        return None


def moves(text, count, sync=None):
    started = time.perf_counter()
    for i in range(count):
        text.position(float(i), 1.0, 2.0).update()
    if sync is not None:
        sync()
    return count / (time.perf_counter() - started)


def relabels(text, count):
    started = time.perf_counter()
    for i in range(count):
        text.text(float(i)).update()
    return count / (time.perf_counter() - started)


def chart_sends(chart, series, count):
    started = time.perf_counter()
    for i in range(count):
        series._needs_update = True
        chart.update()
    return count / (time.perf_counter() - started)


def compare(label, loop):
    recorded, bare = [], []
    sent, moved = Held.sent, Held.moved
    for _ in range(ROUNDS):
        recorded.append(loop())
        Held.sent = lambda self, data, aside=None, packed=None: None
        Held.moved = lambda self, message, transforms: None
        try:
            bare.append(loop())
        finally:
            Held.sent, Held.moved = sent, moved
    r, b = statistics.median(recorded), statistics.median(bare)
    print(f"  {label:34s} {b:10,.0f} -> {r:10,.0f} sends/s ({r / b - 1:+.1%})")


def main():
    print(f"sends per second, not recorded -> recorded (median of {ROUNDS}):")
    dropped = Socket(DropTransport())
    text = Text(dropped, "bench")
    compare("text moves, frames dropped", lambda: moves(text, SMALL))

    compare("text relabelled, frames dropped",
            lambda: relabels(text, SMALL))

    chart = Chart(dropped, "loss", [0, 1], [0, 1])
    series = chart.metric(x=[i / 200 for i in range(200)],
                          y=[1 / (i + 1) for i in range(200)], label="loss")
    compare("200-point chart, frames dropped",
            lambda: chart_sends(chart, series, CHART))

    with spawn() as engine:
        ctx = Context(engine.address)
        moved = ctx.text("bench")
        sync = ctx.socket.transport.sync
        compare("text moves, to the engine",
                lambda: moves(moved, SMALL, sync))
        started = time.perf_counter()
        Snapshot(None).capture({1: moved, 2: text, 3: chart})
        print(f"capture of the three after the loops: "
              f"{(time.perf_counter() - started) * 1000:.2f} ms")
        ctx.close()

    # A removal folds every record with sends waiting first: its cost
    # should grow with their number, not with its square.
    print("first removal after N texts sent (records waiting to fold):")
    for count in (10_000, 40_000):
        with spawn() as engine:
            ctx = Context(engine.address)
            texts = [ctx.text(str(i)).update() for i in range(count)]
            started = time.perf_counter()
            texts[0].delete()
            print(f"  {count:>6}: {time.perf_counter() - started:.2f} s")
            ctx.close()


if __name__ == "__main__":
    main()
