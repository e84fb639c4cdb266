"""The scene-load command and the table of the objects a load made."""
import weakref

from kolvek.render.kobj import Kobj, _Envelope
from kolvek._held import Held, book_of
from kolvek.proto.kobj_wire import Kobj as _Message
from kolvek.render._args import path, refused

__all__ = ["Load"]

# How many times in a row a signal handler's exception may cut the listing
# of a load's objects short before the load gives up.
_TRIES = 16


def _whole(answered, command):
    """`answered(command)`, which lists a load's objects and may be called
    again, called until it returns: a signal handler's exception in it (a
    storm of them) must not leave the objects the engine made unlisted.
    Returns what `answered` returned (an exception to raise once they
    are listed), else the first exception that cut it short; the engine's
    refusals and MemoryError end it at once.  As in `kolvek._step.again`,
    only an exception at the entry of this call or at the outer loop's
    turn gets through."""
    from kolvek.socket import EngineError
    first = None
    tries = 0
    while tries < _TRIES:
        try:
            while tries < _TRIES:
                tries += 1
                try:
                    stopped = answered(command)
                except (EngineError, MemoryError):
                    raise
                except BaseException as exc:
                    if first is None:
                        first = exc
                    continue
                return first if first is not None else stopped
        except (EngineError, MemoryError):
            raise
        except BaseException as exc:
            if first is None:
                first = exc
    raise first


def list_owed(command, asked):
    """List the objects of the load `command` if its answer came but they
    are not listed yet, for the except path of the call that sent it: an
    exception cut the listing short before it began, or before the answer
    reached the load (the connection keeps the last answer it took, for a
    question asked after the first `asked`)."""
    if command._answered is None:
        return
    if command.table is None:
        sock = command.socket
        raw = sock._answer_after(asked)
        if raw is None:
            return
        answer = sock._answer(raw)
        if answer is not None and answer.id == command._proto.id:
            command._receive(answer)
    else:
        command._list()


class Load(Kobj):
    """Names a scene file for the engine to load, optionally into a panel.

    The first send requests the load; path and tags are one-shot.  The
    engine's answer to a load is kept in `table` (the loaded objects'
    names, ids and types); the object table (`objects()`) is filled by the
    engine context.
    """

    def __init__(self, nsocket, filepath, panel_location=None,
                 send_absolute_path=True):
        Kobj.__init__(self, nsocket, Load.get_type())
        if send_absolute_path:
            self._add_filepath(path(self, "__init__", "filepath", filepath))
        else:
            # An asset of the engine's own: checked as a text, sent as given.
            try:
                _Message().filepath.append(filepath)
            except (TypeError, ValueError):
                raise refused(self, "__init__", "filepath",
                              "a path (str) encodable as UTF-8",
                              filepath) from None
            self._add_filepath(filepath)
        self._objects = {}
        self.table = None
        # What lists the loaded objects once the answer is here (set by
        # the context's `load`), called whenever the answer comes.
        self._answered = None
        if panel_location is not None:
            self.send_to(panel_location)

    def add_tag(self, tag):
        """Ask the load to update the object tagged `tag`; sends nothing."""
        self._proto.load.load_tag.append(tag)
        self._changed()

    def objects(self):
        return self._objects

    def get_objects_sorted_by_name(self):
        return sorted(self._objects.values(), key=lambda obj: obj.get_name())

    def _receive(self, kobj):
        if kobj.HasField("table"):
            self.table = kobj.table
            if self._answered is not None:
                self._list()

    def _list(self):
        # Kept until the objects are listed: a call cut short before the
        # listing began lists them on its way out (see `list_owed`).
        from kolvek.socket import EngineError
        try:
            stopped = _whole(self._answered, self)
        except EngineError:
            self._answered = None
            raise
        self._answered = None
        if stopped is not None:
            raise stopped

    def _clear_data(self):
        # Select the member before emptying it: from the first send on every
        # envelope carries a (possibly empty) load member.
        self._proto.load.SetInParent()
        self._proto.load.ClearField("load_tag")


class _LoadedObject(Kobj):
    """Handle of an object that the engine made from a scene file.

    It carries the engine's id for the object and its type as the engine
    reported it; with no type reported it sends none, and the engine keeps
    the one it holds.
    """

    def __init__(self, nsocket, engine_id, name, kobj_type=""):
        Kobj.__init__(self, nsocket, kobj_type)
        self._reidentify(engine_id)
        self.set_name(None, name)

    @classmethod
    def make(cls, nsocket, engine_id, name, kobj_type="", loaded=None):
        """The handle as a load makes one for each object of its scene:
        it holds the fields it was given, and its envelope is made when
        first used.  No name is drawn, and since it asks nothing, no late
        answer looks for it.  `loaded` (a `kolvek._held.LoadedScene`)
        tells what the engine made of the object."""
        handle = object.__new__(cls)
        handle.socket = nsocket
        handle._auto_update = False
        handle.name = name
        handle._engine = engine_id, kobj_type, loaded
        handle._copy = handle._copy_sent = None
        return handle

    _clear_data = Kobj._keep_payload


class _Opening:
    """The envelope, envelope state and record of a handle made by `make`,
    made at the first look at any of them and kept on the handle, which
    from then on reads them as any object does its own."""

    def __init__(self, name):
        self._name = name

    def __get__(self, handle, owner=None):
        if handle is None:
            return self
        engine = handle._engine
        engine_id, kobj_type, loaded = engine[:3]
        handle._engine = None
        proto = handle._proto = _Message(id=engine_id, type=kobj_type,
                                         name=handle.name)
        handle._env = _Envelope(proto)
        held = handle._held = (loaded.record(engine_id) if loaded is not None
                               else Held(book_of(handle.socket)))
        if len(engine) > 3:
            # The context's table let go of it (see `Book.unlist`).
            held._out = weakref.ref(handle)
        return getattr(handle, self._name)


for _name in ("_proto", "_env", "_held"):
    setattr(_LoadedObject, _name, _Opening(_name))
