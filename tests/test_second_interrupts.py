"""A second interrupt in the client's own steps: a load whose wait for the
engine's answer an alarm or a second Ctrl-C ends, and a wipe an alarm cuts
while the record folds.  Each ends with the record replayed into a fresh
engine and compared with the engine's dump."""
import json
import signal
import warnings

import pytest

from kolvek import Context, _held
from kolvek._engine.process import spawn
from kolvek.load import Load
from kolvek.save import Save
from kolvek.socket import EngineError
from kolvek.snapshot import Snapshot

from test_engine_client import ctrl_c
from test_interrupted_operations import (  # noqa: F401  (the fixture)
    alarms, assert_agrees, delays, engines)

SCENE_SIZE = 3000


def saved_scene(ctx, tmp_path, count=SCENE_SIZE):
    """A scene file of `count` texts, the engine left empty."""
    for i in range(count):
        ctx.text(str(i)).position(i, 0, 0).update()
    scene = str(tmp_path / "scene.klvx")
    Save(ctx.socket, scene)
    ctx.wipe_scene()
    return scene


def held_by_engine(ctx):
    return len(json.loads(ctx.socket.control("dump"))["objects"])


def captured(ctx):
    recorder = Snapshot(None)
    recorder.capture(ctx.objects)
    return len(recorder.proto.kobj_pack)


def interrupted_loads(ctx, scene, interrupt, raised, tries=8):
    """Loads of `scene` into an empty scene, each under `interrupt(i)`;
    how many it cut short."""
    cut = 0
    for i in range(tries):
        ctx.wipe_scene()
        try:
            with interrupt(i):
                ctx.load(scene)
        except raised:
            cut += 1
        # Read at once: a capture waits for the answer of a load cut short
        # (an alarm before the send leaves nothing loaded).
        assert captured(ctx) == held_by_engine(ctx) in (0, SCENE_SIZE)
    return cut


@pytest.mark.parametrize("interrupt, raised", [
    # One alarm whose handler raises, as the load waits for its answer.
    (lambda i: alarms(0.0005 + 0.0005 * i, TimeoutError), TimeoutError),
    # Two Ctrl-Cs 2 ms apart: the second ends the wait.
    (lambda i: ctrl_c(0.0005 + 0.0005 * i, again=0.002), KeyboardInterrupt),
], ids=["alarm", "two-ctrl-c"])
def test_a_load_whose_wait_is_cut_short_lists_its_objects(
        engines, tmp_path, interrupt, raised):
    ctx, replay = engines
    scene = saved_scene(ctx, tmp_path)
    assert interrupted_loads(ctx, scene, interrupt, raised) >= 4
    assert_agrees(ctx, replay, tmp_path)


@pytest.mark.parametrize("after", ["wipe", "delete", "load"])
def test_what_follows_a_load_cut_short_comes_after_its_objects(
        engines, tmp_path, after):
    # The answer is read before the next send is recorded: a wipe right
    # after forgets the objects, and does not find them listed later.
    ctx, replay = engines
    scene = saved_scene(ctx, tmp_path)
    for delay in delays(4, 0.0005, 0.003, seed=45):
        ctx.wipe_scene()
        # Sent before the load, so that there is one to delete after it
        # whether or not the load went out.
        kept = ctx.text("kept").update()
        try:
            with alarms(delay, TimeoutError):
                ctx.load(scene)
        except TimeoutError:
            pass
        if after == "wipe":
            ctx.wipe_scene()
        elif after == "delete":
            kept.delete()
        else:
            ctx.load(scene)
        assert captured(ctx) == held_by_engine(ctx)
    assert_agrees(ctx, replay, tmp_path)


def moved_panel(ctx, count=40):
    """A panel of texts, each moved since its last fold (sends waiting)."""
    panel = ctx.panel("p").update()
    texts = [ctx.text(str(i)).send_to(panel).position(i, 0, 0).update()
             if i % 2 else ctx.text(str(i)).update() for i in range(count)]
    for step in range(3):
        for text in texts:
            text.position(step, 1, 0).update()


class Alarm(Exception):
    pass


def test_alarms_during_wipes_keep_the_record(engines, tmp_path):
    ctx, replay = engines
    cut = 0
    for delay in delays(40, 0.00002, 0.0004, seed=46):
        moved_panel(ctx)
        try:
            with alarms(delay, Alarm):
                ctx.wipe_scene()
        except Alarm:
            cut += 1
        # The wipe went out, or (an alarm before its send) did not.
        assert captured(ctx) == held_by_engine(ctx)
        ctx.wipe_scene()
    assert cut >= 5
    moved_panel(ctx)
    assert_agrees(ctx, replay, tmp_path)


