"""The record of what the engine holds for an object, against the engine
double folding the same sends."""
import random

import pytest

from kolvek import _trailing
from kolvek._engine.scene import Scene
from kolvek._held import Held
from kolvek.proto import kobj_wire, onnx_wire, opcode_wire

Kobj = kobj_wire.Kobj
BIG = _trailing.LIMIT


def message(**fields):
    return Kobj(id=7, name="thing", **fields)


def moved(key, value):
    """Transform entries alone, as a send writes them after the message."""
    envelope = Kobj()
    envelope.transformation[key].x = value
    return envelope.SerializeToString()


def sends(seed, count):
    """`count` sends of one object: (wire form, large values beside it)."""
    rng = random.Random(seed)
    head = message(type="Text", text={"str_text": "a"}).SerializeToString()
    for step in range(count):
        kind = rng.choices(
            ["move", "moves", "same", "text", "files", "place", "exposed",
             "pixels", "model", "previews", "inputs", "switch", "remove"],
            [40, 5, 5, 20, 2, 2, 2, 2, 2, 2, 2, 2, 1])[0]
        aside = None
        if kind == "move":
            key = rng.choice(["position", "rotation", "scale"])
            data = head + moved(key, step)
        elif kind == "moves":
            data = head + moved("position", step) + moved("scale", -step)
        elif kind == "same":
            data = head
        elif kind == "text":
            # Vectors with zero components, lists: replaced whole, never
            # merged.
            text = {"str_text": str(step % 7),
                    "color": {"x": rng.choice([0, 1]),
                              "y": rng.choice([0, 2])},
                    "gradient": [{"x": 1}] * rng.randint(0, 2)}
            if rng.random() < 0.5:
                text["num_text"] = step
                del text["str_text"]
            if rng.random() < 0.5:
                text["font"] = {"value": "mono"}
            head = message(type="Text", text=text).SerializeToString()
            data = head
        elif kind == "files":
            data = message(filepath=[f"/f{step}", "/g"]).SerializeToString()
        elif kind == "place":
            data = message(panel_id={"value": rng.choice([3, 4, 7])}
                           ).SerializeToString()
        elif kind == "exposed":
            envelope = Kobj.FromString(head)
            envelope.transformation["position"].y = step
            data = envelope.SerializeToString() + moved("rotation", step)
        elif kind == "pixels":
            envelope = message(type="Image")
            envelope.image.highlight.x = step
            data = envelope.SerializeToString()
            aside = [_trailing.make(("image", "np_array"),
                                    bytes([step % 256]) * BIG)
                     for _ in range(rng.randint(1, 2))]
        elif kind == "model":
            data = message(type="Onnx", onnx={"execute_model": True}
                           ).SerializeToString()
            aside = [_trailing.make(("onnx", "onnx_bytes"),
                                    b"m%d" % step * BIG)]
        elif kind == "previews":
            data = message(onnx={}).SerializeToString()
            aside = []
            for node in rng.sample(["a", "b", "c"], 2):
                entry = onnx_wire.Xai_dict(node_name=node, type="gradcam")
                aside.append(_trailing.make(
                    ("onnx", "xai_dict"), b"p%d" % step * BIG,
                    entry.SerializeToString(), "preview_data"))
        elif kind == "inputs":
            keys = rng.sample(["a", "b", "c"], rng.randint(1, 3))
            data = message(onnx={"dict_inputs": {"key": keys}}
                           ).SerializeToString()
            aside = [_trailing.make(("onnx", "dict_inputs", "np_array"),
                                    b"i%d" % step * BIG, b"", "np_array")
                     for _ in keys]
        elif kind == "switch":
            data = message(onnx={"hierarchical_layout": step % 2 == 1}
                           ).SerializeToString()
        else:
            data = message(opcode=opcode_wire.REMOVE).SerializeToString()
        yield data, aside


@pytest.mark.parametrize("seed, count", [
    (1, 40), (2, 400), (3, 3000), (4, 3000), (5, 3000), (6, 3000)])
def test_record_folds_as_the_engine_does(seed, count):
    held, scene = Held(), Scene()
    for number, (data, aside) in enumerate(sends(seed, count)):
        held.sent(data, aside)
        wire = data + b"".join(e.head + e.value for e in aside or ())
        scene.handle(Kobj.FromString(wire))
        if number % 97 == 0 or number == count - 1:
            engine = scene.objects.get(7)
            assert held.envelope() == (engine.state if engine else None)
    # Exactly the large values the engine holds are kept.
    assert len(held._values) == large_values(engine.state if engine else None)


@pytest.mark.parametrize("seed", [7, 8])
def test_a_fold_cut_short_leaves_the_sends_waiting(seed, monkeypatch):
    # An exception (a signal handler's, a failed allocation) in the middle
    # of a fold: the next look folds them all again, as the engine did.
    from kolvek._engine import scene as scene_module
    fold = scene_module.fold
    calls = []

    def cut_once(state, envelope):
        calls.append(None)
        if len(calls) == 3:
            raise KeyboardInterrupt
        return fold(state, envelope)

    held, scene = Held(), Scene()
    for data, aside in sends(seed, 300):
        held.sent(data, aside)
        wire = data + b"".join(e.head + e.value for e in aside or ())
        scene.handle(Kobj.FromString(wire))
    monkeypatch.setattr(scene_module, "fold", cut_once)
    with pytest.raises(KeyboardInterrupt):
        held.envelope()
    engine = scene.objects.get(7)
    assert held.envelope() == (engine.state if engine else None)


def large_values(state):
    if state is None:
        return 0
    member = state.WhichOneof("data")
    if member == "image":
        return sum(len(v) >= BIG for v in state.image.np_array)
    if member == "onnx":
        return (len(state.onnx.onnx_bytes) >= BIG) + sum(
            len(p.preview_data) >= BIG for p in state.onnx.xai_dict) + sum(
            len(v) >= BIG for a in state.onnx.dict_inputs.np_array
            for v in a.np_array)
    return 0


def test_moves_of_one_message_wait_unparsed():
    held = Held()
    head = message(type="Text", text={"str_text": "a"}).SerializeToString()
    for step in range(20000):
        held.sent(head + moved("position", step))
        if step == 1000:
            assert len(held._items) <= 2  # one message, its moves waiting
    waiting = sum(len(data) for item in held._items if type(item) is list
                  for data in item[2])
    assert waiting <= 256 << 10
    assert held.envelope().transformation["position"].x == 19999


def test_commands_and_removed_objects_hold_nothing():
    held = Held()
    assert held.envelope() is None
    held.sent(message(type="Save", filepath=["/s"]).SerializeToString())
    assert held.envelope() is None
    held = Held()
    held.sent(message(type="Text").SerializeToString() + moved("position", 1))
    held.sent(message(opcode=opcode_wire.REMOVE).SerializeToString())
    assert held.envelope() is None
    held.sent(message().SerializeToString() + moved("scale", 2))
    again = held.envelope()
    assert again.type == "" and list(again.transformation) == ["scale"]
