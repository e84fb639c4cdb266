"""Time the Keras board's Grad-CAM kinds against the same maps computed in a
plain loop.

MobileNetV2 (weights=None) at 224 x 224, one picture, the in-process engine
double.  The board's part is `_compute_xai_keras` with "gcam" and "ggcam"
on the converted graph's Conv nodes: each node told its layer, the maps,
the previews encoded and the model object sent twice.  The plain loop
computes the same maps with a tap model over the convolution layers: one
forward and backward pass for every layer's Grad-CAM, one guided gradient,
and the arithmetic.  The conversion is done once, before timing.  Rounds
of both are interleaved so that load on the machine hits both alike.
"""
import contextlib
import io
import os
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import keras  # noqa: E402
import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402

from kolvek import Context  # noqa: E402
from kolvek.explain._maps import saliency, unit_range  # noqa: E402
from kolvek.explain.keras._layers import conv_layer_of  # noqa: E402
from kolvek.explain.keras._model import guided_relus  # noqa: E402
from kolvek.explain_board import ExplainBoard  # noqa: E402

SIDE = 224
ROUNDS = 3


def plain_maps(model, batch, target, layers):
    """Grad-CAM and guided Grad-CAM of `layers`, the straightforward way."""
    x = tf.convert_to_tensor(batch)
    tap = keras.Model(model.inputs,
                      [layer.output for layer in layers] + [model.output])
    with tf.GradientTape() as tape:
        *acts, logits = tap(x, training=False)
        one_hot = tf.one_hot([target], logits.shape[-1])
        objective = -keras.losses.categorical_crossentropy(one_hot, logits)
    grads = tape.gradient(objective, acts)
    with guided_relus(model), tf.GradientTape() as tape:
        tape.watch(x)
        logits = model(x, training=False)
        objective = -keras.losses.categorical_crossentropy(
            tf.one_hot([target], logits.shape[-1]), logits)
    guided = tape.gradient(objective, x).numpy()[0]
    cams, guided_cams = [], []
    for act, grad in zip(acts, grads):
        weights = tf.reduce_mean(grad, axis=(1, 2), keepdims=True)
        cam = tf.nn.relu(tf.reduce_sum(weights * act, axis=-1))
        cam = tf.image.resize(cam[..., None], (SIDE, SIDE))[0, ..., 0]
        cam = unit_range(cam.numpy())
        cams.append(cam)
        guided_cams.append(saliency(guided * cam[..., None]))
    return cams, guided_cams


def main():
    os.environ["KOLVEK_ENGINE"] = "local"
    keras.utils.set_random_seed(0)
    model = keras.applications.MobileNetV2(weights=None)
    picture = np.random.default_rng(0).random((SIDE, SIDE, 3)).astype(
        np.float32)
    batch = picture[None] * 255
    target = int(np.argmax(model.predict_on_batch(batch)[0]))
    context = Context()
    board = ExplainBoard(model, context)
    quiet = contextlib.redirect_stdout(io.StringIO())
    with quiet:
        board.explain_keras(picture, target_class=target, algorithms=[])
    layers = []
    for node in board.layer_list:
        layer = conv_layer_of(model, node)
        if layer is None:
            inputs = board._layer_inputs[node]
            layer = conv_layer_of(model, inputs[1])
        layers.append(layer)

    def run():
        with quiet:
            board._compute_xai_keras(batch, ["gcam", "ggcam"], target)

    run()  # warm-up, and the maps are the same
    cams, guided_cams = plain_maps(model, batch, target, layers)
    held = context.socket.transport.by_name(board.kmodel.proto.name)
    shown = {(p.node_name, p.type): np.flipud(np.load(io.BytesIO(
        p.preview_data))) for p in held.state.onnx.xai_dict}
    for node, cam, guided in zip(board.layer_list, cams, guided_cams):
        assert np.allclose(shown[node, "gradcam"], cam, atol=1e-4), node
        assert np.allclose(shown[node, "guided_gradcam"], guided,
                           atol=1e-4), node
    timed = bare = float("inf")
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        plain_maps(model, batch, target, layers)
        bare = min(bare, time.perf_counter() - t0)
        t0 = time.perf_counter()
        run()
        timed = min(timed, time.perf_counter() - t0)
    context.close()
    print("ExplainBoard._compute_xai_keras, gcam + ggcam, MobileNetV2 "
          "%dx%d, %d Conv nodes" % (SIDE, SIDE, len(board.layer_list)))
    print("  plain loop, same maps         %8.1f ms" % (bare * 1e3))
    print("  board's Grad-CAM kinds        %8.1f ms   ratio %.2fx "
          "(goal <= 2x)" % (timed * 1e3, timed / bare))


if __name__ == "__main__":
    main()
