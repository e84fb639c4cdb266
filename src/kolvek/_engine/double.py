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

from kolvek._engine import wire_rules
from kolvek._engine.protocol import CONTROL, DEBUG, WANT_REPLY, EngineError
from kolvek._engine.scene import Scene, SceneObject
from kolvek.proto import kobj_wire, opcode_wire

__all__ = ["LocalEngine", "Sent", "SceneObject"]

_STOP = opcode_wire.STOP

_MOST = wire_rules.TAG_OR_LENGTH_MAX
# The engine's parser nests messages and groups no deeper than this.
_DEPTH = 100
# Where a tag or a length may take more bytes than the engine's parser
# reads, or a tag of that many bytes carry bits past 32: a run of bytes
# with the continuation bit.  Only a payload holding one is walked.
_SUSPECT = re.compile(rb"[\x80-\xff]{%d}[\x10-\xff]" % (_MOST - 1))


class _Refused(Exception):
    """The engine's parser refuses the payload."""


def _varint(data, pos, end):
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


def _walk(data, pos, end, descriptor, group, depth, cut):
    """Walk the fields of data[pos:end], a message of `descriptor` (None:
    unknown) or the rest of the group of field number `group`, as the
    engine's parser reads them; return where the walk stopped.  The last
    byte of each tag that keeps only its low 32 bits there goes into `cut`;
    a longer tag or length raises _Refused, anything else malformed
    ValueError (left to the parser)."""
    if depth > _DEPTH:
        raise _Refused
    fields = descriptor.fields_by_number if descriptor is not None else {}
    while pos < end:
        start = pos
        pos, tag = _varint(data, pos, end)
        if pos - start > _MOST:
            raise _Refused
        if pos - start == _MOST and data[pos - 1] > 0x0F:
            cut.append(pos - 1)
            tag &= 0xFFFFFFFF
        wire, number = tag & 7, tag >> 3
        if wire == 0:
            pos, _ = _varint(data, pos, end)
        elif wire == 1:
            pos += 8
        elif wire == 5:
            pos += 4
        elif wire == 2:
            start = pos
            pos, length = _varint(data, pos, end)
            if pos - start > _MOST:
                raise _Refused
            field = fields.get(number)
            inner = field.message_type if field is not None else None
            if inner is not None and _SUSPECT.search(data, pos, pos + length):
                _walk(data, pos, min(pos + length, end), inner, None,
                      depth + 1, cut)
            pos += length
        elif wire == 3:
            pos = _walk(data, pos, end, None, number, depth + 1, cut)
        elif wire == 4 and number == group:
            return pos
        else:
            raise ValueError("no such wire type here")
    if group is not None:
        raise ValueError("a group runs past its message")
    return pos


def as_the_engine_reads(payload, descriptor):
    """The serialised message `payload` as the engine's parser reads it:
    None when that parser refuses it (a tag or a length longer than it
    reads, groups nested too deep), else the payload with each tag of the
    longest length cut to its low 32 bits, as that parser keeps it (this
    runtime's parser refuses such a tag).  Anything else malformed is left
    to the parser."""
    if not _SUSPECT.search(payload):
        return payload
    cut = []
    try:
        _walk(payload, 0, len(payload), descriptor, None, 0, cut)
    except _Refused:
        return None
    except (ValueError, IndexError):
        return payload
    if not cut:
        return payload
    data = bytearray(payload)
    for at in cut:
        data[at] &= 0x0F
    return bytes(data)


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
        read = as_the_engine_reads(payload, kobj_wire.Kobj.DESCRIPTOR)
        try:
            if read is None:
                raise DecodeError("refused by the engine's parser")
            envelope = kobj_wire.Kobj.FromString(read)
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
