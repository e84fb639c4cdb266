"""Schema, module frame and encodings of the interface and chart wire modules.

panel_wire, text_wire, form_wire, snapshot_wire, wipescene_wire,
oldchart_wire and chart_wire.
"""
import importlib
import json
import os
import shutil
import site
import subprocess
import sys

import pytest
from google.protobuf import descriptor_pb2, symbol_database, timestamp_pb2, wrappers_pb2
from google.protobuf.descriptor import FieldDescriptor as FD

import kolvek.proto
from wire_rules import repeated, required
from kolvek.proto import (chart_wire, form_wire, kobj_wire, oldchart_wire, panel_wire,
                          snapshot_wire, text_wire, wipescene_wire)

SCALARS = {
    "double": (FD.TYPE_DOUBLE, FD.CPPTYPE_DOUBLE, 0.0),
    "float": (FD.TYPE_FLOAT, FD.CPPTYPE_FLOAT, 0.0),
    "int32": (FD.TYPE_INT32, FD.CPPTYPE_INT32, 0),
    "bool": (FD.TYPE_BOOL, FD.CPPTYPE_BOOL, False),
    "string": (FD.TYPE_STRING, FD.CPPTYPE_STRING, ""),
}
REFS = {"wrappers": wrappers_pb2, "timestamp": timestamp_pb2}


def ref(name):
    """'types._VEC3' -> the descriptor variable of that wire (or runtime) module."""
    mod, var = name.split(".")
    module = REFS.get(mod) or importlib.import_module(f"kolvek.proto.{mod}_wire")
    return getattr(module, var)


