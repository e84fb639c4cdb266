"""Scene-object base: identity, names, chaining, the send-and-clear cycle."""
import gc
import re

import pytest

from kolvek.proto import kobj_wire, opcode_wire
from kolvek.render.kobj import Kobj, chained
from kolvek.render.layout import Layout
from kolvek.render.panel import Panel
from kolvek.save import Save


class Thing(Kobj):
    """A minimal scene object with nothing one-shot in a payload."""

    def __init__(self, nsocket):
        Kobj.__init__(self, nsocket, "Thing")
        self.received = []

    def _clear_data(self):
        pass

    def _receive(self, kobj):
        self.received.append(kobj)

    @chained
    def answer(self, value):
        return value


def envelopes(engine):
    return [sent.envelope for sent in engine.sends]


def test_fresh_object(ctx, engine):
    obj = Kobj(ctx.socket)
    assert obj.copy is None
    assert obj.proto.type == "object"
    assert obj.proto.opcode == opcode_wire.DEFAULT
    assert re.fullmatch(r"Kobj_\d+\.\d{1,6}[0-9a-f]{8}", obj.proto.name)
    assert obj.get_name() == obj.proto.name
    assert engine.sends == []
    # Subclasses name themselves after their own class.
    assert Thing(ctx.socket).get_name().startswith("Thing_")
    assert Thing.get_type() == "Thing" and Thing(None).get_type() == "Thing"


def test_names_made_together_differ_only_in_the_last_eight_characters(ctx):
    names = [Thing(ctx.socket).get_name() for _ in range(50)]
    assert len(set(names)) == 50
    # The random part is 8 hex digits at the end.
    assert all(re.search(r"[0-9a-f]{8}$", n) for n in names)


def test_ids_are_never_reused_by_objects_made_and_dropped(ctx, engine, tmp_path):
    for i in range(3):
        Save(ctx.socket, str(tmp_path / f"s{i}.klv"))
        Thing(ctx.socket).update()
        gc.collect()
    saves = {s.envelope.id for s in engine.sends if s.envelope.type == "Save"}
    assert len(saves) == 3
    # Each dropped object stays an engine object of its own.
    assert len([o for o in engine.objects.values() if o.type == "Thing"]) == 3


def test_ids_carry_a_prefix_of_this_process_below_the_engines_range(
        monkeypatch):
    import os

    from kolvek.render import kobj

    first, second = kobj._next_id(), kobj._next_id()
    assert second == first + 1 and 1 << 32 < first < 1 << 63
    # A counter run out takes a new prefix, never one used before.
    used = set(kobj._used_prefixes)
    monkeypatch.setattr(kobj, "_count", lambda: 1 << 32)
    third = kobj._next_id()
    assert third >> 32 not in used and third & 0xFFFFFFFF == 1
    # A forked child is another script: a prefix of its own.
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.write(writer, str(kobj._next_id()).encode())
        os._exit(0)
    os.close(writer)
    os.waitpid(pid, 0)
    child = int(os.read(reader, 64))
    os.close(reader)
    assert child >> 32 != kobj._next_id() >> 32


@pytest.mark.parametrize("method,args,expected", [
    ("position", (), (0, 0, 0, 0)),
    ("scale", (), (1, 1, 1, 0)),
    ("rotation", (), (0, 0, 0, 0)),
    ("quaternion", (), (0, 0, 0, 1)),
    ("position", (1, 2.5, -3), (1, 2.5, -3, 0)),
    ("quaternion", (0.5, 0.5, 0.5, 0.5), (0.5, 0.5, 0.5, 0.5)),
])
def test_transform_defaults_and_values(ctx, method, args, expected):
    obj = Thing(ctx.socket)
    assert getattr(obj, method)(*args) is obj
    vec = obj.proto.transformation[method]
    assert (vec.x, vec.y, vec.z, vec.w) == expected


@pytest.mark.parametrize("method,args", [
    ("position", ("1", 2, 3)),
    ("scale", (1, None, 1)),
    ("quaternion", (0, 0, 0, None)),
])
def test_bad_transform_value_leaves_envelope_untouched(ctx, method, args):
    obj = Thing(ctx.socket)
    with pytest.raises(TypeError):
        getattr(obj, method)(*args)
    assert method not in obj.proto.transformation


def test_chain_without_auto_update_sends_once(ctx, engine):
    obj = Thing(ctx.socket)
    assert obj.position(1, 2, 3).scale(2, 2, 2).update() is obj
    assert len(engine.sends) == 1
    sent = engine.sends[0].envelope
    assert sorted(sent.transformation) == ["position", "scale"]
    assert len(obj.proto.transformation) == 0
    assert obj.proto.opcode == opcode_wire.DEFAULT


