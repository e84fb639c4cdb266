"""Scripts against the real engine process, through Context and the socket."""
import json
import os
import re
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from kolvek import Context
from kolvek._engine.client import EngineConnection, control_once
from kolvek._engine.process import engine_binary, spawn
from kolvek._engine.protocol import Transport
from kolvek.load import Load
from kolvek.proto import kobj_wire, snapshot_wire
from kolvek.render.dotcloud import DotCloud
from kolvek.render.form import Form
from kolvek.render.mesh import Mesh
from kolvek.render.numpy import Numpy
from kolvek.render.shutwindow import ShutWindow
from kolvek.render.wipescene import WipeScene
from kolvek.save import Save
from kolvek.socket import WANT_REPLY, EngineError


@pytest.fixture
def engine():
    proc = spawn()
    yield proc
    proc.stop()


@pytest.fixture
def ctx(engine):
    context = Context(engine.address)
    yield context
    context.close()


def dump(ctx):
    """The engine's scene, after everything this context sent."""
    return json.loads(ctx.socket.control("dump"))


def by_name(scene):
    """Objects of a dump by envelope name (a panel's get_name() is its title)."""
    return {o["name"]: o for o in scene["objects"]}


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def test_a_script_leaves_exactly_its_objects(ctx, tmp_path):
    left = ctx.panel("left", 0.5, 1.0)
    right = ctx.panel("right", 0.5, 1.0, 0.5, 0.0)
    left.update()
    right.update()
    title = ctx.text("title")
    title.send_to(left).position(1, 2, 3).update()
    dropped = ctx.text("dropped")
    dropped.send_to(left).update()
    array = Numpy(ctx.socket, np.arange(12.0).reshape(3, 4))
    array.send_to(right).update()
    # Dropped by the script: never sent, it never reaches the engine; sent,
    # it stays there (only delete() removes an object from the engine).
    Numpy(ctx.socket, np.zeros(3))
    kept = Numpy(ctx.socket, np.ones(2))
    kept.update()
    kept_name = kept.proto.name
    del kept
    moved = ctx.text("moved")
    moved.send_to(left).update()
    # Changed in place: a new position, then another panel.
    title.position(4, 5, 6).update()
    moved.send_to(right).update()
    dropped.delete()
    query = Form(ctx.socket, "Text")
    query.update()
    assert list(query.get_words()) == [title.proto.name, moved.proto.name]
    Save(ctx.socket, str(tmp_path / "scene.klv"))

    scene = dump(ctx)
    objects = by_name(scene)
    assert set(objects) == {left.proto.name, right.proto.name,
                            title.proto.name, array.proto.name,
                            moved.proto.name, kept_name}
    assert objects[title.proto.name]["panel"] == left.proto.id
    assert objects[title.proto.name]["panel_name"] == left.proto.name
    assert objects[title.proto.name]["transforms"]["position"] == [4, 5, 6, 0]
    assert objects[title.proto.name]["payload"] == 'text: str_text="title"'
    assert objects[moved.proto.name]["panel"] == right.proto.id
    assert objects[array.proto.name]["panel"] == right.proto.id
    assert objects[array.proto.name]["payload"].startswith("numpy: 1 array (3, 4) <f8")
    assert objects[left.proto.name]["panel"] is None
    assert objects[left.proto.name]["type"] == "Panel"
    assert scene["window"] == "open" and scene["held_stops"] == 0

    # The saved scene loads back as new objects, with handles in the context.
    ctx.wipe_scene()
    assert dump(ctx)["objects"] == []
    loaded = ctx.load(str(tmp_path / "scene.klv"))
    names = sorted(h.get_name() for h in loaded.objects().values())
    assert names == sorted(objects)
    scene = by_name(dump(ctx))
    assert set(scene) == set(objects)
    handle = loaded.objects()[title.proto.name]
    assert scene[title.proto.name]["id"] == handle.proto.id
    assert scene[title.proto.name]["panel"] == scene[left.proto.name]["id"]
    assert scene[title.proto.name]["transforms"]["position"] == [4, 5, 6, 0]
    handle.delete()
    assert title.proto.name not in by_name(dump(ctx))


