"""The engine's scene rules, for the in-process double.

The same rules as kolvek-engine's scene (see `kolvek-engine --help`), with
the same names: one object per envelope id changed in place, panels by
placement, REMOVE, the commands (form queries, clear scene, shut window,
save, load) and the engine's own form assets.  Scene files are the
engine's: one `Snapshot` message of the objects' current envelopes, so
either side reads what the other wrote.
"""
import collections
import json
import os
import stat
import struct

from google.protobuf.message import DecodeError

from kolvek._engine import wire_rules
from kolvek._engine.protocol import EngineError
from kolvek._files import write_whole
from kolvek._object_count import count_field, count_of
from kolvek.proto import form_wire, kobj_wire, opcode_wire, snapshot_wire

__all__ = ["Scene", "SceneObject", "fold", "is_command", "is_form_asset",
           "write_file_atomically"]

_REMOVE = opcode_wire.REMOVE

# Envelopes that act on the scene and are never kept as objects: by payload
# member or by type.
_COMMAND_MEMBERS = frozenset({"wipescene", "shutwindow", "load", "form"})
_COMMAND_TYPES = frozenset({"Save", "Load", "WipeScene", "ShutWindow", "Form"})

_ASSET_PREFIX = "forms/components/"
# How much of a panel's name each of its children shows in the dump.
_PANEL_NAME_SHOWN = 64
_MAX_FILE = wire_rules.MAX_SCENE_FILE
_OWN_IDS_FROM = wire_rules.OWN_IDS_FROM
_FLOAT = struct.Struct("<f")


class SceneObject:
    """What the engine holds for one envelope id.

    `state` is the object's current envelope: every envelope applied in
    turn, each field present replacing the stored one.
    """

    def __init__(self, kobj_id):
        self.id = kobj_id
        self.sends = 0
        # Files named and not found, in order (a dict for its look-ups).
        self._missing = {}
        self.state = kobj_wire.Kobj(id=kobj_id)

    @property
    def missing_files(self):
        return list(self._missing)

    @property
    def type(self):
        return self.state.type

    @property
    def name(self):
        return self.state.name

    @property
    def panel(self):
        """Id of the panel holding the object, or None."""
        if self.state.HasField("panel_id"):
            return self.state.panel_id.value
        return None

    def __repr__(self):
        return (f"SceneObject(id={self.id}, type={self.type!r}, "
                f"name={self.name!r}, panel={self.panel})")


def is_command(envelope):
    return (envelope.WhichOneof("data") in _COMMAND_MEMBERS
            or envelope.type in _COMMAND_TYPES)


def is_form_asset(path):
    """"forms/components/....klv": one of the engine's own form assets."""
    if not path.startswith(_ASSET_PREFIX) or not path.endswith(".klv"):
        return False
    if len(path) <= len(_ASSET_PREFIX) + 4:
        return False
    # No way out of the asset tree.
    return all(seg not in ("", ".", "..") for seg in path.split("/"))


def is_asset_load(envelope):
    """A load of one of the engine's own form assets, as a scene file holds
    it."""
    return ((envelope.type == "Load" or envelope.WhichOneof("data") == "load")
            and envelope.opcode != _REMOVE and len(envelope.filepath) > 0
            and is_form_asset(envelope.filepath[0]))


def asset_load(asset, panel):
    """The envelope a scene file holds for `asset` loaded into `panel`."""
    envelope = kobj_wire.Kobj(type="Load", filepath=[asset])
    if panel:
        envelope.panel_id.value = panel
    envelope.load.SetInParent()
    return envelope


def describe(envelope):
    text = envelope.type or "object"
    if envelope.name:
        text += " " + envelope.name
    return f"{text} (id {envelope.id})"


def _short_float(value):
    """A float32 as the engine prints it: the shortest text that reads back."""
    if value != value or value in (float("inf"), float("-inf")):
        return None
    for digits in range(6, 10):
        text = "%.*g" % (digits, value)
        if _FLOAT.pack(float(text)) == _FLOAT.pack(value):
            break
    return float(text)


def _cut(text, size):
    """`text` cut to its first `size` UTF-8 bytes (up to a character) and an
    ellipsis, when longer."""
    data = text.encode("utf-8")
    if len(data) <= size:
        return text
    while size > 0 and data[size] & 0xC0 == 0x80:
        size -= 1
    return data[:size].decode("utf-8") + "\u2026"


