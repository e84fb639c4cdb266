"""Waiting for a condition and scaling a picture."""
import time

import numpy as np
import pytest

from kolvek import utils


class TestUtils:
    def test_wait_until_tests_at_least_once(self):
        calls = []
        assert utils.wait_until(lambda: calls.append(1) or True, 0) is True
        assert calls == [1]
        calls.clear()
        assert utils.wait_until(lambda: calls.append(1) or False, 0) is False
        assert calls == [1]

    def test_wait_until_waits_for_the_condition(self):
        deadline = time.monotonic() + 0.05
        assert utils.wait_until(lambda: time.monotonic() >= deadline, 5)
        start = time.monotonic()
        assert utils.wait_until(lambda: False, 0.05) is False
        assert time.monotonic() - start >= 0.05

    def test_remap(self):
        picture = np.array([[[0, 5, 10]]], dtype=np.int64)
        out = utils.remap(picture)
        assert out.dtype == np.float32 and out.shape == (1, 1, 3)
        np.testing.assert_allclose(out.ravel(), [0, 0.5, 1])
        assert not utils.remap(np.full((2, 2, 3), 7.0)).any()
        with pytest.raises(ValueError):
            utils.remap(np.array([[[0.0, np.inf, 1.0]]]))
