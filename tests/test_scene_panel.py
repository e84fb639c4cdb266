"""Panels: setters, one-shot payload, type checks and clamps."""
import math

import numpy as np
import pytest

from kolvek.render.panel import Panel


@pytest.fixture
def panel(ctx):
    p = Panel(ctx.socket, "main", 0.5, 0.25, 0.1, 0.2, "3d", 2)
    p.update()  # start from an empty payload
    return p


def sent_panel(engine):
    return engine.sends[-1].envelope.panel


def present(message):
    return sorted(f.name for f, _ in message.ListFields())


def test_first_update_carries_the_constructor_settings(ctx, engine):
    p = Panel(ctx.socket, "main", 0.5, 0.25, 0.1, 0.2, "3d", 2)
    assert engine.sends == []
    p.update()
    sent = sent_panel(engine)
    assert engine.sends[-1].envelope.type == "Panel"
    assert present(sent) == sorted([
        "name", "width", "height", "screen_x", "screen_y", "navigation",
        "depth_priority", "dynamic", "border_thickness", "light_intensity",
        "camera"])
    assert sent.name == "main"
    assert sent.width.value == 0.5 and sent.height.value == 0.25
    assert sent.screen_x.value == pytest.approx(0.1)
    assert sent.navigation.value == "3d" and sent.depth_priority.value == 2
    assert sent.dynamic.value is True
    assert sent.border_thickness.value == 1.0
    assert sent.light_intensity.value == 1.0
    assert present(sent.camera) == ["position"]
    assert (sent.camera.position.x, sent.camera.position.z) == (0, 10)


def test_without_border_or_navigation(ctx, engine):
    Panel(ctx.socket, "p", 1, 1, 0, 0, None, 0, has_border=False).update()
    fields = present(sent_panel(engine))
    assert "border_thickness" not in fields and "navigation" not in fields


def test_second_update_sends_the_member_empty(panel, engine):
    panel.update()
    envelope = engine.sends[-1].envelope
    assert envelope.WhichOneof("data") == "panel"
    assert present(envelope.panel) == []


# setter, arguments, field that must be present, check of the sent payload
SETTERS = [
    ("set_panel_name", ("side",), "name", lambda p: p.name == "side"),
    ("set_width", (1.5,), "width", lambda p: p.width.value == 1.5),
    ("set_height", (0.75,), "height", lambda p: p.height.value == 0.75),
    ("set_screen_X", (-0.25,), "screen_x", lambda p: p.screen_x.value == -0.25),
    ("set_screen_Y", (), "screen_y", lambda p: p.screen_y.value == 0.0),
    ("set_navigation_mode", ("2d",), "navigation",
     lambda p: p.navigation.value == "2d"),
    ("set_depth_order", (3,), "depth_priority",
     lambda p: p.depth_priority.value == 3),
    ("dynamic", (False,), "dynamic", lambda p: p.dynamic.value is False),
    ("movable", (), "movable", lambda p: p.movable.value is False),
    ("maximizable", (True,), "maximizable", lambda p: p.maximizable.value),
    ("set_background_color", ((1, 0, 0.5),), "bg_color",
     lambda p: (p.bg_color.x, p.bg_color.y, p.bg_color.z) == (1, 0, 0.5)),
    ("set_background_gradient", ((1, 0, 0), None, None, (0, 0, 1)),
     "bg_gradient",
     lambda p: present(p.bg_gradient) == ["bottom_right", "top_left"]),
    ("set_background_image", ("back.png",), "bg_image",
     lambda p: p.bg_image.value == "back.png"),
    ("set_background_alpha", (0.5,), "bg_alpha",
     lambda p: p.bg_alpha.value == 0.5),
    ("remove_background", (), "bg_removed", lambda p: p.bg_removed.value),
    ("border", (3,), "border_thickness",
     lambda p: p.border_thickness.value == 3),
    ("set_border_color", ([0, 1, 0],), "border_color",
     lambda p: p.border_color.y == 1),
    ("set_border_alpha", (0.25,), "border_alpha",
     lambda p: p.border_alpha.value == 0.25),
    ("set_camera", ((1, 2, 3), (0, 0, 1)), "camera",
     lambda p: (p.camera.position.y, p.camera.aim.z) == (2, 1)),
    ("content_brightness", (2.5,), "light_intensity",
     lambda p: p.light_intensity.value == 2.5),
]


