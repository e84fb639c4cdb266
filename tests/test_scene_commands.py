"""Clear-scene, close-window, load and save commands."""
import json
import os

import pytest

from kolvek.load import Load
from kolvek.proto import snapshot_wire
from kolvek.render.shutwindow import ShutWindow
from kolvek.render.wipescene import WipeScene
from kolvek.save import Save
from kolvek.socket import EngineError


def fields(message):
    return sorted(f.name for f, _ in message.ListFields())


@pytest.mark.parametrize("cls,member,flag", [
    (WipeScene, "wipescene", "clear"),
    (ShutWindow, "shutwindow", "close"),
])
def test_command_sends_itself_once(ctx, engine, cls, member, flag):
    command = cls(nsocket=ctx.socket)
    assert len(engine.sends) == 1
    sent = engine.sends[0]
    envelope = sent.envelope
    assert not sent.debug and not sent.want_reply
    assert fields(envelope) == sorted(["id", "type", "name", member])
    assert envelope.type == cls.__name__
    assert getattr(getattr(envelope, member), flag) is True
    # Member stays selected with the flag reset; the copy holds what went out.
    assert command.proto.WhichOneof("data") == member
    assert getattr(getattr(command.proto, member), flag) is False
    assert getattr(getattr(command.copy, member), flag) is True


def test_second_update_resends_with_flag_false(ctx, engine):
    command = WipeScene(ctx.socket)
    assert command.update() is command
    envelope = engine.sends[-1].envelope
    assert envelope.HasField("wipescene") and envelope.wipescene.clear is False
    with pytest.raises(TypeError):
        command.update(debug=True)


def test_two_commands_have_different_names(ctx, engine):
    WipeScene(ctx.socket)
    WipeScene(ctx.socket)
    first, second = (s.envelope for s in engine.sends)
    assert first.name != second.name and first.id != second.id


def test_wipe_empties_the_engine(ctx, engine):
    ctx.text("x").update()
    ctx.panel("p").update()
    assert len(engine.objects) == 2
    assert ctx.wipe_scene() is None
    assert engine.objects == {}


def test_shut_window_closes_the_engine(ctx, engine):
    ShutWindow(ctx.socket)
    assert engine.window_open is False
    with pytest.raises(ConnectionError, match="local"):
        ctx.text("late").update()


def test_command_without_socket_raises():
    with pytest.raises(TypeError):
        WipeScene()
    with pytest.raises(AttributeError):
        ShutWindow(None)


