"""Time Chart.update() against building the same Chart message by hand.

Six series of 10,000 points each (x and y), every update sending.  The
socket takes the envelope's wire form, as the engine's socket does, and
drops it, so the figure is the chart's own work: rebuilding the series
entries, the wire form (made once, and kept for snapshots) and the clear
step.  The reference builds the message by hand and serialises it once.
"""
import time

from kolvek.proto import chart_wire
from kolvek.render.chart import Chart

SERIES = 6
POINTS = 10_000
ROUNDS = 300


class DropSocket:
    """Takes the wire form the chart made, as a real socket does."""

    def add_to_q(self, message, debug=False, payload=None):
        assert payload is not None
        return None

    add_to_q.takes_payload = True


def make_chart(socket):
    chart = Chart(socket, title="bench", data_domain=[0.0, float(POINTS)],
                  data_range=[0.0, 1.0])
    for k in range(SERIES):
        s = chart.metric(x=[float(i) for i in range(POINTS)],
                         label="s%d" % k)
        s.append_values(y=[(i * (k + 1)) % 97 / 97.0 for i in range(POINTS)])
        if k % 2:
            s.set_color(0.2, 0.4, 0.6)
    return chart


def build_raw(series):
    msg = chart_wire.Chart()
    msg.title = "bench"
    msg.visual_type = "Line"
    msg.domain.min = 0.0
    msg.domain.max = float(POINTS)
    msg.range.min = 0.0
    msg.range.max = 1.0
    for s in series:
        e = msg.metrics.add()
        e.points_x.extend(s.points_X)
        e.points_y.extend(s.points_Y)
        e.points_z.extend(s.points_Z)
        e.attributes.extend(s.attributes)
        e.label = s.label
        if s.has_color is True:
            e.color.vector.x = s.r
            e.color.vector.y = s.g
            e.color.vector.z = s.b
        else:
            e.color.random_color = True
    return msg


def best_times(chart):
    """Best of ROUNDS for the raw build, the raw build serialised and
    update(), interleaved so that load on the machine hits all alike."""
    series = list(chart.metrics.values())
    raw = wire = upd = float("inf")
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        build_raw(series)
        raw = min(raw, time.perf_counter() - t0)
        t0 = time.perf_counter()
        build_raw(series).SerializeToString()
        wire = min(wire, time.perf_counter() - t0)
        for s in series:
            s._needs_update = True
        t0 = time.perf_counter()
        chart.update()
        upd = min(upd, time.perf_counter() - t0)
    return raw, wire, upd


def main():
    raw, wire, upd = best_times(make_chart(DropSocket()))
    print("Chart.update, %d series x %d points (best of %d)"
          % (SERIES, POINTS, ROUNDS))
    print("  raw message building       %8.3f ms" % (raw * 1e3))
    print("  raw building, serialised   %8.3f ms" % (wire * 1e3))
    print("  Chart.update()             %8.3f ms   ratio %.2fx to the "
          "serialised raw build (goal <= 2x), %.2fx to building alone"
          % (upd * 1e3, upd / wire, upd / raw))


if __name__ == "__main__":
    main()
