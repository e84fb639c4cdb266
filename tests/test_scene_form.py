"""Scene-tree queries: the query, the held answer and late answers."""
import time

import pytest

from kolvek import Context
from kolvek.proto import form_wire, kobj_wire
from kolvek.render.form import Form


@pytest.fixture
def scene(ctx):
    """A panel holding two texts, all sent."""
    panel = ctx.panel("main")
    panel.update()
    texts = [ctx.text(s) for s in ("a", "b")]
    for t in texts:
        t.send_to(panel).update()
    return panel, texts


def test_query_without_type_sends_empty_query(ctx, engine):
    form = Form(ctx.socket)
    assert form.update() is form
    envelope = engine.sends[-1].envelope
    assert envelope.type == "Form"
    assert envelope.HasField("form")
    assert envelope.form.type == "" and envelope.form.has_subform_data is False
    assert not engine.sends[-1].want_reply
    assert form.has_received() is False


def test_answer_is_held_and_read(ctx, engine, scene):
    panel, texts = scene
    form = Form(ctx.socket, "Text", get_child_data=False)
    form.update()
    assert engine.sends[-1].want_reply
    assert form.has_received()
    assert list(form.get_words()) == [t.proto.name for t in texts]
    # Three numbers per object: its position, 0 where none was set.
    assert list(form.get_values(timeout=0)) == [0.0] * 6
    assert form.get_parent() == panel.proto.name
    assert list(form.get_subforms()) == []
    assert form.get_received_data().form.type == "Text"
    # The payload is gone after the send; a second update sends nothing.
    assert not form.proto.HasField("form")
    count = len(engine.sends)
    assert form.update() is form
    assert len(engine.sends) == count
    assert form.has_received()


def test_child_data(ctx, scene):
    panel, texts = scene
    texts[1].position(1, 2, 3).update()
    form = Form(ctx.socket, "Panel", get_child_data=True)
    (sub,) = form.update().get_subforms()
    # One subform per panel found: named by it, listing what it holds.
    assert sub.type == "Panel" and sub.parent_name == panel.proto.name
    assert list(sub.words) == [t.proto.name for t in texts]
    assert list(sub.values) == [0, 0, 0, 1, 2, 3]


def test_empty_answer_gives_empty_sequences(ctx):
    form = Form(ctx.socket, "vertex")
    form.update()
    assert list(form.get_values()) == [] and list(form.get_words()) == []
    assert form.get_parent() == ""


@pytest.mark.parametrize("bad", [None, 5, b"x"])
def test_type_must_be_a_string(ctx, bad):
    with pytest.raises(TypeError, match="^type needs to be a string$"):
        Form(ctx.socket, type=bad)


def test_empty_type_is_not_written(ctx):
    form = Form(ctx.socket, type="")
    assert form.proto.form.type == ""
    assert form.proto.HasField("form")  # the child flag is always written


def test_nothing_held(ctx):
    form = Form(ctx.socket, "Text")
    start = time.monotonic()
    assert form.get_values(timeout=0) is None
    assert form.get_words(timeout=0) is None
    assert time.monotonic() - start < 0.5
    with pytest.raises(AttributeError):
        form.get_parent()
    with pytest.raises(AttributeError):
        form.get_subforms()


def test_reply_without_form_member_holds_nothing():
    class Sock:
        def add_to_q(self, message, debug):
            return kobj_wire.Kobj(id=message.id, type="Form", numpy={})

    form = Form(Sock(), "Text")
    form.update()
    assert form.has_received() is False
    # It also replaces an answer held before.
    form._receive(kobj_wire.Kobj(id=1, type="Form", form={"words": ["x"]}))
    assert form.has_received()
    form._receive(kobj_wire.Kobj(id=1, type="Form"))
    assert form.has_received() is False


def test_late_answer_is_picked_up_by_get_values(ctx, engine, scene):
    ctx.socket.reply_timeout = 0.01
    engine.form_delay = 0.2
    form = Form(ctx.socket, "Text")
    form.update()
    assert form.has_received() is False  # not there when add_to_q returned
    values = form.get_values(timeout=5)
    assert values is not None and len(values) == 6


def test_answer_later_than_the_time_out_gives_none(ctx, engine, scene):
    ctx.socket.reply_timeout = 0.01
    engine.form_delay = 5
    form = Form(ctx.socket, "Text")
    form.update()
    start = time.monotonic()
    assert form.get_words(timeout=0.1) is None
    assert 0.1 <= time.monotonic() - start < 2


def test_late_answer_arrives_with_the_next_socket_call(ctx, engine, scene):
    ctx.socket.reply_timeout = 0.01
    engine.form_delay = 0.05
    form = Form(ctx.socket, "Text")
    form.update()
    time.sleep(0.1)
    ctx.text("other").update()  # any send hands over what has arrived
    assert form.has_received()


def test_late_answer_to_an_old_query_is_dropped(ctx, engine, scene):
    ctx.socket.reply_timeout = 0.01
    engine.form_delay = 0.05
    form = Form(ctx.socket, "Text")
    form.update()
    # A new query before the first answer came makes that answer stale.
    engine.form_delay = 0
    engine.form_answers["Panel"] = form_wire.Form(words=["fresh"])
    form._type("Panel")
    form.update()
    assert list(form.get_words(timeout=0)) == ["fresh"]
    time.sleep(0.1)
    assert form.get_words(timeout=0.2) is not None
    assert list(form.received.form.words) == ["fresh"]


def test_a_gone_connection_leaves_other_waits_alone(ctx, engine, scene):
    # An earlier context still awaits a late answer when its connection
    # goes (Ctrl-C part-way through a send, the engine stopped): the answer
    # never comes, and a new context's queries must go on.
    old = Context()
    old.socket.reply_timeout = 0.01
    old.socket.transport.form_delay = 5
    Form(old.socket, "Text").update()
    old.socket.transport.close()
    form = Form(ctx.socket, "Text")
    form.update()
    assert len(form.get_words(timeout=1)) == 2
    old.close()


def test_query_sent_as_debug_stop_waits_for_its_answer(ctx, engine, scene):
    # The engine answers a stopped query only when the stop is let go, which
    # may take longer than the socket waits for a plain answer.
    ctx.socket.reply_timeout = 0.01
    engine.form_delay = 0.1
    held = []
    engine.stop_hook = held.append
    form = Form(ctx.socket, "Text")
    assert form.debug() is form
    assert engine.sends[-1].debug and len(held) == 1
    assert form.has_received()
    assert len(form.get_words(timeout=0)) == 2


def test_delete_after_query_waits_for_next_query(ctx, engine):
    form = Form(ctx.socket, "Text")
    form.update()
    count = len(engine.sends)
    assert form.delete() is None
    assert len(engine.sends) == count
    form._type("Text")
    form.update()
    assert engine.sends[-1].envelope.opcode == 2  # REMOVE goes with it


def test_next_send_drops_the_held_answer(ctx, engine, scene):
    form = Form(ctx.socket, "Text")
    form.update()
    assert form.has_received()
    form._get_children_data(False)
    engine.form_delay = 5
    ctx.socket.reply_timeout = 0.01
    form._type("vertex")
    form.update()
    assert form.has_received() is False
