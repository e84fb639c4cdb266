"""What the training loops' per-epoch report costs next to the training.

Both loops run a Dashboard on the engine process, in a temporary working
directory, with torch at one thread.

Keras: 8,192 samples of 16x16x1, 3 classes, batch 32, a tiny CNN, 5 epochs
of `keras_training`; the bare `fit` epochs (same model and arguments) run
before and after it.  Goal: median `keras_training` epoch <= 3 x median
bare epoch.

PyTorch: 16,384 samples of 16x16x1, batch 32, 5 epochs of `pytorch_train`
against the same training pass written plainly plus five
`pytorch_test_loss` calls (the pass and the evaluations run before and
after it).  Goal: `pytorch_train` <= 4 x that.

The libraries the loops load on first use (scikit-learn, matplotlib's
figures, the ONNX exporter) are loaded by a small warm-up run first; its
time is printed apart, as it is paid once per process.
"""
import contextlib
import copy
import io
import os
import statistics
import sys
import tempfile
import time

import matplotlib
matplotlib.use("Agg")
import numpy as np  # noqa: E402
import torch  # noqa: E402

from kolvek import Context  # noqa: E402
from kolvek.dashboard import Dashboard  # noqa: E402

EPOCHS = 5
CLASSES = ["a", "b", "c"]
BATCH = 32
KERAS_SAMPLES = 8192
TORCH_SAMPLES = 16384
TEST_SAMPLES = 2048
BARE_EPOCHS = 5  # before, and again after


def images(rng, samples):
    """Noise with a class-dependent brightness, so accuracy moves."""
    labels = np.arange(samples) % len(CLASSES)
    pictures = rng.uniform(0, 1, (samples, 16, 16, 1)).astype(np.float32)
    pictures += labels[:, None, None, None] * 0.2
    return pictures, labels


def bench_keras(ctx, rng):
    import keras

    keras.utils.set_random_seed(0)
    net = keras.Sequential([
        keras.Input((16, 16, 1)),
        keras.layers.Conv2D(4, 3, activation="relu"),
        keras.layers.MaxPooling2D(2),
        keras.layers.Flatten(),
        keras.layers.Dense(len(CLASSES), activation="softmax")])
    net.compile("adam", "sparse_categorical_crossentropy",
                metrics=["accuracy"])
    data, labels = images(rng, KERAS_SAMPLES)
    fit_args = dict(batch_size=BATCH, verbose=0, validation_split=0.2,
                    shuffle=True)

    def bare_epochs():
        times = []
        for _ in range(BARE_EPOCHS):
            t0 = time.perf_counter()
            net.fit(data, labels, **fit_args)
            times.append(time.perf_counter() - t0)
        return times

    net.fit(data, labels, **fit_args)  # build and trace outside the timing
    bare = bare_epochs()

    # Epoch boundaries: each fit starts an epoch; the last ends on return.
    starts = []
    fit = net.fit

    def timed_fit(*args, **kwargs):
        starts.append(time.perf_counter())
        return fit(*args, **kwargs)

    net.fit = timed_fit
    dash = Dashboard(net, ctx, ctx.model())
    dash.keras_training(data, labels, CLASSES, batch_size=BATCH,
                        epochs=EPOCHS, verbose=0)
    end = time.perf_counter()
    del net.fit
    loop = [b - a for a, b in zip(starts, starts[1:] + [end])]

    bare += bare_epochs()
    ratio = statistics.median(loop) / statistics.median(bare)
    print(f"keras: median bare fit epoch {statistics.median(bare):.3f} s, "
          f"median keras_training epoch {statistics.median(loop):.3f} s "
          f"(epochs {', '.join(f'{t:.2f}' for t in loop)}), "
          f"ratio {ratio:.2f} (goal <= 3)")
    return ratio <= 3


def bench_pytorch(ctx, rng):
    torch.manual_seed(0)
    net = torch.nn.Sequential(
        torch.nn.Conv2d(1, 4, 3), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
        torch.nn.Flatten(), torch.nn.Linear(4 * 7 * 7, len(CLASSES)))
    start_state = copy.deepcopy(net.state_dict())
    data, labels = images(rng, TORCH_SAMPLES)
    x = torch.from_numpy(data.transpose(0, 3, 1, 2).copy())
    y = torch.from_numpy(labels)
    train = torch.utils.data.DataLoader(
        torch.utils.data.TensorDataset(x, y), batch_size=BATCH)
    test = torch.utils.data.DataLoader(
        torch.utils.data.TensorDataset(x[:TEST_SAMPLES], y[:TEST_SAMPLES]),
        batch_size=BATCH)
    criterion = torch.nn.CrossEntropyLoss()
    dash = Dashboard(net, ctx, ctx.model())

    def plain():
        """The training pass as a user writes it, then five evaluations."""
        net.load_state_dict(start_state)
        optimizer = torch.optim.SGD(net.parameters(), lr=0.05)
        t0 = time.perf_counter()
        net.train()
        for inputs, target in train:
            optimizer.zero_grad()
            loss = criterion(net(inputs), target)
            loss.backward()
            optimizer.step()
        for _ in range(EPOCHS):
            dash.pytorch_test_loss("cpu", test, criterion)
        return time.perf_counter() - t0

    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        t0 = time.perf_counter()
        warm = torch.utils.data.DataLoader(
            torch.utils.data.TensorDataset(x[:64], y[:64]), batch_size=BATCH)
        dash.pytorch_train("cpu", warm, torch.optim.SGD(net.parameters()),
                           1, criterion, warm, CLASSES)
        warm_up = time.perf_counter() - t0
        before = plain()
        net.load_state_dict(start_state)
        optimizer = torch.optim.SGD(net.parameters(), lr=0.05)
        t0 = time.perf_counter()
        dash.pytorch_train("cpu", train, optimizer, EPOCHS, criterion, test,
                           CLASSES)
        loop = time.perf_counter() - t0
        after = plain()
    print(f"pytorch: warm-up call on 64 samples, libraries loading: "
          f"{warm_up:.3f} s")
    base = (before + after) / 2
    ratio = loop / base
    print(f"pytorch: plain pass + {EPOCHS} evaluations {base:.3f} s "
          f"({before:.3f} s before, {after:.3f} s after), pytorch_train "
          f"{loop:.3f} s, ratio {ratio:.2f} (goal <= 4)")
    return ratio <= 4


def main():
    torch.set_num_threads(1)
    if os.environ.get("KOLVEK_ENGINE") == "local":
        del os.environ["KOLVEK_ENGINE"]  # this measures the engine process
    rng = np.random.default_rng(0)
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as workdir:
        os.chdir(workdir)
        ctx = Context()
        try:
            met = bench_pytorch(ctx, rng)
            met = bench_keras(ctx, rng) and met
            sync = getattr(ctx.socket.transport, "sync", None)
            if sync is not None:  # the engine has handled every send
                sync()
        finally:
            ctx.close()
            os.chdir(here)
    print("goals met" if met else "GOALS MISSED")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
