"""The base of every scene object and the `chained` setter decorator.

A scene object owns one envelope (`proto`) for its whole life.  Setters write
it, a send hands it to the socket and then clears its one-shot parts, so the
same message is filled again for the next send.

The envelope's state (`_Envelope`, shared by an object and its clones) has
one rule set.  While nobody holds the message, two things wait outside it:
the transforms set since the last send (`waiting`, each as its map entry on
the wire, forgotten once sent) and large bytes values (`aside`, see
`kolvek._trailing`, kept until the object drops or replaces them); a send
writes both after the serialised message, in one frame.  Everything else
goes into the message at once: a file path or an opcode there sets
`one_shot`, a placement sets `placed`, and the clear step after a send
empties only what those flags name (the placement on `update()` only).
Reading `proto` puts what waits outside into the message and sets
`handed_out`: from then on every write goes into the message (a large value
once it has been sent beside it) and every send clears every one-shot
field, so a kept message or sub-message shows what was sent and a write
through it goes out once.  A send that finds nobody holding the message or
any part of it any more (reference counts back to the objects' own) drops
`handed_out`, and the object takes the direct road again.  The message's
wire form is kept (`wire`) until something writes it; while it is kept for
a plain envelope that nothing else waits beside (`direct`), `update()`
sends it and the waiting transforms in the fewest steps.  A message let go, or
one whose sends have written many times its size, is made afresh from its
wire form (see `Kobj._renew`).
"""
import copy as _copy
import functools
import inspect
import itertools
import os
import random
import struct
import sys
import weakref
from abc import abstractmethod
from datetime import datetime

from google.protobuf.internal import api_implementation

from kolvek.render import _args
from kolvek.proto import kobj_wire
from kolvek.proto import opcode_wire
from kolvek.proto import types_wire
from kolvek import _step, _trailing
from kolvek._frame_send import fill_vec3 as _fill_vec3

__all__ = ["Kobj", "chained"]

# The records of sends (and the engine's scene rules behind them) load with
# the first scene object, not with this module.
Held = _book_of = _COMMAND_TYPES = _behind = None


def _load_records():
    global Held, _book_of, _COMMAND_TYPES, _behind
    from kolvek._held import Held, book_of as _book_of, behind as _behind
    from kolvek._engine.scene import _COMMAND_TYPES


_Vec4 = types_wire.Vec4
_DEFAULT = opcode_wire.DEFAULT
_REMOVE = opcode_wire.REMOVE
_held_back = _step.held
_sent_before = _step.sent_before
_getsignal = _step.getsignal
_SIGINT = _step.SIGINT
_hold_back = _step._on_sigint
_main_mark = _step.main_mark
_getframe = sys._getframe
_nested = _step.nested
_again = _step.again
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


# -- envelope ids ---------------------------------------------------------------
#
# An engine keeps one object per id and serves several scripts at once, so
# ids are unique across processes: a random prefix in the high bits (below
# the engine's own range, which starts at 2^63) and a counter below it.
# Python's id() is never used: it is handed out again once an object is
# freed, and a new object would update (or delete) a dropped one.

_COUNTER_BITS = 32
_PREFIX_BITS = 63 - _COUNTER_BITS
_used_prefixes = set()


def _draw_prefix():
    """A prefix this process has not used, for a counter from 1."""
    global _prefix, _count
    draw = random.SystemRandom().getrandbits
    while True:
        prefix = draw(_PREFIX_BITS)
        if prefix and prefix not in _used_prefixes:
            break
    _used_prefixes.add(prefix)
    _prefix = prefix << _COUNTER_BITS
    _count = itertools.count(1).__next__


def _next_id():
    n = _count()
    if n >> _COUNTER_BITS:  # this prefix's ids are all taken
        _draw_prefix()
        n = _count()
    return _prefix | n


