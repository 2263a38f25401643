"""deruzo_featurize imputer round and weighted draws beside numpy.

1. One imputer round on n x d float32 with 10% missing, every column a target: ops 53, 54,
   55, eigh (numpy, for both sides), 56, 57 per column. numpy: float64 masked means,
   X.T @ X of the centred training rows, the same evidence loop (at most 300 updates),
   the predictions.
2. Op 232 (after ops 230, 231): D weighted draws over N rows. numpy: rng.choice(N, D, p=w).
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/featurize_impute.py [n d N D]
(the full shapes are n = 200,000, d = 64, N = D = 10,000,000).
"""
import os
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

from featurize_program import cpu_model, program, run


def deruzo_round(x, miss):
    n, d = x.shape
    k = d - 1
    cells, end = {}, 0
    for name, size in [("X", n * d), ("M", n * d), ("mu", d), ("cnt", 1), ("stop", 1), ("G", d * d),
                       ("S", k * k), ("lam", k), ("V", k * k), ("w", k), ("coef", d), ("b0", 1), ("bounds", 2 * d)]:
        cells[name], end = end, end + size
    X, M, mu, cnt, stop, G, S, lam, V, w, coef, b0, bounds = cells.values()
    arena = np.zeros(end, np.float32)
    arena[X:X + n * d] = x.ravel()
    arena[M:M + n * d] = miss.astype(np.float32).ravel()
    arena[bounds:bounds + 2 * d] = np.tile([-np.inf, np.inf], d)
    for t in range(d):
        run(arena, program((53, d, X, n, d, M, t, mu, cnt, stop), (54, d * d, X, n, d, M, t, mu, G),
                           (55, 1, G, d, t, S, stop)))
        e, vec = np.linalg.eigh(arena[S:S + k * k].reshape(k, k).astype(np.float64))
        arena[lam:lam + k], arena[V:V + k * k] = e, vec.ravel()
        run(arena, program((56, 1, G, d, t, lam, V, mu, cnt, coef, b0, stop, w, 0, 0),
                           (57, n, X, 0, d, M, t, coef, b0, bounds, stop)))
    return arena[X:X + n * d].reshape(n, d)


def numpy_round(x, miss):
    x = x.astype(np.float64)
    n, d = x.shape
    for t in range(d):
        train = ~miss[:, t]
        preds = [j for j in range(d) if j != t]
        Xt = x[train]
        mu = Xt.mean(axis=0)
        Xc = Xt - mu
        G = Xc.T @ Xc
        S = G[np.ix_(preds, preds)]
        e, V = np.linalg.eigh(S)
        e = np.maximum(e, 0)
        wv = V.T @ G[preds, t]
        nf = train.sum()
        alpha, lam = 1.0 / (G[t, t] / nf + 2.0 ** -52), 1.0
        coef = np.zeros(len(preds))
        for it in range(301):
            new = V @ (wv / (lam / alpha + e))
            delta, coef = np.abs(new - coef).sum(), new
            if it == 300:
                break
            rss = G[t, t] - 2 * coef @ G[preds, t] + coef @ S @ coef
            gamma = (alpha * e / (lam + alpha * e)).sum()
            lam = (gamma + 2e-6) / (coef @ coef + 2e-6)
            alpha = (nf - gamma + 2e-6) / (max(rss, 0) + 2e-6)
            if it > 0 and delta < 1e-3:
                coef = V @ (wv / (lam / alpha + e))
                break
        b0 = mu[t] - mu[preds] @ coef
        x[~train, t] = b0 + x[~train][:, preds] @ coef
    return x


def deruzo_draws(w, D, key=2026):
    N = w.size
    B = -(-N // 2048)
    bw, cum = 2 + N, 2 + N + B
    out = cum + B
    arena = np.zeros(out + D, np.float32)
    arena[:2] = np.array([key, 0], np.uint32).view(np.float32)
    arena[2:2 + N] = w
    run(arena, program((230, B, 2, N, bw), (231, 1, bw, B, cum), (232, D, 2, N, bw, cum, B, 0, out)))
    return arena[out:].view(np.int32)


def timed(fn):
    t0 = time.perf_counter()
    r = fn()
    return time.perf_counter() - t0, r


def main():
    n, d, N, D = (int(v) for v in sys.argv[1:5]) if len(sys.argv) > 4 else (200_000, 64, 10_000_000, 10_000_000)
    print(f"CPU: {cpu_model()}, {os.cpu_count()} logical cores; load {os.getloadavg()}; "
          f"DERUZO_CPU_THREADS={os.environ.get('DERUZO_CPU_THREADS', 'unset')}")
    rng = np.random.default_rng(0)
    x = rng.standard_normal((n, d)).astype(np.float32)
    x[:, 0] += x[:, 1] - x[:, 2]
    miss = rng.random((n, d)) < 0.1
    x0 = np.where(miss, 0.0, x).astype(np.float32)
    td, got = timed(lambda: deruzo_round(x0, miss))
    tn, want = timed(lambda: numpy_round(x0, miss))
    err = np.abs(got[miss] - want[miss]).max()
    print(f"imputer round {n} x {d} (10% missing): deruzo {td:.3f} s, numpy float64 {tn:.3f} s, "
          f"ratio deruzo/numpy {td / tn:.2f}; largest difference of the filled entries {err:.2e}")

    w = rng.random(N).astype(np.float32)
    td, rows = timed(lambda: deruzo_draws(w, D))
    p = w.astype(np.float64)
    p /= p.sum()
    tn, _ = timed(lambda: np.random.default_rng(1).choice(N, D, p=p))
    print(f"weighted draws {D} over {N} rows: deruzo {td:.3f} s, numpy rng.choice(p=) {tn:.3f} s, "
          f"numpy/deruzo {tn / td:.2f}x; rows in range: {bool((rows >= 0).all() and (rows < N).all())}")


if __name__ == "__main__":
    main()
