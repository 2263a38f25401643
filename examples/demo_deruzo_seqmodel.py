"""deruzo_seqmodel: the sequence and time-series module. Shown here: an LSTM classifier
fitted by `rnn_fit` on generated sequences (is the running sum positive?) with its held-out
accuracy from `rnn_predict`; a least-squares fit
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
    lstm(rng)
    M, D = 2048, 256
    x = (rng.normal(size=(M, D)) * 5 + 3).astype(np.float32)
    out = np.zeros_like(x)
    one, zero = np.ones(D, np.float32), np.zeros(D, np.float32)
    sm.layer_norm([x.ctypes.data, one.ctypes.data, zero.ctypes.data, out.ctypes.data, 0, 0, 0, 0], [M, D, 1, 1, 0],
                  [1e-5])
    print(f"  layer_norm of {M} x {D} rows: max |row mean| = {np.abs(out.mean(axis=1)).max():.2e}, "
          f"max |row variance - 1| = {np.abs(out.var(axis=1) - 1).max():.2e}")


def lstm(rng):
    T, H = 8, 16
    spec = [2, 1, H, 1, 2]
    X = rng.normal(size=(4000, T, 1)).astype(np.float32)
    y = (X[:, :, 0].sum(axis=1) > 0).astype(np.float32)
    Xtr, ytr, Xte, yte = X[:3000], y[:3000], X[3000:], y[3000:]
    P = sm.rnn_n_params(spec)
    params = rng.uniform(-0.3, 0.3, P).astype(np.float32)
    epochs, B = 20, 32
    steps = epochs * -(-3000 // B)
    lrs = np.full(steps, 0.01, np.float32)
    losses = np.zeros(steps, np.float32)
    t0 = time.perf_counter()
    sm.rnn_fit([Xtr.ctypes.data, ytr.ctypes.data, params.ctypes.data, losses.ctypes.data, lrs.ctypes.data],
               spec + [1, 3000, T, epochs, B, 1, 0, 1, 7, 0], [0.9, 0.999, 1e-8, 0.0, 0.0, 0.0])
    secs = time.perf_counter() - t0
    probs = np.zeros((1000, 2), np.float32)
    sm.rnn_predict([Xte.ctypes.data, params.ctypes.data, probs.ctypes.data, 0], spec + [1, 1000, T, 256, 0])
    acc = np.mean(probs.argmax(axis=1) == yte)
    print(f"  LSTM ({P} parameters) on 3000 sequences x {T} steps, {epochs} epochs of Adam in {secs:.2f} s: "
          f"loss {losses[:50].mean():.3f} -> {losses[-50:].mean():.3f}, held-out accuracy {acc:.3f}")


if __name__ == "__main__":
    main()
