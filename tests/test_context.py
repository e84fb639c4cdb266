"""The engine context: factories, transports and addresses."""
import numpy as np
import pytest

import kolvek
from kolvek import Context
from kolvek._engine.double import LocalEngine
from kolvek.render.image import Image
from kolvek.render.panel import Panel
from kolvek.render.text import Text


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
