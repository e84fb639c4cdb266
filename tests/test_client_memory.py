"""What the client keeps: a closed context and what was made on it go once
the script lets go of them, and a deleted object keeps no data."""
import gc
import io
import resource
import tracemalloc
import weakref

import numpy as np
import pytest

from kolvek import Context, _step
from kolvek._held import book_of
from kolvek.proto import opcode_wire
from kolvek.render.model import Model
from kolvek.render.numpy import Numpy
from kolvek.save import Save

MB = 1 << 20


def made_and_closed(ctx):
    """Weak references to the context's socket, its book and one object of
    each kind, every one sent, once the context is closed."""
    sock = ctx.socket
    objects = [ctx.text("a").update(),
               ctx.image(np.zeros((4, 4))).update(),
               Numpy(sock).update(data=np.arange(3.0)),
               ctx.chart("c")]
    objects[-1].metric(y=[1.0, 2.0])
    objects[-1].update()
    refs = [weakref.ref(obj) for obj in [sock, book_of(sock), *objects]]
    ctx.close()
    return refs


def test_a_closed_context_and_its_objects_go_with_the_script():
    ctx = Context("local")
    refs = made_and_closed(ctx)
    del ctx
    gc.collect()
    assert [ref() for ref in refs] == [None] * len(refs)


def test_closing_lets_go_of_everything_without_waiting_for_the_collector(
        tmp_path):
    collecting = gc.isenabled()
    gc.disable()
    try:
        ctx = Context("local")
        # A load's handles too, whose records start from the file.
        ctx.text("saved").update()
        Save(ctx.socket, str(tmp_path / "scene.klvx"))
        handles = list(ctx.load(str(tmp_path / "scene.klvx")).objects())
        assert handles
        refs = made_and_closed(ctx)
        del ctx, handles
        # The socket, its book and the objects (and so their data) go at
        # once, by reference counting alone.
        assert [ref() for ref in refs] == [None] * len(refs)
    finally:
        if collecting:
            gc.enable()


@pytest.fixture
def traced():
    """Bytes traced by the allocator tracer (arrays and bytes included)."""
    gc.collect()
    tracemalloc.start()
    yield lambda: (gc.collect(), tracemalloc.get_traced_memory()[0])[1]
    tracemalloc.stop()


@pytest.mark.parametrize("make", [
    lambda ctx, data: ctx.image().update(data=data),
    lambda ctx, data: ctx.image(data).update(),
    lambda ctx, data: ctx.image(data[:8]).update().data(data),  # never sent
    lambda ctx, data: Numpy(ctx.socket).update(data=data),
    lambda ctx, data: Model(ctx.socket).update(data),
])
def test_a_deleted_object_keeps_no_data(ctx, engine, traced, make):
    data = np.random.default_rng(1).random(MB)  # 8 MB
    before = traced()
    obj = make(ctx, data)
    obj.delete()
    # The object stays usable; its data do not, and the context's objects
    # let go of it (see the tests of the objects table below).
    assert obj._proto.id not in ctx.objects
    assert traced() - before < MB
    assert engine.by_name(obj.get_name()) is None
    assert obj.copy.opcode == opcode_wire.REMOVE  # as sent
    del obj


def test_a_removal_carries_no_data(ctx, engine_log):
    image = ctx.image(np.zeros((300, 300))).position(1, 2, 3)
    image.update()
    image.delete()
    removal = engine_log()[-1]
    assert not len(removal.image.np_array)
    # A later send shows the object again, with its settings, without the
    # data it let go of.
    image.update(data=np.ones((2, 2)))
    assert len(engine_log()[-1].image.np_array) == 1


@pytest.mark.parametrize("out", [False, True], ids=["refused", "went-out"])
@pytest.mark.parametrize("error", [ConnectionError, KeyboardInterrupt,
                                   TimeoutError])
