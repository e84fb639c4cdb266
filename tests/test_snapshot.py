"""Snapshot recorder: captured envelopes, inlined model files, the .klvx file."""
import io
import json
import os
import re
import stat
import sys

import numpy as np
import onnx
import pytest

from kolvek import Context
from kolvek._engine.process import spawn
from kolvek._engine.protocol import EngineError
from kolvek._object_count import count_field, count_of
from kolvek.proto import snapshot_wire
from kolvek.save import Save
from kolvek.snapshot import Snapshot

from tiny_models import tiny_onnx


@pytest.fixture
def ctx(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    context = Context()
    yield context
    context.close()


def npy(data):
    return np.load(io.BytesIO(data), allow_pickle=False)


def read(path):
    """The file's message, once its head was found to hold the number of
    objects it records (files of nothing recorded are empty)."""
    with open(path, "rb") as snapshot_file:
        data = snapshot_file.read()
    message = snapshot_wire.Snapshot.FromString(data)
    assert count_of(data) == (len(message.kobj_pack) if data else None)
    message.DiscardUnknownFields()
    return message


def test_snapshot_file_holds_last_sent_state_with_model_files_inlined(ctx, capsys):
    onnx.save(tiny_onnx(), "net.onnx")
    np.save("x.npy", np.arange(6, dtype=np.float32).reshape(2, 3))
    picture = ctx.image()
    picture.position(1, 2, 3).update(filepath="face.png")
    model = ctx.model()
    model.onnx("net.onnx").inputs("x.npy").update()
    sent_model = model.copy.onnx

    recorder = Snapshot(ctx.socket)
    recorder.capture({1: picture, 2: model})
    recorder.serialize("scene")

    assert capsys.readouterr().out == "Saving  scene.klvx\n"
    stored = read("scene.klvx")
    assert stored.timestamp.ToNanoseconds() > 0
    image_env, model_env = stored.kobj_pack
    assert image_env == picture.copy  # other envelopes as sent, paths kept
    assert list(image_env.filepath) == [os.path.abspath("face.png")]
    assert image_env.transformation["position"].z == 3
    onnx_payload = model_env.onnx
    assert onnx_payload.numpy_filepath == "" and onnx_payload.onnx_filepath == ""
    assert np.array_equal(npy(onnx_payload.np_bytes), np.load("x.npy"))
    assert onnx.load_from_string(onnx_payload.onnx_bytes) == tiny_onnx()
    assert (model_env.id, model_env.name, model_env.type) == (
        model.proto.id, model.get_name(), "Onnx")
    # The recorded envelope took the files; the object's copy still names
    # them, as sent.
    assert sent_model.numpy_filepath == os.path.abspath("x.npy")
    assert sent_model.np_bytes == b"" and model.copy.onnx == sent_model


def test_generated_and_given_names(ctx, capsys):
    recorder = Snapshot(None)
    recorder.serialize()
    first = capsys.readouterr().out
    name = re.fullmatch(r"Saving  (0[0-9a-f]{8}\.klvx)\n", first).group(1)
    assert os.path.getsize(name) == 0

    recorder.capture({})
    assert len(recorder.proto.kobj_pack) == 0
    nanos = str(recorder.proto.timestamp.ToNanoseconds())
    recorder.serialize()
    recorder.serialize()
    names = re.findall(r"Saving  (\S+)\n", capsys.readouterr().out)
    assert len(set(names)) == 2
    for generated in names:
        assert re.fullmatch(re.escape(nanos) + r"[0-9a-f]{8}\.klvx", generated)
        assert read(generated) == recorder.proto

    recorder.serialize("scene.klvx")
    assert os.path.exists("scene.klvx.klvx")
    with pytest.raises(FileNotFoundError):
        recorder.serialize("no/such/dir/scene")
    assert capsys.readouterr().out.endswith("Saving  no/such/dir/scene.klvx\n")


def test_inputs_that_stay_paths(ctx):
    np.savez("pair.npz", a=np.zeros(2), b=np.ones(2))
    model = ctx.model()
    recorder = Snapshot(None)

    model.inputs("pair.npz").update()
    recorder.capture({"m": model})
    assert recorder.proto.kobj_pack[-1].onnx.numpy_filepath == os.path.abspath("pair.npz")

    model.inputs("missing.npy").update()
    recorder.capture({"m": model})
    assert recorder.proto.kobj_pack[-1].onnx.numpy_filepath == os.path.abspath("missing.npy")

    # Bytes already there: both kept.
    np.save("x.npy", np.zeros(2))
    model.inputs("x.npy").inputs(np.ones(3)).update()
    recorder.capture({"m": model})
    kept = recorder.proto.kobj_pack[-1].onnx
    assert kept.numpy_filepath == os.path.abspath("x.npy")
    assert np.array_equal(npy(kept.np_bytes), np.ones(3))


def test_pickled_input_file_is_refused(ctx):
    np.save("objects.npy", np.array([{"a": 1}], dtype=object), allow_pickle=True)
    model = ctx.model()
    model.inputs("objects.npy").update()
    with pytest.raises(ValueError, match="allow_pickle"):
        Snapshot(None).capture({"m": model})


def test_model_bytes_are_kept_without_loading_onnx(ctx, monkeypatch):
    model = ctx.model()
    model.onnx(tiny_onnx()).update()
    monkeypatch.setitem(sys.modules, "onnx", None)  # any import would fail
    recorder = Snapshot(None)
    recorder.capture({"m": model})
    assert recorder.proto.kobj_pack[0].onnx.onnx_bytes == tiny_onnx().SerializeToString()


def test_model_sent_before_new_inputs_is_kept(ctx):
    onnx.save(tiny_onnx(), "net.onnx")
    model = ctx.model()
    model.onnx("net.onnx").update()
    model.update(np.zeros(3))
    recorder = Snapshot(None)
    recorder.capture({"a": model, "b": model})  # same object twice
    first, second = recorder.proto.kobj_pack
    assert first == second
    # The engine still holds the model sent first, with the new inputs.
    assert onnx.load_from_string(first.onnx.onnx_bytes) == tiny_onnx()
    assert first.onnx.onnx_filepath == ""
    assert np.array_equal(npy(first.onnx.np_bytes), np.zeros(3))
    assert model.copy.onnx.onnx_filepath == "" and model.copy.onnx.onnx_bytes == b""


def test_objects_never_sent_are_left_out(ctx):
    from kolvek.predict_board import Predict_Board

    # The inference board's column holds a text it never sends, and its
    # model object is not sent before a run.
    board = Predict_Board(None, ctx, ctx.model())
    board._generate_io_panels(panel_count=1)
    recorder = Snapshot(None)
    recorder.capture(ctx.objects)  # the whole context, as a script would
    sent = [obj.copy for obj in ctx.objects.values() if obj.copy is not None]
    assert list(recorder.proto.kobj_pack) == sent
    assert board.all_ktxt_input[0].copy is None and len(sent) > 1


def test_capture_failures_keep_what_was_done(ctx):
    sent = ctx.text("hi")
    sent.update()
    recorder = Snapshot(None)
    with pytest.raises(AttributeError):
        recorder.capture({"a": sent, "b": object()})
    assert len(recorder.proto.kobj_pack) == 1

    fresh = Snapshot(None)
    with pytest.raises(AttributeError):
        fresh.capture(None)
    assert fresh.proto.timestamp.ToNanoseconds() > 0 and len(fresh.proto.kobj_pack) == 0

    recorder.append(sent.copy)
    sent.copy.name = "changed later"
    assert recorder.proto.kobj_pack[1].name == sent.get_name()


# -- the file written ------------------------------------------------------------

def recorder_with_one_text(ctx):
    text = ctx.text("hi")
    text.update()
    recorder = Snapshot(None)
    recorder.capture({1: text})
    return recorder


def leftovers(directory):
    return sorted(n for n in os.listdir(directory) if n.endswith(".tmp"))


@pytest.mark.parametrize("before, mode", [
    (None, 0o600),        # a new file is the user's alone
    ("file", 0o640),      # a replaced file keeps its mode
    ("link", 0o600),      # a planted link is replaced, its target untouched
], ids=["new", "replaced", "planted-link"])
def test_file_is_written_whole_in_its_place(ctx, tmp_path, before, mode):
    recorder = recorder_with_one_text(ctx)
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    os.chmod(victim, 0o644)
    target = tmp_path / "scene.klvx"
    if before == "file":
        target.write_bytes(b"old scene")
        os.chmod(target, mode)
    elif before == "link":
        target.symlink_to(victim)
    recorder.serialize("scene")
    assert not target.is_symlink()
    assert read(target) == recorder.proto
    assert stat.S_IMODE(os.lstat(target).st_mode) == mode
    assert victim.read_bytes() == b"keep me"
    assert stat.S_IMODE(os.stat(victim).st_mode) == 0o644
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("fault", [
    OSError(28, "No space left on device"),
    KeyboardInterrupt(),  # Ctrl-C: this process goes on, so must its directory
], ids=["disk-full", "ctrl-c"])
def test_failed_write_leaves_the_old_file(ctx, tmp_path, monkeypatch, fault):
    recorder = recorder_with_one_text(ctx)
    (tmp_path / "scene.klvx").write_bytes(b"old scene")

    def failing(fd):
        raise fault

    monkeypatch.setattr(os, "fsync", failing)
    with pytest.raises(type(fault)):
        recorder.serialize("scene")
    assert (tmp_path / "scene.klvx").read_bytes() == b"old scene"
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("where", ["/sys", "refused"])
def test_an_unwritable_directory_is_named_with_why(ctx, tmp_path, monkeypatch,
                                                  where):
    recorder = recorder_with_one_text(ctx)
    if where == "/sys":
        directory = "/sys/kernel"  # refuses new files, even to root
    else:
        directory = str(tmp_path)
        real_open = os.open

        def refusing(path, flags, *args, **kwargs):
            if flags & os.O_CREAT:
                raise PermissionError(13, "Permission denied", path)
            return real_open(path, flags, *args, **kwargs)

        monkeypatch.setattr(os, "open", refusing)
    with pytest.raises(PermissionError) as info:
        recorder.serialize(f"{directory}/scene")
    assert info.value.filename == f"{directory}/scene.klvx"
    assert str(info.value) == (
        "[Errno 13] Permission denied (the file is replaced whole, so its "
        f"directory {directory} must be writable): '{directory}/scene.klvx'")
    assert ".tmp" not in str(info.value)


# -- replaying a capture -----------------------------------------------------------

@pytest.fixture(params=["double", "process"])
def fresh_context(request):
    """Makes contexts, each on an engine of its own."""
    made = []

    def make():
        if request.param == "double":
            ctx = Context("local")
        else:
            proc = spawn()
            made.append(proc)
            ctx = Context(proc.address)
        made.append(ctx)
        return ctx

    yield make
    for item in reversed(made):
        if isinstance(item, Context):
            item.close()
        else:
            item.stop()


def held_scene(ctx, path):
    """The scene the engine holds, by object name, free of its ids: its
    dump and its own save, each object's panel given by name."""
    dump = json.loads(ctx.socket.control("dump"))
    objects = {}
    for obj in dump["objects"]:
        objects[obj.pop("name")] = obj
        del obj["id"], obj["panel"]
    Save(ctx.socket, str(path))
    saved = read(path).kobj_pack
    names = {env.id: env.name for env in saved}
    envelopes = {}
    for env in saved:
        panel = names.get(env.panel_id.value) if env.HasField("panel_id") else None
        env.ClearField("id")
        env.ClearField("panel_id")
        envelopes[env.name] = (panel, env)
    return objects, envelopes


def captured_and_replayed(ctx, fresh_context, tmp_path):
    """The scene `ctx`'s engine holds, and the one a fresh engine holds
    once a capture of `ctx.objects` is loaded into it."""
    recorder = Snapshot(None)
    recorder.capture(ctx.objects)
    recorder.serialize(str(tmp_path / "capture"))
    before = held_scene(ctx, tmp_path / "before.klvx")
    replay = fresh_context()
    replay.load(str(tmp_path / "capture.klvx"))
    return before, held_scene(replay, tmp_path / "after.klvx")


def test_a_capture_cut_short_is_refused_and_one_without_its_count_loads(
        fresh_context, tmp_path):
    ctx = fresh_context()
    for word in ("one", "two", "three"):
        ctx.text(word).update()
    recorder = Snapshot(None)
    recorder.capture(ctx.objects)
    recorder.serialize(str(tmp_path / "capture"))
    path = tmp_path / "capture.klvx"
    data = path.read_bytes()
    message = recorder.proto.SerializeToString()
    assert data == count_field(3) + message
    replay = fresh_context()
    empty = replay.socket.control("dump")
    for kept in (0, 1, 2):
        # Cut at an object boundary: the head, the time stamp and `kept`
        # envelopes, a message that parses.
        part = snapshot_wire.Snapshot(timestamp=recorder.proto.timestamp,
                                      kobj_pack=recorder.proto.kobj_pack[:kept])
        path.write_bytes(count_field(3) + part.SerializeToString())
        with pytest.raises(EngineError, match=re.escape(
                f"cannot load {path}: it holds {kept} objects of the 3 it was "
                "saved with (a copy cut short, or changed since)")):
            replay.load(str(path))
        assert replay.socket.control("dump") == empty
    # Written before the count, the file loads as it is.
    path.write_bytes(message)
    assert len(replay.load(str(path)).objects()) == 3


def test_replayed_capture_holds_the_scene_the_engine_held(
        fresh_context, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "face.png").write_bytes(b"not really a picture")
    ctx = fresh_context()
    panel = ctx.panel("board", 2.0, 1.0)
    panel.update()
    text = ctx.text("placed")
    text.send_to(panel).position(1, 2, 3).update()
    text.scale(2, 2, 2).update()           # placement and position not resent
    for step in range(1500):               # moved many times
        text.rotation(0, step / 1000, 0).update()
    text.text("moved").update()
    picture = ctx.image(np.arange(12, dtype=np.uint8).reshape(2, 2, 3))
    picture.send_to(panel).update()
    picture.quaternion(0, 0, 0, 1).update()
    big = ctx.image(np.zeros((200, 200, 3), np.uint8))  # pixels kept aside
    big.position(0, 1, 0).update(filepath="face.png")
    big.data(np.ones((150, 150, 3), np.uint8)).update()
    model = ctx.model()
    model.onnx(tiny_onnx()).inputs(np.ones((1, 3), np.float32)).update()
    model.xai_previews({"act": np.eye(3)}, "gradcam")
    model.position(0, 0, -1).update()
    model.xai_previews({"act": np.ones((3, 3))}, "saliency")
    model.update()
    model.execute_model().update()         # only the switch
    model.inputs({"x": np.zeros((100, 100)), "y": np.ones(3)}).update()
    gone = ctx.text("gone")
    gone.update()
    gone.delete()

    before, after = captured_and_replayed(ctx, fresh_context, tmp_path)
    assert after[0] == before[0]           # the dump
    assert after[1] == before[1]           # every field the engine keeps
    name = {o: o.copy.name for o in (panel, text, picture, big, model)}
    assert sorted(before[0]) == sorted(name.values())
    assert before[1][name[text]][0] == name[panel]
    assert before[0][name[text]]["transforms"]["position"][:3] == [1, 2, 3]
    assert len(before[1][name[model]][1].onnx.xai_dict) == 2


def test_sends_through_a_clone_or_a_held_envelope_are_recorded(ctx):
    chart = ctx.chart("loss")
    chart.position(1, 2, 3).update()
    twin = chart.clone()           # the same engine object
    twin.set_title("loss, again").scale(2, 2, 2).update()
    text = ctx.text("held")
    text.proto.name = "held text"  # the script holds the envelope from now on
    text.position(4, 5, 6).update()
    text.rotation(0, 1, 0).update()
    recorder = Snapshot(None)
    recorder.capture({1: chart, 2: text})
    charted, texted = recorder.proto.kobj_pack
    assert sorted(charted.transformation) == ["position", "scale"]
    assert texted.name == "held text"
    assert texted.transformation["position"].z == 6
    assert texted.transformation["rotation"].y == 1


def test_what_the_engine_forgot_with_others_is_left_out(
        fresh_context, tmp_path):
    ctx = fresh_context()
    gone = ctx.text("wiped")
    gone.position(1, 1, 1).update()
    ctx.wipe_scene()
    panel = ctx.panel("outer")
    panel.update()
    inner = ctx.panel("inner").send_to(panel)
    inner.update()
    deep = ctx.text("deep").send_to(inner).position(1, 2, 3)
    deep.update()
    back = ctx.text("back").send_to(inner).position(4, 5, 6)
    back.update()
    kept = ctx.text("kept").position(7, 8, 9)
    kept.update()
    panel.delete()                 # takes inner, deep and back with it
    back.scale(2, 2, 2).update()   # a new object: the scale alone
    before, after = captured_and_replayed(ctx, fresh_context, tmp_path)
    assert after == before
    assert sorted(before[0]) == sorted([back.copy.name, kept.copy.name])
    assert list(before[0][back.copy.name]["transforms"]) == ["scale"]


# -- every object of the context, loaded ones included ----------------------------

def test_readme_script_captured_and_replayed_equals_the_dump(
        fresh_context, tmp_path):
    from kolvek.render.cubechart import CubeChart
    from kolvek.render.dial import Dial
    from kolvek.render.dotcloud import DotCloud
    from kolvek.render.mesh import Mesh
    from kolvek.render.numpy import Numpy
    from kolvek.render.oldchart import OldChart
    from kolvek.render.pie_graph import PieGraph

    ctx = fresh_context()
    panel = ctx.panel("main", 1.0, 1.0)
    panel.set_background_color((0.1, 0.1, 0.15)).update()
    title = ctx.text("hello, engine").send_to(panel)
    title.position(0, 0.9, 0).update()
    Numpy(ctx.socket, np.eye(4)).send_to(panel).update()
    Dial(ctx.socket).set_max(10).set_indicator_value(3).update()
    PieGraph(ctx.socket).pielabels({"a": 1.0}).update()
    DotCloud(ctx.socket).point_size(0.5).position(1, 0, 0).update()
    Mesh(ctx.socket).wireframe().update()
    CubeChart(ctx.socket).set_points([1, 2], [3, 4], [5, 6]).update()
    OldChart(ctx.socket).points([1.0, 2.0]).send_to(panel).update()
    before, after = captured_and_replayed(ctx, fresh_context, tmp_path)
    assert len(before[0]) == 9
    assert after == before


def test_commands_and_queries_stay_out_of_objects():
    from kolvek.render.form import Form
    from kolvek.render.shutwindow import ShutWindow
    from kolvek.render.wipescene import WipeScene

    ctx = Context("local")
    text = ctx.text("kept")
    Form(ctx.socket, "Text")
    WipeScene(ctx.socket)
    ShutWindow(ctx.socket)
    assert list(ctx.objects.values()) == [text]


def test_removing_a_panel_never_sent_leaves_what_was_placed_in_it(
        fresh_context, tmp_path):
    ctx = fresh_context()
    panel = ctx.panel("never sent")
    text = ctx.text("placed").send_to(panel)
    text.position(1, 2, 3).update()
    panel.delete()
    before, after = captured_and_replayed(ctx, fresh_context, tmp_path)
    assert after == before
    assert list(before[0]) == [text.copy.name]


def scene_file(path):
    """A scene of a panel holding a text, and an array in no panel."""
    snap = snapshot_wire.Snapshot()
    board = snap.kobj_pack.add(id=1, type="Panel", name="board")
    board.panel.name = "board"
    label = snap.kobj_pack.add(id=2, type="Text", name="label")
    label.text.str_text = "loaded"
    label.panel_id.value = 1
    label.transformation["position"].x = 2.0
    values = snap.kobj_pack.add(id=3, type="Numpy", name="values")
    values.numpy.np_array.append(b"not parsed here")
    path.write_bytes(snap.SerializeToString())
    return str(path)


def test_loaded_scene_captured_holds_what_the_engine_made_of_it(
        fresh_context, tmp_path):
    ctx = fresh_context()
    outer = ctx.panel("outer")
    outer.update()
    loaded = ctx.load(scene_file(tmp_path / "scene.klvx"), panel=outer)
    handles = loaded.objects()
    handles["board"].position(0, 1, 0).update()    # a moved loaded panel
    handles["label"].scale(2, 2, 2).update()
    before, after = captured_and_replayed(ctx, fresh_context, tmp_path)
    assert after == before
    assert sorted(before[0]) == sorted(["board", "label", "values",
                                        outer.copy.name])
    assert before[1]["board"][1].panel.name == "board"
    assert before[1]["label"][0] == "board"
    assert before[1]["values"][0] == outer.copy.name


@pytest.mark.parametrize("removed", ["loaded panel", "target panel"])
def test_removing_a_panel_forgets_what_was_loaded_into_it(
        fresh_context, tmp_path, removed):
    ctx = fresh_context()
    outer = ctx.panel("outer")
    outer.update()
    loaded = ctx.load(scene_file(tmp_path / "scene.klvx"), panel=outer)
    board = loaded.objects()["board"]
    note = ctx.text("note").send_to(board)
    note.update()
    kept = ctx.text("kept")
    kept.update()
    (board if removed == "loaded panel" else outer).delete()
    before, after = captured_and_replayed(ctx, fresh_context, tmp_path)
    assert after == before
    left = {"loaded panel": ["values", outer.copy.name, kept.copy.name],
            "target panel": [kept.copy.name]}[removed]
    assert sorted(before[0]) == sorted(left)


def test_a_message_set_on_a_clone_is_the_clones_alone():
    from kolvek.proto import kobj_wire

    ctx = Context("local")
    chart = ctx.chart("loss")
    chart.position(1, 2, 3).update()
    twin = chart.clone()
    own = kobj_wire.Kobj(id=twin.proto.id + 1, type="Chart", name="twin")
    twin.proto = own
    for step in range(400):  # the original renews its message meanwhile
        chart.set_title(f"loss {step}").update()
    twin.set_title("its own").update()
    assert twin.proto is own
    sent = ctx.socket.transport.sends[-1].envelope
    assert (sent.id, sent.name) == (own.id, "twin")
    assert ctx.socket.transport.by_name("twin") is not None
    recorder = Snapshot(None)
    recorder.capture(ctx.objects)
    assert [e.name for e in recorder.proto.kobj_pack] == [
        chart.copy.name, "twin"]


def test_a_scene_file_changed_after_its_load_tells_nothing(tmp_path):
    ctx = Context("local")
    path = scene_file(tmp_path / "scene.klvx")
    loaded = ctx.load(path)
    with open(path, "ab") as scene:
        scene.write(b"\x12\x00")  # one more (empty) object
    loaded.objects()["label"].position(1, 2, 3).update()
    recorder = Snapshot(None)
    recorder.capture(ctx.objects)
    (label,) = recorder.proto.kobj_pack  # what the handle sent, no more
    assert label.name == "label" and not label.HasField("text")


# -- several threads on one context ------------------------------------------------

def test_threads_moving_and_deleting_keep_the_record_whole(
        fresh_context, tmp_path):
    # Each thread moves its own objects and deletes some of them: a delete
    # folds the records the other threads are moving, and no move of
    # theirs may be lost or land on a removed object's record.
    import threading

    from test_client_concurrency import in_threads

    ctx = fresh_context()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # threads switch as often as they can
    try:
        start = threading.Barrier(4)
        kept = {}

        def work(index):
            panel = ctx.panel(f"panel{index}")
            panel.update()
            texts = [ctx.text(f"t{index}.{k}").send_to(panel)
                     for k in range(6)]
            start.wait()
            for step in range(300):
                for k, text in enumerate(texts):
                    text.position(index, step, k).update()
                    if step % 7 == k:
                        text.rotation(0, step / 100, 0).update()
                if step % 100 == 99:
                    texts.pop().delete()
                    loose = ctx.text(f"loose{index}.{step}")
                    loose.position(step, 0, 0).update()
                    loose.delete()
            if index == 3:
                panel.delete()  # takes its texts with it
            else:
                kept[index] = texts

        assert in_threads(work) == []
    finally:
        sys.setswitchinterval(interval)
    before, after = captured_and_replayed(ctx, fresh_context, tmp_path)
    assert after == before
    assert len(before[0]) == 3 * 4  # three panels, three texts in each
    for index, texts in kept.items():
        for k, text in enumerate(texts):
            assert before[0][text.copy.name]["transforms"]["position"][
                :3] == [index, 299, k]


def test_chart_series_sent_from_arrays_are_captured_as_the_engine_holds_them(
        fresh_context, tmp_path):
    ctx = fresh_context()
    chart = ctx.chart("loss")
    losses = chart.metric(label="loss")
    steps = chart.metric(x=[0.0, 1.0], label="steps")
    for n in (5, 3000, 70_000, 40):  # 70,000: copied as it is sent
        losses.append_values(y=np.linspace(0, 1, n))
        steps.append_values(y=[float(i) for i in range(n % 7)])
        chart.update()
        chart.position(n, 0, 0).update()
    chart.set_title("loss, again").update()   # the series stay
    gone = ctx.chart("gone")
    gone.metric(y=np.ones(1000), label="ones")
    gone.update()
    gone.set_title("gone")  # an unchanged chart sends no removal
    gone.delete()
    before, after = captured_and_replayed(ctx, fresh_context, tmp_path)
    assert after == before
    held = before[1][chart.copy.name][1]
    assert gone.copy.name not in before[1]
    assert held.chart.title == "loss, again"
    assert [list(m.points_y) for m in held.chart.metrics] == [
        list(np.linspace(0, 1, 40, dtype=np.float32)), [0.0, 1.0, 2.0, 3.0, 4.0]]


def test_series_written_by_hand_beside_those_sent_from_arrays(
        fresh_context, tmp_path):
    # The held message has an entry of its own: the engine adds the
    # chart's entries to it, and so must the record.
    ctx = fresh_context()
    chart = ctx.chart("loss")
    series = chart.metric(y=np.arange(5.0), label="loss")
    chart.update()
    chart.proto.chart.metrics.add(label="by hand", points_y=[7.0])
    series.append_values(y=np.ones(3))
    chart.update()
    before, after = captured_and_replayed(ctx, fresh_context, tmp_path)
    assert after == before
    held = before[1][chart.copy.name][1]
    assert [m.label for m in held.chart.metrics] == ["by hand", "loss"]


def test_a_series_array_written_after_its_send_is_captured_as_sent(
        fresh_context, tmp_path):
    ctx = fresh_context()
    chart = ctx.chart("loss")
    series = chart.metric(label="loss")
    values = np.arange(4, dtype=np.float32)
    series.points_Y = values  # the script's own array, set as it is
    chart.update()
    values[:] = -1
    before, after = captured_and_replayed(ctx, fresh_context, tmp_path)
    assert after == before
    held = before[1][chart.copy.name][1]
    assert list(held.chart.metrics[0].points_y) == [0, 1, 2, 3]
