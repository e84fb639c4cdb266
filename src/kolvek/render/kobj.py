"""The base of every scene object and the `chained` setter decorator.

A scene object owns one envelope (`proto`) for its whole life.  Setters write
it, a send hands it to the socket and then clears its one-shot parts, so the
same message is filled again for the next send.
"""
import copy as _copy
import functools
import inspect
from datetime import datetime
import uuid
from abc import abstractmethod
import itertools
import struct
import weakref

from kolvek.proto import kobj_wire
from kolvek.proto import opcode_wire
from kolvek.proto import types_wire
from kolvek import _trailing
from kolvek._held import Held

__all__ = ["Kobj", "chained"]

_Vec4 = types_wire.Vec4
_DEFAULT = opcode_wire.DEFAULT
_NO_W = object()
_Kobj = kobj_wire.Kobj


def write_vector(vec, xyz, w=_NO_W):
    """Write the three components of `xyz` into the Vec3 or Vec4 message
    `vec` in place, x first, and `w` when given; a refused component leaves
    those before it written."""
    vec.x = xyz[0]
    vec.y = xyz[1]
    vec.z = xyz[2]
    if w is not _NO_W:
        vec.w = w

# Envelope ids come from one counter for the whole process.  Python's id()
# is handed out again as soon as an object is freed, which would make a new
# object update (or delete) a dropped one inside the engine.
_next_id = itertools.count(1).__next__

# Live scene objects by envelope id, so the socket can hand a reply that
# arrives late to the object that sent the request.
_live = weakref.WeakValueDictionary()


def _object_by_id(kobj_id):
    """Return the live scene object whose envelope carries `kobj_id`, or None."""
    return _live.get(kobj_id)


def _register(obj):
    _live[obj._proto.id] = obj


def chained(method):
    """Make a setter return its object and honour the auto-update flag.

    A method that returns None gives back the object and, with auto-update
    on, sends it at once; a method that returns a value returns it unchanged
    and sends nothing.
    """
    wrapper = _named_wrapper(method)
    if wrapper is not None:
        return functools.update_wrapper(wrapper, method)

    @functools.wraps(method)
    def wrapper(self, *args, **kwargs):
        result = method(self, *args, **kwargs)
        if result is None:
            self._do_auto_update()
            return self
        return result
    return wrapper


# Wrapper factories by parameter names: setters of one shape share one
# compiled body, so loading the scene modules compiles little.
_factories = {}


def _named_wrapper(method):
    """The chained wrapper with the method's own parameters, or None.

    Setters run on every update, and forwarding *args and **kwargs costs
    several times the call itself; a wrapper that names the parameters
    (same names, same default objects) passes them straight on.  Only plain
    parameters qualify: no *args, **kwargs or keyword-only ones.
    """
    code = getattr(method, "__code__", None)
    if (code is None or code.co_kwonlyargcount
            or code.co_flags & (inspect.CO_VARARGS | inspect.CO_VARKEYWORDS)):
        return None
    names = code.co_varnames[:code.co_argcount]
    if not names or {"_m", "_r"} & set(names):
        return None
    factory = _factories.get(names)
    if factory is None:
        self_name, arguments = names[0], ", ".join(names)
        source = (
            f"def _make(_m):\n"
            f"    def wrapper({arguments}):\n"
            f"        _r = _m({arguments})\n"
            f"        if _r is None:\n"
            f"            if {self_name}._auto_update:\n"
            f"                {self_name}._do_auto_update()\n"
            f"            return {self_name}\n"
            f"        return _r\n"
            f"    return wrapper\n")
        namespace = {}
        try:
            exec(compile(source, "<chained>", "exec"), namespace)
        except SyntaxError:  # a name that cannot be spelt in a def
            return None
        factory = _factories[names] = namespace["_make"]
    wrapper = factory(method)
    wrapper.__defaults__ = method.__defaults__
    return wrapper


