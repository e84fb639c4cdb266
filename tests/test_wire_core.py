"""Core wire schema: descriptors, module-level names and byte-exact encodings.

The schema tables below are the wire contract with the engine (and with
snapshot files on disk); a change here is a format change.
"""
import copy
import importlib
import struct

import pytest
from google.protobuf import descriptor as pb_descriptor
from google.protobuf import descriptor_pb2
from google.protobuf import message as pb_message
from google.protobuf import reflection as pb_reflection
from google.protobuf import symbol_database as pb_symbol_database
from google.protobuf import wrappers_pb2
from google.protobuf.internal import enum_type_wrapper

from wire_rules import repeated
from kolvek.proto import (debug_wire, dictionary_wire, image_wire, kobj_wire,
                          numpy_wire, opcode_wire, types_wire)

FD = pb_descriptor.FieldDescriptor

# kind -> (type, cpp_type, default value); repeated fields default to [].
KINDS = {
    "float": (FD.TYPE_FLOAT, FD.CPPTYPE_FLOAT, 0.0),
    "uint64": (FD.TYPE_UINT64, FD.CPPTYPE_UINT64, 0),
    "bool": (FD.TYPE_BOOL, FD.CPPTYPE_BOOL, False),
    "string": (FD.TYPE_STRING, FD.CPPTYPE_STRING, ""),
    "bytes": (FD.TYPE_BYTES, FD.CPPTYPE_STRING, b""),
    "message": (FD.TYPE_MESSAGE, FD.CPPTYPE_MESSAGE, None),
    "enum": (FD.TYPE_ENUM, FD.CPPTYPE_ENUM, 0),
}
OPT, REP = 1, 3

KOBJ_IMPORTS = [
    "google/protobuf/wrappers.proto",
    "kolvek/proto/types.proto",
    "kolvek/proto/opcode.proto",
    "kolvek/proto/numpy.proto",
    "kolvek/proto/image.proto",
    "kolvek/proto/onnx.proto",
    "kolvek/proto/debug.proto",
    "kolvek/proto/text.proto",
    "kolvek/proto/oldchart.proto",
    "kolvek/proto/cubechart.proto",
    "kolvek/proto/pie.proto",
    "kolvek/proto/dial.proto",
    "kolvek/proto/load.proto",
    "kolvek/proto/mesh.proto",
    "kolvek/proto/form.proto",
    "kolvek/proto/dotcloud.proto",
    "kolvek/proto/table.proto",
    "kolvek/proto/chart.proto",
    "kolvek/proto/wipescene.proto",
    "kolvek/proto/shutwindow.proto",
    "kolvek/proto/panel.proto",
]

# Members of Kobj.data in declaration order: (name, number, message, module).
KOBJ_MEMBERS = [
    ("numpy", 9, "Numpy", "numpy_wire"),
    ("image", 10, "Image", "image_wire"),
    ("onnx", 11, "Onnx", "onnx_wire"),
    ("text", 12, "Text", "text_wire"),
    ("chart", 13, "Chart", "chart_wire"),
    ("cubechart", 14, "CubeChart", "cubechart_wire"),
    ("pie", 15, "Pie", "pie_wire"),
    ("dial", 16, "Dial", "dial_wire"),
    ("load", 17, "Load", "load_wire"),
    ("mesh", 18, "Mesh", "mesh_wire"),
    ("form", 19, "Form", "form_wire"),
    ("dotcloud", 20, "DotCloud", "dotcloud_wire"),
    ("table", 21, "Table", "table_wire"),
    ("panel", 22, "Panel", "panel_wire"),
    ("wipescene", 23, "WipeScene", "wipescene_wire"),
    ("oldchart", 24, "OldChart", "oldchart_wire"),
    ("shutwindow", 26, "ShutWindow", "shutwindow_wire"),
]

