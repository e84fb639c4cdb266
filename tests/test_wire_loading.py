"""Loading the wire modules in a fresh interpreter: order, identities, failure."""
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

KOBJ_DEPENDENCIES = [
    "google.protobuf.wrappers_pb2",
    "kolvek.proto.types_wire",
    "kolvek.proto.opcode_wire",
    "kolvek.proto.numpy_wire",
    "kolvek.proto.image_wire",
    "kolvek.proto.onnx_wire",
    "kolvek.proto.debug_wire",
    "kolvek.proto.text_wire",
    "kolvek.proto.oldchart_wire",
    "kolvek.proto.cubechart_wire",
    "kolvek.proto.pie_wire",
    "kolvek.proto.dial_wire",
    "kolvek.proto.load_wire",
    "kolvek.proto.mesh_wire",
    "kolvek.proto.form_wire",
    "kolvek.proto.dotcloud_wire",
    "kolvek.proto.table_wire",
    "kolvek.proto.chart_wire",
    "kolvek.proto.wipescene_wire",
    "kolvek.proto.shutwindow_wire",
    "kolvek.proto.panel_wire",
]

# Prints, as JSON, the modules of interest in the order they entered
# sys.modules while running the given import.
PROBE = """
import json, sys
before = list(sys.modules)
try:
    {statement}
    error = None
except ImportError as exc:
    error = {{"type": type(exc).__name__, "text": str(exc)}}
loaded = [m for m in sys.modules if m not in before
          and (m.startswith("kolvek.proto.") or m == "google.protobuf.wrappers_pb2")]
result = {{"loaded": loaded, "error": error}}
{extra}
print(json.dumps(result))
"""


def run_probe(statement, extra="", env=None, isolated=False):
    code = PROBE.format(statement=statement, extra=textwrap.dedent(extra))
    argv = [sys.executable, "-W", "error"] + (["-S"] if isolated else []) + ["-c", code]
    proc = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == "", proc.stderr  # no warning of any kind
    return json.loads(proc.stdout)


def test_envelope_module_loads_its_imports_in_order():
    result = run_probe("import kolvek.proto.kobj_wire", extra="""
from kolvek.proto import kobj_wire, types_wire, image_wire, opcode_wire, debug_wire
K = kobj_wire.Kobj
result["deps"] = [d.name for d in kobj_wire.DESCRIPTOR.dependencies]
result["vec4_shared"] = (
    image_wire._IMAGE.fields_by_name["highlight"].message_type is types_wire._VEC4
    and K.TransformationEntry.DESCRIPTOR.fields_by_name["value"].message_type is types_wire._VEC4)
result["opcode_shared"] = (
    debug_wire._DEBUG.fields_by_name["opcode"].enum_type is opcode_wire._OPCODE
    and kobj_wire._KOBJ.fields_by_name["opcode"].enum_type is opcode_wire._OPCODE)
result["modules"] = [K.__module__, K.TransformationEntry.__module__]
result["has_entry"] = hasattr(kobj_wire, "TransformationEntry")
result["top_level"] = list(kobj_wire.DESCRIPTOR.message_types_by_name)
""")
    assert result["error"] is None
    loaded = result["loaded"]
    assert loaded[-1] == "kolvek.proto.kobj_wire"
    # The 21 imports in their order; the onnx payload brings dictionary_wire
    # in as its own import, right before itself.
    assert [m for m in loaded if m in KOBJ_DEPENDENCIES] == KOBJ_DEPENDENCIES
    assert loaded[:-1] == (KOBJ_DEPENDENCIES[:5] + ["kolvek.proto.dictionary_wire"]
                           + KOBJ_DEPENDENCIES[5:17] + ["kolvek.proto.metric_wire"]
                           + KOBJ_DEPENDENCIES[17:])
    assert result["deps"][0] == "google/protobuf/wrappers.proto"
    assert result["deps"][5] == "kolvek/proto/onnx.proto"
    assert result["deps"][-1] == "kolvek/proto/panel.proto"
    assert result["deps"] == [
        "google/protobuf/wrappers.proto" if m.startswith("google.")
        else "kolvek/proto/" + m[len("kolvek.proto."):-len("_wire")] + ".proto"
        for m in KOBJ_DEPENDENCIES]
    assert result["vec4_shared"] and result["opcode_shared"]
    assert result["modules"] == ["kolvek.proto.kobj_wire", "kolvek.proto.kobj_wire"]
    assert result["has_entry"] is False
    assert result["top_level"] == ["Kobj"]


