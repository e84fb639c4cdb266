"""A flood of half-open handshakes, as any local peer can make against an
engine on TCP: COUNT connections that each send the handshake's hello and
never a proof, and connect again whenever the engine drops them.

    python handshake_flood.py HOST PORT COUNT SECONDS

Runs until SECONDS are over or its standard input closes (its parent
gone), then prints "dropped N": how many of its connections the engine
dropped.  Standard output says "ready" once all COUNT are open.
"""
import errno
import os
import resource
import selectors
import socket
import struct
import sys
import time

CONTROL_WANT_REPLY = 0x04 | 0x02


def main(host, port, count, seconds):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))
    payload = f"auth hmac-sha256 {'f' * 64} {port}".encode()
    hello = struct.pack("<IB", len(payload), CONTROL_WANT_REPLY) + payload
    selector = selectors.DefaultSelector()
    dropped = 0

    def open_one():
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        err = sock.connect_ex((host, port))
        if err not in (0, errno.EINPROGRESS):
            sock.close()
            return False
        selector.register(sock, selectors.EVENT_WRITE)
        return True

    opened = sum(open_one() for _ in range(count))
    stdin = sys.stdin.fileno()
    selector.register(stdin, selectors.EVENT_READ)
    print("ready", opened, flush=True)
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        for key, events in selector.select(min(left, 0.5)):
            if key.fd == stdin:
                if not os.read(stdin, 4096):
                    deadline = 0  # the parent is gone
                continue
            sock = key.fileobj
            if events & selectors.EVENT_WRITE:
                # Connected (or failed): the hello, then wait for the end.
                try:
                    sock.send(hello)
                    selector.modify(sock, selectors.EVENT_READ)
                    continue
                except OSError:
                    pass
            else:
                try:
                    if sock.recv(1 << 16):
                        continue  # the engine's challenge: never answered
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    pass
            dropped += 1
            selector.unregister(sock)
            sock.close()
            open_one()
    print("dropped", dropped, flush=True)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
