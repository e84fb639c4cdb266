"""Scene files the engine writes and loads, and the scene's own lists, on the
engine process and the in-process double alike: what a save may replace,
what an interrupted save leaves, the names loaded objects get, the order of
missing files, how much of a panel's name its children show, what a load
refuses, the ids that stay the engine's own, and writes the system refuses.

Tests with a `side` run on both; the same expectations for each make them
agree.  The rest look at one side where only it can be made to fail so (a
file growing while read, a size limit of the engine's process).
"""
import collections
import contextlib
import json
import os
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import threading

import pytest

from kolvek import Context
from kolvek._engine.process import engine_binary, spawn
from kolvek._files import temporary_name
from kolvek._object_count import count_of
from kolvek.proto import kobj_wire, snapshot_wire
from kolvek.proto.opcode_wire import REMOVE
from kolvek.save import Save
from kolvek.socket import WANT_REPLY, EngineError

Side = collections.namedtuple("Side", "kind ctx pid socket_path")


@pytest.fixture(scope="module")
def engine_process():
    with spawn() as proc:
        yield proc


@pytest.fixture(params=["double", "process"])
def side(request):
    if request.param == "double":
        ctx = Context("local")
        yield Side("double", ctx, os.getpid(), None)
    else:
        proc = request.getfixturevalue("engine_process")
        ctx = Context(proc.address)
        ctx.wipe_scene()
        yield Side("process", ctx, proc.pid, proc.address[len("unix:"):])
    ctx.close()


def send(side, envelope):
    """One envelope in a frame of its own, as any peer may write it."""
    side.ctx.socket.transport.exchange(envelope.SerializeToString(), 0)


def dump(side):
    return json.loads(side.ctx.socket.control("dump"))


def one_object(side):
    text = side.ctx.text("t")
    text.set_name(None, "t")
    text.update()


def save_refusal(side, path):
    with pytest.raises(EngineError) as info:
        Save(side.ctx.socket, str(path))
    return re.sub(r"^engine at \S+: ", "", str(info.value))


def saved_names(path):
    snapshot = snapshot_wire.Snapshot.FromString(path.read_bytes())
    return [e.name for e in snapshot.kobj_pack]


def temporary_of(name, pid):
    """The pattern of the temporary names of process `pid` for `name`."""
    return re.escape(temporary_name(name, pid, 0)).replace(
        "0" * 16, "[0-9a-f]{16}")


