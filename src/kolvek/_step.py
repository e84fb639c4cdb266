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
"""
import _signal  # `signal` without its enums, which take long to load
import functools
import os
import sys
import threading
import time

__all__ = ["one_step", "marks", "held", "end", "install", "sent_before",
           "went_out", "uncut", "getsignal", "SIGINT"]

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

    __slots__ = ("pending", "since", "frame", "waiting", "main", "sent")

    def __init__(self):
        self.pending = False  # a Ctrl-C waits for the operation's end
        self.since = 0.0      # when it came
        self.frame = None     # the outermost operation's frame, or None
        self.waiting = 0      # the kind of wait on the engine under way
        self.main = threading.main_thread().ident
        self.sent = None      # see `went_out`


held = _Held()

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
    if held.waiting == ENDLESS or again and (busy or held.waiting):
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
    return function


def one_step(function):
    """`function` made one step: a Ctrl-C that comes while it runs is
    raised as it ends."""
    if function.__code__ in _codes:
        return function  # one already
    @functools.wraps(function)
    def step(*args, **kwargs):
        try:
            return function(*args, **kwargs)
        except BaseException:
            held.sent = None  # nothing to keep alive past the operation
            raise
        finally:
            if held.pending:
                end()
    return step


_codes.add(one_step(lambda: None).__code__)  # the code every wrapper shares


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


def _after_fork_in_child():
    held.__init__()  # the thread that forked is the child's main thread
    held.main = _get_ident()


os.register_at_fork(after_in_child=_after_fork_in_child)
