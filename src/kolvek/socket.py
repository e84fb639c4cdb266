"""The socket layer between scene objects and the engine.

`Socket` serialises each envelope inside `add_to_q` (so the caller may clear
and refill its message at once) and hands the bytes to a transport (see
`kolvek._engine.protocol.Transport`): the in-process engine double or the
client of the engine process.  Everything runs on the caller's thread; a
reply that comes back after `add_to_q` has returned is handed to its
sender's `_receive` from `wait_until` or from the next call on the socket.
Threads may share a socket: the transport keeps frames whole and replies
apart, and a lock here keeps the table of awaited late replies whole.
"""
import collections
import os
import threading
import weakref

from google.protobuf.message import DecodeError

from kolvek._engine.protocol import (  # noqa: F401  (flags re-exported)
    CONTROL, DEBUG, ERROR, WANT_REPLY, EngineError, closed_here)
from kolvek import _step
from kolvek.proto import kobj_wire, opcode_wire

__all__ = ["Socket", "EngineError"]

_STOP = opcode_wire.STOP

# Commands whose outcome the engine always reports: a save that could not be
# written, or a load that failed, must never look like success.
_REPORTED = frozenset({"Save", "Load"})

# Every open socket, so a wait can pick up late replies on all of them.
_sockets = weakref.WeakSet()


# How many exceptions in a row may cut short the handing over of one late
# answer before it is given up.
_HANDING_TRIES = 16


def _none(*_):
    return None


def _deliver_late_replies():
    """Hand every late reply that has arrived to its sender; return how many."""
    delivered = 0
    for sock in list(_sockets):
        # A socket busy on another thread (held at a debug stop, say) is
        # looked at on a later turn of the wait.
        if sock._late and sock._lock.acquire(blocking=False):
            try:
                delivered += sock.poll()
            except ConnectionError:
                # Its connection is gone, so those replies never come; the
                # wait may be for another socket's (a new context's).
                sock._late.clear()
                sock._loads = 0
                del sock._unread[:]
            finally:
                sock._lock.release()
    return delivered


def settle_loads(objects):
    """Wait for the answers to loads whose wait was cut short, and list
    their objects (see `Socket._settle`): on the sockets whose context
    lists its objects in the dict `objects`, or that made one of them.
    Another context's loads, or its engine's state, are no concern of
    `objects`.  A connection that is gone answers nothing more: its loads
    are given up, and what the record holds stands."""
    waiting = [sock for sock in list(_sockets) if sock._loads]
    if not waiting:
        return
    made_on = None
    for sock in waiting:
        book = getattr(sock, "_kolvek_book", None)
        if book is None or book.table is not objects:
            if made_on is None:
                made_on = {id(getattr(obj, "socket", None))
                           for obj in list(objects.values())}
            if id(sock) not in made_on:
                continue
        # Not from inside an operation on the socket (a signal handler's
        # capture): its frame may be part-way out.
        if sock._lock._is_owned():
            continue
        try:
            sock._settle()
        except ConnectionError:
            with sock._lock:
                sock._late.clear()
                sock._loads = 0
                del sock._unread[:]


def _after_fork_in_child():
    # A lock a parent's thread held stays held in the child; the replies
    # awaited are the parent's.
    for sock in list(_sockets):
        sock._lock = threading.RLock()
        sock._late.clear()
        sock._loads = 0
        del sock._unread[:]


os.register_at_fork(after_in_child=_after_fork_in_child)


def _closed(address):
    """What a closed socket's sends call: it raises that it is closed."""
    def closed(*_):
        raise closed_here(address)
    return closed


# Methods a script (or a test) may replace on a socket to see every
# envelope: while either is, no update goes around them.
_ROADS = frozenset({"add_to_q", "send_plain"})


