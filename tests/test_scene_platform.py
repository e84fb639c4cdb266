"""Context, socket, utilities, engine double, text, image and chart series."""
import io
import json
import threading
import time

import numpy as np
import pytest

import kolvek
from kolvek import Context
from kolvek import socket as ksocket
from kolvek import utils
from kolvek._engine.double import LocalEngine
from kolvek.proto import kobj_wire
from kolvek.render.image import Image
from kolvek.render.metric import Metric
from kolvek.render.panel import Panel
from kolvek.render.text import Text
from kolvek.socket import CONTROL, DEBUG, WANT_REPLY, EngineError, Socket


class TestContext:
    def test_package_offers_the_context(self):
        from kolvek import context as module
        assert kolvek.Context is module.Context
        ctx = kolvek.Context()
        assert ctx.launch() is ctx
        assert isinstance(ctx.socket.transport, LocalEngine)

    def test_explicit_transport(self):
        engine = LocalEngine()
        ctx = Context(transport=engine)
        ctx.text("x").update()
        assert len(engine.sends) == 1

    def test_factories_keep_unsent_objects(self, ctx, engine):
        panel = ctx.panel("p", width=0.5, height=0.5, navigation="",
                          has_border=False)
        text = ctx.text("hello")
        image = ctx.image(np.zeros((2, 2, 3), np.float32))
        assert engine.sends == []
        assert isinstance(panel, Panel) and isinstance(text, Text)
        assert isinstance(image, Image)
        assert set(ctx.objects.values()) == {panel, text, image}
        assert all(o.socket is ctx.socket for o in ctx.objects.values())
        panel.update()
        sent = engine.sends[-1].envelope.panel
        assert sent.screen_x.value == 0.0 and sent.screen_y.value == 0.0
        assert sent.navigation.value == ""
        assert sent.HasField("depth_priority")
        assert not sent.HasField("border_thickness")

    def test_panel_positional_arguments(self, ctx, engine):
        ctx.panel("p", 0.25, 0.5, 0.1, 0.2).update()
        sent = engine.sends[-1].envelope.panel
        assert (sent.width.value, sent.height.value) == (0.25, 0.5)
        assert sent.screen_y.value == pytest.approx(0.2)

    def test_unknown_address_fails_clearly(self):
        with pytest.raises((NotImplementedError, ConnectionError, OSError)):
            Context("unix:/nonexistent/kolvek-engine.sock")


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


class TestLocalEngine:
    def test_parses_payload_bytes(self):
        engine = LocalEngine()
        data = kobj_wire.Kobj(id=3, type="Text", name="t").SerializeToString()
        assert engine.exchange(memoryview(data), 0) is None
        assert engine.objects[3].name == "t"
        with pytest.raises(EngineError, match="not a kolvek.Kobj envelope"):
            engine.exchange(b"\xff\xff\xff", 0)

    def test_sync_and_control_frames(self):
        engine = LocalEngine()
        reply = engine.exchange(kobj_wire.Kobj(id=0).SerializeToString(),
                                WANT_REPLY)
        assert kobj_wire.Kobj.FromString(reply).id == 0
        assert engine.objects == {}
        assert engine.exchange(b"ping", CONTROL | WANT_REPLY) == b"pong"

    def test_one_object_per_id_changed_in_place(self, ctx, engine):
        text = ctx.text("a").font("roboto-mono")
        text.update()
        text.text("b").update()
        held = engine.objects[text.proto.id]
        assert len(engine.objects) == 1 and held.sends == 2
        assert held.state.text.str_text == "b"
        assert held.state.text.font.value == "roboto-mono"

    def test_stop_held_by_another_thread(self, ctx, engine):
        released = threading.Event()
        engine.stop_hook = lambda envelope: released.wait(5)
        obj = ctx.text("x")
        threading.Timer(0.05, released.set).start()
        start = time.monotonic()
        obj.debug()
        assert time.monotonic() - start >= 0.04


class TestUtils:
    def test_wait_until_tests_at_least_once(self):
        calls = []
        assert utils.wait_until(lambda: calls.append(1) or True, 0) is True
        assert calls == [1]
        calls.clear()
        assert utils.wait_until(lambda: calls.append(1) or False, 0) is False
        assert calls == [1]

    def test_wait_until_waits_for_the_condition(self):
        deadline = time.monotonic() + 0.05
        assert utils.wait_until(lambda: time.monotonic() >= deadline, 5)
        start = time.monotonic()
        assert utils.wait_until(lambda: False, 0.05) is False
        assert time.monotonic() - start >= 0.05

    def test_remap(self):
        picture = np.array([[[0, 5, 10]]], dtype=np.int64)
        out = utils.remap(picture)
        assert out.dtype == np.float32 and out.shape == (1, 1, 3)
        np.testing.assert_allclose(out.ravel(), [0, 0.5, 1])
        assert not utils.remap(np.full((2, 2, 3), 7.0)).any()
        with pytest.raises(ValueError):
            utils.remap(np.array([[[0.0, np.inf, 1.0]]]))


