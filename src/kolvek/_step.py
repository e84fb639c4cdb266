"""Operations that a Ctrl-C cannot split.

Each public operation of a scene object or a context (an update, a delete,
a wipe, a load, a capture of one object) changes the engine, the object and
the record snapshots are made from together.  A Ctrl-C that came part-way
through would leave them apart: the frame out, but the object's one-shot
parts not cleared (sent again with the next send), the record one send
behind, a copy thread still running.  So while the main thread runs such an
operation, the SIGINT handler of this module holds the Ctrl-C back and the
operation raises KeyboardInterrupt as it ends, once all of it is done.

An operation is marked by its code: `one_step` wraps a function, or
`marks` names a function that ends with the check itself
(``finally: if held.pending: end()``).  The handler finds the outermost
marked frame on the main thread's stack, so that an operation made of
others (an array's update calls the base's) raises only as the outermost
one ends; nothing is counted on the way in, and an operation costs one
look at `held.pending` on its way out.

While the operation waits on the engine (a frame being written, an answer
awaited), a second Ctrl-C stops it at once, and so does the first one in a
wait without end (a `debug()` stop): a stuck engine must not hold the
script.  A frame cut part-way closes the connection (the engine drops
the frame); a frame out whole counts as sent (`went_out`), and the
operation records it before it passes the interrupt on.  So what the
engine, the object and its record hold still agrees.

A signal handler of the script's that raises (an alarm's TimeoutError) is
not held back: its exception passes through the operation as any error
does, and a frame it found out whole is recorded all the same.

The handler is put in place only where Python's own is (a handler of the
script's is left alone), and again by every update and before each frame
written the long way: a notebook kernel puts Python's handler back for
every cell.

A signal handler of the script's may itself call the package (a heartbeat
that updates a text, an autosave that captures the scene) while the main
thread is in the middle of an operation: run there, its frame would land
inside the operation's frame on the stream, and its records inside a
record half written.  So while the main thread runs an operation
(`held.busy`), a call made from the script's code that interrupted it is
not run at once: updates, deletes, wipes, captures and the like are
queued and run, in order, as the outermost operation ends (each its own
step, its answer handled then); calls that return the engine's answer
(a load, a control command, a sync) cannot wait and raise RuntimeError.
"""
import _signal  # `signal` without its enums, which take long to load
import atexit
import functools
import os
import sys
import threading
import time
import _thread

__all__ = ["one_step", "marks", "held", "end", "install", "sent_before",
           "went_out", "uncut", "getsignal", "SIGINT", "deferred",
           "answered", "nested", "drain"]

_get_ident = threading.get_ident
_getframe = sys._getframe
# The handler in place, as the C module keeps it: `signal.getsignal`
# makes an enum of each answer, a hundred times slower, and an update
# looks every time.
getsignal = _signal.getsignal
SIGINT = _signal.SIGINT
_default = _signal.default_int_handler


class _Held:
    """The main thread's Ctrl-C held back, if any."""

    __slots__ = ("pending", "since", "frame", "waiting", "main", "sent",
                 "busy", "queue", "draining", "registered")

    def __init__(self):
        self.pending = False  # a Ctrl-C waits for the operation's end
        self.since = 0.0      # when it came
        self.frame = None     # the outermost operation's frame, or None
        self.waiting = 0      # the kind of wait on the engine under way
        self.main = threading.main_thread().ident
        self.sent = None      # see `went_out`
        self.busy = False     # the main thread runs an operation
        self.queue = []       # calls made inside it, to run as it ends
        self.draining = False  # they run now (see `drain`)
        self.registered = False  # whether they run at exit too


held = _Held()


# Whether the caller runs on the main thread, in one C call that makes no
# object: an RLock the main thread holds for good (asked for its owner, it
# compares thread ids as C integers, where `get_ident() == held.main` makes
# an int each time).  Every operation asks it on the way in.
_main_lock = _thread.RLock()
_by_lock = _get_ident() == held.main
if _by_lock:
    _main_lock.acquire()
    on_main = _main_lock._is_owned
else:  # imported on another thread: the main thread cannot be given it
    def on_main():
        return _get_ident() == held.main


class _ByIdent:
    # `main_mark` where the main thread holds no lock.
    _is_owned = staticmethod(on_main)


