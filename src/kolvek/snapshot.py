"""Record what the engine holds for scene objects in a snapshot (.klvx)."""
import os
import sys
import uuid

import numpy as np

from kolvek.proto import kobj_wire  # noqa: F401  (the envelopes it records)
from kolvek.proto import snapshot_wire
from kolvek.array_codec import npy_bytes
from kolvek._files import write_whole
from kolvek._object_count import count_field
from kolvek._step import deferred, one_step
from kolvek.socket import settle_loads

__all__ = ["Snapshot"]


class Snapshot(object):
    """The snapshot class is responsible for serializing python API state to be loaded later in the engine."""

    def __init__(self, nsocket):
        self.socket = nsocket
        self.proto = snapshot_wire.Snapshot()

    def append(self, item):
        """Record one envelope (a copy of it)."""
        self.proto.kobj_pack.append(item)

    @deferred
    def capture(self, objects):
        """Record, for each scene object of `objects` (a keyed dictionary of
        id / object pairs), the envelope the engine holds for it: all its
        sends folded as the engine folds them, so its last transform of
        each kind, its placement, file lists, last model, inputs and data,
        not only what its last send carried.

        A model's input (.npy) and model files named by path are inlined
        into the recorded envelope; the object itself (its `copy` too) is
        left as it is.  An object the engine holds nothing for (never sent,
        removed, or a command) is left out.  Each object is recorded whole
        or not at all: a Ctrl-C stops the capture between two objects.

        Called by a signal handler while another call of the package runs
        (an autosave on an alarm), the capture is made as that call ends,
        and so is a `serialize` made after it.
        """
        # Loads whose answer is still to be read list their objects first.
        settle_loads(objects)
        self.proto.timestamp.GetCurrentTime()
        pack = self.proto.kobj_pack
        for _, kobj in objects.items():
            _capture(pack, kobj)

    @deferred
    def serialize(self, filename=''):
        """Write everything recorded to `filename` + ".klvx", or to a
        generated name when `filename` is empty.

        The file holds the `Snapshot` message, preceded by the number of
        objects it records (as the engine's saves are, in a field the
        message does not declare and parsers skip), so that a load refuses
        a copy cut short.  With nothing recorded, the file is empty.

        The file is written whole or not at all, as the engine writes its
        saves: into a new temporary file beside it, synced, then renamed
        over it.  Its directory must therefore be writable, even where the
        file itself is: otherwise PermissionError names the file and says
        so.  A file or a link at that name is replaced, never written
        through; anything else there (a directory, a pipe, a device) is
        refused with OSError.  A new file is readable by its user only
        (0600), since a scene may hold the user's data; a replaced file
        keeps its mode.  Errors name the file, never the temporary one.
        """
        if len(filename) == 0:
            filename = (str(self.proto.timestamp.ToNanoseconds())
                        + uuid.uuid4().hex[:8] + ".klvx")
        else:
            filename = filename + ".klvx"
        _say("Saving ", filename)
        data = self.proto.SerializeToString()
        # The number of objects goes first, as in the engine's saves, so a
        # copy cut short is refused when loaded.  Nothing recorded stays an
        # empty file.
        count = count_field(len(self.proto.kobj_pack)) if data else b""
        write_whole(filename, (count, data))


def _say(*words):
    """Print `words` as `print` does; a standard output that cannot take
    them (closed, a pipe whose reader has gone, an encoding without their
    characters) loses the message, never the file being written."""
    stream = sys.stdout
    if stream is None:
        return
    # Written at once, so that an encoding error leaves nothing half
    # written.
    text = " ".join(map(str, words)) + "\n"
    try:
        stream.write(text)
        return
    except UnicodeEncodeError:
        pass
    except (OSError, ValueError):
        return
    try:
        encoding = getattr(stream, "encoding", None) or "ascii"
        stream.write(text.encode(encoding, "backslashreplace").decode(
            encoding))
    except (OSError, ValueError, LookupError):
        pass


@one_step
def _capture(pack, kobj):
    """Record the envelope the engine holds for `kobj` at the end of
    `pack`, if any."""
    held = kobj._held
    start = len(pack)
    # Built in its place: large values are copied once.
    envelope = pack.add()
    try:
        if held.envelope(envelope) is None:
            del pack[-1]
            return
        if envelope.type == "Onnx":
            _inline_model_files(envelope.onnx)
        book = held._book
        if book is not None and book.assets:
            # The engine's form assets loaded into it, as the engine's own
            # saves hold them: one load each, in order.
            with book.lock:
                assets = list(book.assets.get(envelope.id, ()))
            for asset in assets:
                load = pack.add(type="Load", filepath=[asset])
                load.panel_id.value = envelope.id
                load.load.SetInParent()
    except BaseException:
        del pack[start:]
        raise


def _inline_model_files(payload):
    # Only a .npy file holds the one array that np_bytes carries; an .npz
    # archive keeps travelling as its path.
    path = payload.numpy_filepath
    if (len(payload.np_bytes) == 0 and path != ""
            and os.path.splitext(path)[1].lower() == ".npy"
            and os.path.isfile(path)):
        array = np.load(path, allow_pickle=False)
        payload.np_bytes = npy_bytes(array)
        payload.ClearField("numpy_filepath")

    path = payload.onnx_filepath
    if len(payload.onnx_bytes) == 0 and path != "":
        import onnx
        if os.path.isfile(path):
            payload.onnx_bytes = onnx.load(path).SerializeToString()
            payload.ClearField("onnx_filepath")
