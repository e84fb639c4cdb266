"""kolvek: show data, models and training progress in a 3-D engine."""

__all__ = ["Context", "context"]


def __getattr__(name):
    # Loaded on first use, so importing one module of the package does not
    # pull in the whole wire schema.
    if name == "Context":
        from kolvek.context import Context
        return Context
    if name == "context":
        import importlib
        return importlib.import_module("kolvek.context")
    raise AttributeError(f"module 'kolvek' has no attribute {name!r}")
