"""Importing kolvek loads none of the heavy libraries: they load on first
use inside the operation that needs them.

The attribution back-ends inside `kolvek.explain.torch` and
`kolvek.explain.keras` are the exception: their packages hand out the
functions lazily, and the modules behind them are written in their
framework.  They are imported last, so they cannot hide what another module
loads, and the torch back-ends may load torch only.
"""
import subprocess
import sys

HEAVY = ("onnx", "torch", "tensorflow", "matplotlib", "sklearn")

# Walks the package as installed, so modules added later are checked too.
SCRIPT = """
import importlib, pkgutil, sys
import kolvek
heavy = {heavy!r}
culprits = {{}}
names = sorted(info.name for info in
               pkgutil.walk_packages(kolvek.__path__, "kolvek."))
backends = {{"kolvek.explain.torch.": ("torch",),
             "kolvek.explain.keras.": heavy}}
kept = ("kolvek.explain.keras.keras_helpers", "kolvek.explain.keras.kolvek_pruning")

def allowed(name):
    if name.startswith(kept) or ".algorithms" in name:
        return ()
    for prefix, libraries in backends.items():
        if name.startswith(prefix):
            return libraries
    return ()

names.sort(key=lambda name: (len(allowed(name)), name))
for name in names:
    before = set(m for m in heavy if m in sys.modules)
    importlib.import_module(name)
    new = sorted(m for m in heavy if m in sys.modules and m not in before
                 and m not in allowed(name))
    if new:
        culprits[name] = new
print(len(names))
print(culprits)
"""


def test_no_module_of_the_package_loads_a_heavy_library():
    result = subprocess.run(
        [sys.executable, "-c", SCRIPT.format(heavy=HEAVY)],
        capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    count, culprits = result.stdout.splitlines()[-2:]
    assert int(count) > 40  # the walk found the package's modules
    assert culprits == "{}", f"loaded at import: {culprits}"


def test_a_scene_module_loads_no_record_keeping_or_file_helpers():
    # They load with the first scene object or file written: importing
    # the model object's module stays close to numpy and protobuf alone.
    later = ("kolvek._held", "kolvek._engine.scene", "secrets", "hmac",
             "uuid", "json")
    code = ("import sys; import numpy, google.protobuf.message; "
            f"before = set(sys.modules); import kolvek.render.model; "
            f"print(sorted(m for m in {later!r} "
            "if m in sys.modules and m not in before))")
    result = subprocess.run([sys.executable, "-c", code],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"
