"""deruzo_gausspred: Gaussian-process predictions from a fitted state.

The fit itself belongs to deruzo_gaussproc; here a fit is made in numpy float64 (the lower
factor L of K + noise I and the dual coefficients) and handed over as arrays, as a front end
hands over what the fit wrote."""
import time

import numpy as np

import deruzo_gausspred as gp

CONST, WHITE, RBF = 0, 1, 2


def addr(a):
    return a.ctypes.data


def rbf(a, b, ls):
    a, b = a / ls, b / ls
    return np.exp(-0.5 * ((a[:, None, :] - b[None, :, :]) ** 2).sum(-1))


def main():
    rng = np.random.default_rng(0)
    n, m, d = 400, 200, 2
    x = rng.uniform(-3, 3, (n, d)).astype(np.float32)
    f = lambda z: np.sin(z[:, 0]) * np.cos(0.5 * z[:, 1])  # noqa: E731
    y = (f(x) + 0.05 * rng.standard_normal(n)).astype(np.float32)
    xs = rng.uniform(-3, 3, (m, d)).astype(np.float32)
    ls = np.array([1.0, 1.5], np.float32)

    # Kernel 2.0 * RBF(ARD) + WHITE(0.01) in postfix order; the fit's state from numpy.
    kinds = np.array([CONST, RBF, 5, WHITE, 4], np.int32)
    kparams = np.array([2.0, 0, 0, 0.01, 0], np.float32)
    ls_len = np.array([0, 2, 0, 0, 0], np.int32)
    K = 2.0 * rbf(x.astype(float), x.astype(float), ls) + 0.01 * np.eye(n)
    L = np.linalg.cholesky(K)
    alpha = np.linalg.solve(K, y.astype(float))
    L32, a32 = L.astype(np.float32), alpha.astype(np.float32)

    mean, var, std = (np.zeros(m, np.float32) for _ in range(3))
    clamped = np.zeros(m, np.int32)
    t0 = time.perf_counter()
    gp.gpr_predict([addr(v) for v in (x, L32, a32, xs, kinds, kparams, ls_len, ls, mean, var, std, clamped)],
                   [n, d, m, len(kinds), 2, 1, 0])
    ms = (time.perf_counter() - t0) * 1e3
    ks = 2.0 * rbf(x.astype(float), xs.astype(float), ls)
    ref_mean = ks.T @ alpha
    ref_std = np.sqrt(np.maximum(2.01 - (np.linalg.solve(L, ks) ** 2).sum(0), 0))  # prior includes the noise
    print(f"regression: {m} query rows from {n} training rows in {ms:.1f} ms")
    print(f"  RMSE against the true function {np.sqrt(np.mean((mean - f(xs)) ** 2)):.3f}; "
          f"max |mean - numpy float64| {np.abs(mean - ref_mean).max():.1e}, "
          f"max |std - numpy| {np.abs(std - ref_std).max():.1e}")

    # One-vs-rest combination of three per-class probabilities.
    p = rng.random((3, 5))
    proba = np.zeros((5, 3))
    codes = np.zeros(5, np.int32)
    gp.gpc_ovr_combine([addr(proba), addr(codes)] + [addr(np.ascontiguousarray(c)) for c in p], [5])
    print(f"one-vs-rest: codes {codes.tolist()} (numpy argmax {np.argmax(p, 0).tolist()}), "
          f"rows sum to {proba.sum(1).round(12).tolist()}")


if __name__ == "__main__":
    main()
