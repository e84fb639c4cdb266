"""The socket layer: serialising, frame flags, replies, control commands."""
import json
import time

import pytest

from kolvek import socket as ksocket
from kolvek._engine.double import LocalEngine
from kolvek.proto import kobj_wire
from kolvek.socket import DEBUG, WANT_REPLY, EngineError, Socket


class TestSocket:
    def test_module_exports(self):
        assert set(ksocket.__all__) == {"Socket", "EngineError"}
        namespace = {}
        exec("from kolvek.socket import *", namespace)
        assert {"Socket", "EngineError"} <= set(namespace)
        assert "weakref" not in namespace

    def test_remote_is_a_method(self, ctx):
        assert ctx.socket.remote() is False
        engine = LocalEngine()
        engine.remote = True
        assert Socket(engine).remote() is True

    def test_message_is_serialised_inside_add_to_q(self, ctx, engine):
        message = kobj_wire.Kobj(id=99, type="Thing", name="n")
        message.filepath.append("/x")
        assert ctx.socket.add_to_q(message, False) is None
        message.ClearField("filepath")
        assert list(engine.sends[-1].envelope.filepath) == ["/x"]

    @pytest.mark.parametrize("build,debug,flags", [
        (lambda m: None, False, 0),
        (lambda m: None, True, DEBUG),
        (lambda m: setattr(m, "opcode", 1), True, DEBUG | WANT_REPLY),
        (lambda m: setattr(m, "opcode", 1), False, 0),
        (lambda m: setattr(m.form, "type", "vertex"), False, WANT_REPLY),
        (lambda m: m.form.SetInParent(), False, 0),
        (lambda m: m.load.SetInParent(), False, WANT_REPLY),
        # Saves and loads always wait for the engine's word.
        (lambda m: setattr(m, "type", "Save"), False, WANT_REPLY),
        (lambda m: setattr(m, "type", "Load"), False, WANT_REPLY),
        (lambda m: setattr(m, "type", "Saved"), False, 0),
    ])
    def test_flags(self, ctx, engine, build, debug, flags):
        message = kobj_wire.Kobj(id=5, type="Thing")
        build(message)
        try:
            ctx.socket.add_to_q(message, debug)
        except EngineError:
            pass  # a save or load naming no file: refused, but it went out
        assert engine.sends[-1].flags == flags

    def test_plain_acknowledgement_is_no_answer(self, ctx, engine):
        message = kobj_wire.Kobj(id=5, type="Thing", opcode=1)
        assert ctx.socket.add_to_q(message, True) is None

    def test_engine_gone_names_the_address(self, ctx, engine):
        ctx.close()
        with pytest.raises(ConnectionError, match="local"):
            ctx.text("x").update()

    def test_engine_refusal_raises(self, ctx):
        message = kobj_wire.Kobj(id=5, type="Load")
        message.filepath.append("/nonexistent/scene.klv")
        message.load.SetInParent()
        with pytest.raises(EngineError, match="local"):
            ctx.socket.add_to_q(message, False)

    def test_control(self, ctx):
        ctx.text("x").update()
        assert ctx.socket.control("ping") == "pong"
        dump = json.loads(ctx.socket.control("dump"))
        assert [o["type"] for o in dump["objects"]] == ["Text"]
        with pytest.raises(EngineError):
            ctx.socket.control("explode")

    def test_late_reply_for_a_dropped_object_is_ignored(self, ctx, engine):
        from kolvek.render.form import Form
        ctx.socket.reply_timeout = 0.01
        engine.form_delay = 0.05
        form = Form(ctx.socket, "Text")
        form.update()
        del form
        time.sleep(0.1)
        assert ctx.socket.poll() == 0
        assert ctx.socket._late == {}