class Kobj:
    """Base of every scene object: identity, name, transforms, send-and-clear.

    Two parts of the envelope wait outside the message while nobody holds
    it, so that a send stays cheap: the transforms, kept as their wire
    encoding, and large bytes values (arrays, models, pictures), kept as
    they are (see `kolvek._trailing`).  A send writes them after the
    serialised message in the same frame; the engine reads one envelope.

    Reading `proto` hands the message itself out, and whoever got it may
    keep it (or a part of it) and write through it at any later time.
    From then on, for this object and its clones, everything is written
    straight into the message and every send clears all one-shot fields
    (opcode, file paths, transforms; `panel_id` on `update()`).
    """

    def __init__(self, nsocket=None, basetype="object"):
        self.socket = nsocket
        self._auto_update = False
        if basetype == "debug":
            # The debug message has no name field, so it cannot carry a scene
            # object's unique name; refuse it up front.
            raise ValueError(
                'The type "debug" cannot be used for a scene object: its '
                'message has no name field')
        self._transforms = {}
        self._aside = []
        proto = self._proto = _Kobj()
        proto.id = _next_id()
        proto.type = basetype
        proto.opcode = opcode_wire.DEFAULT
        self.name = ""
        self.set_random_unique_name()
        self.copy = None
        # What the engine holds for the object, kept from its sends.
        self._held = Held()
        _register(self)

    # -- the envelope and its copy -------------------------------------------

    @property
    def proto(self):
        """The object's envelope, whole: what waits outside it goes in."""
        transforms = self._transforms
        if _EXPOSED not in transforms:
            self._settle()
            # Whoever holds the message may write any field at any time:
            # from now on nothing waits outside it, and every clear step
            # looks at every one-shot field.
            transforms[_HELD] = b""
            transforms[_PLACED] = b""
            transforms[_EXPOSED] = b""
        return self._proto

    @proto.setter
    def proto(self, message):
        self._proto = message
        self._transforms = dict.fromkeys(_MARKS, b"")
        self._aside = []

    @property
    def copy(self):
        """The envelope as the last `update()` or `debug()` took it: an
        independent message, made from what was sent when first read."""
        sent = self._copy_sent
        if sent is not None:
            data, aside = sent
            message = type(self._proto).FromString(data)
            for entry in aside or ():
                _trailing.merge_into(message, entry)
            self._copy = message
            self._copy_sent = None
        return self._copy

    @copy.setter
    def copy(self, message):
        self._copy = message
        self._copy_sent = None

    def _clone(self):
        """A shallow copy sharing the envelope, the socket and `copy`."""
        # `copy` is built from the sent bytes when first read; built now,
        # the clone and this object hold the very same message (edits made
        # in place, as the snapshot recorder's, show through both).
        self.copy
        return _copy.copy(self)

    def _settle(self):
        """Put the transforms and values waiting outside into the message."""
        transforms = self._transforms
        waiting = [key for key in transforms if key not in _MARKS]
        if waiting:
            # Taken out in place: a clone shares these with its envelope.
            self._proto.MergeFromString(
                b"".join([transforms.pop(key) for key in waiting]))
            transforms[_HELD] = b""
        aside = self._aside
        if aside:
            for entry in aside:
                _trailing.merge_into(self._proto, entry)
            del aside[:]

    def _add_filepath(self, path):
        """Name a file to the engine with the next send."""
        self._proto.filepath.append(path)
        self._transforms[_HELD] = b""

    def _serialized(self, proto):
        """The envelope's wire form: the message, then the transforms."""
        data = proto.SerializeToString()
        transforms = self._transforms
        if transforms:
            data += b"".join(transforms.values())
        return data

    # -- large bytes values ---------------------------------------------------

    def _put_bytes(self, path, value, element=None, field=None):
        """Set the bytes field at `path` to `value`, or add `value` to it
        when it is a repeated field; with `element` (serialised) and `field`,
        add a new element holding `value` in `field` to the repeated message
        field at `path`.

        A large value, and any value added behind one, is kept beside the
        envelope instead of being copied into it, unless the envelope is
        held (see `proto`).
        """
        if _EXPOSED in self._transforms:
            _trailing.merge_into(self._proto, _trailing.Trailing(
                path, element, field, None, value))
            return
        aside = self._aside
        repeated = element is not None or _trailing.is_repeated(path)
        if not repeated and aside:
            aside[:] = [e for e in aside if e.path != path]
        if (len(value) >= _trailing.LIMIT
                or repeated and any(e.path == path for e in aside)):
            holder = _trailing.parent(self._proto, path)
            if not repeated:
                holder.ClearField(path[-1])
            holder.SetInParent()
            aside.append(_trailing.make(path, value, element, field))
        else:
            _trailing.merge_into(self._proto, _trailing.Trailing(
                path, element, field, None, value))

    def _clear_bytes(self, path):
        """Empty the bytes field (or repeated field) at `path`."""
        holder = _trailing.parent(self._proto, path)
        if _EXPOSED in self._transforms and _trailing.is_repeated(path):
            # In place: a list the script keeps stays the envelope's.
            del getattr(holder, path[-1])[:]
        else:
            holder.ClearField(path[-1])
        self._drop_aside(path)

    def _drop_aside(self, prefix):
        """Forget the values kept beside the envelope under `prefix`."""
        aside = self._aside
        if aside:
            aside[:] = [e for e in aside if e.path[:len(prefix)] != prefix]

    # -- identity and name -----------------------------------------------------

    @classmethod
    def get_type(cls):
        return cls.__name__

    def set_random_unique_name(self):
        name = (self.get_type() + "_" + str(datetime.now().timestamp())
                + uuid.uuid4().hex[:8])
        self.set_name(context=None, name=name)

    def set_name(self, context, name):
        """Rename the object; with a context, refuse a name another object has."""
        if not name:
            return self
        if context:
            for other in context.objects.values():
                if other is not self and other.get_name() == name:
                    raise ValueError(
                        "Name already assigned to an object in the context")
        self.name = name
        self._proto.name = name
        return self

    def get_name(self):
        return self.name

    def _reidentify(self, kobj_id):
        """Take the envelope id `kobj_id` (one the engine chose) in place of
        the drawn one; late replies then find this object under it."""
        if _live.get(self._proto.id) is self:
            del _live[self._proto.id]
        self._proto.id = kobj_id
        _register(self)

    # -- the send-and-clear cycle ------------------------------------------------

    def _yield_data(self):
        return self._proto

    @abstractmethod
    def _clear_data(self):
        raise NotImplementedError("Must override clear data!")

    def _clear_kobj(self):
        # Opcode, file paths and transforms go back to empty.  Only a
        # message that may hold some of them is touched: each field cleared
        # costs as much as a small frame's whole encoding.
        transforms = self._transforms
        if transforms:
            if _HELD in transforms:
                proto = self._proto
                proto.opcode = _DEFAULT
                # Emptying the map in place costs a third of ClearField.
                proto.transformation.clear()
                if _EXPOSED in transforms:
                    # Emptied in place, so a file list the script keeps
                    # stays this envelope's; the marks stay, since it may
                    # be written again at any time.
                    del proto.filepath[:]
                    return self
                proto.ClearField("filepath")
            placed = _PLACED in transforms
            transforms.clear()
            if placed:
                transforms[_PLACED] = b""
        return self

    def _clear(self):
        self._clear_data()
        self._clear_kobj()
        return self

    def _render(self, debug=False, data=None):
        """Hand the envelope to the socket, clear it, pass on the reply.

        `data` is the envelope's wire form when the caller already made it.
        """
        add_to_q = self.socket.add_to_q
        message = self._yield_data()
        if (message is self._proto
                and getattr(add_to_q, "takes_payload", False)):
            # The socket takes the wire form made here: the transforms and
            # the large values go out without entering the message.
            if data is None:
                data = self._serialized(message)
            aside = self._aside
            frame = data
            if aside:
                frame = [data]
                for entry in aside:
                    frame.append(entry.head)
                    frame.append(entry.value)
            reply = add_to_q(message, debug, frame)
            self._held.sent(data, aside)
        else:
            self._settle()
            message = self._yield_data()
            reply = add_to_q(message, debug)
            self._held.sent(message.SerializeToString())
        self._clear()
        if reply:
            self._receive(reply)
        return self

    def _receive(self, kobj):
        return None

    def _keep_copy(self):
        """Take `copy` (read lazily) and return the envelope's wire form."""
        data = self._serialized(self._proto)
        aside = self._aside
        self._copy = None
        self._copy_sent = data, (list(aside) if aside else None)
        return data

    def update(self, debug=False):
        data = self._keep_copy()
        self._render(debug, data)
        transforms = self._transforms
        if _PLACED in transforms:
            if _EXPOSED not in transforms:
                del transforms[_PLACED]
            self._proto.ClearField("panel_id")
        return self

    def debug(self):
        self._keep_copy()
        self._proto.opcode = opcode_wire.STOP
        self._transforms[_HELD] = b""
        self._render(debug=True)
        return self

    def delete(self):
        self._proto.opcode = opcode_wire.REMOVE
        self._transforms[_HELD] = b""
        self.update()
        return None

    # -- transforms and placement ------------------------------------------------

    def _transform(self, key, x, y, z, w=_NO_W):
        # The map entry's wire form, made before anything is stored, so a
        # refused value leaves the transforms as they were; w stays 0 unless
        # given.
        entry = None
        if type(x) in _PLAIN and type(y) in _PLAIN and type(z) in _PLAIN:
            try:
                if w is _NO_W:
                    entry = _ENTRY3[key] + _VEC3(_X, x, _Y, y, _Z, z)
                elif type(w) in _PLAIN:
                    entry = _ENTRY4[key] + _VEC4(_X, x, _Y, y, _Z, z, _W, w)
            except (OverflowError, struct.error):
                pass  # the message's own rules decide (huge values: inf)
        if entry is None:
            vec = _Vec4()
            write_vector(vec, (x, y, z), w)
            entry = _map_entry(key, vec.SerializeToString())
        transforms = self._transforms
        if _EXPOSED in transforms:
            # A held envelope shows the value at once, and a write made
            # through it later wins.
            self._proto.MergeFromString(entry)
        else:
            transforms[key] = entry

    @chained
    def position(self, x=0, y=0, z=0):
        self._transform("position", x, y, z)

    @chained
    def scale(self, x=1, y=1, z=1):
        self._transform("scale", x, y, z)

    @chained
    def rotation(self, x=0, y=0, z=0):
        """Euler angles in radians about the object's X, Y and Z axes."""
        self._transform("rotation", x, y, z)

    @chained
    def quaternion(self, x=0, y=0, z=0, w=1):
        self._transform("quaternion", x, y, z, w)

    @chained
    def send_to(self, panel_kobj):
        """Place this object in the panel `panel_kobj` from the next send on."""
        envelope = getattr(panel_kobj, "_proto", None)
        if envelope is None:
            envelope = getattr(panel_kobj, "proto", None)
        panel_id = getattr(envelope, "id", None)
        if not isinstance(panel_id, int):
            raise TypeError(
                "send_to needs a scene object to place this object in, got "
                f"{type(panel_kobj).__name__}")
        self._proto.panel_id.value = panel_id
        self._transforms[_PLACED] = b""

    @chained
    def add_kobj(self, kobj):
        kobj.send_to(self)

    @chained
    def auto_update(self, auto=True):
        self._auto_update = auto

    def _do_auto_update(self):
        if self._auto_update:
            self.update()
        return self