# (module, message path, fields in declaration order); a field is
# (name, number, kind, label, referenced type's full name or None).
MESSAGES = [
    ("types_wire", "Vec4", [
        ("x", 1, "float", OPT, None), ("y", 2, "float", OPT, None),
        ("z", 3, "float", OPT, None), ("w", 4, "float", OPT, None)]),
    ("types_wire", "Vec3", [
        ("x", 1, "float", OPT, None), ("y", 2, "float", OPT, None),
        ("z", 3, "float", OPT, None)]),
    ("debug_wire", "Debug", [
        ("id", 1, "uint64", OPT, None), ("type", 2, "string", OPT, None),
        ("opcode", 3, "enum", OPT, "kolvek.Opcode"),
        ("debug_array", 4, "bytes", REP, None)]),
    ("numpy_wire", "Numpy", [
        ("np_array", 1, "bytes", REP, None), ("visualize", 2, "bool", OPT, None),
        ("read_as_1d", 3, "bool", OPT, None)]),
    ("image_wire", "Image", [
        ("np_array", 1, "bytes", REP, None),
        ("highlight", 2, "message", OPT, "kolvek.Vec4")]),
    ("dictionary_wire", "Dictionary", [
        ("key", 1, "string", REP, None),
        ("np_array", 2, "message", REP, "kolvek.Numpy")]),
    ("kobj_wire", "Kobj.TransformationEntry", [
        ("key", 1, "string", OPT, None),
        ("value", 2, "message", OPT, "kolvek.Vec4")]),
    ("kobj_wire", "Kobj", [
        ("id", 1, "uint64", OPT, None), ("type", 2, "string", OPT, None),
        ("opcode", 3, "enum", OPT, "kolvek.Opcode"), ("name", 4, "string", OPT, None),
        ("transformation", 5, "message", REP, "kolvek.Kobj.TransformationEntry"),
        ("debug", 6, "message", OPT, "kolvek.Debug"),
        ("filepath", 7, "string", REP, None),
        ("panel_id", 8, "message", OPT, "google.protobuf.UInt64Value"),
        ("to_panel", 25, "string", OPT, None),
    ] + [(name, number, "message", OPT, "kolvek." + msg)
         for name, number, msg, _ in KOBJ_MEMBERS]),
    # Payloads whose content the engine and we agree on (field numbers are ours).
    ("onnx_wire", "Onnx", [
        ("onnx_filepath", 1, "string", OPT, None), ("onnx_bytes", 2, "bytes", OPT, None),
        ("numpy_filepath", 3, "string", OPT, None), ("np_bytes", 4, "bytes", OPT, None),
        ("dict_inputs", 5, "message", OPT, "kolvek.Dictionary"),
        ("numpy_filepaths", 6, "string", REP, None),
        ("xai_dict", 7, "message", REP, "kolvek.Xai_dict"),
        ("visualize_inputs", 8, "bool", OPT, None), ("execute_model", 9, "bool", OPT, None),
        ("hierarchical_layout", 10, "bool", OPT, None),
        ("set_output_toggle", 11, "bool", OPT, None),
        ("use_deprecated", 12, "bool", OPT, None), ("disable_gpu", 13, "bool", OPT, None),
        ("verbosity", 14, "string", OPT, None)]),
    ("onnx_wire", "Xai_dict", [
        ("node_name", 1, "string", OPT, None), ("type", 2, "string", OPT, None),
        ("preview_data", 3, "bytes", OPT, None)]),
    ("load_wire", "Load", [("load_tag", 1, "string", REP, None)]),
    ("table_wire", "Table", [
        ("names", 1, "string", REP, None), ("ids", 2, "uint64", REP, None),
        ("types", 3, "string", REP, None)]),
    ("shutwindow_wire", "ShutWindow", [("close", 1, "bool", OPT, None)]),
]

# module -> (file name, imports in order, top-level messages in order, enums)
FILES = {
    "types_wire": ("kolvek/proto/types.proto", [], ["Vec4", "Vec3"], []),
    "opcode_wire": ("kolvek/proto/opcode.proto", [], [], ["Opcode"]),
    "debug_wire": ("kolvek/proto/debug.proto", ["kolvek/proto/opcode.proto"], ["Debug"], []),
    "numpy_wire": ("kolvek/proto/numpy.proto", [], ["Numpy"], []),
    "image_wire": ("kolvek/proto/image.proto", ["kolvek/proto/types.proto"], ["Image"], []),
    "dictionary_wire": ("kolvek/proto/dictionary.proto", ["kolvek/proto/numpy.proto"],
                        ["Dictionary"], []),
    "kobj_wire": ("kolvek/proto/kobj.proto", KOBJ_IMPORTS, ["Kobj"], []),
    "onnx_wire": ("kolvek/proto/onnx.proto", ["kolvek/proto/dictionary.proto"],
                  ["Onnx", "Xai_dict"], []),
    "load_wire": ("kolvek/proto/load.proto", [], ["Load"], []),
    "table_wire": ("kolvek/proto/table.proto", [], ["Table"], []),
    "shutwindow_wire": ("kolvek/proto/shutwindow.proto", [], ["ShutWindow"], []),
}

