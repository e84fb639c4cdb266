"""LIME explanations of Keras image classifiers."""
import sys

import numpy as np
import pytest
from PIL import Image

from agg_pyplot import close_figures, plt  # noqa: F401

pytest.importorskip("lime")
keras = pytest.importorskip("keras")

from kolvek.explain.keras.algorithms.keras_superpixel import Lime  # noqa: E402


@pytest.fixture(scope="module")
def classifier():
    keras.utils.set_random_seed(0)
    return keras.Sequential([
        keras.Input((None, None, 3)),
        keras.layers.Conv2D(4, 3, strides=2, activation="relu"),
        keras.layers.GlobalAveragePooling2D(),
        keras.layers.Dense(3, activation="softmax"),
    ])


def _save(tmp_path, name, mode, size, colour):
    path = tmp_path / name
    Image.new(mode, size, colour).save(path)
    return str(path)


def test_transform_reads_files_at_224_and_keeps_arrays(tmp_path):
    lime = Lime()
    grey = _save(tmp_path, "grey.png", "L", (640, 480), 255)
    rgba = _save(tmp_path, "rgba.png", "RGBA", (30, 20), (51, 102, 0, 7))
    batch = lime.transform_img_fn([grey, rgba])
    assert batch.dtype == np.float64 and batch.shape == (2, 224, 224, 3)
    assert (batch[0] == 1.0).all()
    assert np.allclose(batch[1], [0.2, 0.4, 0.0])

    array = np.full((1, 100, 80, 3), 0.5)           # divided again, not resized
    row = lime.transform_img_fn([array])
    assert row.shape == (1, 100, 80, 3) and np.allclose(row, 0.5 / 255)

    with pytest.raises(ValueError):
        lime.transform_img_fn([])


def _picture():
    rng = np.random.default_rng(1)
    return (rng.random((1, 64, 64, 3)) * 255).astype(np.float32)


def test_keras_explanation_is_quiet_and_saves_picture(classifier, tmp_path, capsys):
    path = list(sys.path)
    np.random.seed(0)
    keras.utils.set_random_seed(0)
    temp, mask = Lime().lime_image(_picture(), classifier, str(tmp_path), visualize=1)
    assert temp.shape == (64, 64, 3) and mask.shape == (64, 64)
    assert mask.any()
    assert capsys.readouterr().out == ""
    assert sys.path == path
    assert [p.name for p in tmp_path.iterdir()] == ["Lime_Image.png"]
    assert len(plt.gca().images) == 1


class BrightCorner:
    """Only `predict`: scores class 1 by the brightness of one corner."""

    def __init__(self):
        self.calls = 0

    def predict(self, batch):
        self.calls += 1
        corner = batch[:, :16, :16].mean(axis=(1, 2, 3))
        return np.stack([1 - corner, corner, np.zeros_like(corner)], axis=1)


def test_predict_is_used_without_predict_on_batch(tmp_path):
    np.random.seed(0)
    model = BrightCorner()
    image = np.zeros((1, 64, 64, 3), dtype=np.float32)
    image[0, :16, :16] = 255.0
    temp, mask = Lime().lime_image(image, model, str(tmp_path))
    assert model.calls > 0
    assert mask[:16, :16].any() and mask.shape == (64, 64)
    # Without visualize nothing is drawn or written.
    assert plt.get_fignums() == [] and list(tmp_path.iterdir()) == []

    # Two pictures into one directory: the same axes, the same file.
    for _ in range(2):
        np.random.seed(0)
        Lime().lime_image(image, model, str(tmp_path), visualize=True)
    assert len(plt.get_fignums()) == 1 and len(plt.gca().images) == 2
    assert [p.name for p in tmp_path.iterdir()] == ["Lime_Image.png"]
