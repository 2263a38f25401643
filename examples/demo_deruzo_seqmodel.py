"""deruzo_seqmodel: the sequence and time-series module. Shown here: a least-squares fit
trained by `optimizer_step` (Adam, bias-correction state kept in a three-float buffer) over
mini-batches drawn by `epoch_schedule`, and `layer_norm` on generated rows, with the figures
a user checks: the recovered weights, and row means 0 and variances 1."""
import time

import numpy as np

import deruzo_seqmodel as sm


def main():
    print("deruzo_seqmodel: numeric mode", sm.x_sequence_host_numeric_mode(), "| vendor", sm.x_sequence_host_vendor(),
          "| column", sm.x_sequence_host_column(), "| sabotage", sm.x_sequence_host_sabotage())
    rng = np.random.default_rng(0)
    n, d, epochs, bs = 4096, 16, 8, 128
    X = rng.normal(size=(n, d)).astype(np.float32)
    w_true = rng.normal(size=d).astype(np.float32)
    y = X @ w_true + np.float32(0.01) * rng.normal(size=n).astype(np.float32)
    nb = -(-n // bs)
    order = np.zeros(epochs * n, np.int32)
    batches = np.zeros(2 * epochs * nb, np.int32)
    sm.epoch_schedule([order.ctypes.data, batches.ctypes.data], [n, epochs, bs, 1, 7, 0])
    w = np.zeros(d, np.float32)
    g = np.zeros(d, np.float32)
    m1, m2, unused = np.zeros(d, np.float32), np.zeros(d, np.float32), np.zeros(d, np.float32)
    scalars = np.zeros(3, np.float32)
    t0 = time.perf_counter()
    for t, (start, length) in enumerate(batches.reshape(-1, 2), 1):
        rows = order[start:start + length]
        r = X[rows] @ w - y[rows]
        g[:] = X[rows].T @ r * np.float32(2 / length)
        sm.optimizer_step([w.ctypes.data, g.ctypes.data, m1.ctypes.data, m2.ctypes.data, unused.ctypes.data,
                           scalars.ctypes.data], [d, 1, 0, t, t - 1], [0.05, 0.9, 0.999, 1e-8, 0.0, 0.0])
    secs = time.perf_counter() - t0
    print(f"  Adam over {epochs} shuffled epochs ({len(batches) // 2} steps, {secs:.2f} s): "
          f"max |w - w_true| = {np.abs(w - w_true).max():.4f}, mse = {np.mean((X @ w - y) ** 2):.5f}")
    M, D = 2048, 256
    x = (rng.normal(size=(M, D)) * 5 + 3).astype(np.float32)
    out = np.zeros_like(x)
    one, zero = np.ones(D, np.float32), np.zeros(D, np.float32)
    sm.layer_norm([x.ctypes.data, one.ctypes.data, zero.ctypes.data, out.ctypes.data, 0, 0, 0, 0], [M, D, 1, 1, 0],
                  [1e-5])
    print(f"  layer_norm of {M} x {D} rows: max |row mean| = {np.abs(out.mean(axis=1)).max():.2e}, "
          f"max |row variance - 1| = {np.abs(out.var(axis=1) - 1).max():.2e}")


if __name__ == "__main__":
    main()
