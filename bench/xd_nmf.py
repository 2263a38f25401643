"""deruzo_factorize NMF and implicit ALS beside numpy in the same run (all cores unless
DERUZO_CPU_THREADS says otherwise). Prints both times and numpy's time / ours (above 1:
ours is faster).

    PYTHONPATH=build/python /usr/bin/python3 bench/xd_nmf.py [--scale S] [nmf] [als] [nmf_sklearn]

nmf: β = 2 multiplicative updates on 20,000 × 5,000, k = 64, 200 iterations, tol 0, beside
a numpy float32 loop of the same formula. als: direct ALS on 20,000 × 10,000 with 1 %
observed, k = 32, 5 iterations, beside numpy per-row solves of the same normal equations.
nmf_sklearn: β = 2 multiplicative updates on 10,000 × 2,000, k = 32, 100 iterations beside
scikit-learn's NMF(solver="mu") from the same start, median of three runs taken in turn;
prints ours / scikit-learn's (below 1: ours is faster), the CPU and the load.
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


def nmf_sklearn(scale, rng):
    import statistics
    import warnings
    from sklearn.decomposition import NMF
    from peer_report import peer_report

    n, m, k, iters = int(10000 * scale), int(2000 * scale), 32, 100
    x = rng.uniform(0, 1, (n, m)).astype(F)
    w0 = rng.uniform(0.1, 1, (n, k)).astype(F)
    h0 = rng.uniform(0.1, 1, (k, m)).astype(F)

    def ours():
        w, h = w0.copy(), h0.copy()
        t = time.perf_counter()
        fz.x_decomp_nmf_solve(A(x), A(w), A(h), [n, m, k, 1, 1, iters, 0, 0], [2.0, 0.0, 0, 0, 0, 0])
        return time.perf_counter() - t

    def peer():
        est = NMF(n_components=k, solver="mu", init="custom", max_iter=iters, tol=0.0)
        t = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # no convergence at tol 0
            est.fit_transform(x, W=w0.copy(), H=h0.copy())
        return time.perf_counter() - t

    ours(), peer()  # warm: pages, thread pools
    runs = [(ours(), peer()) for _ in range(3)]
    o, p = statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs)
    with open("/proc/cpuinfo") as f:
        cpu = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "?")
    print(f"nmf mu beta=2 {n}x{m} k={k} x{iters}: ours {o:.3f} s  scikit-learn {p:.3f} s  "
          f"ours/scikit-learn {o / p:.2f}  ({cpu})", flush=True)
    print(peer_report(), flush=True)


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
    run({"nmf": nmf, "als": als, "nmf_sklearn": nmf_sklearn})


if __name__ == "__main__":
    main()
