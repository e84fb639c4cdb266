"""Form answers with child data against the size of the scene.

A scene of N panels, each holding one text, is queried for its panels with
child data (one subform per panel, listing what it holds).  The time of one
answer should grow with N, not with N squared: the figure per panel stays
about flat as N doubles.  Measured against the engine process and against
the in-process double.
"""
import statistics
import time

from kolvek import Context
from kolvek._engine.process import spawn
from kolvek.render.form import Form

SIZES = (1_000, 2_000, 4_000, 8_000)
ROUNDS = 5


def build(ctx, panels):
    for i in range(panels):
        panel = ctx.panel(f"p{i}")
        panel.update()
        ctx.text(f"t{i}").send_to(panel).update()


def answer_seconds(ctx, panels):
    times = []
    for _ in range(ROUNDS):
        query = Form(ctx.socket, "Panel", get_child_data=True)
        started = time.perf_counter()
        query.update()
        assert query.get_words(timeout=60) is not None
        times.append(time.perf_counter() - started)
        assert len(query.get_subforms()) == panels
    return statistics.median(times)


def run(label, open_context):
    print(f"{label}: one Panel query with child data (median of {ROUNDS})")
    first = None
    for panels in SIZES:
        with open_context() as ctx:
            build(ctx, panels)
            seconds = answer_seconds(ctx, panels)
        per = seconds / panels * 1e6
        first = first or per
        print(f"  {panels:6,} panels, {2 * panels:6,} objects: "
              f"{seconds * 1000:9.2f} ms  {per:6.2f} us a panel "
              f"({per / first:.2f}x the smallest)")


class _Engine:
    def __enter__(self):
        self.proc = spawn()
        self.ctx = Context(self.proc.address)
        return self.ctx

    def __exit__(self, *exc):
        self.ctx.close()
        self.proc.stop()


class _Double:
    def __enter__(self):
        self.ctx = Context("local")
        return self.ctx

    def __exit__(self, *exc):
        self.ctx.close()


def main():
    run("engine process", _Engine)
    run("in-process double", _Double)


if __name__ == "__main__":
    main()
