"""What the engine holds for one scene object, kept from the object's sends.

The engine folds every envelope of an object into the one it stores (each
transform, the placement, file lists and payload fields replace the stored
ones, previews merge by node), while the client clears most of these after
each send.  A snapshot must restore the stored envelope, so each object
keeps a `Held` record of its sends.

A send only hands over what it already made: the envelope's wire form, the
transforms written after it and the large values kept beside it (see
`kolvek._trailing`), by reference.  Sends are folded, with the engine's own
rules (`kolvek._engine.scene.fold`), when a snapshot asks or when enough
wait.  Runs of sends that repeat the same message and only move the object
keep just their transforms until then.  Large values never enter the folded
envelope: a short token stands in their place and the value is put back
when the envelope is handed out, so that a value the engine no longer holds
is let go at the next fold, and nothing is copied.
"""
import itertools
import struct

from kolvek import _trailing

__all__ = ["Held"]

# Sends waiting before they are folded: distinct messages, their bytes, the
# sends of one repeated message.  A send with large values is folded at
# once, so that the values it replaces are let go.
_MAX_GROUPS = 16
_MAX_BYTES = 1 << 20
_MAX_REPEATS_BYTES = 256 << 10

# Tokens standing for large values: unlikely as real data, unique in the
# process.
_TOKEN = struct.Struct("<16sQ")
_TOKEN_MARK = b"\0kolvek-held-ref"
_next_token = itertools.count(1).__next__


class Held:
    """The sends of one engine object (shared by its clones), and the
    envelope the engine holds for it."""

    __slots__ = ("_groups", "_head", "_tails", "_room", "_size", "_state",
                 "_values")

    def __init__(self):
        # [wire form, large values (a tuple) or None, the later sends that
        # begin with the same message and add to it (their transforms)]
        self._groups = []
        # The last group's message and sends, while sends may join it.
        self._head = self._tails = None
        self._room = 0
        self._size = 0
        self._state = None     # the folded envelope, tokens for large values
        self._values = {}      # token -> (Trailing entry, value)

    def sent(self, data, aside=None):
        """One envelope has gone to the engine: `data`, its wire form
        (bytes), then the large values `aside` (Trailing entries, kept by
        reference), or None."""
        # Most sends repeat the message of the send before and add their
        # transforms after it: they only wait.
        head = self._head
        if (head is not None and not aside and len(data) > len(head)
                and data[:len(head)] == head):
            self._tails.append(data)
            self._room -= 1
            if not self._room:
                self._fold()
            return
        groups = self._groups
        if groups and not aside:
            last = groups[-1]
            if last[1] is None and not last[2]:
                head = last[0]
                if data == head:
                    return  # the same envelope again: nothing changes
                if len(data) == len(head):
                    # The message sent before, moved: it, then transforms.
                    part = _message_part(head)
                    if part is not None and data.startswith(part):
                        last[0] = self._head = part
                        last[2] += (head, data)
                        return
        tails = []
        groups.append([data, tuple(aside) if aside else None, tails])
        self._head, self._tails = data, tails
        self._room = max(64, _MAX_REPEATS_BYTES // (len(data) or 1))
        self._size += len(data)
        if (aside or len(groups) >= _MAX_GROUPS
                or self._size >= _MAX_BYTES):
            self._fold()

    def envelope(self, into=None):
        """The envelope the engine holds for the object, with its large
        values in place: written into the envelope message `into`, or into
        a new one; None when the engine holds none (never sent, removed, or
        a command, which it never keeps)."""
        self._fold()
        state = self._state
        if state is None:
            return None
        from kolvek._engine.scene import is_command
        if is_command(state):
            return None
        envelope = type(state)() if into is None else into
        envelope.CopyFrom(state)
        if self._values:
            self._restore(envelope)
        return envelope

    # -- folding ---------------------------------------------------------------

    def _fold(self):
        groups = self._groups
        if not groups:
            return
        from kolvek._engine.scene import fold
        from kolvek.proto.kobj_wire import Kobj
        from kolvek.proto.opcode_wire import REMOVE

        self._groups = []
        self._head = self._tails = None
        self._size = 0
        state = self._state
        for head, aside, tails in groups:
            for envelope in _envelopes(Kobj, head, tails):
                if aside:
                    for entry in aside:
                        token = _TOKEN.pack(_TOKEN_MARK, _next_token())
                        self._values[token] = (entry, entry.value)
                        _trailing.merge_into(
                            envelope, entry._replace(value=token))
                if envelope.opcode == REMOVE:
                    state = None  # the engine forgets the object
                    continue
                if state is None:
                    state = Kobj(id=envelope.id)
                fold(state, envelope)
        self._state = state
        if self._values:
            self._let_go()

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
                    if token in values:
                        setattr(item, entry.field, values[token][1])
            elif _trailing.is_repeated(entry.path):
                for i, token in enumerate(items):
                    if token in values:
                        items[i] = values[token][1]
            elif items in values:
                setattr(holder, entry.path[-1], values[items][1])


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


def _envelopes(Kobj, head, sends):
    """The envelopes of a group, to fold in turn: the message, then each
    send that begins with it."""
    if not sends:
        return [Kobj.FromString(head)]
    envelope = Kobj.FromString(head)
    if envelope.transformation:
        return [envelope] + [Kobj.FromString(data) for data in sends]
    size = len(head)
    # Tails that hold only transforms replace by kind: after a message
    # without transforms, all of them in order fold as each in turn does.
    moves = Kobj.FromString(b"".join([data[size:] for data in sends]))
    fields = moves.ListFields()
    if len(fields) == 1 and fields[0][0].name == "transformation":
        envelope.MergeFrom(moves)
        return [envelope]
    return [envelope] + [Kobj.FromString(data) for data in sends]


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
        return [getattr(item, entry.field) for item in items]
    if _trailing.is_repeated(entry.path):
        return list(items)
    return (items,)
