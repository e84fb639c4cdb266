"""The transport to a running kolvek-engine process.

`EngineConnection` speaks the frames of `kolvek._engine.protocol` over a
Unix or TCP socket.  Nothing here starts a thread: every read happens inside
a call made on the caller's thread, and a reply that arrives after its
caller stopped waiting is handed out by `poll()`.
"""
import collections
import errno
import hmac
import ipaddress
import itertools
import os
import random
import re
import secrets
import select
import signal
import socket
import threading
import time
import warnings
import weakref

from kolvek import _step
from kolvek._frame_send import (claim as _claim, read_into as _read_into,
                                 send_frame as _send_frame,
                                 take_frame as _take_frame)
from kolvek._engine import wire_rules
from kolvek._engine.protocol import (CONTROL, ERROR, HEADER, HEADER_SIZE,
                                     WANT_REPLY, EngineError, closed_here)

__all__ = ["EngineConnection", "control_once"]

_HEADER_PACK = HEADER.pack
# Never wait in a write, and never raise SIGPIPE: a host that put SIGPIPE
# back to its default action would otherwise be killed by a write to an
# engine that has gone, where the script must get its ConnectionError.
_DONTWAIT = socket.MSG_DONTWAIT | socket.MSG_NOSIGNAL
# Arguments for `map`, which calls a write and stores what it took in one
# step of C (see `_write`).
_DONTWAIT_ARG = (_DONTWAIT,)
# What the native write of a small frame leaves in its `taken` list when the
# whole frame went out: compared without a call in the except paths.
_OUT_WHOLE = [0]
_NO_ANCILLARY = ((),)
_READ_CHUNK = 1 << 20
# Above this, header and payload go out with one gather write instead of
# being joined first: a 100 MB array is not copied once more.
_JOIN_LIMIT = 64 * 1024
# The token a TCP engine wants from its clients, shared with it.
TOKEN_VARIABLE = "KOLVEK_ENGINE_TOKEN"
# Buffers handed to one sendmsg (the system takes up to IOV_MAX, 1024).
_GATHER_MAX = 512
# The header's length field is 32 bits.
_MAX_PAYLOAD = (1 << 32) - 1
# A reply longer than this is refused unread: the engine's own frame limit
# (--max-frame) by default.
DEFAULT_MAX_REPLY = 512 << 20
# How long a reply is waited for when the caller says nothing (None: as
# long as it takes, only when a caller asks for it).
DEFAULT_REPLY_TIMEOUT = 300.0
_DEFAULT = object()
# The handshake over TCP (see `EngineConnection._authenticate`).
AUTH_SCHEME = "hmac-sha256"
_NONCE = re.compile(r"[0-9a-f]{64}")
# The longest reply taken before the engine has proved it holds the token:
# whatever answers at the address may be no engine at all.
_HANDSHAKE_MAX_REPLY = wire_rules.HANDSHAKE_FRAME_MAX
# The engine's answer to a proof made with another token.
_WRONG_TOKEN = "authentication failed: wrong token"
# What the engine says when it lets a connection go before its handshake
# ended, to make room for newer ones: a handshake begun again may pass.
_NO_ROOM = (b"connections waiting to authenticate", b"no descriptor left")
# How much of a peer's text an error shows.
_PEER_TEXT_MAX = 300
# The send buffer asked for: a large frame then goes out in fewer turns
# between this process and the engine.
_SEND_BUFFER = 1 << 20
# How long a frame whose write was started may go on after Ctrl-C with no
# byte of it taken (a peer that stopped reading holds it no longer; one
# that reads slowly keeps it going), and the wait between looks for room to
# write meanwhile.
_FINISH_SECONDS = 1.0
_WAIT_MS = 100


# -- Ctrl-C while a frame is written -------------------------------------------
#
# A frame cut short would make the engine read whatever comes next as its
# rest, so the connection would have to close.  While the main thread
# writes a frame, SIGINT is held back (see `kolvek._step`, whose handler
# also holds it for a whole operation) and raised once the frame is whole;
# a second Ctrl-C, or no byte of the frame going out for _FINISH_SECONDS,
# stops the write at once (and the connection closes, as for any other
# interrupt).  Each connection keeps the thread writing a frame on it
# (whichever thread holds it): the handler, which runs on the main thread,
# holds back only for a frame the main thread writes, and other threads'
# sends leave that alone.

class _Deferral:
    __slots__ = ("writer",)

    def __init__(self):
        self.writer = 0       # the thread writing a frame, 0 when none


_get_ident = threading.get_ident
_held = _step.held


def _main_writing():
    main = _held.main
    for conn in list(_connections):
        if conn._defer.writer == main:
            return True
    return False


_step.writing = _main_writing


def _held_here():
    """Whether a Ctrl-C is held back for this thread (the main one)."""
    return _held.pending and _get_ident() == _held.main


_again = _step.again


def _foreign(exc):
    """Whether the OSError `exc` is not the socket's own: the system's
    errors carry an errno, an exception a signal handler of the script's
    raised (TimeoutError from an alarm, say) does not."""
    return exc.errno is None


# -- forks ---------------------------------------------------------------------
#
# A forked child shares its parent's socket: frames of both would mix on the
# one stream and replies would reach the wrong process.  The child's copies
# are marked unusable at the fork (the parent's connection is not touched).

_connections = weakref.WeakSet()


def _after_fork_in_child():
    for conn in list(_connections):
        conn._inherited()


os.register_at_fork(after_in_child=_after_fork_in_child)


class _BrokenOff(ConnectionError):
    """The handshake was broken off for room, or its connection lost: a new
    try may pass."""


def _parse_address(address):
    """("unix", path) or ("tcp", (host, port)) for an engine address."""
    text = str(address).strip()
    if text.startswith("/"):
        text = "unix:" + text
    if text.startswith("unix:") and len(text) > 5:
        return "unix", text[5:], text
    if text.startswith("tcp:"):
        host, sep, port = text[4:].rpartition(":")
        if sep and host and port.isdigit() and 0 < int(port) < 65536:
            return "tcp", (host.strip("[]"), int(port)), text
    raise ValueError(
        f"bad kolvek engine address {address!r}: expected unix:/path/to/socket "
        "or tcp:HOST:PORT")


