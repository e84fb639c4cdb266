"""The libraries each extra of the package brings, and the check a public
operation makes as it starts: a library it needs that cannot be imported is
named, with the extra that brings it, before anything is trained, written
or sent.

The check only looks the libraries up (nothing is imported, so they still
load on first use inside the operation); a library made unimportable with
``sys.modules[name] = None`` counts as missing.
"""
import importlib.util
import sys

__all__ = ["MissingExtra", "EXTRAS", "require", "missing_extra"]

# Extra -> the import names of the libraries it brings (pyproject.toml).
EXTRAS = {
    "models": ("onnx", "onnxruntime", "torch", "tensorflow", "tf2onnx",
               "keras"),
    "dashboard": ("matplotlib", "sklearn"),
    "explain": ("PIL", "skimage", "matplotlib", "sklearn", "lime"),
}

# Import name -> the name pip installs it by.
_DISTRIBUTIONS = {"tensorflow": "tensorflow-cpu", "sklearn": "scikit-learn",
                  "PIL": "Pillow", "skimage": "scikit-image"}


class MissingExtra(ModuleNotFoundError):
    """A library an operation needs is not installed: the message names
    it and the extra of the package that brings it."""


def _importable(name):
    if name in sys.modules:
        return sys.modules[name] is not None
    try:
        return importlib.util.find_spec(name) is not None
    except (ImportError, ValueError):
        return False


def _message(caller, missing):
    """`missing`: (extra, import name) pairs, in the order they were
    asked for."""
    names = ", ".join(_DISTRIBUTIONS.get(name, name) for _, name in missing)
    extras = list(dict.fromkeys(extra for extra, _ in missing))
    which = " and ".join(f"the {extra!r} extra" for extra in extras)
    return (f"{caller} needs {names}, which {which} "
            f"{'brings' if len(extras) == 1 else 'bring'}: "
            f"pip install \"kolvek[{','.join(extras)}]\"")


def require(caller, **extras):
    """Raise MissingExtra when a library `caller` needs cannot be imported.

    Each keyword names an extra and gives the import names of the
    libraries of it that the call needs: ``require("pytorch_train",
    models=("torch", "onnx"), dashboard=("matplotlib", "sklearn"))``.
    """
    missing = [(extra, name) for extra, names in extras.items()
               for name in names if not _importable(name)]
    if missing:
        raise MissingExtra(_message(caller, missing), name=missing[0][1])


def missing_extra(error, caller, extra):
    """A MissingExtra for `error`, a ModuleNotFoundError raised while
    `caller` imported what it needs, when the module missing is a library
    of an extra (of `extra`, or of "models" for the frameworks); else
    None."""
    top = (error.name or "").partition(".")[0]
    for candidate in ("models", extra):
        if top in EXTRAS.get(candidate, ()):
            return MissingExtra(_message(caller, [(candidate, top)]),
                                name=top)
    return None
