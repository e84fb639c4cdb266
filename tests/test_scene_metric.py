"""Chart series."""
import numpy as np
import pytest

from kolvek.render.metric import Metric


class TestMetric:
    def test_fresh_series(self):
        series = Metric(x=None, y=None, z=None, label="", attributes=[])
        assert (series.points_X, series.points_Y, series.points_Z) == ([], [], [])
        assert series.has_color is False and series._needs_update is True
        series.set_label("acc")
        assert series.label == "acc"

    def test_append_values_replaces(self):
        history = [0.1, np.float32(0.5)]
        series = Metric(label="acc")
        series._needs_update = False
        series.append_values(y=history)
        history.append(0.9)
        series.append_values(y=history)
        assert series.points_Y == pytest.approx([0.1, 0.5, 0.9])
        assert series._needs_update is True
        with pytest.raises(TypeError):
            series.append_values(history)

    def test_colour(self):
        series = Metric(label="loss")
        series._needs_update = False
        series.set_color(1, 0.5, 0)
        assert series.has_color is True
        assert (series.r, series.g, series.b) == (1, 0.5, 0)
        assert series._needs_update is True

    @pytest.mark.parametrize("call, text", [
        (lambda s: s.set_color("red", 0, 0),
         "Metric.set_color: argument 'r' expected a number, got 'red'"),
        (lambda s: s.set_color(0, None, 0),
         "Metric.set_color: argument 'g' expected a number, got None"),
        (lambda s: s.set_color(0, 0, [1]),
         "Metric.set_color: argument 'b' expected a number, got list [1]"),
        (lambda s: Metric(attributes=3),
         "Metric.__init__: argument 'attributes' expected a sequence of "
         "texts, got int 3"),
        (lambda s: Metric(attributes="wireframe"),
         "Metric.__init__: argument 'attributes' expected a sequence of "
         "texts, got 'wireframe'"),
    ])
    def test_refusals_name_the_setter_and_argument(self, call, text):
        series = Metric(label="loss")
        series.set_color(0.5, 0.5, 0.5)
        with pytest.raises(TypeError) as info:
            call(series)
        assert str(info.value) == text
        assert (series.r, series.g, series.b) == (0.5, 0.5, 0.5)

    def test_keywords_only(self):
        with pytest.raises(TypeError):
            Metric([1, 2])