# (module, descriptor variable, full name, oneofs, fields in declaration order).
# A field is (name, number, type) plus "rep" for repeated/map fields or the
# name of its oneof; a type with a dot names a message descriptor variable.
SCHEMA = [
    ("panel", "_CAMERA", "kolvek.Camera", [], [
        ("position", 1, "types._VEC3"),
        ("aim", 2, "types._VEC3"),
        ("zoom", 3, "wrappers._FLOATVALUE"),
    ]),
    ("panel", "_GRADIENT", "kolvek.Gradient", [], [
        ("top_left", 1, "types._VEC3"),
        ("top_right", 2, "types._VEC3"),
        ("bottom_left", 3, "types._VEC3"),
        ("bottom_right", 4, "types._VEC3"),
    ]),
    ("panel", "_PANEL", "kolvek.Panel", ["background"], [
        ("name", 1, "string"),
        ("width", 2, "wrappers._FLOATVALUE"),
        ("height", 3, "wrappers._FLOATVALUE"),
        ("screen_x", 4, "wrappers._FLOATVALUE"),
        ("screen_y", 5, "wrappers._FLOATVALUE"),
        ("navigation", 6, "wrappers._STRINGVALUE"),
        ("depth_priority", 7, "wrappers._FLOATVALUE"),
        ("dynamic", 8, "wrappers._BOOLVALUE"),
        ("border_thickness", 9, "wrappers._FLOATVALUE"),
        ("border_color", 10, "types._VEC3"),
        ("border_alpha", 11, "wrappers._FLOATVALUE"),
        ("light_intensity", 12, "wrappers._FLOATVALUE"),
        ("camera", 13, "panel._CAMERA"),
        ("movable", 14, "wrappers._BOOLVALUE"),
        ("resizable", 15, "wrappers._BOOLVALUE"),
        ("maximizable", 16, "wrappers._BOOLVALUE"),
        ("bg_color", 17, "types._VEC3", "background"),
        ("bg_image", 18, "wrappers._STRINGVALUE", "background"),
        ("bg_gradient", 19, "panel._GRADIENT", "background"),
        ("bg_removed", 20, "wrappers._BOOLVALUE", "background"),
        ("bg_alpha", 21, "wrappers._FLOATVALUE"),
    ]),
    ("text", "_TEXT", "kolvek.Text", ["text_types"], [
        ("str_text", 1, "string", "text_types"),
        ("num_text", 2, "float", "text_types"),
        ("color", 3, "types._VEC3"),
        ("highlight", 4, "types._VEC4"),
        ("gradient", 5, "types._VEC4", "rep"),
        ("font", 6, "wrappers._STRINGVALUE"),
        ("font_size", 7, "wrappers._FLOATVALUE"),
        ("prefix", 8, "wrappers._STRINGVALUE"),
        ("postfix", 9, "wrappers._STRINGVALUE"),
        ("precision", 10, "wrappers._INT32VALUE"),
        ("chars_per_line", 11, "wrappers._INT32VALUE"),
        ("fixed", 12, "wrappers._STRINGVALUE"),
        ("billboard", 13, "wrappers._STRINGVALUE"),
        ("align", 14, "wrappers._STRINGVALUE"),
        ("valign", 15, "wrappers._STRINGVALUE"),
    ]),
    ("form", "_FORM", "kolvek.Form", [], [
        ("type", 1, "string"),
        ("values", 2, "double", "rep"),
        ("words", 3, "string", "rep"),
        ("subforms", 4, "form._FORM", "rep"),
        ("parent_name", 5, "string"),
        ("has_subform_data", 6, "bool"),
    ]),
    ("snapshot", "_SNAPSHOT", "kolvek.Snapshot", [], [
        ("timestamp", 1, "timestamp._TIMESTAMP"),
        ("kobj_pack", 2, "kobj._KOBJ", "rep"),
    ]),
    ("wipescene", "_WIPESCENE", "kolvek.WipeScene", [], [
        ("clear", 1, "bool"),
    ]),
    ("oldchart", "_OLDCHART_LABELSWITHINDICESENTRY", "kolvek.OldChart.LabelsWithIndicesEntry", [], [
        ("key", 1, "string"),
        ("value", 2, "int32"),
    ]),
    ("oldchart", "_OLDCHART", "kolvek.OldChart", [], [
        ("points", 1, "float", "rep"),
        ("append", 2, "wrappers._BOOLVALUE"),
        ("color", 3, "types._VEC3"),
        ("smooth", 4, "bool"),
        ("bar_graph", 5, "bool"),
        ("color_floor", 6, "bool"),
        ("add_border", 7, "bool"),
        ("filled", 8, "bool"),
        ("heightmap", 9, "bool"),
        ("domain", 10, "float"),
        ("range", 11, "float"),
        ("heightmap_width", 12, "int32"),
        ("heightmap_length", 13, "int32"),
        ("compress", 14, "bool"),
        ("labels_with_indices", 15, "oldchart._OLDCHART_LABELSWITHINDICESENTRY", "rep"),
        ("wireframe", 16, "bool"),
    ]),
    ("chart", "_MIN_MAX_PAIR", "kolvek.Min_Max_Pair", [], [
        ("min", 1, "float"),
        ("max", 2, "float"),
    ]),
    ("chart", "_CHART", "kolvek.Chart", ["data"], [
        ("title", 1, "string"),
        ("metrics", 2, "metric._METRIC_PROTO", "rep"),
        ("visual_type", 3, "string"),
        ("domain", 4, "chart._MIN_MAX_PAIR"),
        ("range", 5, "chart._MIN_MAX_PAIR"),
        ("attributes", 6, "string", "rep"),
        ("sequential_window", 7, "wrappers._UINT64VALUE", "data"),
        ("sparse_window", 8, "wrappers._UINT64VALUE", "data"),
    ]),
]


@pytest.mark.parametrize("module, var, full_name, oneofs, fields", SCHEMA,
                         ids=[s[2] for s in SCHEMA])