def _refuse_nul(path, action):
    # The system ends a path at its first NUL: such a path would name
    # another file than the one given.
    if "\0" in path:
        raise EngineError(f"cannot {action} {path.split(chr(0), 1)[0]}\\0..."
                          ": the path holds a NUL byte")


def write_file_atomically(path, action, data):
    """Write `data` to `path` whole or not at all, as the engine writes its
    files (`kolvek._files`); a failure raises EngineError "cannot ACTION
    PATH: why"."""
    _refuse_nul(path, action)
    try:
        write_whole(path, data)
    except OSError as exc:
        raise EngineError(
            f"cannot {action} {path}: {exc.strerror or exc}") from None


def _payload_paths(envelope):
    """The files the path fields of an envelope's payload name."""
    member = envelope.WhichOneof("data")
    if member == "onnx":
        onnx = envelope.onnx
        return [onnx.onnx_filepath, onnx.numpy_filepath,
                *onnx.numpy_filepaths]
    if member == "panel":
        if envelope.panel.HasField("bg_image"):
            return [envelope.panel.bg_image.value]
    elif member == "dotcloud":
        return [getattr(envelope.dotcloud, field).value
                for field in ("elevation_texture", "particle_texture")
                if envelope.dotcloud.HasField(field)]
    return []


def _paths_named(envelope):
    """Every file an envelope names."""
    return [*envelope.filepath, *_payload_paths(envelope)]


def _merged_previews(held, incoming):
    """A model's previews after an update, or None when it brings none: by
    (node, type), a later entry replaces the stored one and the others stay
    (so both Grad-CAM kinds, sent one after the other, are kept); a new
    model drops the old model's previews."""
    new_model = bool(incoming.onnx_filepath or incoming.onnx_bytes)
    if not len(incoming.xai_dict) and not new_model:
        return None
    merged = {}
    kept = () if new_model else held.xai_dict
    for entry in list(kept) + list(incoming.xai_dict):
        own = type(entry)()
        own.CopyFrom(entry)  # the stored list is cleared before use
        merged[(entry.node_name, entry.type)] = own
    return list(merged.values())


def fold(state, envelope):
    """Fold one envelope into `state`, the envelope the engine holds for its
    object (whose `id` it carries), as the engine does on each send.

    Type, name and `to_panel` replace the stored ones when not empty; each
    transform replaces the one of its kind; a file list replaces the stored
    one when not empty; a placement in another object replaces the stored
    one.  In the payload member each field present replaces the stored one
    whole (a vector (0, 5, 0) keeps no old x), absent fields stay, another
    member replaces the stored one; a model's previews merge by node and
    kind (see `_merged_previews`).
    """
    if envelope.type:
        state.type = envelope.type
    if envelope.name:
        state.name = envelope.name
    for key, vec in envelope.transformation.items():
        state.transformation[key].CopyFrom(vec)
    if len(envelope.filepath):
        state.ClearField("filepath")
        state.filepath.extend(envelope.filepath)
    if (envelope.HasField("panel_id")
            and envelope.panel_id.value != state.id):
        # Placing into 0 takes the object out of any panel.
        if envelope.panel_id.value:
            state.panel_id.value = envelope.panel_id.value
        else:
            state.ClearField("panel_id")
    if envelope.to_panel:
        state.to_panel = envelope.to_panel
    member = envelope.WhichOneof("data")
    if member:
        incoming = getattr(envelope, member)
        held = getattr(state, member)
        held.SetInParent()
        previews = None
        if member == "onnx":
            previews = _merged_previews(held, incoming)
        for field, _ in incoming.ListFields():
            held.ClearField(field.name)
        held.MergeFrom(incoming)
        if previews is not None:
            del held.xai_dict[:]
            held.xai_dict.extend(previews)
    return state


