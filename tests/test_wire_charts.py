"""Schema and encoding of the chart and geometry wire modules.

metric_wire, cubechart_wire, dotcloud_wire, mesh_wire, pie_wire, dial_wire.
"""
import importlib
import subprocess
import sys

import pytest
from google.protobuf import descriptor_pb2, symbol_database, wrappers_pb2
from google.protobuf.descriptor import FieldDescriptor as FD

from kolvek.proto import types_wire
from wire_rules import packed_on_the_wire, repeated, required

FLOAT, BOOL, STRING, MESSAGE = FD.TYPE_FLOAT, FD.TYPE_BOOL, FD.TYPE_STRING, FD.TYPE_MESSAGE
ONE, MANY = "singular", "repeated"
WRAPPERS = "google/protobuf/wrappers.proto"
TYPES = "kolvek/proto/types.proto"

VEC3, VEC4 = types_wire._VEC3, types_wire._VEC4
FLOATV, STRINGV, BOOLV = wrappers_pb2._FLOATVALUE, wrappers_pb2._STRINGVALUE, wrappers_pb2._BOOLVALUE

# module -> (imports in order, {message path: [(field, number, type, label, message type)]}),
# messages and fields in declaration order.  A message type given as a string
# names a descriptor of the same module.
SCHEMA = {
    "metric": ([TYPES], {
        "Color": [
            ("vector", 1, MESSAGE, ONE, VEC3),
            ("random_color", 2, BOOL, ONE, None),
        ],
        "Metric_Proto": [
            ("points_x", 1, FLOAT, MANY, None),
            ("points_y", 2, FLOAT, MANY, None),
            ("points_z", 3, FLOAT, MANY, None),
            ("label", 4, STRING, ONE, None),
            ("color", 5, MESSAGE, ONE, "Color"),
            ("attributes", 6, STRING, MANY, None),
        ],
        "Metric": [],
    }),
    "cubechart": ([WRAPPERS, TYPES], {
        "CubeChart": [
            ("points_X", 1, FLOAT, MANY, None),
            ("points_Y", 2, FLOAT, MANY, None),
            ("points_Z", 3, FLOAT, MANY, None),
            ("scale", 4, MESSAGE, ONE, VEC3),
            ("wireframe", 5, BOOL, ONE, None),
            ("as_surface", 6, BOOL, ONE, None),
            ("append", 7, MESSAGE, ONE, BOOLV),
        ],
    }),
    "dotcloud": ([WRAPPERS], {
        "DotCloud": [
            ("elevation_texture", 1, MESSAGE, ONE, STRINGV),
            ("particle_texture", 2, MESSAGE, ONE, STRINGV),
            ("point_is_circle", 3, MESSAGE, ONE, FLOATV),
            ("point_is_deep", 4, MESSAGE, ONE, FLOATV),
            ("point_size", 5, MESSAGE, ONE, FLOATV),
        ],
    }),
    "mesh": ([WRAPPERS, TYPES], {
        "Mesh": [
            ("highlight", 1, MESSAGE, ONE, VEC4),
            ("transparency", 2, MESSAGE, ONE, FLOATV),
            ("backface_culling", 3, MESSAGE, ONE, FLOATV),
            ("wireframe", 4, MESSAGE, ONE, FLOATV),
        ],
    }),
    "pie": ([], {
        "Pie": [("pielabels", 1, MESSAGE, MANY, "Pie.PielabelsEntry")],
        "Pie.PielabelsEntry": [
            ("key", 1, STRING, ONE, None),
            ("value", 2, FLOAT, ONE, None),
        ],
    }),
    "dial": ([], {
        "Dial": [
            ("max_value", 1, FLOAT, ONE, None),
            ("current_value", 2, FLOAT, ONE, None),
        ],
    }),
}


def wire(name):
    return importlib.import_module(f"kolvek.proto.{name}_wire")


def descriptor_var(path):
    return "_" + path.replace(".", "_").upper()


def message_class(mod, path):
    cls = mod
    for part in path.split("."):
        cls = getattr(cls, part)
    return cls


@pytest.mark.parametrize("name", SCHEMA)
def test_file(name):
    imports, messages = SCHEMA[name]
    mod = wire(name)
    fd = mod.DESCRIPTOR
    assert fd.name == f"kolvek/proto/{name}.proto"
    assert fd.package == "kolvek"
    assert [d.name for d in fd.dependencies] == imports
    for dep, path in zip(fd.dependencies, imports):
        expected = wrappers_pb2 if path == WRAPPERS else types_wire
        assert dep is expected.DESCRIPTOR
    top = [p for p in messages if "." not in p]
    assert list(fd.message_types_by_name) == top

    proto = descriptor_pb2.FileDescriptorProto.FromString(fd.serialized_pb)
    assert proto.syntax == "proto3"
    assert list(proto.dependency) == imports
    assert not proto.HasField("options")
    assert not (proto.enum_type or proto.service or proto.extension)
    # Repeated floats rely on proto3's default packing, not on an option.
    for msg in proto.message_type:
        for f in msg.field:
            assert not f.HasField("options")

    for attr, runtime in [("_descriptor", "descriptor"), ("_message", "message"),
                          ("_reflection", "reflection"), ("_symbol_database", "symbol_database")]:
        assert getattr(mod, attr) is importlib.import_module(f"google.protobuf.{runtime}")
    assert mod._sym_db is symbol_database.Default()
    if TYPES in imports:
        assert mod.kolvek_dot_proto_dot_types__wire is types_wire
    if WRAPPERS in imports:
        assert mod.google_dot_protobuf_dot_wrappers__pb2 is wrappers_pb2


