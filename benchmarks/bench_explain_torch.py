"""Time a warm ExplainBoard.explain_torch run against the bare model passes
it needs.

Default algorithm keys, a three-convolution CNN, one 64 x 64 picture, the
in-process engine double.  The bare figure runs the same forward and
backward passes with the same batch sizes and nothing else: the run's own
forward pass, LIME's batches, one gradient each for vanilla, grad x image,
guided back-propagation and Grad-CAM, two for guided Grad-CAM, and the
integrated-gradients batches.  What the run adds is the ONNX export, the
hooks, superpixels and the fit, the maps and every send.  Rounds of both
are interleaved so that load on the machine hits both alike.
"""
import contextlib
import io
import os
import time

import numpy as np
import torch

from kolvek import Context
from kolvek.explain import _lime
from kolvek.explain.torch._model import GRAD_BATCH
from kolvek.explain_board import ExplainBoard

SIDE = 64
CLASSES = 10
IG_STEPS = 100
ROUNDS = 15


def make_cnn():
    torch.manual_seed(0)
    return torch.nn.Sequential(
        torch.nn.Conv2d(3, 16, 3, padding=1), torch.nn.ReLU(inplace=True),
        torch.nn.MaxPool2d(2),
        torch.nn.Conv2d(16, 32, 3, padding=1), torch.nn.ReLU(inplace=True),
        torch.nn.MaxPool2d(2),
        torch.nn.Conv2d(32, 64, 3, padding=1), torch.nn.ReLU(inplace=True),
        torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(),
        torch.nn.Linear(64, CLASSES)).eval()


def gradient_pass(net, x, target):
    x = x.detach().clone().requires_grad_(True)
    torch.autograd.grad(net(x)[:, target].sum(), x)


def bare_passes(net, x, target):
    with torch.no_grad():
        net(x)
        for start in range(0, _lime.SAMPLES, _lime.BATCH):
            n = min(_lime.BATCH, _lime.SAMPLES - start)
            net(x.repeat(n, 1, 1, 1))
    for _ in range(6):  # vbp, gxi, gbp, gcam, ggcam (two)
        gradient_pass(net, x, target)
    alphas = (torch.arange(IG_STEPS, dtype=x.dtype) + 0.5) / IG_STEPS
    for start in range(0, IG_STEPS, GRAD_BATCH):
        chunk = alphas[start:start + GRAD_BATCH].view(-1, 1, 1, 1)
        gradient_pass(net, chunk * x, target)


def main():
    os.environ["KOLVEK_ENGINE"] = "local"
    torch.set_num_threads(1)
    net = make_cnn()
    pixels = np.random.default_rng(0).integers(
        0, 256, (3, SIDE, SIDE)).astype(np.float32)
    x = torch.from_numpy(pixels / 255).unsqueeze(0)
    target = int(torch.argmax(net(x)))
    context = Context()
    board = ExplainBoard(net, context)
    quiet = contextlib.redirect_stdout(io.StringIO())
    with quiet:
        board.explain_torch(pixels, target_class=target)  # warm-up
    bare_passes(net, x, target)

    run = bare = float("inf")
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        bare_passes(net, x, target)
        bare = min(bare, time.perf_counter() - t0)
        with quiet:
            t0 = time.perf_counter()
            board.explain_torch(pixels, target_class=target)
            run = min(run, time.perf_counter() - t0)
    context.close()
    print("ExplainBoard.explain_torch, default keys, 3-conv CNN, %dx%d"
          % (SIDE, SIDE))
    print("  bare forward/backward passes  %8.1f ms" % (bare * 1e3))
    print("  explain_torch run             %8.1f ms   ratio %.2fx "
          "(goal <= 1.5x)" % (run * 1e3, run / bare))


if __name__ == "__main__":
    main()
