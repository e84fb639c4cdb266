"""A long training run's per-epoch dashboard work: does it stay flat?

A Dashboard on the engine process, a tiny PyTorch classifier and 32 test
samples.  Each of 120 epochs makes the calls the PyTorch loop makes after its
training pass, through the dashboard's own report stages: the evaluation
pass, the history appends, the scores and the confusion matrix, the outcome
counts, the four history pictures, the seventeen feeding calls, and the
twelve sends (five pictures by file name, seven charts).  The verdict's two
sends are left out; random predictions stand in for the training pass's.

Goals, in one run:
  - median epoch time of the last 20 epochs <= 1.25 x that of epochs 10-30;
  - peak RSS at epoch 120 <= 1.10 x peak RSS at epoch 30;
  - no pyplot figure open at the end.
Prints the time split: pictures (scores, counts and feeding included),
evaluation, sends; and the time the five pictures alone take to be drawn
and written (goal since issue 32: a third of the 340 ms they took when
each was drawn twice on a new figure).
"""
import contextlib
import io
import os
import resource
import statistics
import sys
import tempfile
import time

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import torch  # noqa: E402

from kolvek import Context  # noqa: E402
from kolvek.dashboard import _PYTORCH_LOOP, Dashboard  # noqa: E402

EPOCHS = 120
SAMPLES = 32
CLASSES = 4
NAMES = [str(c) for c in range(CLASSES)]


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def epoch(dash, widgets, loader, criterion, rng, split):
    t0 = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        val_loss, val_acc = dash.pytorch_test_loss("cpu", loader, criterion)
    t1 = time.perf_counter()

    labels = rng.integers(0, CLASSES, SAMPLES)
    predicted = rng.integers(0, CLASSES, SAMPLES)
    dash.loss.append(val_loss * 1.1)
    dash.val_loss.append(val_loss)
    values = {"accuracy": val_acc * 0.9, "val_accuracy": val_acc}.__getitem__
    dash._epoch_scores(labels, predicted, NAMES)
    dash._outcome_counts(labels, predicted, values)
    dash._history_plots(_PYTORCH_LOOP, widgets, values)
    t2 = time.perf_counter()

    dash._show_epoch(_PYTORCH_LOOP, widgets)
    t3 = time.perf_counter()

    split["evaluation"] += t1 - t0
    split["pictures"] += t2 - t1
    split["sends"] += t3 - t2
    return t3 - t0


def _timed_drawing(dash):
    """Times of the dashboard's picture calls (four history plots and the
    confusion matrix an epoch), kept in the returned list."""
    times = []

    def timed(method):
        def call(*args, **kwargs):
            t0 = time.perf_counter()
            try:
                return method(*args, **kwargs)
            finally:
                times.append(time.perf_counter() - t0)
        return call

    dash.metric_plots = timed(dash.metric_plots)
    dash.plot_confusion_matrix = timed(dash.plot_confusion_matrix)
    return times


def main():
    torch.set_num_threads(1)
    torch.manual_seed(0)
    if os.environ.get("KOLVEK_ENGINE") == "local":
        del os.environ["KOLVEK_ENGINE"]  # this measures the engine process
    net = torch.nn.Sequential(torch.nn.Conv2d(1, 4, 3), torch.nn.ReLU(),
                              torch.nn.Flatten(),
                              torch.nn.Linear(4 * 6 * 6, CLASSES))
    data = torch.utils.data.TensorDataset(
        torch.rand(SAMPLES, 1, 8, 8), torch.arange(SAMPLES) % CLASSES)
    loader = torch.utils.data.DataLoader(data, batch_size=8)
    criterion = torch.nn.CrossEntropyLoss()
    rng = np.random.default_rng(0)

    with tempfile.TemporaryDirectory() as workdir:
        os.chdir(workdir)
        ctx = Context()
        dash = Dashboard(net, ctx, ctx.model())
        drawing = _timed_drawing(dash)
        widgets = dash._metric_widgets()
        dash._stop_overfitting_border_animation()

        split = {"pictures": 0.0, "evaluation": 0.0, "sends": 0.0}
        times, rss = [], {}
        for n in range(1, EPOCHS + 1):
            times.append(epoch(dash, widgets, loader, criterion, rng, split))
            if n in (30, EPOCHS):
                rss[n] = peak_rss_mb()
        sync = getattr(ctx.socket.transport, "sync", None)
        if sync is not None:  # the engine has handled every send
            sync()
        ctx.close()
        os.chdir("/")

    early = statistics.median(times[9:30])
    late = statistics.median(times[-20:])
    open_figures = plt.get_fignums()
    total = sum(split.values())
    print(f"epochs: {EPOCHS}, mean {total / EPOCHS * 1000:.0f} ms per epoch")
    print("drawing and writing the five pictures: mean "
          f"{sum(drawing) / EPOCHS * 1000:.1f} ms per epoch, epochs 10-120 "
          f"{sum(drawing[45:]) / (EPOCHS - 9) * 1000:.1f} ms")
    print("time split: " + ", ".join(
        f"{k} {v / EPOCHS * 1000:.1f} ms ({100 * v / total:.0f}%)"
        for k, v in split.items()))
    time_ratio = late / early
    rss_ratio = rss[EPOCHS] / rss[30]
    print(f"median epoch: epochs 10-30 {early * 1000:.1f} ms, last 20 "
          f"{late * 1000:.1f} ms, ratio {time_ratio:.3f} (goal <= 1.25)")
    print(f"peak RSS: epoch 30 {rss[30]:.1f} MB, epoch {EPOCHS} "
          f"{rss[EPOCHS]:.1f} MB, ratio {rss_ratio:.3f} (goal <= 1.10)")
    print(f"open pyplot figures at the end: {len(open_figures)} (goal 0)")
    met = time_ratio <= 1.25 and rss_ratio <= 1.10 and not open_figures
    print("goals met" if met else "GOALS MISSED")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
