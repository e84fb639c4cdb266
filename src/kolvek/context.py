"""The engine context: the connection to the engine and the scene-object factories."""
import functools
import gc
import itertools
import os

from kolvek.socket import EngineError, Socket
from kolvek.render.panel import Panel
from kolvek.render.text import Text
from kolvek.render.image import Image
from kolvek.render.chart import Chart
from kolvek.render.wipescene import WipeScene
from kolvek.load import Load, _LoadedObject, list_owed
from kolvek._held import LoadedScene, book_of
from kolvek._step import again, one_step
from kolvek._engine.scene import is_form_asset

__all__ = ["Context"]


class Context:
    """A connection to the engine with factories for scene objects.

    `Context()` connects to the engine at `address`, else at the address in
    the environment variable KOLVEK_ENGINE ("unix:/path" or
    "tcp:HOST:PORT"), else to the engine bundled with the package, started
    on a private socket on first use and stopped when the script ends.  The
    address "local" selects the in-process engine double (for tests);
    `transport=` hands in any transport object (see `kolvek.socket`).
    Every scene object made on the context's socket, by a factory or by a
    class given `ctx.socket` (commands and form queries aside), and every
    handle of a `load` is kept in `objects`, keyed by its envelope id, so
    that a snapshot of `objects` records the scene the engine holds.  An
    object the engine forgot (its removal went out, it was placed in a
    removed panel, or the scene was wiped) leaves `objects`, so the
    context keeps nothing the script dropped; its next send lists it
    again.  Objects never sent stay, whatever happens to the scene.
    """

    def __init__(self, address=None, *, transport=None):
        if transport is None:
            if address is None:
                address = os.environ.get("KOLVEK_ENGINE") or None
            transport = _connect(address)
        self.socket = Socket(transport)
        self.objects = _Objects()
        # Every scene object made on the socket joins `objects`, whatever
        # made it (see `Kobj`).
        book_of(self.socket).table = self.objects

    def launch(self):
        return self

    def panel(self, name, width=1.0, height=1.0, screen_x=0.0, screen_y=0.0,
              navigation=None, has_border=True):
        """A new, unsent panel; siblings stack in the order they were made."""
        return Panel(self.socket, name, width, height, screen_x, screen_y,
                     navigation, 0.0, has_border=has_border)

    def text(self, text=""):
        """A new, unsent text label showing `text` (a string, or a number
        sent as a number).  Chain its setters (`font`, `font_size`, `color`,
        `align`, `billboard`, ...), place it with `position` (in the
        coordinates of the panel it is sent to) and send it with
        `update()`; its settings stay and go with every send."""
        return Text(self.socket, text)

    def image(self, data=None):
        """A new, unsent picture; with `data`, an array of numbers (height x
        width [x channels], taken as it is now) it shows.  `update(data=a)`
        takes new pixels and sends, `update(filepath=p)` shows a picture
        file the engine opens (relative paths against the working
        directory)."""
        return Image(self.socket, data)

    def chart(self, title="", domain=None, range=None):
        """A new, unsent chart; `domain` and `range` are [lower, upper]."""
        return Chart(self.socket, title,
                     [0.0, 1.0] if domain is None else domain,
                     [0.0, 1.0] if range is None else range)

    def model(self):
        """A new, unsent model object (`kolvek.render.model.Model`): give it
        an ONNX model (`onnx`, `model`) or convert one (`torch`, `keras`,
        `tensorflow`), its `inputs`, then `update()`.  Needs the `models`
        extra."""
        # Imported here: the model module needs the onnx library.
        from kolvek.render.model import Model
        return Model(self.socket)

    @functools.partial(one_step, refused=True)
    def load(self, filepath, panel=None, parse_api_tags=True,
             resolve_absolute_path=True):
        """Have the engine load a scene file (or one of its own form assets).

        Returns the `Load`; with `parse_api_tags` its `objects()` holds a
        handle for each loaded object, keyed by the object's unique name,
        and the handles join this context's `objects`.  A relative path with
        `resolve_absolute_path` false names an asset of the engine itself.
        A Ctrl-C while the engine loads is raised once the handles are
        made (see `kolvek._step`).
        """
        command = Load(self.socket, filepath, panel_location=panel,
                       send_absolute_path=resolve_absolute_path)
        # The load member makes the engine answer with the loaded objects.
        command._proto.load.SetInParent()
        command._changed()
        sent = command._proto
        path = sent.filepath[0]
        into = sent.panel_id.value if sent.HasField("panel_id") else 0
        tags = list(sent.load.load_tag)
        # The handles are made as the answer comes: now, or, when the wait
        # for it was cut short (a second Ctrl-C, a signal handler's
        # exception), as it is read before anything else goes out on the
        # socket or a snapshot reads the record.
        command._answered = functools.partial(
            _list_handles, self.socket, filepath, parse_api_tags, path, into,
            tags)
        asked = self.socket._asked_so_far()
        try:
            command.update()
        except BaseException:
            # A signal handler's exception as the answer was handed over:
            # what the engine made is listed all the same.
            again(list_owed, command, asked)
            raise
        if command.table is None:
            raise EngineError(
                f"engine at {self.socket.address} did not answer the load of "
                f"{filepath}")
        return command

    @one_step
    def wipe_scene(self):
        """Empty the engine's scene now."""
        WipeScene(self.socket)

    def close(self):
        """Close this context's connection to the engine; later sends
        through it raise ConnectionError.  The engine keeps its scene: the
        bundled engine runs until the script ends, and a new `Context()` in
        the same script finds it with its scene."""
        self.socket.close()
        # What the objects sent through it keep goes with them.
        book_of(self.socket).close()


