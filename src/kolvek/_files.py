"""Files written whole or not at all, as kolvek-engine writes its saves.

The data goes to a new temporary file with a short name beside the target
(".kolvek-HASH.PID.RANDOM.tmp", HASH the 64-bit FNV-1a of the target's file
name and RANDOM 64 random bits, each in 16 hex digits, so that nobody can
put anything at the name beforehand), which is synced and renamed over the
target, and the directory is synced after.  The directory must therefore
be writable, even where the target itself is.  A target that exists and
is neither a regular file nor a link is refused; a link is replaced, never
followed.  A new file is the user's alone (0600) unless the caller asks
otherwise, a replaced one keeps its mode.  Temporary files for the same
target left by writers that are gone are removed first.  Errors name
the target, never the temporary file.
"""
import errno
import os
import re
import stat

__all__ = ["NotARegularFile", "directory_must_be_writable", "temporary_name",
           "write_whole"]


class NotARegularFile(OSError):
    """The target exists and is a device, a pipe, a socket or a directory."""


def _fnv1a(data):
    value = 0xCBF29CE484222325
    for byte in data:
        value = ((value ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return value


def temporary_name(name, pid, random):
    """The name of a temporary file of process `pid` for a target file
    named `name` (its last path component), `random` the 64 bits drawn
    for it, as the engine names it."""
    return f"{_temporary_prefix(name)}{pid}.{random:016x}.tmp"


def _temporary_prefix(name):
    return f".kolvek-{_fnv1a(os.fsencode(name)):016x}."


_TEMPORARY_REST = re.compile(r"([0-9]+)\.[0-9a-f]{1,16}\.tmp", re.ASCII)

# Errors of a directory that does not take a new file.
_UNWRITABLE = (errno.EACCES, errno.EPERM, errno.EROFS, errno.ENOENT)


def directory_must_be_writable(directory):
    """What follows the system's text where `directory` does not take the
    new file, as the engine says it."""
    return (f" (the file is replaced whole, so its directory {directory} "
            "must be writable)")


def _random_bits():
    import secrets  # loaded with the first file written, not at import

    return secrets.randbits(64)


def _process_gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:
        pass  # someone else's: running
    return False


def _remove_stale_temporaries(dir_fd, name):
    """Temporary files of a save to `name` that a writer killed half-way
    left behind: ours (by name, owner and kind), their writer gone."""
    prefix = _temporary_prefix(name)
    try:
        entries = os.listdir(dir_fd)
    except OSError:
        return
    for entry in entries:
        if not entry.startswith(prefix):
            continue
        rest = _TEMPORARY_REST.fullmatch(entry, len(prefix))
        if rest is None:
            continue
        pid = int(rest.group(1))
        if not 0 < pid <= 0x7FFFFFFF or not _process_gone(pid):
            continue
        try:
            info = os.stat(entry, dir_fd=dir_fd, follow_symlinks=False)
            if stat.S_ISREG(info.st_mode) and info.st_uid == os.geteuid():
                os.unlink(entry, dir_fd=dir_fd)
        except OSError:
            pass


def _open_directory(directory):
    try:
        return os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    except PermissionError:
        # A directory we may write in but not list still takes the file.
        return os.open(directory, os.O_PATH | os.O_DIRECTORY)


def _new_temporary(dir_fd, name, mode=0o600):
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    for _ in range(100):
        tmp = temporary_name(name, os.getpid(), _random_bits())
        try:
            return tmp, os.open(tmp, flags, mode, dir_fd=dir_fd)
        except FileExistsError as exc:
            error = exc  # anything planted there is passed over
    raise error


def _naming(exc, path, directory=None):
    """`exc` again, naming `path` (the target) in place of the temporary
    file, and saying why when the directory took no new file."""
    text = exc.strerror or str(exc)
    if directory is not None and exc.errno == errno.ENOENT:
        # The directory was opened, so it is there: a file system that
        # makes no file in it (/proc) answers "No such file or directory".
        text = f"no new file can be made in {directory}"
    if directory is not None and exc.errno in _UNWRITABLE:
        text += directory_must_be_writable(directory)
    if exc.errno is None:
        return exc
    return type(exc)(exc.errno, text, path)


def write_whole(path, data, sync=True, new_mode=0o600):
    """Write the bytes `data` (or a tuple of bytes, one after the other)
    to `path` whole or not at all (see the
    module); failures raise OSError naming `path`, `NotARegularFile` for
    a target that is no file.  The directory must be writable: the file is
    replaced whole, through a new file beside it.

    `new_mode` is the mode of a new file, less the umask.  `sync` false
    leaves out the syncs, for files rewritten often that must only never
    be seen half written (a crash may then leave the old or an empty one).
    """
    path = os.fspath(path)
    directory, slash, name = path.rpartition("/")
    if not slash:
        directory = "."
    elif not directory:
        directory = "/"
    name = name or "."
    try:
        dir_fd = _open_directory(directory)
    except OSError as exc:
        raise _naming(exc, path) from None
    try:
        mode = new_mode
        try:
            info = os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
        except OSError:
            pass
        else:
            if stat.S_ISREG(info.st_mode):
                mode = stat.S_IMODE(info.st_mode) & 0o777
            elif not stat.S_ISLNK(info.st_mode):
                raise NotARegularFile(errno.EEXIST, "not a regular file", path)
        _remove_stale_temporaries(dir_fd, name)
        try:
            tmp, fd = _new_temporary(dir_fd, name, new_mode)
        except OSError as exc:
            raise _naming(exc, path, directory) from None
        try:
            with os.fdopen(fd, "wb") as f:
                if mode != new_mode:
                    os.fchmod(fd, mode)
                for part in data if isinstance(data, tuple) else (data,):
                    f.write(part)
                f.flush()
                if sync:
                    # On the disk before it takes the target's name.
                    os.fsync(fd)
            os.replace(tmp, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
        except BaseException as exc:
            # Ctrl-C included: this process lives on, so no later write
            # would take the file for a dead writer's.
            try:
                os.unlink(tmp, dir_fd=dir_fd)
            except OSError:
                pass
            if isinstance(exc, OSError):
                raise _naming(exc, path) from None
            raise
        try:
            if sync:
                os.fsync(dir_fd)
        except OSError as exc:
            if exc.errno not in (errno.EBADF, errno.EINVAL):
                raise _naming(exc, path) from None
    finally:
        os.close(dir_fd)
