"""The client as scripts really run it: interrupted from a terminal or a
notebook kernel, shared by threads, inherited by forked children, and told
about what went wrong in words that fit what happened."""
import io
import json
import os
import pty
import random
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from kolvek import Context, _step
from kolvek._engine import client
from kolvek._engine.client import EngineConnection
from kolvek._engine.process import spawn
from kolvek._engine.protocol import HEADER, HEADER_SIZE
from kolvek.proto import kobj_wire
from kolvek.render.dial import Dial
from kolvek.render.form import Form
from kolvek.render.numpy import Numpy
from kolvek.render.text import Text
from kolvek.socket import Socket

from test_engine_client import Peer, ctrl_c


@pytest.fixture
def engine():
    proc = spawn()
    yield proc
    proc.stop()


def dump(ctx):
    return json.loads(ctx.socket.control("dump"))


def names(ctx):
    return [o["name"] for o in dump(ctx)["objects"]]


# -- Ctrl-C from a terminal or a kernel ----------------------------------------

# Moves a text until interrupted, then goes on with the same context; at
# the end, with the engine killed, a call says what a new Context() does.
INTERRUPTED_SCRIPT = textwrap.dedent("""
    import json, os, signal, time
    import kolvek
    from kolvek._engine import process
    ctx = kolvek.Context()
    engine = process.embedded_engine()
    ctx.text("before").update()
    moving = ctx.text("moving")
    print("ready", engine.pid, flush=True)
    try:
        step = 0
        while True:
            moving.position(float(step), 0.0, 0.0).update()
            step += 1
            time.sleep(0.001)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    ctx.text("after").update()
    scene = json.loads(ctx.socket.control("dump"))["objects"]
    print("scene", json.dumps([o["payload"] for o in scene]), flush=True)
    os.kill(engine.pid, signal.SIGKILL)
    engine.process.wait()
    try:
        ctx.text("late").update()
    except ConnectionError as exc:
        print("error", exc, flush=True)
    fresh = kolvek.Context()
    print("fresh", len(json.loads(fresh.socket.control("dump"))["objects"]),
          flush=True)
""")


def _script_env():
    env = dict(os.environ)
    env.pop("KOLVEK_ENGINE", None)  # the bundled engine
    return env


def _check_interrupted_output(lines):
    assert "interrupted" in lines, lines
    scene = next(line for line in lines if line.startswith("scene "))
    payloads = json.loads(scene[len("scene "):])
    assert len(payloads) == 3
    for payload, text in zip(payloads, ["before", "moving", "after"]):
        assert text in payload, payloads
    error = next(line for line in lines if line.startswith("error "))
    assert "is gone" in error and "a new Context() starts a fresh engine" in error
    assert "fresh 0" in lines


def test_ctrl_c_to_the_scripts_process_group_leaves_the_engine():
    # What a terminal's Ctrl-C and a notebook's interrupt do: SIGINT to
    # every process of the script's group.
    script = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED_SCRIPT], env=_script_env(),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        start_new_session=True)
    try:
        first = script.stdout.readline().split()
        assert first[0] == "ready", script.stderr.read()
        time.sleep(0.2)
        os.killpg(script.pid, signal.SIGINT)
        out, err = script.communicate(timeout=60)
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()
    assert script.returncode == 0, err
    _check_interrupted_output(out.splitlines())


def test_ctrl_c_typed_in_a_terminal_leaves_the_engine():
    # The same through a pseudo-terminal: the terminal itself turns the
    # typed Ctrl-C into SIGINT for its foreground process group.
    pid, fd = pty.fork()
    if pid == 0:  # the script, in the terminal's session
        os.execve(sys.executable,
                  [sys.executable, "-c", INTERRUPTED_SCRIPT], _script_env())
    output = b""

    def read_until(marker, timeout=60):
        nonlocal output
        deadline = time.monotonic() + timeout
        while ((marker is None or marker not in output)
               and time.monotonic() < deadline):
            if select.select([fd], [], [], 0.1)[0]:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:  # the script ended and closed the terminal
                    break
                if not chunk:
                    break
                output += chunk

    try:
        read_until(b"ready")
        time.sleep(0.2)
        os.write(fd, b"\x03")
        read_until(None)  # to the end: the script closes the terminal
        _, status = os.waitpid(pid, 0)
    finally:
        os.close(fd)
    lines = (output.decode("utf-8", "replace").replace("\r", "")
             .replace("^C", "").splitlines())  # the echoed Ctrl-C
    assert os.waitstatus_to_exitcode(status) == 0, lines
    _check_interrupted_output(lines)


