"""deruzo_solvers: cd_fit (50 sweeps) on 100,000 x 200 rows (precomputed-Gram path) and
100,000 x 512 rows (residual path), and linkage_fit on 40,000 x 16 rows, each beside a numpy
peer doing the same algorithm in the same run (float32, vectorised per coordinate / per step).
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/solvers.py [n_rows n_link]
"""
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_solvers as ds


def deruzo_cd(X, y, sweeps, alpha=1e-3, l1_ratio=0.5):
    n, p = X.shape
    Xf = np.asfortranarray(X)
    coef, ic = np.zeros(p, np.float32), np.zeros(1, np.float32)
    t0 = time.perf_counter()
    it = ds.cd_fit(Xf.ctypes.data, y.ctypes.data, coef.ctypes.data, ic.ctypes.data,
                   [n, p, 1, sweeps, alpha, l1_ratio, -1.0, 0, 0])
    assert it == sweeps
    return time.perf_counter() - t0, coef


def numpy_cd(X, y, sweeps, gram, alpha=1e-3, l1_ratio=0.5):
    t0 = time.perf_counter()
    n, p = X.shape
    Xf = np.asfortranarray(X - X.mean(0))
    yc = (y - y.mean()).astype(np.float32)
    l1, l2 = np.float32(alpha * l1_ratio * n), np.float32(alpha * (1 - l1_ratio) * n)
    w = np.zeros(p, np.float32)
    if gram:
        G = Xf.T @ Xf
        q = Xf.T @ yc
        den = np.diag(G) + l2
        for _ in range(sweeps):
            for j in range(p):
                rho = q[j] + G[j, j] * w[j]
                new = np.sign(rho) * max(abs(rho) - l1, 0) / den[j]
                q -= G[:, j] * (new - w[j])
                w[j] = new
    else:
        den = (Xf * Xf).sum(0) + l2
        r = yc.copy()
        for _ in range(sweeps):
            for j in range(p):
                x = Xf[:, j]
                r += x * w[j]
                rho = x @ r
                w[j] = np.sign(rho) * max(abs(rho) - l1, 0) / den[j]
                r -= x * w[j]
    return time.perf_counter() - t0, w


def deruzo_link(x):
    n, d = x.shape
    ch, lab, meta = np.zeros(2 * n - 2, np.int32), np.zeros(n, np.int32), np.zeros(2, np.int32)
    t0 = time.perf_counter()
    ds.linkage_fit(x.ctypes.data, ch.ctypes.data, lab.ctypes.data, meta.ctypes.data, [n, d, 10, 0, 0])
    return time.perf_counter() - t0


def numpy_prim(x):
    t0 = time.perf_counter()
    n = len(x)
    sq = np.einsum("ij,ij->i", x, x)
    best = np.full(n, np.inf, np.float32)
    in_tree = np.zeros(n, bool)
    cur = 0
    in_tree[0] = True
    for _ in range(n - 1):
        d = np.maximum(sq + sq[cur] - np.float32(2) * (x @ x[cur]), 0)
        np.minimum(best, d, out=best)
        best[in_tree] = np.inf
        cur = int(np.argmin(best))
        in_tree[cur] = True
    return time.perf_counter() - t0


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    n_link = int(sys.argv[2]) if len(sys.argv) > 2 else 40_000
    rng = np.random.default_rng(0)
    for p, gram in ((200, True), (512, False)):
        X = rng.standard_normal((n, p)).astype(np.float32)
        y = (X[:, :10].sum(1) + 0.1 * rng.standard_normal(n)).astype(np.float32)
        td, cd = deruzo_cd(X, y, 50)
        tn, cn = numpy_cd(X, y, 50, gram)
        print(f"cd_fit {n} x {p} ({'Gram' if gram else 'residual'} path), 50 sweeps: deruzo {td:.3f} s, "
              f"numpy {tn:.3f} s, ratio numpy/deruzo {tn / td:.2f}; max |coef diff| {np.abs(cd - cn).max():.2e}")
    x = rng.standard_normal((n_link, 16)).astype(np.float32)
    td, tn = deruzo_link(x), numpy_prim(x)
    print(f"linkage_fit {n_link} x 16: deruzo {td:.3f} s, numpy Prim {tn:.3f} s, ratio numpy/deruzo {tn / td:.2f}")


if __name__ == "__main__":
    main()
