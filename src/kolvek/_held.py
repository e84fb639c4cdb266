"""What the engine holds for one scene object, kept from the object's sends.

The engine folds every envelope of an object into the one it stores (each
transform, the placement, file lists and payload fields replace the stored
ones, previews merge by node), while the client clears most of these after
each send.  A snapshot must restore the stored envelope, so each object
keeps a `Held` record of its sends.

A send only hands over what it already made, by reference: the envelope's
wire form and the large values written after it (see `kolvek._trailing`).
Sends wait, and are folded with the engine's own rules
(`kolvek._engine.scene.fold`) when a snapshot asks or when enough wait:
runs of sends that repeat one message and add transforms after it keep
only their last transform of each kind, and a send that a later one
replaces whole is dropped unfolded.  Large values never enter the folded
envelope: a short token stands in their place, and the value is put back
when the envelope is handed out; a value the engine no longer holds is let
go at once.  So do large fields of the payload member written again after
a send's message (a chart's series): the wire form is kept, unparsed, and
only the fields it names are looked at.

The records of the objects sent through one socket share a `Book`: the
engine's own rules of placement and removal (`Placements`) over what the
records hold, so a removal or a wipe makes exactly the records of what the
engine forgot with it forget it too.  A removal folds only the records
with sends waiting, so each costs what changed since the last one.  The
objects a load made start from what the engine made of the scene file
(`LoadedScene`), worked out from the file when first needed.
"""
import bisect
import collections
import functools
import itertools
import os
import struct
import threading
import weakref

from kolvek import _trailing
from kolvek._engine.scene import _COMMAND_TYPES, Placements

__all__ = ["Held", "Book", "LoadedScene", "book_of", "behind"]

# Sends waiting before they are folded: the bytes of a run of moves of one
# message.
# Each wire form waiting counts its bytes and 4 KiB against 1 MiB: about
# 250 small ones, or 1 MiB.
_BUDGET = 1 << 20
_EACH = 4 << 10
_MAX_REPEATS_BYTES = 256 << 10
# Bytes folded into a state before it is looked at for renewal.
_RENEW_AFTER = 4 << 20

# How the types of commands end (a type that merely ends so is looked at
# the long way, which is as right).
_COMMAND_ENDS = tuple(sorted(kind.encode() for kind in _COMMAND_TYPES))

# Tokens standing for large values: unlikely as real data, unique in the
# process.
_TOKEN = struct.Struct("<16sQ")
_TOKEN_MARK = b"\0kolvek-held-ref"
_next_token = itertools.count(1).__next__