# -- threads -------------------------------------------------------------------

def in_threads(work, count=4):
    """Run `work(index)` on `count` threads at once; what they raised."""
    failures = []

    def run(index):
        try:
            work(index)
        except BaseException as exc:  # reported on the main thread
            failures.append((index, repr(exc)))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    return failures


def test_threads_share_a_context(engine):
    # Four threads send large arrays and ask form queries on one context:
    # every frame arrives whole and each answer reaches the thread that
    # asked, so each sees its own marker where it last put it.
    ctx = Context(engine.address)
    makers = [lambda: ctx.text("m0"), lambda: ctx.panel("m1"),
              lambda: ctx.image(np.zeros((2, 2, 3), np.uint8)),
              lambda: Dial(ctx.socket)]
    kinds = ["Text", "Panel", "Image", "Dial"]
    last_shapes = {}

    def work(index):
        rng = random.Random(index)
        marker = makers[index]()
        marker.set_name(None, f"marker{index}")
        array = Numpy(ctx.socket)
        array.set_name(None, f"array{index}")
        for step in range(10):
            size = rng.randrange(256 << 10, 8 << 20)
            array.update(data=np.full(size, index, np.uint8))
            last_shapes[index] = size
            marker.position(float(index), float(step), 0.0).update()
            query = Form(ctx.socket, kinds[index]).update()
            words = list(query.get_words(10))
            values = list(query.get_values(0))
            assert query.received.form.type == kinds[index]
            at = words.index(f"marker{index}")
            assert values[3 * at:3 * at + 2] == [index, step]

    assert in_threads(work) == []
    objects = {o["name"]: o for o in dump(ctx)["objects"]}
    for index in range(4):
        payload = objects[f"array{index}"]["payload"]
        assert f"({last_shapes[index]},)" in payload, payload
        assert objects[f"marker{index}"]["transforms"]["position"][:2] == [
            index, 9]
    ctx.close()


def test_threads_keep_frames_whole_on_a_full_socket(tmp_path):
    # A peer that reads slowly keeps the socket full, so small frames too
    # go out in parts: no other thread's frame may start in between.
    peer = Peer(tmp_path / "full.sock", slow=32 << 10)
    sock = Socket(EngineConnection(peer.address))

    def work(index):
        text = Text(sock, f"t{index}")
        array = Numpy(sock)
        for step in range(150):
            text.position(float(index), float(step), 0.0).update()
            if step % 10 == 0:
                array.update(data=np.full(100_000, index, np.uint8))

    failures = in_threads(work)
    sock.close()
    assert peer.closed.wait(60)
    data, at, last = bytes(peer.received), 0, {}
    while at < len(data):
        length, _ = HEADER.unpack_from(data, at)
        envelope = kobj_wire.Kobj.FromString(
            data[at + HEADER_SIZE:at + HEADER_SIZE + length])
        if envelope.HasField("numpy"):
            array = np.load(io.BytesIO(envelope.numpy.np_array[0]))
            assert (array == array[0]).all()
        else:
            index = int(envelope.text.str_text[1:])
            step = envelope.transformation["position"].y
            assert step == last.get(index, -1) + 1  # in order, none lost
            last[index] = step
        at += HEADER_SIZE + length
    peer.close()
    assert failures == [] and at == len(data)
    assert last == {index: 149 for index in range(4)}


def test_another_threads_sends_leave_the_main_threads_hold_back_alone(
        tmp_path):
    # While the main thread writes a large frame that Ctrl-C holds back,
    # another thread's sends on a connection of its own must not make the
    # interrupt cut the main thread's frame.
    slow = Peer(tmp_path / "slow.sock", slow=8192)  # about 8 MB/s
    busy = Peer(tmp_path / "busy.sock")
    main_sock = Socket(EngineConnection(slow.address))
    other_sock = Socket(EngineConnection(busy.address))
    stop = threading.Event()

    def chatter():
        text = Text(other_sock, "t")
        array = Numpy(other_sock)
        while not stop.is_set():
            text.position(1.0, 0.0, 0.0).update()
            array.update(data=np.zeros(100_000, np.uint8))
            time.sleep(0.002)

    thread = threading.Thread(target=chatter)
    thread.start()
    try:
        with pytest.raises(KeyboardInterrupt), ctrl_c(0.1):
            Numpy(main_sock, np.zeros(8 << 20, np.uint8)).update()
    finally:
        stop.set()
        thread.join(30)
    assert not main_sock.transport.closed
    Text(main_sock, "after").update()
    other_sock.close()
    busy.close()
    main_sock.close()
    assert slow.closed.wait(30)
    frames, rest = slow.frames()
    assert len(frames) == 2 and rest == b""
    slow.close()


