"""The in-process engine double as a transport and its scene rules."""
import os
import threading
import time

import pytest

from kolvek._engine.double import LocalEngine
from kolvek._engine.protocol import Transport
from kolvek.proto import kobj_wire
from kolvek.render.numpy import Numpy
from kolvek.save import Save
from kolvek.socket import CONTROL, WANT_REPLY, EngineError


class TestLocalEngine:
    def test_parses_payload_bytes(self):
        engine = LocalEngine()
        assert isinstance(engine, Transport)
        data = kobj_wire.Kobj(id=3, type="Text", name="t").SerializeToString()
        assert engine.exchange(memoryview(data), 0) is None
        assert engine.objects[3].name == "t"
        with pytest.raises(EngineError, match="not a kolvek.Kobj envelope"):
            engine.exchange(b"\xff\xff\xff", 0)

    def test_sync_and_control_frames(self):
        engine = LocalEngine()
        reply = engine.exchange(kobj_wire.Kobj(id=0).SerializeToString(),
                                WANT_REPLY)
        assert kobj_wire.Kobj.FromString(reply).id == 0
        assert engine.objects == {}
        assert engine.exchange(b"ping", CONTROL | WANT_REPLY) == b"pong"

    def test_one_object_per_id_changed_in_place(self, ctx, engine):
        text = ctx.text("a").font("roboto-mono")
        text.update()
        text.text("b").update()
        held = engine.objects[text.proto.id]
        assert len(engine.objects) == 1 and held.sends == 2
        assert held.state.text.str_text == "b"
        assert held.state.text.font.value == "roboto-mono"

    def test_stop_held_by_another_thread(self, ctx, engine):
        released = threading.Event()
        engine.stop_hook = lambda envelope: released.wait(5)
        obj = ctx.text("x")
        threading.Timer(0.05, released.set).start()
        start = time.monotonic()
        obj.debug()
        assert time.monotonic() - start >= 0.04


def test_missing_files_are_the_current_files_only(ctx, engine, tmp_path):
    (tmp_path / "a.npy").write_bytes(b"")
    array = Numpy(ctx.socket, filepath=str(tmp_path / "nope.npy"))
    array.update()
    held = engine.objects[array.proto.id]
    assert held.missing_files == [str(tmp_path / "nope.npy")]
    array.update(filepath=str(tmp_path / "a.npy"))
    assert list(held.state.filepath) == [str(tmp_path / "a.npy")]
    assert held.missing_files == []
    assert engine.log == [f"Numpy {array.proto.name} (id {array.proto.id}): "
                          f"file not found: {tmp_path / 'nope.npy'}"]


def test_save_writes_new_files_private_and_keeps_a_replaced_mode(
        ctx, tmp_path):
    ctx.text("x").update()
    fresh, kept = tmp_path / "fresh.klv", tmp_path / "kept.klv"
    kept.write_bytes(b"old")
    os.chmod(kept, 0o640)
    for path in (fresh, kept):
        Save(ctx.socket, str(path))
    assert fresh.stat().st_mode & 0o777 == 0o600
    assert kept.stat().st_mode & 0o777 == 0o640
    assert kept.read_bytes() != b"old"