def test_form_query_answers_from_the_scene(ctx):
    board = ctx.panel("board")
    board.update()
    texts = [ctx.text(s) for s in "ab"]
    texts[0].send_to(board).position(1.5, 0, 0).update()
    texts[1].send_to(board).position(0, 0, -2).update()

    query = Form(ctx.socket, "Text")
    query.update()
    assert list(query.get_words(timeout=5)) == [t.proto.name for t in texts]
    assert list(query.get_values(timeout=5)) == [1.5, 0, 0, 0, 0, -2]
    assert query.get_parent() == board.proto.name
    assert len(query.get_subforms()) == 0

    query._type("Panel")
    query._get_children_data(True)
    query.update()
    (sub,) = query.get_subforms()
    assert sub.parent_name == board.proto.name
    assert list(sub.words) == [t.proto.name for t in texts]

    query._type("vertex")
    query.update()
    assert list(query.get_words(timeout=5)) == []


def test_debug_stop_waits_for_the_release_command(ctx, engine):
    text = ctx.text("stop here")
    outcome = {}

    def user():
        # The stop is held once the dump shows it; then release it the way a
        # user would, with the engine's control command.
        held = wait_for(lambda: json.loads(
            control_once(engine.address, "dump"))["held_stops"] == 1)
        outcome["held"] = held
        if not held:
            engine.stop()  # make the waiting send fail instead of hang
            return
        time.sleep(0.2)
        outcome["released_at"] = time.monotonic()
        outcome["cli"] = subprocess.run(
            [engine_binary(), "release", "--connect", engine.address],
            capture_output=True, text=True, timeout=10)

    helper = threading.Thread(target=user)
    helper.start()
    try:
        assert text.debug() is text
        returned_at = time.monotonic()
    finally:
        helper.join()
    assert outcome["held"]
    assert outcome["cli"].returncode == 0
    assert outcome["cli"].stdout.strip() == "released 1"
    assert returned_at >= outcome["released_at"]
    scene = dump(ctx)
    assert scene["held_stops"] == 0
    assert text.proto.name in by_name(scene)


def test_unattended_engine_lets_every_stop_go():
    with spawn(release_stops=True) as proc:
        context = Context(proc.address)
        text = context.text("x")
        started = time.monotonic()
        text.debug()
        assert time.monotonic() - started < 5
        context.close()


def test_load_into_a_panel_and_its_failures(ctx, tmp_path):
    source = spawn()
    try:
        other = Context(source.address)
        panel = other.panel("saved")
        panel.update()
        for word in ("one", "two"):
            other.text(word).send_to(panel).update()
        loose = other.text("loose")
        loose.update()
        Save(other.socket, str(tmp_path / "saved.klv"))
        other.socket.transport.sync()
        other.close()
    finally:
        source.stop()

    target = ctx.panel("target")
    target.update()
    command = ctx.load(str(tmp_path / "saved.klv"), target)
    assert len(command.objects()) == 4
    scene = by_name(dump(ctx))
    assert scene[loose.proto.name]["panel"] == target.proto.id
    assert scene[panel.proto.name]["panel"] == target.proto.id
    children = [o for o in scene.values() if o["panel_name"] == panel.proto.name]
    assert len(children) == 2

    with pytest.raises(EngineError, match="missing.klv"):
        ctx.load(str(tmp_path / "missing.klv"))
    (tmp_path / "garbage.klv").write_bytes(b"\xff" * 64)
    with pytest.raises(EngineError, match="does not parse"):
        ctx.load(str(tmp_path / "garbage.klv"))
    # The engine's own form assets need no file.
    ctx.load("forms/components/panel/animate_border.klv", target,
             parse_api_tags=False, resolve_absolute_path=False)
    scene = by_name(dump(ctx))
    assert scene[target.proto.name]["assets"] == [
        "forms/components/panel/animate_border.klv"]
    assert len(scene) == 5  # the failed loads changed nothing


def test_loaded_handle_keeps_its_type(ctx, tmp_path):
    ctx.text("hello").update()
    Save(ctx.socket, str(tmp_path / "scene.klv"))
    ctx.wipe_scene()
    command = ctx.load(str(tmp_path / "scene.klv"))
    assert list(command.table.types) == ["Text"]
    (handle,) = command.objects().values()
    handle.position(1, 2, 3).update()
    assert [o["type"] for o in dump(ctx)["objects"]] == ["Text"]
    Save(ctx.socket, str(tmp_path / "again.klv"))
    saved = snapshot_wire.Snapshot.FromString(
        (tmp_path / "again.klv").read_bytes())
    assert [e.type for e in saved.kobj_pack] == ["Text"]
    assert saved.kobj_pack[0].transformation["position"].y == 2


