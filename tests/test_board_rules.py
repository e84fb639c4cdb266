"""The rules the dashboards share: scoring, top-k lines, quiet inference,
the PyTorch evaluation pass."""
import numpy as np
import pytest

from kolvek import _board_rules as rules


A = 0.66524096  # softmax of (1, 3, 2): 0.665, 0.245, 0.090
B = 0.24472847
C = 0.09003057


@pytest.mark.parametrize("scores, ids, probs, dtype", [
    # raw scores go through softmax
    (np.array([1.0, 3.0, 2.0]), [1, 2, 0], [A, B, C], np.float64),
    (np.array([[1.0, 3.0, 2.0]]), [1, 2, 0], [A, B, C], np.float64),
    (np.array([1, 3, 2]), [1, 2, 0], [A, B, C], np.float64),
    (np.array([[1.0, 3.0, 2.0]], np.float32), [1, 2, 0], [A, B, C],
     np.float32),
    # two rows make one distribution over all six entries
    (np.array([[0.0, 2.0, 0.0], [0.0, 0.0, 1.0]]), [1, 5, 4, 3, 2, 0],
     [0.5237739, 0.1926857] + [0.0708851] * 4, np.float64),
    (np.full(4, 7.0), None, [0.25] * 4, np.float64),
    (np.array([1000.0, 1001.0]), [1, 0], [0.7310586, 0.2689414],
     np.float64),
    # one score, flattened or not
    (np.array([5.0]), [0], [1.0], np.float64),
    (np.array(5.0), [0], [1.0], np.float64),
    # a row that is already a distribution is ranked as it is
    (np.array([[1, 0, 0, 0, 0, 0]], np.float32), [0], [1.0, 0, 0, 0, 0, 0],
     np.float32),
    (np.array([0.1, 0.6, 0.3]), [1, 2, 0], [0.6, 0.3, 0.1], np.float64),
    # ... as floats, also when it came as integers or booleans
    (np.array([0, 1, 0]), [1], [1.0, 0.0, 0.0], np.float64),
    (np.array([[False, True]]), [1, 0], [1.0, 0.0], np.float64),
    # ... but not one with a negative entry, nor one summing to 0.9
    (np.array([1.5, -0.5]), [0, 1], [0.8807971, 0.1192029], np.float64),
    (np.array([0.2, 0.7]), [1, 0], [0.6224593, 0.3775407], np.float64),
])
def test_postprocess(scores, ids, probs, dtype):
    classes, probability = rules.postprocess(scores)
    if ids is not None:
        assert list(classes[:len(ids)]) == ids
    assert sorted(classes) == list(range(scores.size))
    np.testing.assert_allclose(probability, probs, rtol=1e-6, atol=1e-7)
    assert probability.dtype == dtype
    # each probability belongs to the id beside it
    flat = rules.probabilities(scores)
    np.testing.assert_array_equal(flat[classes], probability)


def test_softmax_unchanged_for_a_distribution():
    # softmax itself always normalises; only the ranking rule skips it.
    p = rules.softmax(np.array([1.0, 0.0, 0.0, 0.0, 0.0, 0.0], np.float32))
    assert str(p[0]) == "0.35218745"


def test_postprocess_uses_the_given_softmax_for_raw_scores_only():
    calls = []

    def doubled(x):
        calls.append(x)
        return rules.softmax(2 * x)

    classes, probability = rules.postprocess(np.array([0.0, 2.0]), doubled)
    assert len(calls) == 1
    np.testing.assert_allclose(probability, [0.9820138, 0.0179862], rtol=1e-6)
    rules.postprocess(np.array([0.25, 0.75]), doubled)
    assert len(calls) == 1


TABLE = {"cat": 0, "dog": 1, "bird": 2}


@pytest.mark.parametrize("classes, n, expected", [
    ((2, 0, 1), 2, ["bird", "cat"]),
    ((2, 0, 1), 1, ["bird"]),
    ((2, 0, 1), 0, []),
    ((2,), -1, []),
    ((-1,), 1, ["bird"]),
    ((np.int64(1),), 1, ["dog"]),
    ((np.array(1),), 1, ["dog"]),
])
def test_image_map(classes, n, expected):
    assert rules.image_map(classes, TABLE, n) == expected


@pytest.mark.parametrize("classes, n", [((3,), 1), ((0,), 2)])
def test_image_map_index_errors(classes, n):
    with pytest.raises(IndexError):
        rules.image_map(classes, TABLE, n)


@pytest.mark.parametrize("probs, sep, lines", [
    ([0.75, 0.125, 0.0625, 0.0625, 0.0, 0.0], ": ",
     ["cat: 0.75", "dog: 0.125", "bird: 0.0625", "fox: 0.0625", "owl: 0.0"]),
    ([0.75, 0.125, 0.0625, 0.0625], ": ",
     ["cat: 0.75", "dog: 0.125", "bird: 0.0625", "fox: 0.0625", ""]),
    ([1.0], ":", ["cat:1.0", "", "", "", ""]),
])
def test_top_lines(probs, sep, lines):
    table = dict.fromkeys(["cat", "dog", "bird", "fox", "owl", "eel"])
    probability = np.array(probs, np.float32)
    classes = np.arange(len(probs))
    names = rules.top_names(classes, table)
    assert names == list(table)[:min(5, len(probs))]
    assert rules.top_lines(names, probability, sep=sep) == lines


@pytest.mark.parametrize("best, target, color", [
    ("cat", "cat", rules.MATCH_COLOR),
    ("cat", "dog", rules.MISS_COLOR),
    (3, 3, rules.MATCH_COLOR),
    (np.int64(3), np.array(3), rules.MATCH_COLOR),
    ("3", 3, rules.MISS_COLOR),
    ((1, 2), (1, 2), rules.MATCH_COLOR),
])
def test_first_line_color(best, target, color):
    assert rules.first_line_color(best, target) == color


