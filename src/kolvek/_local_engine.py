"""An in-process engine double that speaks the same frames as the engine.

It takes the payload bytes of each frame, as the engine process does, keeps
one object per envelope id, places objects in panels, deletes on REMOVE,
clears the scene, answers form queries and loads, and writes and reads scene
files of its own.  Every envelope it decodes is recorded in `sends`, so a
test can look at what reached the engine and at what it holds.
"""
import collections
import itertools
import json
import os
import struct
import time

from google.protobuf.message import DecodeError

from kolvek.proto import kobj_wire
from kolvek.socket import CONTROL, DEBUG, WANT_REPLY, EngineError

__all__ = ["LocalEngine", "EngineObject", "Sent"]

_STOP = 1
_REMOVE = 2

# Types that are commands or queries, not part of a saved scene.
_NOT_SAVED = frozenset({"Save", "Load", "WipeScene", "ShutWindow", "Form"})

_SCENE_MAGIC = b"KLVSCENE1\n"
_LEN = struct.Struct("<I")


class Sent(collections.namedtuple("Sent", "envelope flags")):
    """One frame the engine received: the decoded envelope and its flags."""

    __slots__ = ()

    @property
    def debug(self):
        return bool(self.flags & DEBUG)

    @property
    def want_reply(self):
        return bool(self.flags & WANT_REPLY)


class EngineObject:
    """What the engine holds for one envelope id.

    `state` is the object as the engine sees it: every envelope merged in,
    a repeated field that comes again replacing the one before.
    """

    def __init__(self, kobj_id, type, name):
        self.id = kobj_id
        self.type = type
        self.name = name
        self.panel = None
        self.sends = 0
        self.state = kobj_wire.Kobj(id=kobj_id, type=type, name=name)

    def __repr__(self):
        return (f"EngineObject(id={self.id}, type={self.type!r}, "
                f"name={self.name!r}, panel={self.panel})")


def _is_repeated(field):
    repeated = getattr(field, "is_repeated", None)
    if repeated is not None:
        return repeated
    return field.label == field.LABEL_REPEATED