def test_save_and_load_report_what_the_engine_did(ctx, tmp_path):
    ctx.text("x").update()
    path = tmp_path / "scene.klv"
    save = Save(ctx.socket, str(path))
    assert path.stat().st_size > 0  # written before Save() returned
    missing = tmp_path / "missing" / "scene.klv"
    with pytest.raises(EngineError, match=f"cannot save {missing}: No such"):
        Save(ctx.socket, str(missing))
    with pytest.raises(EngineError, match="names no file to write"):
        save.update()
    assert save.delete() is None
    load = Load(ctx.socket, str(path))
    load.update()
    with pytest.raises(EngineError, match="names no file to load"):
        load.update()
    # The refusals cost nothing else: the connection goes on.
    assert len(dump(ctx)["objects"]) == 2


def _command(conn, type_, path, timeout=10):
    """Send a Save or Load naming `path`; its reply (None: no reply in time)."""
    env = kobj_wire.Kobj(id=1 << 40, type=type_, name=f"{type_}_raw")
    env.filepath.append(path)
    return conn.exchange(env.SerializeToString(), WANT_REPLY, timeout)


@pytest.mark.parametrize("kind", ["fifo", "device", "directory"])
def test_load_opens_regular_files_only(engine, tmp_path, kind):
    path = {"fifo": tmp_path / "pipe.klv", "device": "/dev/null",
            "directory": tmp_path}[kind]
    if kind == "fifo":
        os.mkfifo(path)
    conn = EngineConnection(engine.address)
    with pytest.raises(EngineError, match="not a regular file"):
        _command(conn, "Load", str(path))
    conn.close()


@pytest.mark.parametrize("type_", ["Save", "Load", "Mesh"])
def test_a_path_with_a_nul_byte_names_no_file(engine, ctx, tmp_path, type_):
    # The part before the NUL is a real scene file: the engine must not take
    # it for the path it was given.
    prefix = tmp_path / "scene.klv"
    ctx.text("t").update()
    Save(ctx.socket, str(prefix))
    before = prefix.read_bytes()
    conn = EngineConnection(engine.address)
    if type_ == "Mesh":
        mesh = kobj_wire.Kobj(id=7, type="Mesh", name="mesh")
        mesh.filepath.append(f"{prefix}\0.obj")
        conn.exchange(mesh.SerializeToString(), 0)
        conn.sync()
        (entry,) = [o for o in dump(ctx)["objects"] if o["id"] == 7]
        assert entry["missing_files"] == [f"{prefix}\0.obj"]
    else:
        with pytest.raises(EngineError, match="NUL byte"):
            _command(conn, type_, f"{prefix}\0.klv")
        assert len(dump(ctx)["objects"]) == 1
    assert prefix.read_bytes() == before
    conn.close()


# Names no JSON writer may pass through as they are.
NASTY_NAMES = [
    'quote " and backslash \\ and slash /',
    "controls \x00\x01\x08\x0c\x1f\x7f\n\r\t",
    "separators \u2028\u2029",
    "emoji \U0001F600, accents \u00e9\u00df",
    '{"looks": ["like", "json"]}',
]


def test_dump_is_strict_json_whatever_the_names(engine):
    conn = EngineConnection(engine.address)
    for number, name in enumerate(NASTY_NAMES, 1):
        env = kobj_wire.Kobj(id=number, type="Text", name=name)
        env.transformation[name].x = 1
        env.filepath.append("/nowhere/" + name)
        conn.exchange(env.SerializeToString(), 0)
    # An array whose .npy header is not text at all: the dump's payload
    # summary quotes its shape and type.
    header = b"{'descr': '<\xff\xfe', 'shape': (\xc3\x28, \xed\xa0\x80), }"
    array = kobj_wire.Kobj(id=99, type="Numpy", name="bytes")
    array.numpy.np_array.append(
        b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header)
    conn.exchange(array.SerializeToString(), 0)
    conn.sync()
    conn.close()
    # The command line's dump, byte for byte: strict UTF-8, strict JSON.
    out = subprocess.run([engine_binary(), "dump", "--connect", engine.address],
                         capture_output=True, timeout=10, check=True).stdout
    objects = {o["id"]: o for o in json.loads(out.decode("utf-8"))["objects"]}
    for number, name in enumerate(NASTY_NAMES, 1):
        assert objects[number]["name"] == name
        assert list(objects[number]["transforms"]) == [name]
        assert objects[number]["missing_files"] == ["/nowhere/" + name]
    assert "\ufffd" in objects[99]["payload"]