def test_message_schema(module, var, full_name, oneofs, fields):
    mod = importlib.import_module(f"kolvek.proto.{module}_wire")
    desc = getattr(mod, var)
    assert desc.full_name == full_name
    assert desc.file is mod.DESCRIPTOR
    assert [f.name for f in desc.fields] == [f[0] for f in fields]
    for index, (name, number, kind, *extra) in enumerate(fields):
        fd = desc.fields_by_name[name]
        where = extra[0] if extra else None
        assert (fd.full_name, fd.index, fd.number) == (f"{full_name}.{name}", index, number)
        assert repeated(fd) is (where == "rep") and not required(fd)
        assert fd.has_default_value is False
        if "." in kind:
            assert (fd.type, fd.cpp_type) == (FD.TYPE_MESSAGE, FD.CPPTYPE_MESSAGE)
            assert fd.message_type is ref(kind)
        else:
            assert (fd.type, fd.cpp_type) == SCALARS[kind][:2]
            assert fd.message_type is None
            if where != "rep":
                assert fd.default_value == SCALARS[kind][2]
        oneof = fd.containing_oneof
        assert (oneof.name if oneof else None) == (where if where != "rep" else None)
    assert [o.name for o in desc.oneofs] == oneofs
    for index, o in enumerate(desc.oneofs):
        assert (o.full_name, o.index) == (f"{full_name}.{o.name}", index)
        assert [f.name for f in o.fields] == [f[0] for f in fields if f[3:] == (o.name,)]

    # Class: bound under the message name (nested ones on their parent),
    # made by the module, registered, and empty on the wire.
    *outer, name = full_name.split(".")[1:]
    cls = getattr(getattr(mod, outer[0]), name) if outer else getattr(mod, name)
    assert cls.DESCRIPTOR is desc
    assert cls.__module__ == mod.__name__
    assert symbol_database.Default().GetSymbol(full_name) is cls
    assert cls().SerializeToString() == b""


def test_map_entry_is_nested_only():
    entry = oldchart_wire._OLDCHART_LABELSWITHINDICESENTRY
    assert entry.containing_type is oldchart_wire._OLDCHART
    assert entry.GetOptions().map_entry
    assert list(oldchart_wire._OLDCHART.nested_types) == [entry]
    assert not hasattr(oldchart_wire, "LabelsWithIndicesEntry")
    assert oldchart_wire.OldChart.LabelsWithIndicesEntry.__module__ == "kolvek.proto.oldchart_wire"


FRAME = ("_descriptor", "_message", "_reflection", "_symbol_database", "_sym_db")
WRAPPERS = ("google/protobuf/wrappers.proto", "google_dot_protobuf_dot_wrappers__pb2")
TYPES = ("kolvek/proto/types.proto", "kolvek_dot_proto_dot_types__wire")

# module -> (imports as (proto path, alias) in order, top-level messages in
# order, descriptor variables, the member of the envelope's oneof that takes it).
MODULES = {
    "panel": ([WRAPPERS, TYPES], ["Camera", "Gradient", "Panel"],
              ["_CAMERA", "_GRADIENT", "_PANEL"], ("panel", 22)),
    "text": ([WRAPPERS, TYPES], ["Text"], ["_TEXT"], ("text", 12)),
    "form": ([], ["Form"], ["_FORM"], ("form", 19)),
    "snapshot": ([("kolvek/proto/kobj.proto", "kolvek_dot_proto_dot_kobj__wire"),
                  ("google/protobuf/timestamp.proto", "google_dot_protobuf_dot_timestamp__pb2")],
                 ["Snapshot"], ["_SNAPSHOT"], None),
    "wipescene": ([], ["WipeScene"], ["_WIPESCENE"], ("wipescene", 23)),
    "oldchart": ([WRAPPERS, TYPES], ["OldChart"],
                 ["_OLDCHART", "_OLDCHART_LABELSWITHINDICESENTRY"], ("oldchart", 24)),
    "chart": ([WRAPPERS, ("kolvek/proto/metric.proto", "kolvek_dot_proto_dot_metric__wire")],
              ["Min_Max_Pair", "Chart"], ["_MIN_MAX_PAIR", "_CHART"], ("chart", 13)),
}


