"""LIME's framework-free core: superpixels, perturbations and the fit."""
import numpy as np

from kolvek.explain import _lime


def test_noise_falls_back_to_a_grid():
    noise = np.random.default_rng(0).random((32, 32, 3))
    labels = _lime.segments(noise)
    assert labels.max() + 1 == _lime.GRID ** 2
    assert np.array_equal(labels[:8, :8], np.zeros((8, 8), dtype=labels.dtype))
    assert len(np.unique(labels[8:16, 8:16])) == 1


def test_hidden_superpixels_are_black_and_the_evidence_is_kept():
    picture = np.full((32, 32, 3), 40.0, dtype=np.float32)
    picture[:16, 16:] = 220.0
    seen = []

    def predict(batch):
        # Every pixel is either as it was or hidden (0).
        assert np.all((batch == picture) | (batch == 0))
        seen.append(len(batch))
        return batch[:, :16, 16:].mean(axis=(1, 2, 3)) / 220.0

    shown, mask = _lime.explain(picture, 255.0, predict)
    assert sum(seen) == _lime.SAMPLES and max(seen) <= _lime.BATCH
    assert mask.dtype.kind == "i" and mask[:16, 16:].any()
    assert not mask[16:, :16].any()
    assert shown.dtype == np.float32
    assert np.allclose(shown[mask == 1], 220 / 255)
    assert np.all(shown[mask == 0] == 0)
    # At most five superpixels are shown.
    labels = _lime.segments(np.clip(picture / 255, 0, 1))
    assert len(np.unique(labels[mask == 1])) <= _lime.FEATURES


def test_target_scores_take_probabilities_as_they_are():
    probs = _lime.TargetScores()
    assert np.allclose(probs(np.array([[0.2, 0.8], [0.6, 0.4]])), [0.8, 0.4])
    logits = _lime.TargetScores(0)
    first = logits(np.array([[2.0, 0.0]]))  # decided on the first row
    assert np.allclose(first, [np.exp(2) / (np.exp(2) + 1)])
    # Later rows follow that decision, even one that sums to 1.
    assert np.allclose(logits(np.array([[1.0, 0.0]])),
                       [np.exp(1) / (np.exp(1) + 1)])


def test_one_output_is_explained_by_its_own_value():
    # A one-output model scores by its value (P(class 1), or its logit),
    # whichever class the picture is given; a softmax over the one column
    # would make every answer 1, and the map arbitrary.
    scores = _lime.TargetScores(0)
    assert np.allclose(scores(np.array([[0.3], [-1.2]])), [0.3, -1.2])

    picture = np.full((32, 32, 3), 40.0, dtype=np.float32)
    picture[:16, 16:] = 220.0

    def predict(batch):
        logit = batch[:, :16, 16:].mean(axis=(1, 2, 3)) / 110.0 - 1.0
        return scores(logit[:, None])

    _, mask = _lime.explain(picture, 255.0, predict)
    assert mask[:16, 16:].any()
    assert mask.sum() == mask[:16, 16:].sum()  # nothing outside it