OPCODES = [("DEFAULT", 0), ("STOP", 1), ("REMOVE", 2), ("CLONE", 3), ("FORWARD", 4),
           ("RETURN", 5)]


def wire(module):
    return importlib.import_module("kolvek.proto." + module)


def module_of_file(filename):
    if filename == "google/protobuf/wrappers.proto":
        return wrappers_pb2
    assert filename.startswith("kolvek/proto/") and filename.endswith(".proto")
    return wire(filename[len("kolvek/proto/"):-len(".proto")] + "_wire")


def descriptor_variable(full_name):
    """The module-level descriptor variable that owns a full type name."""
    if full_name == "google.protobuf.UInt64Value":
        return wrappers_pb2._UINT64VALUE
    path = full_name[len("kolvek."):].split(".")
    module = {"Vec4": "types_wire", "Opcode": "opcode_wire", "Xai_dict": "onnx_wire"}.get(
        path[0], None)
    if module is None:
        module = next((m for _, _, msg, m in KOBJ_MEMBERS if msg == path[0]), None)
    if module is None:
        module = path[0].lower() + "_wire"
    return getattr(wire(module), "_" + "_".join(p.upper() for p in path))


def field_protos(desc):
    proto = descriptor_pb2.DescriptorProto()
    desc.CopyToProto(proto)
    return proto.field


@pytest.mark.parametrize("module,path,fields", MESSAGES, ids=[m[1] for m in MESSAGES])
def test_message_fields(module, path, fields):
    mod = wire(module)
    desc = getattr(mod, "_" + "_".join(p.upper() for p in path.split(".")))
    assert desc.full_name == "kolvek." + path
    assert desc.name == path.split(".")[-1]
    assert desc.file is mod.DESCRIPTOR
    assert [f.name for f in desc.fields] == [f[0] for f in fields]
    protos = field_protos(desc)
    for index, (name, number, kind, label, ref) in enumerate(fields):
        fd = desc.fields_by_name[name]
        ftype, cpp_type, default = KINDS[kind]
        assert (fd.index, fd.number, fd.type, fd.cpp_type) == (index, number, ftype, cpp_type), name
        assert fd.full_name == f"kolvek.{path}.{name}"
        assert fd.containing_type is desc
        assert protos[index].label == label and repeated(fd) == (label == REP), name
        assert not fd.has_default_value
        if label == REP:
            assert fd.default_value == []
        elif kind != "message":
            assert fd.default_value == default and type(fd.default_value) is type(default), name
        # Types are bound to the very descriptor object of the declaring module.
        if kind == "message":
            assert fd.message_type is descriptor_variable(ref), name
            assert fd.enum_type is None
        elif kind == "enum":
            assert fd.enum_type is descriptor_variable(ref), name
            assert fd.message_type is None
        else:
            assert fd.message_type is None and fd.enum_type is None


@pytest.mark.parametrize("module", sorted(FILES))
def test_file_descriptor_and_module_names(module):
    mod = wire(module)
    filename, imports, messages, enums = FILES[module]
    fdesc = mod.DESCRIPTOR
    assert isinstance(fdesc, pb_descriptor.FileDescriptor)
    assert (fdesc.name, fdesc.package) == (filename, "kolvek")
    assert [d.name for d in fdesc.dependencies] == imports
    for dep in fdesc.dependencies:
        assert dep is module_of_file(dep.name).DESCRIPTOR
    assert list(fdesc.message_types_by_name) == messages
    assert list(fdesc.enum_types_by_name) == enums

    # The serialized file: canonical encoding, proto3, no options, no json names.
    proto = descriptor_pb2.FileDescriptorProto.FromString(fdesc.serialized_pb)
    assert proto.SerializeToString() == fdesc.serialized_pb
    assert (proto.name, proto.package, proto.syntax) == (filename, "kolvek", "proto3")
    assert list(proto.dependency) == imports
    assert not proto.HasField("options") and not proto.service and not proto.extension
    assert [m.name for m in proto.message_type] == messages
    assert not any(f.HasField("json_name") for m in proto.message_type for f in m.field)

    # Runtime facilities every wire module binds.
    assert mod._descriptor is pb_descriptor
    assert mod._message is pb_message
    assert mod._reflection is pb_reflection
    assert mod._symbol_database is pb_symbol_database
    assert mod._sym_db is pb_symbol_database.Default()
    assert hasattr(mod, "enum_type_wrapper") == (module == "opcode_wire")
    assert mod._sym_db.pool.FindFileByName(filename) is fdesc

    for name in messages:
        desc = getattr(mod, "_" + name.upper())
        cls = getattr(mod, name)
        assert fdesc.message_types_by_name[name] is desc
        assert cls.DESCRIPTOR is desc
        assert issubclass(cls, pb_message.Message)
        assert cls.__module__ == "kolvek.proto." + module
        assert mod._sym_db.GetSymbol(desc.full_name) is cls
        for nested in desc.nested_types:
            nested_cls = getattr(cls, nested.name)
            assert nested_cls.DESCRIPTOR is nested
            assert nested_cls.__module__ == "kolvek.proto." + module
            assert getattr(mod, f"_{name.upper()}_{nested.name.upper()}") is nested
            assert not hasattr(mod, nested.name)
            assert mod._sym_db.GetSymbol(nested.full_name) is nested_cls


