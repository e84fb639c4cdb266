"""Magnitude pruning of a tf-keras classifier.

Runs in a fresh interpreter: the toolkit's effect on tf.keras only shows
while nothing in the process has resolved tf.keras yet, which the rest of
the suite does.
"""
import json
import os
import subprocess
import sys

import pytest

pytest.importorskip("tensorflow_model_optimization")
pytest.importorskip("tf_keras")

SCRIPT = r"""
import json, os, sys, tempfile
import numpy as np
import tensorflow as tf          # tf.keras left unresolved, as in a fresh script
import tf_keras

from kolvek.explain.keras.kolvek_pruning import kolvek_pruning

tf_keras.utils.set_random_seed(0)
rng = np.random.default_rng(0)
x = rng.random((200, 8), dtype=np.float32)
y = rng.integers(0, 3, 200)
model = tf_keras.Sequential([tf_keras.Input((8,)),
                             tf_keras.layers.Dense(16, activation="relu"),
                             tf_keras.layers.Dense(3)])
before = [w.copy() for w in model.get_weights()]
predicted = model.predict_on_batch(x)
pruner = kolvek_pruning(model)
pruned = pruner.pruning_model(x, y, log_dir=sys.argv[1])
caller_untouched = (
    all(np.array_equal(a, b) for a, b in zip(before, model.get_weights()))
    and np.array_equal(predicted, model.predict_on_batch(x)))

import tensorflow_model_optimization as tfmot
stripped = tfmot.sparsity.keras.strip_pruning(pruned)
sparsity = [float((layer.get_weights()[0] == 0).mean()) for layer in stripped.layers]
logs = sorted(os.path.relpath(os.path.join(d, f), pruner.log_dir)
              for d, _, files in os.walk(pruner.log_dir) for f in files)

# The process's tf.keras and Keras 3 conversion are as before.
import keras
from kolvek import Context
net = keras.Sequential([keras.Input((8,)), keras.layers.Dense(3)])
ctx = Context()
kmodel = ctx.model().keras(net)
converted = len(kmodel.proto.onnx.onnx_bytes)

def no_log_dir(*args, **kwargs):
    raise AssertionError("log directory made")
tempfile.mkdtemp = no_log_dir
try:
    kolvek_pruning(net).pruning_model(x, y)
    refusal = None
except TypeError as error:
    refusal = str(error)

print("RESULT", json.dumps({
    "sparsity": sparsity, "logs": logs, "log_dir": pruner.log_dir,
    "same_model": pruner.model is model, "caller_untouched": caller_untouched,
    "legacy_variable": os.environ.get("TF_USE_LEGACY_KERAS"),
    "tf_keras_is_keras3": tf.keras.Model is keras.Model, "converted": converted,
    "refusal": refusal}))
"""


def test_pruning_reaches_final_sparsity_and_leaves_keras_alone(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "TF_USE_LEGACY_KERAS"}
    env.update(KOLVEK_ENGINE="local", TF_CPP_MIN_LOG_LEVEL="2")
    log_dir = tmp_path / "logs"
    run = subprocess.run([sys.executable, "-c", SCRIPT, str(log_dir)], cwd=tmp_path,
                         env=env, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    result = json.loads(run.stdout.rsplit("RESULT ", 1)[1])

    # Defaults: 2 epochs of 2 steps, pruned from 50 % to 80 %.
    assert all(abs(s - 0.8) <= 0.02 for s in result["sparsity"]), result["sparsity"]
    assert result["log_dir"] == str(log_dir)
    assert any("tfevents" in name for name in result["logs"])
    assert result["same_model"]
    # The caller's own model keeps its weights and its predictions.
    assert result["caller_untouched"]

    assert result["legacy_variable"] is None
    assert result["tf_keras_is_keras3"]
    assert result["converted"] > 0
    assert "needs a tf-keras model" in result["refusal"]