def _token(address):
    """The token in the environment, as bytes.

    No message names the token itself.
    """
    token = os.environ.get(TOKEN_VARIABLE)
    if not token:
        raise ConnectionError(
            f"cannot use the kolvek engine at {address}: set "
            f"{TOKEN_VARIABLE} to the engine's token (an engine on TCP "
            "serves only clients that prove they hold it)")
    try:
        return token.encode("utf-8")
    except UnicodeEncodeError:
        pass
    # Raised outside the handler: the encoding error holds the token.
    raise ConnectionError(
        f"cannot use the kolvek engine at {address}: {TOKEN_VARIABLE} is not "
        "valid UTF-8 (the engine's tokens are UTF-8 text)")


def _proof(token, label, first, second, port):
    """HMAC-SHA256 keyed with the token over "LABEL FIRST SECOND PORT", in
    hex."""
    message = f"{label} {first} {second} {port}".encode("ascii")
    return hmac.new(token, message, "sha256").hexdigest()


def _shown(command):
    """How a control command appears in messages: never with a token."""
    if command == "auth" or command.startswith("auth "):
        return "'auth' (token not shown)"
    return repr(command)


def _peer_text(text):
    """`text` from a peer, fit for an error message: cut, and quoted with
    every character that is not printable escaped (as `repr` does), so
    that no byte of it can drive a terminal."""
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text[:_PEER_TEXT_MAX * 4]).decode("utf-8", "replace")
    return repr(text[:_PEER_TEXT_MAX]) + (
        "..." if len(text) > _PEER_TEXT_MAX else "")


def _is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class _Socket(socket.socket):
    """A connection's socket, closed without a word when it is let go of:
    a context lives as long as the script, and at its end nothing closes
    it first (the collector takes it with the rest)."""

    __slots__ = ()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


def _connect(kind, where, address, timeout):
    """A stream socket connected to the engine at `where`."""
    family = (socket.AF_UNIX if kind == "unix"
              else socket.AF_INET6 if ":" in where[0] else socket.AF_INET)
    deadline = time.monotonic() + timeout
    while True:
        sock = _Socket(family, socket.SOCK_STREAM)
        try:
            sock.settimeout(max(deadline - time.monotonic(), 0.001))
            sock.connect(where)
            sock.settimeout(None)
            break
        except BlockingIOError as exc:
            # A Unix socket whose queue of new connections is full refuses
            # at once instead of waiting: the engine is busy, not gone, so
            # try again until the time-out.
            sock.close()
            if time.monotonic() >= deadline:
                raise ConnectionError(
                    f"cannot reach the kolvek engine at {address}: no room "
                    f"for a new connection within {timeout} s "
                    f"({exc.strerror})") from None
            time.sleep(0.005)
        except OSError as exc:
            sock.close()
            if isinstance(exc, (ConnectionRefusedError, FileNotFoundError)):
                raise ConnectionError(
                    f"cannot reach the kolvek engine at {address}: nothing "
                    f"listens at that address ({exc.strerror}); start an "
                    "engine there first, or give no address (nor "
                    "KOLVEK_ENGINE) to use the bundled one") from None
            raise ConnectionError(
                f"cannot reach the kolvek engine at {address}: "
                f"{exc.strerror or exc}") from None
    if kind == "tcp":
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        if sock.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF) < _SEND_BUFFER:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, _SEND_BUFFER)
    except OSError:
        pass  # the system's default stands
    return sock


