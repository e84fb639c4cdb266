"""Time Predict_Board.pytorch_inference against a plain evaluation loop.

30 batches of 64 one-channel 28x28 samples through a small conv net.  The
plain loop is what any evaluation does: the model and the loss per batch
under no_grad.  The dashboard adds the ONNX export (once per call), the
model object's send with the shown sample and the io panel's picture and
nine texts per batch, sent to the in-process engine double.  Both run in
the same process with one thread, after a warm-up call each, best of a few
rounds.
"""
import os
import tempfile
import time

import torch

from kolvek import Context
from kolvek.predict_board import Predict_Board

BATCHES = 30
BATCH = 64
ROUNDS = 5
GOAL = 3.0


def make_net():
    torch.manual_seed(0)
    return torch.nn.Sequential(
        torch.nn.Conv2d(1, 8, 3), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
        torch.nn.Conv2d(8, 16, 3), torch.nn.ReLU(), torch.nn.Flatten(),
        torch.nn.Linear(16 * 11 * 11, 10))


def make_loader():
    gen = torch.Generator().manual_seed(0)
    x = torch.rand(BATCHES * BATCH, 1, 28, 28, generator=gen)
    y = torch.randint(0, 10, (BATCHES * BATCH,), generator=gen)
    return torch.utils.data.DataLoader(
        torch.utils.data.TensorDataset(x, y), batch_size=BATCH)


def plain_loop(model, loader, loss_criteria):
    model.eval()
    total = 0.0
    with torch.no_grad():
        for inputs, target in loader:
            output = model(inputs)
            total += loss_criteria(output, target).item()
    return total


def main():
    torch.set_num_threads(1)
    here = os.getcwd()
    # The export lands in the working directory.
    with tempfile.TemporaryDirectory(prefix="bench_predict_board_") as tmp:
        os.chdir(tmp)
        try:
            run()
        finally:
            os.chdir(here)


def run():
    net = make_net()
    loader = make_loader()
    loss = torch.nn.CrossEntropyLoss()
    ctx = Context("local")
    board = Predict_Board(net, ctx, ctx.model())
    table = {"class %d" % k: k for k in range(10)}

    def dashboard():
        board.pytorch_inference("cpu", loader, loss, table,
                                debug_data_index=5)
        del ctx.socket.transport.sends[:]

    plain_loop(net, loader, loss)
    dashboard()
    plain = board_time = float("inf")
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        plain_loop(net, loader, loss)
        plain = min(plain, time.perf_counter() - t0)
        t0 = time.perf_counter()
        dashboard()
        board_time = min(board_time, time.perf_counter() - t0)
    ctx.close()
    print("pytorch_inference, %d batches of %d x 1x28x28, one thread"
          % (BATCHES, BATCH))
    print("  plain evaluation loop   %8.1f ms" % (plain * 1e3))
    print("  pytorch_inference       %8.1f ms   ratio %.2fx (goal <= %gx)"
          % (board_time * 1e3, board_time / plain, GOAL))


if __name__ == "__main__":
    main()
