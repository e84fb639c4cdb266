"""Point clouds and meshes: absolute paths, one-shot settings, clones."""
import math
import os

import pytest

from kolvek.render.dotcloud import DotCloud
from kolvek.render.mesh import Mesh


@pytest.mark.parametrize("cls", [DotCloud, Mesh])
def test_paths_are_absolute_at_the_call(ctx, engine_log, tmp_path, monkeypatch, cls):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    obj = cls(ctx.socket, "a.ply")
    obj.obj("sub/../b.ply").obj()
    monkeypatch.chdir(tmp_path / "sub")  # resolved already: no effect
    obj.update()
    obj.update()
    first, second = engine_log()
    assert list(first.filepath) == [str(tmp_path / "a.ply"), str(tmp_path / "b.ply"), str(tmp_path)]
    assert list(second.filepath) == []
    assert first.type == cls.__name__


@pytest.mark.parametrize("cls", [DotCloud, Mesh])
@pytest.mark.parametrize("arg, paths", [(None, []), ("", [os.getcwd()])])
def test_constructor_path(ctx, engine_log, cls, arg, paths):
    obj = cls(ctx.socket, arg)
    assert list(obj.proto.filepath) == paths
    assert engine_log() == []


@pytest.mark.skipif(os.name != "posix", reason="a leading // is a share name elsewhere")
@pytest.mark.parametrize("cls, setter, read", [
    (DotCloud, "obj", lambda o: o.proto.filepath[-1]),
    (Mesh, "obj", lambda o: o.proto.filepath[-1]),
    (DotCloud, "elevation_texture", lambda o: o.proto.dotcloud.elevation_texture.value),
    (DotCloud, "particle_texture", lambda o: o.proto.dotcloud.particle_texture.value),
])
@pytest.mark.parametrize("given, sent", [
    ("//data//clouds/./a.ply/", "/data/clouds/a.ply"),
    (b"//data/../a.ply", "/a.ply"),
])
def test_paths_are_sent_in_one_normal_spelling(ctx, cls, setter, read, given, sent):
    obj = getattr(cls(ctx.socket), setter)(given)
    assert read(obj) == sent


@pytest.mark.parametrize("cls, bad", [(DotCloud, None), (Mesh, 3)])
def test_refused_path(ctx, cls, bad):
    obj = cls(ctx.socket)
    with pytest.raises(TypeError):
        obj.obj(bad)
    assert list(obj.proto.filepath) == []


@pytest.mark.parametrize("cls, setter, args, field, value", [
    (DotCloud, "point_size", (0,), "point_size", 0.1),
    (DotCloud, "point_size", (-2.0,), "point_size", 0.1),
    (DotCloud, "point_size", (math.nan,), "point_size", 0.1),
    (DotCloud, "point_size", (3,), "point_size", 3.0),
    (DotCloud, "point_size", (), "point_size", 0.1),
    (DotCloud, "point_is_circle", (), "point_is_circle", 0.0),
    (DotCloud, "point_is_circle", (True,), "point_is_circle", 1.0),
    (DotCloud, "point_is_deep", (None,), "point_is_deep", 0.0),
    (DotCloud, "point_is_deep", ([0],), "point_is_deep", 1.0),
    (Mesh, "backface_culling", (), "backface_culling", 1.0),
    (Mesh, "backface_culling", (0,), "backface_culling", 0.0),
    (Mesh, "wireframe", ("no",), "wireframe", 1.0),
    (Mesh, "wireframe", ("",), "wireframe", 0.0),
    (Mesh, "transparency", (2.5,), "transparency", 2.5),
    (Mesh, "transparency", (-1,), "transparency", -1.0),
])
def test_wrapped_settings(ctx, cls, setter, args, field, value):
    obj = cls(ctx.socket)
    assert getattr(obj, setter)(*args) is obj
    payload = getattr(obj.proto, obj.proto.WhichOneof("data"))
    assert payload.HasField(field)
    assert getattr(payload, field).value == pytest.approx(value)


@pytest.mark.parametrize("setter", ["elevation_texture", "particle_texture"])
def test_textures(ctx, engine_log, tmp_path, monkeypatch, setter):
    monkeypatch.chdir(tmp_path)
    cloud = DotCloud(ctx.socket)
    getattr(cloud, setter)("tex.png").update()
    cloud.update()
    first, second = (e.dotcloud for e in engine_log())
    assert getattr(first, setter).value == str(tmp_path / "tex.png")
    assert not second.HasField(setter)


@pytest.mark.parametrize("args, rgba", [
    ((), (0.0, 0.0, 0.0, 0.0)),
    ((1, 0.5), (1.0, 0.5, 0.0, 0.0)),
    ((0.2, 0.4, 0.6, 0.8), (0.2, 0.4, 0.6, 0.8)),
])
def test_mesh_highlight(ctx, args, rgba):
    mesh = Mesh(ctx.socket).highlight(*args)
    h = mesh.proto.mesh.highlight
    assert mesh.proto.mesh.HasField("highlight")
    assert (h.x, h.y, h.z, h.w) == pytest.approx(rgba)


def test_mesh_highlight_refused_writes_nothing(ctx):
    mesh = Mesh(ctx.socket).highlight(1, 1, 1, 1)
    with pytest.raises(TypeError):
        mesh.highlight(0.5, "red")
    h = mesh.proto.mesh.highlight
    assert (h.x, h.y, h.z, h.w) == (1.0, 1.0, 1.0, 1.0)


@pytest.mark.parametrize("cls, setter", [(DotCloud, "point_size"), (Mesh, "wireframe")])
def test_settings_are_one_shot_and_payload_presence(ctx, engine_log, cls, setter):
    obj = cls(ctx.socket)
    obj.update()                       # nothing written yet: no member
    getattr(obj, setter)().update()
    obj.update()                       # member stays, empty
    log = engine_log()
    member = cls.__name__.lower()
    assert [e.WhichOneof("data") for e in log] == [None, member, member]
    assert getattr(log[1], member).HasField(setter)
    assert getattr(log[2], member).ListFields() == []


@pytest.mark.parametrize("cls", [DotCloud, Mesh])
def test_auto_update_sends_each_setter(ctx, engine_log, cls):
    obj = cls(ctx.socket).auto_update()
    obj.obj("x.obj").obj("y.obj")
    twin = obj.clone()
    assert [list(e.filepath) for e in engine_log()] == [
        [], [os.path.abspath("x.obj")], [os.path.abspath("y.obj")]]
    assert twin._auto_update


def test_clone_shares_the_envelope_under_a_new_name(ctx, engine_log):
    d = DotCloud(ctx.socket)
    old = d.get_name()
    c = d.clone()
    assert type(c) is DotCloud and c is not d and c.proto is d.proto
    assert c.get_name() != old and d.get_name() == old
    assert d.proto.name == c.get_name()
    c.point_size(2.0)
    d.update()
    env = engine_log()[-1]
    assert (env.id, env.name, env.dotcloud.point_size.value) == (d.proto.id, c.get_name(), 2.0)
    assert not d.proto.dotcloud.HasField("point_size")
    assert engine_log() == [env]  # the clone itself sent nothing
