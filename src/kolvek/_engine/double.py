"""An in-process engine double that behaves as the engine process does.

It takes the payload bytes of each frame, as kolvek-engine does, and
applies the engine's scene rules (`kolvek._engine.scene`).  The dump has
the engine's layout, without the payload summary.

Every envelope it decodes is recorded in `sends`, and what the engine
process would log goes to `log`, so a test can look at what reached the
engine and at what it holds.
"""
import collections
import re
import time

from google.protobuf.message import DecodeError

from kolvek._engine.protocol import CONTROL, DEBUG, WANT_REPLY, EngineError
from kolvek._engine.scene import Scene, SceneObject
from kolvek.proto import kobj_wire, opcode_wire

__all__ = ["LocalEngine", "Sent", "SceneObject"]

_STOP = opcode_wire.STOP

# Five bytes in a row with the continuation bit: where a varint longer than
# five bytes could be.
_LONG_RUN = re.compile(rb"[\x80-\xff]{5}")


def _varint_end(data, pos, end):
    """Where the varint at `pos` ends, and its value."""
    value = shift = 0
    while pos < end:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return pos, value
        shift += 7
    raise ValueError("a varint runs past its message")


def _walk_lengths(data, pos, end, descriptor):
    """True when a length in data[pos:end], a message of `descriptor` (None:
    unknown), takes more than five bytes."""
    fields = descriptor.fields_by_number if descriptor is not None else {}
    while pos < end:
        pos, tag = _varint_end(data, pos, end)
        wire = tag & 7
        if wire == 0:
            pos, _ = _varint_end(data, pos, end)
        elif wire == 1:
            pos += 8
        elif wire == 5:
            pos += 4
        elif wire == 2:
            start = pos
            pos, length = _varint_end(data, pos, end)
            if pos - start > 5:
                return True
            field = fields.get(tag >> 3)
            inner = field.message_type if field is not None else None
            if (inner is not None and _LONG_RUN.search(data[pos:pos + length])
                    and _walk_lengths(data, pos, pos + length, inner)):
                return True
            pos += length
        else:
            return False  # groups: left to the parser
    return False


def overlong_length(payload, descriptor):
    """True when a length in the serialised message `payload` takes more
    than five bytes: the engine's parser reads no more of a length and
    refuses such a payload, where this runtime's takes it."""
    if not _LONG_RUN.search(payload):
        return False
    try:
        return _walk_lengths(memoryview(payload), 0, len(payload), descriptor)
    except (ValueError, IndexError):
        return False  # malformed: the parser has had its say


class Sent(collections.namedtuple("Sent", "envelope flags")):
    """One frame the engine received: the decoded envelope and its flags."""

    __slots__ = ()

    @property
    def debug(self):
        return bool(self.flags & DEBUG)

    @property
    def want_reply(self):
        return bool(self.flags & WANT_REPLY)


class LocalEngine(Scene):
    """The engine double behind a `Socket` (address "local")."""

    address = "local"
    remote = False

    def __init__(self):
        Scene.__init__(self)
        self.sends = []
        # Failures of requests that wanted no reply (the engine process only
        # logs these).
        self.errors = []
        # Called with the envelope of a debug stop; the stop is let go when it
        # returns.
        self.stop_hook = None
        self.release_stops = False
        # Seconds a form answer takes; longer than the socket waits and the
        # answer comes later through poll().
        self.form_delay = 0.0
        # Scripted answers by queried node type (a Form message each).
        self.form_answers = {}
        self._held = 0
        self._late = collections.deque()
        self._closed = False

    # -- transport interface -------------------------------------------------

    def exchange(self, payload, flags, timeout=None):
        self._check_open()
        if isinstance(payload, (list, tuple)):
            payload = b"".join(payload)
        if flags & CONTROL:
            return self.control(bytes(payload).decode("utf-8")).encode("utf-8")
        if not self.window_open:
            raise ConnectionError(
                f"engine at {self.address} is gone: its window was shut")
        payload = bytes(payload)
        try:
            envelope = kobj_wire.Kobj.FromString(payload)
            if overlong_length(payload, kobj_wire.Kobj.DESCRIPTOR):
                raise DecodeError("a length longer than five bytes")
        except DecodeError:
            raise EngineError(
                f"engine at {self.address}: frame of {len(payload)} bytes "
                "refused: the payload is not a kolvek.Kobj envelope") from None
        self.sends.append(Sent(envelope, flags))
        want_reply = bool(flags & WANT_REPLY)
        try:
            reply = self.handle(envelope)
        except EngineError as exc:
            self.log.append(str(exc))
            if want_reply:
                raise EngineError(f"engine at {self.address}: {exc}") from None
            self.errors.append(f"engine at {self.address}: {exc}")
            return None
        # A debug stop holds its reply; with no reply asked for there is
        # nothing to hold.
        if (want_reply and envelope.opcode == _STOP and flags & DEBUG
                and self.stop_hook and not self.release_stops
                and self.window_open):
            self._held += 1
            try:
                self.stop_hook(envelope)
            finally:
                self._held -= 1
        if not want_reply:
            return None
        data = reply.SerializeToString()
        if envelope.HasField("form") and self.form_delay:
            if timeout is not None and self.form_delay > timeout:
                self._late.append((time.monotonic() + self.form_delay, data))
                return None
            time.sleep(self.form_delay)
        return data

    def poll(self):
        self._check_open()
        now = time.monotonic()
        ready = []
        while self._late and self._late[0][0] <= now:
            ready.append(self._late.popleft()[1])
        return ready

    def control(self, command):
        self._check_open()
        if command == "ping":
            return "pong"
        if command == "dump":
            return self.dump_json(self._held)
        if command == "limits":
            from kolvek._engine.client import DEFAULT_MAX_REPLY
            return f"max-frame {DEFAULT_MAX_REPLY}"  # the engine's default
        if command == "release":
            return "released 0"  # a stop here lasts only as long as its hook
        if command == "release-all":
            self.release_stops = True
            return "released 0; later debug stops go on at once"
        if command == "auth" or command.startswith("auth "):
            # As the engine on its private Unix socket: nothing to prove.
            return "ok"
        shown = "".join(c if " " <= c < "\x7f" else "?" for c in command[:60])
        if len(command) > 60:
            shown += "..."
        raise EngineError(
            f"engine at {self.address}: unknown control command: {shown} "
            "(known: ping, dump, release, release-all, limits, auth)")

    def close(self):
        self._closed = True

    # -- the scene, with the double's scripted answers ---------------------------

    def answer(self, query):
        scripted = self.form_answers.get(query.type)
        if scripted is not None:
            return scripted
        return Scene.answer(self, query)

    # -- what tests look at ---------------------------------------------------

    def children(self, panel):
        """Objects placed in the panel with envelope id `panel`."""
        return [o for o in self.objects.values() if o.panel == panel]

    def by_name(self, name):
        for obj in self.objects.values():
            if obj.name == name:
                return obj
        return None

    def _check_open(self):
        if self._closed:
            raise ConnectionError(
                f"engine at {self.address}: connection closed")
