"""Image load and show helpers; explain modules load nothing heavy."""
import os
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

from agg_pyplot import close_figures, plt  # noqa: F401

from kolvek.explain.keras.keras_helpers import load_image, show_image


@pytest.mark.parametrize("mode, size, shape", [
    ("L", None, (30, 40, 3)),
    ("RGBA", None, (30, 40, 3)),
    ("RGB", (100, 50), (50, 100, 3)),
])
def test_load_image_gives_rgb_uint8(tmp_path, mode, size, shape):
    colour = {"L": 90, "RGBA": (10, 20, 30, 0), "RGB": (10, 20, 30)}[mode]
    path = tmp_path / "pic.png"
    Image.new(mode, (40, 30), colour).save(path)
    pixels = load_image(str(path), size)
    assert pixels.dtype == np.uint8 and pixels.shape == shape
    expected = (90, 90, 90) if mode == "L" else (10, 20, 30)
    assert (pixels.reshape(-1, 3) == expected).all()


def _drawn():
    return np.asarray(plt.gca().images[-1].get_array())


def test_show_image_saves_under_the_exact_name(tmp_path):
    show_image(np.ones((4, 4)), str(tmp_path))
    show_image(np.ones((4, 4)), str(tmp_path), title="run.v1")
    assert sorted(p.name for p in tmp_path.iterdir()) == [".png", "run.v1.png"]
    with Image.open(tmp_path / "run.v1.png") as saved:
        assert saved.format == "PNG"


@pytest.mark.parametrize("image, grayscale", [
    (np.array([[0.0, 1.0], [2.0, 3.0]]), False),   # two dimensions: always grey
    (np.array([[[1.0, -2.0, 0.0], [-1.0, 0.0, 0.0]],
               [[0.0, 0.0, 3.0], [0.0, 0.0, 0.0]]]), True),
])
def test_grey_path_collapses_channels_and_bounds_scale(tmp_path, image, grayscale):
    show_image(image, str(tmp_path), grayscale=grayscale)
    grey = image if image.ndim == 2 else np.sum(np.abs(image), axis=2)
    drawn = plt.gca().images[-1]
    assert np.array_equal(_drawn(), grey)
    assert drawn.get_cmap().name == "gray"
    assert drawn.get_clim() == (grey.min(), np.percentile(grey, 99))


@pytest.mark.parametrize("grayscale", [False, 2])
def test_colour_path_shifts_and_clips(tmp_path, grayscale):
    image = np.array([[[0.0, 255.0, -200.0], [-127.5, 127.4, 1000.0]]])
    show_image(image, str(tmp_path), grayscale=grayscale)
    drawn = _drawn()
    assert drawn.dtype == np.uint8
    assert drawn.tolist() == [[[127, 255, 0], [0, 254, 255]]]


def test_four_dimensions_reach_matplotlib_unchanged(tmp_path):
    with pytest.raises(TypeError):
        show_image(np.zeros((1, 4, 4, 3)), str(tmp_path))
    assert list(tmp_path.iterdir()) == []


def test_ax_selects_where_to_draw(tmp_path):
    show_image(np.ones((4, 4)), str(tmp_path))
    show_image(np.ones((4, 4)), str(tmp_path))
    assert len(plt.get_fignums()) == 2
    plt.close("all")

    fig, (left, right) = plt.subplots(1, 2)
    show_image(np.ones((4, 4)), str(tmp_path), ax=left)
    assert len(left.images) == 1 and len(right.images) == 0
    show_image(np.ones((4, 4)), str(tmp_path), ax="any")   # current axes
    assert len(left.images) == 2 and plt.get_fignums() == [fig.number]


MODULES = {
    "kolvek.explain.keras.keras_helpers": {"PIL", "numpy"},
    "kolvek.explain.keras.kolvek_pruning": set(),
    "kolvek.explain.keras.algorithms.keras_superpixel": {"PIL", "numpy"},
    "kolvek.explain.torch.algorithms.darknet.darknet_cam": {"PIL", "numpy"},
    "kolvek.explain.tsne": set(),
    "kolvek.explain.TsneView": {"numpy"},
    "kolvek.analytics.kanalytics": {"numpy"},
}
HEAVY = ["torch", "tensorflow", "keras", "tf_keras", "onnx", "matplotlib",
         "sklearn", "lime", "skimage", "tensorflow_model_optimization"]


def test_importing_loads_nothing_heavy():
    script = (
        "import sys, importlib\n"
        f"heavy = {HEAVY!r}\n"
        f"for name, light in {MODULES!r}.items():\n"
        "    before = set(sys.modules)\n"
        "    importlib.import_module(name)\n"
        "    loaded = {m.split('.')[0] for m in set(sys.modules) - before}\n"
        "    wrong = sorted((loaded & set(heavy)) | (loaded & {'PIL', 'numpy'}) - light)\n"
        "    print(name, wrong)\n"
    )
    env = {k: v for k, v in os.environ.items() if k != "TF_USE_LEGACY_KERAS"}
    out = subprocess.run([sys.executable, "-c", script], capture_output=True,
                         text=True, env=env, check=True).stdout
    assert out.splitlines() == [f"{name} []" for name in MODULES]