# `on_main` as a method of an object (`main_mark._is_owned()`): called
# through the type's own method, the hottest callers skip the bound
# method's generic call.
main_mark = _main_lock if _by_lock else _ByIdent()

# Kinds of wait on the engine's answer (`held.waiting`).
BOUNDED, ENDLESS = 1, 2

# Code objects of the marked operations.
_codes = set()

# Whether the main thread is writing a frame part-way (set by the
# transport): a Ctrl-C is held back for the frame's sake even outside an
# operation.
writing = None


def _outermost(frame):
    """The outermost frame of a marked operation on the stack from
    `frame`, or None."""
    found = None
    codes = _codes
    while frame is not None:
        if frame.f_code in codes:
            found = frame
        frame = frame.f_back
    return found


def _on_stack(target, frame):
    while frame is not None:
        if frame is target:
            return True
        frame = frame.f_back
    return False


def _asyncio_handler(frame):
    """The SIGINT handler of an `asyncio` runner running on the stack from
    `frame`, which left SIGINT to the handler it found (this module's):
    the one it would have put in place, or None."""
    runners = sys.modules.get("asyncio.runners")
    run = getattr(getattr(runners, "Runner", None), "run", None)
    code = getattr(run, "__code__", None)
    if code is None:
        return None
    while frame is not None:
        if frame.f_code is code:
            found = frame.f_locals
            runner, task = found.get("self"), found.get("task")
            handler = getattr(runner, "_on_sigint", None)
            if (handler is None or task is None
                    or found.get("sigint_handler") is not None):
                return None
            return functools.partial(handler, main_task=task)
        frame = frame.f_back
    return None


def _interrupt(signum, frame):
    """What Ctrl-C does outside an operation: what the handler that would
    be in place without this one does (an `asyncio.run`'s cancels its main
    task first), else Python's own."""
    handler = _asyncio_handler(frame)
    if handler is None:
        _default(signum, frame)
    else:
        handler(signum, frame)


def _on_sigint(signum, frame):
    step = _outermost(frame)
    busy = writing is not None and writing()
    if step is None and not busy:
        held.pending = False
        held.frame = None
        _interrupt(signum, frame)
        return
    again = held.pending and (held.frame is None
                              or _on_stack(held.frame, frame))
    if held.waiting == ENDLESS or again and (
            busy or held.waiting or _taking(frame)):
        # The wait on the engine stops at once.
        held.pending = False
        held.frame = None
        _default(signum, frame)
        return
    if again:
        return
    held.pending = True
    held.since = time.monotonic()
    held.frame = step


# Code objects whose `with` statements take a lock that another thread
# may hold while it writes a frame or waits for an answer: blocked there,
# the main thread waits on the engine too (see `lock_waits`).
_lock_codes = set()
_BEFORE_WITH = bytes([__import__("opcode").opmap["BEFORE_WITH"]])


def lock_waits(function):
    """Mark `function`: a `with` in it takes a lock behind which the main
    thread may wait for another thread's frame or answer, a wait that a
    second Ctrl-C ends as it ends the others."""
    _lock_codes.add(function.__code__)
    return function


def _taking(frame):
    """Whether `frame` is blocked taking such a lock (the handler runs
    inside the acquire of its `with`)."""
    code = frame.f_code if frame is not None else None
    if code not in _lock_codes:
        return False
    at = frame.f_lasti
    return code.co_code[at:at + 1] == _BEFORE_WITH


def install():
    """Hold Ctrl-C back as this module says, when Python's own handler is
    the one in place and this is the main thread."""
    if _get_ident() == held.main and getsignal(SIGINT) is _default:
        _signal.signal(SIGINT, _on_sigint)


def end():
    """At the end of a marked operation with `held.pending` set: raise the
    Ctrl-C held back, when the caller is the outermost operation."""
    if held.frame is _getframe(1):
        give_up()


def give_up():
    """Raise the Ctrl-C held back now (under `asyncio.run`, do what its
    handler does: a first Ctrl-C cancels its main task)."""
    held.pending = False
    held.frame = None
    _interrupt(SIGINT, _getframe(1))


def raise_held():
    """Raise the Ctrl-C held back for a frame just written, unless an
    operation holds it until its end."""
    if held.frame is None:
        give_up()


def marks(function):
    """Mark `function`, which ends with the check itself, as one step."""
    _codes.add(function.__code__)
    _entries.add(function.__code__)
    return function