@pytest.mark.parametrize("name", MODULES)
def test_module_frame(name):
    imports, messages, variables, member = MODULES[name]
    mod = importlib.import_module(f"kolvek.proto.{name}_wire")
    own = [k for k in vars(mod) if not (k.startswith("__") and k.endswith("__"))]
    aliases = [alias for _, alias in imports]
    # Nothing but the frame: no docstring, helpers or stray imports.
    assert mod.__doc__ is None
    assert own[:5 + len(aliases)] == list(FRAME) + aliases
    assert sorted(own) == sorted(FRAME + ("DESCRIPTOR",) + tuple(aliases + variables + messages))

    file = mod.DESCRIPTOR
    assert file.name == f"kolvek/proto/{name}.proto" and file.package == "kolvek"
    assert [d.name for d in file.dependencies] == [path for path, _ in imports]
    for dep, alias in zip(file.dependencies, aliases):
        assert dep is getattr(mod, alias).DESCRIPTOR
    assert list(file.message_types_by_name) == messages
    assert symbol_database.Default().pool.FindFileByName(file.name) is file

    proto = descriptor_pb2.FileDescriptorProto.FromString(file.serialized_pb)
    assert (proto.name, proto.package, proto.syntax) == (file.name, "kolvek", "proto3")
    assert list(proto.dependency) == [path for path, _ in imports]
    assert [m.name for m in proto.message_type] == messages
    assert not proto.HasField("options") and not proto.HasField("source_code_info")

    if member:
        field = kobj_wire._KOBJ.fields_by_name[member[0]]
        assert field.number == member[1]
        assert field.message_type is getattr(mod, "_" + member[0].upper())
        assert file in kobj_wire.DESCRIPTOR.dependencies


# --- fresh interpreters -----------------------------------------------------

@pytest.fixture(scope="module")
def package_copy(tmp_path_factory):
    """A stand-alone copy of the wire package, so a test can remove a module."""
    root = tmp_path_factory.mktemp("pkg")
    proto = root / "kolvek" / "proto"
    proto.mkdir(parents=True)
    (root / "kolvek" / "__init__.py").write_text("")
    (proto / "__init__.py").write_text("")
    for directory in kolvek.proto.__path__:
        for entry in os.listdir(directory):
            if entry.endswith("_wire.py"):
                shutil.copy(os.path.join(directory, entry), proto / entry)
    return root


def run_fresh(root, code):
    """Run code under -W error with only the copy and site-packages on the path
    (no .pth files, so the editable install cannot shadow the copy)."""
    path = [str(root)] + site.getsitepackages()
    prelude = f"import sys, json; sys.path[:0] = {path!r}\n"
    return subprocess.run([sys.executable, "-S", "-W", "error", "-c", prelude + code],
                          capture_output=True, text=True, timeout=60)


LOADED = ("print(json.dumps([m[len('kolvek.proto.'):] for m in sys.modules"
          " if m.startswith('kolvek.proto.')]))")


@pytest.mark.parametrize("name, loaded", [
    ("form", ["form_wire"]),
    ("wipescene", ["wipescene_wire"]),
    ("panel", ["types_wire", "panel_wire"]),
    ("text", ["types_wire", "text_wire"]),
    ("oldchart", ["types_wire", "oldchart_wire"]),
    ("chart", ["types_wire", "metric_wire", "chart_wire"]),
])
def test_payload_module_loads_alone(package_copy, name, loaded):
    result = run_fresh(package_copy, f"import kolvek.proto.{name}_wire\n" + LOADED)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == loaded


def test_snapshot_loads_envelope_and_payloads_first(package_copy):
    result = run_fresh(package_copy, "import kolvek.proto.snapshot_wire\n" + LOADED)
    assert result.returncode == 0, result.stderr
    loaded = json.loads(result.stdout)
    assert loaded[-2:] == ["kobj_wire", "snapshot_wire"]
    for name in ("panel", "text", "form", "chart", "oldchart", "wipescene"):
        assert f"{name}_wire" in loaded[:-2]


# The envelope imports wipescene_wire after chart_wire and before panel_wire:
# modules loaded before the failure stay, nothing after it is loaded.
@pytest.mark.parametrize("name, missing, kept", [
    ("panel", "types_wire", []),
    ("chart", "metric_wire", []),
    ("snapshot", "wipescene_wire", ["types_wire", "form_wire", "chart_wire"]),
])
def test_missing_dependency_fails_import(package_copy, tmp_path, name, missing, kept):
    root = tmp_path / "pkg"
    shutil.copytree(package_copy, root)
    (root / "kolvek" / "proto" / f"{missing}.py").unlink()
    code = (f"try:\n    import kolvek.proto.{name}_wire\n"
            f"except ImportError as e:\n    print(json.dumps(str(e)))\n" + LOADED)
    result = run_fresh(root, code)
    assert result.returncode == 0, result.stderr
    error, loaded = map(json.loads, result.stdout.splitlines())
    assert missing in error
    assert not {f"{name}_wire", "kobj_wire", "panel_wire"} & set(loaded)
    assert set(kept) <= set(loaded)


