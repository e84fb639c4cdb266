"""The base of every scene object and the `chained` setter decorator.

A scene object owns one envelope (`proto`) for its whole life.  Setters write
it, a send hands it to the socket and then clears its one-shot parts, so the
same message is filled again for the next send.
"""
import functools
import inspect
from datetime import datetime
import uuid
from abc import abstractmethod
import itertools
import weakref

from kolvek.proto import kobj_wire
from kolvek.proto import opcode_wire
from kolvek.proto import types_wire

__all__ = ["Kobj", "chained"]

_Vec4 = types_wire.Vec4
_DEFAULT = opcode_wire.DEFAULT
_NO_W = object()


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
    _live[obj.proto.id] = obj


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
            f"            {self_name}._do_auto_update()\n"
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
    """Base of every scene object: identity, name, transforms, send-and-clear."""

    def __init__(self, nsocket=None, basetype="object"):
        self.socket = nsocket
        self._auto_update = False
        if basetype == "debug":
            # The debug message has no name field, so it cannot carry a scene
            # object's unique name; refuse it up front.
            raise ValueError(
                'The type "debug" cannot be used for a scene object: its '
                'message has no name field')
        self.proto = kobj_wire.Kobj()
        self.proto.id = _next_id()
        self.proto.type = basetype
        self.proto.opcode = opcode_wire.DEFAULT
        self.name = ""
        self.set_random_unique_name()
        self.copy = None
        _register(self)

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
        self.proto.name = name
        return self

    def get_name(self):
        return self.name

    def _reidentify(self, kobj_id):
        """Take the envelope id `kobj_id` (one the engine chose) in place of
        the drawn one; late replies then find this object under it."""
        if _live.get(self.proto.id) is self:
            del _live[self.proto.id]
        self.proto.id = kobj_id
        _register(self)

    def _yield_data(self):
        return self.proto

    @abstractmethod
    def _clear_data(self):
        raise NotImplementedError("Must override clear data!")

    def _clear_kobj(self):
        proto = self.proto
        proto.opcode = _DEFAULT
        proto.ClearField("filepath")
        # Emptying the map in place costs a third of ClearField on it.
        proto.transformation.clear()
        return self

    def _clear(self):
        self._clear_data()
        self._clear_kobj()
        return self

    def _render(self, debug=False):
        add_to_q = self.socket.add_to_q
        message = self._yield_data()
        reply = add_to_q(message, debug)
        self._clear()
        if reply:
            self._receive(reply)
        return self

    def _receive(self, kobj):
        return None

    def update(self, debug=False):
        # The message's own deep copy: what copy.deepcopy ends up calling,
        # without its memo bookkeeping (a third of the cost of a send).
        self.copy = self.proto.__deepcopy__()
        self._render(debug)
        self.proto.ClearField("panel_id")
        return self

    def debug(self):
        self.copy = self.proto.__deepcopy__()
        self.proto.opcode = opcode_wire.STOP
        self._render(debug=True)
        return self

    def delete(self):
        self.proto.opcode = opcode_wire.REMOVE
        self.update()
        return None

    def _transform(self, key, x, y, z, w=_NO_W):
        # Filled before the envelope is touched, so a refused value leaves
        # the entry as it was; w stays 0 unless given.
        vec = _Vec4()
        write_vector(vec, (x, y, z), w)
        self.proto.transformation[key].CopyFrom(vec)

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
        panel_id = getattr(getattr(panel_kobj, "proto", None), "id", None)
        if not isinstance(panel_id, int):
            raise TypeError(
                "send_to needs a scene object to place this object in, got "
                f"{type(panel_kobj).__name__}")
        self.proto.panel_id.value = panel_id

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
