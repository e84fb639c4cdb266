"""Peak memory of the Keras model object's ONNX conversion.

Each model (keras.applications, weights=None) is built and converted in a
child process of its own: the model object's `keras` followed by a send to
the in-process engine double ("board"), tf2onnx's `from_keras` as it is
("plain"), or the training dashboard's `keras_inference` of one picture
against the bundled engine process, which converts the model to a file in
a scratch directory and sends it ("inference").  The figures are the process's resident memory before the
conversion and its peak during it (the peak mark reset once the model is
built), against the model's weights.  A child that passes the cap is
stopped and its peak reported as above the cap.  Linux only.

Run heavy models one at a time on a shared machine:
    flock /tmp/kolvek-heavy.lock python benchmarks/bench_keras_conversion.py VGG16
    flock /tmp/kolvek-heavy.lock python benchmarks/bench_keras_conversion.py \
        --inference VGG16
"""
import argparse
import json
import os
import subprocess
import sys
import threading
import time

MODELS = ("MobileNetV2", "ResNet50", "VGG16", "ConvNeXtTiny")


def _memory():
    found = {}
    with open("/proc/self/status") as status:
        for line in status:
            key, value = line.split(":", 1)
            if key in ("VmRSS", "VmHWM"):
                found[key] = int(value.split()[0]) * 1024
    return found


def child(name, mode, cap):
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
    os.environ["KOLVEK_ENGINE"] = "local"

    def watch():
        while True:
            if _memory()["VmRSS"] > cap:
                print(json.dumps({"capped": True}), flush=True)
                os._exit(3)
            time.sleep(0.02)

    threading.Thread(target=watch, daemon=True).start()
    import keras
    import tensorflow as tf

    from kolvek import Context
    from kolvek.render import _keras_onnx
    from kolvek.render.model import _convertible

    keras.utils.set_random_seed(0)
    model = getattr(keras.applications, name)(weights=None)
    weights = _keras_onnx.weight_bytes(model)
    if mode == "inference":
        import atexit
        import shutil
        import tempfile
        os.environ.pop("KOLVEK_ENGINE")  # the bundled engine
        scratch = tempfile.mkdtemp(prefix="bench-keras-")
        atexit.register(shutil.rmtree, scratch, True)
        os.chdir(scratch)
    context = Context() if mode in ("board", "inference") else None
    before = _memory()["VmRSS"]
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # reset the peak mark
    start = time.perf_counter()
    failed = None
    if mode == "board":
        context.model().keras(model, output_path=None).update()
    elif mode == "inference":
        from kolvek.dashboard import Dashboard
        import numpy as np
        shape = (1,) + tuple(model.inputs[0].shape[1:])
        picture = np.random.default_rng(0).uniform(0, 255, shape)
        table = {str(c): c for c in range(model.outputs[0].shape[-1])}
        try:
            Dashboard(model, context, context.model()).keras_inference(
                picture.astype(np.float32), np.array([0]), table,
                model_name=name.lower())
        except Exception as error:  # reported with the figures
            failed = "{}: {}".format(type(error).__name__, error)[:300]
    else:
        import tf2onnx
        spec = (tf.TensorSpec((None,) + tuple(model.inputs[0].shape[1:]),
                              tf.float32),)
        tf2onnx.convert.from_keras(_convertible(model), spec, opset=13)
    seconds = time.perf_counter() - start
    print(json.dumps({"weights": weights, "before": before,
                      "peak": _memory()["VmHWM"], "seconds": seconds,
                      "failed": failed}),
          flush=True)
    if context is not None:
        context.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("models", nargs="*", default=list(MODELS))
    parser.add_argument("--plain", action="store_true",
                        help="also convert with tf2onnx as it is")
    parser.add_argument("--inference", action="store_true",
                        help="also show each model through keras_inference "
                        "against the bundled engine")
    parser.add_argument("--cap-gb", type=float, default=12.0)
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    cap = int(args.cap_gb * 2**30)
    if args.child:
        child(args.child[0], args.child[1], cap)
        return
    mb = 2**20
    print("{:<14} {:<6} {:>9} {:>10} {:>9} {:>10} {:>8}".format(
        "model", "mode", "weights", "before", "peak", "peak-bef.", "seconds"))
    for name in args.models:
        modes = (("plain",) if args.plain else ()) + ("board",) + (
            ("inference",) if args.inference else ())
        for mode in modes:
            done = subprocess.run(
                [sys.executable, __file__, "--cap-gb", str(args.cap_gb),
                 "--child", name, mode],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            lines = [line for line in done.stdout.splitlines()
                     if line.startswith("{")]
            if not lines:
                print("{:<14} {:<6} failed (exit {})".format(
                    name, mode, done.returncode))
                continue
            found = json.loads(lines[-1])
            if found.get("capped"):
                print("{:<14} {:<6} passed the cap of {:.1f} GB".format(
                    name, mode, args.cap_gb))
                continue
            w = found["weights"]
            rise = found["peak"] - found["before"]
            print("{:<14} {:<6} {:>6.0f} MB {:>7.0f} MB {:>6.0f} MB "
                  "{:>6.0f} MB {:>8.1f}   peak {:.1f}x weights, "
                  "rise {:.1f}x".format(
                      name, mode, w / mb, found["before"] / mb,
                      found["peak"] / mb, rise / mb, found["seconds"],
                      found["peak"] / w, rise / w))
            if found.get("failed"):
                print("    failed: " + found["failed"])


if __name__ == "__main__":
    main()