def test_held_back_ctrl_c_waits_for_a_slow_reader(tmp_path):
    # A peer that keeps reading, slowly, gets the whole frame however long
    # it takes; Ctrl-C is raised once it is out.
    # At 2 MB/s at most, what the socket does not buffer takes it well
    # over the time a stopped peer is given: the wait counts from the
    # moment the Ctrl-C was held back.
    peer = Peer(tmp_path / "steady.sock", slow=2048)
    sock = Socket(EngineConnection(peer.address))
    with pytest.raises(KeyboardInterrupt), ctrl_c(0.1):
        Numpy(sock, np.zeros(6 << 20, np.uint8)).update()
    assert time.monotonic() - _step.held.since > client._FINISH_SECONDS
    assert not sock.transport.closed
    Text(sock, "after").update()
    sock.close()
    assert peer.closed.wait(30)
    assert peer.frames()[1] == b""
    peer.close()


# -- forks ---------------------------------------------------------------------

# A child forked from a script on the bundled engine: its first call on
# the inherited context fails and says what to do; its own Context() joins
# the same engine, which its end (at-exit steps and all) leaves running.
FORK_SCRIPT = textwrap.dedent("""
    import json, os, sys
    import kolvek
    from kolvek._engine import process
    from kolvek.render.form import Form
    ctx = kolvek.Context()
    ctx.text().set_name(ctx, "parent").update()
    pid = os.fork()
    if pid == 0:
        try:
            ctx.text().update()
            print("child no error", flush=True)
        except ConnectionError as exc:
            print("child error", exc, flush=True)
        own = kolvek.Context()
        own.text().set_name(own, "child").update()
        print("child engine", process.embedded_engine().pid, flush=True)
        sys.exit(0)
    os.waitpid(pid, 0)
    print("parent engine", process.embedded_engine().pid, flush=True)
    words = Form(ctx.socket, "Text").update().get_words(10)
    print("words", json.dumps(sorted(words)), flush=True)
""")


def test_forked_child_cannot_use_the_inherited_context():
    result = subprocess.run([sys.executable, "-c", FORK_SCRIPT],
                            env=_script_env(), capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    said = dict(line.split(" ", 1) for line in result.stdout.splitlines()
                if not line.startswith("child error"))
    error = next(line for line in result.stdout.splitlines()
                 if line.startswith("child "))
    assert "is a fork" in error and "make a new Context()" in error, error
    assert said["child"].split()[-1] == said["parent"].split()[-1]
    assert json.loads(said["words"]) == ["child", "parent"]


# -- errors that say what happened ---------------------------------------------

@pytest.mark.parametrize("road", ["address", "spawned"])
@pytest.mark.parametrize("limit, make", [
    (1 << 20, lambda sock: Numpy(sock, np.zeros(2 << 20, np.uint8))),
    (1000, lambda sock: Text(sock, "x" * 2000)),
], ids=["large", "small"])
def test_envelope_over_the_engines_limit_is_refused_unsent(road, limit, make):
    with spawn(max_frame=limit) as engine:
        ctx = (Context(engine.address) if road == "address"
               else Context(transport=engine.connect()))
        ctx.text().set_name(ctx, "kept").update()
        with pytest.raises(ValueError, match=(
                rf"over the frame limit of the kolvek engine at .*, {limit} "
                r"bytes .*not sent, and the connection and the scene are kept")):
            make(ctx.socket).update()
        ctx.text().set_name(ctx, "after").update()
        assert names(ctx) == ["kept", "after"]
        ctx.close()


@pytest.mark.parametrize("address", ["local", "engine"])
def test_closed_context_says_so(address, engine):
    ctx = Context("local" if address == "local" else engine.address)
    text = ctx.text("t")
    text.update()
    ctx.close()
    for call in (text.update, lambda: ctx.socket.control("ping"),
                 lambda: Form(ctx.socket, "Text").update()):
        with pytest.raises(ConnectionError,
                           match="this kolvek context was closed"):
            call()


def test_engine_at_an_address_gone(engine):
    ctx = Context(engine.address)
    ctx.text("t").update()
    engine.stop()
    with pytest.raises(ConnectionError, match=(
            "is gone .*a new Context\\(\\) connects again once an engine "
            "listens there")):
        for _ in range(100):  # the first writes may still go out
            ctx.text("u").update()
            time.sleep(0.01)
    ctx.close()
