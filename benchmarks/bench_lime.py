"""Times Lime.lime_image against the same explanation scored through the
model's bound `predict`.

One 224x224 picture, a tiny Keras classifier, LIME's 1000 samples; both runs
start from the same seeds.  Prints each time and the speed-up, and checks
that both give the same (temp, mask).  Goal: at least 2x.
"""
import contextlib
import io
import os
import sys
import tempfile
import time

import matplotlib

matplotlib.use("Agg")

import keras  # noqa: E402
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

from kolvek.explain.keras.algorithms.keras_superpixel import Lime  # noqa: E402


class PredictOnly:
    """The model as LIME saw it before: only the bound `predict`."""

    def __init__(self, model):
        self.predict = model.predict


def explain(lime, path, model, result_dir):
    np.random.seed(0)
    keras.utils.set_random_seed(0)
    out, err = io.StringIO(), io.StringIO()
    start = time.perf_counter()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        temp, mask = lime.lime_image(path, model, result_dir)
    return time.perf_counter() - start, temp, mask, out.getvalue()


def main():
    keras.utils.set_random_seed(0)
    model = keras.Sequential([
        keras.Input((224, 224, 3)),
        keras.layers.Conv2D(4, 3, strides=2, activation="relu"),
        keras.layers.GlobalAveragePooling2D(),
        keras.layers.Dense(3, activation="softmax"),
    ])
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as result_dir:
        path = os.path.join(result_dir, "picture.png")
        Image.fromarray((rng.random((224, 224, 3)) * 255).astype(np.uint8)).save(path)
        lime = Lime()
        # Trace both paths once at LIME's batch size of 10.
        warm = np.zeros((10, 224, 224, 3))
        model.predict(warm, verbose=0)
        model.predict_on_batch(warm)
        ours, temp, mask, printed = explain(lime, path, model, result_dir)
        ref, ref_temp, ref_mask, ref_printed = explain(lime, path, PredictOnly(model), result_dir)

    same = np.array_equal(temp, ref_temp) and np.array_equal(mask, ref_mask)
    ratio = ref / ours
    ref_lines, lines = ref_printed.count("\n"), printed.count("\n")
    print(f"keras {keras.__version__}, numpy {np.__version__}")
    print(f"lime_image with predict:          {ref:7.2f} s, {ref_lines} lines printed")
    print(f"lime_image with predict_on_batch: {ours:7.2f} s, {lines} lines printed")
    print(f"speed-up {ratio:.1f}x (goal 2x: {'ok' if ratio >= 2 else 'MISSED'}); "
          f"same (temp, mask): {same}")
    if not same:
        sys.exit(1)


if __name__ == "__main__":
    main()
