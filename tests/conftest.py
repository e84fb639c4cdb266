"""Suite-wide settings."""
import os

# Scene tests run against the in-process engine double; the engine process
# tests (test_engine_*.py) start engines of their own.
os.environ["KOLVEK_ENGINE"] = "local"


import pytest  # noqa: E402

from kolvek import Context  # noqa: E402


@pytest.fixture
def ctx():
    """A context on the in-process engine double."""
    context = Context()
    yield context
    context.close()


@pytest.fixture
def engine(ctx):
    """The engine double behind `ctx`: its scene, its record of sends."""
    return ctx.socket.transport


@pytest.fixture
def engine_log(ctx):
    """Envelopes that reached the engine double, in send order."""
    engine = ctx.socket.transport
    return lambda: [sent.envelope for sent in engine.sends]
