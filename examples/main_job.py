"""The main job: a scene of panels, text, an image, a chart and an array,
sent to the engine and updated for a few steps, then the engine's own
summary of the scene it holds.

The engine is the one bundled with the package, started on a private
socket for this script and stopped when it ends; set KOLVEK_ENGINE to an
address ("unix:/path" or "tcp:127.0.0.1:PORT") to use a running one.
"""
import json
import math

import numpy as np

from kolvek import Context
from kolvek.render.metric import Metric
from kolvek.render.numpy import Numpy

STEPS = 10


def picture(step, size=64):
    """A small RGB picture that changes with the step."""
    y, x = np.mgrid[0:size, 0:size] / (size - 1)
    phase = step / STEPS
    return np.stack([x, y, 0.5 + 0.5 * np.sin(2 * math.pi * (x + y + phase))],
                    axis=-1).astype(np.float32)


def build(ctx):
    data = ctx.panel("data", 0.5, 1.0, 0.0, 0.0)
    data.set_background_color((0.1, 0.1, 0.15)).update()
    training = ctx.panel("training", 0.5, 1.0, 0.5, 0.0)
    training.update()

    title = ctx.text("kolvek main job")
    title.send_to(data).position(0.0, 0.9, 0.0).update()
    status = ctx.text("starting")
    status.send_to(training).position(0.0, 0.9, 0.0).update()
    image = ctx.image(picture(0))
    image.send_to(data).update()

    loss = Metric(label="loss")
    loss.set_color(1.0, 0.3, 0.2)
    chart = ctx.chart("Loss", domain=[0.0, float(STEPS)], range=[0.0, 1.0])
    chart.include_metrics([loss])
    chart.send_to(training).update()

    weights = Numpy(ctx.socket, np.zeros((8, 8)))
    weights.send_to(training).update()
    return status, image, loss, chart, weights


def run(ctx, status, image, loss, chart, weights):
    rng = np.random.default_rng(0)
    history = []
    for step in range(1, STEPS + 1):
        history.append(math.exp(-step / 4) + 0.02 * rng.random())
        loss.append_values(y=history)
        chart.update()
        status.text(f"step {step}/{STEPS}: loss {history[-1]:.3f}")
        status.update()
        image.update(data=picture(step))
        weights.update(data=rng.normal(size=(8, 8)))
    status.text("done").update()


def summary(scene):
    objects = scene["objects"]
    lines = [f"engine scene: {len(objects)} objects, window {scene['window']}"]
    by_panel = {}
    for obj in objects:
        by_panel.setdefault(obj["panel"], []).append(obj)

    def show(obj, depth):
        transforms = ", ".join(f"{k}={v[:3]}" for k, v in obj["transforms"].items())
        line = f"{'  ' * depth}- {obj['type']} (id {obj['id']})"
        if obj["payload"]:
            line += f": {obj['payload']}"
        if transforms:
            line += f" [{transforms}]"
        lines.append(line)
        for child in by_panel.get(obj["id"], []):
            show(child, depth + 1)

    for obj in by_panel.get(None, []):
        show(obj, 1)
    return "\n".join(lines)


def main():
    ctx = Context().launch()
    print(f"engine at {ctx.socket.address}")
    parts = build(ctx)
    run(ctx, *parts)
    scene = json.loads(ctx.socket.control("dump"))
    print(summary(scene))
    ctx.close()


if __name__ == "__main__":
    main()
