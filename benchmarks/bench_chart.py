"""Time Chart.update() against building the same Chart message by hand.

Six series of 10,000 points each (x and y), every update sending.  The
socket takes the envelope's wire form, as the engine's socket does, and
drops it, so the figure is the chart's own work: rebuilding the series
entries, the wire form (made once, and kept for snapshots) and the clear
step.  The reference builds the message by hand and serialises it once.

A 1M-point series: `append_values(y=array)` and `update()` of a chart
sent to a running kolvek-engine (ending with a sync, so the engine has
taken the frame in), against writing a frame of the same size to a
draining peer (see bench_engine), rounds alternating, medians; the client
and the receivers on the CPUs bench_engine gives them.  The series is
given as float64 and as float32; either is copied to float32 as the frame
is written.  Where the time goes: the float64 to float32 copy alone (into
a buffer used before), that copy followed by the raw write of what it
made, and the chart's own frame written raw to the engine, ending with a
sync (the engine's reading and storing of it).
"""
import statistics
import time

import numpy as np

from kolvek import _array_codec
from kolvek.proto import chart_wire, kobj_wire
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


BIG_POINTS = 1_000_000
BIG_ROUNDS = 31


def big_series(engine):
    import bench_engine as be
    from kolvek import Context
    from kolvek._engine.client import EngineConnection
    from kolvek._held import Held
    from kolvek.socket import Socket

    peers = []
    client_cpus, receiver_cpus = be._placement()
    before = be.os.sched_getaffinity(0)

    def peer():
        address, process = be.draining_peer()
        peers.append(process)
        be._pinned(process.pid, receiver_cpus)
        return address

    be._pinned(0, client_cpus)
    be._pinned(engine.pid, receiver_cpus)
    try:
        ctx = Context(engine.address)
        sync = ctx.socket.transport.sync
        chart = ctx.chart("bench", domain=[0, BIG_POINTS])
        series = chart.metric(label="loss")
        drained = Chart(Socket(EngineConnection(peer())), title="bench")
        drained_series = drained.metric(label="loss")
        wide = be.raw_socket(peer(), be.SEND_BUFFER)
        plain = be.raw_socket(peer())
        raw_engine = be.raw_socket(engine.address, be.SEND_BUFFER)
        values = np.random.default_rng(0).random(BIG_POINTS)
        single = values.astype(np.float32)
        made = np.empty(BIG_POINTS, dtype="<f4")

        def update(chart, series, data, sync=None):
            started = time.perf_counter()
            series.append_values(y=data)
            chart.update()
            if sync is not None:
                sync()
            return time.perf_counter() - started

        def converted():
            started = time.perf_counter()
            _array_codec.FloatCopy(made, values).join()
            return time.perf_counter() - started

        def converted_then_written():
            started = time.perf_counter()
            _array_codec.FloatCopy(made, values).join()
            be.big_raw(wide, made)
            return time.perf_counter() - started

        def written_to_engine():
            started = time.perf_counter()
            be.big_raw(raw_engine, own_frame)
            be._raw_sync(raw_engine)
            return time.perf_counter() - started

        update(chart, series, values, sync)
        frame_size = chart.copy.ByteSize()
        payload = bytes(frame_size)
        # The chart's own envelope, as an object of its own: the live
        # chart's record stays what the engine holds of it.
        twin = kobj_wire.Kobj.FromString(chart.copy.SerializeToString())
        twin.id = (1 << 62) + 1
        own_frame = twin.SerializeToString()
        doubles, singles, client, unrecorded, raw = [], [], [], [], []
        faults, conversion, serial, engine_raw = [], [], [], []
        recorded = Held.sent
        for _ in range(BIG_ROUNDS):
            counted = be.minor_faults()
            doubles.append(update(chart, series, values, sync))
            faults.append(be.minor_faults() - counted)
            raw.append(min(be.big_raw(plain, payload),
                           be.big_raw(wide, payload)))
            singles.append(update(chart, series, single, sync))
            client.append(update(drained, drained_series, values))
            # Where the time goes: the same with the client's record of
            # what the engine holds (kept for snapshots) not written.
            Held.sent = lambda *args: None
            try:
                unrecorded.append(update(drained, drained_series, values))
            finally:
                Held.sent = recorded
        # Apart, after: each leaves the caches and the engine as the
        # rounds above do not.
        for _ in range(BIG_ROUNDS):
            conversion.append(converted())
            serial.append(converted_then_written())
            engine_raw.append(written_to_engine())
        w = statistics.median(raw)
        print(f"one {BIG_POINTS:,}-point series update ({frame_size / 1e6:.1f}"
              f" MB frame; median of {BIG_ROUNDS}; ms and the ratio to the "
              "raw write of the frame):")
        for label, times, goal in (
                ("float64 array, update to sync:", doubles,
                 "(goal: at most 2.0)"),
                ("float32 array, update to sync:", singles, ""),
                ("client's part (draining peer):", client, ""),
                ("  the same, the record not written:", unrecorded, ""),
                ("raw frame write (the limit):", raw, ""),
                ("float64 to float32 copy alone:", conversion, ""),
                ("  the copy, then its raw write:", serial, ""),
                ("the frame written raw to the engine:", engine_raw,
                 "(ending with a sync)")):
            m = statistics.median(times)
            be._ratio_line(label, m * 1000, "ms", m / w, goal)
        print(f"  minor page faults per float64 update: median "
              f"{statistics.median(faults):.0f}, most {max(faults)}")
        ctx.close()
        wide.close()
        plain.close()
        raw_engine.close()
    finally:
        for process in peers:
            process.kill()
            process.wait()
        be.os.sched_setaffinity(0, before)


def main():
    from kolvek._engine.process import spawn

    engine = spawn()
    try:
        big_series(engine)
    finally:
        engine.stop()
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