# --- encodings ----------------------------------------------------------------

Panel, Text, Form, WipeScene = panel_wire.Panel, text_wire.Text, form_wire.Form, wipescene_wire.WipeScene
OldChart, Chart, Snapshot = oldchart_wire.OldChart, chart_wire.Chart, snapshot_wire.Snapshot
Kobj = kobj_wire.Kobj


def make(cls, *steps):
    """Build a message by running each step (a callable taking it) in turn."""
    msg = cls()
    for step in steps:
        step(msg)
    return msg


def sub(path, value):
    """Step writing value into a (possibly nested) field given by a dotted path."""
    *outer, last = path.split(".")

    def step(msg):
        for part in outer:
            msg = getattr(msg, part)
        setattr(msg, last, value)
    return step


def selected(oneof, member):
    return lambda m: m.WhichOneof(oneof) == member


def words(text):
    return text.encode().hex()


# (id, message, expected hex, optional check on the message).
# Every case is also decoded back from the expected bytes and compared.
ENCODINGS = [
    # panel
    ("panel-empty", make(Panel), "", None),
    ("panel-in-envelope", make(Kobj, lambda k: k.panel.SetInParent()), "b20100",
     selected("data", "panel")),
    ("panel-name", make(Panel, sub("name", "bar_0")), "0a05" + words("bar_0"), None),
    ("panel-empty-name", make(Panel, sub("name", "")), "", None),
    ("panel-screen-x-zero", make(Panel, sub("screen_x.value", 0.0)), "2200",
     lambda m: m.HasField("screen_x") and not m.HasField("screen_y")),
    ("panel-dynamic-false", make(Panel, sub("dynamic.value", False)), "4200", None),
    ("panel-dynamic-true", make(Panel, sub("dynamic.value", True)), "42020801", None),
    ("panel-navigation-empty", make(Panel, sub("navigation.value", "")), "3200", None),
    ("panel-width-one", make(Panel, sub("width.value", 1.0)), "12050d0000803f", None),
    ("panel-width-int", make(Panel, sub("width.value", 1)), "12050d0000803f", None),
    ("panel-depth-zero", make(Panel, sub("depth_priority.value", 0)), "3a00", None),
    ("panel-bg-removed", make(Panel, sub("bg_removed.value", True)), "a20102" "0801",
     selected("background", "bg_removed")),
    ("panel-camera-position", make(Panel, sub("camera.position.x", 0), sub("camera.position.z", 10)),
     "6a07" "0a05" "1d00002041", lambda m: not m.camera.HasField("aim")),
    ("panel-background-last-wins",
     make(Panel, sub("bg_alpha.value", 0.5), sub("bg_color.x", 1.0), sub("bg_removed.value", True)),
     "a2010208" "01" "aa01050d0000003f",
     lambda m: m.WhichOneof("background") == "bg_removed" and not m.HasField("bg_color")),
    ("panel-gradient-one-corner", make(Panel, sub("bg_gradient.top_left.x", 1.0)),
     "9a0107" "0a050d0000803f",
     lambda m: [f.name for f, _ in m.bg_gradient.ListFields()] == ["top_left"]),
    ("panel-unwritten-gradient-keeps-choice",
     make(Panel, sub("bg_color.y", 1.0), lambda m: m.bg_gradient.top_left.x),
     "8a0105" "150000803f", selected("background", "bg_color")),
    # text
    ("text-empty", make(Text), "", None),
    ("text-in-envelope", make(Kobj, lambda k: k.text.SetInParent()), "6200", None),
    ("text-predicted-in-envelope", make(Kobj, sub("text.str_text", "PREDICTED")),
     "620b0a09" + words("PREDICTED"), None),
    ("text-training", make(Text, sub("str_text", "Training the model...")),
     "0a15" + words("Training the model..."), None),
    ("text-str-empty", make(Text, sub("str_text", "")), "0a00", selected("text_types", "str_text")),
    ("text-num-zero", make(Text, sub("num_text", 0.0)), "1500000000",
     selected("text_types", "num_text")),
    ("text-num-after-str", make(Text, sub("str_text", "a"), sub("num_text", 1.0)), "150000803f",
     selected("text_types", "num_text")),
    ("text-decode-last-member-wins", Text.FromString(bytes.fromhex("0a0161" "150000803f")),
     "150000803f", lambda m: not m.HasField("str_text")),
    ("text-font", make(Text, sub("font.value", "roboto-mono")), "320d0a0b" + words("roboto-mono"), None),
    ("text-align", make(Text, sub("align.value", "center")), "72080a06" + words("center"), None),
    ("text-font-size-int", make(Text, sub("font_size.value", 2)), "3a050d00000040", None),
    ("text-font-size-float32", make(Text, sub("font_size.value", 0.18)), "3a050dec51383e",
     lambda m: m.font_size.value == 0.18000000715255737),
    ("text-precision", make(Text, sub("precision.value", 5)), "52020805", None),
    ("text-chars-per-line", make(Text, sub("chars_per_line.value", 50)), "5a020832", None),
    ("text-postfix-empty", make(Text, sub("postfix.value", "")), "4a00",
     lambda m: m.HasField("postfix") and not m.HasField("prefix")),
    ("text-prefix", make(Text, sub("prefix.value", "#")), "42030a0123", None),
    ("text-color", make(Text, sub("color.x", 0.7), sub("color.y", 0.7), sub("color.z", 0.8)),
     "1a0f" "0d3333333f" "153333333f" "1dcdcc4c3f", lambda m: m.color.x == 0.699999988079071),
    ("text-color-black", make(Text, sub("color.x", 0), sub("color.y", 0), sub("color.z", 0)), "1a00",
     None),
    ("text-gradient-entries",
     make(Text, lambda m: m.gradient.add(x=1, w=1), lambda m: m.gradient.add(y=1)),
     "2a0a" "0d0000803f" "250000803f" "2a05" "150000803f", None),
    ("text-gradient-empty-list", make(Text, lambda m: m.gradient.extend([])), "", None),
    # form
    ("form-empty", make(Form), "", None),
    ("form-in-envelope", make(Kobj, sub("form.has_subform_data", False)), "9a0100",
     lambda m: m.HasField("form") and m.WhichOneof("data") == "form"),
    ("form-query", make(Form, sub("type", "vertex"), sub("has_subform_data", True)),
     "0a06" + words("vertex") + "3001", None),
    ("form-values-packed-doubles", make(Form, lambda m: m.values.extend([1.5, -2.0])),
     "1210" "000000000000f83f" "00000000000000c0", None),
    ("form-values-unpacked", Form.FromString(bytes.fromhex("11000000000000f83f" "1100000000000000c0")),
     "1210" "000000000000f83f" "00000000000000c0", lambda m: list(m.values) == [1.5, -2.0]),
    ("form-nested-three-levels",
     make(Form, sub("parent_name", "root"),
          lambda m: m.subforms.add(words=["a"]).subforms.add(values=[1.0]).subforms.add(type="v")),
     "2214" "1a0161" "220f" "1208000000000000f03f" "2203" "0a0176" "2a04" + words("root"),
     lambda m: m.subforms[0].subforms[0].subforms[0].type == "v"),
    # snapshot
    ("snapshot-empty", make(Snapshot), "", None),
    ("snapshot-timestamp", make(Snapshot, sub("timestamp.seconds", 1)), "0a020801", None),
    ("snapshot-envelopes-in-order",
     make(Snapshot, sub("timestamp.seconds", 1),
          lambda m: m.kobj_pack.append(Kobj(id=5)),
          lambda m: m.kobj_pack.append(Kobj(id=7, type="Onnx"))),
     "0a020801" "12020805" "12080807" "1204" + words("Onnx"),
     lambda m: [k.id for k in m.kobj_pack] == [5, 7]),
    # wipescene
    ("wipescene-clear", make(WipeScene, sub("clear", True)), "0801", None),
    ("wipescene-not-clear", make(WipeScene, sub("clear", False)), "", lambda m: m.clear is False),
    ("wipescene-in-envelope", make(Kobj, sub("wipescene.clear", True)), "ba01020801", None),
    ("wipescene-cleared-stays-selected",
     make(Kobj, sub("wipescene.clear", True), lambda k: k.wipescene.ClearField("clear")), "ba0100",
     selected("data", "wipescene")),
    # oldchart
    ("oldchart-empty", make(OldChart), "",
     lambda m: not m.HasField("append") and not m.HasField("color") and not m.labels_with_indices),
    ("oldchart-append-false", make(OldChart, sub("append.value", False)), "1200",
     lambda m: m.HasField("append")),
    ("oldchart-black", make(OldChart, sub("color.x", 0), sub("color.y", 0), sub("color.z", 0)), "1a00",
     None),
    ("oldchart-points", make(OldChart, lambda m: m.points.extend([1.0, 2.0])), "0a08" "0000803f" "00000040", None),
    ("oldchart-label", make(OldChart, lambda m: m.labels_with_indices.__setitem__("a", 3)),
     "7a05" "0a0161" "1003", None),
    ("oldchart-empty-points-with-append",
     make(OldChart, lambda m: m.points.__setitem__(slice(None), []), sub("append.value", True)),
     "12020801", None),
    ("oldchart-duplicate-label-later-wins",
     OldChart.FromString(bytes.fromhex("7a050a01611003" "7a050a01611007")), "7a050a01611007",
     lambda m: dict(m.labels_with_indices) == {"a": 7}),
    # chart
    ("chart-empty", make(Chart, sub("title", ""), lambda m: m.attributes.extend([])), "", None),
    ("chart-line", make(Chart, sub("visual_type", "Line")), "1a04" + words("Line"), None),
    ("chart-zero-domain", make(Chart, sub("domain.min", 0.0), sub("domain.max", 0.0)), "2200",
     lambda m: m.HasField("domain") and not m.HasField("range")),
    ("chart-unit-range", make(Chart, sub("range.min", 0.0), sub("range.max", 1.0)), "2a05150000803f",
     None),
    ("chart-sequential-window", make(Chart, sub("sequential_window.value", 50)), "3a020832", None),
    ("chart-sparse-window", make(Chart, sub("sparse_window.value", 50)), "42020832", None),
    ("chart-zero-windows", make(Chart, sub("sequential_window.value", 0)), "3a00",
     selected("data", "sequential_window")),
    ("chart-zero-sparse-window", make(Chart, sub("sparse_window.value", 0)), "4200", None),
    ("chart-sparse-after-sequential",
     make(Chart, sub("sequential_window.value", 50), sub("sparse_window.value", 50)), "42020832",
     lambda m: m.WhichOneof("data") == "sparse_window" and not m.HasField("sequential_window")),
    ("chart-sequential-after-sparse",
     make(Chart, sub("sparse_window.value", 50), sub("sequential_window.value", 50)), "3a020832",
     selected("data", "sequential_window")),
    ("chart-no-window", make(Chart, sub("visual_type", "Dial")), "1a04" + words("Dial"),
     selected("data", None)),
    ("chart-bound-float32", make(Chart, sub("domain.min", 0.1)), "2205" "0dcdcccc3d",
     lambda m: m.domain.min == 0.10000000149011612),
    ("chart-series-random-colour",
     make(Chart, lambda m: setattr(m.metrics.add().color, "random_color", True)),
     "1204" "2a021001", lambda m: not m.metrics[0].color.HasField("vector")),
]


@pytest.mark.parametrize("case, msg, hexbytes, check", ENCODINGS, ids=[c[0] for c in ENCODINGS])
def test_encoding(case, msg, hexbytes, check):
    data = bytes.fromhex(hexbytes)
    assert msg.SerializeToString() == data
    assert type(msg).FromString(data) == msg
    if check:
        assert check(msg)
        assert check(type(msg).FromString(data))


@pytest.mark.parametrize("write, error", [
    (lambda: Snapshot().kobj_pack.append(Panel()), TypeError),
    (lambda: setattr(Text().precision, "value", 2 ** 31), ValueError),
    (lambda: setattr(Text().billboard, "value", True), TypeError),
    (lambda: setattr(Chart().sparse_window, "value", -1), ValueError),
    (lambda: setattr(Panel(), "name", 1), TypeError),
], ids=["snapshot-non-envelope", "int32-range", "billboard-is-text", "negative-window",
        "number-as-name"])
def test_wrong_values_refused(write, error):
    with pytest.raises(error):
        write()