@pytest.mark.parametrize("setter,args,field,check", SETTERS,
                         ids=[s[0] for s in SETTERS])
def test_each_setter_writes_its_field_once(panel, engine, setter, args, field,
                                           check):
    assert getattr(panel, setter)(*args) is panel
    panel.update()
    sent = sent_panel(engine)
    assert present(sent) == [field]
    assert check(sent)
    # The whole payload is one-shot.
    assert present(panel.proto.panel) == []
    panel.update()
    assert present(sent_panel(engine)) == []


def test_auto_update_sends_once_per_setter_and_per_update(panel, engine):
    panel.auto_update()
    count = len(engine.sends)
    panel.set_width(0.3).border(2)
    assert len(engine.sends) == count + 2
    assert panel.update() is panel
    assert len(engine.sends) == count + 3


def test_attributes_outlive_sends(panel):
    panel.set_width(-0.5).set_background_color((1, 0, 0)).set_border_alpha(0)
    panel.set_screen_X(-0.25).set_navigation_mode("static")
    panel.update()
    assert panel.width == -0.5
    assert panel.bg_color == (1, 0, 0)
    assert panel.border_alpha == 0 and type(panel.border_alpha) is int
    assert panel.screen_X == -0.25 and panel.navigation_mode == "static"


@pytest.mark.parametrize("width,sent", [(-0.5, 0.0), (1.5, 1.5), (0, 0.0)])
def test_size_floor(panel, engine, width, sent):
    panel.set_width(width).set_height(width).update()
    assert sent_panel(engine).width.value == sent
    assert sent_panel(engine).height.value == sent
    assert panel.width == width


@pytest.mark.parametrize("alpha,sent", [
    (-3, 0.0), (2, 1.0), (0.4, 0.4), (True, 1.0), (np.float32(0.5), 0.5)])
def test_background_alpha_clamps_in_doubles(panel, engine, alpha, sent):
    panel.set_background_alpha(alpha).update()
    assert sent_panel(engine).bg_alpha.value == pytest.approx(sent)
    assert type(panel.bg_alpha) is float


def test_background_alpha_default_and_refusals(panel, engine):
    panel.set_background_alpha().update()
    assert sent_panel(engine).bg_alpha.value == 1.0
    for bad in (None, "0.5"):
        with pytest.raises(TypeError):
            panel.set_background_alpha(bad)
    assert not panel.proto.panel.HasField("bg_alpha")


def test_nan_alpha_is_kept(panel):
    panel.set_background_alpha(float("nan"))
    assert math.isnan(panel.bg_alpha)


@pytest.mark.parametrize("alpha,kept", [(5, 1.0), (-1, 0.0), (0, 0), (1, 1)])
def test_border_alpha_clamp_keeps_type_inside_range(panel, engine, alpha, kept):
    panel.set_border_alpha(alpha).update()
    assert panel.border_alpha == kept and type(panel.border_alpha) is type(kept)
    assert sent_panel(engine).border_alpha.value == kept


def test_border_alpha_refuses_what_cannot_compare(panel):
    with pytest.raises(TypeError):
        panel.set_border_alpha("high")
    assert not hasattr(panel, "border_alpha")


@pytest.mark.parametrize("call,argument", [
    (lambda p: p.set_background_color([1, 0, 0]), "rgb"),
    (lambda p: p.set_navigation_mode(3), "mode"),
    (lambda p: p.set_background_image(b"x.png"), "image_path"),
    (lambda p: p.set_camera((1, 2, 3), [0, 0, 0]), "aim"),
    (lambda p: p.set_background_gradient((1, 0, 0), [0, 1, 0]), "top_right"),
])
def test_type_tested_arguments_refuse_and_write_nothing(panel, call, argument):
    with pytest.raises(TypeError, match=argument):
        call(panel)
    assert present(panel.proto.panel) == []
    assert not hasattr(panel, "bg_color")


