"""Frames between the client and the engine, and what a transport must offer.

A frame is a 4-byte little-endian payload length, one flags byte and the
payload, the same both ways.  The payload of an envelope frame is a
serialised `Kobj`; a control frame carries a UTF-8 command or its answer.
"""
import struct
from typing import Protocol, runtime_checkable

__all__ = ["HEADER", "HEADER_SIZE", "DEBUG", "WANT_REPLY", "CONTROL", "ERROR",
           "EngineError", "Transport", "closed_here"]

HEADER = struct.Struct("<IB")
HEADER_SIZE = HEADER.size

# Frame flags.
DEBUG = 0x01       # the envelope was sent with the debug flag
WANT_REPLY = 0x02  # the sender waits for exactly one reply frame
CONTROL = 0x04     # the payload is a control command, or its answer
ERROR = 0x08       # reply only: the payload is an error text


class EngineError(RuntimeError):
    """The engine refused a request and said why."""


def closed_here(address):
    """The error of a call made after the script closed its context."""
    return ConnectionError(
        "this kolvek context was closed (close()), and with it its "
        f"connection to the engine at {address}; the engine and its scene "
        "are untouched: make a new Context() to go on")


@runtime_checkable
class Transport(Protocol):
    """What the socket layer needs of a way to the engine.

    `payload` is one bytes-like object, or a list of them that together
    make the frame's payload (written back to back, never joined first
    when the transport can avoid it).
    """

    address: str
    remote: bool

    def exchange(self, payload, flags, timeout=None):
        """Send one frame; with WANT_REPLY return the reply's payload.

        A finite `timeout` that runs out returns None and the reply comes
        later through `poll()`.  An error reply raises EngineError.
        """

    def poll(self):
        """Reply payloads that arrived after their sender stopped waiting."""

    def control(self, command):
        """Send a control command ("ping", "dump", ...) and return the answer."""

    def close(self):
        """Let go of the engine; later calls raise ConnectionError."""
