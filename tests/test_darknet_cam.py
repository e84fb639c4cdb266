"""Grad-CAM for Darknet-style detectors, on tiny detectors built here."""
import warnings

import numpy as np
import pytest

torch = pytest.importorskip("torch")
torch.set_num_threads(1)

from kolvek.explain.torch.algorithms.darknet.darknet_cam import (  # noqa: E402
    CamExtractorDarknet, DarknetCam)

CLASSES = 3


class Detect(torch.nn.Module):
    """Detection layer: the flat and the (batch, anchors, rows, cols, 5+C)
    views of its input; remembers the image size it was told."""

    def forward(self, x, img_size):
        self.img_size = img_size
        b, _, h, w = x.shape
        p = x.view(b, 1, 5 + CLASSES, h, w).permute(0, 1, 3, 4, 2).contiguous()
        return p.view(b, -1, 5 + CLASSES), p


class MustNotRun(torch.nn.Module):
    def forward(self, x):
        raise AssertionError("a layer of unknown type was called")


class Darknet(torch.nn.Module):
    def __init__(self, layers):
        super().__init__()
        self.module_defs = [d for d, _ in layers]
        self.module_list = torch.nn.ModuleList(m for _, m in layers)
        self.zero_grad_calls = 0

    def zero_grad(self, *args, **kwargs):
        self.zero_grad_calls += 1
        super().zero_grad(*args, **kwargs)


def conv(cin, cout, k=1, **kw):
    return {"type": "convolutional"}, torch.nn.Conv2d(cin, cout, k, **kw)


@pytest.fixture
def branchy():
    """Every layer kind, an upsampled branch concatenated with a half-size
    one (halved on the retry) and a layer of unknown type."""
    torch.manual_seed(0)
    return Darknet([
        conv(3, 4, 3, padding=1),                          # 0: 4x16x24
        ({"type": "maxpool"}, torch.nn.MaxPool2d(2)),      # 1: 4x8x12
        conv(4, 4),                                        # 2
        ({"type": "shortcut", "from": [-2, 99]}, torch.nn.Identity()),   # 3: 2 + 1
        ({"type": "upsample"}, torch.nn.Upsample(scale_factor=2)),       # 4: 4x16x24
        ({"type": "route", "layers": [-1]}, torch.nn.Identity()),        # 5: = 4
        ({"type": "route", "layers": [3, 5]}, torch.nn.Identity()),      # 6: 8x8x12
        ({"type": "route", "layers": [5]}, torch.nn.Identity()),         # 7: halved 5
        ({"type": "dropout"}, MustNotRun()),                             # 8
        ({"type": "route", "layers": [-4, -1]}, torch.nn.Identity()),    # 9: 5 + 8
        conv(8, 5 + CLASSES),                                            # 10
        ({"type": "yolo"}, Detect()),                                    # 11
    ])


def test_every_layer_kind_runs_and_halved_branch_is_kept(branchy):
    image = torch.rand(1, 3, 16, 24, dtype=torch.float64)   # taken as float32
    conv_output, flat, dims = CamExtractorDarknet(branchy, 7).forward_pass(image)
    assert conv_output.shape == (1, 4, 8, 12)
    assert flat.shape == (1, 8 * 12 * (5 + CLASSES)) and dims.shape == (1, 1, 8, 12, 5 + CLASSES)
    assert branchy.module_list[11].img_size == (416, 416)

    cam = DarknetCam(branchy, 2).generate_cam(image)
    assert cam.shape == (16, 24) and cam.dtype == np.float64
    assert not branchy.training and branchy.zero_grad_calls == 1


@pytest.fixture
def bright():
    """Objectness and class scores read the pixel brightness: class 0
    against it, class 1 with it, class 2 ignores it."""
    layers = [
        conv(1, 1),                                    # 0: identity
        ({"type": "maxpool"}, torch.nn.MaxPool2d(2)),  # 1: target, half size
        conv(1, 5 + CLASSES),                          # 2
        ({"type": "yolo"}, Detect()),
    ]
    model = Darknet(layers)
    with torch.no_grad():
        first, head = model.module_list[0], model.module_list[2]
        first.weight.fill_(1.0)
        first.bias.zero_()
        head.weight.zero_()
        head.bias.zero_()
        head.weight[4:7, 0, 0, 0] = torch.tensor([1.0, -1.0, 2.0])
    return model


def _patch_image(batch=1):
    image = torch.zeros(batch, 1, 32, 40)
    image[0, 0, 20:28, 8:16] = 1.0
    if batch > 1:
        image[1:, 0, 2:6, 30:38] = 1.0
    return image


def test_map_peaks_on_bright_patch_with_values_in_255ths(bright):
    cam = DarknetCam(bright, 1).generate_cam(_patch_image(), 1)
    assert cam.shape == (32, 40)
    assert cam.min() >= 0 and cam.max() == 1.0
    assert np.array_equal(cam * 255, np.round(cam * 255))
    row, col = np.unravel_index(np.argmax(cam), cam.shape)
    assert 20 <= row < 28 and 8 <= col < 16
    # A batch marks the class for every image; the map is the first one's.
    batch_cam = DarknetCam(bright, 1).generate_cam(_patch_image(batch=2), 1)
    assert np.array_equal(batch_cam, cam)


def test_class_against_brightness_keeps_the_base_of_ones(bright):
    # Weight -1 on the patch: 1 - activation leaves the rest of the image
    # at the top and the patch at the bottom (a base of 0 would clamp all).
    cam = DarknetCam(bright, 1).generate_cam(_patch_image(), 0)
    assert cam[0, 0] == cam[0, 39] == 1.0
    assert cam[21:27, 9:15].max() < 0.1


def test_default_class_is_best_class_of_most_confident_prediction(bright):
    cam = DarknetCam(bright, 1)
    image = _patch_image()
    default = cam.generate_cam(image)
    assert np.array_equal(default, cam.generate_cam(image, 1))
    assert not np.array_equal(default, cam.generate_cam(image, 0))


def test_flat_map_is_zeros_without_warning(bright):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        cam = DarknetCam(bright, 1).generate_cam(_patch_image(), 2)
    assert cam.shape == (32, 40) and not cam.any()


@pytest.mark.parametrize("layer", [99, -1])
def test_layer_out_of_range_prints_it_and_gives_none(bright, capsys, layer):
    assert DarknetCam(bright, layer).generate_cam(_patch_image(), 1) is None
    assert capsys.readouterr().out == f"{layer}\n"


@pytest.mark.parametrize("defs_change, target, error", [
    # A route over nothing fails, and so does its retry's second index.
    ({2: {"type": "route", "layers": []}}, 0, IndexError),
    # The detection layer's output is a pair, not a tensor with a hook.
    ({}, 3, AttributeError),
])
def test_malformed_models_raise(bright, defs_change, target, error):
    for index, mdef in defs_change.items():
        bright.module_defs[index] = mdef
    with pytest.raises(error):
        DarknetCam(bright, target).generate_cam(_patch_image(), 1)
