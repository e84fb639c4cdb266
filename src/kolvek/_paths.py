"""The one spelling of a file path that the client names to the engine."""
import os


def absolute_path(filepath):
    """`filepath` made absolute against the working directory and
    normalised, as os.path.abspath does, with a leading "//" collapsed.

    POSIX normalisation keeps a leading "//"; on this platform it names the
    same place as "/", so the engine gets one spelling for one file.
    """
    path = os.path.abspath(filepath)
    if os.name == "posix":
        slash = "/" if isinstance(path, str) else b"/"
        if path.startswith(slash * 2):
            path = slash + path.lstrip(slash)
    return path
