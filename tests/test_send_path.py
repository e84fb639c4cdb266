"""What a send writes: transforms and large bytes values travel after the
serialised message in the same frame, without entering it, and the receiver
reads exactly the envelope the object holds."""
import io

import numpy as np
import pytest

from kolvek._trailing import LIMIT
from kolvek.proto import kobj_wire
from kolvek.render.image import Image
from kolvek.render.model import Model
from kolvek.render.numpy import Numpy
from kolvek.render.text import Text
from kolvek.snapshot import Snapshot
from kolvek.socket import Socket

BIG = LIMIT // 8 + 16  # float64 values: an .npy image above the limit


class Recording:
    """A transport that keeps each frame's payload as it was handed over."""

    address = "recording"
    remote = False

    def __init__(self):
        self.frames = []

    def exchange(self, payload, flags, timeout=None):
        self.frames.append(payload if isinstance(payload, list) else [payload])
        return None

    def poll(self):
        return []

    def control(self, command):
        return ""

    def close(self):
        pass


class Plain:
    """A socket of another kind: it takes the message alone."""

    def __init__(self):
        self.sent = []

    def remote(self):
        return False

    def add_to_q(self, message, debug):
        self.sent.append(message.SerializeToString())
        return None


def npy(value):
    stream = io.BytesIO()
    np.save(stream, value, allow_pickle=False)
    return stream.getvalue()