def test_no_compiler_named_module_of_ours():
    for module in FILES:
        name = "kolvek.proto." + module[:-len("_wire")] + "_pb2"
        assert importlib.util.find_spec(name) is None, name


def test_opcode_enumeration():
    enum = opcode_wire._OPCODE
    assert enum.full_name == "kolvek.Opcode" and enum.file is opcode_wire.DESCRIPTOR
    assert [(v.name, v.number, v.index) for v in enum.values] == [
        (n, v, v) for n, v in OPCODES]
    assert isinstance(opcode_wire.Opcode, enum_type_wrapper.EnumTypeWrapper)
    assert opcode_wire.Opcode.DESCRIPTOR is enum
    for name, number in OPCODES:
        value = getattr(opcode_wire, name)
        assert type(value) is int and value == number
        assert opcode_wire.Opcode.Value(name) == number
        assert opcode_wire.Opcode.Name(number) == name
    assert opcode_wire.Opcode.keys() == [n for n, _ in OPCODES]
    assert opcode_wire.Opcode.values() == [v for _, v in OPCODES]
    # The enumeration module makes no message class.
    assert not opcode_wire.DESCRIPTOR.message_types_by_name
    assert not [v for v in vars(opcode_wire).values()
                if isinstance(v, type) and issubclass(v, pb_message.Message)]
    assert opcode_wire._sym_db.pool.FindEnumTypeByName("kolvek.Opcode") is enum
    # One enumeration object behind both opcode fields.
    assert debug_wire._DEBUG.fields_by_name["opcode"].enum_type is enum
    assert kobj_wire._KOBJ.fields_by_name["opcode"].enum_type is enum


def test_envelope_descriptor():
    kobj = kobj_wire._KOBJ
    entry = kobj_wire._KOBJ_TRANSFORMATIONENTRY
    assert list(kobj.nested_types) == [entry]
    assert entry.containing_type is kobj and kobj.containing_type is None
    assert entry.GetOptions().map_entry and not kobj.GetOptions().map_entry
    assert kobj.fields_by_name["transformation"].message_type is entry
    assert not kobj.enum_types and not kobj.extensions and not kobj.extension_ranges
    assert not kobj.is_extendable and not kobj.has_options
    assert len(kobj.fields) == 26
    assert (kobj.fields_by_name["to_panel"].index, kobj.fields_by_name["to_panel"].number) == (8, 25)

    assert [o.name for o in kobj.oneofs] == ["data"]
    data = kobj.oneofs_by_name["data"]
    assert (data.full_name, data.index, data.containing_type) == ("kolvek.Kobj.data", 0, kobj)
    assert [f.name for f in data.fields] == [m[0] for m in KOBJ_MEMBERS]
    for index, (name, number, message, module) in enumerate(KOBJ_MEMBERS, start=9):
        fd = kobj.fields_by_name[name]
        assert (fd.index, fd.number) == (index, number)
        assert fd.containing_oneof is data
        assert fd.message_type is getattr(wire(module), "_" + message.upper())
        assert fd.message_type.full_name == "kolvek." + message
    for fd in kobj.fields[:9]:
        assert fd.containing_oneof is None


# ---- encodings -------------------------------------------------------------

