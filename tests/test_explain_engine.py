"""The explain board against the engine process."""
import json

import numpy as np
import pytest

from kolvek import Context
from kolvek._engine.process import spawn
from kolvek.explain_board import ExplainBoard
from kolvek.proto import snapshot_wire
from kolvek.save import Save

torch = pytest.importorskip("torch")
torch.set_num_threads(1)


def test_board_and_torch_run_on_the_engine_process(tmp_path):
    log = tmp_path / "engine.log"
    torch.manual_seed(0)
    net = torch.nn.Sequential(
        torch.nn.Conv2d(3, 4, 3, padding=1), torch.nn.BatchNorm2d(4),
        torch.nn.ReLU(inplace=True), torch.nn.Conv2d(4, 4, 3, padding=1),
        torch.nn.ReLU(inplace=True), torch.nn.AdaptiveAvgPool2d(1),
        torch.nn.Flatten(), torch.nn.Linear(4, 3))
    with open(log, "w") as err, spawn(stderr=err, verbose=True) as engine:
        ctx = Context(engine.address)
        board = ExplainBoard(net, ctx)
        pixels = np.random.default_rng(0).integers(0, 256, (3, 10, 12))
        board.explain_torch(pixels.astype(np.float32), label_class=0)
        scene = json.loads(ctx.socket.control("dump"))
        Save(ctx.socket, str(tmp_path / "scene.klv"))
        ctx.close()

    # Both Grad-CAM kinds stay on the model, one preview per node each.
    saved = snapshot_wire.Snapshot.FromString(
        (tmp_path / "scene.klv").read_bytes())
    (model,) = [e for e in saved.kobj_pack
                if e.name == board.kmodel.proto.name]
    kinds = sorted((p.type, p.node_name) for p in model.onnx.xai_dict)
    assert kinds == sorted((kind, node) for node in board.layer_list
                           for kind in ("gradcam", "guided_gradcam"))
    assert len(board.layer_list) == 2

    objects = {o["name"]: o for o in scene["objects"]}
    radio = objects[board.radio_panel.proto.name]
    assert radio["assets"] == ["forms/components/xai_radio_buttons.klv"]
    assert objects[board.kmodel.proto.name]["type"] == "Onnx"
    blocks = [objects[img.proto.name] for img in board.images.values()]
    assert len(blocks) == 5
    assert {b["panel"] for b in blocks} == {board.explain_panel.proto.id}
    status = objects[board.ktxt_notification.proto.name]
    assert "XAI done!" in status["payload"]
    text = log.read_text(encoding="utf-8")
    assert "refused" not in text and "error" not in text.lower()