def arrays(seed):
    rng = np.random.default_rng(seed)
    return rng.random(BIG), rng.random(3), rng.random((BIG // 4, 4))


def numpy_mixed(sock):
    big, small, other = arrays(0)
    # Small before and behind large ones: the order must hold.
    obj = Numpy(sock, [small, big, small, other]).position(1, 2, 3)
    return obj, [small, big, small, other]


def image_pixels(sock):
    big, _, _ = arrays(1)
    obj = Image(sock, big.reshape(-1, 8)).scale(2, 2, 2)
    return obj, [big.reshape(-1, 8)]


def model_everything(sock):
    big, small, other = arrays(2)
    obj = Model(sock)
    obj.inputs(big).inputs({"a": small, "b": other, "c": small})
    obj.xai_previews({"n1": other, "n2": small[None, :]}, "gradcam")
    obj.model(io.BytesIO(b"\x08\x07" + bytes(LIMIT)))
    obj.quaternion(0, 0, 1, 0.5)
    return obj, [big, small, other, other[::-1], small[None, :][::-1]]


SCENES = [numpy_mixed, image_pixels, model_everything]


@pytest.mark.parametrize("scene", SCENES, ids=lambda f: f.__name__)
def test_receiver_reads_the_envelope_the_object_holds(scene):
    transport = Recording()
    obj, values = scene(Socket(transport))
    obj.update()
    parts = transport.frames[-1]
    # Large values go out next to the message, not inside it.
    assert len(parts) > 1 and len(parts[0]) < LIMIT
    received = kobj_wire.Kobj.FromString(b"".join(parts))

    plain = Plain()
    twin, _ = scene(plain)
    twin.set_name(None, obj.get_name())
    twin._reidentify(obj.proto.id)
    twin.update()
    expected = kobj_wire.Kobj.FromString(plain.sent[-1])
    assert received == expected
    # The .npy images are those numpy.save writes.
    images = (list(received.numpy.np_array) + list(received.image.np_array)
              + [received.onnx.np_bytes]
              + [e.np_array[0] for e in received.onnx.dict_inputs.np_array]
              + [e.preview_data for e in received.onnx.xai_dict])
    for value in values:
        assert npy(value) in images


@pytest.mark.parametrize("scene", SCENES, ids=lambda f: f.__name__)
def test_copy_and_proto_show_what_was_sent(scene):
    transport = Recording()
    obj, _ = scene(Socket(transport))
    before = kobj_wire.Kobj()
    before.CopyFrom(obj.proto)  # read before the send: the whole envelope
    obj.update()
    received = kobj_wire.Kobj.FromString(b"".join(transport.frames[-1]))
    assert received == before
    assert obj.copy == before and obj.copy is obj.copy
    # The copy is the envelope as sent, whatever the object does next.
    obj.position(9, 9, 9)
    obj.update()
    assert obj.copy.transformation["position"].x == 9
    assert received == before


def test_persistent_pixels_are_shared_not_copied_between_sends():
    transport = Recording()
    picture = np.random.default_rng(3).random((BIG // 8, 8))
    image = Image(Socket(transport), picture)
    image.update()
    image.position(1, 0, 0).update()
    first, second = (frame[2] for frame in transport.frames)
    assert first is second and first == npy(picture)
    # A new picture replaces the old one; the copy of the first send keeps it.
    image.update(data=picture[:2])
    assert len(transport.frames[-1]) == 1  # small again: inside the message
    assert np.array_equal(
        np.load(io.BytesIO(image.proto.image.np_array[0])), picture[:2])


def test_one_shot_values_leave_with_the_send():
    transport = Recording()
    big, small, _ = arrays(4)
    obj = Numpy(Socket(transport), big)
    obj.update()
    obj.update()
    assert len(transport.frames[-1]) == 1
    assert list(kobj_wire.Kobj.FromString(transport.frames[-1][0])
                .numpy.np_array) == []
    assert list(obj.proto.numpy.np_array) == []
    model = Model(Socket(transport)).inputs(big)
    model.update()
    model.update(small)
    assert model.copy.onnx.np_bytes == npy(small)
    assert model.proto.onnx.np_bytes == b""


def test_proto_read_before_the_send_puts_values_in_place():
    transport = Recording()
    big, _, _ = arrays(5)
    obj = Numpy(Socket(transport), big).position(1, 2, 3)
    assert list(obj.proto.numpy.np_array) == [npy(big)]
    assert obj.proto.transformation["position"].y == 2
    obj.proto.numpy.read_as_1d = True
    obj.update()
    received = kobj_wire.Kobj.FromString(b"".join(transport.frames[-1]))
    assert list(received.numpy.np_array) == [npy(big)]
    assert received.numpy.read_as_1d is True
    assert received.transformation["position"].z == 3
    assert obj.proto.transformation == {} and not obj.proto.numpy.np_array


def test_socket_of_another_kind_gets_the_whole_message():
    plain = Plain()
    big, _, _ = arrays(6)
    obj = Numpy(plain, big).position(1, 2, 3)
    obj.update()
    sent = kobj_wire.Kobj.FromString(plain.sent[-1])
    assert list(sent.numpy.np_array) == [npy(big)]
    assert sent.transformation["position"].x == 1
    assert obj.proto.transformation == {}


@pytest.mark.parametrize("values", [
    (1.5, -2, 3), (np.float32(0.25), True, 0), (1e40, float("nan"), -0.0),
], ids=["plain", "numpy-and-bool", "overflow-nan-negative-zero"])
def test_transforms_match_the_message_rules(values):
    transport = Recording()
    text = Text(Socket(transport), "t")
    text.position(*values).quaternion(*values, 2).update()
    received = kobj_wire.Kobj.FromString(b"".join(transport.frames[-1]))
    expected = kobj_wire.Kobj()
    for key, w in (("position", None), ("quaternion", 2)):
        vec = expected.transformation[key]
        vec.x, vec.y, vec.z = values
        if w is not None:
            vec.w = w
    # Bytes, not message equality: nan never equals itself, and -0.0 would
    # equal 0.0.
    assert sorted(received.transformation) == sorted(expected.transformation)
    for key, vec in expected.transformation.items():
        assert (received.transformation[key].SerializeToString()
                == vec.SerializeToString()), key


@pytest.mark.parametrize("bad", ["1", None, np.array(1.5), 1 + 2j])
def test_refused_transform_leaves_the_transforms_as_they_were(bad):
    text = Text(Socket(Recording()), "t").position(1, 2, 3)
    with pytest.raises(TypeError):
        text.position(0, bad, 0)
    assert text.proto.transformation["position"].y == 2


def test_snapshot_records_large_values(tmp_path):
    transport = Recording()
    big, small, _ = arrays(7)
    array = Numpy(Socket(transport), [big, small])
    array.update()
    model = Model(Socket(transport)).inputs(big)
    model.update()
    recorder = Snapshot(None)
    recorder.capture({1: array, 2: model})
    stored = recorder.proto.kobj_pack
    assert list(stored[0].numpy.np_array) == [npy(big), npy(small)]
    assert stored[1].onnx.np_bytes == npy(big)


# -- an envelope the script keeps ---------------------------------------------

def last(transport):
    return kobj_wire.Kobj.FromString(b"".join(transport.frames[-1]))


@pytest.mark.parametrize("hold", ["envelope", "parts", "clone"])
def test_writes_through_a_kept_envelope_go_out_once(hold):
    from kolvek.proto import opcode_wire
    from kolvek.render.oldchart import OldChart

    transport = Recording()
    sock = Socket(transport)
    obj = OldChart(sock) if hold == "clone" else Text(sock, "t")
    panel = Text(sock, "panel")
    # Kept from the start: the envelope, or also its file list and
    # transform map ("parts"), or the envelope of a clone, which is the
    # source's.  (A kept `panel_id` wrapper is let go by the message
    # itself when a send clears the placement, as any cleared sub-message.)
    env = (obj.clone() if hold == "clone" else obj).proto
    filepath, transformation = env.filepath, env.transformation
    obj.update()  # the first send; then writes through what was kept
    if hold != "parts":
        filepath, transformation = env.filepath, env.transformation
    env.opcode = opcode_wire.REMOVE
    filepath.append("/data/points.ply")
    transformation["position"].x = 4
    env.panel_id.value = panel.proto.id
    obj.update()
    sent = last(transport)
    assert sent.opcode == opcode_wire.REMOVE
    assert list(sent.filepath) == ["/data/points.ply"]
    assert sent.transformation["position"].x == 4
    assert sent.panel_id.value == panel.proto.id
    obj.update()  # shown again: nothing of the above is sent twice
    sent = last(transport)
    assert sent.opcode == opcode_wire.DEFAULT
    assert list(sent.filepath) == [] and dict(sent.transformation) == {}
    assert not sent.HasField("panel_id")
    assert env.opcode == opcode_wire.DEFAULT and not env.HasField("panel_id")


def test_a_kept_envelope_sees_setters_and_a_later_write_wins():
    transport = Recording()
    sock = Socket(transport)
    text = Text(sock, "t")
    env = text.proto
    text.position(1, 2, 3)
    assert env.transformation["position"].y == 2  # shown at once
    env.transformation["position"].x = 9  # written after the setter
    text.update()
    position = last(transport).transformation["position"]
    assert (position.x, position.y, position.z) == (9, 2, 3)
    # A removal written through the envelope goes once; the object shows
    # again with its next send.
    engine_env = text.proto
    engine_env.opcode = 2
    text.update()
    text.update()
    assert [kobj_wire.Kobj.FromString(b"".join(f)).opcode
            for f in transport.frames[-2:]] == [2, 0]


def test_a_kept_envelope_shows_large_values_sent_through_it():
    transport = Recording()
    picture = np.random.default_rng(8).random((BIG // 8, 8))
    image = Image(Socket(transport), picture[:1])
    env = image.proto
    image.update(data=picture)
    assert np.array_equal(np.load(io.BytesIO(env.image.np_array[0])), picture)
    assert last(transport) == env and image.copy == env
    array = Numpy(Socket(transport))
    held = array.proto.numpy
    array.update(data=[picture, picture[:1]])
    assert list(last(transport).numpy.np_array) == [npy(picture),
                                                    npy(picture[:1])]
    assert list(held.np_array) == []  # one-shot: gone after the send


def test_envelopes_nobody_holds_keep_large_values_aside():
    # Internal writes (setters, placement, context bookkeeping) never hand
    # the envelope out, so the fast road stays.
    from kolvek import Context

    ctx = Context(transport=Recording())
    panel = ctx.panel("p", 0.5, 0.5)
    image = ctx.image(np.zeros((BIG // 8, 8)))
    image.send_to(panel).position(1, 1, 1)
    image.update()
    assert len(ctx.socket.transport.frames[-1]) > 1
    assert list(image._proto.image.np_array) == []
    ctx.close()