# Marks kept among the waiting transforms (shared with clones, and adding
# nothing to the wire form): the message itself may hold one-shot fields
# (opcode, file paths, transforms); it may hold a placement; someone holds
# the message (both others then stay for good).  No transform key starts
# with a NUL.
_HELD = "\0held"
_PLACED = "\0placed"
_EXPOSED = "\0exposed"
_MARKS = frozenset({_HELD, _PLACED, _EXPOSED})

# Transform values that the fast encoding takes as they are; anything else
# goes through the message's own checks.
_PLAIN = frozenset({float, int})
_VEC3 = struct.Struct("<BfBfBf").pack
_VEC4 = struct.Struct("<BfBfBfBf").pack
# Tags of the Vec4 components (32-bit floats: wire type 5).
_X, _Y, _Z, _W = (_Vec4.DESCRIPTOR.fields_by_name[axis].number << 3 | 5
                  for axis in "xyzw")


def _map_entry(key, vec):
    """One `transformation` map entry on the wire: key `key`, Vec4 `vec`."""
    field = _Kobj.DESCRIPTOR.fields_by_name["transformation"]
    parts = field.message_type.fields_by_name
    name = key.encode("utf-8")
    entry = (_trailing.length_prefix(parts["key"].number, len(name)) + name
             + _trailing.length_prefix(parts["value"].number, len(vec)) + vec)
    return _trailing.length_prefix(field.number, len(entry)) + entry


def _entry_heads(size):
    return {key: _map_entry(key, bytes(size))[:-size]
            for key in ("position", "scale", "rotation", "quaternion")}


_ENTRY3 = _entry_heads(len(_VEC3(_X, 0, _Y, 0, _Z, 0)))
_ENTRY4 = _entry_heads(len(_VEC4(_X, 0, _Y, 0, _Z, 0, _W, 0)))