class Held:
    """The sends of one engine object (shared by its clones), and the
    envelope the engine holds for it."""

    __slots__ = ("_items", "_mixed", "_head", "_tails", "_room", "_left",
                 "_lead", "_wipes", "_kept", "_state", "_values", "_since",
                 "_run_message", "_run", "_book", "_seed", "_lock",
                 "_packed", "_noted", "_redo", "_out", "__weakref__")

    def __init__(self, book=None):
        # The records of the same socket (None: this record alone), and
        # the load whose result this record starts from, until it is known.
        self._book = book
        self._lock = _ALONE if book is None else book.lock
        self._seed = None
        # Sends not folded yet, in order: a wire form; [message, None,
        # sends that begin with it and add their transforms] for a run of
        # moves; [wire form, large values, None].
        self._items = []
        self._mixed = False  # items other than wire forms among them
        # The last item's message while sends may join it, and its run.
        self._head = self._tails = None
        self._room = 0
        self._left = _BUDGET
        self._lead = b"\0"  # the id and type fields the sends begin with
        self._wipes = False
        self._kept = True  # of a type the engine keeps, not a command's
        self._state = None     # the folded envelope, tokens for large values
        self._values = {}      # token -> (Trailing entry, value)
        # Payload fields held as the wire form that wrote them, and left
        # out of the state: [(member, field names, wire form)].
        self._packed = []
        self._since = 0        # bytes folded into the state since it was made
        # Moves of one message not yet among the items: the message's wire
        # form, and the last transform of each kind sent with it.
        self._run_message = None
        self._run = None
        # Where the book holds the object ((id, panel) or None), as it last
        # noted it (see `Book.track`).
        self._noted = None
        # Writes an exception cut short, in order: [(method, arguments)],
        # written again before anything else (see `_written`); None or
        # empty when there are none.
        self._redo = None
        # The object the context's table let go of (a weak reference), once
        # the engine forgot it: a send lists it again (see `Book.unlist`).
        self._out = None

    def moved(self, message, transforms):
        """One envelope has gone to the engine: the wire form `message`,
        then the wire forms of the map entries `transforms` (key -> entry).

        Sends of one message (the same bytes object) in a row differ only
        in their transforms, each of which replaces the one of its kind:
        they keep the last of each kind, and become one item when anything
        else happens."""
        with self._lock:
            if message is self._run_message and not behind(self):
                self._run.update(transforms)
            else:
                self._written(self._moved, message, transforms)

    def _written(self, write, *args):
        """`write(*args)`, after what is left over from before (a removal
        or wipe of the book, a send of this record or of another of the
        book) that an exception cut short.  Writing a send again gives the
        same record, so one cut short by an exception (a failed
        allocation, a signal handler's) is kept to be written again: by
        the caller's second try, by the next send, or by the next read,
        which raises rather than give a record that lacks it.  A write
        that comes while an earlier one is still to be written again waits
        behind it: cut short in turn (its catching up included), it is
        kept too, never dropped."""
        book = self._book
        # The caller's second try of the write kept last: written in its
        # place below, not once more after it.
        again = self._kept_last(write, args)
        try:
            if book is not None and book.unfinished is not None:
                book.finish()  # which writes this record's kept writes too
            if self._redo and (book is None or book.closed):
                self._catch_up()
            if not again:
                write(*args)
        except BaseException:
            if not again:
                self._keep(write, args)
            raise

    def _kept_last(self, write, args):
        """Whether `write(*args)` is the write kept last, of this record
        and of its book (one kept after it came later: this is a new
        write, though of the same objects)."""
        redo = self._redo
        if not redo:
            return False
        entry = redo[-1]
        if entry[0] != write or not _same(entry[1], args):
            return False
        book = self._book
        if book is None or book.closed:
            return True
        behind = book.behind
        return bool(behind) and behind[-1][1] is entry

    def _keep(self, write, args):
        """`write(*args)` was cut short: it is written again after the
        writes kept before it, of this record and of the others of its
        book, in the order they came (once, however often it was tried).
        The book hears of it first: cut short between the two, the book
        writes it all the same, while a write kept unheard of would let
        the other records' later sends in before it."""
        if self._kept_last(write, args):
            return
        entry = (write, args)
        self._behind(entry)
        redo = self._redo
        if redo is None:
            self._redo = redo = []
        redo.append(entry)
        if self._out is not None:
            # A removal or wipe written before it let go of the object,
            # which the script may let go of now: listed again at once.
            self._relist()

    def _behind(self, entry):
        """This record's write `entry` was cut short: its book writes it
        again, after those kept before it, before any record of the book
        is written or read (a send cut short may be a removal or a wipe,
        which other records must see)."""
        book = self._book
        if book is not None and not book.closed:
            # Marked first, as in `_keep`.
            if book.unfinished is None:
                book.unfinished = _BEHIND
            book.behind.append((self, entry))

    def _catch_up(self):
        """Write what an exception cut short, if anything, in order; one
        cut short again stays first, the later ones behind it (a record
        with no book, or one closed: a live book writes the kept writes
        of all its records, in order)."""
        redo, self._redo = self._redo, None
        try:
            while redo:
                write, args = redo[0]
                write(*args)
                del redo[0]
        except BaseException:
            self._redo, later = redo, self._redo
            if later:
                redo.extend(later)  # kept meanwhile: they came after
            raise

    def _moved(self, message, transforms):
        # `moved` for the first send of a run, the lock held.  It goes in
        # as any send (a removal or a wipe is seen there, and begins no
        # run).
        self._sent(message + b"".join(transforms.values()) if transforms
                   else message)
        size = len(self._lead)
        if not (self._wipes or len(message) > size and message[size] == 24):
            self._run_message = message
            self._run = {}

    def _end_run(self):
        # The run is let go before its moves are read: a move that grows it
        # without the lock then finds it gone, and goes in again (see
        # `kolvek.render.kobj._record_move`).  One cut short (a failed
        # allocation, a signal handler's exception) before its moves went
        # in puts the run back, to be ended again.
        message, run = self._run_message, self._run
        self._run_message = self._run = None
        if run:
            try:
                self._sent(message + b"".join(run.values()))
            except BaseException:
                if self._run_message is None:
                    self._run_message, self._run = message, run
                raise

    def sent(self, data, aside=None, packed=None):
        """One envelope has gone to the engine: `data`, its wire form
        (bytes), then the large values `aside` (Trailing entries, kept by
        reference), or None.

        `packed`, when given, are parts (bytes-like) written right after
        `data` that write fields of the payload member again: those fields
        replace the stored ones whole, and the record keeps the parts by
        reference (nobody may write them later)."""
        with self._lock:
            if packed:
                self._written(self._sent_packed, data, aside, packed)
            elif not self._redo and (
                    self._book is None or self._book.unfinished is None):
                try:  # `_written`, in fewer steps: this runs on every send
                    self._sent(data, aside)
                except BaseException:
                    self._keep(self._sent, (data, aside))
                    raise
            else:
                self._written(self._sent, data, aside)

    def _relist(self):
        """A send of an object the context's table let go of: it is one of
        the context's objects again."""
        obj = self._out()
        book = self._book
        if obj is not None and book is not None and book.table is not None:
            book.table[obj._proto.id] = obj
        self._out = None

    def _sent_packed(self, data, aside, packed):
        if self._out is not None:
            self._relist()
        if self._run_message is not None:
            self._end_run()
        if not self._items and self._book is not None:
            self._book.dirty.add(self)
        self._head = self._tails = None
        # Folded at once, as a send with large values.
        self._items.append([data, tuple(aside or ()), list(packed)])
        self._mixed = True
        self._fold()

    def _sent(self, data, aside=None):
        if self._out is not None:
            self._relist()
        if self._run_message is not None:
            self._end_run()
        if not self._items and self._book is not None:
            self._book.dirty.add(self)
        # Most sends repeat the message of the send before and add their
        # transforms after it: they only wait.
        head = self._head
        if (head is not None and not aside and len(data) > len(head)
                and data[:len(head)] == head):
            tails = self._tails
            if tails is None:  # the send before begins a run
                self._tails = [data]
                self._items[-1] = [head, None, self._tails]
                self._mixed = True
                self._room = max(64, _MAX_REPEATS_BYTES // len(head))
                return
            tails.append(data)
            self._room -= 1
            if not self._room:
                self._fold()
            return
        items = self._items
        if aside:
            items.append([data, tuple(aside), None])
            self._mixed = True
            self._head = self._tails = None
            # Folded at once: the values it replaces are let go.
            self._fold()
            return
        if head is not None and self._tails is None:
            if data == head:
                # The same envelope again: nothing changes, unless it
                # removes or wipes (sent again, or written again after an
                # exception cut the first write short before it forgot).
                if self._wipes or len(data) > len(self._lead) and (
                        data[len(self._lead)] == 24):
                    _forgotten(self, data)
                return
            if len(data) == len(head) and 42 in head[-48:]:
                # The send before, moved: its message, then transforms
                # (whose entries begin with "*", 42).
                part = _message_part(head)
                if part is not None and data.startswith(part):
                    self._tails = [head, data]
                    items[-1] = [part, None, self._tails]
                    self._mixed = True
                    self._head = part
                    self._room = max(64, _MAX_REPEATS_BYTES // len(data))
                    return
        # A removal carries an opcode (field 3, tag 24) right after the id
        # and type; a wipe is a command of its own type.  What the engine
        # forgets with either is forgotten now, before later sends.
        lead = self._lead
        size = len(lead)
        if data[:size] != lead:
            lead = _lead(data)
            size = len(lead)
            wipes = lead.endswith(b"WipeScene")
            kept = not lead.endswith(_COMMAND_ENDS)
            self._wipes = wipes
            self._kept = kept
            # Last: a write cut short before works them out again.
            self._lead = lead
        items.append(data)
        self._left -= len(data) + _EACH
        if len(data) > size and data[size] == 24 or self._wipes:
            # Never the head: one written again must be met again.
            self._head = self._tails = None
            _forgotten(self, data)
            return
        self._head = data
        self._tails = None
        if self._left <= 0:
            self._fold()

    @property
    def state(self):
        """The folded envelope so far (tokens for large values), or None."""
        return self._state

    @property
    def id(self):
        return self._state.id

    def envelope(self, into=None):
        """The envelope the engine holds for the object, with its large
        values in place: written into the envelope message `into`, or into
        a new one; None when the engine holds none (never sent, removed, or
        a command, which it never keeps)."""
        from kolvek._engine.scene import is_command
        with self._lock:
            # What an exception left over is written first: it raises,
            # rather than give what may be wrong.
            self._written(self._fold)
            state = self._state
            if state is None or is_command(state):
                return None
            envelope = type(state)() if into is None else into
            envelope.CopyFrom(state)
            if self._values:
                self._restore(envelope)
            for _, _, parts in self._packed:
                envelope.MergeFromString(b"".join(parts))
            return envelope

    # -- folding -----------------------------------------------------------

    def _fold(self):
        """Fold the sends waiting into the state.  One cut short (by a
        signal handler's exception, or a failed allocation) leaves them
        waiting again: folding them again gives the same envelope."""
        items = self._items
        try:
            self._fold_items()
        except BaseException:
            if items and self._items is not items:
                self._items[:0] = items
                self._mixed = True
                self._head = self._tails = None
            if self._book is not None and (self._items
                                           or self._run_message is not None):
                self._book.dirty.add(self)  # still to fold
            raise

    def _fold_items(self):
        if self._seed is not None:
            self._seed.resolve()
        if self._run_message is not None:
            self._end_run()
        book = self._book
        if book is not None:
            book.dirty.discard(self)
        items = self._items
        if not items:
            return
        from kolvek._engine.scene import fold
        from kolvek.proto.kobj_wire import Kobj
        from kolvek.proto.opcode_wire import REMOVE

        self._items = []
        self._head = self._tails = None
        self._since += _BUDGET - self._left
        self._left = _BUDGET
        plain = not self._mixed
        self._mixed = False
        # What was sent, in order: wire forms, and envelopes that came with
        # large values (tokens in their place).
        sent = items if plain else []
        for item in () if plain else items:
            if type(item) is bytes:
                sent.append(item)
                continue
            head, aside, tails = item
            if aside is not None:
                packed = tails  # parts written again after it, or None
                envelope = Kobj.FromString(head)
                for entry in aside:
                    token = _TOKEN.pack(_TOKEN_MARK, _next_token())
                    self._values[token] = (entry, entry.value)
                    _trailing.merge_into(envelope, entry._replace(value=token))
                sent.append(envelope if packed is None
                            else _packed_send(envelope, packed))
            else:
                sent.extend(_frames(Kobj, head, tails))
        state = self._state
        for item in _uncovered(Kobj, sent, plain):
            packed = None
            if type(item) is bytes:
                envelope = Kobj.FromString(item)
            elif type(item) is tuple:
                envelope, packed = item
            else:
                envelope = item
            if envelope.opcode == REMOVE:
                if book is not None:
                    # The engine forgets the object, if it holds it, with
                    # everything placed in it.
                    self._state = state
                    book.track(self)
                    book.removal(envelope.id)
                state = None
                self._packed = []
                continue
            if state is None:
                state = Kobj(id=envelope.id)
            if self._packed:
                self._unpack(state, envelope, packed)
            fold(state, envelope)
            if packed is not None:
                member, names, _ = packed
                held = getattr(state, member)
                held.SetInParent()
                for name in names:
                    held.ClearField(name)
                self._packed.append(packed)
        if state is not None and self._since > _RENEW_AFTER:
            # The runtime keeps every value written into a message until
            # the message goes: a state folded into again and again is made
            # anew from its wire form, so it holds only what it shows.
            if self._since > 8 * state.ByteSize():
                state = Kobj.FromString(state.SerializeToString())
            self._since = 0
        self._state = state
        if book is not None:
            book.track(self)
        if self._values:
            self._let_go()

    def _unpack(self, state, envelope, packed):
        """Before `envelope` (with the packed fields `packed`, or None) is
        folded into `state`: let go of the packed fields it replaces whole,
        and write into the state those it replaces in part."""
        member = envelope.WhichOneof("data")
        if member is None and packed is not None:
            member = packed[0]
        if member is None:
            return
        names = set(packed[1]) if packed is not None else set()
        names.update(field.name for field, _ in
                     getattr(envelope, member).ListFields())
        kept = []
        for entry in self._packed:
            if entry[0] != member or names.issuperset(entry[1]):
                continue  # replaced whole: another member, or its fields
            if names.isdisjoint(entry[1]):
                kept.append(entry)
            else:
                state.MergeFromString(b"".join(entry[2]))
        self._packed = kept

    def _wiped(self):
        """The engine has emptied its scene: nothing sent before counts.
        Each step may be taken again."""
        self._items = []
        self._mixed = False
        self._head = self._tails = None
        self._left = _BUDGET
        self._run_message = self._run = None
        self._state = None
        self._values.clear()
        self._packed = []
        self._since = 0
        self._noted = None

    def _forget(self):
        """The engine no longer holds the object (sends still waiting came
        before that)."""
        self._fold()
        self._state = None
        self._values.clear()
        self._packed = []

    def _let_go(self):
        """Forget the large values whose tokens the envelope lost."""
        live = set()
        state = self._state
        if state is not None:
            for entry in _places(self._values.values()):
                live.update(_values_at(state, entry))
        for token in [t for t in self._values if t not in live]:
            del self._values[token]

    def _restore(self, envelope):
        values = self._values
        for entry in _places(values.values()):
            holder = _trailing.parent(envelope, entry.path)
            items = getattr(holder, entry.path[-1])
            if entry.element is not None:
                for item in items:
                    token = getattr(item, entry.field)
                    if type(token) is not bytes:  # a list of values
                        for i, each in enumerate(token):
                            if each in values:
                                token[i] = _trailing.as_bytes(values[each][1])
                    elif token in values:
                        setattr(item, entry.field,
                                _trailing.as_bytes(values[token][1]))
            elif _trailing.is_repeated(entry.path):
                for i, token in enumerate(items):
                    if token in values:
                        items[i] = _trailing.as_bytes(values[token][1])
            elif items in values:
                setattr(holder, entry.path[-1],
                        _trailing.as_bytes(values[items][1]))


def behind(held):
    """Whether a write an exception cut short (the record's own, or a
    removal or wipe of its book) is still to be written before the next
    write of `held`: a move may then not join the open run of moves, which
    would put it before that write."""
    if held._redo:
        return True
    book = held._book
    return book is not None and book.unfinished is not None


def _same(sent, again):
    """Whether two argument tuples hold the very same objects."""
    return len(sent) == len(again) and all(
        one is other for one, other in zip(sent, again))


def _forgotten(held, data):
    """After a send that may remove an object or wipe the scene, forget
    what the engine forgot with it."""
    if held._kept and not held._wipes:
        held._fold()  # a removal, met there
        return
    from kolvek._engine.scene import is_command
    from kolvek.proto.kobj_wire import Kobj

    envelope = Kobj.FromString(data)
    if is_command(envelope):
        if envelope.wipescene.clear:
            if held._book is None:
                held._forget()
            else:
                held._book.wipe()
        return
    held._fold()  # a removal is met there


def _packed_send(envelope, parts):
    """The send of `envelope` followed by `parts`, which write fields of a
    payload member again: (envelope, (member, field names, parts)); when
    they do not, or write fields the message holds too (the parse adds
    them up), the envelope with them parsed into it."""
    found = _member_fields(_Joined(parts))
    if found is not None:
        name, fields = found
        if envelope.WhichOneof("data") != name or fields.isdisjoint(
                field.name for field, _ in
                getattr(envelope, name).ListFields()):
            return envelope, (name, fields, parts)
    envelope.MergeFromString(b"".join(parts))
    return envelope


class _Joined:
    """Bytes-like parts read as one, a byte at a time, without joining
    them."""

    def __init__(self, parts):
        self._parts = parts
        self._starts = list(itertools.accumulate(
            [len(part) for part in parts], initial=0))

    def __len__(self):
        return self._starts[-1]

    def __getitem__(self, at):
        index = bisect.bisect_right(self._starts, at) - 1
        return self._parts[index][at - self._starts[index]]


def _member_fields(data):
    """(member, names of the fields written) when the wire form `data` is
    one payload member of the envelope, else None; the fields' values are
    skipped, not read."""
    from kolvek.proto.kobj_wire import Kobj

    at, tag = _varint(data, 0)
    member = Kobj.DESCRIPTOR.fields_by_number.get(tag >> 3)
    if (tag & 7 != 2 or member is None or member.containing_oneof is None
            or member.message_type is None):
        return None
    at, size = _varint(data, at)
    if at + size != len(data):
        return None
    by_number = member.message_type.fields_by_number
    names = set()
    while at < len(data):
        at, tag = _varint(data, at)
        field = by_number.get(tag >> 3)
        kind = tag & 7
        if field is None:
            return None
        names.add(field.name)
        if kind == 0:
            at = _varint(data, at)[0]
        elif kind == 2:
            at, size = _varint(data, at)
            at += size
        elif kind in (1, 5):
            at += 8 if kind == 1 else 4
        else:
            return None
    if at != len(data):
        return None
    return member.name, frozenset(names)


def _ever_sent(obj):
    """Whether the engine may have been given `obj` (it was sent, or it is
    a load's handle)."""
    own = getattr(obj, "__dict__", {})
    return ("_engine" in own or own.get("_copy_sent") is not None
            or own.get("_copy") is not None)


def _where(state):
    """(id, panel id or 0) of a folded state, or None."""
    if state is None:
        return None
    return state.id, (state.panel_id.value if state.HasField("panel_id")
                      else 0)


class Book(Placements):
    """The records of the objects sent through one socket, and which of
    them the engine holds placed in which (`objects`: id -> record).

    `table` is the objects table of the context that owns the socket, when
    one does: every scene object made on the socket joins it."""

    def __init__(self):
        Placements.__init__(self)
        self.lock = threading.RLock()
        self.table = None
        self.dirty = set()   # records with sends not folded yet
        self.loads = []      # `LoadedScene`s not worked out yet
        self.closed = False
        # Writes of the records an exception cut short, in the order they
        # came: (record, (write, arguments)) (see `Held._behind`).
        self.behind = []
        # Kept writes are written now (see `finish`).
        self.finishing = False
        # The engine's own form assets loaded into each panel id (0: none),
        # in the engine's order (an ordered set: one loaded again moves
        # last at no cost of the others); the panel's record does not hold
        # them.
        self.assets = {}
        # A removal (the ids it takes, in order) or a wipe (True) that an
        # exception cut short: finished before the records are written or
        # read again (see `finish`).
        self.unfinished = None

    def close(self):
        """Nothing more goes through the socket: let go of the records and
        of the context's table.  Each record keeps what it holds (a capture
        still reads it); the book no longer keeps them, nor the objects,
        nor so the socket they hold, alive."""
        with self.lock:
            self.closed = True
            self.table = None
            self.objects.clear()
            self._placed.clear()
            self.dirty.clear()
            del self.loads[:]
            del self.behind[:]
            self.assets.clear()
            self.unfinished = None

    def finish(self):
        """Write again what an exception cut short, in the order it came:
        the records' writes kept, and the removal or wipe one of them had
        under way.  Each of their steps may be taken again, so a finish cut
        short in turn is finished later; until one is, every read of a
        record of this book raises rather than give what the engine may no
        longer hold.  A removal met again as a kept write is written
        again finishes only what came before it: the writes kept after it
        wait their turn."""
        with self.lock:
            if self.finishing:
                return  # under way further up: it writes them in order
            behind = self.behind
            try:
                self.finishing = True
                while behind:
                    record, entry = behind[0]
                    write, args = entry
                    write(*args)
                    # The removal or wipe it had under way, should the
                    # write not have met it again.
                    self._left_over()
                    redo = record._redo
                    if redo and redo[0] is entry:
                        del redo[0]
                    if behind and behind[0][1] is entry:
                        del behind[0]
                self._left_over()
                self.unfinished = None
            except BaseException:
                if self.unfinished is None and behind:
                    self.unfinished = _BEHIND
                raise
            finally:
                self.finishing = False

    def _left_over(self):
        """Finish the removal or wipe an exception cut short (the first
        kept write's: the writes before it are written)."""
        work = self.unfinished
        if work is True:
            self.wipe()
        elif work is not None and work is not _BEHIND:
            self._take(work)
            self._done()

    def place_asset(self, asset, panel):
        """The engine has loaded the form asset `asset` into `panel`: one
        it holds there already moves last."""
        with self.lock:
            if self.closed:
                return
            held = self.assets.get(panel)
            if held is None:
                self.assets[panel] = collections.OrderedDict.fromkeys([asset])
                return
            # Added, then moved: cut short between the two, it is held
            # still.
            held[asset] = None
            held.move_to_end(asset)

    def unlist(self, kobj_id):
        """The engine forgot `kobj_id`: the context's table lets go of the
        object listed under it, which its next send lists again.  The
        object learns it first, so a step cut short here (and taken
        again) leaves no object out for good."""
        table = self.table
        obj = None if table is None else table.get(kobj_id)
        if obj is None:
            return
        own = getattr(obj, "__dict__", {})
        engine = own.get("_engine")
        if engine is not None:
            # A load's handle not opened yet: it learns it when opened.
            if len(engine) == 3:
                obj._engine = engine + (True,)
        else:
            held = getattr(obj, "_held", None)
            if type(held) is not Held:
                return  # not a scene object: the script's own entry
            if held._redo:
                # A send of it still to be written came after what is
                # finished here (those before were written first): the
                # engine holds it, and the script may no longer.
                return
            held._out = weakref.ref(obj)
        del table[kobj_id]

    def track(self, record):
        """`record` has folded: the book holds it where its state says.
        Where it held it before is kept on the record (`_noted`) and
        changed last, so that a track cut short is made whole by the
        next."""
        if self.closed:
            return
        now = _where(record._state)
        was = record._noted
        objects = self.objects
        if now == was:
            if now is not None and objects.get(now[0]) is not record:
                objects[now[0]] = record
            return
        old = 0
        if was is not None:
            if now is None or now[0] != was[0]:
                if objects.get(was[0]) is record:
                    del objects[was[0]]
                self._move(was[0], was[1], 0)
            else:
                old = was[1]
        if now is not None:
            objects[now[0]] = record
            self._move(now[0], old, now[1])
        record._noted = now

    def removal(self, kobj_id):
        """The engine has removed `kobj_id` (and what it holds)."""
        # Every record as the engine holds it now; a load is worked out
        # only when the removal reaches what it made or its panel.
        if self.unfinished is not None:
            if self.finishing:
                # Met as a kept write is written again: what came after it
                # is not written yet.
                self._left_over()
            else:
                self.finish()
        dirty = self.dirty
        while dirty:
            # Left in the set until folded (the fold takes it out): one
            # an exception cuts short is folded by the next try.  Walked
            # from a copy: the first of a set many have left is found past
            # all their places, so taking it again and again costs the
            # square of the records waiting.
            for record in list(dirty):
                if record in dirty:
                    record._fold()
        # What goes is found first, then taken: a removal cut short is
        # taken again from the same list.
        if self.loads:
            self._reach(kobj_id)
        if kobj_id not in self.objects:
            self.unlist(kobj_id)  # deleted, though never sent
            return
        order = [kobj_id]
        if kobj_id in self._placed or self.loads:
            order, seen, todo = [], set(), order
            while todo:
                current = todo.pop()
                if current in seen:
                    continue  # placements in a loop end
                seen.add(current)
                self._reach(current)
                order.append(current)
                todo.extend(self._placed.get(current, ()))
        self.unfinished = order
        self._take(order)
        self._done()

    def _take(self, order):
        """Forget the objects `order` lists; each step may be taken again."""
        objects, placed = self.objects, self._placed
        for current in order:
            self.unlist(current)
            record = objects.get(current)
            if record is not None:
                noted = record._noted
                if noted is not None:
                    self._move(current, noted[1], 0)
                    record._noted = None
                record._state = None
                record._values.clear()
                record._packed = []
                del objects[current]
            placed.pop(current, None)
            self.assets.pop(current, None)

    def _reach(self, kobj_id):
        for load in [load for load in self.loads if load.made(kobj_id)]:
            load.resolve()

    def wipe(self):
        """The engine has emptied its scene.  Noted first, so that a wipe
        an exception cuts short is finished before the records are read;
        the sends waiting are dropped unread, since none of them counts
        any more."""
        self.unfinished = True
        table = self.table
        if table:
            # Every object the engine may have held goes from the context's
            # table; one never sent stays.
            for kobj_id, obj in list(table.items()):
                if _ever_sent(obj):
                    self.unlist(kobj_id)
        for load in list(self.loads):
            load.resolve(void=True)
        for record in list(self.dirty):
            record._wiped()
            self.dirty.discard(record)
        for record in list(self.objects.values()):
            record._wiped()
        self.objects.clear()
        self._placed.clear()
        self.assets.clear()
        self._done()

    def _done(self):
        # A removal or wipe is finished; records still behind (a removal
        # or wipe written again by the first of them, those after it) are
        # written again before any is written or read.
        self.unfinished = _BEHIND if self.behind else None


# Every live book, for the fork handler.  A socket holds its own book
# (`_BOOK` in its attributes), so the book, its records and the context's
# objects table go with the socket: kept in a table keyed by the socket,
# they would keep the socket alive through the objects they list.
_books = weakref.WeakSet()
_BOOK = "_kolvek_book"
_ALONE = threading.RLock()
_held_at_fork = []
# `Book.unfinished` while only records' own writes are left to finish.
_BEHIND = "behind"


def _hold_all():
    # A fork copies a lock another thread holds as held for ever: the
    # records of the live sockets are not written while the process forks.
    _ALONE.acquire()
    _held_at_fork[:] = [book.lock for book in list(_books)]
    for lock in _held_at_fork:
        lock.acquire()


def _release_all():
    for lock in _held_at_fork:
        lock.release()
    del _held_at_fork[:]
    _ALONE.release()


os.register_at_fork(before=_hold_all, after_in_parent=_release_all,
                    after_in_child=_release_all)


def book_of(socket):
    """The `Book` of `socket`, or None (no socket, or one that cannot be
    kept track of: its objects' records stand alone)."""
    if socket is None:
        return None
    # Read and written as attributes, past any `__getattr__` of the
    # socket's: its `__dict__`, once looked at, would slow every read of
    # its attributes (see `kolvek.socket.Socket`).
    book = _own(socket)
    if book is None:
        with _ALONE:  # one book, whichever thread asks first
            book = _own(socket)
            if book is None:
                book = Book()
                try:
                    object.__setattr__(socket, _BOOK, book)
                except (AttributeError, TypeError):
                    return None  # no attributes of its own to keep it in
                _books.add(book)
    return book


def _own(socket):
    try:
        return object.__getattribute__(socket, _BOOK)
    except AttributeError:
        return None


class LoadedScene:
    """What the engine made of the scene file at `path` that a load named:
    the objects it lists (`ids`, `names`, in the engine's order), held as
    the engine's scene rules make them from the file, loaded into the
    panel `panel` (0: none).  Worked out when a record of one of them is
    first needed, or when a removal reaches one of them; a file that has
    changed since (or cannot be read) tells nothing, and the records then
    hold what the handles sent."""

    def __init__(self, book, path, panel, tags, ids, names):
        self._book = book
        self._path = path
        self._stamp = _stamp(path)
        self._panel = panel
        self._tags = tags
        self.ids = ids
        self.names = names
        self._records = {}
        self._id_set = None
        self._found = None  # the states worked out, until all are seeded
        self._done = False
        book.loads.append(self)

    def made(self, kobj_id):
        """Whether `kobj_id` is one of the loaded objects or the panel they
        were loaded into."""
        if kobj_id == self._panel:
            return True
        if self._id_set is None:
            self._id_set = set(self.ids)
        return kobj_id in self._id_set

    def record(self, engine_id):
        """The record of the loaded object `engine_id`."""
        with self._book.lock:
            record = self._records.get(engine_id)
            if record is None:
                record = self._records[engine_id] = Held(self._book)
                if not self._done:
                    record._seed = self
            return record

    def resolve(self, void=False):
        """Seed every record of the load (with nothing, when `void`: the
        scene was wiped first).  Each record is seeded whole before it is
        let go of the load, and the load counts as done last, so that one
        cut short (a failed allocation, a signal handler's exception) is
        taken up again where it stopped."""
        if self._done:
            return
        if void:
            for record in self._records.values():
                if record._seed is self:
                    record._seed = None
        else:
            states = self._found
            if states is None:
                states = self._found = self._states()
            records, book = self._records, self._book
            for engine_id in self.ids:
                record = records.get(engine_id)
                if record is None:
                    record = Held(book)
                    record._seed = self
                    records[engine_id] = record
                if record._seed is self:
                    record._state = states.get(engine_id)
                    book.track(record)
                    record._seed = None
        self._done = True
        self._found = None
        self._id_set = None
        loads = self._book.loads
        if self in loads:  # a closed book lists none
            loads.remove(self)

    def _states(self):
        from google.protobuf.message import DecodeError
        from kolvek._engine.scene import Scene, _OWN_IDS_FROM
        from kolvek.proto import kobj_wire, snapshot_wire

        try:
            with open(self._path, "rb") as scene:
                data = scene.read()
            if self._stamp is None or _stamp(self._path) != self._stamp:
                return {}
            snapshot = snapshot_wire.Snapshot.FromString(data)
        except (OSError, DecodeError) as exc:
            if isinstance(exc, OSError) and exc.errno is None:
                # A signal handler's (TimeoutError from an alarm), not the
                # file's: worked out again when next needed.
                raise
            return {}
        mirror = Scene()
        # Its own ids for the loaded objects, clear of the target panel's.
        start, panel = _OWN_IDS_FROM, self._panel
        if start <= panel <= start + len(snapshot.kobj_pack):
            start = panel + 1
        mirror._next_own_id = start
        table = kobj_wire.Kobj().table
        mirror.load_scene(snapshot, panel, self._tags, table)
        if len(table.ids) != len(self.ids):
            return {}  # not what the engine loaded: the file has changed
        ids = dict(zip(table.ids, self.ids))
        states = {}
        for mirror_id, engine_id, name in zip(table.ids, self.ids,
                                              self.names):
            state = mirror.objects[mirror_id].state
            state.id = engine_id
            state.name = name
            if state.HasField("panel_id"):
                inner = state.panel_id.value
                state.panel_id.value = ids.get(inner, inner)
            states[engine_id] = state
        # The engine's form assets the file puts into panels, as the scene
        # rules place them.
        for inner, assets in mirror.assets.items():
            for asset in assets:
                self._book.place_asset(asset, ids.get(inner, inner))
        return states


def _stamp(path):
    """What tells whether the file at `path` has changed, or None."""
    try:
        info = os.stat(path)
    except OSError as exc:
        if exc.errno is None:
            raise  # a signal handler's, not the file's
        return None
    return info.st_size, info.st_mtime_ns, info.st_ino


def _lead(data):
    """The id and type fields at the start of the wire form `data`."""
    at = 0
    if data[:1] == b"\x08":
        at = _varint(data, 1)[0]
    if data[at:at + 1] == b"\x12":
        at, size = _varint(data, at + 1)
        at += size
    return data[:at]


def _varint(data, at):
    """The position after the varint at `at` in `data`, and its value."""
    value = shift = 0
    while at < len(data):
        byte = data[at]
        value |= (byte & 0x7F) << shift
        at += 1
        if byte < 0x80:
            break
        shift += 7
    return at, value


def _message_part(data):
    """The wire form `data` less the transforms written after the message,
    or None when it has none there."""
    from google.protobuf.message import DecodeError
    from kolvek.proto.kobj_wire import Kobj

    try:
        envelope = Kobj.FromString(data)
    except DecodeError:
        return None
    if not envelope.transformation:
        return None
    envelope.ClearField("transformation")
    part = envelope.SerializeToString()
    if len(part) < len(data) and data.startswith(part):
        return part
    return None


def _frames(Kobj, head, sends):
    """Wire forms that fold as a group does: its message, then each send
    that begins with it."""
    envelope = Kobj.FromString(head)
    if not envelope.transformation:
        # Tails that hold only transforms replace by kind: after a message
        # without transforms, their last entry of each kind is all that
        # counts.
        size = len(head)
        moves = Kobj.FromString(b"".join([data[size:] for data in sends]))
        fields = moves.ListFields()
        if len(fields) == 1 and fields[0][0].name == "transformation":
            return [head + moves.SerializeToString()]
    return [head] + sends


def _uncovered(Kobj, sent, plain=False):
    """`sent` less the wire forms that a later one replaces whole
    (`plain`: `sent` holds wire forms only).

    A send changes nothing that the last wire form does not replace when
    parsing the two, one after the other, gives the last one: every field
    of it is in the last one (the engine replaces such fields whole), it
    has no previews (which merge) and no file list (which the parse would
    add up).  They are parsed as an envelope whose payload members are
    plain fields, so that a send of another member (which empties the
    stored one) stays.  Many sends are tested at once, and the halves of a
    batch that fails again, so a run of sends that each carry the whole
    object costs about one parse.
    """
    if plain:
        last = len(sent) - 1  # every item a wire form
    else:
        last = None
        for index in range(len(sent) - 1, -1, -1):
            if type(sent[index]) is bytes:
                last = index
                break
    if not last:
        return sent
    cover = sent[last]
    envelope = Kobj.FromString(cover)
    if (envelope.HasField("panel_id")
            and envelope.panel_id.value == envelope.id):
        # The engine takes no placement in the object itself.
        envelope.ClearField("panel_id")
        cover = envelope.SerializeToString()
    Flat = _flat_envelope()
    whole = Flat.FromString(cover)
    if plain and Flat.FromString(b"".join(sent[:last]) + cover) == whole:
        return sent[last:]  # the usual case: the last replaces them all
    frames = [i for i in range(last) if type(sent[i]) is bytes]
    dropped = set()

    def test(lo, hi):
        block = [sent[i] for i in frames[lo:hi]]
        if Flat.FromString(b"".join(block) + cover) == whole:
            dropped.update(frames[lo:hi])
        elif hi - lo > 1:
            middle = (lo + hi) // 2
            test(lo, middle)
            test(middle, hi)

    if frames:
        test(0, len(frames))
    return [item for i, item in enumerate(sent) if i not in dropped]


@functools.lru_cache(maxsize=None)
def _flat_envelope():
    """A message class with the envelope's fields, its payload members
    plain fields instead of one oneof: parsing keeps every member met."""
    from google.protobuf import (descriptor_pb2, descriptor_pool,
                                 message_factory)
    from kolvek.proto.kobj_wire import Kobj

    source = Kobj.DESCRIPTOR
    package = source.file.package
    pool = descriptor_pool.Default()
    try:  # made already (by another thread, or before a reload)
        return message_factory.GetMessageClass(
            pool.FindMessageTypeByName(package + ".HeldFlatKobj"))
    except KeyError:
        pass
    original = descriptor_pb2.FileDescriptorProto()
    source.file.CopyToProto(original)
    message = descriptor_pb2.DescriptorProto()
    source.CopyToProto(message)
    message.name = "HeldFlatKobj"
    del message.oneof_decl[:]
    inner, renamed = "." + source.full_name + ".", f".{package}.HeldFlatKobj."
    for field in message.field:
        field.ClearField("oneof_index")
        if field.type_name.startswith(inner):
            field.type_name = renamed + field.type_name[len(inner):]
    flat = descriptor_pb2.FileDescriptorProto(
        name="kolvek/_held_flat.proto", package=package,
        syntax=original.syntax,
        dependency=list(original.dependency) + [source.file.name])
    flat.message_type.add().CopyFrom(message)
    pool.Add(flat)
    return message_factory.GetMessageClass(
        pool.FindMessageTypeByName(package + ".HeldFlatKobj"))


def _places(kept):
    """One entry per place where large values stand."""
    seen = {}
    for entry, _ in kept:
        seen.setdefault((entry.path, entry.field), entry)
    return seen.values()


def _values_at(state, entry):
    """The bytes values at the entry's place in `state` (read only)."""
    holder = state
    for name in entry.path[:-1]:
        if not holder.HasField(name):
            return ()
        holder = getattr(holder, name)
    items = getattr(holder, entry.path[-1])
    if entry.element is not None:
        found = []
        for item in items:
            value = getattr(item, entry.field)
            if type(value) is bytes:
                found.append(value)
            else:  # a list of values
                found.extend(value)
        return found
    if _trailing.is_repeated(entry.path):
        return list(items)
    return (items,)
