"""What a send writes: transforms and large bytes values travel after the
serialised message in the same frame, without entering it, and the receiver
reads exactly the envelope the object holds."""
import glob
import io

import numpy as np
import pytest

from kolvek._trailing import LIMIT
from kolvek.array_codec import _COPIED_IN_HALVES_FROM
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
    (3.4028235e38, 1e-45, 2 ** 24 + 1), (float("-inf"), 0.1, -(2 ** 62)),
], ids=["plain", "numpy-and-bool", "overflow-nan-negative-zero",
        "largest-smallest-rounded", "infinite-inexact-large-int"])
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


# -- the roads: plain, proto read and dropped, proto held ---------------------

ROADS = ["plain", "dropped", "held"]


def take_road(obj, road):
    """Put `obj` on `road`; return what the script keeps (or None)."""
    if road == "plain":
        return None
    if road == "dropped":
        obj.proto  # read, and let go at once
        return None
    return obj.proto


def envelope(obj):
    """The object's message, looked at without handing it out."""
    return obj._proto


@pytest.mark.parametrize("road", ROADS)
def test_clearing_rules_hold_on_every_road(road):
    from kolvek.proto import opcode_wire

    transport = Recording()
    sock = Socket(transport)
    panel = Text(sock, "panel")
    obj = Text(sock, "t")
    kept = take_road(obj, road)
    obj.position(1, 2, 3).scale(2, 2, 2).send_to(panel)
    obj._add_filepath("/data/label.txt")
    obj.update()
    sent = last(transport)
    assert sent.transformation["position"].y == 2
    assert sent.transformation["scale"].x == 2
    assert sent.panel_id.value == envelope(panel).id
    assert list(sent.filepath) == ["/data/label.txt"]
    assert obj.copy == sent
    message = envelope(obj)
    assert (dict(message.transformation), list(message.filepath)) == ({}, [])
    assert not message.HasField("panel_id")
    # Nothing one-shot goes twice; the payload stays.
    obj.update()
    again = last(transport)
    assert dict(again.transformation) == {} and list(again.filepath) == []
    assert not again.HasField("panel_id") and again.text.str_text == "t"
    # A debug stop keeps the placement for the next update.
    obj.send_to(panel)
    obj.debug()
    assert last(transport).opcode == opcode_wire.STOP
    assert envelope(obj).HasField("panel_id")
    assert envelope(obj).opcode == opcode_wire.DEFAULT
    obj.update()
    assert last(transport).panel_id.value == envelope(panel).id
    # A removal goes once; the object shows again with its next send.
    obj.delete()
    obj.update()
    opcodes = [kobj_wire.Kobj.FromString(b"".join(f)).opcode
               for f in transport.frames[-2:]]
    assert opcodes == [opcode_wire.REMOVE, opcode_wire.DEFAULT]
    # The road: a read message is taken back once nobody holds it.
    assert obj._env.handed_out == (road == "held")
    if kept is not None:
        assert kept.opcode == opcode_wire.DEFAULT and kept is envelope(obj)


def test_a_plain_update_reuses_the_wire_form_until_a_setter_writes():
    transport = Recording()
    sock = Socket(transport)
    panel = Text(sock, "panel")
    text = Text(sock, "a")
    text.update()
    wire = text._env.wire
    assert wire is not None
    text.position(1, 0, 0).update()
    assert text._env.wire is wire  # transforms wait outside the message
    # Every kind of write is seen: setters, names, placement, file paths.
    steps = [
        lambda t: t.text("b"),
        lambda t: t.color((0.5, 0.25, 1)),
        lambda t: t.set_name(None, "renamed"),
        lambda t: t.send_to(panel),
        lambda t: t._add_filepath("/f"),
        lambda t: t.position(3, 2, 1),
        lambda t: t.font_size(3).rotation(0, 1, 0),
    ]
    for step in steps:
        step(text)
        expected = kobj_wire.Kobj()
        expected.CopyFrom(text._proto)
        for entry in text._env.waiting.values():
            expected.MergeFromString(entry)
        text.update()
        assert last(transport) == expected
        text.update()
        assert last(transport).text == expected.text