SAME = object()


@pytest.mark.parametrize("key, sent", [
    ("cat", SAME), (3, SAME), (2.5, SAME), (np.int64(3), SAME),
    (np.float32(0.5), SAME), (True, "True"), (None, "None"),
    ((1, "a"), "(1, 'a')"), (np.bool_(True), "True"), (np.array(2), "2"),
])
def test_target_text_is_taken_by_a_text_object(ctx, key, sent):
    value = rules.target_text(key)
    if sent is SAME:
        assert value is key
    else:
        assert value == sent
    ctx.text("").text(value)  # the text object refuses none of them


# -- PyTorch evaluation pass --------------------------------------------------

torch = pytest.importorskip("torch")
torch.set_num_threads(1)


class Echo(torch.nn.Module):
    """Returns its input rows as class scores; optionally fails."""

    def __init__(self, fail=False):
        super().__init__()
        self.fail = fail

    def forward(self, x):
        if self.fail:
            raise RuntimeError("forward failed")
        return x


class Losses:
    """A criterion that returns the given per-batch losses in turn."""

    def __init__(self, *values):
        self.values = list(values)

    def __call__(self, output, target):
        return torch.tensor(self.values.pop(0))


def scored(predicted, target):
    """Score rows whose argmax is `predicted`, with targets `target`."""
    x = torch.nn.functional.one_hot(torch.tensor(predicted), 3).float()
    return torch.utils.data.TensorDataset(x, torch.tensor(target))


def loader(dataset, **kw):
    return torch.utils.data.DataLoader(dataset, **kw)


def test_evaluation_pass_line_and_result(capsys):
    data = scored([0, 1, 2, 0, 1, 2, 0, 1, 2, 0],
                  [0, 1, 2, 0, 1, 2, 0, 0, 0, 1])  # 7 of 10
    model = Echo().train()
    result = rules.pytorch_test_loss(
        model, "cpu", loader(data, batch_size=4), Losses(0.5, 0.25, 0.75))
    assert result == (0.5, 0.7)
    assert capsys.readouterr().out == (
        "Validation set: Average loss: 0.500000, Accuracy: 7/10 (70%)\n\n")
    assert not model.training


@pytest.mark.parametrize("correct, shown", [(1, "1/8 (12%)"),
                                            (7, "7/8 (88%)"),
                                            (0, "0/8 (0%)")])
def test_evaluation_pass_percentage(capsys, correct, shown):
    data = scored([0] * 8, [0] * correct + [1] * (8 - correct))
    _, acc = rules.pytorch_test_loss(Echo(), "cpu", loader(data, batch_size=3),
                                     Losses(0.0, 0.0, 0.0))
    assert acc == correct / 8
    assert shown in capsys.readouterr().out


def test_evaluation_pass_counts_only_the_samples_seen(capsys):
    # Half the data set through a sampler: all 5 seen are right.
    data = scored([0] * 10, [0] * 5 + [1] * 5)
    part = loader(data, batch_size=2,
                  sampler=torch.utils.data.SubsetRandomSampler(range(5)))
    _, acc = rules.pytorch_test_loss(Echo(), "cpu", part, Losses(1.0, 1.0, 1.0))
    assert acc == 1.0
    assert "Accuracy: 5/5 (100%)" in capsys.readouterr().out
    # A dropped last batch is not counted either: 5 right of the 8 seen.
    _, acc = rules.pytorch_test_loss(
        Echo(), "cpu", loader(data, batch_size=4, drop_last=True),
        Losses(1.0, 1.0))
    assert acc == 5 / 8


@pytest.mark.parametrize("grad", [True, False])
def test_evaluation_pass_restores_grad_mode_when_the_model_raises(
        capsys, grad):
    model = Echo(fail=True).train()
    with torch.set_grad_enabled(grad):
        with pytest.raises(RuntimeError, match="forward failed"):
            rules.pytorch_test_loss(model, "cpu",
                                    loader(scored([0], [0])), Losses(1.0))
        assert torch.is_grad_enabled() is grad
    assert not model.training
    assert capsys.readouterr().out == ""


def test_evaluation_pass_empty_loader(capsys):
    empty = loader(torch.utils.data.TensorDataset(
        torch.zeros(0, 3), torch.zeros(0, dtype=torch.long)))
    with pytest.raises(ZeroDivisionError):
        rules.pytorch_test_loss(Echo(), "cpu", empty, Losses())
    assert capsys.readouterr().out == ""


def test_evaluation_pass_runs_without_gradients():
    net = torch.nn.Linear(3, 3)
    seen = []
    net.register_forward_hook(lambda m, i, o: seen.append(o.requires_grad))
    rules.pytorch_test_loss(net, "cpu", loader(scored([0, 1], [0, 1]), batch_size=2),
                            torch.nn.CrossEntropyLoss())
    assert seen == [False]
    assert torch.is_grad_enabled()


# -- quiet Keras inference ----------------------------------------------------

def test_keras_inference_prints_nothing(capfd):
    keras = pytest.importorskip("keras")
    model = keras.Sequential([keras.Input((2,)),
                              keras.layers.Dense(3, activation="softmax")])
    data = np.random.default_rng(0).random((5, 2), dtype=np.float32)
    capfd.readouterr()
    one = rules.keras_predict_batch(model, data[[0]])
    every = rules.keras_predict_dataset(model, data)
    assert capfd.readouterr().out == ""
    assert one.shape == (1, 3) and every.shape == (5, 3)
    np.testing.assert_allclose(every[[0]], one, rtol=1e-6)

