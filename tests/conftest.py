"""Suite-wide settings."""
import os

# Scene tests run against the in-process engine double; the engine process
# tests (test_engine_*.py) start engines of their own.
os.environ["KOLVEK_ENGINE"] = "local"
