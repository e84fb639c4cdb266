"""The kolvek-engine command that installing the package puts on PATH."""
import os
import signal
import subprocess
import sysconfig

import pytest

from kolvek._engine.client import control_once
from kolvek._engine.process import engine_binary

COMMAND = os.path.join(sysconfig.get_path("scripts"), "kolvek-engine")

pytestmark = pytest.mark.skipif(
    not os.access(COMMAND, os.X_OK),
    reason=f"the kolvek-engine command is not installed at {COMMAND} "
           "(install the package: make build)")


def run(*args, **kwargs):
    return subprocess.run([COMMAND, *args], capture_output=True, text=True,
                          timeout=30, **kwargs)


def test_same_arguments_output_and_exit_status(tmp_path):
    help_text = run("--help")
    assert help_text.returncode == 0
    assert help_text.stdout.startswith("usage: kolvek-engine")
    direct = subprocess.run([engine_binary(), "--help"], capture_output=True,
                            text=True, timeout=30)
    assert help_text.stdout == direct.stdout
    refused = run("serve", "--socket", str(tmp_path / "e.sock"),
                  "--max-frame", "0")
    assert refused.returncode == 2 and "bad --max-frame" in refused.stderr


def test_the_command_becomes_the_engine(tmp_path):
    path = tmp_path / "e.sock"
    proc = subprocess.Popen([COMMAND, "serve", "--socket", str(path)],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)
    try:
        assert proc.stdout.readline().strip() == f"listening on unix:{path}"
        # Exec'd in place: the pid the caller holds is the engine itself, so
        # its signals reach the engine and its status is the engine's.
        assert os.path.realpath(f"/proc/{proc.pid}/exe") == \
            os.path.realpath(engine_binary())
        address = f"unix:{path}"
        assert control_once(address, "ping") == "pong"
        assert run("ping", "--connect", address).stdout.strip() == "pong"
        assert run("dump", env={**os.environ, "KOLVEK_ENGINE": address}
                   ).returncode == 0
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
