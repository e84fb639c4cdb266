"""The engine's C++ tests (framing, scene semantics, server loop), run by ctest
in the package's build directory."""
import glob
import os
import shutil
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _ctest(build_dir):
    # The ctest of the CMake that configured the build, as its cache records it.
    cache = os.path.join(build_dir, "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache, encoding="utf-8") as f:
            for line in f:
                if line.startswith("CMAKE_CTEST_COMMAND:"):
                    path = line.split("=", 1)[1].strip()
                    if os.access(path, os.X_OK):
                        return path
    return shutil.which("ctest")


def test_engine_cpp_suite():
    found = glob.glob(os.path.join(
        ROOT, "build", "*", "src", "native", "engine", "CTestTestfile.cmake"))
    if not found:
        pytest.skip(f"no in-place build of the engine's C++ tests under "
                    f"{os.path.join(ROOT, 'build')} (make build makes one)")
    test_dir = os.path.dirname(max(found, key=os.path.getmtime))
    build_dir = test_dir[:test_dir.rindex(os.sep + os.path.join("src", "native", "engine"))]
    ctest = _ctest(build_dir)
    if not ctest:
        pytest.skip("no ctest for the in-place build (scripts/setup "
                    "installs cmake)")
    result = subprocess.run([ctest, "--test-dir", test_dir, "--output-on-failure"],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "100% tests passed" in result.stdout
