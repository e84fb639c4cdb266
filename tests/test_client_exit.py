"""Scripts that end while the package works: daemon threads still sending,
a Ctrl-C caught during a large update, atexit handlers that use the
bundled engine, a live context under -X dev, asyncio.run.  Each must exit
as it chose, with nothing on standard error, and leave no engine behind."""
import os
import random
import subprocess
import sys
import textwrap
import time

import pytest


def run(script, *args, dev=False, timeout=120):
    env = dict(os.environ)
    env.pop("KOLVEK_ENGINE", None)  # the bundled engine
    command = [sys.executable] + (["-X", "dev"] if dev else []) + [
        "-c", textwrap.dedent(script), *map(str, args)]
    return subprocess.run(command, capture_output=True, text=True,
                          timeout=timeout, env=env)


def assert_gone(pid):
    """The bundled engine `pid` was stopped with the script."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    pytest.fail(f"engine {pid} outlived its script")


def assert_quiet(script, *expected):
    assert script.returncode == 0, script.stderr[-3000:]
    assert script.stderr == ""
    lines = [line for line in script.stdout.split("\n")
             if not line.startswith("Saving ")]
    assert lines[:len(expected)] == list(expected), script.stdout
    assert_gone(int(lines[len(expected)]))


# A daemon thread sends in a loop as the script ends.
DAEMON = """
    import sys, threading, time
    import numpy as np
    import kolvek
    from kolvek._engine import process
    from kolvek.render.numpy import Numpy
    ctx = kolvek.Context()
    kind = sys.argv[1]
    def loop():
        if kind == "array":
            data = np.ones(24 << 20, np.uint8)
            obj = Numpy(ctx.socket)
            while True:
                obj.update(data=data)
        else:
            values = np.linspace(0, 1, 1 << 20)
            chart = ctx.chart("c")
            series = chart.metric(label="s")
            while True:
                series.append_values(y=values)
                chart.update()
    threading.Thread(target=loop, daemon=True).start()
    time.sleep(float(sys.argv[2]))
    print("end")
    print(process._embedded.pid, flush=True)
"""


@pytest.mark.parametrize("kind", ["array", "chart"])
def test_a_daemon_thread_sending_as_the_script_ends(kind):
    rng = random.Random(45)
    for _ in range(10):
        assert_quiet(run(DAEMON, kind, rng.uniform(0.05, 0.6)), "end")


# A Ctrl-C caught during a 100 MB update, a daemon thread still alive.
CAUGHT = """
    import os, signal, sys, threading, time
    import numpy as np
    import kolvek
    from kolvek._engine import process
    from kolvek.render.numpy import Numpy
    ctx = kolvek.Context()
    small = np.ones(1 << 20, np.uint8)
    def loop():
        obj = Numpy(ctx.socket)
        while True:
            obj.update(data=small)
            time.sleep(0.001)
    threading.Thread(target=loop, daemon=True).start()
    data = np.ones(100 << 20, np.uint8)
    obj = Numpy(ctx.socket)
    timer = threading.Timer(float(sys.argv[1]), os.kill,
                            (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        for _ in range(100):
            obj.update(data=data)
    except KeyboardInterrupt:
        print("caught")
    print(process._embedded.pid, flush=True)
"""


def test_a_ctrl_c_caught_during_a_large_update_with_a_daemon_thread():
    rng = random.Random(46)
    for _ in range(4):
        assert_quiet(run(CAUGHT, rng.uniform(0.005, 0.1)), "caught")


# An atexit handler registered before the first Context() uses the bundled
# engine: it runs before the engine stops.  It replays a capture into a
# fresh engine and compares it with the engine's dump.
ATEXIT = """
    import atexit, json
    def compare():
        from kolvek._engine.process import spawn
        from kolvek.snapshot import Snapshot
        text.position(1, 2, 3).update()
        recorder = Snapshot(None)
        recorder.capture(ctx.objects)
        recorder.serialize(sys.argv[1])
        fresh = spawn()
        other = kolvek.Context(fresh.address)
        other.load(sys.argv[1] + ".klvx")
        def scene(context):
            dump = json.loads(context.socket.control("dump"))["objects"]
            return sorted((o["type"], o["name"], o["transforms"],
                           o["assets"]) for o in dump)
        print("agree" if scene(ctx) == scene(other) else "differ")
        fresh.stop()
        print(process._embedded.pid, flush=True)
    atexit.register(compare)
    import sys
    import kolvek
    from kolvek._engine import process
    ctx = kolvek.Context()
    panel = ctx.panel("p").update()
    text = ctx.text("t").send_to(panel).update()
    print("end", flush=True)
"""


def test_an_atexit_handler_registered_first_finds_the_engine(tmp_path):
    assert_quiet(run(ATEXIT, tmp_path / "capture", dev=True),
                 "end", "agree")


LIVE = """
    import kolvek
    from kolvek._engine import process
    ctx = kolvek.Context()
    ctx.text("left open").update()
    print(process._embedded.pid, flush=True)
"""


def test_a_live_context_at_exit_under_dev_mode():
    assert_quiet(run(LIVE, dev=True))


# Ctrl-C under asyncio.run with a Context made first: asyncio's own
# handling (a first Ctrl-C cancels the main task, which may end cleanly).
ASYNC = """
    import asyncio, os, signal, threading
    import kolvek
    from kolvek._engine import process
    ctx = kolvek.Context()
    async def work(text):
        for i in range(10 ** 6):
            text.position(i, 0, 0).update()
            await asyncio.sleep(0)
    async def main():
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        tasks = [asyncio.create_task(work(ctx.text(str(k))))
                 for k in range(3)]
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            return "stopped cleanly"
    print(asyncio.run(main()))
    print(process._embedded.pid, flush=True)
"""


def test_asyncio_run_keeps_its_ctrl_c_handling():
    for _ in range(3):
        assert_quiet(run(ASYNC), "stopped cleanly")