def test_replay_of_a_snapshot_file(tmp_path):
    snap = snapshot_wire.Snapshot()
    snap.timestamp.GetCurrentTime()
    panel = snap.kobj_pack.add(id=1, type="Panel", name="recorded_panel")
    panel.panel.name = "recorded"
    text = snap.kobj_pack.add(id=2, type="Text", name="recorded_text")
    text.panel_id.value = 1
    path = tmp_path / "run.klvx"
    path.write_bytes(snap.SerializeToString())
    with spawn(replay=[path]) as proc:
        scene = by_name(json.loads(proc.control("dump")))
    assert set(scene) == {"recorded_panel", "recorded_text"}
    assert scene["recorded_text"]["panel_name"] == "recorded_panel"

    (tmp_path / "bad.klvx").write_bytes(b"\x0a\xff\xff")
    with pytest.raises(ConnectionError, match="did not start"):
        spawn(replay=[tmp_path / "bad.klvx"], stderr=subprocess.DEVNULL)


def test_missing_files_are_logged(tmp_path):
    log = tmp_path / "engine.log"
    (tmp_path / "cloud.ply").write_text("ply\n")
    with open(log, "w") as err, spawn(stderr=err) as proc:
        context = Context(proc.address)
        mesh = Mesh(context.socket, str(tmp_path / "nope.obj"))
        mesh.update()
        cloud = DotCloud(context.socket, str(tmp_path / "cloud.ply"))
        cloud.update()
        scene = by_name(dump(context))
        context.close()
    assert scene[mesh.proto.name]["missing_files"] == [str(tmp_path / "nope.obj")]
    assert scene[cloud.proto.name]["missing_files"] == []
    text = log.read_text()
    assert f"file not found: {tmp_path / 'nope.obj'}" in text
    assert "cloud.ply" not in text


def test_outside_text_cannot_forge_log_lines(tmp_path):
    log = tmp_path / "engine.log"
    forged = "\nkolvek-engine 00:00:00: forged\r"
    with open(log, "w") as err, spawn(stderr=err, verbose=True) as proc:
        context = Context(proc.address)
        mesh = Mesh(context.socket, str(tmp_path / f"nope{forged}.obj"))
        mesh.set_name(None, f"mesh{forged}\t\x1b[2J\u2028\x85é")
        mesh.update()
        dump(context)
        context.close()
    lines = log.read_text(encoding="utf-8").splitlines()
    assert not any(line.startswith("kolvek-engine 00:00:00") for line in lines)
    assert lines and all(
        re.match(r"kolvek-engine \d\d:\d\d:\d\d: \S", line) for line in lines)
    escaped = "\\nkolvek-engine 00:00:00: forged\\r"
    assert any(f"mesh{escaped}\\t\\x1b[2J\\u2028\\u0085é (id " in line
               and f"file not found: {tmp_path}/nope{escaped}.obj" in line
               for line in lines)


def test_wipe_then_shut_window(ctx, engine):
    panel = ctx.panel("p")
    panel.update()
    ctx.text("t").send_to(panel).update()
    WipeScene(ctx.socket)
    assert dump(ctx)["objects"] == []
    ctx.text("after wipe").update()
    assert len(dump(ctx)["objects"]) == 1

    ShutWindow(ctx.socket)
    assert wait_for(lambda: json.loads(
        control_once(engine.address, "dump"))["window"] == "shut")
    with pytest.raises(ConnectionError, match="window was shut"):
        ctx.text("too late").update()
    # The engine still answers control commands, and refuses envelopes.
    assert len(json.loads(control_once(engine.address, "dump"))["objects"]) == 1
    late = Context(engine.address)
    late.text("refused").update()
    with pytest.raises((ConnectionError, EngineError), match="window is shut"):
        late.socket.transport.sync()


