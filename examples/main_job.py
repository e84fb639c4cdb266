"""The main job: train a tiny image classifier through the training
dashboard, then print the engine's summary of the scene it shows and the
pictures the dashboard wrote.

The data are made here: 8x8 pictures of horizontal, vertical or diagonal
stripes in noise.  The dashboard writes its pictures (history plots, the
confusion matrix) and the exported model into the output directory, by
default build/main_job (or the directory given as the first argument).

The engine is the one bundled with the package, started on a private
socket for this script and stopped when it ends; set KOLVEK_ENGINE to an
address ("unix:/path" or "tcp:127.0.0.1:PORT") to use a running one.
"""
import json
import os
import sys

import numpy as np
import torch

from kolvek import Context
from kolvek.dashboard import Dashboard

CLASSES = ["horizontal", "vertical", "diagonal"]
EPOCHS = 3
SIZE = 8


def stripes(samples, rng):
    """(pictures N x 1 x 8 x 8, labels): one stripe pattern per class."""
    y, x = np.mgrid[0:SIZE, 0:SIZE]
    patterns = np.stack([y % 2, x % 2, (x + y) % 2]).astype(np.float32)
    labels = rng.integers(0, len(CLASSES), samples)
    pictures = patterns[labels] + rng.normal(0, 0.6, (samples, SIZE, SIZE))
    return (torch.from_numpy(pictures.astype(np.float32)[:, None]),
            torch.from_numpy(labels))


def loader(samples, rng, shuffle=False):
    data = torch.utils.data.TensorDataset(*stripes(samples, rng))
    return torch.utils.data.DataLoader(data, batch_size=32, shuffle=shuffle)


def summary(scene):
    """The engine's scene as a tree of panels and what they hold."""
    objects = scene["objects"]
    lines = [f"engine scene: {len(objects)} objects, window {scene['window']}"]
    by_panel = {}
    for obj in objects:
        by_panel.setdefault(obj["panel"], []).append(obj)

    def show(obj, depth):
        line = f"{'  ' * depth}- {obj['type']}"
        if obj.get("payload"):  # the in-process double has no summary
            line += f": {obj['payload']}"
        files = [os.path.basename(f) for f in obj["files"]]
        if files:
            line += f" [{', '.join(files)}]"
        if obj["missing_files"]:
            line += f" MISSING {obj['missing_files']}"
        lines.append(line)
        for child in by_panel.get(obj["id"], []):
            show(child, depth + 1)

    for obj in by_panel.get(None, []):
        show(obj, 1)
    return "\n".join(lines)


def main(out_dir):
    torch.set_num_threads(1)  # a tiny model runs fastest on one thread
    torch.manual_seed(0)
    rng = np.random.default_rng(0)
    train, test = loader(480, rng, shuffle=True), loader(120, rng)
    net = torch.nn.Sequential(
        torch.nn.Conv2d(1, 4, 3), torch.nn.ReLU(), torch.nn.Flatten(),
        torch.nn.Linear(4 * 6 * 6, len(CLASSES)))

    os.makedirs(out_dir, exist_ok=True)
    os.chdir(out_dir)  # the dashboard writes into the working directory
    ctx = Context()
    print(f"engine at {ctx.socket.address}; writing into {os.getcwd()}")
    try:
        dash = Dashboard(net, ctx, ctx.model())
        dash.pytorch_train("cpu", train,
                           torch.optim.SGD(net.parameters(), lr=0.1),
                           EPOCHS, torch.nn.CrossEntropyLoss(), test, CLASSES,
                           model_name="classifier.onnx")
        scene = json.loads(ctx.socket.control("dump"))
    finally:
        ctx.close()
    print(summary(scene))
    print("written:")
    for name in sorted(os.listdir(".")):
        print(f"  {os.path.join(os.getcwd(), name)} "
              f"({os.path.getsize(name)} bytes)")


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(os.path.dirname(here), "build", "main_job")
    main(os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else default)