class Placements:
    """Which object is placed in which, and what a removal takes with it:
    the engine's rules, shared by the scene and by the records a client
    keeps of what the engine holds (`kolvek._held`).

    `objects` maps each id the engine holds to something whose `state`
    is the envelope held for it."""

    def __init__(self):
        self.objects = {}
        # What each panel id holds (ids of the objects placed in it).
        self._placed = {}

    def _move(self, kobj_id, old, panel):
        """Note that `kobj_id` leaves panel `old` for `panel` (0: none)."""
        if old:
            held = self._placed.get(old)
            if held is not None:
                held.discard(kobj_id)
                if not held:
                    del self._placed[old]
        if panel:
            self._placed.setdefault(panel, set()).add(kobj_id)

    def _place(self, obj, panel):
        """Put `obj` into `panel` (0: into none)."""
        state = obj.state
        old = state.panel_id.value if state.HasField("panel_id") else 0
        if old == panel:
            return
        self._move(obj.id, old, panel)
        if panel:
            state.panel_id.value = panel
        else:
            state.ClearField("panel_id")

    def remove(self, kobj_id):
        """Remove the object and, all the way down, what is placed in it.
        An id not held removes nothing (a removal of what never arrived is
        fine)."""
        self._reach(kobj_id)
        if kobj_id not in self.objects:
            return
        todo = [kobj_id]
        while todo:
            current = todo.pop()
            self._reach(current)
            # Taken once only, so placements in a loop end.
            todo.extend(self._placed.pop(current, ()))
            obj = self.objects.pop(current, None)
            if obj is not None:
                self._place(obj, 0)
            self._removed(current, obj)

    def _reach(self, kobj_id):
        """Hook: a removal reaches `kobj_id`, before what it holds is
        looked at."""

    def _removed(self, kobj_id, obj):
        """Hook: `kobj_id` (held as `obj`, or None) has gone."""