def vec4(x=0, y=0, z=0, w=0):
    v = types_wire.Vec4()
    v.x, v.y, v.z, v.w = x, y, z, w
    return v


def vec3(x=0, y=0, z=0):
    v = types_wire.Vec3()
    v.x, v.y, v.z = x, y, z
    return v


def _image_elements():
    m = image_wire.Image()
    m.np_array.extend([b"\x01\x02\x03", b""])
    return m


def _image_highlight(*components):
    m = image_wire.Image()
    m.highlight.CopyFrom(vec4(*components))
    return m


def _debug_array():
    m = debug_wire.Debug()
    m.debug_array.extend([b"ab", b"", b"c"])
    return m


def _numpy(arrays=(), visualize=False, read_as_1d=False):
    m = numpy_wire.Numpy()
    m.np_array.extend(arrays)
    m.visualize, m.read_as_1d = visualize, read_as_1d
    return m


def _dictionary():
    d = dictionary_wire.Dictionary()
    for key, payload in (("a", b"\x01"), ("b", b"\x02")):
        d.key.append(key)
        d.np_array.append(_numpy([payload]))
    return d


def _envelope(**kw):
    return kobj_wire.Kobj(**kw)


def _with_transform(key, vector):
    e = kobj_wire.Kobj()
    e.transformation[key].CopyFrom(vector)
    return e


def _with_panel_id(value):
    e = kobj_wire.Kobj()
    e.panel_id.value = value
    return e


ENCODINGS = [
    ("empty Vec4", lambda: types_wire.Vec4(), ""),
    ("empty Vec3", lambda: types_wire.Vec3(), ""),
    ("Vec3 (1, 0, 0.5)", lambda: vec3(1, 0, 0.5), "0d0000803f 1d0000003f"),
    ("quaternion (0, 0, 0, 1)", lambda: vec4(0, 0, 0, 1), "250000803f"),
    ("scale (0.25, 0.25, 0)", lambda: vec4(0.25, 0.25, 0), "0d0000803e 150000803e"),
    ("Vec4 all components", lambda: vec4(1, 2, 3, 4),
     "0d0000803f 1500000040 1d00004040 2500008040"),
    ("Vec4 with w 0 equals Vec3", lambda: vec4(1, -2, 0.5), "0d0000803f 15000000c0 1d0000003f"),
    ("colour component 255 unclamped", lambda: vec3(255, 0, 0), "0d00007f43"),
    ("empty Debug", lambda: debug_wire.Debug(), ""),
    ("Debug header", lambda: debug_wire.Debug(id=7, type="debug", opcode=opcode_wire.STOP),
     "0807 1205 6465627567 1801"),
    ("Debug array keeps empty elements", _debug_array, "22026162 2200 220163"),
    ("empty Numpy", lambda: numpy_wire.Numpy(), ""),
    ("Numpy visualize only", lambda: _numpy(visualize=True), "1001"),
    ("Numpy read_as_1d only", lambda: _numpy(read_as_1d=True), "1801"),
    ("Numpy three arrays in order", lambda: _numpy([b"\x01", b"\x02\x03", b""], True, True),
     "0a0101 0a020203 0a00 1001 1801"),
    ("Dictionary keys before arrays", _dictionary,
     "0a0161 0a0162 1203 0a0101 1203 0a0102"),
    ("empty Image", lambda: image_wire.Image(), ""),
    ("Image elements, empty one kept", _image_elements, "0a03010203 0a00"),
    ("Image zero highlight present", lambda: _image_highlight(0, 0, 0, 0), "1200"),
    ("Image highlight (1, 0, 0, 1)", lambda: _image_highlight(1, 0, 0, 1),
     "120a 0d0000803f 250000803f"),
    ("new envelope: id, type, name only",
     lambda: _envelope(id=7, type="Dial", name="n", opcode=opcode_wire.DEFAULT, to_panel=""),
     "0807 1204 4469616c 2201 6e"),
    ("envelope opcode REMOVE", lambda: _envelope(opcode=opcode_wire.REMOVE), "1802"),
    ("panel_id 0 is present", lambda: _with_panel_id(0), "4200"),
    ("panel_id 5", lambda: _with_panel_id(5), "4202 0805"),
    ("transform entry with zero vector keeps key", lambda: _with_transform("rotation", vec4()),
     "2a0c 0a08 726f746174696f6e 1200"),
    ("transform entry position (1, 2, 3, 0)", lambda: _with_transform("position", vec4(1, 2, 3)),
     "2a1b 0a08 706f736974696f6e 120f 0d0000803f 1500000040 1d00004040"),
    ("to_panel is field 25", lambda: _envelope(to_panel="p"), "ca0101 70"),
    ("filepath order, duplicates kept", lambda: _envelope(filepath=["/a", "/b", "/a"]),
     "3a022f61 3a022f62 3a022f61"),
]