MESSAGES = [(name, path) for name, (_, msgs) in SCHEMA.items() for path in msgs]


@pytest.mark.parametrize("name,path", MESSAGES)
def test_message(name, path):
    mod = wire(name)
    fields = SCHEMA[name][1][path]
    desc = getattr(mod, descriptor_var(path))
    cls = message_class(mod, path)
    is_entry = path.endswith("Entry")

    assert desc.full_name == f"kolvek.{path}"
    assert desc.file is mod.DESCRIPTOR
    assert cls.DESCRIPTOR is desc
    assert cls.__module__ == f"kolvek.proto.{name}_wire"
    assert symbol_database.Default().GetSymbol(desc.full_name) is cls
    assert desc.GetOptions().map_entry is is_entry
    assert not (desc.oneofs or desc.enum_types or desc.extensions or desc.extension_ranges)
    assert not desc.is_extendable
    if "." in path:
        assert desc.containing_type is getattr(mod, descriptor_var(path.rsplit(".", 1)[0]))
    else:
        assert desc.containing_type is None
    nested = [p for p in SCHEMA[name][1] if p.startswith(path + ".")]
    assert [n.full_name for n in desc.nested_types] == [f"kolvek.{p}" for p in nested]

    assert [f.name for f in desc.fields] == [f[0] for f in fields]
    for index, (fname, number, ftype, label, mtype) in enumerate(fields):
        f = desc.fields_by_name[fname]
        assert f.full_name == f"kolvek.{path}.{fname}"
        assert (f.index, f.number, f.type) == (index, number, ftype)
        assert repeated(f) is (label == MANY)
        assert not required(f)
        assert f.containing_type is desc
        assert not f.has_options
        if isinstance(mtype, str):
            mtype = getattr(mod, descriptor_var(mtype))
        assert f.message_type is mtype
        if ftype == FLOAT and label == MANY:
            assert packed_on_the_wire(cls, f)
    # The names are case-sensitive parts of the schema.
    if path in ("Metric_Proto", "CubeChart"):
        other = "points_X" if path == "Metric_Proto" else "points_x"
        with pytest.raises(AttributeError):
            setattr(cls(), other, [1.0])


def _metric(**kw):
    m = wire("metric").Metric_Proto()
    for k, v in kw.items():
        if k == "rgb":
            m.color.vector.x, m.color.vector.y, m.color.vector.z = v
        elif k == "random_color":
            m.color.random_color = v
        else:
            getattr(m, k).extend(v)
    return m


def _cube(append=None, **kw):
    c = wire("cubechart").CubeChart(**kw)
    if append is not None:
        c.append.value = append
    return c


def _dotcloud(**kw):
    d = wire("dotcloud").DotCloud()
    for k, v in kw.items():
        getattr(d, k).value = v
    return d


def _mesh(highlight=None, **kw):
    m = wire("mesh").Mesh()
    if highlight is not None:
        m.highlight.x, m.highlight.y, m.highlight.z, m.highlight.w = highlight
    for k, v in kw.items():
        getattr(m, k).value = v
    return m


def _pie(*pairs):
    p = wire("pie").Pie()
    for k, v in pairs:
        p.pielabels[k] = v
    return p


def _dial(**kw):
    d = wire("dial").Dial()
    for k, v in kw.items():
        setattr(d, k, v)
    return d