def test_a_wipe_whose_record_write_is_cut_before_it_is_met(
        engines, tmp_path, monkeypatch):
    # The wipe's own record is cut short before it reaches the wipe: the
    # book writes it again before any of its records is read.
    ctx, replay = engines
    moved_panel(ctx)
    real = _held._lead

    def lead(data):
        if data.endswith(b"WipeScene") or b"WipeScene" in data[:64]:
            raise Alarm("cut")
        return real(data)

    monkeypatch.setattr(_held, "_lead", lead)
    with pytest.raises(Alarm):
        ctx.wipe_scene()
    monkeypatch.undo()
    assert captured(ctx) == held_by_engine(ctx) == 0
    moved_panel(ctx)
    assert_agrees(ctx, replay, tmp_path)


def test_a_late_answer_of_a_load_the_engine_refused_is_not_awaited(
        engines, tmp_path):
    # An answer that comes as an error lists nothing, and nothing more is
    # waited for afterwards.
    ctx, replay = engines
    missing = str(tmp_path / "missing.klvx")
    for delay in (0.0001, 0.0002, 0.0005):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # late error
            try:
                with alarms(delay, TimeoutError):
                    ctx.load(missing)
            except (TimeoutError, EngineError):
                pass
            ctx.text("after").update()
    assert ctx.socket._loads == 0
    assert_agrees(ctx, replay, tmp_path)


def test_a_ctrl_c_after_a_load_cut_short_still_stops_the_next_wait(
        engines, tmp_path):
    # The wait for a late answer, made by the next operation, is a wait on
    # the engine like any other.
    ctx, replay = engines
    scene = saved_scene(ctx, tmp_path)
    with pytest.raises(KeyboardInterrupt), ctrl_c(0.001, again=0.002):
        while True:
            ctx.load(scene)
    signal.setitimer(signal.ITIMER_REAL, 0)
    assert_agrees(ctx, replay, tmp_path)


def test_loads_cut_at_every_point_keep_answers_paired_with_questions(
        engines, tmp_path):
    # Short loads under alarms from 20 µs to 1 ms land anywhere in the
    # client's reading: as bytes come off the socket, as a reply is paired
    # with its question, as the answer goes back up to the load.  Every
    # later question still gets its own answer (a sync, a capture) and
    # every load the engine made is listed.
    ctx, replay = engines
    scene = saved_scene(ctx, tmp_path, count=3)
    ctx.socket.command_timeout = ctx.socket.transport.reply_timeout = 20
    for delay in delays(150, 0.00002, 0.001, seed=46):
        try:
            with alarms(delay, TimeoutError):
                ctx.load(scene)
        except TimeoutError:
            pass
    ctx.socket.transport.sync()
    assert captured(ctx) == held_by_engine(ctx)
    assert_agrees(ctx, replay, tmp_path)


def test_a_load_cut_as_its_answer_reached_it_still_lists_its_objects(
        engines, tmp_path, monkeypatch):
    # The answer was taken off the connection, then a signal handler's
    # exception came before the load could read it.
    from kolvek._engine.client import EngineConnection
    ctx, replay = engines
    scene = saved_scene(ctx, tmp_path, count=5)
    take = EngineConnection._take

    def cut_once_answered(self, waiting_for=-1, got=None):
        filed = take(self, waiting_for, got)
        if got:
            monkeypatch.setattr(EngineConnection, "_take", take)
            raise TimeoutError("alarm")
        return filed

    monkeypatch.setattr(EngineConnection, "_take", cut_once_answered)
    with pytest.raises(TimeoutError):
        ctx.load(scene)
    assert captured(ctx) == held_by_engine(ctx) == 5
    # An answer read whole is not kept by the connection.
    ctx.load(scene)
    assert ctx.socket.transport._answered is None
    assert_agrees(ctx, replay, tmp_path)


def test_a_capture_waits_for_no_other_contexts_loads(engines, tmp_path):
    # A load of one context cut short, its engine then gone: another
    # context's capture neither waits on it nor fails for it, and the
    # first context's own capture records what its record holds.
    ctx, replay = engines
    scene = saved_scene(ctx, tmp_path, count=3)
    with spawn() as proc:
        other = Context(proc.address)
        kept = other.text("kept").update()
        load = Load(other.socket, scene)
        other.socket._await_load(load.proto)  # as a load cut short leaves it
        proc.stop()
        assert captured(ctx) == 0
        assert captured(other) == 1 and other.socket._loads == 0
        assert kept.get_name() in {o.get_name() for o in other.objects.values()}
