"""The engine's C++ tests (framing, scene semantics, server loop), run by ctest
in the package's build directory."""
import glob
import os
import shutil
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _ctest():
    try:
        import cmake
        path = os.path.join(cmake.CMAKE_BIN_DIR, "ctest")
        if os.access(path, os.X_OK):
            return path
    except ImportError:
        pass
    return shutil.which("ctest")


def test_engine_cpp_suite():
    found = glob.glob(os.path.join(
        ROOT, "build", "*", "src", "native", "engine", "CTestTestfile.cmake"))
    assert found, "the engine's C++ tests are not built: run make build"
    test_dir = os.path.dirname(max(found, key=os.path.getmtime))
    ctest = _ctest()
    assert ctest, "ctest is not installed (scripts/setup installs cmake)"
    result = subprocess.run([ctest, "--test-dir", test_dir, "--output-on-failure"],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "100% tests passed" in result.stdout