def _list_handles(sock, filepath, parse_api_tags, path, into, tags, command):
    """Make the handles of the objects the engine answered that `command`
    loaded, and list them in the command and in the context's objects;
    return the exception a signal handler raised meanwhile, or None."""
    table = command.table
    count = len(table.ids)
    if len(table.names) != count or len(table.types) not in (0, count):
        raise EngineError(
            f"engine at {sock.address} answered the load of "
            f"{filepath} with {len(table.names)} names and "
            f"{len(table.types)} types for {count} objects")
    book = book_of(sock)
    if is_form_asset(path):
        # One of the engine's own assets, loaded into the panel: a
        # snapshot of the panel holds it too.
        if book is not None:
            book.place_asset(path, into)
        return
    if not parse_api_tags:
        return
    # An engine that reports no types gets none back: an empty type
    # keeps the one it holds.
    types = table.types or [""] * count
    loaded = None
    if not sock.remote() and os.path.isabs(path):
        # What the engine made of each object, worked out from the file
        # when first needed (a file this client cannot see, an engine
        # asset, is not).
        loaded = LoadedScene(book, path, into, tags, table.ids, table.names)
    by_name, by_id, stopped = _handles(sock, table, types, loaded)
    # Listed in two merges, which make room first: the engine holds the
    # objects, so none is listed unless all are.
    objects = book.table if book is not None else None
    if objects is not None:
        objects.update(by_id)
    command._objects.update(by_name)
    return stopped


class _Objects(dict):
    """The context's objects table.  A removal or a wipe takes entries out
    of it, so its keys, values and items are those of a copy, made when
    asked: a loop over them that deletes objects goes on to the end."""

    __slots__ = ()

    def _copy(self):
        # Through its own items: a copy of the dictionary itself would walk
        # it with `keys` again.
        return dict(dict.items(self))

    def __iter__(self):
        return iter(self._copy())

    def keys(self):
        return self._copy().keys()

    def values(self):
        return self._copy().values()

    def items(self):
        return self._copy().items()


def _handles(sock, table, types, loaded):
    """The handles of a load's objects, by name and by id, and the first
    exception a signal handler raised meanwhile (the handle it cut short
    is made again), or None."""
    make = _LoadedObject.make
    by_name, by_id = {}, {}
    items = zip(table.names, table.ids, types)
    stopped = item = None
    again = ()
    # Handles make no reference cycles: the collector would only walk the
    # growing tables again and again meanwhile.
    collecting = gc.isenabled()
    gc.disable()
    try:
        while True:
            try:
                for item in itertools.chain(again, items):
                    name, engine_id, kobj_type = item
                    by_name[name] = by_id[engine_id] = make(
                        sock, engine_id, name, kobj_type, loaded)
                break
            except MemoryError:
                raise
            except BaseException as exc:  # the same handle made again
                if stopped is None:
                    stopped = exc
                again = () if item is None else (item,)
    finally:
        if collecting:
            gc.enable()
    return by_name, by_id, stopped


def _connect(address):
    if address == "local":
        from kolvek._engine.double import LocalEngine
        return LocalEngine()
    if address is None:
        from kolvek._engine.process import embedded_engine
        return embedded_engine().connect(bundled=True)
    from kolvek._engine.client import EngineConnection
    conn = EngineConnection(address)
    try:
        # An envelope over the engine's limit is then refused here, before
        # it is written, and the connection stays.
        conn.learn_limit()
    except BaseException:
        conn.close()
        raise
    return conn