_draw_prefix()
if hasattr(os, "register_at_fork"):
    # A forked child is a script of its own beside its parent.
    os.register_at_fork(after_in_child=_draw_prefix)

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
    and sends nothing.  The setter may write the message, so the wire form
    kept for it is dropped first.
    """
    wrapper = _named_wrapper(method)
    if wrapper is not None:
        return functools.update_wrapper(wrapper, method)

    @functools.wraps(method)
    def wrapper(self, *args, **kwargs):
        self._env.wire = None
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
            f"        {self_name}._env.wire = None\n"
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


class _Envelope:
    """What a scene object sends, shared by the object and its clones (the
    rules are in the module's docstring)."""

    __slots__ = ("message", "waiting", "aside", "one_shot", "placed",
                 "handed_out", "_wire", "direct", "plain", "sharers",
                 "written")

    def __init__(self, message, handed_out=False):
        self.message = message
        self.waiting = {}      # transform key -> its map entry on the wire
        self.aside = []        # `_trailing.Trailing` entries, in wire order
        self.one_shot = handed_out   # the message may hold opcode, paths, transforms
        self.placed = handed_out     # the message may hold a placement
        self.handed_out = handed_out  # `proto` was read: someone may hold it
        self._wire = None      # the message serialised, until it is written
        self.direct = False    # with `wire`: `update()` may take the direct road
        self.plain = False     # with `wire`: an envelope no answer comes to
        self.sharers = None    # the objects sharing this state, once cloned
        self.written = 0       # bytes serialised since the message was made

    @property
    def wire(self):
        return self._wire

    @wire.setter
    def wire(self, wire):
        # Every change of the message or of the flags drops the kept wire
        # form, so the direct road closes with it; only `_message_wire`
        # opens it again, having looked at everything.
        self._wire = wire
        self.direct = False


# Envelopes that wait for the engine's answer (see `Socket.add_to_q`): they
# never take the direct road.
_ANSWERED_MEMBERS = frozenset({"form", "load"})
_ANSWERED_TYPES = frozenset({"Save", "Load"})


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


def _vector_setter(key, default, doc=None):
    """The chained setter of the transform `key` (x, y, z): `_transform`
    with its common case, plain numbers on a message nobody holds, written
    in line."""
    def setter(self, x=default, y=default, z=default):
        env = self._env
        # Floats are asked for first: a look, where `in _PLAIN` hashes.
        if ((type(x) is float or type(x) in _PLAIN)
                and (type(y) is float or type(y) in _PLAIN)
                and (type(z) is float or type(z) in _PLAIN)
                and not env.handed_out):
            try:
                env.waiting[key] = _fill_vec3(entry, x, y, z)
            except (OverflowError, struct.error):
                self._transform(key, x, y, z)
        else:
            self._transform(key, x, y, z)
        if self._auto_update:
            self.update()
        return self

    # The whole entry, its vector's floats filled in on each move (packed
    # as `_VEC3` packs them).
    entry = _ENTRY3[key] + _VEC3(_X, 0, _Y, 0, _Z, 0)
    setter.__name__ = setter.__qualname__ = key
    setter.__doc__ = doc
    return setter


class Kobj:
    """Base of every scene object: identity, name, transforms, send-and-clear.

    Two parts of the envelope wait outside the message while nobody holds
    it, so that a send stays cheap: the transforms, kept as their wire
    encoding, and large bytes values (arrays, models, pictures), kept as
    they are (see `kolvek._trailing`).  A send writes them after the
    serialised message in the same frame; the engine reads one envelope.
    """

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        # What a subclass sends with is one step too (see `kolvek._step`).
        for name in ("update", "debug", "delete"):
            method = cls.__dict__.get(name)
            if inspect.isfunction(method):
                setattr(cls, name, _step.one_step(method))

    def __init__(self, nsocket=None, basetype="object"):
        self.socket = nsocket
        self._auto_update = False
        if basetype == "debug":
            # The debug message has no name field, so it cannot carry a scene
            # object's unique name; refuse it up front.
            raise ValueError(
                'The type "debug" cannot be used for a scene object: its '
                'message has no name field')
        proto = self._proto = _Kobj()
        self._env = _Envelope(proto)
        proto.id = _next_id()
        proto.type = basetype
        proto.opcode = opcode_wire.DEFAULT
        self.name = ""
        self.set_random_unique_name()
        self.copy = None
        # What the engine holds for the object, kept from its sends.
        if _book_of is None:
            _load_records()
        book = _book_of(nsocket)
        self._held = Held(book)
        _register(self)
        if (book is not None and book.table is not None
                and basetype not in _COMMAND_TYPES):
            # A scene object of a context's socket is one of its objects,
            # however it was made (commands and queries are not).
            book.table[proto.id] = self

    # -- the envelope and its copy -------------------------------------------

    @property
    def proto(self):
        """The object's envelope, whole: what waits outside it goes in.

        Whoever reads it may keep it, or a part of it, and write through it
        at any later time: while anyone does, every send clears every
        one-shot field of the message (opcode, file paths, transforms, and
        the placement on `update()`), and the message shows what was sent.
        A write through a sub-message kept across a send is lost when that
        send clears the field holding it: protobuf detaches a cleared
        sub-message from its message (a transform's vector, the placement's
        wrapper; the file path list is emptied in place and stays).  While
        it is held, each value written into it, large values sent included,
        takes memory until it is let go.
        """
        env = self._env
        if not env.handed_out or env.aside:
            self._settle()
            env.handed_out = True
            env.wire = None
        return self._proto

    @proto.setter
    def proto(self, message):
        # The caller holds the new message: it starts handed out.  It is
        # this object's alone, even on a clone: the envelope state shared
        # with the others (which a renewal walks) is left behind.
        sharers = self._env.sharers
        if sharers is not None:
            sharers.discard(self)
        before = self._proto.id
        self._proto = message
        self._env = _Envelope(message, handed_out=True)
        if message.id != before:
            # Another engine object: its own record of sends.
            self._held = Held(_book_of(self.socket))
            _register(self)
            self._listed_as(before)
        self._replaced()

    def _replaced(self):
        """Hook: the object was given a new message (see `proto`)."""

    @property
    def copy(self):
        """The envelope as the last `update()` or `debug()` took it: an
        independent message, made from what was sent when first read."""
        sent = self._copy_sent
        if sent is not None:
            data, aside = sent
            if type(data) is list:  # fields written again after it
                data = b"".join(data)
            if type(aside) is dict:  # transforms sent beside the message
                data += b"".join(aside.values())
                aside = None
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
        twin = _copy.copy(self)
        env = self._env
        if env.sharers is None:
            env.sharers = weakref.WeakSet((self,))
        env.sharers.add(twin)
        return twin

    def _settle(self):
        """Put the transforms and values waiting outside into the message."""
        env = self._env
        waiting = env.waiting
        if waiting:
            # Emptied in place: a clone shares them.
            self._proto.MergeFromString(b"".join(waiting.values()))
            waiting.clear()
            env.one_shot = True
            env.wire = None
        aside = env.aside
        if aside:
            for entry in aside:
                _trailing.merge_into(self._proto, entry)
            del aside[:]
            env.wire = None

    def _still_handed_out(self):
        """Whether someone may still hold the message; once nobody does,
        the object takes the direct road again."""
        env = self._env
        if not env.handed_out:
            return False
        sharers = len(env.sharers) if env.sharers else 1
        if _message_refs(env) > sharers + _OWN_REFS or _parts_held(
                env.message):
            return True
        env.handed_out = False
        # Whatever it holds is cleared after the next send, as written by
        # a holder; persistent large values go back aside.
        env.one_shot = env.placed = True
        for path in _bytes_paths:
            self._move_aside(path)
        # What the holders wrote and replaced is let go with the old message.
        self._renew(self._proto.SerializeToString())
        env.wire = None
        return False

    def _move_aside(self, path):
        """Put large values at `path` of the message aside again."""
        message = self._proto
        if not message.HasField(path[0]):
            return
        holder = _trailing.parent(message, path)
        name = path[-1]
        aside = self._env.aside
        if _trailing.is_repeated(path):
            values = getattr(holder, name)
            for index in range(len(values)):
                if len(values[index]) >= _trailing.LIMIT:
                    # This one and every value behind it, in order.
                    moved = list(values[index:])
                    del values[index:]
                    aside.extend(_trailing.make(path, v) for v in moved)
                    return
        else:
            value = getattr(holder, name)
            if len(value) >= _trailing.LIMIT:
                holder.ClearField(name)
                aside.append(_trailing.make(path, value))

    def _changed(self):
        """Note a write into the message made outside a setter."""
        self._env.wire = None

    def _add_filepath(self, path):
        """Name a file to the engine with the next send."""
        self._proto.filepath.append(path)
        env = self._env
        env.one_shot = True
        env.wire = None

    def _message_wire(self):
        """The message serialised; kept while nobody holds the message."""
        env = self._env
        wire = env.wire
        if wire is None:
            message = self._proto
            wire = message.SerializeToString()
            if not env.handed_out:
                env.wire = wire
                plain = env.plain = (message.WhichOneof("data")
                                     not in _ANSWERED_MEMBERS
                                     and message.type not in _ANSWERED_TYPES)
                env.direct = (plain and _direct[type(self)] is _KEPT
                              and not (env.one_shot or env.placed
                                       or env.aside))
                written = env.written = env.written + len(wire)
                if written > _RENEW_AFTER and written > 8 * len(wire):
                    self._renew(wire)
        return wire

    def _renew(self, wire):
        """Replace the message with a fresh one holding the same fields.

        The runtime keeps every value ever written into a message until the
        message itself goes (a replaced field's old value included), so a
        long-lived object whose fields are rewritten at each send would
        grow without end.  Only a message nobody holds is replaced.
        """
        env = self._env
        fresh = type(env.message).FromString(wire)
        env.message = fresh
        env.written = 0
        for obj in env.sharers or (self,):
            obj._proto = fresh

    def _serialized(self):
        """The envelope's wire form: the message, then the transforms."""
        data = self._message_wire()
        waiting = self._env.waiting
        if waiting:
            data += b"".join(waiting.values())
        return data

    def _written_again(self):
        """Parts of the wire form written after `_serialized`'s, which
        write fields of the payload member again (see
        `kolvek._held.Held.sent`), or None: none here."""
        return None

    def _sent_again(self, again):
        """The parts `again` of `_written_again` as the frame takes them:
        a part another thread still writes may go as its
        `kolvek._trailing.Made`."""
        return again

    # -- large bytes values ---------------------------------------------------

    def _put_bytes(self, path, value, element=None, field=None):
        """Set the bytes field at `path` to `value`, or add `value` to it
        when it is a repeated field; with `element` (serialised) and `field`,
        add a new element holding `value` in `field` to the repeated message
        field at `path`.

        A large value, and any value added behind one, is kept beside the
        envelope instead of being copied into it; a message handed out
        (see `proto`) takes it in once it was sent.
        """
        env = self._env
        env.wire = None
        if element is None:
            _bytes_paths.add(path)
        aside = env.aside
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
                path, element, field, None, _trailing.as_bytes(value)))

    def _clear_bytes(self, path):
        """Empty the bytes field (or repeated field) at `path`."""
        env = self._env
        env.wire = None
        holder = _trailing.parent(self._proto, path)
        if env.handed_out and _trailing.is_repeated(path):
            # In place: a list the script keeps stays the envelope's.
            del getattr(holder, path[-1])[:]
        else:
            holder.ClearField(path[-1])
        self._drop_aside(path)

    def _bytes_value(self, path):
        """The value of the (not repeated) bytes field at `path` for the
        next send, wherever it waits."""
        for entry in reversed(self._env.aside):
            if entry.path == path and entry.element is None:
                return _trailing.as_bytes(entry.value)
        return getattr(_trailing.parent(self._proto, path), path[-1])

    def _let_go_of_data(self):
        """Once a removal went out: the engine keeps nothing of it, so the
        data the object keeps for sending (the bytes values of its payload:
        pixels, arrays, models) stay no more with the object."""
        env = self._env
        env.wire = None
        del env.aside[:]
        proto = self._proto
        member = proto.WhichOneof("data")
        cleared = False
        for path in _bytes_paths:
            if path[0] == member:
                holder = _trailing.parent(proto, path)
                if len(getattr(holder, path[-1])):
                    cleared = True
                holder.ClearField(path[-1])
        if cleared and not env.handed_out:
            # The runtime keeps a cleared value until its message goes: a
            # message nobody holds is made afresh without it.
            self._renew(proto.SerializeToString())
        # The buffers kept to make its next large values in go too.
        if "_spares" in self.__dict__:
            from kolvek.array_codec import let_go_of_spares
            let_go_of_spares(self)

    def _drop_aside(self, prefix):
        """Forget the values kept beside the envelope under `prefix`."""
        aside = self._env.aside
        if aside:
            aside[:] = [e for e in aside if e.path[:len(prefix)] != prefix]

    # -- identity and name -----------------------------------------------------

    @classmethod
    def get_type(cls):
        """The name of the class it is called on (an object's own class)."""
        return cls.__name__

    def set_random_unique_name(self):
        """Give the object a new name: its class, the time, random digits."""
        name = (self.get_type() + "_" + str(datetime.now().timestamp())
                + os.urandom(4).hex())  # as a random UUID4's first 8 digits
        self.set_name(context=None, name=name)

    def set_name(self, context, name):
        """Rename the object; with a context, refuse a name another object has."""
        if not _args.truth(self, "set_name", "name", name):
            return self
        if context:
            for other in context.objects.values():
                if other is not self and other.get_name() == name:
                    raise ValueError(
                        "Name already assigned to an object in the context")
        self._env.wire = None
        _args.put(self, "set_name", "name", "a text", self._proto, "name",
                  name)
        self.name = name
        return self

    def get_name(self):
        """The object's unique name."""
        return self.name

    def _reidentify(self, kobj_id):
        """Take the envelope id `kobj_id` (one the engine chose) in place of
        the drawn one; late replies then find this object under it."""
        old = self._proto.id
        if _live.get(old) is self:
            del _live[old]
        self._proto.id = kobj_id
        self._env.wire = None
        _register(self)
        self._listed_as(old)

    def _listed_as(self, old):
        """The envelope id was `old`: the context's objects list this
        object under its id now (a clone given its own message joins)."""
        book = _book_of(self.socket)
        table = book.table if book is not None else None
        if table is None or self._proto.type in _COMMAND_TYPES:
            return
        if table.get(old) is self:
            del table[old]
        table[self._proto.id] = self

    # -- the send-and-clear cycle ------------------------------------------------

    def _yield_data(self):
        return self._proto

    @abstractmethod
    def _clear_data(self):
        raise NotImplementedError("Must override clear data!")

    def _keep_payload(self):
        """A `_clear_data` for objects whose payload is not one-shot: the
        clear step leaves the message as it is (and its wire form kept)."""
        return None

    def _clear_kobj(self):
        # Opcode, file paths and transforms go back to empty.  Only a
        # message that may hold some of them is touched: each field cleared
        # costs as much as a small frame's whole encoding.
        env = self._env
        env.waiting.clear()
        if env.handed_out:
            proto = self._proto
            proto.opcode = _DEFAULT
            # Emptied in place, so a file list the script keeps stays this
            # envelope's; emptying the map in place costs a third of
            # ClearField.
            proto.transformation.clear()
            del proto.filepath[:]
        elif env.one_shot:
            proto = self._proto
            proto.opcode = _DEFAULT
            proto.transformation.clear()
            proto.ClearField("filepath")
            env.one_shot = False
            env.wire = None
        return self

    def _clear(self):
        self._clear_data()
        if type(self)._clear_data is not _KEEP_PAYLOAD:
            self._env.wire = None
        self._clear_kobj()
        return self

    def _render(self, debug=False, data=None, removal=False):
        """Hand the envelope to the socket, clear it, pass on the reply.

        `data` is the envelope's wire form when the caller already made it.
        A `removal` goes out without data, and the object lets go of its
        data once it went out (see `_removal`).
        """
        if removal:
            # Made before the socket is looked up, as `update` notes `copy`.
            sent, message, frame = self._removal()
            add_to_q = self.socket.add_to_q
        else:
            add_to_q = self.socket.add_to_q
            message = self._yield_data()
            if (message is self._proto
                    and getattr(add_to_q, "takes_payload", False)):
                # The socket takes the wire form made here: the transforms
                # and the large values go out without entering the message.
                if data is None:
                    data = self._serialized()
                aside = self._env.aside
                again = self._written_again()
                frame = data
                if again:
                    frame = [data] + self._sent_again(again)
                if aside:
                    if not again:
                        frame = [data]
                    for entry in aside:
                        frame.append(entry.head)
                        value = entry.value
                        if type(value) is not _trailing.Pieces:
                            frame.append(value)
                        elif value.filling is None:
                            frame.extend(value.parts)
                        elif getattr(self.socket, "takes_filling", False):
                            # Written slice by slice as it is copied.
                            frame.append(value.filling)
                        else:
                            value.filling.whole()
                            frame.extend(value.parts)
                sent = (data, aside, again)
            else:
                self._settle()
                message = self._yield_data()
                sent = (message.SerializeToString(), None, None)
                frame = None  # what any socket takes: the message alone
        out = False
        reply = None
        try:
            # Called with its arguments written out: a call through
            # `*args` looks for signal handlers to run as it returns,
            # before `out` could be set.
            if frame is None:
                reply = add_to_q(message, debug)
            else:
                reply = add_to_q(message, debug, frame)
            # Set as the (Python) call returns, before anything can raise:
            # an exception from here on comes after the envelope went out.
            out = True
            self._after_send(sent, removal)
        except BaseException as exc:
            # Nothing called before the record is written: a second
            # exception (a storm of a handler's) would leave it unwritten.
            marked = _held_back.sent  # no call: see `_step.out_before`
            if not (out or (
                    marked is not None
                    and (marked is exc or marked is exc.__context__))):
                raise  # nothing went out: nothing is cleared
            # A signal handler's exception: what the send leaves is done
            # (again, when the exception cut it short: it may run twice),
            # and an answer that came is taken.
            try:
                _again(self._after_send, sent, removal)
            except BaseException:
                try:  # a third exception in a row, too
                    _again(self._after_send, sent, removal)
                except BaseException:
                    _again(self._after_send, sent, removal)
            if reply:
                self._receive(reply)
            raise
        if reply:
            self._receive(reply)
        return self

    def _after_move(self, message, waiting, road):
        """`_after_send` for the direct road of `update()`."""
        _record_move(self._held, message, waiting)
        if road is _CLEARED:
            self._clear_data()
            self._env.wire = None
        # A new table, not this one emptied: a record write an exception
        # cut short keeps it, to be written again whole.
        env = self._env
        if env.waiting is waiting:
            env.waiting = {}

    def _removal(self):
        """A removal as `_render` sends it: (what the record takes, the
        message for the socket, its wire form, or None for a socket that
        takes the message alone).  It is the envelope less the data of its
        payload, which the engine does not keep, made aside, so that the
        object keeps its data until the removal went out (and for good,
        if it never does)."""
        proto = self._proto
        waiting = self._env.waiting
        member = proto.WhichOneof("data")
        paths = [path for path in _bytes_paths if path[0] == member]
        takes = getattr(getattr(self.socket, "add_to_q", None),
                        "takes_payload", False)
        message = proto
        if takes and not paths:
            data = self._serialized()  # nothing to leave out
        else:
            message = type(proto)()
            message.CopyFrom(proto)
            for path in paths:
                _trailing.parent(message, path).ClearField(path[-1])
            if takes:
                data = message.SerializeToString()
                if waiting:
                    data += b"".join(waiting.values())
                message = proto
            else:
                if waiting:
                    message.MergeFromString(b"".join(waiting.values()))
                data = message.SerializeToString()
        self._note_sent(data, None)
        return (data, None, None), message, (data if takes else None)

    def _after_send(self, sent, removal=False):
        """Record the envelope sent (`sent`: its wire form, the values
        aside, the parts written again) and clear its one-shot parts; a
        `removal` first lets go of the data."""
        if removal:
            self._let_go_of_data()
        self._held.sent(*sent)
        self._clear()
        if self._env.handed_out and self._env.aside:
            # What was sent beside the message stays to be seen in it.
            self._settle()

    def _receive(self, kobj):
        return None

    def _note_sent(self, data, aside):
        """The envelope goes out now: `data`, its wire form, then the
        values `aside` (entries of `kolvek._trailing`) written after it.

        Every send road passes here, once per envelope, before the socket
        takes it; `copy` is made from these when first read.
        """
        self._copy = None
        self._copy_sent = data, aside

    def _keep_copy(self):
        """Note the envelope as sent (see `_note_sent`) and return its wire
        form."""
        data = self._serialized()
        aside = self._env.aside
        again = self._written_again()
        self._note_sent([data] + again if again else data,
                        list(aside) if aside else None)
        return data

    @_step.marks
    def update(self, debug=False):
        """Send the object to the engine and return it.

        The engine makes the object on its first send and changes it in
        place on every later one.  What was set since the last send goes
        out (transforms, placement, files), then is cleared; settings stay
        and go with every send.  `debug` true stops the engine at this
        envelope until its user lets the script go on (see `debug`).
        """
        # One step (see `kolvek._step`): a Ctrl-C is raised as it ends,
        # and a call a signal handler makes inside it is queued.
        if _held_back.busy:
            if _main_mark._is_owned() and _nested(_getframe(1)):
                return _step._queued(Kobj.update, (self, debug), {},
                                     _step._SELF)
            mine = False
        else:
            mine = _main_mark._is_owned()  # `_step.on_main()`
            if mine:  # only the main thread marks it
                _held_back.busy = True
        try:
            if _getsignal(_SIGINT) is not _hold_back:
                _step.install()  # a notebook put Python's handler back
            env = self._env
            if env.direct and not debug:
                # The direct road, in fewest steps: the message is kept whole
                # between sends and nothing but transforms waits (see
                # `_message_wire`).  This runs on every move.
                sock = self.socket
                try:
                    # The transport's frame write, called here while the
                    # socket awaits no late reply (`Socket.send_plain`
                    # written out: one call fewer on every move).
                    write = sock._direct
                    if write is None or sock._late:
                        write = None
                        send = sock.send_plain  # None: it was replaced
                except AttributeError:  # a socket of another kind
                    write = send = None
                if write is not None or send is not None:
                    message = env._wire
                    waiting = env.waiting
                    if waiting:
                        # The entries sent stay as they are, for `copy`.
                        self._copy = None
                        self._copy_sent = message, waiting
                        env.waiting = {}
                        out = False  # as in `_render`
                        try:
                            if write is not None:
                                write(message, waiting)
                            else:
                                send(self._proto, message, waiting)
                            out = True
                            # `_record_move`, written out.
                            held = self._held
                            run = held._run
                            if held._run_message is not message or (
                                    run is None) or _behind(held):
                                held.moved(message, waiting)
                            else:
                                run |= waiting  # no call's argument tuple
                                if held._run is not run:
                                    held.moved(message, waiting)
                        except BaseException as exc:
                            marked = _held_back.sent  # no call: see `_step.out_before`
                            if not (out or (
                                    marked is not None
                                    and (marked is exc or marked is exc.__context__))):
                                env.waiting = dict(waiting)  # they wait again
                                raise
                            try:
                                _again(_record_move, self._held, message,
                                       waiting)
                            except BaseException:
                                try:  # a third exception in a row, too
                                    _again(_record_move, self._held, message,
                                           waiting)
                                except BaseException:
                                    _again(_record_move, self._held, message,
                                           waiting)
                            raise
                    else:
                        self._copy = None
                        self._copy_sent = message, None
                        out = False
                        try:
                            if write is not None:
                                write(message, None)
                            else:
                                send(self._proto, message)
                            out = True
                            held = self._held
                            if held._run_message is not message or (
                                    _behind(held)):
                                held.moved(message, waiting)
                        except BaseException as exc:
                            marked = _held_back.sent  # no call: see `_step.out_before`
                            if out or (marked is not None and (
                                    marked is exc or marked is exc.__context__)):
                                try:
                                    _again(self._held.moved, message,
                                           waiting)
                                except BaseException:
                                    try:  # a third exception in a row
                                        _again(self._held.moved, message,
                                               waiting)
                                    except BaseException:
                                        _again(self._held.moved, message,
                                               waiting)
                            raise
                    return self
            if env.handed_out:
                self._still_handed_out()
            elif not (debug or env.aside or env.one_shot or env.placed):
                # The direct road: a message nobody holds, nothing aside, no
                # answer awaited; its wire form is kept from the last send
                # while no setter wrote it.
                message = env.wire or self._message_wire()
                send = getattr(self.socket, "send_plain", None)
                road = _direct[type(self)]
                if env.plain and send is not None and road:
                    waiting = env.waiting
                    wire = (message + b"".join(waiting.values()) if waiting
                            else message)
                    # As `_note_sent`, written out: this runs on every move.
                    self._copy = None
                    self._copy_sent = wire, None
                    out = False
                    try:
                        send(self._proto, wire)
                        out = True
                        self._after_move(message, waiting, road)
                    except BaseException as exc:
                        marked = _held_back.sent  # no call: see `_step.out_before`
                        if not (out or (
                                marked is not None
                                and (marked is exc or marked is exc.__context__))):
                            raise
                        try:
                            _again(self._after_move, message, waiting, road)
                        except BaseException:
                            try:  # a third exception in a row, too
                                _again(self._after_move, message, waiting,
                                       road)
                            except BaseException:
                                _again(self._after_move, message, waiting,
                                       road)
                        raise
                    return self
            if env.one_shot and self._proto.opcode == _REMOVE:
                self._render(debug, removal=True)
            else:
                self._render(debug, self._keep_copy())
            if env.placed or env.handed_out:
                self._proto.ClearField("panel_id")
                env.placed = False
                env.wire = None
            return self
        except BaseException as exc:
            _held_back.sent = None  # nothing to keep alive past the step
            if _held_back.pending:
                _step._ended(exc)
            if mine:
                mine = _held_back.busy = False
                if _held_back.queue:
                    _step._drained(exc)
            raise
        finally:
            if mine:
                _held_back.busy = False
                if _held_back.queue:
                    _step.drain()
            if _held_back.pending:
                _step.end()

    @_step.one_step
    def debug(self):
        """Send the object as a breakpoint: the engine holds the script
        here until its user lets it go on; returns the object."""
        self._still_handed_out()
        self._keep_copy()
        self._proto.opcode = opcode_wire.STOP
        env = self._env
        env.one_shot = True
        env.wire = None
        self._render(debug=True)
        return self

    @_step.one_step
    def delete(self):
        """Remove the object from the engine (and what is placed in it);
        returns None.

        The removal goes out under the class's own send rules (a chart
        that has not changed sends it with its next change).  It carries
        no data, and once it went out the object lets go of the data it
        kept for sending (an image's pixels; a removal that never went out
        leaves them): it stays usable, and a later send shows it again
        with its settings and whatever data it is given then.
        """
        self._proto.opcode = opcode_wire.REMOVE
        env = self._env
        env.one_shot = True
        env.wire = None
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
            entry = _map_entry(key, self._vec4(key, x, y, z, w))
        env = self._env
        if env.handed_out:
            # A held envelope shows the value at once, and a write made
            # through it later wins.
            self._proto.MergeFromString(entry)
        else:
            env.waiting[key] = entry

    def _vec4(self, key, x, y, z, w):
        """The wire form of the transform's Vec4; a refused component is
        named in the error."""
        vec = _Vec4()
        for axis, value in zip("xyzw", (x, y, z, w)):
            if value is _NO_W:
                continue
            if _args.is_array(value):
                raise _args.refused(self, key, axis, "a number", value)
            try:
                setattr(vec, axis, value)
            except (TypeError, ValueError):
                raise _args.refused(self, key, axis, "a number",
                                    value) from None
        return vec.SerializeToString()

    # Chained setters written out: they run on every move, and transforms
    # wait outside the message, so its kept wire form stands.
    position = _vector_setter(
        "position", 0, "Place the object at (x, y, z), in the coordinates "
        "of its panel, from the next send on.")
    scale = _vector_setter(
        "scale", 1, "Scale the object by x, y and z along its axes, from "
        "the next send on.")
    rotation = _vector_setter(
        "rotation", 0, "Euler angles in radians about the object's X, Y and "
        "Z axes.")

    def quaternion(self, x=0, y=0, z=0, w=1):
        """Turn the object by the rotation quaternion (x, y, z, w)."""
        self._transform("quaternion", x, y, z, w)
        if self._auto_update:
            self.update()
        return self

    # The panel this object was last placed in (sent or not), so that a
    # placement that would make a cycle is refused.
    _placed_in = None

    @chained
    def send_to(self, panel_kobj):
        """Place this object in the panel `panel_kobj` from the next send on."""
        envelope = getattr(panel_kobj, "_proto", None)
        if envelope is None:
            envelope = getattr(panel_kobj, "proto", None)
        panel_id = getattr(envelope, "id", None)
        if not isinstance(panel_id, int):
            raise _args.refused(self, "send_to", "panel_kobj",
                                "a scene object to place this object in",
                                panel_kobj)
        # A panel walks its children: the chain of placements above the
        # new parent must not lead back here.  Placements form a forest,
        # so the walk is as long as the parent's depth.
        own_id = self._proto.id
        node = panel_kobj
        while node is not None:
            node_proto = getattr(node, "_proto", None)
            if node is self or getattr(node_proto, "id", None) == own_id:
                raise ValueError(
                    f"{type(self).__name__}.send_to: argument 'panel_kobj' "
                    f"expected a panel outside this object, got "
                    f"{panel_kobj.get_name()!r}, which is this object or "
                    "placed inside it: the placement would make a cycle")
            node = getattr(node, "_placed_in", None)
        self._proto.panel_id.value = panel_id
        self._env.placed = True
        self._placed_in = panel_kobj

    @chained
    def add_kobj(self, kobj):
        """Place the scene object `kobj` in this one (`kobj.send_to(self)`)."""
        send_to = getattr(kobj, "send_to", None)
        if send_to is None:
            raise _args.refused(self, "add_kobj", "kobj",
                                "a scene object to place in this one", kobj)
        send_to(self)

    @chained
    def auto_update(self, auto=True):
        """With `auto` true, every setter sends the object at once (and so
        does this call); false: sends wait for `update()`."""
        self._auto_update = auto

    def _do_auto_update(self):
        if self._auto_update:
            self.update()
        return self