def test_chain_with_auto_update_sends_per_setter(ctx, engine):
    obj = Thing(ctx.socket)
    obj.auto_update()
    assert len(engine.sends) == 1  # switching on sends once
    obj.position(1, 2, 3).scale(2, 2, 2)
    first, second = envelopes(engine)[1:]
    assert list(first.transformation) == ["position"]
    assert list(second.transformation) == ["scale"]
    obj.auto_update(False)
    obj.position()
    assert len(engine.sends) == 3


def test_chained_passes_arguments_as_the_method_takes_them(ctx, engine):
    seen = []

    class Setter(Thing):
        @chained
        def plain(self, a, b=[]):
            seen.append((a, b))

        @chained
        def loose(self, *args, key=None, **kwargs):
            seen.append((args, key, kwargs))

    obj = Setter(ctx.socket)
    assert obj.plain(1) is obj and obj.plain(b=2, a=3) is obj
    assert seen[0][1] is Setter.plain.__wrapped__.__defaults__[0]
    assert seen[1] == (3, 2)
    assert obj.loose(1, 2, key=3, z=4) is obj
    assert seen[2] == ((1, 2), 3, {"z": 4})
    with pytest.raises(TypeError, match=r"plain\(\) takes from 2 to 3"):
        obj.plain(1, 2, 3)
    with pytest.raises(TypeError, match="unexpected keyword argument 'c'"):
        obj.plain(1, c=2)
    assert engine.sends == [] and len(seen) == 3
    obj._auto_update = True
    obj.plain(1)
    assert len(engine.sends) == 1


@pytest.mark.parametrize("value", [0, False, [], ""])
def test_chained_method_returning_a_value_never_sends(ctx, engine, value):
    obj = Thing(ctx.socket).auto_update()
    before = len(engine.sends)
    assert obj.answer(value) is value
    assert len(engine.sends) == before


def test_copy_holds_envelope_as_sent_and_one_shot_fields_are_cleared(ctx, engine):
    panel = ctx.panel("p")
    obj = Thing(ctx.socket)
    obj.position(1, 2, 3).send_to(panel)
    obj.proto.filepath.append("/tmp/file.obj")
    obj.update()
    sent = engine.sends[-1].envelope
    assert obj.copy == sent
    assert obj.copy is not obj.proto
    assert sent.panel_id.value == panel.proto.id
    assert list(sent.filepath) == ["/tmp/file.obj"]
    # One-shot parts gone, identity kept.
    assert not obj.proto.HasField("panel_id")
    assert len(obj.proto.filepath) == 0
    assert len(obj.proto.transformation) == 0
    assert (obj.proto.id, obj.proto.name, obj.proto.type) == (
        sent.id, sent.name, sent.type)
    # The copy is independent of later changes.
    obj.position(9, 9, 9)
    assert obj.copy.transformation["position"].x == 1


def test_add_kobj_places_without_sending(ctx, engine):
    panel = ctx.panel("p")
    obj = Thing(ctx.socket)
    assert panel.add_kobj(obj) is panel
    assert engine.sends == []
    assert obj.proto.panel_id.value == panel.proto.id
    panel.update()
    obj.update()
    assert engine.objects[obj.proto.id].panel == panel.proto.id
    assert not obj.proto.HasField("panel_id")
    # A later send without panel_id leaves the placement in the engine.
    obj.update()
    assert engine.objects[obj.proto.id].panel == panel.proto.id


def test_send_to_needs_a_scene_object(ctx):
    with pytest.raises(TypeError, match="send_to"):
        Thing(ctx.socket).send_to(0)


def test_debug_keeps_panel_and_sends_stop_with_debug_flag(ctx, engine):
    panel = ctx.panel("p")
    obj = Thing(ctx.socket).send_to(panel)
    held = []
    engine.stop_hook = held.append
    assert obj.debug() is obj
    sent = engine.sends[-1]
    assert sent.debug and sent.want_reply
    assert sent.envelope.opcode == opcode_wire.STOP
    assert held == [sent.envelope]
    assert obj.copy.opcode == opcode_wire.DEFAULT
    assert obj.proto.opcode == opcode_wire.DEFAULT
    assert obj.proto.panel_id.value == panel.proto.id
    # The acknowledgement of the stop is no answer for the object.
    assert obj.received == []
    obj.update()
    assert engine.sends[-1].envelope.panel_id.value == panel.proto.id
    assert not obj.proto.HasField("panel_id")


def test_debug_blocks_until_the_hook_lets_go(ctx, engine):
    obj = Thing(ctx.socket)
    order = []
    engine.stop_hook = lambda env: order.append("held")
    obj.debug()
    order.append("returned")
    assert order == ["held", "returned"]


