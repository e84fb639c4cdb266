"""kolvek: show data, models and training progress in a 3-D engine."""
