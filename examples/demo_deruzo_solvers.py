"""deruzo_solvers: an elastic-net fit by coordinate descent (the figure to check is the
coefficient error against the true sparse weights and against a numpy least-squares fit)
and single linkage on three separated blobs (the figure: rows whose flat label matches their
blob)."""
import time

import numpy as np

import deruzo_solvers as ds


def addr(a):
    return a.ctypes.data


def main():
    rng = np.random.default_rng(8)
    n, p = 5000, 40
    X = rng.standard_normal((n, p)).astype(np.float32)
    w_true = np.zeros(p)
    w_true[:6] = [3.0, -2.0, 1.5, 1.0, -0.5, 0.25]
    y = (X @ w_true + 2.0 + 0.1 * rng.standard_normal(n)).astype(np.float32)
    coef, ic = np.zeros(p, np.float32), np.zeros(1, np.float32)
    t0 = time.perf_counter()
    sweeps = ds.cd_fit(addr(X), addr(y), addr(coef), addr(ic), [n, p, 1, 1000, 1e-3, 0.9, 1e-6, 0, 0, 1])
    took = time.perf_counter() - t0
    lstsq = np.linalg.lstsq(np.c_[X, np.ones(n)].astype(np.float64), y.astype(np.float64), rcond=None)[0]
    print(f"elastic net on {n} x {p} (alpha 1e-3, l1_ratio 0.9): {sweeps} sweeps in {took * 1000:.1f} ms; "
          f"max |coef - true| {np.abs(coef - w_true).max():.4f}, max |coef - numpy lstsq| "
          f"{np.abs(coef - lstsq[:p]).max():.4f}, intercept {ic[0]:.4f}; "
          f"{int(np.sum(coef == 0))} of {p - 6} noise coefficients exactly 0")
    pred = np.zeros(n, np.float32)
    xf = np.asfortranarray(X)
    ds.cd_predict(addr(xf), addr(coef), addr(pred), [n, p, float(ic[0])])
    print(f"  prediction RMSE {np.sqrt(np.mean((pred - y) ** 2)):.4f} (noise level 0.1)")

    centres = np.array([[0, 0, 0], [20, 0, 0], [0, 20, 0]], np.float32)
    truth = np.repeat(np.arange(3), 700)
    x = (centres[truth] + rng.standard_normal((len(truth), 3))).astype(np.float32)
    m = len(x)
    children, labels, meta = np.zeros(2 * m - 2, np.int32), np.zeros(m, np.int32), np.zeros(2, np.int32)
    t0 = time.perf_counter()
    ds.linkage_fit(addr(x), addr(children), addr(labels), addr(meta), [m, 3, 3, 1, 0])
    took = time.perf_counter() - t0
    agree = np.mean([np.mean(labels[truth == t] == np.bincount(labels[truth == t]).argmax()) for t in range(3)])
    print(f"single linkage of {m} rows into 3 clusters in {took * 1000:.0f} ms: cluster sizes "
          f"{np.bincount(labels).tolist()}, rows in their blob's cluster {agree:.3f}")


if __name__ == "__main__":
    main()