class TestText:
    def test_setters_fill_the_payload_and_persist(self, ctx, engine):
        text = ctx.text()
        chain = (text.text("PREDICTED").font("roboto-mono-bold").font_size(0.18)
                 .color((1.0, 0.5, 0.0)).align("center").billboard(True)
                 .chars_per_line(50).prefix("#").postfix("").precision(5)
                 .gradient(color_list=((1, 0, 0), (0, 1, 0), (0, 0, 1))))
        assert chain is text
        text.position(1, 2, 3).update()
        text.update()
        sent = engine.sends[-1].envelope.text
        assert sent.str_text == "PREDICTED"
        assert sent.font.value == "roboto-mono-bold"
        assert sent.font_size.value == pytest.approx(0.18)
        assert (sent.color.x, sent.color.y) == (1.0, 0.5)
        assert sent.align.value == "center"
        assert sent.billboard.value == "true"
        assert sent.chars_per_line.value == 50 and sent.precision.value == 5
        assert sent.prefix.value == "#" and sent.HasField("postfix")
        assert [(g.x, g.y, g.z, g.w) for g in sent.gradient] == [
            (1, 0, 0, 1), (0, 1, 0, 1), (0, 0, 1, 1)]

    def test_numbers_and_refusals(self, ctx):
        text = ctx.text(3)
        assert text.proto.text.WhichOneof("text_types") == "num_text"
        text.text(np.int64(4))
        assert text.proto.text.num_text == 4
        with pytest.raises(TypeError):
            text.text(None)


class TestImage:
    def test_pixels_persist_and_file_replaces_them(self, ctx, engine, tmp_path,
                                                   monkeypatch):
        monkeypatch.chdir(tmp_path)
        picture = np.random.default_rng(0).random((4, 5, 3)).astype(np.float32)
        image = ctx.image().position(0, 1, 0).scale(2, 2, 2)
        assert image.update(data=picture) is image
        sent = engine.sends[-1].envelope
        np.testing.assert_array_equal(
            np.load(io.BytesIO(sent.image.np_array[0])), picture)
        assert sorted(sent.transformation) == ["position", "scale"]
        image.update()
        assert len(engine.sends[-1].envelope.image.np_array) == 1
        image.data(picture[:2])
        image.update()
        assert np.load(io.BytesIO(
            engine.sends[-1].envelope.image.np_array[0])).shape == (2, 5, 3)
        image.update(filepath="confusion_matrix.png")
        sent = engine.sends[-1].envelope
        assert list(sent.filepath) == [str(tmp_path / "confusion_matrix.png")]
        assert len(sent.image.np_array) == 0

    def test_in_a_panel(self, ctx, engine):
        panel = ctx.panel("p")
        image = ctx.image(np.zeros((2, 2)))
        panel.add_kobj(image)
        panel.update()
        image.update()
        assert engine.objects[image.proto.id].panel == panel.proto.id


class TestMetric:
    def test_fresh_series(self):
        series = Metric(x=None, y=None, z=None, label="", attributes=[])
        assert (series.points_X, series.points_Y, series.points_Z) == ([], [], [])
        assert series.has_color is False and series._needs_update is True
        series.set_label("acc")
        assert series.label == "acc"

    def test_append_values_replaces(self):
        history = [0.1, np.float32(0.5)]
        series = Metric(label="acc")
        series._needs_update = False
        series.append_values(y=history)
        history.append(0.9)
        series.append_values(y=history)
        assert series.points_Y == pytest.approx([0.1, 0.5, 0.9])
        assert series._needs_update is True
        with pytest.raises(TypeError):
            series.append_values(history)

    def test_colour(self):
        series = Metric(label="loss")
        series._needs_update = False
        series.set_color(1, 0.5, 0)
        assert series.has_color is True
        assert (series.r, series.g, series.b) == (1, 0.5, 0)
        assert series._needs_update is True

    def test_keywords_only(self):
        with pytest.raises(TypeError):
            Metric([1, 2])
