"""Package attributes resolved on first use, so importing a package does not
import the framework its functions are written in."""
import importlib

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
        value = getattr(importlib.import_module(module, package), name)
        namespace[name] = value
        return value

    def __dir__():
        return sorted(set(vars(importlib.import_module(package))) | set(names))

    return __getattr__, __dir__