def test_a_plain_update_takes_the_direct_road():
    transport = Recording()
    sock = Socket(transport)
    text = Text(sock, "a")
    roads = []
    plain = sock.send_plain
    sock.send_plain = lambda *a: roads.append("direct") or plain(*a)
    text.position(1, 2, 3).update()
    text.update()
    assert roads == ["direct", "direct"]
    assert last(transport).text.str_text == "a"
    # A replaced add_to_q takes every envelope, whole.
    sock.add_to_q = lambda message, debug: roads.append(
        message.transformation["position"].z)
    text.position(1, 2, 3).update()
    assert roads[-1] == 3


class PlainRecording(Recording):
    """A transport that also writes frames no answer comes to itself, as
    the engine connection does: an update may call it directly."""

    def send_plain(self, payload, transforms, flags=0):
        self.frames.append([payload + b"".join((transforms or {}).values())])
        self.plain = self.plain + 1 if hasattr(self, "plain") else 1


def test_the_transports_frame_write_is_called_only_while_nothing_waits():
    import collections

    transport = PlainRecording()
    sock = Socket(transport)
    text = Text(sock, "a")
    polled = []
    sock._poll = lambda: polled.append(True) or 0

    def moved(z, road):
        plain = getattr(transport, "plain", 0)
        text.position(1, 2, z).update()
        assert last(transport).transformation["position"].z == z
        assert getattr(transport, "plain", 0) == plain + (road == "direct")

    moved(1, "direct")
    # A late answer awaited: the socket's own road, which hands it out
    # first, takes the move.
    sock._late[12345] = collections.deque(([False],))
    moved(2, "socket")
    assert polled
    sock._late.clear()
    moved(3, "direct")
    # A road replaced on the socket sees every move, until it is put back.
    seen = []
    plain = sock.send_plain
    sock.send_plain = lambda *a: seen.append(a) or plain(*a)
    moved(4, "direct")  # through the replacement, then the transport
    assert len(seen) == 1
    del sock.send_plain
    moved(5, "direct")
    assert len(seen) == 1
    sock.add_to_q = lambda message, debug: seen.append(
        message.transformation["position"].z)
    text.position(1, 2, 6).update()
    assert seen[-1] == 6
    del sock.add_to_q
    moved(7, "direct")
    sock.close()
    with pytest.raises(Exception, match="closed"):
        text.position(1, 2, 8).update()


def test_the_direct_road_opens_only_for_a_message_sent_as_it_stands():
    # Whatever a script does between sends, an update on the direct road
    # sends exactly what the slow road would.
    import random

    transport = Recording()
    sock = Socket(transport)
    panel = Text(sock, "panel")
    text = Text(sock, "t")
    steps = [
        lambda t: t.position(1, 2, 3),
        lambda t: t.scale(2.5, 1, 1).rotation(0, 1, 0),
        lambda t: t.text("b"),
        lambda t: t.send_to(panel),
        lambda t: t._add_filepath("/f"),
        lambda t: t.proto,
        lambda t: t.proto.text.str_text,
        lambda t: t.debug(),
        lambda t: t.delete(),
        lambda t: t.copy,
        lambda t: t.position(float("inf"), 1e40, -0.0),
    ]
    rng = random.Random(5)
    for _ in range(300):
        for step in rng.sample(steps, rng.randint(0, 3)):
            step(text)
        env = text._env
        expected = kobj_wire.Kobj()
        expected.CopyFrom(text._proto)
        for entry in env.waiting.values():
            expected.MergeFromString(entry)
        direct = env.direct
        text.update()
        assert last(transport) == expected
        assert text.copy == expected
        if direct:
            assert not (env.handed_out or env.aside or env.one_shot
                        or env.placed)
    for _ in range(3):
        text.position(0, 0, 1).update()
    assert text._env.direct  # plain moves take it again