def test_delete_sends_remove_and_returns_none(ctx, engine):
    obj = Thing(ctx.socket)
    obj.update()
    assert obj.proto.id in engine.objects
    assert obj.delete() is None
    assert engine.sends[-1].envelope.opcode == opcode_wire.REMOVE
    assert obj.proto.id not in engine.objects
    assert obj.proto.opcode == opcode_wire.DEFAULT
    # Still usable: the next send recreates it under the same id.
    obj.update()
    assert engine.objects[obj.proto.id].type == "Thing"


def test_bare_kobj_sends_then_raises(ctx, engine):
    obj = Kobj(ctx.socket).position(1, 2, 3)
    with pytest.raises(NotImplementedError, match="^Must override clear data!$"):
        obj.update()
    assert len(engine.sends) == 1
    assert "position" in obj.proto.transformation  # nothing was cleared


def test_no_socket_fails_on_send(ctx):
    obj = Thing(None)
    with pytest.raises(AttributeError):
        obj.delete()
    assert obj.proto.opcode == opcode_wire.REMOVE
    assert obj.copy is not None


def test_false_reply_is_not_received_true_reply_is_after_clear(ctx):
    seen = []

    class Sock:
        def __init__(self, reply):
            self.reply = reply

        def add_to_q(self, message, debug):
            return self.reply

    class Probe(Thing):
        def _receive(self, kobj):
            seen.append((kobj, len(self.proto.transformation)))

    for reply in (None, False):
        Probe(Sock(reply)).position().update()
    assert seen == []
    answer = kobj_wire.Kobj(id=7)
    Probe(Sock(answer)).position().update()
    assert seen == [(answer, 0)]


def test_debug_type_is_refused():
    with pytest.raises(ValueError, match='"debug"'):
        Kobj(None, "debug")


class TestSetName:
    def test_without_context(self, ctx):
        obj = Thing(ctx.socket)
        assert obj.set_name(None, "alpha") is obj
        assert obj.get_name() == obj.proto.name == "alpha"

    @pytest.mark.parametrize("empty", ["", None])
    def test_empty_name_changes_nothing(self, ctx, empty):
        obj = ctx.text()
        before = obj.get_name()
        obj.set_name(ctx, empty)
        obj.set_name(None, empty)
        assert obj.get_name() == obj.proto.name == before

    def test_taken_name_is_refused_and_nothing_changes(self, ctx):
        first, second = ctx.text(), ctx.text()
        before = second.get_name()
        with pytest.raises(
                ValueError,
                match="^Name already assigned to an object in the context$"):
            second.set_name(ctx, first.get_name())
        assert second.get_name() == second.proto.name == before

    def test_object_never_collides_with_itself(self, ctx):
        obj = ctx.text()
        obj.set_name(ctx, "label")
        assert obj.set_name(ctx, "label") is obj
        assert obj.get_name() == "label"

    def test_free_name_is_taken(self, ctx):
        ctx.text()
        obj = ctx.image()
        obj.set_name(ctx, "picture")
        assert obj.get_name() == obj.proto.name == "picture"


def test_layout_holds_values_and_sends_no_payload(ctx, engine):
    model, inputs = object(), [1, 2]
    layout = Layout(ctx.socket, model, inputs)
    assert (layout.model, layout.inputs, layout.outputs) == (model, inputs, None)
    assert engine.sends == []
    assert layout.update() is layout
    sent = engine.sends[-1].envelope
    assert sent.type == "Layout" and sent.WhichOneof("data") is None
    assert layout.model is model and layout.inputs is inputs

    class MyLayout(Layout):
        pass

    assert MyLayout(ctx.socket).proto.type == "Layout"


def test_panel_subclass_keeps_type_but_names_itself(ctx):
    class Side(Panel):
        pass

    side = Side(ctx.socket, "side", 1, 1, 0, 0, None, 0)
    assert side.proto.type == "Panel"
    assert side.proto.name.startswith("Side_")


def scene_classes():
    """Every scene class of the package (Kobj and what derives from it)."""
    import importlib
    import pkgutil

    import kolvek.render

    for info in pkgutil.iter_modules(kolvek.render.__path__):
        importlib.import_module(f"kolvek.render.{info.name}")
    for name in ("kolvek.save", "kolvek.load"):
        importlib.import_module(name)
    found, todo = set(), [Kobj]
    while todo:
        cls = todo.pop()
        if cls not in found:
            found.add(cls)
            todo.extend(cls.__subclasses__())
    return sorted((cls for cls in found
                   if not cls.__module__.startswith("test")
                   and not cls.__name__.startswith("_")),
                  key=lambda cls: cls.__name__)


@pytest.mark.parametrize("cls", scene_classes(), ids=lambda cls: cls.__name__)
def test_help_shows_the_shared_operations(cls):
    import inspect

    shared = ("update", "debug", "delete", "position", "scale", "rotation",
              "quaternion", "send_to", "add_kobj", "auto_update", "get_name")
    assert [name for name in shared
            if not inspect.getdoc(getattr(cls, name))] == []
