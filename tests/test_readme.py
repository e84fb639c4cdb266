"""The README's scripts run as written, as a user runs them: each in a
fresh interpreter, in an empty working directory, against the bundled
engine."""
import os
import pathlib
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


def scripts():
    """(heading, code) of every python block, under the heading it follows."""
    found, heading, code = [], None, None
    for line in README.read_text(encoding="utf-8").splitlines(keepends=True):
        if code is not None:
            if line.rstrip() == "```":
                found.append((heading, "".join(code)))
                code = None
            else:
                code.append(line)
        elif line.startswith("## "):
            heading = line[3:].strip()
        elif line.rstrip() == "```python":
            code = []
    return found


# What each script leaves in its working directory, as the README says.
WRITTEN = {
    "A first script": set(),
    "Saving, loading and snapshots": {"scene.klvx", "snapshot.klvx"},
    "The dashboards on your own data": {
        "Pytorch_Accuracy.png", "Pytorch_Loss.png", "Pytorch_Precision.png",
        "Pytorch_Recall.png", "confusion_matrix.png", "classifier.onnx"},
}


def test_every_script_is_checked():
    assert [heading for heading, _ in scripts()] == list(WRITTEN)


@pytest.mark.parametrize("heading, code", scripts(),
                         ids=[heading for heading, _ in scripts()])
def test_script_runs_as_written(heading, code, tmp_path):
    if "import torch" in code:
        pytest.importorskip("torch")
    (tmp_path / "script.py").write_text(code, encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if k != "KOLVEK_ENGINE"}
    env["MPLBACKEND"] = "Agg"
    run = subprocess.run([sys.executable, "script.py"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    assert set(os.listdir(tmp_path)) - {"script.py"} == WRITTEN[heading]
