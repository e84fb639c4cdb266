"""Peak memory of the Keras attributions on full-size models.

ResNet50 and ConvNeXtTiny (keras.applications, weights=None) at 224 x 224,
one random picture.  Each case runs in a process of its own and reports
the process's peak resident memory (ru_maxrss) and what it held before the
measured call (model built, one prediction made):

- "ig": keras_integrated_grad (50 steps);
- "sg": keras_smoothgrad (25 noisy copies);
- "pass": one forward and backward pass of a single picture, the unit
  the attributions' peaks are measured against;
- "keys": every default key's attribution function called directly, one
  after the other (Grad-CAM on every convolution layer), without the
  conversion: the attribution part of a board run;
- "convert": the board's ONNX conversion of the model alone;
- "board": the whole ExplainBoard.explain_keras run with its default keys
  and the ONNX conversion, on the in-process engine double.

Goals: the board's peak under 4 GB on ResNet50 and 6 GB on ConvNeXtTiny;
integrated gradients and SmoothGrad within a few times one pass.
Heavy: run it alone (`flock /tmp/kolvek-heavy.lock python ...`).

    python benchmarks/bench_explain_keras_memory.py [model ...] [--cases ig,sg]
"""
import argparse
import contextlib
import io
import json
import os
import resource
import subprocess
import sys
import time

MODELS = ("ResNet50", "ConvNeXtTiny")
CASES = ("pass", "ig", "sg", "keys", "convert", "board")
SIDE = 224


def _rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _peak_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def run_case(model_name, case):
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
    os.environ["KOLVEK_ENGINE"] = "local"
    import keras
    import numpy as np
    import tensorflow as tf

    import kolvek.explain.keras as xk

    keras.utils.set_random_seed(0)
    model = getattr(keras.applications, model_name)(weights=None)
    picture = np.random.default_rng(0).random((SIDE, SIDE, 3)).astype(
        np.float32)
    batch = picture[None] * 255
    target = int(np.argmax(model.predict_on_batch(batch)[0]))
    before, start = _rss_bytes(), time.perf_counter()
    if case == "pass":
        x = tf.convert_to_tensor(batch)
        with tf.GradientTape() as tape:
            tape.watch(x)
            score = model(x, training=False)[0, target]
        tape.gradient(score, x).numpy()
    elif case == "ig":
        xk.keras_integrated_grad(model=model, img=batch, out_class=target)
    elif case == "sg":
        xk.keras_smoothgrad(model=model, img=batch, out_class=target)
    elif case == "keys":
        common = dict(model=model, img=batch, result_dir="test",
                      out_class=target)
        for name in ("keras_vanilla_backprop", "keras_integrated_grad",
                     "keras_smoothgrad", "keras_gradximage",
                     "keras_occlusion_sensitivity", "keras_guided_backprop",
                     "keras_gradcam", "keras_guided_gradcam"):
            getattr(xk, name)(**common)
        xk.keras_superpixel(model=model, img_path=batch.astype(np.uint8))
    elif case == "convert":
        from kolvek import Context
        context = Context()
        spec = tf.TensorSpec((None, SIDE, SIDE, 3), tf.float32, name="input")
        with contextlib.redirect_stdout(io.StringIO()):
            context.model().keras(model, [spec], output_path=None)
        context.close()
    else:
        from kolvek import Context
        from kolvek.explain_board import ExplainBoard
        context = Context()
        with contextlib.redirect_stdout(io.StringIO()):
            ExplainBoard(model, context).explain_keras(
                picture, target_class=target)
        context.close()
    return {"before": before, "peak": _peak_bytes(),
            "seconds": time.perf_counter() - start}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("models", nargs="*", default=list(MODELS))
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--one", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        print(json.dumps(run_case(*args.one)))
        return
    gb = 1 << 30
    for model_name in args.models:
        for case in args.cases.split(","):
            done = subprocess.run(
                [sys.executable, __file__, "--one", model_name, case],
                capture_output=True, text=True)
            if done.returncode != 0:
                print(f"{model_name:13s} {case:6s} failed "
                      f"(exit {done.returncode}): {done.stderr[-400:]}")
                continue
            result = json.loads(done.stdout.strip().splitlines()[-1])
            print(f"{model_name:13s} {case:6s} peak {result['peak'] / gb:6.2f}"
                  f" GB  (held before {result['before'] / gb:5.2f} GB, "
                  f"rise {(result['peak'] - result['before']) / gb:5.2f} GB)"
                  f"  {result['seconds']:7.1f} s", flush=True)


if __name__ == "__main__":
    main()