ENCODINGS = [
    ("empty Metric", lambda: wire("metric").Metric(), ""),
    ("empty Metric_Proto", _metric, ""),
    ("empty CubeChart", _cube, ""),
    ("packed points_x", lambda: _metric(points_x=[1.0, 2.0]), "0A08 0000803F 00000040"),
    ("uncoloured series", lambda: _metric(random_color=True), "2A02 1001"),
    ("coloured series", lambda: _metric(rgb=(0.8, 0.0, 0.8)), "2A0C 0A0A 0DCDCC4C3F 1DCDCC4C3F"),
    ("black series", lambda: _metric(rgb=(0, 0, 0)), "2A02 0A00"),
    ("attribute tags, one record each", lambda: _metric(attributes=["a", ""]), "3201 61 3200"),
    ("append false", lambda: _cube(append=False), "3A00"),
    ("append true", lambda: _cube(append=True), "3A02 0801"),
    ("wireframe true", lambda: _cube(wireframe=True), "2801"),
    ("as_surface true", lambda: _cube(as_surface=True), "3001"),
    ("switches false", lambda: _cube(wireframe=False, as_surface=False), ""),
    ("points_X", lambda: _cube(points_X=[1.0]), "0A04 0000803F"),
    ("point_is_circle false", lambda: _dotcloud(point_is_circle=0.0), "1A00"),
    ("point_is_circle true", lambda: _dotcloud(point_is_circle=1.0), "1A05 0D0000803F"),
    ("point_size 0.1", lambda: _dotcloud(point_size=0.1), "2A05 0DCDCCCC3D"),
    ("empty texture", lambda: _dotcloud(elevation_texture=""), "0A00"),
    ("particle texture", lambda: _dotcloud(particle_texture="p"), "1203 0A0170"),
    ("highlight", lambda: _mesh(highlight=(1, 0, 0, 0.5)), "0A0A 0D0000803F 250000003F"),
    ("zero highlight", lambda: _mesh(highlight=(0, 0, 0, 0)), "0A00"),
    ("transparency", lambda: _mesh(transparency=0.5), "1205 0D0000003F"),
    ("culling and wireframe off", lambda: _mesh(backface_culling=0.0, wireframe=0.0), "1A00 2200"),
    ("pie pair", lambda: _pie(("a", 1.0)), "0A08 0A0161 150000803F"),
    ("pie label repeated", lambda: _pie(("a", 2.0), ("a", 1.0)), "0A08 0A0161 150000803F"),
    ("pie empty label, int value", lambda: _pie(("", 1)), "0A07 0A00 150000803F"),
    ("dial", lambda: _dial(max_value=100, current_value=42.5), "0D0000C842 1500002A42"),
    ("dial zeros", lambda: _dial(max_value=0.0, current_value=0.0), ""),
]


@pytest.mark.parametrize("build,expected", [c[1:] for c in ENCODINGS], ids=[c[0] for c in ENCODINGS])
def test_encoding(build, expected):
    msg = build()
    data = msg.SerializeToString()
    assert data.hex().upper() == expected.replace(" ", "")
    assert type(msg).FromString(data) == msg


def test_decoded_values():
    # Doubles travel as the nearest single-precision value.
    m = wire("metric").Metric_Proto.FromString(bytes.fromhex("2A0C0A0A0DCDCC4C3F1DCDCC4C3F"))
    assert m.color.vector.x == pytest.approx(0.800000011920929, abs=0)
    assert m.color.HasField("vector") and not m.color.random_color
    pie = wire("pie").Pie.FromString(bytes.fromhex("0A080A0161150000803F" "0A00"))
    assert dict(pie.pielabels) == {"a": 1.0, "": 0.0}
    assert type(pie.pielabels["a"]) is float
    c = wire("cubechart").CubeChart.FromString(b"")
    assert not c.HasField("scale") and (c.scale.x, c.scale.y, c.scale.z) == (0, 0, 0)
    assert not c.HasField("append")


@pytest.mark.parametrize("assign,error", [
    (lambda: setattr(wire("dial").Dial(), "max_value", None), TypeError),
    (lambda: setattr(_dotcloud().point_size, "value", "1"), TypeError),
    (lambda: _metric().points_x.append("1"), TypeError),
    (lambda: setattr(_metric(), "label", 3), TypeError),
    (lambda: _pie((1, 1.0)), TypeError),
    (lambda: setattr(_metric().color, "vector", types_wire.Vec3()), AttributeError),
    (lambda: setattr(_cube(), "append", wrappers_pb2.BoolValue()), AttributeError),
])
def test_wrong_values_refused(assign, error):
    with pytest.raises(error):
        assign()


def test_envelope_carries_empty_member():
    kobj_wire = pytest.importorskip("kolvek.proto.kobj_wire")
    env = kobj_wire.Kobj()
    env.dial.max_value = 0.0
    assert env.SerializeToString() == bytes.fromhex("820100")
    assert env.dial.DESCRIPTOR is wire("dial")._DIAL


@pytest.mark.parametrize("name,loaded", [
    ("cubechart", ["google.protobuf.wrappers_pb2", "kolvek.proto.types_wire"]),
    ("mesh", ["google.protobuf.wrappers_pb2", "kolvek.proto.types_wire"]),
    ("metric", ["kolvek.proto.types_wire"]),
    ("dotcloud", ["google.protobuf.wrappers_pb2"]),
])
def test_fresh_load_brings_dependencies(name, loaded):
    code = (
        "import sys\n"
        f"import kolvek.proto.{name}_wire\n"
        f"print(all(m in sys.modules for m in {loaded!r}))\n"
    )
    out = subprocess.run([sys.executable, "-W", "error", "-c", code],
                         capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True", out.stderr