@pytest.mark.parametrize("build,expected", [e[1:] for e in ENCODINGS],
                         ids=[e[0] for e in ENCODINGS])
def test_encoding(build, expected):
    message = build()
    data = message.SerializeToString()
    assert data.hex() == expected.replace(" ", "")
    assert type(message).FromString(data) == message


def test_debug_and_envelope_share_header_bytes():
    for kw in ({"id": 12345, "type": "debug", "opcode": opcode_wire.STOP},
               {"id": 1, "type": "x"}, {}):
        assert debug_wire.Debug(**kw).SerializeToString() == kobj_wire.Kobj(
            **kw).SerializeToString()


@pytest.mark.parametrize("value,decoded", [
    (0.1, 0.10000000149011612),
    (-1.5708, -1.5707999467849731),
    (150 / 255, 0.5882353186607361),
    (0, 0.0),
    (1, 1.0),
])
def test_float32_rounding(value, decoded):
    v = types_wire.Vec4.FromString(vec4(x=value).SerializeToString())
    assert v.x == decoded and type(v.x) is float
    assert struct.pack("<f", value) == struct.pack("<f", decoded)


def test_decoding_absent_and_present():
    v = types_wire.Vec4.FromString(bytes.fromhex("250000803f"))
    assert (v.x, v.y, v.z, v.w) == (0.0, 0.0, 0.0, 1.0)
    scale = types_wire.Vec4.FromString(bytes.fromhex("0d0000803e150000803e"))
    assert scale.z == 0.0
    image = image_wire.Image.FromString(b"")
    assert list(image.np_array) == [] and not image.HasField("highlight")
    image = image_wire.Image.FromString(bytes.fromhex("1200"))
    assert image.HasField("highlight")
    image.ClearField("highlight")
    assert not image.HasField("highlight") and image.SerializeToString() == b""
    # Wrapper presence survives a round trip; an absent wrapper reads as 0.
    present = kobj_wire.Kobj.FromString(bytes.fromhex("4200"))
    absent = kobj_wire.Kobj.FromString(b"")
    assert present.HasField("panel_id") and present.panel_id.value == 0
    assert not absent.HasField("panel_id") and absent.panel_id.value == 0
    assert not absent.HasField("panel_id")
    entry = kobj_wire.Kobj.FromString(bytes.fromhex("2a0c0a08726f746174696f6e1200"))
    assert list(entry.transformation) == ["rotation"]
    assert entry.transformation["rotation"] == vec4()


def test_transform_map_entries():
    e = kobj_wire.Kobj()
    e.transformation["position"].CopyFrom(vec4(1, 2, 3))
    e.transformation["position"].CopyFrom(vec4(x=5))
    e.transformation["quaternion"].CopyFrom(vec4(0, 0, 0, 1))
    decoded = kobj_wire.Kobj.FromString(e.SerializeToString())
    assert dict(decoded.transformation) == {"position": vec4(x=5),
                                            "quaternion": vec4(0, 0, 0, 1)}
    # Reading a missing key creates the entry with a zero vector.
    assert e.transformation["scale"] == vec4() and "scale" in e.transformation
    e.ClearField("transformation")
    assert len(e.transformation) == 0 and e.SerializeToString() == b""


# ---- the oneof `data` -------------------------------------------------------

def _select(envelope, action):
    action(envelope)
    return envelope.WhichOneof("data")


