"""Small helpers: waiting for a condition, scaling a picture to 0..1."""
import time

import numpy as np

__all__ = ["wait_until", "remap"]

_POLL_PERIOD = 0.005


def wait_until(predicate, timeout=10):
    """Wait until `predicate()` is true; False when `timeout` seconds pass first.

    The predicate is tested at least once, also with a time-out of 0.  While
    waiting, replies that reach the sockets late are handed to their senders
    (on this thread), so a query's answer can still arrive.  A time-out of
    None waits without limit.
    """
    from kolvek.socket import _deliver_late_replies

    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        _deliver_late_replies()
        if predicate():
            return True
        if deadline is None:
            time.sleep(_POLL_PERIOD)
            continue
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return False
        time.sleep(min(_POLL_PERIOD, remaining))


def remap(array):
    """Scale a picture linearly into 0..1 as float32 (a flat picture gives 0)."""
    data = np.asarray(array, dtype=np.float32)
    if data.size == 0:
        return data.copy()
    low = float(np.nanmin(data))
    high = float(np.nanmax(data))
    if not np.isfinite(low) or not np.isfinite(high):
        raise ValueError("remap needs finite values")
    span = high - low
    if span == 0:
        return np.zeros_like(data)
    return (data - low) / np.float32(span)