# Code objects of every operation's frame (Ctrl-C held or not): a call
# made under one of them by the package's own code is part of it.
_entries = set()
_PACKAGE = os.path.dirname(os.path.abspath(__file__)) + os.sep
# Whether a code object is the package's own (setters' wrappers are
# compiled as "<chained>"; the operations of scene classes a script
# defines count too: theirs call the base's).
_own_codes = {}


def _own(code):
    own = _own_codes.get(code)
    if own is None:
        name = code.co_filename
        own = _own_codes[code] = (name.startswith(_PACKAGE)
                                  or name == "<chained>")
    return own


def nested(frame):
    """Whether a call made from `frame`, while the main thread runs an
    operation (`held.busy`), comes from the script's code running inside
    that operation (a signal handler's) rather than from the operation
    itself.  A mark an exception left behind (no operation on the stack)
    is let go."""
    entries = _entries
    while frame is not None:
        code = frame.f_code
        if code in entries:
            return False  # the operation's own call
        if not _own(code):
            break
        frame = frame.f_back
    while frame is not None:
        if frame.f_code in entries:
            return True
        frame = frame.f_back
    held.busy = False
    return False


def _queued(function, args, kwargs, result):
    """A call made inside an operation: queued (see `drain`), its result
    (the object, or None) returned at once; or refused (`result` is
    _REFUSED)."""
    if result is _REFUSED:
        name = getattr(function, "__qualname__", function.__name__)
        raise RuntimeError(
            f"kolvek: {name}() waits for the engine's answer, so it cannot "
            "be called while another kolvek call runs on this thread (from "
            "a signal handler that interrupted it, say): call it once that "
            "call has returned")
    queue = held.queue
    if not queue and not held.registered:
        held.registered = True
        atexit.register(_drain_at_exit)
    queue.append((function, args, kwargs))
    return args[0] if result is _SELF and args else None


def drain():
    """Run the calls queued inside the operation that just ended, in order,
    each as its own step; the first exception one raises is raised once
    they ran.  Called with `held.busy` cleared.  Calls queued meanwhile
    wait for the next operation's end (or the interpreter's exit): a
    handler whose calls outlast its period slows the script down, as it
    would run inline, rather than hold it for good."""
    if held.draining:
        return  # the drain under way runs them
    held.draining = True
    queue = held.queue
    count = len(queue)
    failed = None
    try:
        while count and queue:
            count -= 1
            function, args, kwargs = queue.pop(0)
            try:
                function(*args, **kwargs)
            except BaseException as exc:
                if failed is None:
                    failed = exc
    finally:
        held.draining = False
        if failed is not None:
            try:
                raise failed
            finally:
                failed = None


def _drain_at_exit():
    if held.queue and _get_ident() == held.main and not held.busy:
        while held.queue:
            drain()


def _ended(exc):
    """The operation ends with `exc`, which wins over a Ctrl-C held back
    for it (a SystemExit a signal handler raised is not replaced by it)."""
    if held.frame is _getframe(1):
        held.pending = False
        held.frame = None


def _drained(exc):
    """`drain` as an operation ends with `exc`: an error of a queued call
    is noted on `exc`, not put in its place."""
    try:
        drain()
    except BaseException as late:
        exc.add_note("kolvek: a call made inside it (queued) failed too: "
                     f"{type(late).__name__}: {late}")


# What a queued call returns: the object it was called on, or None; or
# the call is refused.
_SELF, _NONE, _REFUSED = "self", "none", "refused"
_RETURNS_SELF = frozenset({"update", "debug"})


def _operation(function, result, hold):
    """The wrapper of an operation (see `one_step`, `deferred`,
    `answered`): `hold` holds a Ctrl-C until it ends."""
    _own_codes[function.__code__] = True

    @functools.wraps(function)
    def step(*args, **kwargs):
        mine = False
        if held.busy:
            if on_main() and nested(_getframe(1)):
                return _queued(step, args, kwargs, result)
        elif on_main():
            mine = held.busy = True
        try:
            return function(*args, **kwargs)
        except BaseException as exc:
            held.sent = None  # nothing to keep alive past the operation
            if held.pending:
                _ended(exc)
            if mine:
                mine = held.busy = False
                if held.queue:
                    _drained(exc)
            raise
        finally:
            if mine:
                held.busy = False
                if held.queue:
                    drain()
            if held.pending:
                end()

    @functools.wraps(function)
    def call(*args, **kwargs):  # `step` with no Ctrl-C held
        mine = False
        if held.busy:
            if on_main() and nested(_getframe(1)):
                return _queued(call, args, kwargs, result)
        elif on_main():
            mine = held.busy = True
        try:
            return function(*args, **kwargs)
        except BaseException as exc:
            if mine:
                mine = held.busy = False
                if held.queue:
                    _drained(exc)
            raise
        finally:
            if mine:
                held.busy = False
                if held.queue:
                    drain()
    return step if hold else call


