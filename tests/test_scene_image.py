"""The image object."""
import io

import numpy as np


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
