"""The three dashboards captured with `Snapshot` and replayed into a fresh
engine: how many objects differ from the scene the engine held.

Each board runs on tiny torch models (as in the README) against an engine
process of its own; its context's objects are captured, the file is loaded
into a second, fresh engine, and both engines' scenes are compared object
by object (matched by name): the dump's entry without ids, and every field
of the engine's own save.  Model and input files that the capture inlines
are inlined on the held side too.  Form assets (the explain board's radio
buttons, loaded into a panel by the engine) are counted apart: neither a
snapshot nor the engine's own save holds them.

Run from an empty directory: the boards write their files there.
"""
import json
import os
import sys
import tempfile

import numpy as np
import torch

from kolvek import Context
from kolvek._engine.process import spawn
from kolvek.proto import snapshot_wire
from kolvek.save import Save
from kolvek.snapshot import Snapshot, _inline_model_files

torch.set_num_threads(1)
CLASSES = ["red", "green", "blue"]


def loader(samples):
    labels = torch.randint(0, len(CLASSES), (samples,))
    pictures = 0.2 + 0.1 * torch.randn(samples, 3, 16, 16)
    pictures[torch.arange(samples), labels] += 0.6
    data = torch.utils.data.TensorDataset(pictures.clamp(0, 1), labels)
    return torch.utils.data.DataLoader(data, batch_size=32, shuffle=True)


def linear():
    return torch.nn.Sequential(torch.nn.Flatten(),
                               torch.nn.Linear(3 * 16 * 16, 3))


def training(ctx):
    from kolvek.dashboard import Dashboard
    net = linear()
    dash = Dashboard(net, ctx, ctx.model())
    dash.pytorch_train("cpu", loader(512),
                       torch.optim.SGD(net.parameters(), lr=0.05), 2,
                       torch.nn.CrossEntropyLoss(), loader(128), CLASSES,
                       model_name="classifier.onnx")


def inference(ctx):
    from kolvek.predict_board import Predict_Board
    net = linear()
    table = {name: index for index, name in enumerate(CLASSES)}
    board = Predict_Board(net, ctx, ctx.model())
    board.pytorch_inference("cpu", loader(32), torch.nn.CrossEntropyLoss(),
                            table, model_name="classifier.onnx",
                            debug_data_index=5)


def explain(ctx):
    from kolvek.explain_board import ExplainBoard
    net = torch.nn.Sequential(
        torch.nn.Conv2d(3, 4, 3, padding=1), torch.nn.ReLU(),
        torch.nn.Conv2d(4, 4, 3, padding=1), torch.nn.ReLU(),
        torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(),
        torch.nn.Linear(4, 3))
    board = ExplainBoard(net, ctx)
    pixels = np.random.default_rng(0).integers(0, 256, (3, 16, 16))
    board.explain_torch(pixels.astype(np.float32), label_class=0,
                        class_dict=dict(enumerate(CLASSES)))


def held_scene(ctx, path, inline=False):
    dump = json.loads(ctx.socket.control("dump"))
    objects = {}
    for obj in dump["objects"]:
        objects[obj.pop("name")] = obj
        del obj["id"], obj["panel"]
    Save(ctx.socket, path)
    with open(path, "rb") as f:
        saved = snapshot_wire.Snapshot.FromString(f.read()).kobj_pack
    names = {env.id: env.name for env in saved}
    envelopes = {}
    for env in saved:
        panel = (names.get(env.panel_id.value)
                 if env.HasField("panel_id") else None)
        env.ClearField("id")
        env.ClearField("panel_id")
        if inline and env.type == "Onnx":
            _inline_model_files(env.onnx)
        envelopes[env.name] = (panel, env)
    return objects, envelopes


def compare(before, after):
    """Names of the objects that differ, with what differs; and the names
    whose form assets differ."""
    differ, assets = {}, []
    for name in sorted(set(before[0]) | set(after[0])):
        if name not in before[0] or name not in after[0]:
            differ[name] = ["only " + ("after" if name in after[0] else
                                       "before")]
            continue
        held, replayed = dict(before[0][name]), dict(after[0][name])
        if held.pop("assets") != replayed.pop("assets"):
            assets.append(name)
        # The payload summary and missing files show paths a capture
        # inlined; the saved envelopes, inlined alike, are compared whole.
        for key in ("payload", "missing_files"):
            held.pop(key, None)
            replayed.pop(key, None)
        what = [k for k in held if held[k] != replayed[k]]
        if before[1][name] != after[1][name]:
            panel_b, env_b = before[1][name]
            panel_a, env_a = after[1][name]
            if panel_b != panel_a:
                what.append("panel")
            what += [f.name for f in env_b.DESCRIPTOR.fields
                     if f.name not in ("id", "panel_id")
                     and getattr(env_b, f.name) != getattr(env_a, f.name)]
        if what:
            differ[name] = sorted(set(what))
    return differ, assets


def trial(label, board, work):
    os.chdir(work)
    torch.manual_seed(0)
    with spawn(release_stops=True, stderr=open(os.devnull, "w")) as held:
        ctx = Context(held.address)
        board(ctx)
        recorder = Snapshot(None)
        recorder.capture(ctx.objects)
        recorder.serialize(os.path.join(work, "capture"))
        before = held_scene(ctx, os.path.join(work, "held.klv"), inline=True)
        ctx.close()
    with spawn(stderr=open(os.devnull, "w")) as fresh:
        ctx = Context(fresh.address)
        ctx.load(os.path.join(work, "capture.klvx"))
        after = held_scene(ctx, os.path.join(work, "replayed.klv"))
        ctx.close()
    differ, assets = compare(before, after)
    print(f"{label}: {len(differ)} of {len(before[0])} objects differ"
          f" (form assets held apart: {len(assets)})")
    for name, what in differ.items():
        print(f"    {name}: {', '.join(what)}")


def main():
    root = tempfile.mkdtemp(prefix="kolvek-replay-")
    for label, board in (("Dashboard (training)", training),
                         ("Predict_Board", inference),
                         ("ExplainBoard", explain)):
        work = os.path.join(root, label.split()[0])
        os.makedirs(work)
        trial(label, board, work)


if __name__ == "__main__":
    sys.exit(main())