@pytest.mark.parametrize("action,member,encoded", [
    (lambda e: setattr(e.dial, "max_value", 0), "dial", "820100"),
    (lambda e: e.dial.ClearField("max_value"), "dial", "820100"),
    (lambda e: setattr(e.numpy, "visualize", True), "numpy", "4a021001"),
    (lambda e: e.numpy.np_array.append(b""), "numpy", "4a020a00"),
    (lambda e: e.numpy.np_array.extend([]), "numpy", "4a00"),
    (lambda e: e.numpy.ClearField("np_array"), "numpy", "4a00"),
    (lambda e: setattr(e.panel, "name", ""), "panel", "b20100"),
    (lambda e: e.pie.pielabels.__getitem__("a"), "pie", None),
    (lambda e: setattr(e.form, "has_subform_data", False), "form", "9a0100"),
    (lambda e: e.load.load_tag.append("t"), "load", "8a0103 0a0174"),
    (lambda e: setattr(e.shutwindow, "close", True), "shutwindow", "d201020801"),
    (lambda e: e.table.names.append("obj"), "table", "aa0105 0a036f626a"),
    (lambda e: setattr(e.wipescene, "clear", False), "wipescene", "ba0100"),
    (lambda e: e.onnx.xai_dict.add(), "onnx", "5a023a00"),
])
def test_write_access_selects_member(action, member, encoded):
    e = kobj_wire.Kobj()
    assert e.WhichOneof("data") is None
    assert _select(e, action) == member
    assert e.HasField(member)
    data = e.SerializeToString()
    if encoded is not None:
        assert data.hex() == encoded.replace(" ", "")
    decoded = kobj_wire.Kobj.FromString(data)
    assert decoded.WhichOneof("data") == member and decoded == e


def test_reading_selects_nothing():
    e = kobj_wire.Kobj()
    assert e.dial.max_value == 0.0 and not e.panel.HasField("camera")
    assert e.form.type == "" and list(e.numpy.np_array) == []
    assert e.WhichOneof("data") is None and e.SerializeToString() == b""
    for name, *_ in KOBJ_MEMBERS:
        assert not e.HasField(name)


def test_member_switch_and_clear():
    e = kobj_wire.Kobj()
    e.numpy.np_array.append(b"\x93NUMPY")
    e.panel.name = "p"
    assert e.WhichOneof("data") == "panel"
    assert list(e.numpy.np_array) == []
    assert e.SerializeToString().hex() == "b20103" + "0a0170"
    # Clearing a member that is not selected changes nothing.
    e.ClearField("form")
    assert e.WhichOneof("data") == "panel" and e.panel.name == "p"
    e.ClearField("panel")
    assert e.WhichOneof("data") is None and e.SerializeToString() == b""


def test_clearing_inside_member_keeps_it_selected():
    e = kobj_wire.Kobj()
    e.dial.max_value, e.dial.current_value = 10, 3
    e.dial.ClearField("max_value")
    e.dial.ClearField("current_value")
    assert e.HasField("dial")
    decoded = kobj_wire.Kobj.FromString(e.SerializeToString())
    assert decoded.HasField("dial")
    assert (decoded.dial.max_value, decoded.dial.current_value) == (0.0, 0.0)


def test_decoding_selects_member_on_the_wire():
    # to_panel (25) is no member; shutwindow (26) is.
    e = kobj_wire.Kobj.FromString(bytes.fromhex("ca010178"))
    assert e.to_panel == "x" and e.WhichOneof("data") is None
    assert kobj_wire.Kobj.FromString(bytes.fromhex("d20100")).WhichOneof("data") == "shutwindow"
    # Several members on the wire: the last one read wins.
    e = kobj_wire.Kobj.FromString(bytes.fromhex("820100" + "9a01040a027070"))
    assert e.WhichOneof("data") == "form" and e.form.type == "pp"
    assert not e.HasField("dial")


def test_deep_copy_keeps_selected_member():
    e = kobj_wire.Kobj(id=3, type="Numpy", name="n")
    e.numpy.np_array.append(b"\x01")
    e.numpy.visualize = True
    e.panel_id.value = 9
    clone = copy.deepcopy(e)
    assert clone == e and clone.WhichOneof("data") == "numpy"
    e.numpy.ClearField("np_array")
    e.ClearField("panel_id")
    assert list(clone.numpy.np_array) == [b"\x01"] and clone.panel_id.value == 9


def test_form_reply_members_readable():
    reply = kobj_wire.Kobj(id=4, type="Form", name="f")
    reply.form.values.extend([1.5, 2.0])
    reply.form.words.append("w")
    reply.form.subforms.add().type = "child"
    reply.form.parent_name = "root"
    decoded = kobj_wire.Kobj.FromString(reply.SerializeToString())
    assert decoded.HasField("form") and decoded.id == 4
    assert list(decoded.form.values) == [1.5, 2.0] and list(decoded.form.words) == ["w"]
    assert decoded.form.subforms[0].type == "child" and decoded.form.parent_name == "root"