def test_subclass_sends_base_type(ctx, engine, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    class MyWipe(WipeScene):
        pass

    class MySave(Save):
        pass

    class MyLoad(Load):
        pass

    MyWipe(ctx.socket)
    assert engine.sends[-1].envelope.type == "WipeScene"
    MySave(ctx.socket, "scene.klv")
    assert engine.sends[-1].envelope.type == "Save"
    assert MyLoad(ctx.socket, "scene.klv").proto.type == "Load"


class TestSave:
    def test_sends_one_absolute_path_and_no_payload(self, ctx, engine, tmp_path,
                                                    monkeypatch):
        monkeypatch.chdir(tmp_path)
        save = Save(ctx.socket, "./a/../scene.klv")
        assert len(engine.sends) == 1
        assert engine.sends[0].want_reply  # the engine says when it is written
        envelope = engine.sends[0].envelope
        assert envelope.type == "Save" and envelope.opcode == 0
        assert list(envelope.filepath) == [str(tmp_path / "scene.klv")]
        assert envelope.WhichOneof("data") is None
        assert list(save.proto.filepath) == []
        assert save.copy == envelope
        assert (tmp_path / "scene.klv").exists()
        # Sent again it names no file: the engine says so instead of
        # acknowledging a save it did not make.
        with pytest.raises(EngineError, match="names no file to write"):
            save.update()
        assert list(engine.sends[-1].envelope.filepath) == []
        assert save.delete() is None  # removing a command does nothing

    def test_refused_path(self, ctx, engine):
        with pytest.raises(TypeError):
            Save(ctx.socket, None)
        assert engine.sends == []

    def test_unwritable_path_raises(self, ctx, engine, tmp_path):
        ctx.text("x").update()
        path = tmp_path / "missing" / "scene.klv"
        with pytest.raises(EngineError, match=f"local: cannot save {path}"):
            Save(ctx.socket, str(path))
        assert not path.parent.exists() and engine.errors == []


class TestLoad:
    def test_constructing_sends_nothing(self, ctx, engine, tmp_path,
                                        monkeypatch):
        monkeypatch.chdir(tmp_path)
        load = Load(ctx.socket, "x/../scene.klv")
        assert engine.sends == []
        assert list(load.proto.filepath) == [str(tmp_path / "scene.klv")]
        assert not load.proto.HasField("panel_id")
        assert not load.proto.HasField("load")

    @pytest.mark.parametrize("flag", [False, None, 0])
    def test_path_unchanged_without_absolute(self, ctx, flag):
        load = Load(ctx.socket, "x/../scene.klv", send_absolute_path=flag)
        assert list(load.proto.filepath) == ["x/../scene.klv"]

    def test_panel(self, ctx):
        panel = ctx.panel("p")
        load = Load(ctx.socket, "scene.klv", panel)
        assert load.proto.panel_id.value == panel.proto.id

    def test_tags_travel_once_in_order_and_never_send(self, ctx, engine):
        load = Load(ctx.socket, "forms/components/asset.klv",
                    send_absolute_path=False)
        load._auto_update = True  # add_tag ignores auto-update
        assert load.add_tag("b") is None
        assert load.add_tag("a") is None
        assert engine.sends == []
        load._auto_update = False
        load.update()
        assert list(engine.sends[-1].envelope.load.load_tag) == ["b", "a"]
        assert list(load.proto.load.load_tag) == []
        assert load.proto.HasField("load")
        load.add_tag("c")
        # Later sends name no file, which the engine refuses.
        with pytest.raises(EngineError, match="names no file to load"):
            load.update()
        envelope = engine.sends[-1].envelope
        assert list(envelope.load.load_tag) == ["c"]
        assert list(envelope.filepath) == []
        with pytest.raises(EngineError):
            load.update()
        assert engine.sends[-1].envelope.HasField("load")

    def test_bad_tag_keeps_the_list(self, ctx):
        load = Load(ctx.socket, "scene.klv")
        load.add_tag("a")
        with pytest.raises(TypeError):
            load.add_tag(5)
        assert list(load.proto.load.load_tag) == ["a"]

    def test_object_table(self, ctx):
        load = Load(ctx.socket, "scene.klv")
        assert load.objects() == {} and load.objects() is load.objects()
        assert load.get_objects_sorted_by_name() == []
        a, b, c, d = (ctx.text() for _ in range(4))
        for obj, name in ((a, "beta"), (b, "Beta"), (c, "alpha")):
            obj.set_name(None, name)
        d.set_name(None, "alpha")
        table = load.objects()
        table.update({"1": a, "2": b, "3": c, "4": d})
        first = load.get_objects_sorted_by_name()
        assert first == [b, c, d, a]
        assert first is not load.get_objects_sorted_by_name()
        assert list(table.values()) == [a, b, c, d]

    def test_sort_errors_reach_the_caller(self, ctx):
        load = Load(ctx.socket, "scene.klv")
        load.objects()["x"] = object()
        with pytest.raises(AttributeError):
            load.get_objects_sorted_by_name()

    @pytest.mark.parametrize("args", [(), ("scene.klv", None, True, 1)])
    def test_wrong_arguments(self, ctx, args):
        with pytest.raises(TypeError):
            Load(ctx.socket, *args)


class TestSaveThenLoadThroughTheContext:
    def test_round_trip_into_a_panel(self, ctx, engine, tmp_path):
        outer = ctx.panel("outer")
        outer.update()
        text = ctx.text("hello").send_to(outer)
        text.update()
        Save(ctx.socket, str(tmp_path / "scene.klv"))
        ctx.wipe_scene()
        target = ctx.panel("target")
        target.update()
        load = ctx.load(str(tmp_path / "scene.klv"), target)
        assert isinstance(load, Load) and load.proto.type == "Load"
        names = sorted(load.objects())
        assert names == sorted([outer.proto.name, text.proto.name])
        loaded_outer = load.objects()[outer.proto.name]
        loaded_text = load.objects()[text.proto.name]
        held_outer = engine.objects[loaded_outer.proto.id]
        held_text = engine.objects[loaded_text.proto.id]
        # Structure kept, top level placed in the target panel.
        assert held_outer.panel == target.proto.id
        assert held_text.panel == loaded_outer.proto.id
        assert held_text.state.text.str_text == "hello"
        # Handles are scene objects of the context and can be sent.
        assert ctx.objects[loaded_text.proto.id] is loaded_text
        loaded_text.position(1, 2, 3).update()
        assert engine.objects[loaded_text.proto.id].state.transformation[
            "position"].y == 2

    @pytest.mark.parametrize("reported", [True, False],
                             ids=["types-reported", "no-types"])
    def test_handle_keeps_the_loaded_type(self, ctx, engine, tmp_path,
                                          monkeypatch, reported):
        ctx.text("hello").update()
        Save(ctx.socket, str(tmp_path / "scene.klv"))
        ctx.wipe_scene()
        if not reported:
            # An engine whose load answer names no types.
            plain_load = type(engine).load

            def load(self, path, panel, tags, table):
                plain_load(self, path, panel, tags, table)
                table.ClearField("types")
            monkeypatch.setattr(type(engine), "load", load)
        (handle,) = ctx.load(str(tmp_path / "scene.klv")).objects().values()
        handle.position(1, 2, 3).update()
        assert engine.sends[-1].envelope.type == ("Text" if reported else "")
        dump = json.loads(ctx.socket.control("dump"))
        assert [o["type"] for o in dump["objects"]] == ["Text"]
        Save(ctx.socket, str(tmp_path / "again.klv"))
        saved = snapshot_wire.Snapshot.FromString(
            (tmp_path / "again.klv").read_bytes())
        assert [e.type for e in saved.kobj_pack] == ["Text"]

    def test_answer_with_types_for_other_objects_is_refused(
            self, ctx, engine, tmp_path, monkeypatch):
        ctx.text("hello").update()
        Save(ctx.socket, str(tmp_path / "scene.klv"))
        plain_load = type(engine).load

        def load(self, path, panel, tags, table):
            plain_load(self, path, panel, tags, table)
            table.types.append("Text")
        monkeypatch.setattr(type(engine), "load", load)
        with pytest.raises(EngineError, match="2 types for 1 objects"):
            ctx.load(str(tmp_path / "scene.klv"))

    def test_tags_select_what_is_loaded(self, ctx, tmp_path):
        for s in ("a", "b"):
            ctx.text(s).update()
        keep = ctx.text("c")
        keep.update()
        Save(ctx.socket, str(tmp_path / "scene.klv"))
        ctx.wipe_scene()
        load = Load(ctx.socket, str(tmp_path / "scene.klv"))
        load.add_tag(keep.proto.name)
        load.update()
        assert [o.name for o in ctx.socket.transport.objects.values()
                if o.type == "Text"] == [keep.proto.name]

    def test_engine_asset_into_a_panel(self, ctx, engine):
        panel = ctx.panel("status")
        panel.update()
        result = ctx.load("forms/components/panel/animate_border.klv", panel,
                          parse_api_tags=False, resolve_absolute_path=False)
        assert list(engine.sends[-1].envelope.filepath) == [
            "forms/components/panel/animate_border.klv"]
        assert result.objects() == {} and len(result.table.ids) == 0
        # Recorded on the panel, not made an object.
        assert {k: list(v) for k, v in engine.assets.items()} == {
            panel.proto.id: ["forms/components/panel/animate_border.klv"]}
        assert list(engine.objects) == [panel.proto.id]

    def test_missing_file_is_an_error(self, ctx, tmp_path):
        with pytest.raises(RuntimeError, match="cannot load"):
            ctx.load(str(tmp_path / "none.klv"))

    def test_relative_path_is_made_absolute(self, ctx, engine, tmp_path,
                                            monkeypatch):
        monkeypatch.chdir(tmp_path)
        ctx.text("x").update()
        Save(ctx.socket, "s.klv")
        ctx.load("s.klv")
        assert os.path.isabs(engine.sends[-1].envelope.filepath[0])


def test_loaded_handles_hold_their_fields_until_used(ctx, engine, tmp_path):
    # A load makes a handle for every object of its scene: each holds the
    # name, id and type it was given, and makes its envelope when used.
    texts = [ctx.text(str(i)).update() for i in range(3)]
    Save(ctx.socket, str(tmp_path / "scene.klv"))
    ctx.wipe_scene()
    loaded = ctx.load(str(tmp_path / "scene.klv"))
    handles = loaded.get_objects_sorted_by_name()
    assert [h.get_name() for h in handles] == sorted(
        t.get_name() for t in texts)
    assert all("_proto" not in vars(h) for h in handles)
    kept = {id(obj) for obj in ctx.objects.values()}
    assert all(id(h) in kept for h in handles)
    # Names hold a timestamp whose digits vary in count, so the sort by name
    # need not follow creation order: find the first text's handle by name.
    handle = next(h for h in handles if h.get_name() == texts[0].get_name())
    handle.position(1, 2, 3).update()
    held = engine.objects[handle.proto.id].state
    assert held.text.str_text == "0" and held.type == "Text"
    assert held.name == handle.get_name()
