"""Path spelling shared by the objects that name files to the engine."""
import os


def absolute_path(filepath):
    """`filepath` made absolute against the working directory, normalised."""
    path = os.path.abspath(filepath)
    # POSIX normalisation keeps a leading "//"; on this platform it names the
    # same place as "/", so send the one spelling.
    if os.name == "posix":
        slash = "/" if isinstance(path, str) else b"/"
        if path.startswith(slash * 2):
            path = slash + path.lstrip(slash)
    return path
