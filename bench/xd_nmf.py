"""deruzo_factorize NMF and implicit ALS beside numpy in the same run (all cores unless
DERUZO_CPU_THREADS says otherwise). Prints both times and numpy's time / ours (above 1:
ours is faster).

    PYTHONPATH=build/python /usr/bin/python3 bench/xd_nmf.py [--scale S] [nmf] [als]

nmf: β = 2 multiplicative updates on 20,000 × 5,000, k = 64, 200 iterations, tol 0, beside
a numpy float32 loop of the same formula. als: direct ALS on 20,000 × 10,000 with 1 %
observed, k = 32, 5 iterations, beside numpy per-row solves of the same normal equations.
--scale multiplies the row counts (and the NMF columns). numpy's per-row solves are tiny BLAS
calls, fastest single-threaded: run the als case with OPENBLAS_NUM_THREADS=1.
"""
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_factorize as fz
from xd_factor import A, report, run

F = np.float32
EPS = F(2.0**-23)


def nmf(scale, rng):
    n, m, k, iters = int(20000 * scale), int(5000 * scale), 64, 200
    x = rng.uniform(0, 1, (n, m)).astype(F)
    w0 = rng.uniform(0.1, 1, (n, k)).astype(F)
    h0 = rng.uniform(0.1, 1, (k, m)).astype(F)
    w, h = w0.copy(), h0.copy()
    t = time.perf_counter()
    fz.x_decomp_nmf_solve(A(x), A(w), A(h), [n, m, k, 1, 1, iters, 0, 0], [2.0, 0.0, 0, 0, 0, 0])
    ours = time.perf_counter() - t
    w, h = w0.copy(), h0.copy()
    t = time.perf_counter()
    for _ in range(iters):
        d = w @ (h @ h.T)
        w *= (x @ h.T) / np.where(d != 0, d, EPS)
        d = (w.T @ w) @ h
        h *= (w.T @ x) / np.where(d != 0, d, EPS)
    report(f"nmf beta=2 {n}x{m} k={k} x{iters}", ours, time.perf_counter() - t)


def als_rows_numpy(r, y, reg):
    g = y.T @ y + reg * np.eye(y.shape[1], dtype=F)
    out = np.zeros((r.shape[0], y.shape[1]), F)
    for u in range(r.shape[0]):
        idx = np.flatnonzero(r[u])
        c = r[u, idx]
        yo = y[idx]
        a = g + (yo.T * (np.abs(c) - 1)) @ yo
        out[u] = np.linalg.solve(a, (np.maximum(c, 0)[:, None] * yo).sum(0))
    return out


def als(scale, rng):
    m, n, k, iters = int(20000 * scale), int(10000 * scale), 32, 5
    r = np.zeros((m, n), F)
    seen = rng.random((m, n), dtype=F) < 0.01
    r[seen] = rng.integers(1, 6, seen.sum()).astype(F)
    u0 = (rng.standard_normal((m, k)) / 10).astype(F)
    v0 = (rng.standard_normal((n, k)) / 10).astype(F)
    u, v, loss = u0.copy(), v0.copy(), np.zeros(1)
    t = time.perf_counter()
    fz.x_decomp_als_fit(A(r), A(u), A(v), A(loss), [m, n, k, iters, 0, 3, 0], [0.1])
    ours = time.perf_counter() - t
    rt = np.ascontiguousarray(r.T)
    uu, vv = u0.copy(), v0.copy()
    t = time.perf_counter()
    for _ in range(iters):
        uu = als_rows_numpy(r, vv, F(0.1))
        vv = als_rows_numpy(rt, uu, F(0.1))
    report(f"als direct {m}x{n} 1% k={k} x{iters}", ours, time.perf_counter() - t)
    print(f"  largest factor difference to numpy: {np.abs(u - uu).max():.1e}", flush=True)


def main():
    run({"nmf": nmf, "als": als})


if __name__ == "__main__":
    main()