class EngineConnection:
    """The transport to an engine process at `address`.

    `address` is "unix:/path" (or a bare absolute path) or "tcp:HOST:PORT".
    Over TCP the connection first proves to the engine that it holds the
    token in the environment variable KOLVEK_ENGINE_TOKEN, once the engine
    has proved the same to it; the token itself never goes over the
    connection (see `_authenticate`).  A connection that cannot be made,
    whose token is missing, or whose engine does not prove it holds the
    token or refuses this client's proof, raises ConnectionError naming the
    address; so does every call once the engine has gone away.

    `reply_timeout` (seconds) is how long a reply is waited for when the
    caller gives no time-out; `max_reply` (bytes) is the longest reply
    taken: a longer one closes the connection with ConnectionError, unread.
    `max_frame` (bytes) is the engine's frame limit: a longer envelope
    raises ValueError before any of it is written, and the connection
    stays (None: not known, see `learn_limit`).  `bundled` says the engine
    is the one `Context()` starts, which errors then name.

    Threads may share a connection: frames go out whole, one at a time,
    and each reply reaches the call that asked for it.  A forked child
    cannot use its parent's connection (every call raises ConnectionError).
    """

    # Frames may carry parts still being written (see `_write_filling`).
    takes_filling = True

    def __init__(self, address, connect_timeout=5.0, *,
                 reply_timeout=DEFAULT_REPLY_TIMEOUT,
                 max_reply=DEFAULT_MAX_REPLY, max_frame=None, bundled=False):
        kind, where, self.address = _parse_address(address)
        self.reply_timeout = reply_timeout
        self.max_reply = max_reply
        self.max_frame = max_frame
        self._bundled = bundled
        # Held by every call but the plain write of a small frame: a
        # question and its reply, reading, a frame written the long way.
        self._lock = threading.RLock()
        self._defer = _Deferral()
        # "closed", "inherited", "said", "dropped" or None (see _check)
        self._why = None
        # Whether the connection has been served (over TCP: its handshake
        # passed), so that a connection lost is worth a look at whether
        # the engine still listens.
        self._served = kind != "tcp"
        # An engine on another machine cannot open our files: models travel
        # as bytes then.
        self.remote = kind == "tcp" and not _is_loopback(where[0])
        # A write to a Unix socket whose engine has gone fails at once; over
        # TCP the first write after the engine hung up still succeeds, so
        # every send first looks for the end of the stream.
        self._look_first = kind == "tcp"
        self._pid = os.getpid()
        # Connected before the token is looked at: with nobody there, that
        # is what the user must hear.
        self._attach(_connect(kind, where, self.address, connect_timeout))
        _connections.add(self)
        _step.install()
        if kind == "tcp":
            try:
                self._handshake_within(kind, where, _token(self.address),
                                       time.monotonic() + connect_timeout)
            except BaseException:
                self.close()
                raise
            self._served = True

    def _attach(self, sock):
        """Takes `sock`, just connected, as this connection's socket."""
        self._sock = sock
        self._sock_send = sock.send
        # Asked each time: a closed socket answers -1, never a number
        # the system may have given to another file since.
        self._fileno = sock.fileno
        self._poller = select.poll()
        self._poller.register(sock.fileno(), select.POLLIN)
        self._duplex = select.poll()
        self._duplex.register(sock.fileno(), select.POLLIN | select.POLLOUT)
        self._outward = select.poll()
        self._outward.register(sock.fileno(), select.POLLOUT)
        self._rbuf = bytearray()
        self._eof = False          # the engine closed its end
        self._gone = None          # why the connection is unusable, once it is
        self._lost_by_cut = False  # ... because a write stopped mid-frame
        self._refused = False      # ... because a reply broke the limit
        self._asked = 0            # want-reply frames sent so far
        self._pending = collections.deque()  # [number, kind, abandoned]
        self._late = []            # envelope replies nobody waited for
        self._late_errors = []     # ... that were errors, to be warned of
        # The last frame read, when it was an error: the engine's reason,
        # should it close the connection right after.
        self._last_said = None
        # (flags, payload, question number) of the last envelope's answer
        # taken off the stream for its waiting caller: what a caller cut
        # short as the answer came still finds.
        self._answered = None

    def _handshake_within(self, kind, where, token, deadline):
        """The handshake, begun again on a new connection each time the
        engine breaks it off for room or the connection is lost
        (connections that wait to authenticate are held up to a limit, and
        past it the oldest goes: under a flood of them, one may be this
        client's), until `deadline`.  Every try is a whole handshake of its
        own: fresh nonces, the engine's proof checked before this client's
        goes out.  A refusal (a wrong token, a wrong port, an engine that
        does not prove itself) is final."""
        tries = 1
        while True:
            left = max(deadline - time.monotonic(), 0.001)
            try:
                self._authenticate(token, left)
                return
            except _BrokenOff as exc:
                # A moment's wait, longer each time and spread, so that
                # clients broken off together do not come back together.
                pause = random.uniform(0, min(0.01 * 2 ** tries, 0.25))
                if time.monotonic() + pause >= deadline:
                    said = f"{exc} (tried {tries} times)" if tries > 1 else exc
                    raise ConnectionError(str(said)) from None
            self._sock.close()
            time.sleep(pause)
            left = max(deadline - time.monotonic(), 0.001)
            self._attach(_connect(kind, where, self.address, left))
            tries += 1

    def _authenticate(self, token, timeout):
        """The handshake: over TCP the engine serves nothing before.

        This client sends a fresh nonce and the port it dialled; the engine
        answers with its own nonce and an HMAC-SHA256, keyed with the
        token, over both nonces and its own port.  Only once that proof is
        found right does this client send its own HMAC over the engine's
        nonce and the port, and the engine answers "ok".  Whatever else
        listens at the address learns nothing of the token, and cannot
        pass the handshake on to an engine listening elsewhere.  Replies
        are taken up to a few KB until the engine has proved itself.
        """
        port = _parse_address(self.address)[1][1]
        nonce = secrets.token_hex(32)
        max_reply, self.max_reply = self.max_reply, _HANDSHAKE_MAX_REPLY
        try:
            answer = self._handshake(
                f"auth {AUTH_SCHEME} {nonce} {port}", timeout,
                "before it proved that it holds the token")
            parts = answer.split(" ")
            proven = (len(parts) == 3 and parts[0] == AUTH_SCHEME
                      and _NONCE.fullmatch(parts[1]) is not None
                      and parts[1] != nonce
                      and hmac.compare_digest(
                          parts[2].encode("utf-8"),
                          _proof(token, "kolvek-engine", nonce, parts[1],
                                 port).encode("ascii")))
            if not proven:
                raise ConnectionError(
                    f"the kolvek engine at {self.address} did not prove "
                    f"that it holds the token in {TOKEN_VARIABLE}: its "
                    "token is another, or what listens there is no kolvek "
                    "engine, or passes the connection on to one at another "
                    "port (nothing of the token was sent)")
            mine = _proof(token, "kolvek-client", parts[1], nonce, port)
            answer = self._handshake(
                f"auth proof {mine}", timeout,
                "before it took this client's proof")
            if answer != "ok":
                raise ConnectionError(
                    f"the kolvek engine at {self.address} did not take "
                    "this client's proof of the token: it answered "
                    f"{_peer_text(answer)}")
        finally:
            self.max_reply = max_reply

    def _handshake(self, command, timeout, step):
        """One step of the handshake; the engine's answer.  `step` says
        where the handshake stands, for the error when it ends there."""
        try:
            number = self._ask(command.encode("ascii"), CONTROL | WANT_REPLY,
                               "ctl")
            frame = self._wait_for(number, timeout)
        except ConnectionError:
            if self._refused:
                raise ConnectionError(
                    f"what answers at {self.address} sent a handshake reply "
                    f"of more than {_HANDSHAKE_MAX_REPLY} bytes, which no "
                    "kolvek engine sends, so the connection was closed "
                    "unread") from None
            raise _BrokenOff(
                f"the kolvek engine at {self.address} ended the handshake "
                f"{step}: {_peer_text(self._gone or 'connection lost')}"
            ) from None
        if frame is None:
            raise ConnectionError(
                f"no answer from the kolvek engine at {self.address} to the "
                f"handshake within {timeout} s ({step})")
        flags, data = frame
        if not flags & ERROR:
            return data.decode("utf-8", "replace")
        if command.startswith("auth proof ") and data == _WRONG_TOKEN.encode():
            raise ConnectionError(
                f"the kolvek engine at {self.address} refused this "
                f"client's proof of the token in {TOKEN_VARIABLE}: its "
                "token is another")
        no_room = any(why in data for why in _NO_ROOM)
        raise (_BrokenOff if no_room else ConnectionError)(
            f"the kolvek engine at {self.address} broke off the handshake "
            f"{step}: it said {_peer_text(data)}")

    # -- transport interface --------------------------------------------------

    @_step.lock_waits
    def exchange(self, payload, flags, timeout=_DEFAULT):
        """Send one frame; with WANT_REPLY return the reply's payload.

        Without `timeout` the reply is waited for `reply_timeout` seconds;
        `timeout` None waits until the reply comes or the engine goes away.
        A time-out that runs out returns None, and the reply is handed out
        later by `poll()`.  An error reply raises EngineError.
        """
        if not flags & WANT_REPLY:
            # The common case, kept short: one small frame, one write.
            if type(payload) is bytes and len(payload) <= _JOIN_LIMIT:
                self.send_plain(payload, None, flags)
                return None
            out = False
            try:
                with self._lock:
                    if (self._look_first or self._rbuf
                            or self._gone is not None):
                        self._read_available()
                    self._send(payload, flags)
                    # Set as `_send` returns, before anything can raise:
                    # an exception a signal handler raises from here on
                    # comes after the frame went out.
                    out = True
            except BaseException as exc:
                if out:
                    _held.sent = exc  # no call to cut: see `_step.out_before`
                raise
            return None
        if timeout is _DEFAULT:
            timeout = self.reply_timeout
        out = False
        try:
            with self._lock:
                self._answered = None  # the last one's: let go of it
                self._read_available()
                number = self._ask(payload, flags, "env")
                out = True  # the question went out whole
                frame = self._wait_for(number, timeout)
        except BaseException as exc:
            if out:
                _held.sent = exc  # no call to cut: see `_step.out_before`
            raise
        if frame is None:
            return None
        reply_flags, data = frame
        if reply_flags & ERROR:
            raise EngineError(
                f"engine at {self.address}: {data.decode('utf-8', 'replace')}")
        return data

    @_step.lock_waits
    def send_plain(self, payload, transforms, flags=0):
        """`exchange(payload, flags)` for a frame no reply comes to, whose
        payload is `payload` (bytes) followed by the values of the dict
        `transforms` (map entries, or None): written as one frame without
        joining them here first, in one write when the socket takes it.

        A frame the write leaves unfinished is finished with a Ctrl-C held
        back (see `_Deferral`): the native write marks this thread as
        writing before it returns, so no handler runs in between.  An
        exception a signal handler raises as a whole frame's write returns
        leaves the connection as it is (and the frame counts as sent, see
        `kolvek._step.went_out`)."""
        # Every update's road, kept free of the lock: the native write
        # starts no frame while another thread's is part-way out, and marks
        # its own when it leaves part of it, with no other thread running
        # in between.  (The long way first, so that the checks jump near.)
        if (self._look_first or self._rbuf or self._gone is not None
                or self._tight):
            self._send_plain_locked(payload, transforms, flags)
        else:
            defer = self._defer
            taken = []  # what the write left, put there as it returns
            try:
                # `_fileno()`, through the socket's type: a faster call.
                left = _send_frame(self._sock.fileno(), flags, payload,
                                   transforms, defer, taken)
            except OSError as exc:
                if _foreign(exc):
                    if taken == _OUT_WHOLE:
                        _held.sent = exc  # out whole: see below
                        raise
                    try:  # a second exception must not leave it undone
                        _again(self._plain_stopped, defer, exc, taken, payload,
                               transforms)
                    except BaseException:
                        try:  # nor a third in a row
                            _again(self._plain_stopped, defer, exc, taken,
                                   payload, transforms)
                        except BaseException:
                            _again(self._plain_stopped, defer, exc, taken,
                                   payload, transforms)
                    raise
                with self._lock:
                    self._failed(defer, exc)
            except BaseException as exc:
                if taken == _OUT_WHOLE:
                    # Out whole (the common case): marked with no call, which
                    # a second and a third exception in a row could cut.
                    _held.sent = exc  # see `_step.out_before`
                    raise
                try:  # a second exception must not leave it undone
                    _again(self._plain_stopped, defer, exc, taken, payload,
                           transforms)
                except BaseException:
                    try:  # nor a third in a row
                        _again(self._plain_stopped, defer, exc, taken, payload,
                               transforms)
                    except BaseException:
                        _again(self._plain_stopped, defer, exc, taken, payload,
                               transforms)
                raise
            if not left:
                return
            if left < 0:  # too large to try, or behind another thread's
                self._send_plain_locked(payload, transforms, flags)
                return
            try:
                self._send_rest(defer, payload, transforms, flags, left)
            except BaseException as exc:
                try:  # a second exception must not leave it undone
                    _again(self._unfinished, defer, exc)
                except BaseException:
                    try:  # nor a third in a row
                        _again(self._unfinished, defer, exc)
                    except BaseException:
                        _again(self._unfinished, defer, exc)
                raise

    @_step.lock_waits
    def _send_plain_locked(self, payload, transforms, flags):
        """`send_plain` the long way, taking the lock."""
        out = False
        try:
            with self._lock:
                self._send_plain_held(payload, transforms, flags)
                out = True  # as in `exchange`
        except BaseException as exc:
            if out:
                _held.sent = exc  # no call to cut: see `_step.out_before`
            raise

    def _send_plain_held(self, payload, transforms, flags):
        """`send_plain` the long way, with the lock held."""
        if (self._look_first or self._rbuf or self._gone is not None
                or self._tight):
            self._read_available()
            if self._tight:
                self._within_limit(len(payload) + (sum(
                    map(len, transforms.values())) if transforms else 0))
        defer = self._defer
        taken = []
        try:
            while True:
                del taken[:]
                left = _send_frame(self._fileno(), flags, payload,
                                   transforms, defer, taken)
                if left != -2:
                    break
                self._behind()  # another thread's frame is part-way out
        except OSError as exc:
            if _foreign(exc):
                if taken == _OUT_WHOLE:
                    _held.sent = exc  # out whole, as in `send_plain`
                    raise
                try:  # a second exception must not leave it undone
                    _again(self._plain_stopped, defer, exc, taken, payload,
                           transforms)
                except BaseException:
                    try:  # nor a third in a row
                        _again(self._plain_stopped, defer, exc, taken, payload,
                               transforms)
                    except BaseException:
                        _again(self._plain_stopped, defer, exc, taken, payload,
                               transforms)
                raise
            self._failed(defer, exc)
        except BaseException as exc:
            if taken == _OUT_WHOLE:
                _held.sent = exc  # out whole, as in `send_plain`
                raise
            try:  # a second exception must not leave it undone
                _again(self._plain_stopped, defer, exc, taken, payload,
                       transforms)
            except BaseException:
                try:  # nor a third in a row
                    _again(self._plain_stopped, defer, exc, taken, payload,
                           transforms)
                except BaseException:
                    _again(self._plain_stopped, defer, exc, taken, payload,
                           transforms)
            raise
        if left:
            try:
                self._send_rest(defer, payload, transforms, flags, left)
            except BaseException as exc:
                try:  # a second exception must not leave it undone
                    _again(self._unfinished, defer, exc)
                except BaseException:
                    try:  # nor a third in a row
                        _again(self._unfinished, defer, exc)
                    except BaseException:
                        _again(self._unfinished, defer, exc)
                raise

    def _plain_stopped(self, defer, exc, taken, payload, transforms):
        """`exc` came as the native write of a frame returned (`taken`: what
        it left, once it did).  A frame out whole is sent; one part of
        which is out closes the connection; one left untouched is given
        up."""
        if not taken or taken[0] < 0:
            return  # not written
        left = taken[0]
        if not left:
            _held.sent = exc  # no call to cut: see `_step.out_before`
            return
        if defer.writer == _get_ident():
            size = HEADER_SIZE + len(payload) + (
                sum(map(len, transforms.values())) if transforms else 0)
            if left < size:
                self._cut(exc)
            defer.writer = 0  # last: a second try cuts as this one

    def _failed(self, defer, exc):
        """The socket refused a write: the connection is lost."""
        if _held_here():
            _held.pending = False  # the error says more
        defer.writer = 0
        # The engine may have said why before it hung up.
        self._lost(self._farewell() or f"send failed: {exc.strerror or exc}")

    def _take_turn(self, defer):
        """Mark this thread as writing a frame, once no other thread's frame
        is part-way out (reading meanwhile: the engine may be waiting for
        this client to read before it reads on).  With the lock held."""
        _step.install()
        while not _claim(defer):
            self._behind()

    @staticmethod
    def _let_go_of_turn(defer):
        if defer.writer == _get_ident():
            defer.writer = 0

    def _behind(self):
        """Wait a moment for another thread's frame, reading meanwhile: on
        the main thread a wait on the engine, which a second Ctrl-C ends
        (the other thread's frame may wait on an engine that stopped
        reading)."""
        if _get_ident() != _held.main:
            self._fill(1)
            return
        waiting = _held.waiting
        _held.waiting = waiting or _step.BOUNDED
        try:
            self._fill(1)
        finally:
            _held.waiting = waiting

    def _unfinished(self, defer, exc):
        """`exc` came as a frame was being written: while the frame is
        marked unfinished by this thread (and `_send_rest` has not taken
        it), the connection closes."""
        if defer.writer == _get_ident():
            self._cut(exc)
            defer.writer = 0  # last, as in `_plain_stopped`

    def _send_rest(self, defer, payload, transforms, flags, left):
        """Write what `send_plain` left of its frame: `left` bytes, or all of
        it for -1 (not tried)."""
        if transforms:
            payload += b"".join(transforms.values())
        if left < 0:
            self._within_limit(len(payload))
            self._take_turn(defer)
        frame = _HEADER_PACK(len(payload), flags) + payload
        size = len(frame)
        sent = size - left if left > 0 else 0
        taken = [sent]  # what each write took (see `_write`)
        try:
            self._write((memoryview(frame)[sent:],), taken)
        except OSError as exc:
            if _foreign(exc):
                try:  # a second exception must not leave it undone
                    _again(self._stopped, exc, taken, size)
                except BaseException:
                    try:  # nor a third in a row
                        _again(self._stopped, exc, taken, size)
                    except BaseException:
                        _again(self._stopped, exc, taken, size)
                raise
            defer.writer = 0  # first: a thread holding the lock waits on it
            with self._lock:
                self._failed(defer, exc)
        except BaseException as exc:
            try:  # a second exception must not leave it undone
                _again(self._stopped, exc, taken, size)
            except BaseException:
                try:  # nor a third in a row
                    _again(self._stopped, exc, taken, size)
                except BaseException:
                    _again(self._stopped, exc, taken, size)
            raise
        finally:
            defer.writer = 0
        # Nothing called on the common road: a signal handler's exception
        # now would reach the caller unmarked, the frame out (see
        # `exchange`).
        if _held.pending and _get_ident() == _held.main:
            _step.raise_held()

    @_step.answered
    @_step.lock_waits
    def poll(self):
        """Reply payloads that arrived after their sender stopped waiting."""
        with self._lock:
            self._read_available()
            late, self._late = self._late, []
        return late

    @_step.answered
    @_step.lock_waits
    def poll_into(self, into):
        """`poll()`, the payloads appended to the list `into`, then let go
        of here: an exception between the two leaves them in both, never
        in neither (a second copy finds nobody waiting for it)."""
        with self._lock:
            self._read_available()
            late = self._late
            into.extend(late)
            del late[:]

    @_step.answered
    def control(self, command, timeout=30.0):
        """Send a control command ("dump", "ping", "release") and return the answer.

        The command goes after everything sent before it on this connection,
        so a dump shows it.  While this connection waits on a reply (a held
        debug stop, a late answer) the engine reads nothing more from it, so
        the command then takes a connection of its own, as it does while
        another thread's call holds this one.
        """
        self._check()
        if self._lock.acquire(blocking=False):
            try:
                if not self._pending:
                    return self._control(command.encode("utf-8"),
                                         _shown(command), timeout)
            finally:
                self._lock.release()
        return control_once(self.address, command, timeout,
                            max_reply=self.max_reply)

    def learn_limit(self, timeout=10.0):
        """Ask the engine for its frame limit and keep it in `max_frame`;
        return it.  An engine that does not know the question leaves it
        unknown (None)."""
        try:
            answer = self.control("limits", timeout)
        except EngineError:
            return None
        name, _, value = answer.partition(" ")
        if name == "max-frame" and value.isdigit():
            self.max_frame = int(value)
        return self.max_frame

    @property
    def max_frame(self):
        return self._max_frame

    @max_frame.setter
    def max_frame(self, value):
        self._max_frame = None if value is None else int(value)
        # Small frames are written by `_send_frame` unmeasured: measured
        # only when the limit is as small as they are.
        self._tight = value is not None and value < _JOIN_LIMIT

    def _within_limit(self, size):
        limit = self._max_frame
        if limit is not None and size > limit:
            raise ValueError(
                f"an envelope of {size} bytes is over the frame limit of the "
                f"kolvek engine at {self.address}, {limit} bytes (its "
                "--max-frame): it was not sent, and the connection and the "
                "scene are kept")

    def _control(self, command, shown, timeout):
        """Send the encoded control command; `shown` names it in errors."""
        self._read_available()
        number = self._ask(command, CONTROL | WANT_REPLY, "ctl")
        frame = self._wait_for(number, timeout)
        if frame is None:
            raise ConnectionError(
                f"no answer from the kolvek engine at {self.address} to "
                f"{shown} within {timeout} s")
        reply_flags, data = frame
        text = data.decode("utf-8", "replace")
        if reply_flags & ERROR:
            raise EngineError(f"engine at {self.address}: {text}")
        return text

    @_step.answered
    @_step.lock_waits
    def sync(self, timeout=_DEFAULT):
        """Return once the engine has handled everything sent before.

        Waits `reply_timeout` seconds without `timeout` (None: as long as
        it takes); TimeoutError when the time runs out first.
        """
        if timeout is _DEFAULT:
            timeout = self.reply_timeout
        with self._lock:
            self._read_available()
            number = self._ask(b"", WANT_REPLY, "sync")
            frame = self._wait_for(number, timeout)
        if frame is None:
            raise TimeoutError(
                f"the kolvek engine at {self.address} did not confirm within "
                f"{timeout} s that it handled what was sent")
        if frame[0] & ERROR:
            raise EngineError(
                f"engine at {self.address}: "
                f"{frame[1].decode('utf-8', 'replace')}")

    def close(self):
        if self._gone is None:
            self._gone = "connection closed by this client"
            self._why = "closed"
        if self._lock.acquire(blocking=False):
            self._lock.release()
        elif self._why != "inherited":
            # Another thread waits on the engine (a debug stop, say): wake it.
            # Never in a forked child, whose socket is its parent's too.
            try:
                self._sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        try:
            self._sock.close()
        except OSError:
            pass

    def _inherited(self):
        """In a forked child: this connection is the parent's."""
        self._lock = threading.RLock()  # a parent's thread may have held it
        self._defer = _Deferral()
        if self._gone is None:
            self._gone = "inherited"
        self._why = "inherited"
        try:
            self._sock.close()  # the child's copy only
        except OSError:
            pass

    @property
    def closed(self):
        return self._gone is not None

    # -- frames ----------------------------------------------------------------

    def _check(self):
        if self._gone is None:
            return
        why = self._why
        if why == "closed":
            raise closed_here(self.address)
        if why == "inherited":
            raise ConnectionError(
                f"this connection to the kolvek engine at {self.address} "
                f"belongs to process {self._pid}, of which this process "
                f"({os.getpid()}) is a fork: the two cannot share it (their "
                "envelopes and answers would mix); make a new Context() in "
                "this process")
        if self._lost_by_cut or self._refused:
            raise ConnectionError(
                f"the connection to the kolvek engine at {self.address} "
                f"is closed: {self._gone}")
        if why == "said":
            raise ConnectionError(
                f"the kolvek engine at {self.address} closed this connection "
                f"({self._gone}); make a new Context() to go on")
        if why == "dropped":
            raise ConnectionError(
                f"the kolvek engine at {self.address} closed this connection "
                f"({self._gone}) and still serves: a new Context() connects "
                "to it again, and finds its scene")
        raise ConnectionError(
            f"the kolvek engine at {self.address} is gone ({self._gone}); "
            + ("a new Context() starts a fresh engine, with an empty scene"
               if self._bundled else
               "a new Context() connects again once an engine listens there"))

    def _lost(self, why):
        if self._gone is None:
            self._gone = why
            if why.startswith("the engine said: "):
                self._why = "said"
            elif (not self._refused and self._served
                    and self._why is None and self._still_serves()):
                # The engine dropped this connection, not the script: an
                # error it sent last is its reason (an answer to a sync,
                # say, that the refusal of an earlier envelope took).
                said = self._last_said
                if said is not None:
                    self._gone = ("the engine said: "
                                  + said.decode("utf-8", "replace"))
                    self._why = "said"
                else:
                    self._why = "dropped"
        try:
            self._sock.close()
        except OSError:
            pass
        self._check()

    def _still_serves(self):
        """Whether an engine still takes connections at this address (one
        on another machine is not asked)."""
        try:
            kind, where, _ = _parse_address(self.address)
            if kind == "tcp" and not _is_loopback(where[0]):
                return False
            probe = _connect(kind, where, self.address, 0.5)
        except (ConnectionError, ValueError):
            return False
        probe.close()
        return True

    def _expect(self, kind):
        self._asked += 1
        self._pending.append([self._asked, kind, False])
        return self._asked

    def _ask(self, payload, flags, kind):
        """Write a frame that wants a reply; return the number of the reply.

        The reply is expected before the frame goes out: an interrupt as
        the write returns would otherwise leave an answer that nobody
        expects, and it would be taken for the next question's.  A frame
        of which nothing went out expects none.
        """
        mark = len(self._pending)
        taken = []
        try:
            number = self._expect(kind)
            self._send(payload, flags, taken)
        except BaseException:
            if not any(taken):
                while len(self._pending) > mark:
                    self._pending.pop()
            raise
        return number

    def _send(self, payload, flags, taken=None):
        """Write one frame; `payload` is bytes-like or a list of parts.
        What each write took is added to the list `taken`."""
        self._check()
        parts = payload if isinstance(payload, list) else [payload]
        # A part another thread still writes (see `takes_filling`) is
        # written slice by slice as it fills: by the place of its view.
        filling = {}
        views = []
        for part in parts:
            if hasattr(part, "filled"):
                filling[len(views) + 1] = part
                part = part.image
            views.append(memoryview(part).cast("B"))
        parts = views
        size = sum(map(len, parts))
        if size > _MAX_PAYLOAD:
            raise ValueError(
                f"an envelope of {size} bytes is larger than a frame can "
                f"carry ({_MAX_PAYLOAD} bytes)")
        self._within_limit(size)
        header = HEADER.pack(size, flags)
        total = HEADER_SIZE + size
        if taken is None:
            taken = []
        defer = self._defer
        try:
            self._take_turn(defer)
        except BaseException:
            # Cut as the turn was taken: left marked, every other thread's
            # frame would wait until this thread's next.
            _again(self._let_go_of_turn, defer)
            raise
        try:
            if filling:
                self._write_filling([header, *parts], filling, taken)
            elif size <= _JOIN_LIMIT:
                self._write((header + b"".join(parts),), taken)
            else:
                # Header and parts in one gather write: no part is copied.
                self._write([header, *parts], taken)
        except OSError as exc:
            if _foreign(exc):
                if taken == [total]:
                    _held.sent = exc  # out whole: see below
                    raise
                try:  # a second exception must not leave it undone
                    _again(self._stopped, exc, taken, total)
                except BaseException:
                    try:  # nor a third in a row
                        _again(self._stopped, exc, taken, total)
                    except BaseException:
                        _again(self._stopped, exc, taken, total)
                raise
            self._failed(defer, exc)
        except BaseException as exc:
            if taken == [total]:
                # Out whole in one write (the common case): marked with no
                # call, which a second and a third exception in a row (a
                # storm of a handler's, on a loaded machine) could cut.
                _held.sent = exc  # see `_step.out_before`
                raise
            try:  # a second exception must not leave it undone
                _again(self._stopped, exc, taken, total)
            except BaseException:
                try:  # nor a third in a row
                    _again(self._stopped, exc, taken, total)
                except BaseException:
                    _again(self._stopped, exc, taken, total)
            raise
        finally:
            defer.writer = 0
        # Nothing called on the common road: a signal handler's exception
        # now would reach the caller unmarked, the frame out (see
        # `exchange`).
        if _held.pending and _get_ident() == _held.main:
            _step.raise_held()

    def _write_filling(self, buffers, filling, taken):
        """`_write` for buffers some of which another thread still writes
        front to back (`filling`: the `kolvek._trailing.Made` of each,
        by its place): each slice goes out once it is written."""
        out = []
        for index, view in enumerate(buffers):
            part = filling.get(index)
            if part is None:
                out.append(view)
                continue
            send = getattr(part.copy, "send", None)
            if send is not None:
                if out:
                    self._write(out, taken)
                    out = []
                self._write_made(send, view, taken)
                continue
            done = 0
            while done < len(view):
                ready = part.filled(done)
                out.append(view[done:ready])
                self._write(out, taken)
                out = []
                done = ready
        if out:
            self._write(out, taken)

    def _write_made(self, send, image, taken):
        """Write the buffer `image` that a native copy still makes, by its
        `send`: it writes each slice as soon as it is made, without the
        interpreter lock, for as long as the socket takes them (no turn
        back here for every slice).  `taken` as for `_write`: each call
        and the record of what it wrote are one step of C."""
        stall = self.reply_timeout
        progress = time.monotonic()
        size = len(image)
        done = 0
        while done < size:
            before = len(taken)
            taken.extend(map(send, (self._fileno(),), (done,), (image,)))
            sent = taken[before]
            if sent:
                done += sent
                progress = time.monotonic()
                continue
            self._no_room(taken, progress, stall)

    def _write(self, buffers, taken):
        """Write all of `buffers`, in order, with as few calls as the socket
        allows; the size each call took is added to the list `taken`.

        While the socket is full, take in what the engine sends meanwhile:
        an engine that reads no more from a client until that client reads
        its answers would otherwise wait on a client that waits on it.

        Each write and the record of what it took are one step of C
        (`list.extend` over `map`): an exception from a signal handler
        (KeyboardInterrupt) is raised only as a call returns to Python, so
        `taken` always tells how much of the frame is out (see `_stopped`).
        """
        views = collections.deque(memoryview(b) for b in buffers if len(b))
        stall = self.reply_timeout
        progress = time.monotonic()
        while views:
            before = len(taken)
            try:
                if len(views) == 1:
                    taken.extend(map(self._sock_send, (views[0],),
                                     _DONTWAIT_ARG))
                else:
                    taken.extend(map(
                        self._sock.sendmsg,
                        (itertools.islice(views, _GATHER_MAX),),
                        _NO_ANCILLARY, _DONTWAIT_ARG))
            except BlockingIOError:
                pass
            sent = sum(taken[before:])
            if sent:
                progress = time.monotonic()
                while sent:
                    first = views[0]
                    if sent >= len(first):
                        sent -= len(first)
                        views.popleft()
                    else:
                        views[0] = first[sent:]
                        sent = 0
                continue
            self._no_room(taken, progress, stall)

    def _no_room(self, taken, progress, stall):
        """The socket took nothing of a frame (`taken`: what each write of
        it took; `progress`: when the last byte went): wait for room, or
        give up as a Ctrl-C or the time-out `stall` says."""
        if _held_here():
            # Ctrl-C came: a frame not started is given up; a started
            # one goes on while the engine keeps taking its bytes.
            if not any(taken) or (time.monotonic()
                                  - max(_held.since, progress)
                                  > _FINISH_SECONDS):
                _step.give_up()
        if stall is not None and time.monotonic() - progress > stall:
            raise TimeoutError(
                errno.ETIMEDOUT,
                f"the engine took no bytes for {stall:g} s "
                "(reply_timeout)")
        # Read meanwhile only up to one whole reply: an engine that
        # neither reads nor stops sending holds no more than that, and
        # the time-out above ends the wait.  A frame finished without
        # the lock leaves the reading to the thread that holds it,
        # which reads while it waits.
        if not self._lock.acquire(blocking=False):
            self._outward.poll(_WAIT_MS)
            return
        try:
            self._read_while_full()
        finally:
            self._lock.release()

    def _read_while_full(self):
        poller = (self._duplex
                  if len(self._rbuf) <= self.max_reply + HEADER_SIZE
                  else self._outward)
        # In slices, so that a Ctrl-C held back is looked at.
        for _, events in poller.poll(_WAIT_MS):
            if not events & (select.POLLIN | select.POLLHUP | select.POLLERR):
                continue
            # Read and kept in one step (see `_fill`).
            if _read_into(self._fileno(), self._rbuf, _READ_CHUNK) == 0:
                self._eof = True
                raise ConnectionResetError(
                    errno.ECONNRESET, "connection closed by the engine")

    def _stopped(self, exc, taken, size):
        """A write of a frame of `size` bytes stopped by `exc` (not the
        socket's own error): part of the frame out closes the connection;
        all of it out, the frame is sent."""
        out = sum(taken)
        if out == size:
            _held.sent = exc  # no call to cut: see `_step.out_before`
        elif out:
            self._cut(exc)

    def _cut(self, exc):
        """Close the connection after a write stopped part-way through a
        frame.  The engine would read whatever came next as the rest of
        that frame; closed, it drops the unfinished frame instead, and
        every later call raises ConnectionError saying why."""
        self._lost_by_cut = True
        if self._gone is None:
            self._gone = (
                f"a send was interrupted ({type(exc).__name__}) part-way "
                "through an envelope, so the connection was closed and the "
                "engine dropped the unfinished envelope; connect again "
                "(a new Context) to go on")
        try:
            self._sock.close()
        except OSError:
            pass

    def _farewell(self):
        """The error text of a frame the engine sent before closing, if any."""
        try:
            while True:
                chunk = self._sock.recv(_READ_CHUNK, socket.MSG_DONTWAIT)
                if not chunk:
                    break
                self._rbuf += chunk
        except OSError:
            pass
        while len(self._rbuf) >= HEADER_SIZE:
            length, flags = HEADER.unpack_from(self._rbuf)
            if (length > self.max_reply
                    or len(self._rbuf) < HEADER_SIZE + length):
                break
            data = bytes(self._rbuf[HEADER_SIZE:HEADER_SIZE + length])
            del self._rbuf[:HEADER_SIZE + length]
            if flags & ERROR:
                return "the engine said: " + data.decode("utf-8", "replace")
        return None

    def _fill(self, wait_ms):
        """Read what the socket has; wait up to `wait_ms` (-1: no limit) first.

        True when bytes came in.  At the end of the stream the frames still
        buffered are read first (the engine may have said why it hangs up),
        then the connection counts as gone.
        """
        self._check()
        if self._eof:
            self._lost("connection closed by the engine")
        try:
            if not self._poller.poll(wait_ms):
                return False
            # Read and kept in one step: bytes read but not yet kept when
            # a signal handler raises would be lost from the stream.
            got = _read_into(self._fileno(), self._rbuf, _READ_CHUNK)
        except InterruptedError:
            return False
        except OSError as exc:
            if _foreign(exc):
                raise  # a signal handler's: the connection stands
            self._lost(f"receive failed: {exc.strerror or exc}")
        if got < 0:
            return False
        if got == 0:
            self._eof = True
            if self._next_frame_size() is None:
                self._lost("connection closed by the engine")
            return False
        return True

    def _next_frame_size(self):
        if len(self._rbuf) < HEADER_SIZE:
            return None
        length, _ = HEADER.unpack_from(self._rbuf)
        end = HEADER_SIZE + length
        return end if len(self._rbuf) >= end else None

    def _take(self, waiting_for=-1, got=None):
        """File the next whole frame buffered with the question it
        answers: True when one was filed, False when none is whole.  The
        reply to question `waiting_for` is appended to the list `got`.

        Taking the frame off the buffer and the question off `_pending`
        is one native step: a signal handler's exception in between
        would leave every later reply paired with the wrong question.  A
        header announcing more than `max_reply` closes the connection
        before any more of it is read."""
        code = _take_frame(self, self._rbuf, self._pending, self._late,
                           self._late_errors, [] if got is None else got,
                           waiting_for, self.max_reply, ERROR)
        if code > 0:
            if self._late_errors:
                self._warn_late_errors()
            return True
        if code == 0:
            return False
        length, flags = HEADER.unpack_from(self._rbuf)
        if code == -1:
            self._refused = True
            self._lost(
                f"the engine sent a reply of {length} bytes, over the limit "
                f"of {self.max_reply} bytes (max_reply), so the connection "
                "was closed unread")
        # Nothing was asked: the engine is dropping this connection.
        data = bytes(self._rbuf[HEADER_SIZE:HEADER_SIZE + length])
        if flags & ERROR:
            self._last_said = data
        text = data.decode("utf-8", "replace")
        self._lost(f"the engine said: {text}" if flags & ERROR
                   else "unexpected frame from the engine")

    def _warn_late_errors(self):
        errors = self._late_errors
        while errors:
            data = errors.pop(0)
            warnings.warn(
                f"kolvek engine at {self.address}: late error reply: "
                f"{data.decode('utf-8', 'replace')}", RuntimeWarning,
                stacklevel=4)

    def answer_after(self, asked):
        """The payload of the envelope's answer taken off the stream for a
        question asked after the first `asked` (`asked_so_far`), or None:
        for a caller that a signal handler's exception cut short as the
        answer came.  An error answer is None."""
        got = self._answered
        if got is None or got[2] <= asked or got[0] & ERROR:
            return None
        return got[1]

    def forget_answer(self):
        """Let go of the answer kept for `answer_after`: its caller has it."""
        self._answered = None

    def asked_so_far(self):
        """How many questions this connection has asked (see
        `answer_after`)."""
        return self._asked

    def _read_available(self):
        """Take in every frame already here, without waiting."""
        self._check()
        while True:
            # Frames are taken as they come, so no more than one unfinished
            # frame is ever buffered.
            while self._take():
                pass
            if self._eof or not self._fill(0):
                break
        if self._eof:
            self._lost("connection closed by the engine")

    def _wait_for(self, number, timeout):
        if _get_ident() != _held.main:
            return self._wait(number, timeout)
        # The main thread's wait, which a Ctrl-C held back for an
        # operation may stop (see `kolvek._step`).
        waiting = _held.waiting
        _held.waiting = _step.ENDLESS if timeout is None else _step.BOUNDED
        try:
            return self._wait(number, timeout)
        finally:
            _held.waiting = waiting

    def _wait(self, number, timeout):
        deadline = None if timeout is None else time.monotonic() + timeout
        got = []
        while True:
            while self._take(number, got):
                if got:
                    return got[0]
            if deadline is None:
                wait_ms = -1
            else:
                left = deadline - time.monotonic()
                if left <= 0:
                    for entry in self._pending:
                        if entry[0] == number and entry[1] != "env":
                            entry[2] = True
                    return None
                wait_ms = max(1, int(left * 1000))
            self._fill(wait_ms)


def control_once(address, command, timeout=10.0, **options):
    """Send one control command on a connection of its own; return the answer.

    `options` go to `EngineConnection` (`max_reply`, say)."""
    conn = EngineConnection(address, connect_timeout=timeout, **options)
    try:
        return conn.control(command, timeout)
    finally:
        conn.close()
