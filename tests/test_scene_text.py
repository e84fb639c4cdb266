"""The text object."""
import numpy as np
import pytest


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
