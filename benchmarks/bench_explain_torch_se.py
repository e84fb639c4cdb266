"""Grad-CAM previews of the 1 x 1 convolutions of an EfficientNet-B0-like
network (MBConv blocks with squeeze-and-excitation, random weights, 224 x
224), through ExplainBoard.explain_torch on the in-process engine double.

The squeeze-and-excitation convolutions see a 1 x 1 picture, so their map
is one value: it must be shown flat.  Printed: the Conv nodes, those with
a preview, the nodes whose convolution output is 1 x 1, and how many of
their previews are constant, with the board's normalisation and with the
plain (x - min) / (max - min) one (span 0 only) in its place.  Also the
run's time with the default keys.

    python benchmarks/bench_explain_torch_se.py
"""
import contextlib
import io
import os
import time

import numpy as np
import torch
from torch import nn

from kolvek import Context
from kolvek.explain.torch import cam as torch_cam
from kolvek.explain_board import ExplainBoard

SIDE = 224
# expansion, channels, repeats, stride, kernel: EfficientNet-B0's stages
STAGES = ((1, 16, 1, 1, 3), (6, 24, 2, 2, 3), (6, 40, 2, 2, 5),
          (6, 80, 3, 2, 3), (6, 112, 3, 1, 5), (6, 192, 4, 2, 5),
          (6, 320, 1, 1, 3))


def conv_bn(cin, cout, kernel, stride=1, groups=1, act=True):
    layers = [nn.Conv2d(cin, cout, kernel, stride, kernel // 2,
                        groups=groups, bias=False), nn.BatchNorm2d(cout)]
    return nn.Sequential(*layers, nn.SiLU()) if act else nn.Sequential(*layers)


class SqueezeExcite(nn.Module):
    def __init__(self, channels, squeezed):
        super().__init__()
        self.reduce = nn.Conv2d(channels, squeezed, 1)
        self.expand = nn.Conv2d(squeezed, channels, 1)

    def forward(self, x):
        scale = nn.functional.adaptive_avg_pool2d(x, 1)
        scale = self.expand(nn.functional.silu(self.reduce(scale)))
        return x * torch.sigmoid(scale)


class MBConv(nn.Module):
    def __init__(self, cin, cout, expansion, stride, kernel):
        super().__init__()
        mid = cin * expansion
        self.expand = conv_bn(cin, mid, 1) if expansion != 1 else None
        self.depthwise = conv_bn(mid, mid, kernel, stride, groups=mid)
        self.se = SqueezeExcite(mid, max(1, cin // 4))
        self.project = conv_bn(mid, cout, 1, act=False)
        self.residual = stride == 1 and cin == cout

    def forward(self, x):
        y = self.expand(x) if self.expand is not None else x
        y = self.project(self.se(self.depthwise(y)))
        return x + y if self.residual else y


def efficientnet_b0_like(classes=1000):
    blocks, cin = [conv_bn(3, 32, 3, 2)], 32
    for expansion, cout, repeats, stride, kernel in STAGES:
        for i in range(repeats):
            blocks.append(MBConv(cin, cout, expansion,
                                 stride if i == 0 else 1, kernel))
            cin = cout
    blocks.append(conv_bn(cin, 1280, 1))
    return nn.Sequential(*blocks, nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                         nn.Linear(1280, classes))


def _plain_unit_range(x):
    x = np.asarray(x)
    span = x.max() - x.min()
    return np.true_divide(x - x.min(), span if span != 0 else 1)


def one_by_one_nodes(net, x):
    """The Conv nodes of the Conv2d calls whose output is 1 x 1."""
    from kolvek.explain.torch._model import conv_calls
    calls, _ = conv_calls(net, x, 0)
    return {call.scope + "/Conv" for call in calls
            if call.scope is not None and call.activation.shape[-2:] == (1, 1)}


def previews(net, picture, algorithms):
    context = Context()
    board = ExplainBoard(net, context)
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()) as out:
        board.explain_torch(picture, algorithms=algorithms)
    seconds = time.perf_counter() - start
    held = context.socket.transport.by_name(board.kmodel.proto.name)
    shown = {(p.node_name, p.type): np.load(io.BytesIO(p.preview_data))
             for p in held.state.onnx.xai_dict}
    context.close()
    return board.layer_list, shown, out.getvalue(), seconds


def main():
    os.environ["KOLVEK_ENGINE"] = "local"
    torch.set_num_threads(1)
    torch.manual_seed(0)
    net = efficientnet_b0_like().eval()
    pixels = np.random.default_rng(0).integers(0, 256, (3, SIDE, SIDE))
    picture = pixels.astype(np.float32)
    x = torch.from_numpy(pixels[None].astype(np.float32) / 255) \
        .requires_grad_(True)
    flat = one_by_one_nodes(net, x)
    for label, normalise in (("board", None), ("plain", _plain_unit_range)):
        patch = (contextlib.nullcontext() if normalise is None else
                 _patched(torch_cam, "unit_range", normalise))
        with patch:
            nodes, shown, out, seconds = previews(net, picture, ["gcam"])
        flat_nodes = [n for n in nodes if n in flat]
        constant = sum(np.ptp(shown[n, "gradcam"], axis=(0, 1)).max() == 0
                       for n in flat_nodes)
        print(f"{label:5s}: {len(nodes)} Conv nodes, "
              f"{sum(k == 'gradcam' for _, k in shown)} previews; "
              f"{len(flat_nodes)} nodes of 1 x 1 output, {constant} shown "
              f"constant ({seconds:.1f} s)")
        print("       " + (out.strip().splitlines()[-1:] or [""])[0])
    _, _, out, seconds = previews(net, picture, None)  # default keys
    print(f"default keys: run finished in {seconds:.1f} s; last lines: "
          f"{out.strip().splitlines()[-2:]}")


@contextlib.contextmanager
def _patched(owner, name, value):
    before = getattr(owner, name)
    setattr(owner, name, value)
    try:
        yield
    finally:
        setattr(owner, name, before)


if __name__ == "__main__":
    main()