def one_step(function, refused=False):
    """`function` made one step: a Ctrl-C that comes while it runs is
    raised as it ends, and a call of the package made inside it by a
    signal handler is queued (or, with `refused`, refused: see the
    module's docstring)."""
    if function.__code__ in _codes:
        return function  # one already
    result = (_REFUSED if refused else
              _SELF if function.__name__ in _RETURNS_SELF else _NONE)
    return _operation(function, result, True)


def deferred(function):
    """`function` (returning None) queued when a signal handler calls it
    inside an operation, as operations are, but with no Ctrl-C held for
    it: it is made of steps of its own."""
    return _operation(function, _NONE, False)


def answered(function):
    """`function`, which returns the engine's answer, refused when a
    signal handler calls it inside an operation; calls a handler makes
    inside it are queued.  No Ctrl-C is held for it (its waits end at the
    first)."""
    return _operation(function, _REFUSED, False)


# The code every wrapper shares, of each kind.
_codes.add(one_step(lambda: None).__code__)
_entries.update(_codes, [deferred(lambda: None).__code__])


def went_out(exc):
    """Note that `exc` was raised after the frame being sent went out whole
    (by a signal handler of the script's, say): the operation records the
    send before it passes `exc` on."""
    held.sent = exc


def sent_before(exc):
    """Whether `exc` came after the frame being sent went out whole."""
    if held.sent is exc:
        held.sent = None
        return True
    return False


def out_before(exc):
    """Whether `exc`, or the exception it replaced (a second one, from a
    storm of a signal handler's, raised on the first's way out), came
    after the frame being sent went out whole.  The except paths that
    record a send read it in line (`held.sent in (exc,
    exc.__context__)`), and mark it with `held.sent = exc`: a call there
    could be cut by a second exception as it is entered."""
    return held.sent in (exc, exc.__context__)


def uncut(wait, *args):
    """Call `wait(*args)` again until it returns, and return its result.

    An exception a signal handler raises meanwhile (the first, if more
    come) is raised once the wait is over: a thread waited for never
    outlives the call that waits for it."""
    stopped = result = None
    done = False
    # A handler's exception comes at a loop's turn too, outside the try
    # of its body: the inner loop's turn is inside the outer try, so only
    # a third exception in a row, at the outer turn, gets through.
    while not done:
        try:
            while not done:
                try:
                    result = wait(*args)
                    done = True
                except BaseException as exc:
                    if stopped is None:
                        stopped = exc
        except BaseException as exc:
            if stopped is None:
                stopped = exc
    if stopped is not None:
        try:
            raise stopped
        finally:
            stopped = None  # no cycle through this frame's traceback
    return result


# How many times `again` calls: an exception in each of them is a storm
# of them, or an error of the call's own.
_TRIES = 8


def again(function, *args):
    """Call `function(*args)`, which may be called again, until it returns
    (at most a few times): in an except path that records a send or
    closes a cut connection, a second exception (a storm of signal
    handlers' exceptions) must not leave that undone.  The caller raises
    its own exception after; so only a third in a row, at the entry of
    this call or at the outer loop's turn, gets through."""
    tries = 0
    while tries < _TRIES:
        try:
            while tries < _TRIES:
                tries += 1
                try:
                    function(*args)
                    return
                except BaseException:
                    pass
        except BaseException:
            pass


def _after_fork_in_child():
    held.__init__()  # the thread that forked is the child's main thread
    held.main = _get_ident()
    if _by_lock:  # the forking thread holds it now
        _main_lock._at_fork_reinit()
        _main_lock.acquire()


os.register_at_fork(after_in_child=_after_fork_in_child)
