"""t-SNE helper and scatter plot."""
import re

import numpy as np
import pytest

from agg_pyplot import close_figures, plt  # noqa: F401
import sklearn.manifold
from threadpoolctl import threadpool_limits

from kolvek.explain.TsneView import TsneView
from kolvek.explain.tsne import tsne


@pytest.fixture(autouse=True, scope="module")
def one_thread():
    # t-SNE's OpenMP threads crawl on a tiny set when the machine is busy.
    with threadpool_limits(1):
        yield


@pytest.fixture(scope="module")
def blobs():
    rng = np.random.default_rng(0)
    centres = np.array([[0, 0, 0, 0], [10, 10, 0, 0], [0, 10, 10, 10]], dtype=float)
    labels = np.repeat(np.arange(3), 20)
    return centres[labels] + rng.normal(size=(60, 4)), labels


def test_tsne_keeps_blobs_apart_and_prints_time(blobs, capsys):
    X, labels = blobs
    # position 7 is the number of steps; the first 250 only exaggerate
    emb = tsne.tsne(X, 3, 2, 10, 12.0, 200.0, 500, random_state=0)
    assert emb.shape == (60, 2)
    out = capsys.readouterr().out
    assert re.fullmatch(r"t-SNE done! Time elapsed: [0-9.e-]+ seconds\n", out)
    dist = np.linalg.norm(emb[:, None] - emb[None], axis=-1)
    np.fill_diagonal(dist, np.inf)
    assert np.array_equal(labels[dist.argmin(axis=1)], labels)


class RecordingTSNE:
    calls = []

    def __init__(self, **kwargs):
        RecordingTSNE.calls.append(kwargs)
        self.n = kwargs["n_components"]

    def fit_transform(self, X):
        return np.zeros((len(X), self.n))


def test_tsne_hands_its_own_defaults(monkeypatch, capsys):
    monkeypatch.setattr(sklearn.manifold, "TSNE", RecordingTSNE)
    RecordingTSNE.calls.clear()
    X = np.zeros((5, 2))
    assert tsne.tsne(X).shape == (5, 2)
    assert tsne.tsne(X, 1).shape == (5, 2)       # 1 is the unused channel count
    assert tsne.tsne(X, 3, 3).shape == (5, 3)
    defaults = dict(n_components=2, perplexity=30, early_exaggeration=12.0,
                    learning_rate=200.0, max_iter=1000, n_iter_without_progress=300,
                    min_grad_norm=1e-07, metric="euclidean", init="random", verbose=0,
                    random_state=None, method="barnes_hut", angle=0.5, n_jobs=None)
    assert RecordingTSNE.calls[0] == RecordingTSNE.calls[1] == defaults
    assert type(RecordingTSNE.calls[0]["perplexity"]) is int
    assert capsys.readouterr().out.count("t-SNE done!") == 3


def test_failing_fit_prints_nothing(capsys):
    with pytest.raises(ValueError):
        tsne.tsne(np.zeros((5, 2)))       # perplexity above the sample count
    assert capsys.readouterr().out == ""


def test_view_saves_png_with_legend_only_for_labels(blobs, tmp_path, monkeypatch):
    X, labels = blobs
    monkeypatch.chdir(tmp_path)
    assert TsneView(X, labels).tsne_fig() is None
    assert (tmp_path / "tsne.png").stat().st_size > 0
    ax = plt.gca()
    assert ax.get_legend().get_title().get_text() == "Classes"
    assert ax.get_xlabel() == "Dimension 1" and ax.get_ylabel() == "Dimension 2"

    unlabelled, other = TsneView(X), TsneView(X[:40])
    assert unlabelled.gt_label == [] and unlabelled.gt_label is other.gt_label
    unlabelled.tsne_fig(1)
    assert plt.gca().get_legend() is None
    assert len(plt.get_fignums()) == 2


class FixedView(TsneView):
    def tsne_transform(self):
        return np.arange(3 * self.n_components, dtype=float).reshape(3, -1)


def test_view_returns_rgb_picture_in_mode_2(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    picture = FixedView(None, [0, 1, 2], 3).tsne_fig(2)
    width, height = plt.gcf().canvas.get_width_height()
    assert picture.dtype == np.uint8 and picture.shape == (height, width, 3)
    assert picture.min() < 255              # something was drawn
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("mode", [3, 0])
def test_view_invalid_mode(mode, capsys):
    assert FixedView(None).tsne_fig(mode) is None
    assert capsys.readouterr().out == "Invalid mode\n"
    assert len(plt.get_fignums()) == 1