def test_tuple_subclass_is_refused(panel):
    class Color(tuple):
        pass

    with pytest.raises(TypeError, match="rgb"):
        panel.set_background_color(Color((1, 0, 0)))


def test_type_error_message_names_expected_and_given(panel):
    with pytest.raises(TypeError) as info:
        panel.set_background_color([1, 0, 0])
    text = str(info.value)
    assert "tuple" in text and "list" in text


@pytest.mark.parametrize("call", [
    lambda p: p.border(None),
    lambda p: p.set_border_color(None),
    lambda p: p.set_background_color(None),
    lambda p: p.set_background_image(None),
    lambda p: p.set_navigation_mode(None),
    lambda p: p.set_background_gradient(),
    lambda p: p.set_camera(),
])
def test_none_changes_nothing(panel, call):
    assert call(panel) is panel
    assert present(panel.proto.panel) == []


def test_last_background_wins(panel, engine):
    panel.set_background_color((1, 0, 0)).remove_background().update()
    sent = sent_panel(engine)
    assert sent.WhichOneof("background") == "bg_removed"
    assert panel.bg_color == (1, 0, 0)
    panel.remove_background().set_background_image("a.png").set_background_alpha(
        0.5).update()
    sent = sent_panel(engine)
    assert sent.WhichOneof("background") == "bg_image"
    assert sent.bg_alpha.value == 0.5


def test_camera_position_or_aim_alone(panel, engine):
    panel.set_camera((1, 2, 3)).update()
    assert present(sent_panel(engine).camera) == ["position"]
    panel.set_camera(aim=(0, 0, 0)).update()
    assert present(sent_panel(engine).camera) == ["aim"]


def test_short_triple_is_refused_whole(panel):
    with pytest.raises(ValueError, match="set_border_color.*'rgb'"):
        panel.set_border_color((1, 0))
    assert not panel.proto.panel.HasField("border_color")


def test_panel_name_is_the_objects_name_but_not_the_envelopes(panel):
    unique = panel.proto.name
    assert panel.get_name() == "main"
    panel.set_panel_name("renamed")
    assert panel.get_name() == "renamed"
    assert panel.proto.name == unique


def test_delete_sends_through_the_panel_update(panel, engine):
    assert panel.delete() is None
    assert engine.sends[-1].envelope.opcode == 2
    assert panel.proto.id not in engine.objects


def test_nested_panels_in_the_engine(ctx, engine):
    outer = ctx.panel("outer", 1, 1)
    inner = ctx.panel("inner", 0.5, 0.5, 0.25, 0.25, navigation="2d",
                      has_border=False)
    outer.add_kobj(inner)
    outer.update()
    inner.update()
    assert [o.id for o in engine.children(outer.proto.id)] == [inner.proto.id]
    held = engine.objects[inner.proto.id].state.panel
    assert held.navigation.value == "2d" and not held.HasField(
        "border_thickness")


def test_removed_panel_takes_everything_placed_in_it(ctx, engine):
    outer = ctx.panel("outer")
    inner = ctx.panel("inner")
    sibling = ctx.panel("sibling")
    for p in (outer, sibling):
        p.update()
    inner.send_to(outer).update()
    deep = ctx.text("deep").send_to(inner)
    deep.update()
    kept = ctx.text("kept").send_to(sibling)
    kept.update()
    for p in (outer, inner, sibling):
        ctx.load("forms/components/panel/animate_border.klv", p,
                 parse_api_tags=False, resolve_absolute_path=False)
    outer.delete()
    assert list(engine.objects) == [sibling.proto.id, kept.proto.id]
    assert list(engine.assets) == [sibling.proto.id]
    # A removal of what the engine never held, or holds no more, is fine.
    inner.delete()
    ctx.panel("never sent").delete()
    assert list(engine.objects) == [sibling.proto.id, kept.proto.id]


def test_removal_ends_on_a_placement_cycle(ctx, engine):
    a, b = ctx.panel("a"), ctx.panel("b")
    a.update()
    b.send_to(a).update()
    # send_to refuses a cycle; one written through the message still
    # reaches the engine.
    a.proto.panel_id.value = b.proto.id
    a.update()
    a.delete()
    assert engine.objects == {}
