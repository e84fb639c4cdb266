"""Time Chart.update() against building the same Chart message by hand.

Six series of 10,000 points each (x and y), every update sending.  The
socket takes the envelope and drops it, so the figure is the chart's own
work: rebuilding the series entries, the copy kept for snapshots and the
clear step.  A second figure adds the serialisation that a real socket does.
"""
import time

from kolvek.proto import chart_wire
from kolvek.render.chart import Chart

SERIES = 6
POINTS = 10_000
ROUNDS = 300


class DropSocket:
    def add_to_q(self, message, debug):
        return None


class SerialisingSocket:
    def add_to_q(self, message, debug):
        message.SerializeToString()
        return None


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
    """Best of ROUNDS for the raw build and for update(), interleaved so
    that load on the machine hits both alike."""
    series = list(chart.metrics.values())
    raw = upd = float("inf")
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        build_raw(series)
        raw = min(raw, time.perf_counter() - t0)
        for s in series:
            s._needs_update = True
        t0 = time.perf_counter()
        chart.update()
        upd = min(upd, time.perf_counter() - t0)
    return raw, upd


def main():
    raw, upd = best_times(make_chart(DropSocket()))
    raw2, ser = best_times(make_chart(SerialisingSocket()))
    raw = min(raw, raw2)
    print("Chart.update, %d series x %d points" % (SERIES, POINTS))
    print("  raw message building  %8.3f ms" % (raw * 1e3))
    print("  Chart.update()        %8.3f ms   ratio %.2fx (goal <= 2x)"
          % (upd * 1e3, upd / raw))
    print("  with serialisation    %8.3f ms   ratio %.2fx" % (ser * 1e3, ser / raw))


if __name__ == "__main__":
    main()