def test_a_large_send_after_a_dropped_read_goes_beside_the_message():
    transport = Recording()
    picture = np.random.default_rng(9).random((BIG // 8, 8))
    image = Image(Socket(transport), picture[:1])
    image.proto  # read and dropped
    image.update(data=picture)
    parts = transport.frames[-1]
    assert len(parts) == 3 and parts[2] == npy(picture)
    assert not image._env.handed_out
    assert list(envelope(image).image.np_array) == []  # not copied in
    assert last(transport).image.np_array[0] == npy(picture)
    # A sub-message kept holds the message too, until it is let go.
    kept = image.proto.image
    image.update(data=picture[:2])
    assert image._env.handed_out
    assert kept.np_array[0] == npy(picture[:2])  # shows what was sent
    del kept
    image.update(data=picture)
    assert not image._env.handed_out and len(transport.frames[-1]) == 3
    assert list(envelope(image).image.np_array) == []


@pytest.mark.parametrize("hold", ["message", "map", "vector", "list",
                                  "element", "unset"])
def test_any_part_kept_keeps_the_message_handed_out(hold):
    transport = Recording()
    text = Text(Socket(transport), "t").position(1, 2, 3)
    text.gradient([(1, 0, 0)])
    message = text.proto
    kept = {
        "message": lambda: message,
        "map": lambda: message.transformation,
        "vector": lambda: message.transformation["position"],
        "list": lambda: message.filepath,
        "element": lambda: message.text.gradient[0],
        "unset": lambda: message.text.color,  # a part not set holds its parent
    }[hold]()
    del message
    text.update()
    assert text._env.handed_out
    del kept
    text.update()
    assert not text._env.handed_out
    text.position(4, 5, 6).update()
    assert last(transport).transformation["position"].x == 4
    assert dict(envelope(text).transformation) == {}


def test_clones_share_the_state_and_count_as_the_objects_own():
    from kolvek.render.dial import Dial

    transport = Recording()
    dial = Dial(Socket(transport)).set_max(10)
    twin = dial.clone()
    assert twin._env is dial._env
    dial.proto  # read and dropped: the clone's reference is its own
    dial.update()
    assert not dial._env.handed_out
    kept = twin.proto
    twin.position(1, 1, 1).update()
    assert dial._env.handed_out and kept.transformation == {}


def test_internal_code_never_reads_proto_of_a_scene_object():
    # Reading `proto` hands the message out; the package's own modules use
    # the private envelope or an accessor.  (A snapshot's own message is
    # called proto too.)
    import ast
    import pathlib

    import kolvek

    root = pathlib.Path(kolvek.__file__).parent
    found = []
    for path in sorted(root.rglob("*.py")):
        if "proto" in path.relative_to(root).parts[:1]:
            continue  # the generated wire modules
        tree = ast.parse(path.read_text(), str(path))
        for node in ast.walk(tree):
            if (isinstance(node, ast.Attribute) and node.attr == "proto"
                    and not (path.name == "snapshot.py"
                             and isinstance(node.value, ast.Name)
                             and node.value.id == "self")):
                found.append(f"{path.relative_to(root)}:{node.lineno}")
    assert found == []


def test_an_array_nobody_can_change_goes_out_from_its_own_memory():
    transport = Recording()
    sock = Socket(transport)
    values = np.random.default_rng(10).random(1 << 17)  # 1 MB
    frozen = np.frombuffer(values.tobytes(), values.dtype)
    array = Numpy(sock, frozen)
    array.update()
    parts = transport.frames[-1]
    assert any(isinstance(p, memoryview) and p.obj is frozen for p in parts)
    assert last(transport).numpy.np_array[0] == npy(values)
    assert array.copy.numpy.np_array[0] == npy(values)


# -- a large array, copied at once ----------------------------------------------

# float64 values: an array copied in two halves, at the least size.
LARGE = _COPIED_IN_HALVES_FROM // 8


# A task's flag from the moment it begins to exit: a joined thread may
# still be listed in /proc for a while after the join returned.
_PF_EXITING = 0x4


def copy_threads():
    """The native array copy threads running now, by the name the system
    shows (cut to 15 bytes)."""
    names = []
    for stat in glob.glob("/proc/self/task/*/stat"):
        try:
            with open(stat) as f:
                line = f.read()
        except OSError:
            continue  # the thread ended meanwhile
        name = line[line.index("(") + 1:line.rindex(")")]
        flags = int(line[line.rindex(")") + 2:].split()[6])
        if not flags & _PF_EXITING:
            names.append(name)
    return [name for name in names if name == "kolvek-array-co"]


class Threads:
    """Counts the copies started on threads of their own; with
    `interrupt`, the first wait for one raises KeyboardInterrupt (as a
    signal handler would); with `refuse`, none can be started; with
    `raised`, each start returns by raising it, as a signal handler's
    exception would."""

    def __init__(self):
        from kolvek import _array_codec

        self.started = []
        self.interrupt = self.refuse = False
        self.raised = None
        record = self

        class NpyCopy(_array_codec.NpyCopy):
            def __init__(self, *args):
                if record.refuse:
                    raise _array_codec.NoThread("can't start new thread")
                super().__init__(*args)
                record.started.append(self)
                if record.raised is not None:
                    raise record.raised  # as a handler would, as it returns

            def join(self):
                if record.interrupt:
                    record.interrupt = False
                    raise KeyboardInterrupt
                super().join()

        self.NpyCopy = NpyCopy


@pytest.fixture
def threads(monkeypatch):
    from kolvek import _array_codec

    counted = Threads()
    monkeypatch.setattr(_array_codec, "NpyCopy", counted.NpyCopy)
    return counted


@pytest.fixture
def wire(ctx, monkeypatch):
    """The frames reaching the engine double: for each, the objects whose
    memory was written in place."""
    socket = ctx.socket
    exchange = socket._exchange
    frames = []

    def spy(payload, flags, timeout=None):
        parts = payload if isinstance(payload, list) else [payload]
        frames.append([p.obj for p in parts if isinstance(p, memoryview)])
        return exchange(payload, flags, timeout)

    monkeypatch.setattr(socket, "_exchange", spy)
    return frames


def held_image(obj):
    """The array the snapshot record holds for `obj`, as .npy bytes."""
    recorder = Snapshot(None)
    recorder.capture({1: obj})
    member = recorder.proto.kobj_pack[0]
    return (member.numpy.np_array or member.image.np_array)[0]


def pixels(seed, size=LARGE):
    return np.random.default_rng(seed).random(size).reshape(-1, 8)


@pytest.mark.parametrize("kind", [Numpy, Image])
def test_update_with_data_sends_the_copy_it_keeps(
        ctx, engine, wire, threads, kind):
    obj = kind(ctx.socket)
    data = pixels(20)
    sent = npy(data)
    obj.update(data=data)
    assert wire[-1] == []  # not the array's own memory
    assert len(threads.started) == 1  # the second half's helper
    envelope = engine.sends[-1].envelope
    assert (envelope.numpy.np_array or envelope.image.np_array)[0] == sent
    # The script changes the array: the records keep what was sent.
    data[:] = 0
    copy = obj.copy
    assert (copy.numpy.np_array or copy.image.np_array)[0] == sent
    assert held_image(obj) == sent
    if kind is Image:  # the pixels stay and go out again, as sent
        obj.position(1, 0, 0).update()
        assert engine.sends[-1].envelope.image.np_array[0] == sent
        assert held_image(obj) == sent


@pytest.fixture
def rewritten():
    """A large array that another thread writes throughout the test."""
    import threading

    data = np.zeros(4 * LARGE).reshape(-1, 8)
    stop = threading.Event()

    def writer():
        step = 0.0
        while not stop.is_set():
            step += 1.0
            data[:] = step  # releases the interpreter lock while it writes

    other = threading.Thread(target=writer)
    other.start()
    yield data
    stop.set()
    other.join()


def sent_array(envelope):
    return (envelope.numpy.np_array or envelope.image.np_array)[-1]


@pytest.mark.parametrize("kind", [Numpy, Image])
def test_an_array_written_by_another_thread_meanwhile_is_kept_as_sent(
        ctx, engine, kind, rewritten):
    obj = kind(ctx.socket)
    for _ in range(4):
        obj.update(data=rewritten)
        assert (sent_array(engine.sends[-1].envelope) == sent_array(obj.copy)
                == held_image(obj))


@pytest.mark.parametrize("kind", [Numpy, Image])
def test_the_engine_gets_the_copy_as_it_is_made(tmp_path, kind, rewritten):
    """Over a connection that writes each slice as it is copied."""
    from kolvek import Context
    from kolvek._engine.process import spawn
    from kolvek.proto import snapshot_wire
    from kolvek.save import Save

    proc = spawn()
    ctx = Context(proc.address)
    try:
        assert ctx.socket.takes_filling
        obj = kind(ctx.socket)
        for round_ in range(3):
            obj.update(data=rewritten)
            path = tmp_path / f"scene{round_}"
            Save(ctx.socket, str(path))
            (held,) = snapshot_wire.Snapshot.FromString(
                path.read_bytes()).kobj_pack
            assert sent_array(held) == sent_array(obj.copy) == held_image(obj)
    finally:
        ctx.close()
        proc.stop()


def test_which_arrays_are_written_in_place_and_who_copies_them(
        ctx, engine, wire, threads):
    obj = Numpy(ctx.socket)
    small = pixels(22, LARGE - 8)  # just under the size
    strided = pixels(23, 2 * LARGE)[::2]
    frozen = np.frombuffer(pixels(24).tobytes()).reshape(-1, 8)
    obj.update(data=[small, strided, frozen])
    assert threads.started == [] and wire[-1] == [frozen]
    assert list(engine.sends[-1].envelope.numpy.np_array) == [
        npy(small), npy(strided), npy(frozen)]
    first, second = pixels(29), pixels(30, 2 * LARGE)
    sent = [npy(first), npy(second)]
    Numpy(ctx.socket, first)  # the constructor copies in halves too
    obj.update(data=[first, small, second])
    assert len(threads.started) == 3 and wire[-1] == []
    first[:] = second[:] = 0
    copy = obj.copy.numpy.np_array
    assert [copy[0], copy[2]] == sent


class Broken:
    """A transport whose sends raise."""

    address = "broken"
    remote = False

    def __init__(self, error):
        self.error = error

    def exchange(self, payload, flags, timeout=None):
        raise self.error


@pytest.mark.parametrize("stop", ["send fails", "Ctrl-C in the send",
                                  "Ctrl-C while waiting for the copy"])
def test_every_road_out_of_the_update_keeps_what_was_given(threads, stop):
    error = {"send fails": ConnectionError("gone"),
             "Ctrl-C in the send": KeyboardInterrupt()}.get(stop)
    transport = Recording() if error is None else Broken(error)
    threads.interrupt = error is None
    image = Image(Socket(transport), np.ones((2, 2)))
    data = pixels(25)
    sent = npy(data)
    with pytest.raises(type(error) if error else KeyboardInterrupt):
        image.update(data=data)
    assert len(threads.started) == 1 and not copy_threads()
    data[:] = 0
    (entry,) = image._env.aside
    assert bytes(entry.value) == sent  # whole, private, as it was given
    image.socket = Socket(Recording())
    image.update()
    assert last(image.socket.transport).image.np_array[0] == sent


@pytest.mark.parametrize("where", ["the thread's start", "the caller's copy"])
def test_a_copy_that_fails_sends_nothing(threads, monkeypatch, where):
    from kolvek import _array_codec

    def fails(*args):
        raise MemoryError("no room")

    if where == "the thread's start":
        monkeypatch.setattr(_array_codec, "NpyCopy", fails)
    else:
        threads.refuse = True  # all copied by the caller
        monkeypatch.setattr(_array_codec, "npy_fill", fails)
    transport = Recording()
    image = Image(Socket(transport))
    with pytest.raises(MemoryError):
        image.update(data=pixels(27))
    assert transport.frames == [] and not copy_threads()
    assert image.copy is None  # nothing half made kept
    monkeypatch.undo()
    image.update(data=np.ones((2, 2)))  # new data: the object goes on
    assert last(transport).image.np_array[0] == npy(np.ones((2, 2)))


def test_a_handlers_runtime_error_as_a_copy_starts_reaches_the_caller(
        ctx, engine, threads):
    # Not taken for "no thread to be had": the copy is not made here and
    # the exception is not lost.
    threads.raised = RuntimeError("from a handler")
    obj = Numpy(ctx.socket)
    with pytest.raises(RuntimeError, match="from a handler"):
        obj.update(data=pixels(31))
    assert obj.copy is None and len(threads.started) == 1
    threads.raised = None
    obj.update(data=np.ones(3))
    assert engine.sends[-1].envelope.numpy.np_array[0] == npy(np.ones(3))


def test_with_no_thread_to_be_had_the_caller_copies_it_all(
        ctx, engine, wire, threads):
    threads.refuse = True
    obj = Numpy(ctx.socket)
    data = pixels(31)
    sent = npy(data)
    obj.update(data=data)
    assert wire[-1] == []
    data[:] = 0
    assert engine.sends[-1].envelope.numpy.np_array[0] == sent
    assert obj.copy.numpy.np_array[0] == sent


_LONG_RUN = """
import os, re, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from test_send_path import Image, Recording, Socket, Text, npy

def resident_mb():
    with open(f"/proc/{os.getpid()}/status") as f:
        return int(re.search(r"VmRSS:\\s+(\\d+)", f.read())[1]) / 1024

transport = Recording()
transport.exchange = lambda payload, flags, timeout=None: None
rng = np.random.default_rng(11)
pictures = [rng.random((60, 120)) for _ in range(4)]  # 57 kB: inside
image = Image(Socket(transport), pictures[0])
text = Text(Socket(transport), "t")
image.update()

def run(steps):
    for step in range(steps):
        image.update(data=pictures[step % 4])
        text.text("step %d of a long run" % step).update()

run(1000)
before = resident_mb()
run(6000)
assert image.copy.image.np_array[0] == npy(pictures[5999 % 4])
assert image._proto.name == image.get_name()
print(resident_mb() - before)
"""


def test_rewriting_a_long_lived_object_does_not_grow_its_memory():
    # The runtime keeps every value written into a message until the
    # message goes; an object whose pixels change at every send renews
    # its message instead of keeping them all (340 MB more over these 6000
    # steps without renewing).  In a process of its own, so that what the
    # rest of the suite left behind does not count.
    import os
    import subprocess
    import sys

    done = subprocess.run(
        [sys.executable, "-c", _LONG_RUN, os.path.dirname(__file__)],
        capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert float(done.stdout) < 80


# -- a chart's large series: copied as the frame is written ------------------

SERIES = 300_000  # points: a copy well past the size made while it is sent


def series_values(kind):
    values = np.random.default_rng(40).normal(size=2 * SERIES) * 1e38
    values[:5] = [np.nan, np.inf, 1e300, -0.0, 1e-45]
    if kind == "float32":
        with np.errstate(over="ignore"):
            return values[:SERIES].astype(np.float32)
    if kind == "strided":
        return values[::2]
    if kind == "integers":  # through a double, as a float field takes them
        return np.arange(SERIES, dtype=np.int64) * 3_000_000_019 - 2**62
    return values[:SERIES]


def as_sent(values):
    with np.errstate(over="ignore"):
        return np.asarray(values, dtype=np.float64).astype(np.float32)


def points(envelope):
    return np.array(envelope.chart.metrics[0].points_y, dtype=np.float32)


def same(a, b):
    return np.array_equal(a, b, equal_nan=True) and np.array_equal(
        np.signbit(a), np.signbit(b))


def held_points(chart):
    recorder = Snapshot(None)
    recorder.capture({1: chart})
    return points(recorder.proto.kobj_pack[0])


@pytest.fixture
def engine_process():
    from kolvek import Context
    from kolvek._engine.process import spawn

    proc = spawn()
    ctx = Context(proc.address)
    try:
        assert ctx.socket.takes_filling
        yield ctx
    finally:
        ctx.close()
        proc.stop()


def engine_points(ctx, path):
    from kolvek.proto import snapshot_wire
    from kolvek.save import Save

    Save(ctx.socket, str(path))
    (held,) = snapshot_wire.Snapshot.FromString(path.read_bytes()).kobj_pack
    return points(held)


@pytest.mark.parametrize("kind", ["float64", "float32", "strided",
                                  "integers"])
def test_a_large_series_reaches_the_engine_as_the_records_keep_it(
        engine_process, tmp_path, kind):
    chart = engine_process.chart("loss")
    series = chart.metric(label="s")
    values = series_values(kind)
    series.append_values(y=values)
    chart.update()
    expected = as_sent(values)
    values[:] = 0  # the records keep what went out
    assert same(engine_points(engine_process, tmp_path / "scene"), expected)
    assert same(points(chart.copy), expected)
    assert same(held_points(chart), expected)


def test_a_series_written_by_another_thread_meanwhile_is_kept_as_sent(
        engine_process, tmp_path):
    import threading

    chart = engine_process.chart("loss")
    series = chart.metric(label="s")
    data = np.zeros(SERIES)
    stop = threading.Event()

    def writer():
        step = 0.0
        while not stop.is_set():
            step += 1.0
            data[:] = step  # without the interpreter lock

    other = threading.Thread(target=writer)
    other.start()
    try:
        for round_ in range(4):
            series.append_values(y=data)
            chart.update()
            got = engine_points(engine_process, tmp_path / f"s{round_}")
            assert same(got, points(chart.copy))
            assert same(got, held_points(chart))
    finally:
        stop.set()
        other.join()


class TakesSlices:
    """A transport writing frames part by part: it takes the first slice
    of a copy still being made, then fails as `error` says."""

    address = "slices"
    remote = False
    takes_filling = True

    def __init__(self, error=None):
        self.error = error
        self.frames = []

    def exchange(self, payload, flags, timeout=None):
        parts = []
        for part in payload:
            if hasattr(part, "filled"):
                part.filled(0)
                if self.error is not None:
                    raise self.error
                part.whole()
                part = part.image
            parts.append(bytes(part))
        self.frames.append(parts)
        return None


@pytest.mark.parametrize("error", [None, ConnectionError("gone"),
                                   KeyboardInterrupt()])
def test_every_road_out_of_a_series_send_leaves_its_copy_whole(error):
    from kolvek.render.chart import Chart

    transport = TakesSlices(error)
    chart = Chart(Socket(transport), title="c")
    series = chart.metric(label="s")
    values = series_values("float64")
    series.append_values(y=values)
    if error is None:
        chart.update()
        assert same(points(last(transport)), as_sent(values))
    else:
        with pytest.raises(type(error)):
            chart.update()
        assert not transport.frames
        assert series._needs_update or chart._needs_update
    # Whole once the update returned, sent or not.
    assert same(points(chart.copy), as_sent(values))
    values *= 2
    series.append_values(y=values)
    chart.socket = Socket(Recording())
    chart.update()
    assert same(points(last(chart.socket.transport)), as_sent(values))


class Streamed(TakesSlices):
    """Notes, for each frame, whether it carried a copy still being made."""

    def __init__(self):
        TakesSlices.__init__(self)
        self.streamed = []

    def exchange(self, payload, flags, timeout=None):
        parts = payload if isinstance(payload, list) else [payload]
        self.streamed.append(any(hasattr(p, "filled") for p in parts))
        return TakesSlices.exchange(self, parts, flags, timeout)


@pytest.mark.parametrize("kind", [Numpy, Image])
def test_a_read_let_go_changes_nothing_later(kind):
    data = pixels(32)
    seen = {}
    for read in (False, True):
        transport = Streamed()
        obj = kind(Socket(transport))
        obj.update(data=data[:2])
        if read:
            obj.proto  # read, and let go at once
        for _ in range(2):
            obj.update(data=data)
            assert last(transport) == obj.copy
        env = obj._env
        seen[read] = transport.streamed, (env.one_shot, env.placed,
                                          env.handed_out, env.wire is None)
    assert seen[True] == seen[False]
    assert seen[True][0] == [False, True, True]  # sent as they are copied