@pytest.mark.parametrize("module,loads", [
    ("types_wire", ["types_wire"]),
    ("opcode_wire", ["opcode_wire"]),
    ("numpy_wire", ["numpy_wire"]),
    ("debug_wire", ["opcode_wire", "debug_wire"]),
    ("image_wire", ["types_wire", "image_wire"]),
    ("dictionary_wire", ["numpy_wire", "dictionary_wire"]),
    ("onnx_wire", ["numpy_wire", "dictionary_wire", "onnx_wire"]),
    ("load_wire", ["load_wire"]),
    ("table_wire", ["table_wire"]),
    ("shutwindow_wire", ["shutwindow_wire"]),
])
def test_module_loads_only_its_own_imports(module, loads):
    result = run_probe(f"import kolvek.proto.{module}")
    assert result["error"] is None
    assert result["loaded"] == ["kolvek.proto." + m for m in loads]


def _package_copy(tmp_path, leave_out):
    """Copy the envelope's wire modules (and all they load) into tmp_path.

    Module files are resolved through the import system: an editable install
    serves the generated modules from the build tree, not from src/.
    """
    from kolvek.proto import kobj_wire

    names, stack = set(), [kobj_wire.DESCRIPTOR]
    while stack:
        fdesc = stack.pop()
        if fdesc.name.startswith("kolvek/proto/"):
            names.add(fdesc.name[len("kolvek/proto/"):-len(".proto")] + "_wire")
            stack.extend(fdesc.dependencies)
    target = tmp_path / "kolvek" / "proto"
    target.mkdir(parents=True)
    # The package root's initialiser may load much more than the wire layer;
    # a bare one keeps the test about the wire modules alone.
    (tmp_path / "kolvek" / "__init__.py").write_text("")
    shutil.copy(importlib.util.find_spec("kolvek.proto").origin, target / "__init__.py")
    for name in sorted(names - {leave_out}):
        shutil.copy(importlib.util.find_spec("kolvek.proto." + name).origin, target / (name + ".py"))
    return sorted(names)


def _isolated_env(tmp_path):
    # -S keeps site (and with it any editable-install hook) out; the runtime is
    # reached through PYTHONPATH behind the copy.
    import google.protobuf
    runtime_root = os.path.dirname(os.path.dirname(os.path.dirname(google.protobuf.__file__)))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), runtime_root])
    return env


def test_copied_package_loads(tmp_path):
    names = _package_copy(tmp_path, leave_out=None)
    assert len(names) == 23  # 20 of kobj's own imports, dictionary, metric, kobj
    result = run_probe("import kolvek.proto.kobj_wire", env=_isolated_env(tmp_path),
                       isolated=True, extra="""
import kolvek.proto.kobj_wire as k
result["file"] = k.__file__
""")
    assert result["error"] is None
    assert result["file"].startswith(str(tmp_path))
    assert result["loaded"][-1] == "kolvek.proto.kobj_wire"


def test_missing_dependency_stops_envelope_load(tmp_path):
    _package_copy(tmp_path, leave_out="table_wire")
    result = run_probe("import kolvek.proto.kobj_wire", env=_isolated_env(tmp_path),
                       isolated=True, extra="""
result["kobj_loaded"] = "kolvek.proto.kobj_wire" in sys.modules
try:
    import kolvek.proto.kobj_wire
    result["second"] = None
except ImportError as exc:
    result["second"] = str(exc)
""")
    error = result["error"]
    assert error is not None and "table_wire" in error["text"]
    # Everything imported before the seventeenth import stays loaded, nothing after it.
    before = KOBJ_DEPENDENCIES[:16]
    assert [m for m in result["loaded"] if m in KOBJ_DEPENDENCIES] == before
    assert "kolvek.proto.dictionary_wire" in result["loaded"]
    assert result["kobj_loaded"] is False
    assert not {"kolvek.proto.chart_wire", "kolvek.proto.panel_wire",
                "kolvek.proto.kobj_wire"} & set(result["loaded"])
    # A later import tries again, and fails the same way.
    assert "table_wire" in result["second"]