class LocalEngine:
    """The engine double behind a `Socket` (address "local")."""

    address = "local"
    remote = False

    def __init__(self):
        self.objects = {}
        self.sends = []
        # Failures of requests that wanted no reply (a save that could not be
        # written, a load nobody waits for); the engine process logs these.
        self.errors = []
        # Called with the envelope of a debug stop; the stop is let go when it
        # returns.
        self.stop_hook = None
        # Seconds a form answer takes; longer than the socket waits and the
        # answer comes later through poll().
        self.form_delay = 0.0
        # Scripted answers by queried node type (a Form message each).
        self.form_answers = {}
        self.window_open = True
        self._late = collections.deque()
        self._closed = False
        # Ids of objects the engine makes itself (loads) keep clear of the
        # client's counter.
        self._own_ids = itertools.count(1 << 63)

    # -- transport interface -------------------------------------------------

    def exchange(self, payload, flags, timeout=None):
        self._check_open()
        if flags & CONTROL:
            return self.control(bytes(payload).decode("utf-8")).encode("utf-8")
        try:
            envelope = kobj_wire.Kobj.FromString(bytes(payload))
        except DecodeError as exc:
            raise EngineError(
                f"engine at {self.address}: undecodable envelope ({exc})"
            ) from None
        self.sends.append(Sent(envelope, flags))
        want_reply = bool(flags & WANT_REPLY)
        if envelope.id == 0:  # sync: everything before it is done
            return self._ack(0) if want_reply else None
        try:
            reply = self._apply(envelope, flags)
        except EngineError as exc:
            if want_reply:
                raise
            self.errors.append(str(exc))
            return None
        if not want_reply:
            return None
        data = (reply or kobj_wire.Kobj(id=envelope.id)).SerializeToString()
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
        if command == "release":
            return "nothing held"
        if command == "dump":
            return json.dumps({
                "window_open": self.window_open,
                "objects": [
                    {"id": o.id, "type": o.type, "name": o.name,
                     "panel": o.panel}
                    for o in self.objects.values()],
            })
        raise EngineError(
            f"engine at {self.address}: unknown control command {command!r}")

    def close(self):
        self._closed = True

    # -- what tests look at ---------------------------------------------------

    def children(self, panel):
        """Objects placed in the panel with envelope id `panel`."""
        return [o for o in self.objects.values() if o.panel == panel]

    def by_name(self, name):
        for obj in self.objects.values():
            if obj.name == name:
                return obj
        return None

    # -- the engine's work -----------------------------------------------------

    def _check_open(self):
        if self._closed:
            raise ConnectionError(
                f"engine at {self.address}: connection closed")
        if not self.window_open:
            raise ConnectionError(
                f"engine at {self.address} is gone: its window was closed")

    @staticmethod
    def _ack(kobj_id):
        return kobj_wire.Kobj(id=kobj_id).SerializeToString()

    def _apply(self, envelope, flags):
        if envelope.type in ("Save", "Load") and envelope.opcode == _REMOVE:
            return None  # delete() of a command: nothing kept, nothing to do
        if envelope.opcode == _REMOVE:
            self.objects.pop(envelope.id, None)
            return None
        self._upsert(envelope)
        member = envelope.WhichOneof("data")
        reply = None
        if member == "wipescene" and envelope.wipescene.clear:
            self.objects.clear()
        elif member == "shutwindow" and envelope.shutwindow.close:
            self.window_open = False
        elif envelope.type == "Save":
            self._save(envelope)
        elif envelope.type == "Load":
            reply = self._load(envelope)
        elif member == "form" and envelope.form.type:
            reply = self._answer_form(envelope)
        if envelope.opcode == _STOP and flags & DEBUG and self.stop_hook:
            self.stop_hook(envelope)
        return reply

    def _upsert(self, envelope):
        obj = self.objects.get(envelope.id)
        if obj is None:
            obj = EngineObject(envelope.id, envelope.type, envelope.name)
            self.objects[envelope.id] = obj
        obj.sends += 1
        state = obj.state
        if envelope.name:
            obj.name = state.name = envelope.name
        if envelope.HasField("panel_id"):
            obj.panel = envelope.panel_id.value
            state.panel_id.value = obj.panel
        for key, vec in envelope.transformation.items():
            state.transformation[key].CopyFrom(vec)
        if len(envelope.filepath):
            state.ClearField("filepath")
            state.filepath.extend(envelope.filepath)
        member = envelope.WhichOneof("data")
        if member:
            incoming = getattr(envelope, member)
            held = getattr(state, member)
            held.SetInParent()
            for field, _ in incoming.ListFields():
                if _is_repeated(field):
                    held.ClearField(field.name)
            held.MergeFrom(incoming)
        return obj

    def _unique_name(self, name, taken):
        if name not in taken:
            return name
        for n in itertools.count(1):
            candidate = f"{name}_{n}"
            if candidate not in taken:
                return candidate

    def _save(self, envelope):
        if not len(envelope.filepath):
            raise EngineError(
                f"engine at {self.address}: save: the envelope names no file "
                "to write")
        path = envelope.filepath[0]
        chunks = [_SCENE_MAGIC]
        for obj in self.objects.values():
            if obj.type in _NOT_SAVED:
                continue
            data = obj.state.SerializeToString()
            chunks.append(_LEN.pack(len(data)))
            chunks.append(data)
        try:
            with open(path, "wb") as f:
                f.write(b"".join(chunks))
        except OSError as exc:
            raise EngineError(
                f"engine at {self.address}: cannot save {path}: {exc}"
            ) from None

    def _read_scene(self, path):
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as exc:
            raise EngineError(
                f"engine at {self.address}: cannot load {path}: {exc}"
            ) from None
        if not data.startswith(_SCENE_MAGIC):
            raise EngineError(
                f"engine at {self.address}: {path} is not a scene file")
        saved, pos = [], len(_SCENE_MAGIC)
        try:
            while pos < len(data):
                (size,) = _LEN.unpack_from(data, pos)
                pos += _LEN.size
                if pos + size > len(data):
                    raise ValueError("truncated")
                saved.append(kobj_wire.Kobj.FromString(data[pos:pos + size]))
                pos += size
        except (ValueError, struct.error, DecodeError):
            raise EngineError(
                f"engine at {self.address}: {path} is damaged") from None
        return saved

    def _load(self, envelope):
        reply = kobj_wire.Kobj(id=envelope.id, type=envelope.type)
        table = reply.table
        table.SetInParent()
        if not len(envelope.filepath):
            raise EngineError(
                f"engine at {self.address}: load: the envelope names no file "
                "to load")
        path = envelope.filepath[0]
        panel = (envelope.panel_id.value if envelope.HasField("panel_id")
                 else None)
        taken = {o.name for o in self.objects.values()}
        if not os.path.isabs(path):
            # A relative path names one of the engine's own form assets.
            obj = EngineObject(next(self._own_ids), "Asset",
                               self._unique_name(path, taken))
            obj.panel = panel
            self.objects[obj.id] = obj
            table.names.append(obj.name)
            table.ids.append(obj.id)
            return reply
        saved = self._read_scene(path)
        tags = set(envelope.load.load_tag)
        if tags:
            saved = [s for s in saved if s.name in tags]
        new_ids = {s.id: next(self._own_ids) for s in saved}
        for state in saved:
            name = self._unique_name(state.name, taken)
            taken.add(name)
            obj = EngineObject(new_ids[state.id], state.type, name)
            obj.state.CopyFrom(state)
            obj.state.id = obj.id
            obj.state.name = name
            inner = (state.panel_id.value if state.HasField("panel_id")
                     else None)
            obj.panel = new_ids.get(inner, panel)
            if obj.panel is None:
                obj.state.ClearField("panel_id")
            else:
                obj.state.panel_id.value = obj.panel
            self.objects[obj.id] = obj
            table.names.append(name)
            table.ids.append(obj.id)
        return reply

    def _answer_form(self, envelope):
        query = envelope.form
        reply = kobj_wire.Kobj(id=envelope.id, type=envelope.type)
        answer = reply.form
        scripted = self.form_answers.get(query.type)
        if scripted is not None:
            answer.CopyFrom(scripted)
            return reply
        answer.type = query.type
        matches = [o for o in self.objects.values() if o.type == query.type]
        if not matches:
            return reply
        node = matches[0]
        answer.words.extend(o.name for o in matches)
        answer.values.extend(float(o.id) for o in matches)
        parent = self.objects.get(node.panel)
        if parent is not None:
            answer.parent_name = parent.name
        if query.has_subform_data:
            for child in self.children(node.id):
                sub = answer.subforms.add()
                sub.type = child.type
                sub.words.append(child.name)
                sub.parent_name = node.name
        return reply
