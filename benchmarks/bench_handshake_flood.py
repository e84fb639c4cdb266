"""Clients with the token against a flood of half-open handshakes.

Processes hold many connections to an engine on TCP that each send the
handshake's hello and never a proof, connecting again whenever the engine
drops them (tests/handshake_flood.py); meanwhile this process connects
with the package's own client (`EngineConnection`) again and again, each
time asking a ping.  Reports the connects made, those that failed (goal:
well under 1 in 200), the handshakes they took (a handshake broken off for
room is begun again), the flood's connections the engine let go, and the
bytes the engine's log grew by.

    python benchmarks/bench_handshake_flood.py [--seconds 180] [--cap 64]
        [--floods 2] [--each 2000]

`--cap` is the engine's --max-unauthenticated; `--each` the connections
every flood process holds.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

from kolvek._engine import client
from kolvek._engine.process import engine_binary

TOKEN = "a-token-for-the-flood-0123456789abcdef"
FLOODER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                       "handshake_flood.py")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=180)
    parser.add_argument("--cap", type=int, default=64)
    parser.add_argument("--floods", type=int, default=2)
    parser.add_argument("--each", type=int, default=2000)
    opts = parser.parse_args()
    os.environ["KOLVEK_ENGINE_TOKEN"] = TOKEN
    # Handshakes counted: each call is one try, on a connection of its own.
    tries = [0]
    authenticate = client.EngineConnection._authenticate

    def counted(self, token, timeout):
        tries[0] += 1
        return authenticate(self, token, timeout)

    client.EngineConnection._authenticate = counted
    with tempfile.TemporaryFile() as log:
        engine = subprocess.Popen(
            [engine_binary(), "serve", "--exit-with-parent", "--tcp", "0",
             "--max-unauthenticated", str(opts.cap)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
        address = engine.stdout.readline().decode().split("listening on ")[1].strip()
        host, port = address[len("tcp:"):].rsplit(":", 1)
        floods = [subprocess.Popen(
            [sys.executable, FLOODER, host, port, str(opts.each), str(opts.seconds + 60)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            for _ in range(opts.floods)]
        try:
            held = sum(int(f.stdout.readline().split()[1]) for f in floods)
            log_before = os.fstat(log.fileno()).st_size
            connects, failures, said = 0, 0, {}
            start = time.monotonic()
            while time.monotonic() - start < opts.seconds:
                connects += 1
                try:
                    conn = client.EngineConnection(address, connect_timeout=5)
                    conn.control("ping")
                    conn.close()
                except ConnectionError as exc:
                    failures += 1
                    text = str(exc)
                    key = text.split(": ", 1)[-1][:200]
                    said[key] = said.get(key, 0) + 1
            spent = time.monotonic() - start
            log_bytes = os.fstat(log.fileno()).st_size - log_before
        finally:
            for f in floods:
                f.stdin.close()
            dropped = sum(int(f.stdout.read().split("dropped ")[1]) for f in floods)
            for f in floods:
                f.wait(30)
            engine.terminate()
            engine.wait(10)
    print(f"flood: {opts.floods} processes holding {held} half-open connections, "
          f"--max-unauthenticated {opts.cap}, {spent:.0f} s")
    print(f"connects: {connects}, failed: {failures} "
          f"({100 * failures / max(connects, 1):.3f}%), handshakes: {tries[0]} "
          f"({tries[0] / max(connects, 1):.2f} a connect)")
    print(f"flood connections the engine let go: {dropped}")
    print(f"engine log: {log_bytes} bytes ({log_bytes * 30 / spent:.0f} bytes per 30 s)")
    for text, n in sorted(said.items(), key=lambda kv: -kv[1])[:5]:
        print(f"  {n} x {text}")


if __name__ == "__main__":
    main()