class Scene(Placements):
    """The scene the engine holds, and what each envelope does to it."""

    def __init__(self):
        Placements.__init__(self)  # objects: id -> SceneObject, in order
        # panel id (0: none) -> form assets loaded, in order: an ordered
        # set, so one loaded again moves last at no cost of the others.
        self.assets = {}
        # Lines the engine process would write to its log.
        self.log = []
        self.window_open = True
        # Ids the engine gives loaded objects, clear of the clients' counters.
        self._next_own_id = _OWN_IDS_FROM
        # The most files one envelope may name (the engine's --max-files).
        self.max_files = wire_rules.MAX_FILES

    def handle(self, envelope):
        """Apply one envelope; return the reply (sent when one was asked
        for).  A request the engine refuses raises EngineError."""
        reply = kobj_wire.Kobj(id=envelope.id)
        if is_command(envelope):
            member = envelope.WhichOneof("data")
            kind = envelope.type
            if member == "form":
                reply.type = "Form"
                reply.form.CopyFrom(self.answer(envelope.form))
            elif member == "wipescene" or kind == "WipeScene":
                if envelope.wipescene.clear:
                    self.wipe()
            elif member == "shutwindow" or kind == "ShutWindow":
                if envelope.shutwindow.close:
                    self.window_open = False
            elif ((kind in ("Save", "Load") or member == "load")
                  and envelope.opcode == _REMOVE):
                pass  # delete() of a command: nothing kept, nothing to do
            elif kind == "Save":
                if not len(envelope.filepath):
                    raise EngineError(
                        "save: the envelope names no file to write")
                self.save(envelope.filepath[0])
            elif kind == "Load" or member == "load":
                reply.type = "Load"
                reply.table.SetInParent()
                if not len(envelope.filepath):
                    raise EngineError(
                        "load: the envelope names no file to load")
                panel = (envelope.panel_id.value
                         if envelope.HasField("panel_id") else 0)
                self.load(envelope.filepath[0], panel,
                          list(envelope.load.load_tag), reply.table)
        elif envelope.id != 0:
            if envelope.opcode == _REMOVE:
                self.remove(envelope.id)
            else:
                self._refuse_foreign_own_id(envelope)
                self._refuse_many_files(envelope)
                self.apply(envelope)
        return reply

    def _refuse_many_files(self, envelope):
        named = len(envelope.filepath)
        if envelope.WhichOneof("data") == "onnx":
            onnx = envelope.onnx
            named += (len(onnx.numpy_filepaths) + bool(onnx.onnx_filepath)
                      + bool(onnx.numpy_filepath))
        if named > self.max_files:
            raise EngineError(
                f"{envelope.type or 'object'} (id {envelope.id}) refused: it "
                f"names {named} files, and an envelope may name at most "
                f"{self.max_files} (--max-files)")

    def _refuse_foreign_own_id(self, envelope):
        # The engine's ids name what it loaded, and only while the scene
        # holds it: taken by a client, a later load would give the same id
        # to another object, which would take over or remove the client's.
        kobj_id = envelope.id
        if kobj_id >= _OWN_IDS_FROM and kobj_id not in self.objects:
            raise EngineError(
                f"{describe(envelope)}: ids from 2^63 up are the engine's own "
                "(for the objects it loads), and the scene holds no object "
                "of this one")
        if envelope.HasField("panel_id"):
            panel = envelope.panel_id.value
            if (panel >= _OWN_IDS_FROM and panel != kobj_id
                    and panel not in self.objects):
                raise EngineError(
                    f"{describe(envelope)}: panel id {panel} is of the "
                    "engine's own (for the objects it loads), and the scene "
                    "holds no object of that id")

    def wipe(self):
        self.objects.clear()
        self.assets.clear()
        self._placed.clear()

    def _removed(self, kobj_id, obj):
        # With the form assets loaded into it.
        self.assets.pop(kobj_id, None)

    def apply(self, envelope):
        kobj_id = envelope.id
        obj = self.objects.get(kobj_id)
        if obj is None:
            obj = self.objects[kobj_id] = SceneObject(kobj_id)
        obj.sends += 1
        self.check_files(envelope, obj)
        state = obj.state
        # Files the object named that this envelope may take away, of those
        # it lists as missing: a replaced file list's and a replaced
        # payload's.  Looked at only when something is replaced, so a small
        # update costs the same however many files the object lists.
        missing = obj._missing
        gone = set()
        if missing:
            if len(envelope.filepath):
                gone.update(p for p in state.filepath if p in missing)
            member = envelope.WhichOneof("data")
            if member and (getattr(envelope, member).ListFields()
                           or state.WhichOneof("data") != member):
                gone.update(p for p in _payload_paths(state) if p in missing)
        if (envelope.HasField("panel_id")
                and envelope.panel_id.value != kobj_id):
            self._place(obj, envelope.panel_id.value)
        fold(state, envelope)
        if gone:
            # Only files the object names now can be missing.
            gone.difference_update(_payload_paths(state))
            if gone:
                gone.difference_update(state.filepath)
            for path in gone:
                del missing[path]
        return obj

    def check_files(self, envelope, obj):
        # Kept in order, with a found file leaving its place and a file
        # missing again going last, as a list would; each file is looked at
        # once, and each look-up costs the same however many are listed.
        missing = obj._missing
        there = {}
        for path in _paths_named(envelope):
            if not path or is_form_asset(path):
                continue
            found = there.get(path)
            if found is None:
                found = there[path] = os.path.isfile(path)
            if found:
                missing.pop(path, None)
                continue
            self.log.append(f"{describe(envelope)}: file not found: {path}")
            if path not in missing:
                missing[path] = None

    def place_asset(self, asset, panel):
        assets = self.assets.setdefault(panel, collections.OrderedDict())
        assets[asset] = None
        assets.move_to_end(asset)

    def answer(self, query):
        """The engine's answer to a form query (see kolvek-engine --help)."""
        answer = form_wire.Form()
        answer.type = query.type
        answer.has_subform_data = query.has_subform_data

        def position(obj, form):
            if "position" in obj.state.transformation:
                vec = obj.state.transformation["position"]
                form.values.extend((vec.x, vec.y, vec.z))
            else:
                form.values.extend((0.0, 0.0, 0.0))

        # What each panel holds, in creation order: one pass over the scene
        # instead of one per selected object.
        held = collections.defaultdict(list)
        if query.has_subform_data:
            for child in self.objects.values():
                if child.panel is not None:
                    held[child.panel].append(child)
        first = True
        for obj in self.objects.values():
            if obj.type != query.type:
                continue
            answer.words.append(obj.name)
            position(obj, answer)
            if first:
                first = False
                holder = self.objects.get(obj.panel)
                if obj.panel is not None and holder is not None:
                    answer.parent_name = holder.name
            if query.has_subform_data:
                sub = answer.subforms.add()
                sub.type = obj.type
                sub.parent_name = obj.name
                for child in held.get(obj.id, ()):
                    sub.words.append(child.name)
                    position(child, sub)
        return answer

    def save(self, path):
        snapshot = snapshot_wire.Snapshot()
        snapshot.timestamp.GetCurrentTime()
        for obj in self.objects.values():
            snapshot.kobj_pack.add().CopyFrom(obj.state)
        # The form assets panels loaded, which a load makes again.
        for panel, assets in sorted(self.assets.items()):
            for asset in assets:
                snapshot.kobj_pack.append(asset_load(asset, panel))
        # A file a load would refuse is never written, and the old one stays.
        count = count_field(len(snapshot.kobj_pack))
        size = len(count) + snapshot.ByteSize()
        if size > _MAX_FILE:
            raise EngineError(
                f"cannot save {path}: the scene takes {size} bytes, more "
                f"than a scene file may hold ({_MAX_FILE})")
        write_file_atomically(path, "save",
                              (count, snapshot.SerializeToString()))

    def _read_scene(self, path):
        # Only a regular file is opened, and it is checked again on the open
        # descriptor, opened without waiting: a pipe put in the file's place
        # meanwhile must neither block nor be read.
        _refuse_nul(path, "load")

        def cannot(why):
            return EngineError(f"cannot load {path}: {why}")

        try:
            info = os.stat(path)
        except OSError as exc:
            raise cannot(exc.strerror or exc) from None
        if not stat.S_ISREG(info.st_mode):
            raise cannot("not a regular file")
        try:
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK
                         | os.O_NOCTTY)
        except OSError as exc:
            raise cannot(exc.strerror or exc) from None
        try:
            info = os.fstat(fd)
            size = info.st_size
            if not stat.S_ISREG(info.st_mode):
                raise cannot("not a regular file")
            if size > _MAX_FILE:
                raise cannot(f"file too large ({size} bytes)")
            if size == 0:
                raise cannot("empty file")
            # The size said is what must come, and no more: a file still
            # being written, or a kernel file whose size means nothing,
            # would otherwise load in part without a word.
            data = bytearray(size)
            view = memoryview(data)
            got = 0
            while got < size:
                n = os.readv(fd, [view[got:]])
                if not n:
                    break
                got += n
            if got == size and os.read(fd, 1):
                got += 1
            after = os.fstat(fd)
        except OSError as exc:
            raise cannot(exc.strerror or exc) from None
        finally:
            os.close(fd)
        if (got != size or after.st_size != size
                or after.st_mtime_ns != info.st_mtime_ns):
            why = "the file changed while it was read"
            if got != size:
                came = "more" if got > size else got
                why += f": its size said {size} bytes, {came} came"
            raise cannot(why)
        view.release()
        try:
            # Older protobuf runtimes parse bytes only.
            snapshot = snapshot_wire.Snapshot.FromString(bytes(data))
        except DecodeError:
            raise EngineError(
                f"cannot load {path}: not a kolvek scene or snapshot file "
                "(it does not parse)") from None
        saved = count_of(data)
        if saved is not None and saved != len(snapshot.kobj_pack):
            raise cannot(
                f"it holds {len(snapshot.kobj_pack)} objects of the {saved} "
                "it was saved with (a copy cut short, or changed since)")
        return snapshot

    def load(self, path, panel, tags, table):
        """Load a scene or snapshot file, or place a form asset.

        `panel` (0: none) receives the loaded objects that are in no panel;
        `tags` (when not empty) limits the load to objects of those names.
        Loaded objects get fresh ids and names not yet taken; `table` lists
        their names, ids and types.
        """
        if panel >= _OWN_IDS_FROM and panel not in self.objects:
            raise EngineError(
                f"cannot load {path} into panel {panel}: ids from 2^63 up are "
                "the engine's own (for the objects it loads), and the scene "
                "holds no object of that id")
        if is_form_asset(path):
            self.place_asset(path, panel)
            return
        snapshot = self._read_scene(path)
        # An object naming more files than an envelope may refuses the load,
        # before anything of it is taken.
        for envelope in snapshot.kobj_pack:
            try:
                self._refuse_many_files(envelope)
            except EngineError as exc:
                raise EngineError(f"cannot load {path}: {exc}") from None
        self.load_scene(snapshot, panel, tags, table)

    def load_scene(self, snapshot, panel, tags, table):
        """Load the objects of the `Snapshot` message `snapshot` (changed
        in place), as `load` does a scene file's."""
        wanted = set(tags)
        taken = {o.name for o in self.objects.values()}
        # The first suffix worth trying for each name taken: names are only
        # added during a load, so the first free "name_N" never moves back.
        next_suffix = {}
        new_id, new_name, file_panel, loaded, assets = {}, {}, {}, [], []
        left_out = set()
        for envelope in snapshot.kobj_pack:
            # A form asset loaded into a panel goes into it once the load
            # has the objects.
            if is_asset_load(envelope):
                assets.append((envelope.panel_id.value, envelope.filepath[0]))
                continue
            # A recorded scene holds objects, not commands.
            if is_command(envelope) or envelope.id == 0:
                continue
            fid = envelope.id
            # Tags choose objects by the name they are made with: what
            # follows for an object (its changes, its removal, which name
            # none, or another) applies to it as in a whole load, or not at
            # all.
            if fid in left_out:
                if envelope.opcode == _REMOVE:
                    left_out.discard(fid)
                continue
            if wanted and fid not in new_id and envelope.name not in wanted:
                if envelope.opcode != _REMOVE:
                    left_out.add(fid)
                continue
            if envelope.opcode == _REMOVE:
                if fid in new_id:
                    nid = new_id.pop(fid)
                    # Made anew later, it is another object: its panel
                    # is its own.
                    file_panel.pop(nid, None)
                    self.remove(nid)
                continue
            if fid not in new_id:
                nid = self._next_own_id
                while nid in self.objects:
                    nid += 1
                self._next_own_id = nid + 1
                name = envelope.name or envelope.type or "object"
                if name in taken:
                    n = next_suffix.get(name, 1)
                    while f"{name}_{n}" in taken:
                        n += 1
                    next_suffix[name] = n + 1
                    name = f"{name}_{n}"
                taken.add(name)
                new_id[fid] = nid
                new_name[fid] = name
                # An id removed and added again within the file makes a
                # new object, listed once.
                loaded.append((fid, nid))
            if envelope.HasField("panel_id"):
                file_panel[new_id[fid]] = envelope.panel_id.value
            envelope.ClearField("panel_id")
            envelope.id = new_id[fid]
            envelope.name = new_name[fid]
            envelope.opcode = opcode_wire.DEFAULT
            self.apply(envelope)
        for fid, nid in loaded:
            if new_id.get(fid) != nid:
                continue  # removed again within the file, or made anew
            obj = self.objects[nid]
            # A panel loaded with the object keeps holding it; objects in no
            # panel, or in one the file does not hold, go into the target.
            place = panel
            inner = new_id.get(file_panel.get(nid))
            if inner is not None and inner != nid:
                place = inner
            self._place(obj, place)
            state = obj.state
            table.names.append(state.name)
            table.ids.append(nid)
            table.types.append(state.type)
        # Assets follow their panel the same way; with tags, only those of
        # a panel loaded come.
        for inner, asset in assets:
            into = new_id.get(inner) if inner else None
            if into is None and wanted:
                continue
            self.place_asset(asset, panel if into is None else into)

    def dump_json(self, held_stops=0):
        """The scene as the engine's dump shows it, less the payload summary."""
        objects = []
        for obj in self.objects.values():
            state = obj.state
            panel = obj.panel
            holder = self.objects.get(panel) if panel is not None else None
            objects.append({
                "id": obj.id, "type": state.type, "name": state.name,
                "panel": panel,
                "panel_name": (_cut(holder.name, _PANEL_NAME_SHOWN)
                               if holder is not None else None),
                "transforms": {
                    key: [_short_float(v.x), _short_float(v.y),
                          _short_float(v.z), _short_float(v.w)]
                    for key, v in sorted(state.transformation.items())},
                "files": list(state.filepath),
                "missing_files": list(obj.missing_files),
                "assets": list(self.assets.get(obj.id, ())),
            })
        loose = {str(panel): list(assets)
                 for panel, assets in sorted(self.assets.items())
                 if panel == 0 or panel not in self.objects}
        return json.dumps({
            "window": "open" if self.window_open else "shut",
            "held_stops": held_stops, "objects": objects,
            "loose_assets": loose})
