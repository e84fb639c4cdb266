"""What native code (C++ libraries) writes straight to a file descriptor,
caught in a file so that the caller decides where it goes."""
import contextlib
import os
import tempfile

__all__ = ["native_output_caught"]


@contextlib.contextmanager
def native_output_caught(fd, stream):
    """File descriptor `fd` (1 or 2, whose Python `stream` is flushed
    first) goes to a file while the block runs; the bytes written there
    are appended to the yielded list when the block ends, also when it
    raises.  Where the descriptor cannot be redirected, nothing is."""
    written = []
    try:
        stream.flush()
        saved = os.dup(fd)
    except (OSError, ValueError, AttributeError):
        yield written
        return
    with tempfile.TemporaryFile() as caught:
        os.dup2(caught.fileno(), fd)
        try:
            yield written
        finally:
            os.dup2(saved, fd)
            os.close(saved)
            caught.seek(0)
            written.append(caught.read())