def gone_pid():
    """The id of a process that has ended."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


@pytest.mark.parametrize("kind", ["fifo", "socket", "directory", "device",
                                  "engine socket"])
def test_save_refuses_what_is_not_a_file(side, tmp_path, kind):
    one_object(side)
    path = tmp_path / "target"
    listening = None
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "socket":
        listening = socket.socket(socket.AF_UNIX)
        listening.bind(str(path))
    elif kind == "directory":
        path.mkdir()
    elif kind == "device":
        # A node like the system's /dev/null, which a save run as root
        # would otherwise replace.
        if os.geteuid() != 0:
            pytest.skip("making a device node takes root")
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    else:
        if side.socket_path is None:
            pytest.skip("the double listens on no socket")
        path = side.socket_path
    before = os.lstat(path)
    try:
        assert save_refusal(side, path) == (
            f"cannot save {path}: not a regular file")
    finally:
        if listening is not None:
            listening.close()
    after = os.lstat(path)
    assert (stat.S_IFMT(after.st_mode), after.st_ino) == (
        stat.S_IFMT(before.st_mode), before.st_ino)
    assert os.listdir(os.path.dirname(path)) == [os.path.basename(path)]
    if kind == "engine socket":
        with contextlib.closing(Context(f"unix:{path}")) as other:
            assert other.socket.control("ping") == "pong"


@pytest.mark.parametrize("where, squatter", [
    ("target", "link"), ("temporary name", "link"), ("temporary name", "fifo")])
def test_save_never_follows_what_was_planted(side, tmp_path, where, squatter):
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    victim.chmod(0o644)
    path = tmp_path / "scene.klv"
    planted = path if where == "target" else tmp_path / temporary_name(
        "scene.klv", side.pid, 0)
    if squatter == "link":
        planted.symlink_to(victim)
    else:
        os.mkfifo(planted)  # nobody reads it: opening it would hang
    one_object(side)
    Save(side.ctx.socket, str(path))
    assert victim.read_text() == "keep me"
    assert stat.S_IMODE(victim.stat().st_mode) == 0o644
    info = os.lstat(path)
    assert stat.S_ISREG(info.st_mode) and stat.S_IMODE(info.st_mode) == 0o600
    assert saved_names(path) == ["t"]
    if where == "temporary name":
        kind = os.lstat(planted).st_mode
        assert stat.S_ISLNK(kind) if squatter == "link" else stat.S_ISFIFO(kind)


@pytest.mark.parametrize("before", [None, 0o640, 0o604])
def test_saved_file_is_private_or_keeps_its_mode(side, tmp_path, before):
    path = tmp_path / "scene.klv"
    if before is not None:
        path.write_bytes(b"old")
        path.chmod(before)
    one_object(side)
    Save(side.ctx.socket, str(path))
    assert stat.S_IMODE(path.stat().st_mode) == (before or 0o600)
    assert saved_names(path) == ["t"]
    assert os.listdir(tmp_path) == ["scene.klv"]


def test_save_removes_what_killed_saves_of_its_target_left(side, tmp_path):
    gone = gone_pid()
    stale = [temporary_name("scene.klv", gone, n) for n in (0, 7)]
    kept = [
        # Saves still running: this engine's own, and another process's.
        temporary_name("scene.klv", side.pid, 0),
        temporary_name("scene.klv", 1, 0),
        # Another target's, and names not of the form.
        temporary_name("other.klv", gone, 0),
        stale[0] + ".bak", "x" + stale[0],
        temporary_name("scene.klv", gone, 1) + "~",
    ]
    for name in stale + kept:
        (tmp_path / name).write_bytes(b"half a scene")
    # Of the form but no file of ours: left alone.
    odd_link = temporary_name("scene.klv", gone, 2)
    (tmp_path / odd_link).symlink_to("scene.klv")
    odd_dir = temporary_name("scene.klv", gone, 3)
    (tmp_path / odd_dir).mkdir()
    one_object(side)
    Save(side.ctx.socket, str(tmp_path / "scene.klv"))
    assert sorted(os.listdir(tmp_path)) == sorted(
        kept + [odd_link, odd_dir, "scene.klv"])
    assert (tmp_path / kept[0]).read_bytes() == b"half a scene"
    assert saved_names(tmp_path / "scene.klv") == ["t"]


@pytest.mark.parametrize("length", [250, 255])
def test_save_takes_target_names_as_long_as_a_name_may_be(side, tmp_path,
                                                          length):
    path = tmp_path / ("n" * length)
    one_object(side)
    Save(side.ctx.socket, str(path))
    assert saved_names(path) == ["t"]
    assert os.listdir(tmp_path) == [path.name]


def test_double_syncs_the_file_before_the_rename_and_its_directory_after(
        tmp_path, monkeypatch):
    calls = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(fd):
        target = os.readlink(f"/proc/self/fd/{fd}")
        calls.append(("fsync", os.path.basename(target)))
        real_fsync(fd)

    def replace(src, dst, **kwargs):
        calls.append(("rename", src, dst))
        real_replace(src, dst, **kwargs)

    ctx = Context("local")
    ctx.text("t").update()
    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    Save(ctx.socket, str(tmp_path / "scene.klv"))
    monkeypatch.undo()
    tmp = calls[0][1]
    assert re.fullmatch(temporary_of("scene.klv", os.getpid()), tmp)
    assert calls == [("fsync", tmp), ("rename", tmp, "scene.klv"),
                     ("fsync", tmp_path.name)]
    ctx.close()


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_engine_syncs_the_file_before_the_rename_and_its_directory_after(
        tmp_path):
    log = tmp_path / "trace"
    target = tmp_path / "out"
    target.mkdir()
    args = ["strace", "-f", "-qq", "-s", "4096", "-e", "signal=none",
            "-o", str(log),
            "-e", "trace=openat,fsync,rename,renameat,renameat2",
            engine_binary(), "serve", "--exit-with-parent",
            "--socket", str(tmp_path / "engine.sock")]
    process = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE)
    try:
        line = process.stdout.readline().decode()
        if not line.startswith("listening on "):
            pytest.skip("the engine does not run under strace here")
        with contextlib.closing(Context(line.split(" ", 2)[2].strip())) as ctx:
            ctx.text("t").update()
            Save(ctx.socket, str(target / "scene.klv"))
    finally:
        # The engine is strace's child; strace ends with it.
        with open(f"/proc/{process.pid}/task/{process.pid}/children") as f:
            for child in f.read().split():
                os.kill(int(child), signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        process.stdout.close()
    opened, calls, engine_pid = {}, [], None
    for entry in log.read_text().splitlines():
        if m := re.search(r'openat\((?:\d+|AT_FDCWD), "([^"]*)",.*= (\d+)$',
                          entry):
            opened[m[1]] = m[2]
        elif m := re.search(r"fsync\((\d+)\)\s+= 0", entry):
            calls.append(("fsync", m[1]))
        elif m := re.search(r'^(\d+) +rename(?:at2?)?\((?:\d+, )?"([^"]+)", '
                            r'(?:\d+, )?"([^"]+)"', entry):
            calls.append(("rename", m[2], m[3]))
            engine_pid = int(m[1])
    (tmp,) = [name for name in opened
              if re.fullmatch(temporary_of("scene.klv", engine_pid), name)]
    assert calls == [("fsync", opened[tmp]), ("rename", tmp, "scene.klv"),
                     ("fsync", opened[str(target)])]


# -- names of loaded objects --------------------------------------------------


def scene_file(path, objects):
    snapshot = snapshot_wire.Snapshot()
    for i, (type_, name) in enumerate(objects, 1):
        snapshot.kobj_pack.add(id=i, type=type_, name=name)
    path.write_bytes(snapshot.SerializeToString())
    return str(path)


def test_loaded_objects_get_the_first_free_name(side, tmp_path):
    # Names taken in the scene and in the file itself: each object whose
    # name is taken gets the first free NAME_N, N from 1.
    for kobj_id, name in ((1, "a"), (2, "a_2")):
        send(side, kobj_wire.Kobj(id=kobj_id, type="Text", name=name))
    path = scene_file(tmp_path / "names.klvx", [
        ("Text", "a"), ("Text", "a"), ("Text", "a"), ("Text", "a_1"),
        ("Text", "a_5"), ("Text", "a"), ("Text", ""), ("Text", ""), ("", ""),
        ("Dial", "b")])
    assert list(side.ctx.load(path).table.names) == [
        "a_1", "a_3", "a_4", "a_1_1", "a_5", "a_6", "Text", "Text_1",
        "object", "b"]
    many = scene_file(tmp_path / "many.klvx", [("Text", "same")] * 2000)
    assert list(side.ctx.load(many).table.names) == [
        "same"] + [f"same_{n}" for n in range(1, 2000)]


# -- missing files ------------------------------------------------------------


def test_missing_files_keep_their_order(side, tmp_path):
    def named(*files, kobj_id=1, **fields):
        envelope = kobj_wire.Kobj(id=kobj_id, **fields)
        envelope.filepath.extend(str(tmp_path / f) for f in files)
        send(side, envelope)
        (entry,) = [o for o in dump(side)["objects"] if o["id"] == kobj_id]
        return [os.path.basename(p) for p in entry["missing_files"]]

    assert named("a", "b", "c", "a", "d", type="Mesh", name="m") == [
        "a", "b", "c", "d"]
    (tmp_path / "b").write_bytes(b"")
    (tmp_path / "d").write_bytes(b"")
    assert named("d", "c", "b", "a", "e") == ["a", "c", "e"]
    (tmp_path / "b").unlink()
    assert named("b", "c", "a", "e") == ["a", "c", "e", "b"]  # gone again
    moved = kobj_wire.Kobj(id=1)
    moved.transformation["position"].x = 1.0
    moved.mesh.transparency.value = 0.5
    send(side, moved)
    assert named() == ["a", "c", "e", "b"]
    # A payload's file, replaced, and gone with the member that named it.
    cloud = kobj_wire.Kobj(id=2, type="DotCloud", name="c")
    cloud.dotcloud.particle_texture.value = str(tmp_path / "t1")
    send(side, cloud)
    assert named(kobj_id=2) == ["t1"]
    cloud = kobj_wire.Kobj(id=2)
    cloud.dotcloud.particle_texture.value = str(tmp_path / "d")
    send(side, cloud)
    assert named(kobj_id=2) == []
    cloud.dotcloud.particle_texture.value = str(tmp_path / "t2")
    send(side, cloud)
    assert named(kobj_id=2) == ["t2"]
    assert named(kobj_id=2, text={"str_text": "now a text"}) == []


# -- the dump -------------------------------------------------------------------


def test_children_show_their_panels_name_cut_short(side):
    # Control bytes, which JSON writes six times longer, and two-byte
    # characters the cut must not split.
    controls = "\x01" * 5000
    accents = "a" + "\u00e9" * 40
    send(side, kobj_wire.Kobj(id=1, type="Panel", name=controls))
    send(side, kobj_wire.Kobj(id=2, type="Panel", name=accents))
    send(side, kobj_wire.Kobj(id=3, type="Panel", name="short"))
    children = {}
    for kobj_id in range(10, 60):
        panel = 1 + kobj_id % 3
        child = kobj_wire.Kobj(id=kobj_id, type="Text", name=f"t{kobj_id}")
        child.panel_id.value = panel
        send(side, child)
        children[kobj_id] = panel
    text = side.ctx.socket.control("dump")
    shown = {1: "\x01" * 64 + "\u2026", 2: "a" + "\u00e9" * 31 + "\u2026",
             3: "short"}
    objects = {o["id"]: o for o in json.loads(text)["objects"]}
    assert {k: objects[k]["panel_name"] for k in children} == {
        k: shown[p] for k, p in children.items()}
    assert objects[1]["name"] == controls  # the panel's own name is whole
    assert len(text) < 6 * len(controls) + 53 * 1000


# -- what a load refuses ------------------------------------------------------


def load_refusal(side, path):
    with pytest.raises(EngineError) as info:
        side.ctx.load(str(path))
    return re.sub(r"^engine at \S+: ", "", str(info.value))


def sys_file():
    """A kernel file whose size (a page) says nothing of what it holds."""
    for path in ("/sys/devices/system/cpu/online",
                 "/sys/kernel/mm/transparent_hugepage/enabled"):
        if os.path.isfile(path) and os.path.getsize(path) > 0:
            with open(path, "rb") as f:
                held = len(f.read())
            if held != os.path.getsize(path):
                return path, held
    pytest.skip("no /sys file of the kind here")


@pytest.mark.parametrize("kind", ["empty", "fifo", "/proc/self/mem",
                                  "/proc/self/environ", "/sys"])
def test_load_refuses_what_holds_no_scene_file(side, tmp_path, kind):
    one_object(side)
    before = dump(side)
    if kind == "empty":
        path = tmp_path / "empty.klv"
        path.write_bytes(b"")
        why = "empty file"
    elif kind == "fifo":
        path = tmp_path / "pipe.klv"
        os.mkfifo(path)  # nobody writes it: opening it to read would hang
        why = "not a regular file"
    elif kind == "/sys":
        path, held = sys_file()
        why = ("the file changed while it was read: its size said "
               f"{os.path.getsize(path)} bytes, {held} came")
    else:
        path = kind  # files of size 0 that read as something
        why = "empty file"
    assert load_refusal(side, path) == f"cannot load {path}: {why}"
    assert dump(side) == before


def test_double_refuses_a_file_that_changes_while_read(tmp_path, monkeypatch):
    ctx = Context("local")
    one_object(Side("double", ctx, os.getpid(), None))
    path = tmp_path / "growing.klv"
    snapshot = snapshot_wire.Snapshot()
    snapshot.kobj_pack.add(id=1, type="Text", name="early")
    path.write_bytes(snapshot.SerializeToString())
    real_readv = os.readv

    def readv(fd, buffers):
        # Another process writes on meanwhile.
        n = real_readv(fd, buffers)
        with open(path, "ab") as f:
            f.write(kobj_wire.Kobj(id=2, type="Text").SerializeToString())
        return n

    monkeypatch.setattr(os, "readv", readv)
    size = path.stat().st_size
    with pytest.raises(EngineError, match=re.escape(
            f"cannot load {path}: the file changed while it was read: its "
            f"size said {size} bytes, more came")):
        ctx.load(str(path))
    assert [o.name for o in ctx.socket.transport.objects.values()] == ["t"]
    ctx.close()


def test_double_never_waits_on_a_pipe_put_in_a_files_place(tmp_path,
                                                           monkeypatch):
    # The file is checked, then a pipe takes its place before it is opened.
    regular = tmp_path / "scene.klv"
    regular.write_bytes(b"\x12\x00")
    pipe = tmp_path / "pipe.klv"
    os.mkfifo(pipe)
    real_stat = os.stat
    monkeypatch.setattr(os, "stat", lambda path, *a, **k: real_stat(
        regular if os.fspath(path) == str(pipe) else path, *a, **k))
    ctx = Context("local")
    outcome = []
    worker = threading.Thread(
        target=lambda: outcome.append(load_refusal(
            Side("double", ctx, os.getpid(), None), pipe)), daemon=True)
    worker.start()
    worker.join(10)
    if worker.is_alive():
        with open(pipe, "wb"):  # lets the stuck open go on
            pass
        pytest.fail("the load waited on the pipe")
    assert outcome == [f"cannot load {pipe}: not a regular file"]
    ctx.close()


def test_load_lists_an_id_removed_and_added_again_once(side, tmp_path):
    snapshot = snapshot_wire.Snapshot()
    snapshot.kobj_pack.add(id=9, type="Text", name="back").panel_id.value = 8
    snapshot.kobj_pack.add(id=8, type="Dial", name="d")
    snapshot.kobj_pack.add(id=9, opcode=REMOVE)
    snapshot.kobj_pack.add(id=9, type="Mesh", name="back")
    path = tmp_path / "again.klvx"
    path.write_bytes(snapshot.SerializeToString())
    table = side.ctx.load(str(path)).table
    held = {o["id"]: (o["name"], o["type"]) for o in dump(side)["objects"]}
    assert list(zip(table.names, table.types)) == [
        ("d", "Dial"), ("back_1", "Mesh")]
    assert {i: held[i] for i in table.ids} == dict(
        zip(table.ids, zip(table.names, table.types)))
    assert len(held) == 2
    # Made anew, the object is not where the one removed was.
    assert [o["panel"] for o in dump(side)["objects"]] == [None, None]


@pytest.mark.parametrize("tags, names", [
    ([], ["b", "c", "d"]), (["a"], []), (["b"], ["b"]), (["a", "b"], ["b"]),
    (["d"], ["d"])])
def test_a_tagged_load_is_the_whole_load_filtered(side, tmp_path, tags, names):
    # What follows for an object carries no name, or another (a change, a
    # removal): it applies to the object the tags chose, as in a whole
    # load, and to no other.
    snapshot = snapshot_wire.Snapshot()
    snapshot.kobj_pack.add(id=1, type="Text", name="a")
    snapshot.kobj_pack.add(id=2, type="Text", name="b")
    snapshot.kobj_pack.add(id=2).transformation["position"].x = 3
    snapshot.kobj_pack.add(id=1, opcode=REMOVE)
    snapshot.kobj_pack.add(id=3, type="Text", name="c")
    snapshot.kobj_pack.add(id=3, name="a")  # a name taken after: kept "c"
    snapshot.kobj_pack.add(id=4, type="Text", name="a")
    snapshot.kobj_pack.add(id=4, opcode=REMOVE)
    snapshot.kobj_pack.add(id=4, type="Text", name="d")  # made anew
    path = tmp_path / "removed.klvx"
    path.write_bytes(snapshot.SerializeToString())
    load = kobj_wire.Kobj(id=7, type="Load", filepath=[str(path)])
    load.load.load_tag.extend(tags)
    send(side, load)
    objects = dump(side)["objects"]
    assert [o["name"] for o in objects] == names
    assert all(o["transforms"]["position"][0] == 3
               for o in objects if o["name"] == "b")


# -- form assets --------------------------------------------------------------


BUTTON = "forms/components/button.klv"
SLIDER = "forms/components/slider.klv"


def load_asset(side, asset, panel=0):
    load = kobj_wire.Kobj(id=90, type="Load", filepath=[asset])
    if panel:
        load.panel_id.value = panel
    load.load.SetInParent()
    send(side, load)


def assets_by_name(side):
    scene = dump(side)
    return ({o["name"]: o["assets"] for o in scene["objects"]},
            scene["loose_assets"])


def scene_with_assets(side):
    send(side, kobj_wire.Kobj(id=1, type="Panel", name="p"))
    send(side, kobj_wire.Kobj(id=2, type="Panel", name="q"))
    load_asset(side, SLIDER, 1)
    load_asset(side, BUTTON, 1)
    load_asset(side, SLIDER, 1)  # again: it moves last
    load_asset(side, BUTTON, 2)
    load_asset(side, BUTTON)
    return ({"p": [BUTTON, SLIDER], "q": [BUTTON]}, {"0": [BUTTON]})


def test_a_save_holds_the_assets_panels_loaded(side, tmp_path):
    held = scene_with_assets(side)
    assert assets_by_name(side) == held
    path = tmp_path / "scene.klv"
    Save(side.ctx.socket, str(path))
    side.ctx.wipe_scene()
    side.ctx.load(str(path))
    assert assets_by_name(side) == held
    # Into a panel: the loose ones go there, the others stay with theirs.
    side.ctx.wipe_scene()
    send(side, kobj_wire.Kobj(id=5, type="Panel", name="target"))
    load = kobj_wire.Kobj(id=8, type="Load", filepath=[str(path)])
    load.panel_id.value = 5
    send(side, load)
    assert assets_by_name(side) == (
        {"target": [BUTTON], "p": [BUTTON, SLIDER], "q": [BUTTON]}, {})
    # With tags, the assets of the panels chosen.
    side.ctx.wipe_scene()
    load = kobj_wire.Kobj(id=9, type="Load", filepath=[str(path)])
    load.load.load_tag.append("q")
    send(side, load)
    assert assets_by_name(side) == ({"q": [BUTTON]}, {})
    # A panel removed takes its assets with it, in the file as in the scene.
    send(side, kobj_wire.Kobj(id=1, type="Panel", name="p"))
    load_asset(side, BUTTON, 1)
    send(side, kobj_wire.Kobj(id=1, opcode=REMOVE))
    Save(side.ctx.socket, str(path))
    side.ctx.wipe_scene()
    side.ctx.load(str(path))
    assert assets_by_name(side) == ({"q": [BUTTON]}, {})


def test_a_file_of_assets_is_read_by_every_parser(side, tmp_path):
    # The assets are Load envelopes among the objects, counted with them:
    # a reader that knows nothing of them skips them as commands.
    scene_with_assets(side)
    path = tmp_path / "scene.klv"
    Save(side.ctx.socket, str(path))
    snapshot = snapshot_wire.Snapshot.FromString(path.read_bytes())
    loads = [(e.type, list(e.filepath), e.panel_id.value)
             for e in snapshot.kobj_pack if e.type == "Load"]
    assert sorted(loads) == sorted([
        ("Load", [BUTTON], 0), ("Load", [SLIDER], 1), ("Load", [BUTTON], 1),
        ("Load", [BUTTON], 2)])
    assert count_of(path.read_bytes()) == len(snapshot.kobj_pack) == 6


def test_a_fresh_engine_given_the_file_has_the_assets(tmp_path):
    with spawn() as proc:
        ctx = Context(proc.address)
        side = Side("process", ctx, proc.pid, None)
        held = scene_with_assets(side)
        path = tmp_path / "scene.klv"
        Save(ctx.socket, str(path))
        ctx.close()
    with spawn(replay=[path]) as proc:
        scene = json.loads(proc.control("dump"))
    assert ({o["name"]: o["assets"] for o in scene["objects"]},
            scene["loose_assets"]) == held


def test_a_load_refused_leaves_the_assets_as_they_were(tmp_path):
    # Refused once its assets are in (its answer passes the frame limit):
    # the target panel's assets are back in their order, and the file's
    # panels are gone with theirs.
    snapshot = snapshot_wire.Snapshot()
    for i in range(1, 301):
        snapshot.kobj_pack.add(id=i, type="Panel", name=f"panel {i:04}")
    snapshot.kobj_pack.append(kobj_wire.Kobj(type="Load", filepath=[BUTTON]))
    inner = snapshot.kobj_pack.add(type="Load", filepath=[SLIDER])
    inner.panel_id.value = 1
    path = tmp_path / "many.klv"
    path.write_bytes(snapshot.SerializeToString())
    with spawn(max_frame=4000) as proc:
        ctx = Context(proc.address)
        side = Side("process", ctx, proc.pid, None)
        send(side, kobj_wire.Kobj(id=5, type="Panel", name="target"))
        load_asset(side, BUTTON, 5)
        load_asset(side, SLIDER, 5)
        before = assets_by_name(side)
        load = kobj_wire.Kobj(id=8, type="Load", filepath=[str(path)])
        load.panel_id.value = 5
        load.load.SetInParent()
        with pytest.raises(EngineError, match="over the frame limit"):
            ctx.socket.transport.exchange(load.SerializeToString(), WANT_REPLY)
        assert before == ({"target": [BUTTON, SLIDER]}, {})
        assert assets_by_name(side) == before
        ctx.close()


# -- ids of the engine's own ------------------------------------------------


OWN = 1 << 63


def test_clients_never_take_the_engines_ids(side, tmp_path):
    path = scene_file(tmp_path / "scene.klvx", [("Panel", "p")])
    (panel_id,) = side.ctx.load(path).table.ids
    assert panel_id >= OWN

    def refusal(envelope):
        with pytest.raises(EngineError) as info:
            side.ctx.socket.transport.exchange(envelope.SerializeToString(),
                                              WANT_REPLY)
        return re.sub(r"^engine at \S+: ", "", str(info.value))

    free = panel_id + 1000
    assert refusal(kobj_wire.Kobj(id=free, type="Text", name="t")) == (
        f"Text t (id {free}): ids from 2^63 up are the engine's own (for "
        "the objects it loads), and the scene holds no object of this one")
    placed = kobj_wire.Kobj(id=5, type="Text", name="u")
    placed.panel_id.value = free
    assert refusal(placed) == (
        f"Text u (id 5): panel id {free} is of the engine's own (for the "
        "objects it loads), and the scene holds no object of that id")
    load = kobj_wire.Kobj(id=6, type="Load", filepath=[path])
    load.load.SetInParent()
    load.panel_id.value = free
    assert refusal(load) == (
        f"cannot load {path} into panel {free}: ids from 2^63 up are the "
        "engine's own (for the objects it loads), and the scene holds no "
        "object of that id")
    # What the engine loaded is the client's to change, fill and remove.
    placed.panel_id.value = panel_id
    send(side, placed)
    send(side, kobj_wire.Kobj(id=panel_id, name="renamed"))
    send(side, kobj_wire.Kobj(id=free, opcode=REMOVE))
    assert [(o["name"], o["panel"]) for o in dump(side)["objects"]] == [
        ("renamed", None), ("u", panel_id)]
    send(side, kobj_wire.Kobj(id=panel_id, opcode=REMOVE))
    assert dump(side)["objects"] == []
    # A later load gives ids the client never held.
    (again,) = side.ctx.load(path).table.ids
    assert again > panel_id


# -- saves a load could not read back, and writes the system refuses ---------


def test_double_refuses_a_save_larger_than_a_load_reads(tmp_path,
                                                       monkeypatch):
    import kolvek._engine.scene as scene_rules
    ctx = Context("local")
    path = tmp_path / "scene.klv"
    path.write_bytes(b"old")
    one_object(Side("double", ctx, os.getpid(), None))
    Save(ctx.socket, str(tmp_path / "small.klv"))
    size = (tmp_path / "small.klv").stat().st_size
    # The saved time's varint may take a byte more or less the second time.
    limit = size - 8
    monkeypatch.setattr(scene_rules, "_MAX_FILE", limit)
    with pytest.raises(EngineError, match=re.escape(
            f"cannot save {path}: the scene takes ") + r"\d+" + re.escape(
            f" bytes, more than a scene file may hold ({limit})")):
        Save(ctx.socket, str(path))
    assert path.read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == ["scene.klv", "small.klv"]
    ctx.close()


def test_save_into_a_directory_it_cannot_write_says_why(side):
    path = "/sys/kernel/scene.klv"
    if os.access("/sys/kernel", os.W_OK) and not os.path.isdir("/sys/kernel"):
        pytest.skip("no /sys/kernel here")
    one_object(side)
    assert save_refusal(side, path) == (
        f"cannot save {path}: Permission denied (the file is replaced whole, "
        "so its directory /sys/kernel must be writable)")


def test_save_where_no_file_can_be_made_says_so(side):
    # /proc opens as a directory and holds the file, but takes no new one.
    path = "/proc/version"
    one_object(side)
    assert save_refusal(side, path) == (
        f"cannot save {path}: no new file can be made in /proc (the file is "
        "replaced whole, so its directory /proc must be writable)")


def test_save_passes_over_names_planted_beforehand(side, tmp_path):
    # Every name the engine could once be told to use: none is used now.
    for n in range(100):
        os.mkfifo(tmp_path / temporary_name("scene.klv", side.pid, n))
    one_object(side)
    Save(side.ctx.socket, str(tmp_path / "scene.klv"))
    assert saved_names(tmp_path / "scene.klv") == ["t"]
    assert len(os.listdir(tmp_path)) == 101


def fsize_limit(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def test_engine_outlives_writes_past_the_file_size_limit(tmp_path):
    # A quota stand-in: every file the engine writes, its log included, may
    # grow to 64 KiB.
    limit = 64 << 10
    log_path = tmp_path / "engine.log"
    socket_path = tmp_path / "engine.sock"
    with open(log_path, "wb") as log:
        process = subprocess.Popen(
            [engine_binary(), "serve", "--exit-with-parent", "--verbose",
             "--socket", str(socket_path)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
            preexec_fn=fsize_limit(limit))
    try:
        assert process.stdout.readline().startswith(b"listening on ")
        ctx = Context(f"unix:{socket_path}")
        text = ctx.text("x" * (2 * limit))
        text.set_name(None, "big")
        text.update()
        path = tmp_path / "scene.klv"
        path.write_bytes(b"old")
        with pytest.raises(EngineError, match=re.escape(
                f"cannot save {path}: File too large")):
            Save(ctx.socket, str(path))
        assert path.read_bytes() == b"old"
        assert sorted(os.listdir(tmp_path)) == [
            "engine.log", "engine.sock", "scene.klv"]
        # The log fills to the limit; lines past it are dropped.  (Verbose,
        # and named in letters: lines alike but for their numbers are one
        # kind, of which the log shows only a few otherwise.)
        letters = str.maketrans("0123456789", "abcdefghij")
        missing = kobj_wire.Kobj(id=1, type="Mesh", name="m")
        missing.filepath.extend(str(tmp_path / f"{n:0200}".translate(letters))
                                for n in range(1000))
        for _ in range(3):
            send(Side("process", ctx, process.pid, None), missing)
        assert ctx.socket.control("ping") == "pong"
        assert len(json.loads(ctx.socket.control("dump"))["objects"]) == 2
        assert log_path.stat().st_size == limit
        ctx.close()
        assert process.poll() is None
    finally:
        process.terminate()
        process.wait(10)
        process.stdout.close()


def test_double_save_past_the_file_size_limit_leaves_the_old_file(tmp_path):
    ctx = Context("local")
    text = ctx.text("x" * (128 << 10))
    text.update()
    path = tmp_path / "scene.klv"
    path.write_bytes(b"old")
    before = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 10, before[1]))
    try:
        with pytest.raises(EngineError, match=re.escape(
                f"cannot save {path}: File too large")):
            Save(ctx.socket, str(path))
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, before)
    assert path.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["scene.klv"]
    ctx.close()