def test_an_object_lets_go_of_its_data_once_its_removal_went_out(
        ctx, engine, monkeypatch, out, error):
    # A removal refused before it goes out (a closed connection, a Ctrl-C,
    # a signal handler's exception) leaves the engine's object and the
    # object's data; one that went out before the error lets go of them.
    rng = np.random.default_rng(3)
    sock = ctx.socket
    exchange = sock._exchange

    def refuse(payload, flags, timeout):
        if out:
            exchange(payload, flags, timeout)
            _step.went_out(failure)
        raise failure

    for shape in [(300, 300), (4, 4)]:  # beside the message, and in it
        pixels = rng.random(shape)
        image = ctx.image(pixels).update()
        failure = error("stopped")
        with monkeypatch.context() as patch:
            patch.setattr(sock, "_exchange", refuse)
            with pytest.raises(error):
                image.delete()
        held = engine.by_name(image.get_name())
        kept = image.proto.image.np_array
        if out:
            assert held is None and not len(kept)
            continue
        assert len(held.state.image.np_array) == 1
        assert np.array_equal(np.load(io.BytesIO(kept[0])), pixels)
        image.delete()  # goes out now, and lets go
        assert engine.by_name(image.get_name()) is None
        assert not len(image.proto.image.np_array)


def test_images_sent_deleted_and_dropped_leave_memory_flat(ctx, traced):
    data = np.random.default_rng(2).random(MB)
    before = traced()
    for _ in range(10):
        image = ctx.image()
        image.update(data=data)
        image.delete()
    del image
    assert traced() - before < 2 * MB


# -- the context's objects table ----------------------------------------------

from kolvek.save import Save  # noqa: E402
from kolvek.snapshot import Snapshot  # noqa: E402

from test_interrupted_operations import assert_agrees, engines  # noqa: E402,F401


def filled(ctx):
    """A panel holding two texts, a text and an image beside it, all sent,
    and a text never sent."""
    panel = ctx.panel("p").update()
    inner = [ctx.text(str(i)).send_to(panel).update() for i in range(2)]
    beside = [ctx.text("t").update(),
              ctx.image(np.zeros((64, 64, 3), np.uint8)).update()]
    unsent = ctx.text("unsent")
    return panel, inner, beside, unsent


def delete_one(ctx, panel, inner, beside, unsent, tmp_path):
    beside[0].delete()
    return [beside[0]]


def delete_the_panel(ctx, panel, inner, beside, unsent, tmp_path):
    panel.delete()
    return [panel] + inner


def delete_unsent(ctx, panel, inner, beside, unsent, tmp_path):
    unsent.delete()
    return [unsent]


def wipe(ctx, panel, inner, beside, unsent, tmp_path):
    ctx.wipe_scene()
    return [panel] + inner + beside


def wipe_a_load(ctx, panel, inner, beside, unsent, tmp_path):
    scene = str(tmp_path / "scene.klvx")
    Save(ctx.socket, scene)
    ctx.wipe_scene()
    handles = list(ctx.load(scene).objects().values())
    ctx.wipe_scene()
    return [panel] + inner + beside + handles


@pytest.mark.parametrize("forget", [delete_one, delete_the_panel,
                                    delete_unsent, wipe, wipe_a_load])
def test_the_table_lets_go_of_what_the_engine_forgot(engines, tmp_path,
                                                     forget):
    ctx, replay = engines
    made = filled(ctx)
    gone = forget(ctx, *made, tmp_path)
    listed = list(ctx.objects.values())
    assert gone and not any(obj in listed for obj in gone)
    kept = [obj for obj in [made[0], *made[1], *made[2], made[3]]
            if obj not in gone]
    assert all(obj in listed for obj in kept)
    if forget is not delete_unsent:
        assert made[3] in listed  # never sent: no wipe or removal takes it
    assert_agrees(ctx, replay, tmp_path)
    # Sent again, each is one of the context's objects again, and a capture
    # holds it (of an object and the handle a load made of it, the object:
    # the engine takes no object under an id of its own it does not hold).
    again = {}
    for obj in gone:
        again.setdefault(obj.proto.name, obj)
    again = again.values()
    for obj in again:
        obj.update()
    assert all(obj in ctx.objects.values() for obj in again)
    assert_agrees(ctx, replay, tmp_path)


