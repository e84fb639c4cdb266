"""What the script is told and what its record keeps: a connection the
engine dropped while it serves, the form assets panels loaded, and a
snapshot written whatever printing its name does."""
import io
import json
import os
import subprocess
import sys
import time

import pytest

from kolvek import Context
from kolvek._engine.process import engine_binary, spawn
from kolvek.render.numpy import Numpy
from kolvek.save import Save
from kolvek.snapshot import Snapshot
from kolvek.socket import EngineError

from test_interrupted_operations import alarms
from test_snapshot import held_scene, read

BORDER = "forms/components/panel/animate_border.klv"
STOP_BORDER = "forms/components/panel/stop_animate_border.klv"
BUTTON = "forms/components/button.klv"


def until_refused(call, limit=10.0):
    """Call `call()` until it raises (the first writes after the engine
    said why may still go out before it closes)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        call()
        time.sleep(0.005)


@pytest.fixture
def small_engine(tmp_path):
    """An engine whose scene may hold 8 MB, at a Unix socket."""
    path = str(tmp_path / "engine.sock")
    process = subprocess.Popen(
        [engine_binary(), "serve", "--socket", path, "--max-scene", "8M"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    assert process.stdout.readline().startswith(b"listening on ")
    yield "unix:" + path
    process.terminate()
    process.wait(10)


def test_a_connection_dropped_for_an_envelope_over_the_scene_limit(
        small_engine):
    import numpy as np

    ctx = Context(small_engine)
    ctx.text("kept").update()
    # Refused as the sync's answer, or, once the engine closed, by the
    # sync's own write: either way the reason is told.
    with pytest.raises((EngineError, ConnectionError), match="--max-scene"):
        Numpy(ctx.socket).update(data=np.ones(10 << 20, np.float32))
        ctx.socket.transport.sync()
    for call in (lambda: ctx.text("later").update(),
                 lambda: ctx.socket.control("ping")):
        with pytest.raises(ConnectionError) as error:
            until_refused(call)
        said = str(error.value)
        assert "closed this connection" in said and "--max-scene" in said
        assert "is gone" not in said and "Broken pipe" not in said
    # It still serves, with its scene.
    again = Context(small_engine)
    names = [o["type"] for o in json.loads(again.socket.control("dump"))[
        "objects"]]
    assert names == ["Text"]


def test_the_bundled_engine_dropping_a_connection_is_not_called_gone(
        monkeypatch):
    monkeypatch.delenv("KOLVEK_ENGINE", raising=False)
    ctx = Context()
    ctx.text("kept").update()
    # A frame that is no envelope: the engine drops the connection.
    ctx.socket.transport._send(b"\xff" * 16, 0)
    def call():
        try:
            ctx.text("later").update()
            ctx.socket.transport.sync()
        except EngineError:  # the refusal, as the sync's answer
            pass

    with pytest.raises(ConnectionError) as error:
        until_refused(call)
    said = str(error.value)
    assert "closed this connection" in said
    assert "fresh engine" not in said and "is gone" not in said
    assert Context().socket.control("ping") == "pong"


# -- form assets loaded into panels ------------------------------------------

def load_asset(ctx, asset, panel):
    ctx.load(asset, panel, parse_api_tags=False, resolve_absolute_path=False)


def dumped_assets(ctx):
    return {o["id"]: o["assets"]
            for o in json.loads(ctx.socket.control("dump"))["objects"]
            if o["assets"]}


def replays_assets(tmp_path):
    """Whether the engine makes again the assets a scene file holds."""
    with spawn() as proc:
        ctx = Context(proc.address)
        load_asset(ctx, BUTTON, ctx.panel("probe").update())
        recorder = Snapshot(None)
        recorder.capture(ctx.objects)
        recorder.serialize(str(tmp_path / "probe"))
        ctx.wipe_scene()
        ctx.load(str(tmp_path / "probe.klvx"))
        return bool(dumped_assets(ctx))


def test_a_capture_holds_what_panels_loaded(tmp_path):
    with spawn() as proc, spawn() as fresh:
        ctx = Context(proc.address)
        board, other, gone = (ctx.panel(name).update()
                              for name in ("board", "other", "gone"))
        load_asset(ctx, BORDER, board)
        load_asset(ctx, STOP_BORDER, board)
        load_asset(ctx, BORDER, board)  # moves last, as in the engine
        load_asset(ctx, BUTTON, other)
        load_asset(ctx, BUTTON, gone)
        gone.delete()
        # Loads whose answer an alarm kept waiting are recorded too.
        for delay in (0.00005, 0.0001, 0.0002):
            try:
                with alarms(delay, TimeoutError):
                    load_asset(ctx, STOP_BORDER, other)
            except TimeoutError:
                pass
        recorder = Snapshot(None)
        recorder.capture(ctx.objects)
        loads = {}
        for envelope in recorder.proto.kobj_pack:
            if envelope.type == "Load":
                loads.setdefault(envelope.panel_id.value, []).append(
                    envelope.filepath[0])
        held = dumped_assets(ctx)
        # Whether a load an alarm cut went out depends on where it came.
        assert held[board._proto.id] == [STOP_BORDER, BORDER]
        assert held[other._proto.id] in ([BUTTON], [BUTTON, STOP_BORDER])
        assert loads == held
        if not replays_assets(tmp_path):
            pytest.skip("this engine does not make the assets of a scene "
                        "file again")
        recorder.serialize(str(tmp_path / "capture"))
        replay = Context(fresh.address)
        replay.load(str(tmp_path / "capture.klvx"), parse_api_tags=False)
        assert (held_scene(replay, tmp_path / "after.klvx")[0]
                == held_scene(ctx, tmp_path / "before.klvx")[0])


def test_a_board_saved_and_loaded_again_keeps_its_assets(tmp_path):
    # The record of a loaded file holds the assets the engine placed from
    # it, as its scene rules place them.
    if not replays_assets(tmp_path):
        pytest.skip("this engine does not make the assets of a scene "
                    "file again")
    with spawn() as proc, spawn() as fresh:
        ctx = Context(proc.address)
        board = ctx.panel("board").update()
        ctx.text("t").send_to(board).update()
        load_asset(ctx, BORDER, board)
        Save(ctx.socket, str(tmp_path / "board.klvx"))
        ctx.wipe_scene()
        ctx.load(str(tmp_path / "board.klvx"))
        recorder = Snapshot(None)
        recorder.capture(ctx.objects)
        recorder.serialize(str(tmp_path / "capture"))
        replay = Context(fresh.address)
        replay.load(str(tmp_path / "capture.klvx"), parse_api_tags=False)
        assert [BORDER] in dumped_assets(replay).values()
        assert (held_scene(replay, tmp_path / "after.klvx")[0]
                == held_scene(ctx, tmp_path / "before.klvx")[0])


def test_a_wipe_takes_the_assets_from_the_record():
    with spawn() as proc:
        ctx = Context(proc.address)
        panel = ctx.panel("board").update()
        load_asset(ctx, BORDER, panel)
        ctx.wipe_scene()
        panel.update()
        recorder = Snapshot(None)
        recorder.capture(ctx.objects)
        assert [e.type for e in recorder.proto.kobj_pack] == ["Panel"]
        assert dumped_assets(ctx) == {}


# -- serialize whatever printing does ------------------------------------------

class _Closed(io.StringIO):
    def write(self, text):
        raise BrokenPipeError(32, "Broken pipe")


@pytest.mark.parametrize("stdout, name", [
    (io.StringIO(), "plain"),
    (_Closed(), "plain"),
    (io.TextIOWrapper(io.BytesIO(), encoding="ascii"), "n\u00e9e"),
    (None, "plain"),
], ids=["printed", "closed", "ascii", "none"])
def test_serialize_writes_the_file_whatever_printing_does(
        tmp_path, monkeypatch, stdout, name):
    from kolvek.proto import kobj_wire

    recorder = Snapshot(None)
    recorder.append(kobj_wire.Kobj(id=5, type="Text", name="t"))
    monkeypatch.setattr(sys, "stdout", stdout)
    filename = str(tmp_path / name)
    recorder.serialize(filename)
    monkeypatch.undo()
    assert [e.name for e in read(filename + ".klvx").kobj_pack] == ["t"]
    if isinstance(stdout, io.TextIOWrapper):
        stdout.flush()
        assert stdout.buffer.getvalue().decode("ascii") == (
            f"Saving  {tmp_path / 'n'}\\xe9e.klvx\n")
    elif type(stdout) is io.StringIO:
        assert stdout.getvalue() == f"Saving  {filename}.klvx\n"


def test_serialize_to_a_pipe_closed_by_its_reader(tmp_path):
    script = (
        "import sys\n"
        "from kolvek.snapshot import Snapshot\n"
        "from kolvek.proto import kobj_wire\n"
        "recorder = Snapshot(None)\n"
        "recorder.append(kobj_wire.Kobj(id=5, type='Text', name='t'))\n"
        "recorder.serialize(sys.argv[1])\n")
    target = str(tmp_path / "piped")
    process = subprocess.Popen([sys.executable, "-c", script, target],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    process.stdout.close()  # as `| head` does, before anything is read
    process.wait(60)
    assert os.path.exists(target + ".klvx")
    assert [e.name for e in read(target + ".klvx").kobj_pack] == ["t"]