@pytest.mark.parametrize("tcp", [False, True], ids=["unix", "tcp"])
def test_killed_engine_fails_the_next_update_at_once(tcp, monkeypatch):
    monkeypatch.setenv("KOLVEK_ENGINE_TOKEN", "killed-engine-test")
    proc = spawn(tcp=tcp)
    context = Context(proc.address)
    text = context.text("x")
    text.update()
    os.kill(proc.pid, signal.SIGKILL)
    proc.process.wait(5)
    started = time.monotonic()
    with pytest.raises(ConnectionError) as info:
        text.position(1, 0, 0).update()
    assert time.monotonic() - started < 1.0
    assert proc.address in str(info.value)
    with pytest.raises(ConnectionError):
        text.update()
    context.close()
    if not tcp:  # a killed engine cannot remove its socket
        path = proc.address[len("unix:"):]
        os.unlink(path)
        os.rmdir(os.path.dirname(path))


def test_unreachable_address_names_it(tmp_path):
    address = f"unix:{tmp_path}/nobody.sock"
    with pytest.raises(ConnectionError, match=str(tmp_path)):
        Context(address)
    with pytest.raises(ValueError, match="bad kolvek engine address"):
        EngineConnection("http://localhost:1")


def test_unread_answers_never_deadlock_a_sending_client(engine):
    # An answer bigger than the engine keeps for a client that does not read
    # makes it read no more from that client; the client, writing on
    # meanwhile, must take the answer in rather than wait to write forever.
    conn = EngineConnection(engine.address)
    for number in range(1, 2001):
        conn.exchange(kobj_wire.Kobj(id=number, type="Text",
                                     name=f"{number:02500d}")
                      .SerializeToString(), 0)
    query = kobj_wire.Kobj(id=1 << 41, type="Form", name="query")
    query.form.type = "Text"
    assert conn.exchange(query.SerializeToString(), WANT_REPLY, 0) is None
    done = threading.Event()

    def write_on():
        for _ in range(2000):
            conn.exchange(kobj_wire.Kobj(id=1, type="Text", name="x" * 4000)
                          .SerializeToString(), 0)
        conn.sync()
        done.set()

    writer = threading.Thread(target=write_on, daemon=True)
    writer.start()
    writer.join(30)
    assert done.is_set()
    (late,) = conn.poll()
    answer = kobj_wire.Kobj.FromString(late)
    assert len(answer.form.words) == 2000
    conn.close()


