"""pyplot on the Agg backend, and a fixture that closes what a test drew.

Import both names into a test module: `from agg_pyplot import plt, close_figures`.
"""
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")