class Socket:
    """Sends envelopes through `transport` and returns the engine's replies.

    `reply_timeout` (seconds) is how long `add_to_q` waits for the answer
    to a form query; an answer that takes longer arrives later through
    `poll()`.  `command_timeout` (seconds, 300 by default: writing or
    reading a large scene file takes time) is how long a save or a load
    waits for the engine to report it done (None: without limit); past
    it, TimeoutError is raised, since the outcome is not known.  An engine
    that refuses a save or a load raises EngineError.  A debug stop waits
    without limit, until the engine lets the script go on.
    """

    def __init__(self, transport, reply_timeout=1.0, command_timeout=300.0):
        self._transport = transport
        self._exchange = transport.exchange
        # Transports that read answers off a stream keep the last one for
        # a load cut short as it came (see `_ask`).
        self._asked_so_far = getattr(transport, "asked_so_far", _none)
        self._answer_after = getattr(transport, "answer_after", _none)
        self._forget_answer = getattr(transport, "forget_answer", _none)
        self._send_plain = (getattr(transport, "send_plain", None)
                            or self._joined_send)
        # The transport's frame write for an update's direct road, which
        # calls it itself while no late reply is awaited (see
        # `send_plain`): None when the socket's own road must take every
        # envelope (its `add_to_q` or `send_plain` replaced, or closed).
        self._direct = self._transport_road()
        self.reply_timeout = reply_timeout
        self.command_timeout = command_timeout
        # Envelope id -> one [stale] entry per request still awaiting its
        # late reply, oldest first (replies come back in request order).
        self._late = {}
        # Late answers to loads among them (their entries hold the load),
        # and answers read whose delivery an exception cut short.
        self._loads = 0
        self._unread = []
        self._handing = 0  # exceptions in a row handing over the first
        self._closed = False
        # Held by a send that may leave a late reply, and while replies are
        # handed out.
        self._lock = threading.RLock()
        # The record of what its objects sent (see `kolvek._held.book_of`),
        # made when first needed.  Named here, with every other attribute:
        # one added later (or a look at `__dict__`) gives the socket a
        # dictionary of its own, and every attribute read on each send
        # becomes slower.
        self._kolvek_book = None
        _sockets.add(self)

    @property
    def address(self):
        return self._transport.address

    @property
    def transport(self):
        return self._transport

    @property
    def takes_filling(self):
        """Whether a frame may carry a part another thread still writes (a
        `kolvek._trailing.Made`): the transport writes it as it fills,
        and `add_to_q` is this socket's own."""
        own = getattr(self.add_to_q, "__func__", None) is Socket.add_to_q
        return own and getattr(self._transport, "takes_filling", False)

    def remote(self):
        """True when the engine cannot open the files of this machine."""
        remote = getattr(self._transport, "remote", False)
        if callable(remote):
            remote = remote()
        return bool(remote)

    def max_frame(self):
        """The engine's frame limit in bytes (its --max-frame), learnt when
        the connection was made; None when it is not known."""
        limit = getattr(self._transport, "max_frame", None)
        return None if limit is None else int(limit)

    @_step.lock_waits
    def add_to_q(self, message, debug=False, payload=None):
        """Send one envelope; return the engine's answer or None.

        The message is serialised before anything else happens, so the
        caller owns it again as soon as this returns.  With the debug flag
        and opcode STOP this returns only when the engine lets the script go
        on.  A save or a load returns once the engine has done it, and
        raises EngineError when the engine could not.

        `payload`, when given, is the envelope's wire form made by the
        scene object (bytes, or a list of parts written back to back): the
        message followed by fields it keeps outside the message, which the
        engine reads as one envelope.  Without it the message is serialised
        here.
        """
        if payload is None:
            payload = message.SerializeToString()
        # Every update passes here: one look at the payload member and the
        # type decides that most envelopes only need writing.
        member = message.WhichOneof("data")
        late = self._late
        if (not debug and not late and member != "form" and member != "load"
                and message.type not in _REPORTED):
            self._exchange(payload, 0, None)
            return None
        asked = False
        reply = None
        try:
            with self._lock:
                reply = self._ask(message, payload, member, debug)
                asked = True
        except BaseException as exc:
            if asked:  # a signal handler's, as the lock was let go
                _step.held.sent = exc  # no call to cut: see `_step.out_before`
                if member == "load" and reply is not None:
                    self._await_load(message, reply)  # handed out later
            raise
        return reply

    add_to_q.takes_payload = True

    def _ask(self, message, payload, member, debug):
        """`add_to_q` for an envelope an answer may come to."""
        late = self._late
        if late:
            self._settle()
        if debug:
            flags = DEBUG
            stop = message.opcode == _STOP
        else:
            flags = 0
            stop = False
        timeout = None
        command = False
        if member == "form" and message.form.type:
            flags |= WANT_REPLY
            # A query sent as a debug stop is answered only when the stop is
            # let go, and the script must stay held until then.
            if not stop:
                timeout = self.reply_timeout
        elif stop or member == "load" or message.type in _REPORTED:
            flags |= WANT_REPLY
            if not stop:
                command = True
                timeout = self.command_timeout
        if late:
            # A new send of an object makes any answer it still awaits
            # stale: the object's clear step has dropped that question.
            for entry in late.get(message.id, ()):
                entry[0] = True
        load = member == "load"
        raw = None
        asked = self._asked_so_far() if load else 0
        try:
            raw = self._exchange(payload, flags, timeout)
            # Read: the connection need not keep it any longer (a form's
            # answer may be large).
            self._forget_answer()
            if raw is None:
                if command and timeout is not None:
                    if load:
                        self._await_load(message)
                    raise TimeoutError(
                        f"no answer from the kolvek engine at {self.address} "
                        f"to the {message.type or 'load'} of "
                        f"{', '.join(message.filepath)} within {timeout} s "
                        "(Socket.command_timeout): whether it was done is "
                        "not known")
                if flags & WANT_REPLY and timeout is not None:
                    # The question went out: its answer is awaited, each
                    # entry made whole before it is listed (a list with an
                    # empty queue in it would send everything the long way).
                    try:
                        queue = self._late.get(message.id)
                        if queue is None:
                            self._late[message.id] = collections.deque(
                                ([False],))
                        else:
                            queue.append([False])
                    except BaseException as exc:
                        _step.held.sent = exc  # no call to cut: see `_step.out_before`
                        raise
                return None
            return self._answer(raw)
        except EngineError:
            raise
        except BaseException as exc:
            if load and raw is None:
                # Cut short as its answer came: the connection kept it.
                raw = self._answer_after(asked)
            if load and (raw is not None or _step.held.sent is exc):
                # The engine loads (or loaded) the file whatever stopped
                # the wait: its answer is read later, and the objects
                # listed then (see `_settle`).
                self._await_load(message, raw)
            if raw is not None:
                # A signal handler's, with the envelope sent and answered.
                _step.held.sent = exc  # no call to cut: see `_step.out_before`
            raise

    def _await_load(self, message, raw=None):
        """The answer to the load `message` is to be read later (`raw`: it
        was read, but not handed to the load: its wire form or the
        envelope)."""
        from kolvek.render.kobj import _object_by_id
        # The entry holds the load: the script may have let go of it.
        entry = [False, _object_by_id(message.id)]
        queue = self._late.get(message.id)
        if queue is None:
            self._late[message.id] = collections.deque((entry,))
        else:
            queue.append(entry)
        self._loads += 1
        if raw is not None:
            self._unread.append(raw)

    def _settle(self):
        """Hand the late answers that are here to their senders; an answer
        to a load is first waited for.  The engine made the load's objects
        before anything sent after it, so the client lists them before
        it records anything sent after it (a wipe, a removal)."""
        with self._lock:
            if self._loads:
                sync = getattr(self._transport, "sync", None)
                if sync is not None:
                    sync(self.command_timeout)
                self._poll()
                if self._loads:
                    # Answered by an error (the load failed): none comes.
                    for key, queue in list(self._late.items()):
                        kept = [entry for entry in queue if len(entry) == 1]
                        if kept:
                            self._late[key] = collections.deque(kept)
                        else:
                            del self._late[key]
                    self._loads = 0
            elif self._late:
                self._poll()

    def send_plain(self, message, payload, transforms=None):
        """Send the envelope `message`, whose wire form is `payload` and
        then the values of the dict `transforms` (map entries, or None),
        and to which no answer comes (not a debug stop, a query, a save or
        a load): what `add_to_q` does with it, in fewer steps.  A socket
        whose `add_to_q` was replaced has none (it is None), so that every
        envelope goes through the replacement."""
        if self._late:
            if transforms:
                payload += b"".join(transforms.values())
            self.add_to_q(message, False, payload)
        else:
            self._send_plain(payload, transforms)

    def _joined_send(self, payload, transforms):
        # For transports that take whole payloads only.
        if transforms:
            payload += b"".join(transforms.values())
        self._exchange(payload, 0, None)

    def __setattr__(self, name, value):
        if name == "add_to_q":
            object.__setattr__(self, "send_plain", None)
        if name in _ROADS:
            object.__setattr__(self, "_direct", None)
        object.__setattr__(self, name, value)

    def __delattr__(self, name):
        object.__delattr__(self, name)
        if name == "add_to_q":
            try:
                object.__delattr__(self, "send_plain")
            except AttributeError:
                pass
        if name in _ROADS:
            object.__setattr__(self, "_direct", self._transport_road())

    def _transport_road(self):
        """The transport's frame write an update may call itself, or None
        while the socket's own roads are replaced (on it or by a class of
        its own) or it is closed."""
        cls = type(self)
        for name in _ROADS:
            road = getattr(self, name, None)
            if (getattr(road, "__func__", None) is not getattr(Socket, name)
                    or getattr(cls, name) is not getattr(Socket, name)):
                return None
        if getattr(self, "_closed", False):
            return None
        return getattr(self._transport, "send_plain", None)

    @_step.answered
    def poll(self):
        """Deliver late replies to their senders; return how many were delivered."""
        with self._lock:
            return self._poll()

    def _poll(self):
        if self._closed:
            return 0
        delivered = 0
        unread = self._unread
        # Taken from the transport before any is handled, and each let go
        # of once handled: an exception (a signal handler's) loses none.
        poll_into = getattr(self._transport, "poll_into", None)
        if poll_into is not None:
            # Put straight into `unread`: a list handed back would be lost
            # to an exception raised as the call returns.
            poll_into(unread)
        else:
            unread.extend(self._transport.poll())
        while unread:
            reply = unread[0]
            if not isinstance(reply, kobj_wire.Kobj):
                reply = self._decode(reply)
            pending = self._late.get(reply.id)
            if not pending:
                del unread[0]
                continue  # nobody waits for it
            entry = pending[0]
            if entry[0]:  # stale
                self._done(reply.id, pending)
                del unread[0]
                continue
            answer = self._answer_message(reply)
            if len(entry) > 1:
                sender = entry[1]
            else:
                from kolvek.render.kobj import _object_by_id
                sender = _object_by_id(reply.id)
            if answer is not None and sender is not None:
                # Handed over before it is let go of: a signal handler's
                # exception as the sender takes it (before a load lists
                # its objects, say) leaves it to be handed over again.
                # The sender's own errors, or too many exceptions in a
                # row, let it go.
                try:
                    sender._receive(answer)
                except BaseException as exc:
                    self._handing += 1
                    if (isinstance(exc, (EngineError, MemoryError))
                            or self._handing > _HANDING_TRIES):
                        self._handing = 0
                        self._done(reply.id, pending)
                        del unread[0]
                    raise
                delivered += 1
            self._handing = 0
            self._done(reply.id, pending)
            del unread[0]
        return delivered

    def _done(self, kobj_id, pending):
        if len(pending.popleft()) > 1:
            self._loads -= 1
        if not pending:
            del self._late[kobj_id]

    @_step.answered
    def control(self, command):
        """Send a control command ("dump", "ping", ...) and return the answer."""
        if self._closed:
            self._closed_error()
        if self._late:
            self._settle()  # what it answers, the record holds too
        return self._transport.control(command)

    def close(self):
        if not self._closed:
            self._closed = True
            _sockets.discard(self)
            # Every later send says so, whatever the transport would say;
            # with a function that does not hold the socket, which then
            # goes as soon as nobody holds it (no cycle for the collector).
            closed = _closed(self.address)
            self._exchange = closed
            self._send_plain = closed
            self._direct = None
            self._transport.close()

    def _closed_error(self, *_):
        raise closed_here(self.address)

    def _answer(self, raw):
        return self._answer_message(self._decode(raw))

    def _decode(self, raw):
        try:
            return kobj_wire.Kobj.FromString(raw)
        except DecodeError:
            pass
        raise EngineError(
            f"engine at {self.address}: its reply of {len(raw)} bytes is not "
            "a kolvek.Kobj envelope (a broken engine, or no kolvek engine "
            "at that address)")

    @staticmethod
    def _answer_message(reply):
        # An envelope with no payload is only an acknowledgement.
        if reply.WhichOneof("data") is None:
            return None
        return reply