_KEEP_PAYLOAD = Kobj._keep_payload

# A message whose sends have serialised this much, and eight times its
# size, is made afresh (see `Kobj._renew`).
_RENEW_AFTER = 4 << 20


_KEPT, _CLEARED = 1, 2


class _Roads(dict):
    """Per class: whether its objects may take the direct road of
    `update()` (the envelope they send is their own message), and if so
    whether their payload is kept (`_KEPT`) or cleared (`_CLEARED`)."""

    def __missing__(self, cls):
        if cls._yield_data is not Kobj._yield_data:
            road = 0
        elif cls._clear_data is _KEEP_PAYLOAD:
            road = _KEPT
        else:
            road = _CLEARED
        self[cls] = road
        return road


_direct = _Roads()

# Paths of large bytes values objects have put into messages, to put them
# aside again when a message is let go (see `_still_handed_out`).
_bytes_paths = set()


# -- who holds a message ------------------------------------------------------
#
# The upb runtime hands out one Python object per message part while any
# reference to it lives (and a part of an unset field holds its parent), so
# reference counts tell whether anyone besides the objects keeps the message
# or a part of it.  Other runtimes are taken as held for good.

_refs = sys.getrefcount
_UPB = api_implementation.Type() == "upb"


def _message_refs(env):
    return _refs(env.message)


