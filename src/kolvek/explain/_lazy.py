"""Package attributes resolved on first use, so importing a package does not
import the framework its functions are written in."""
import importlib

from kolvek._extras import missing_extra

__all__ = ["lazy_attributes"]


def lazy_attributes(package, names):
    """`__getattr__` and `__dir__` for the package named `package`, whose
    attributes `names` maps to the modules (relative to it) defining them."""
    def __getattr__(name):
        module = names.get(name)
        if module is None:
            raise AttributeError(
                f"module {package!r} has no attribute {name!r}")
        namespace = vars(importlib.import_module(package))
        try:
            found = importlib.import_module(module, package)
        except ModuleNotFoundError as error:
            # A framework or library of an extra: name the extra.
            missing = missing_extra(error, f"{package}.{name}", "explain")
            if missing is None:
                raise
            raise missing from error
        value = getattr(found, name)
        namespace[name] = value
        return value

    def __dir__():
        return sorted(set(vars(importlib.import_module(package))) | set(names))

    return __getattr__, __dir__
