"""The in-process engine double and the engine process give the same answers.

Each script runs once against the double and once against a fresh engine
process; what both define (form answers, the scene dump less its payload
summary, load tables, saved scene files, refusals) must be equal.
"""
import contextlib
import json
import os
import re
import subprocess

import numpy as np
import pytest

from kolvek import Context
from kolvek._engine.process import engine_binary, spawn
from kolvek.load import Load
from kolvek.proto import kobj_wire, snapshot_wire
from kolvek.proto.opcode_wire import REMOVE
from kolvek.render.dotcloud import DotCloud
from kolvek.render.form import Form
from kolvek.render.numpy import Numpy
from kolvek.save import Save
from kolvek.socket import WANT_REPLY, EngineError


@contextlib.contextmanager
def backend(kind, max_files=None):
    if kind == "double":
        ctx = Context("local")
        if max_files is not None:
            ctx.socket.transport.max_files = max_files
        yield ctx
        ctx.close()
        return
    if max_files is None:
        with spawn() as proc:
            ctx = Context(proc.address)
            yield ctx
            ctx.close()
        return
    process = subprocess.Popen(
        [engine_binary(), "serve", "--exit-with-parent", "--max-files",
         str(max_files)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL, text=True)
    try:
        ctx = Context(process.stdout.readline().split("listening on ")[1]
                      .strip())
        yield ctx
        ctx.close()
    finally:
        process.terminate()
        process.wait(10)
        process.stdout.close()


def named(obj, name):
    obj.set_name(None, name)
    return obj


def form_answer(ctx, node_type, children=False):
    query = Form(ctx.socket, node_type, get_child_data=children)
    query.update()
    assert query.get_words(timeout=5) is not None

    def plain(form):
        return {"type": form.type, "has_subform_data": form.has_subform_data,
                "words": list(form.words), "values": list(form.values),
                "parent_name": form.parent_name,
                "subforms": [plain(s) for s in form.subforms]}
    return plain(query.get_received_data().form)


def scene(ctx):
    """The dump, with client ids (which differ between runs) as names."""
    dump = json.loads(ctx.socket.control("dump"))
    names = {o["id"]: o["name"] for o in dump["objects"]}
    objects = []
    for o in dump["objects"]:
        o = dict(o)
        o.pop("payload", None)  # the double gives no payload summary
        kobj_id = o.pop("id")
        if kobj_id >= 1 << 63:  # chosen by the engine: the same in both
            o["engine_id"] = kobj_id
        if o["panel"] is not None:
            o["panel"] = names.get(o["panel"], "not in the scene")
        objects.append(o)
    loose = {"none" if k == "0" else names.get(int(k), "not in the scene"): v
             for k, v in dump["loose_assets"].items()}
    return {"window": dump["window"], "held_stops": dump["held_stops"],
            "objects": objects, "loose_assets": loose}


def saved(path):
    """A saved scene file: (name, panel name, envelope less ids) per object."""
    snapshot = snapshot_wire.Snapshot.FromString(path.read_bytes())
    assert snapshot.HasField("timestamp")
    names = {e.id: e.name for e in snapshot.kobj_pack}
    result = []
    for envelope in snapshot.kobj_pack:
        bare = kobj_wire.Kobj()
        bare.CopyFrom(envelope)
        bare.ClearField("id")
        bare.ClearField("panel_id")
        panel = (names.get(envelope.panel_id.value)
                 if envelope.HasField("panel_id") else None)
        result.append((envelope.name, panel, bare))
    return result


def field_ends(data):
    """Where each top-level field of the serialised message `data` ends."""
    def varint(pos):
        value = shift = 0
        while True:
            byte = data[pos]
            pos += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                return pos, value
    ends, pos = [], 0
    while pos < len(data):
        pos, tag = varint(pos)
        pos, value = varint(pos)
        if tag & 7 == 2:
            pos += value
        ends.append(pos)
    return ends


def refusal(call):
    with pytest.raises(EngineError) as info:
        call()
    return re.sub(r"^engine at \S+: ", "", str(info.value))


def scene_script(ctx, shared, own):
    seen = {}
    left = named(ctx.panel("left", 0.5, 1.0), "left")
    right = named(ctx.panel("right", 0.5, 1.0, 0.5, 0.0), "right")
    left.set_background_color((1.0, 0.0, 0.0)).update()
    right.update()
    a = named(ctx.text("a"), "a")
    a.send_to(left).position(1.5, 0, -2).update()
    b = named(ctx.text("b"), "b")
    b.send_to(left).update()
    c = named(ctx.text("c"), "c")
    c.send_to(right).scale(2, 2, 2).update()
    cloud = named(DotCloud(ctx.socket, str(shared / "missing.ply")), "cloud")
    cloud.send_to(right).update()
    array = named(Numpy(ctx.socket, np.arange(6.0).reshape(2, 3)), "array")
    array.send_to(right).update()
    inner = named(ctx.panel("inner"), "inner")
    inner.send_to(right).update()
    named(ctx.text("deep"), "deep").send_to(inner).update()
    ctx.load("forms/components/panel/animate_border.klv", inner,
             parse_api_tags=False, resolve_absolute_path=False)
    # Only the files an object names now can be missing.
    (shared / "a.npy").write_bytes(b"")
    listed = named(Numpy(ctx.socket, filepath=str(shared / "nope.npy")),
                   "listed")
    listed.send_to(left).update()
    listed.update(filepath=str(shared / "a.npy"))
    # Changed in place: a new position (whole: no old z), another panel,
    # another colour (whole: no old red), and one object removed.
    a.position(0.25, 3, 0).update()
    c.send_to(left).update()
    left.set_background_color((0.0, 1.0, 0.0)).update()
    b.delete()
    # Placed before its panel reaches the engine.  A removed panel takes
    # with it, all the way down, what was placed in it and the assets loaded
    # there; sent again it comes last, holding nothing.
    late = named(ctx.panel("late"), "late")
    named(ctx.text("early"), "early").send_to(late).update()
    late.update()
    right.delete()
    right.update()
    seen["texts"] = form_answer(ctx, "Text")
    seen["panels"] = form_answer(ctx, "Panel", children=True)
    seen["nothing"] = form_answer(ctx, "vertex", children=True)
    seen["scene"] = scene(ctx)
    Save(ctx.socket, str(own / "scene.klv"))
    seen["saved"] = saved(own / "scene.klv")
    # Copies cut at an object boundary parse, and are refused for the
    # objects they lack.
    data = (own / "scene.klv").read_bytes()
    for n, end in enumerate(field_ends(data)[1:-1]):
        (own / f"cut{n}.klv").write_bytes(data[:end])
        seen[f"cut{n}"] = refusal(
            lambda: ctx.load(str(own / f"cut{n}.klv"))).replace(str(own), "")
    return seen


def files_script(ctx, shared, own):
    seen = {}
    target = named(ctx.panel("target"), "target")
    target.update()
    holder = named(ctx.panel("holder"), "holder")
    holder.update()
    for word in ("one", "two"):
        named(ctx.text(word), word).send_to(holder).update()
    named(ctx.text("loose"), "loose").update()
    Save(ctx.socket, str(own / "scene.klv"))
    seen["saved"] = saved(own / "scene.klv")
    # Copies cut at an object boundary parse, and are refused for the
    # objects they lack.
    data = (own / "scene.klv").read_bytes()
    for n, end in enumerate(field_ends(data)[1:-1]):
        (own / f"cut{n}.klv").write_bytes(data[:end])
        seen[f"cut{n}"] = refusal(
            lambda: ctx.load(str(own / f"cut{n}.klv"))).replace(str(own), "")
    seen["unwritable"] = refusal(
        lambda: Save(ctx.socket, str(shared / "missing" / "scene.klv")))

    ctx.wipe_scene()
    target.update()
    named(ctx.text("taken"), "loose").update()
    table = ctx.load(str(own / "scene.klv"), target).table
    seen["table"] = (list(table.names), list(table.ids), list(table.types))
    tagged = Load(ctx.socket, str(own / "scene.klv"))
    tagged.add_tag("two")
    tagged.update()
    for asset, panel in (("forms/components/panel/animate_border.klv", target),
                         ("forms/components/xai_radio_buttons.klv", None),
                         ("forms/components/panel/animate_border.klv", target)):
        ctx.load(asset, panel, parse_api_tags=False,
                 resolve_absolute_path=False)

    # A recorded snapshot: commands are skipped, repeats change an object,
    # a removal within the file undoes its object.
    snap = snapshot_wire.Snapshot()
    snap.kobj_pack.add(id=7, type="Dial", name="d").dial.current_value = 1
    snap.kobj_pack.add(id=7, type="Dial", name="d").dial.max_value = 5
    snap.kobj_pack.add(id=8, type="Save", name="s").filepath.append(
        str(shared / "never.klv"))
    snap.kobj_pack.add(id=9, type="Text", name="gone")
    snap.kobj_pack.add(id=9, type="Text", name="gone", opcode=2)
    (shared / "recorded.klvx").write_bytes(snap.SerializeToString())
    table = ctx.load(str(shared / "recorded.klvx")).table
    seen["recorded"] = (list(table.names), list(table.ids), list(table.types))

    (shared / "garbage.klv").write_bytes(b"\xff" * 64)
    for path in ("absent.klv", "garbage.klv", "."):
        seen[path] = refusal(lambda: ctx.load(str(shared / path)))
    once = Load(ctx.socket, "forms/components/a.klv",
                send_absolute_path=False)
    once.update()
    seen["again"] = refusal(once.update)
    seen["scene"] = scene(ctx)
    return seen


def raw_refusal(ctx, payload):
    """What the engine says to a frame of `payload` as a peer may write it."""
    return refusal(lambda: ctx.socket.transport.exchange(payload, WANT_REPLY))


# An unknown group (field 1000), and one inside it (field 1001).
_GROUP, _END = b"\xa3\x3e", b"\xa4\x3e"
_INNER, _INNER_END = b"\xab\x3e", b"\xac\x3e"
# Tags, lengths and varint values against the longest the engine's parser
# reads (five bytes for a tag or a length; a five-byte tag keeps its low 32
# bits), at the top, inside a payload member, a map entry and groups: each
# case with whether the engine refuses it.
_WIRE_CASES = {
    "tag 5": (b"\x88\x80\x80\x80\x00\x07", False),
    "tag 5 past 32 bits": (b"\x88\x80\x80\x80\x10\x07", False),
    "tag 5 high bits": (b"\x88\x80\x80\x80\x70\x07", False),
    "tag 6": (b"\x88\x80\x80\x80\x80\x00\x07", True),
    "member tag 5 past 32 bits": (b"\x08\x07\x62\x07\x8a\x80\x80\x80\x10\x01a",
                                  False),
    "length 5": (b"\x08\x07\x12\x81\x80\x80\x80\x00x", False),
    "length 6": (b"\x08\x07\x12\x81\x80\x80\x80\x80\x00x", True),
    "length 10": (b"\x08\x07\x12\x81" + b"\x80" * 8 + b"\x00x", True),
    "member length 6": (b"\x08\x07\x62\x06\x0a\x84\x80\x80\x80\x00"
                        b"abcd", True),
    "map length 6": (b"\x08\x07\x2a\x09\x0a\x81\x80\x80\x80\x80\x00k", True),
    "value 10": (b"\x08\x87" + b"\x80" * 8 + b"\x00", False),
    "value 11": (b"\x08\x87" + b"\x80" * 9 + b"\x00", True),
    "length 6 after a group": (
        b"\x08\x07" + _GROUP + _END + b"\x22\x81\x80\x80\x80\x80\x00x", True),
    "length 6 in groups": (
        b"\x08\x07" + _GROUP + _INNER + b"\x22\x81\x80\x80\x80\x80\x00x"
        + _INNER_END + _END, True),
    "length 5 in a group": (
        b"\x08\x07" + _GROUP + b"\x22\x81\x80\x80\x80\x00x" + _END, False),
    "tag 5 past 32 bits after a group": (
        b"\x08\x07" + _GROUP + _END + b"\x88\x80\x80\x80\x10\x09", False),
    "group end tag 5 past 32 bits": (
        b"\x08\x07" + _GROUP + b"\xa4\xbe\x80\x80\x10", False),
    "groups 90 deep": (b"\x08\x07" + _GROUP * 90 + _END * 90, False),
    "groups 150 deep": (b"\x08\x07" + _GROUP * 150 + _END * 150, True),
}


def rules_script(ctx, shared, own):
    """Frames of overlong varints, ids of the engine's own, loads of what
    holds no scene file, unwritable directories, and removals of panels
    held by many."""
    seen = {}
    for case, (payload, _) in _WIRE_CASES.items():
        # The engine drops a connection whose frame it refused.
        with contextlib.closing(Context(ctx.socket.address)) as peer:
            if ctx.socket.address == "local":
                peer = ctx
            try:
                seen[case] = kobj_wire.Kobj.FromString(
                    peer.socket.transport.exchange(payload, WANT_REPLY)).id
            except EngineError as exc:
                seen[case] = re.sub(r"^engine at \S+: ", "", str(exc))

    snap = snapshot_wire.Snapshot()
    snap.kobj_pack.add(id=1, type="Panel", name="p")
    snap.kobj_pack.add(id=2, type="Text", name="t").panel_id.value = 1
    snap.kobj_pack.add(id=2, opcode=REMOVE)
    snap.kobj_pack.add(id=2, type="Text", name="t")
    (shared / "scene.klvx").write_bytes(snap.SerializeToString())
    table = ctx.load(str(shared / "scene.klvx")).table
    seen["table"] = (list(table.names), list(table.ids), list(table.types))
    own_id = table.ids[0]
    seen["own id"] = raw_refusal(ctx, kobj_wire.Kobj(
        id=own_id + 100, type="Text").SerializeToString())
    placed = kobj_wire.Kobj(id=1, type="Text", name="in loaded")
    placed.panel_id.value = own_id
    ctx.socket.transport.exchange(placed.SerializeToString(), 0)
    placed.panel_id.value = own_id + 100
    seen["own panel"] = raw_refusal(ctx, placed.SerializeToString())
    # A placement into panel 0 takes the object out of its panel.
    placed.panel_id.value = 0
    ctx.socket.transport.exchange(placed.SerializeToString(), 0)

    (shared / "empty.klv").write_bytes(b"")
    if not (shared / "pipe.klv").exists():
        os.mkfifo(shared / "pipe.klv")
    for path in (str(shared / "empty.klv"), str(shared / "pipe.klv"),
                 "/proc/self/environ"):
        seen[path] = refusal(lambda: ctx.load(path))
    seen["unwritable"] = refusal(
        lambda: Save(ctx.socket, "/sys/kernel/scene.klv"))

    # Panels in panels, each holding many: one removal takes them all.
    outer = named(ctx.panel("outer"), "outer")
    outer.update()
    inner = named(ctx.panel("inner"), "inner")
    inner.send_to(outer).update()
    for n in range(50):
        named(ctx.text(str(n)), f"t{n}").send_to(
            inner if n % 2 else outer).update()
    outer.delete()
    seen["scene"] = scene(ctx)
    return seen


@pytest.mark.parametrize("script", [scene_script, files_script],
                         ids=["scene", "files"])
def test_double_and_engine_process_agree(script, tmp_path):
    on_both(script, tmp_path)


def on_both(script, tmp_path):
    """What `script` saw on the double, once it saw the same on the engine
    process (each with a directory of its own, and `tmp_path` shared)."""
    results = {}
    for kind in ("double", "process"):
        own = tmp_path / kind
        own.mkdir()
        with backend(kind) as ctx:
            results[kind] = script(ctx, tmp_path, own)
    assert results["double"] == results["process"]
    return results["double"]


def test_a_scene_file_cut_at_an_object_boundary_is_refused(tmp_path):
    seen = on_both(files_script, tmp_path)
    cuts = sorted(k for k in seen if k.startswith("cut"))
    assert len(cuts) == 5  # after the time stamp and after each object but the last
    for n, key in enumerate(cuts):
        assert seen[key] == (
            f"cannot load /cut{n}.klv: it holds {n} objects of the 5 it was "
            "saved with (a copy cut short, or changed since)")


def max_files_script(ctx, shared, own):
    """Envelopes and a scene file naming more files than the engine takes
    (it runs with --max-files 3)."""
    seen = {}
    for n in (3, 4):
        envelope = kobj_wire.Kobj(id=n, type="Text", name=f"f{n}")
        envelope.filepath.extend(f"/nowhere/{i}" for i in range(n))
        seen[f"filepath {n}"] = refusal(lambda: ctx.socket.transport.exchange(
            envelope.SerializeToString(), WANT_REPLY)) if n > 3 else (
            ctx.socket.transport.exchange(envelope.SerializeToString(),
                                          WANT_REPLY) is not None)
    model = kobj_wire.Kobj(id=10, type="Onnx", name="m")
    model.filepath.append("/nowhere/f")
    model.onnx.onnx_filepath = "/nowhere/m.onnx"
    model.onnx.numpy_filepaths.extend(["/nowhere/a.npy", "/nowhere/b.npy"])
    seen["model"] = refusal(lambda: ctx.socket.transport.exchange(
        model.SerializeToString(), WANT_REPLY))
    snap = snapshot_wire.Snapshot()
    snap.kobj_pack.add(id=1, type="Text", name="fine")
    snap.kobj_pack.add().CopyFrom(model)
    (shared / "many.klvx").write_bytes(snap.SerializeToString())
    seen["load"] = refusal(lambda: ctx.load(str(shared / "many.klvx")))
    seen["scene"] = scene(ctx)
    return seen


def test_max_files_agrees(tmp_path):
    results = {}
    for kind in ("double", "process"):
        with backend(kind, max_files=3) as ctx:
            results[kind] = max_files_script(ctx, tmp_path, tmp_path)
    assert results["double"] == results["process"]
    seen = results["double"]
    assert seen["filepath 3"] is True
    assert seen["filepath 4"] == (
        "Text (id 4) refused: it names 4 files, and an envelope may name at "
        "most 3 (--max-files)")
    assert seen["model"].startswith("Onnx (id 10) refused: it names 4 files")
    assert seen["load"] == (
        f"cannot load {tmp_path / 'many.klvx'}: Onnx (id 10) refused: it "
        "names 4 files, and an envelope may name at most 3 (--max-files)")
    assert [o["name"] for o in seen["scene"]["objects"]] == ["f3"]


def test_refusals_agree(tmp_path):
    seen = on_both(rules_script, tmp_path)
    refused = "the payload is not a kolvek.Kobj envelope"
    assert {case: refused in str(seen[case]) for case in _WIRE_CASES} == {
        case: refuses for case, (_, refuses) in _WIRE_CASES.items()}
    assert seen["table"][0] == ["p", "t_1"]
    assert "ids from 2^63 up are the engine's own" in seen["own id"]
    assert seen[str(tmp_path / "empty.klv")].endswith(": empty file")
    assert [o["name"] for o in seen["scene"]["objects"]] == [
        "", "", "p", "t_1", "in loaded"]  # ids 7 and 9 of the wire cases


def previews_script(ctx, shared, own):
    """A model's previews after updates, a save, a wipe and a load."""
    model = named(ctx.model(), "model")
    model.proto.onnx.onnx_bytes = b"not parsed by the engine"
    model.update()
    picture = np.arange(6.0).reshape(2, 3)
    for kind, scale in (("gradcam", 1), ("guided_gradcam", 2)):
        model.xai_previews({"a": picture * scale, "b": picture}, kind)
        model.update()
    model.xai_previews({"b": picture * 3, "c": picture}, "gradcam")
    model.update()

    def kept(path):
        (entry,) = [e for name, _, e in saved(path) if name == "model"]
        return [(p.node_name, p.type, p.preview_data)
                for p in entry.onnx.xai_dict]

    seen = {}
    Save(ctx.socket, str(own / "scene.klv"))
    seen["updated"] = kept(own / "scene.klv")
    ctx.wipe_scene()
    ctx.load(str(own / "scene.klv"))
    Save(ctx.socket, str(own / "loaded.klv"))
    seen["loaded"] = kept(own / "loaded.klv")
    ctx.wipe_scene()
    model.proto.onnx.onnx_bytes = b"one model"
    model.xai_previews({"a": picture}, "gradcam")
    model.update()
    model.proto.onnx.onnx_bytes = b"another model"
    model.update()
    Save(ctx.socket, str(own / "new_model.klv"))
    seen["new model"] = kept(own / "new_model.klv")
    return seen


def test_model_previews_merge_by_node_and_kind(tmp_path):
    seen = on_both(previews_script, tmp_path)
    # Both kinds kept; a later map replaces its node's own, in its place.
    assert [(node, kind) for node, kind, _ in seen["updated"]] == [
        ("a", "gradcam"), ("b", "gradcam"), ("a", "guided_gradcam"),
        ("b", "guided_gradcam"), ("c", "gradcam")]
    assert seen["updated"][1][2] != seen["updated"][3][2]
    assert seen["loaded"] == seen["updated"]
    assert seen["new model"] == []


def control_script(ctx, shared, own):
    """Control commands: the handshake's steps on a private socket, and a
    refusal that names the commands it knows."""
    secret = "s3cret-" + "0" * 57
    seen = {
        "auth": [ctx.socket.control(command) for command in (
            "auth " + secret, "auth hmac-sha256 " + "a" * 64,
            "auth proof " + "b" * 64, "auth")],
        "unknown": refusal(lambda: ctx.socket.control("frobnicate")),
        "ping": ctx.socket.control("ping"),
    }
    assert "s3cret" not in str(seen)
    return seen


def test_control_commands_agree(tmp_path):
    seen = on_both(control_script, tmp_path)
    assert seen["auth"] == ["ok"] * 4
