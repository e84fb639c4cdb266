"""Pictures deeper than 8 bits (16-bit, 32-bit integer and float files and
Pillow pictures) read as the 8-bit pictures the boards work on."""
import io

import numpy as np
import pytest
from PIL import Image

from kolvek._pictures import eight_bit, open_picture

# A 16-bit gradient as microscopy pictures come: 600 .. 46,800.
SIXTEEN = np.linspace(600, 46800, 12 * 16).astype(np.uint16).reshape(12, 16)


def as_eight_bit(values, top):
    return np.rint(np.asarray(values, np.float64) * 255 / top).astype(
        np.uint8)


FILES = [
    # file name, array saved, what it holds in 0..255
    ("sixteen.png", SIXTEEN, as_eight_bit(SIXTEEN, 65535)),
    ("sixteen_big_endian.tif", SIXTEEN.astype(">u2"),
     as_eight_bit(SIXTEEN, 65535)),
    ("int32.tif", SIXTEEN.astype(np.int32), as_eight_bit(SIXTEEN, 65535)),
    ("unit_floats.tif", (SIXTEEN / 65535).astype(np.float32),
     as_eight_bit(SIXTEEN, 65535)),
    ("byte_floats.tif", (SIXTEEN / 257).astype(np.float32),
     as_eight_bit(SIXTEEN / 257, 255)),
    ("eight.png", (SIXTEEN // 257).astype(np.uint8),
     (SIXTEEN // 257).astype(np.uint8)),
]


@pytest.mark.parametrize("name, saved, expected", FILES)
def test_files_are_scaled_from_the_range_of_their_type(tmp_path, name, saved,
                                                       expected):
    path = str(tmp_path / name)
    Image.fromarray(saved).save(path)
    picture = open_picture(path)
    assert picture.mode == "L"
    np.testing.assert_array_equal(np.asarray(picture), expected)
    # Not stretched to its own extremes, never clipped white.
    assert np.asarray(picture).max() < 255 or name == "eight.png"


@pytest.mark.parametrize("mode, values, top", [
    ("I;16", [[0, 257, 65535]], 65535),
    ("I;16B", [[0, 257, 65535]], 65535),
    ("I", [[0, 30000, 65535]], 65535),
    ("F", [[0.0, 0.5, 1.0]], 1.0),
    ("F", [[0.0, 2.0, 255.0]], 255.0),
])
def test_pillow_pictures_of_every_deep_mode(mode, values, top):
    dtype = {"I;16": np.uint16, "I;16B": ">u2", "I": np.int32,
             "F": np.float32}[mode]
    picture = Image.fromarray(np.asarray(values, dtype=dtype))
    assert picture.mode == mode
    got = eight_bit(picture)
    assert got.mode == "L"
    np.testing.assert_array_equal(np.asarray(got), as_eight_bit(values, top))


@pytest.mark.parametrize("values, dtype, message", [
    ([[0, 70000]], np.int32, "outside the 16-bit range"),
    ([[-5, 100]], np.int32, "outside the 16-bit range"),
    ([[-0.5, 0.5]], np.float32, "floats from -0.5"),
    ([[0.0, 300.0]], np.float32, "floats from 0.0 to 300.0"),
    ([[0.0, np.nan]], np.float32, "NaN or infinity"),
])
def test_values_no_range_reads_are_refused(tmp_path, values, dtype, message):
    path = str(tmp_path / "deep.tif")
    Image.fromarray(np.asarray(values, dtype=dtype)).save(path)
    with pytest.raises(ValueError, match=message) as raised:
        open_picture(path)
    assert "deep.tif" in str(raised.value)


@pytest.mark.parametrize("mode", ["L", "RGB", "RGBA", "P", "1", "LA"])
def test_eight_bit_pictures_are_left_as_they_are(mode):
    picture = Image.new(mode, (3, 2))
    assert eight_bit(picture) is picture


def test_keras_files_are_read_through_the_same_rule(tmp_path):
    from kolvek.explain.keras.keras_helpers import load_image

    path = str(tmp_path / "sixteen.png")
    Image.fromarray(SIXTEEN).save(path)
    pixels = load_image(path)
    assert pixels.shape == (12, 16, 3)
    for channel in range(3):
        np.testing.assert_array_equal(pixels[..., channel],
                                      as_eight_bit(SIXTEEN, 65535))


def test_sixteen_bit_file_is_explained_as_its_values_show(ctx, engine,
                                                          tmp_path):
    torch = pytest.importorskip("torch")
    torch.set_num_threads(1)
    from kolvek.explain_board import ExplainBoard

    torch.manual_seed(0)
    net = torch.nn.Sequential(
        torch.nn.Conv2d(1, 4, 3, padding=1), torch.nn.ReLU(),
        torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(),
        torch.nn.Linear(4, 3))
    path = str(tmp_path / "sixteen.png")
    Image.fromarray(SIXTEEN).save(path)
    board = ExplainBoard(net, ctx)
    start = len(engine.sends)
    board.explain_torch(path, algorithms=["vbp"])
    sends = [s.envelope for s in engine.sends[start:]]

    expected = SIXTEEN / 65535
    shown = next(e for e in sends
                 if e.WhichOneof("data") == "image" and e.image.np_array)
    shown = np.load(io.BytesIO(shown.image.np_array[0]))
    np.testing.assert_allclose(shown, expected, atol=0.5 / 255)
    model = next(e for e in sends if e.WhichOneof("data") == "onnx")
    taken = np.load(io.BytesIO(model.onnx.np_bytes))
    assert taken.shape == (1, 1, 12, 16)
    np.testing.assert_allclose(taken[0, 0], expected, atol=0.5 / 255)
    # The run finished on the picture's own values.
    assert board.ktxt_notification.proto.text.str_text == "XAI done!"