def test_a_loop_over_the_table_may_delete_what_it_walks(ctx, engine):
    texts = [ctx.text(str(i)).update() for i in range(5)]
    for obj in ctx.objects.values():
        obj.delete()
    assert not ctx.objects and not engine.objects
    for key in ctx.objects:  # empty now; a copy is walked all the same
        pass
    texts[0].update()
    assert list(ctx.objects) == [texts[0].proto.id]


def test_the_name_check_sees_the_listed_objects(ctx):
    first = ctx.text("a").update().set_name(ctx, "first")
    with pytest.raises(ValueError, match="already assigned"):
        ctx.text("b").set_name(ctx, "first")
    first.delete()
    # The engine holds no object of that name any more.
    ctx.text("b").set_name(ctx, "first")


@pytest.mark.parametrize("cycle", ["create_and_delete", "wipe_and_load"])
def test_objects_the_engine_forgot_go_with_the_script(ctx, tmp_path, cycle):
    # By reference counting alone, as the script drops them: the context
    # keeps nothing of them (the 64x64x3 image's pixels included).
    collecting = gc.isenabled()
    gc.disable()
    try:
        refs = []
        if cycle == "create_and_delete":
            for i in range(50):
                for obj in [ctx.text(str(i)).update(),
                            ctx.image(np.zeros((64, 64, 3))).update(),
                            ctx.text("never sent")]:
                    obj.delete()
                    refs.append(weakref.ref(obj))
        else:
            filled(ctx)
            scene = str(tmp_path / "scene.klvx")
            Save(ctx.socket, scene)
            for _ in range(5):
                ctx.wipe_scene()
                refs.extend(weakref.ref(obj)
                            for obj in ctx.load(scene).objects().values())
            ctx.wipe_scene()
        obj = None
        assert [ref() for ref in refs] == [None] * len(refs)
    finally:
        if collecting:
            gc.enable()


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()


def test_a_deleted_small_image_keeps_no_pixels(ctx, engine):
    # Its 12 kB of pixels lay in its message, whose runtime keeps a cleared
    # value until the message goes (outside the tracer's sight): 2,000
    # deleted images the script keeps took 16 kB each, the object's own
    # 2.7 kB now.
    pixels = np.random.default_rng(4).integers(0, 255, (64, 64, 3), np.uint8)
    kept = []
    before = resident_bytes()
    for _ in range(2000):
        kept.append(ctx.image(pixels).update())
        kept[-1].delete()
        del engine.sends[:]  # the double's own log of sends
    assert resident_bytes() - before < 2000 * 8 << 10
    assert not any(len(image.proto.image.np_array) for image in kept)


def test_a_loads_handle_sent_after_a_wipe_is_listed_again(ctx, tmp_path):
    ctx.text("t").update()
    ctx.text("u").update()
    scene = str(tmp_path / "scene.klvx")
    Save(ctx.socket, scene)
    ctx.wipe_scene()
    opened, unopened = ctx.load(scene).objects().values()
    opened.proto  # its envelope made before the wipe, the other's after
    assert "_proto" not in vars(unopened)
    ctx.wipe_scene()
    assert not ctx.objects
    for handle in (opened, unopened):
        handle.update()
        assert ctx.objects[handle.proto.id] is handle


@pytest.mark.parametrize("cycle", ["create_and_delete", "wipe_and_load"])
def test_memory_stays_flat_over_objects_the_engine_forgot(ctx, engine,
                                                          tmp_path, traced,
                                                          cycle):
    # Ten rounds after a first one: the context, its book and the tables
    # behind them hold nothing more at the end of the last than at the end
    # of the first (the old table grew by about 2.8 kB an object).
    scene = str(tmp_path / "scene.klvx")
    if cycle == "wipe_and_load":
        panel = ctx.panel("p").update()
        for i in range(99):
            ctx.text(str(i)).send_to(panel).update()
        Save(ctx.socket, scene)

    def one_round():
        del engine.sends[:]  # the double's own log of sends
        if cycle == "create_and_delete":
            for i in range(300):
                ctx.text(str(i)).update().delete()
        else:
            ctx.wipe_scene()
            ctx.load(scene)

    one_round()
    first = traced()
    for _ in range(10):
        one_round()
    assert traced() - first < 64 << 10