def _part_refs(message, name):
    part = getattr(message, name)
    return _refs(part)


# The counts the looks below see for a message held by its state alone, and
# for a part that only the look itself holds.
_OWN_REFS = _message_refs(_Envelope(_Kobj()))
_FREE_PART = _part_refs(_Kobj(), "filepath")

_plans = {}


def _plan(descriptor):
    """(repeated fields, kinds) of a message type: kind 0 for scalars, 1 for
    messages, 2 for a map with message values, 3 for other maps."""
    plan = _plans.get(descriptor)
    if plan is None:
        repeated = []
        for field in descriptor.fields:
            if not _trailing._repeated(field):
                continue
            message = field.message_type
            if message is not None and message.GetOptions().map_entry:
                value = message.fields_by_name["value"].message_type
                kind = 2 if value is not None else 3
            else:
                kind = 1 if message is not None else 0
            repeated.append((field.name, kind))
        plan = _plans[descriptor] = tuple(repeated)
    return plan


def _record_move(held, message, waiting):
    """`held.moved(message, waiting)`, on every move: a run of moves of
    the message grows without the record's lock.  Another thread's removal
    may fold the record meanwhile, taking the run away (under the lock,
    before it reads the run); moves that may have come too late for it go
    in again, under the lock."""
    run = held._run  # first: the run of `message` only if read after
    if held._run_message is message and run is not None and (
            not _behind(held)):
        run.update(waiting)
        if held._run is run:
            return
    held.moved(message, waiting)


def _parts_held(message):
    """Whether anyone holds a part of `message` (not the message itself)."""
    if not _UPB:
        return True
    for name, kind in _plan(message.DESCRIPTOR):
        # An empty container may be held too.
        part = getattr(message, name)
        if _refs(part) > _FREE_PART:
            return True
        if kind == 1:
            for index in range(len(part)):
                item = part[index]
                if _refs(item) > _FREE_PART or _parts_held(item):
                    return True
        elif kind == 2:
            for key in list(part):
                item = part[key]
                if _refs(item) > _FREE_PART or _parts_held(item):
                    return True
    for name in [field.name for field, _ in message.ListFields()
                 if field.message_type is not None
                 and not _trailing._repeated(field)]:
        item = getattr(message, name)
        if _refs(item) > _FREE_PART or _parts_held(item):
            return True
    return False