@pytest.mark.parametrize("accepts", [True, False], ids=["busy", "stuck"])
def test_full_queue_of_new_connections_is_waited_out(tmp_path, accepts):
    # A listener whose queue of new connections is full: an engine busy
    # with others is waited for, one that never takes it runs out the time.
    path = str(tmp_path / "busy.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(0)
    queued = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    queued.connect(path)

    def take_them():
        time.sleep(0.3)
        listener.settimeout(5)
        for _ in range(2):
            try:
                listener.accept()[0].close()
            except OSError:
                return

    helper = threading.Thread(target=take_them, daemon=True)
    if accepts:
        helper.start()
    try:
        if accepts:
            EngineConnection(f"unix:{path}", connect_timeout=10).close()
        else:
            started = time.monotonic()
            with pytest.raises(ConnectionError, match=f"unix:{path}.*no room"):
                EngineConnection(f"unix:{path}", connect_timeout=0.5)
            assert time.monotonic() - started < 5
    finally:
        if accepts:
            helper.join()
        queued.close()
        listener.close()


def test_tcp_engine_listens_on_loopback_only(monkeypatch):
    monkeypatch.setenv("KOLVEK_ENGINE_TOKEN", "loopback-test")
    with spawn(tcp=True) as proc:
        assert proc.address.startswith("tcp:127.0.0.1:")
        assert control_once(proc.address, "ping") == "pong"
        assert EngineConnection(proc.address).remote is False


def test_private_socket(engine):
    path = engine.address[len("unix:"):]
    assert os.stat(path).st_mode & 0o777 == 0o600
    assert os.stat(os.path.dirname(path)).st_mode & 0o777 == 0o700


def test_context_defaults(engine, monkeypatch):
    monkeypatch.setenv("KOLVEK_ENGINE", engine.address)
    context = Context()
    assert context.socket.address == engine.address
    assert isinstance(context.socket.transport, Transport)
    context.close()

    # With no address at all the script gets the bundled engine, which goes
    # away when the script ends.
    script = (
        "import kolvek\n"
        "c = kolvek.Context().launch()\n"
        "c.text('hi').update()\n"
        "from kolvek._engine import process as e\n"
        "print(e.embedded_engine().pid, c.socket.address, flush=True)\n"
        "print(c.socket.control('dump'))\n")
    env = dict(os.environ)
    env.pop("KOLVEK_ENGINE")
    result = subprocess.run([sys.executable, "-c", script], env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    first, rest = result.stdout.split("\n", 1)
    pid, address = first.split()
    assert address.startswith("unix:")
    assert len(json.loads(rest)["objects"]) == 1
    assert wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 5)
    assert not os.path.exists(address[len("unix:"):])


@pytest.mark.parametrize("value", ["17179869185G", "0", "2G", "-1", "1T"])
def test_bad_frame_limit_is_refused(value, tmp_path):
    # 17179869185G is 2**64 + 1G bytes: it must not wrap round to 1G.
    result = subprocess.run(
        [engine_binary(), "serve", "--socket", str(tmp_path / "e.sock"),
         "--max-frame", value], capture_output=True, text=True, timeout=10)
    assert result.returncode == 2
    assert "bad --max-frame" in result.stderr


def test_control_commands(ctx, engine):
    assert ctx.socket.control("ping") == "pong"
    with pytest.raises(EngineError, match="unknown control command"):
        ctx.socket.control("launch-missiles")
    result = subprocess.run([engine_binary(), "ping"], capture_output=True,
                            text=True, env={"KOLVEK_ENGINE": engine.address},
                            timeout=10)
    assert result.stdout.strip() == "pong"
    help_text = subprocess.run([engine_binary(), "--help"],
                               capture_output=True, text=True).stdout
    assert "Form query" in help_text and "equals the query's type" in help_text
    # Read in an 80-column terminal.
    assert [line for line in help_text.splitlines() if len(line) > 78] == []


def test_large_arrays_reach_the_engine_beside_the_message(ctx):
    big = np.zeros((512, 1024))  # 4 MB: written after the message
    array = Numpy(ctx.socket, [np.arange(3.0), big, np.ones((2, 2))])
    array.position(1, 2, 3).update()
    picture = ctx.image(np.zeros((300, 300, 3), np.float32))
    picture.update()
    picture.position(0, 1, 0).update()  # the pixels travel again
    objects = by_name(dump(ctx))
    assert objects[array.proto.name]["payload"] == (
        "numpy: 3 arrays (3,) <f8; (512, 1024) <f8; (2, 2) <f8")
    assert objects[array.proto.name]["transforms"]["position"] == [1, 2, 3, 0]
    assert objects[picture.proto.name]["payload"].startswith(
        "image: 1 array (300, 300, 3) <f4")
    assert objects[picture.proto.name]["transforms"]["position"] == [0, 1, 0, 0]


SCRIPT_OBJECTS = """
import sys
from kolvek import Context
ctx = Context(sys.argv[1])
who = sys.argv[2]
panel = ctx.panel("p").set_name(ctx, "panel of " + who).update()
for i in range(5):
    text = ctx.text(who).set_name(ctx, who + str(i))
    text.send_to(panel).position(i, 0, 0).update()
ctx.image().set_name(ctx, "image of " + who).update()
ctx.socket.transport.sync()
"""


def test_scripts_sharing_an_engine_keep_their_own_objects(engine, ctx):
    # Each script draws its ids from a prefix of its own, so none takes
    # over (or moves, or deletes) another's object.
    for who in ("first", "second"):
        subprocess.run([sys.executable, "-c", SCRIPT_OBJECTS, engine.address,
                        who], check=True, timeout=60)
    mine = ctx.text("mine").position(7, 0, 0)
    mine.update()
    scene = dump(ctx)
    objects = by_name(scene)
    assert len(scene["objects"]) == 2 * 7 + 1
    for who in ("first", "second"):
        panel = objects["panel of " + who]
        assert {o["name"] for o in scene["objects"]
                if o.get("panel") == panel["id"]} == {
                    f"{who}{i}" for i in range(5)}
        assert objects["image of " + who]["type"] == "Image"
    ids = [o["id"] for o in scene["objects"]]
    assert len(set(ids)) == len(ids)
    assert all(0 < i < 1 << 63 for i in ids)
    mine.delete()
    assert len(dump(ctx)["objects"]) == 2 * 7
