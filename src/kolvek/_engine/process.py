"""The engine program bundled with the package: finding, starting, stopping.

`spawn()` starts it on a private Unix socket (or on loopback TCP) and stops
it when the script ends; `embedded_engine()` is the one such engine that
every `Context()` without an address shares.  `main()` is the
`kolvek-engine` command: it runs the bundled program in its place.
"""
import os
import select
import signal
import subprocess
import sys
import time

from kolvek._engine.client import (DEFAULT_MAX_REPLY, EngineConnection,
                                   control_once)

__all__ = ["engine_binary", "EngineProcess", "spawn", "embedded_engine",
           "main"]


def engine_binary():
    """Path of the kolvek-engine program installed with the package."""
    import kolvek
    for root in kolvek.__path__:
        path = os.path.join(root, "bin", "kolvek-engine")
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    raise FileNotFoundError(
        "the kolvek-engine program is not installed with the package "
        "(rebuild it: make build)")


def _stop_process(process, timeout=2.0, owner=None):
    # A forked child leaves its parent's engine alone.
    if owner is not None and os.getpid() != owner:
        return
    if process.poll() is not None:
        return
    try:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    except OSError:
        pass


class _Child(subprocess.Popen):
    """The engine's process, stopped before it is let go of: as the
    interpreter ends, the collector may finalize it before its `_Stopper`
    (and `Popen` warns of a child still running)."""

    owner = None  # the process that started it

    def __del__(self, _stop_process=_stop_process,
                _base=subprocess.Popen.__del__):
        if self.owner is not None:
            try:
                _stop_process(self, 2.0, self.owner)
            except Exception:
                pass
        _base(self)


class _Stopper:
    """Stops an engine process as it goes: when its `EngineProcess` is let
    go of, and at the latest as the interpreter clears the modules at its
    very end.  That comes after the script's `atexit` handlers, which may
    still use the engine (whenever they were registered), and after
    Python's own threads have stopped running: a daemon thread still
    sending never sees its engine gone.  (An `atexit` handler, or
    `weakref.finalize`, would stop it among the script's handlers, while
    daemon threads run.)"""

    __slots__ = ("process", "owner")

    def __init__(self, process, owner):
        self.process = process
        self.owner = owner

    def stop(self, timeout=2.0):
        process, self.process = self.process, None
        if process is not None:
            _stop_process(process, timeout, self.owner)

    # The module's names may be cleared before it runs: it holds its own.
    def __del__(self, _stop_process=_stop_process):
        process, self.process = self.process, None
        if process is not None:
            _stop_process(process, 2.0, self.owner)


class EngineProcess:
    """A kolvek-engine process started by `spawn()`; stopped when it is let
    go of, and at the latest as the interpreter ends (after the script's
    `atexit` handlers)."""

    def __init__(self, process, address, max_reply=DEFAULT_MAX_REPLY):
        self.process = process
        self.address = address
        # Its clients take replies up to its own frame limit.
        self.max_reply = max_reply
        self._owner = os.getpid()
        self._stopper = _Stopper(process, self._owner)

    @property
    def pid(self):
        return self.process.pid

    def alive(self):
        if os.getpid() != self._owner:
            # A forked child cannot wait for its parent's child.
            try:
                os.kill(self.process.pid, 0)
            except ProcessLookupError:
                return False
            except PermissionError:
                pass
            return True
        return self.process.poll() is None

    def connect(self, **kwargs):
        kwargs.setdefault("max_reply", self.max_reply)
        # Its frame limit is known: it was given at the start.
        kwargs.setdefault("max_frame", self.max_reply)
        return EngineConnection(self.address, **kwargs)

    def control(self, command, timeout=10.0):
        return control_once(self.address, command, timeout,
                            max_reply=self.max_reply)

    def stop(self, timeout=2.0):
        """Stop the engine (SIGTERM, then SIGKILL after `timeout` seconds)."""
        self._stopper.stop(timeout)
        _stop_process(self.process, timeout, self._owner)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def __repr__(self):
        state = "running" if self.alive() else "stopped"
        return f"EngineProcess(pid={self.pid}, address={self.address!r}, {state})"


def spawn(*, tcp=False, port=0, socket_path=None, release_stops=None,
          max_frame=None, replay=(), verbose=False, stderr=None,
          startup_timeout=10.0):
    """Start the bundled engine and return its `EngineProcess`.

    By default it listens on a Unix socket in a new private directory;
    `tcp=True` makes it listen on 127.0.0.1 (`port` 0: any free port).
    `release_stops` True lets every debug stop go on at once (None leaves
    it to the KOLVEK_ENGINE_RELEASE_STOPS environment variable).  `replay`
    names scene files loaded before it serves.  The engine logs to
    `stderr` (default: this process's standard error).  It is stopped when
    this interpreter exits, or dies on its own when this process does.
    It runs in a session of its own, so that the signals of the script's
    terminal or notebook kernel (Ctrl-C, an interrupt) do not reach it.
    """
    args = [engine_binary(), "serve", "--exit-with-parent"]
    if tcp:
        args += ["--tcp", str(int(port))]
    elif socket_path is not None:
        args += ["--socket", os.fspath(socket_path)]
    if release_stops:
        args.append("--release-stops")
    if max_frame is not None:
        args += ["--max-frame", str(int(max_frame))]
    if verbose:
        args.append("--verbose")
    args += [os.fspath(p) for p in replay]
    process = _Child(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                     stderr=stderr, close_fds=True, start_new_session=True)
    process.owner = os.getpid()
    try:
        line = _read_line(process.stdout, startup_timeout)
    finally:
        # The engine writes nothing more there.
        process.stdout.close()
    prefix = "listening on "
    if not line.startswith(prefix):
        _stop_process(process, 0.5)
        status = process.poll()
        reason = (f"it exited with status {status}" if status is not None
                  else f"it said nothing within {startup_timeout} s")
        raise ConnectionError(
            f"the kolvek engine ({args[0]}) did not start: {reason}; "
            "its messages are on standard error")
    return EngineProcess(process, line[len(prefix):].strip(),
                         DEFAULT_MAX_REPLY if max_frame is None
                         else int(max_frame))


def _read_line(stream, timeout):
    deadline = time.monotonic() + timeout
    fd = stream.fileno()
    data = b""
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            break
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        data += chunk
    return data.split(b"\n", 1)[0].decode("utf-8", "replace")


_embedded = None


def embedded_engine():
    """The engine process shared by every context made without an address.

    Started on first use on a private Unix socket, stopped when the script
    ends; started again if it has gone away.
    """
    global _embedded
    if _embedded is None or not _embedded.alive():
        _embedded = spawn()
    return _embedded


def main():
    """The `kolvek-engine` command: the bundled program with the same
    arguments, exit status and signals (it replaces this process)."""
    try:
        binary = engine_binary()
    except FileNotFoundError as exc:
        sys.stderr.write(f"kolvek-engine: {exc}\n")
        return 127
    os.execv(binary, [binary] + sys.argv[1:])
