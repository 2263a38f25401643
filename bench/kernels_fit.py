"""Kernel-method fits of deruzo_kernels against numpy float32, in the same run.

- kernel_ridge_fit, rbf, n = 16,000, d = 64; peer: the kernel by matrix products,
  np.linalg.cholesky and np.linalg.solve with the factor and its transpose.
- nystroem_fit, 1,000,000 x 64, 1,000 components; peer: Generator.choice without
  replacement, the basis kernel by matrix products, np.linalg.eigh and the normalization.
- rbf_sampler_fit and rbf_sampler_transform, 1,000,000 x 64 to 2,048 components; peer:
  Gaussian weights and uniform offsets from a Generator, X W + b and np.cos.
All cores. Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/kernels_fit.py [scale]
where scale (default 1) divides every row count, for a loaded machine.
"""
import os
import sys

import numpy as np

import deruzo_kernels as dk
from knn_predict import best_of

F = np.float32
RBF = 2


def a(v):
    return v.ctypes.data


def rbf32(A, B, gamma):
    d2 = (A * A).sum(1)[:, None] + (B * B).sum(1)[None, :] - F(2) * (A @ B.T)
    return np.exp(F(-gamma) * d2)


def numpy_krr(x, y, gamma, alpha):
    K = rbf32(x, x, gamma)
    K[np.diag_indices_from(K)] += F(alpha)
    L = np.linalg.cholesky(K)
    return np.linalg.solve(L.T, np.linalg.solve(L, y))


def numpy_nystroem(x, q, gamma, rng):
    basis = x[rng.choice(len(x), q, replace=False)]
    lam, U = np.linalg.eigh(rbf32(basis, basis, gamma))
    lam = np.maximum(np.abs(lam), F(1e-12))
    return (U / np.sqrt(lam)) @ U.T


def line(name, ours, peer, target):
    print(f"{name}\n  deruzo_kernels: {ours * 1e3:9.1f} ms   numpy float32: {peer * 1e3:9.1f} ms   "
          f"deruzo/numpy = {ours / peer:.2f} (target {target})")


def main():
    scale = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    print("load:", os.popen("uptime").read().strip())
    rng = np.random.default_rng(0)

    n, d, gamma, alpha = 16000 // scale, 64, 1.0 / 64, 1.0
    x = rng.standard_normal((n, d)).astype(F)
    y = np.sin(x[:, :4].sum(1)).astype(F)
    dual, scal = np.zeros(n, F), np.zeros(1)
    t_ours = best_of(lambda: dk.kernel_ridge_fit([a(x), a(y), a(dual), a(scal)], [n, d, 1, RBF, 3, gamma, 0, alpha]),
                     reps=2)
    t_np = best_of(lambda: numpy_krr(x, y, gamma, alpha), reps=2)
    line(f"kernel_ridge_fit rbf n={n} d={d}", t_ours, t_np, "within 3x")
    del x, y, dual

    n, q = 1000000 // scale, 1000
    x = rng.standard_normal((n, d)).astype(F)
    comp, idx = np.zeros((q, d), F), np.zeros(q, np.int32)
    norm, vals, vecs, sc = np.zeros((q, q), F), np.zeros(q, F), np.zeros((q, q), F), np.zeros(1)
    addrs = [a(v) for v in (x, comp, idx, norm, vals, vecs, sc)]
    t_ours = best_of(lambda: dk.nystroem_fit(addrs, [n, d, RBF, 3, gamma, 0, q, 7]), reps=1)
    t_np = best_of(lambda: numpy_nystroem(x, q, gamma, rng), reps=1)
    line(f"nystroem_fit n={n} d={d} components={q} ({int(sc[0])} Jacobi sweeps)", t_ours, t_np, "within 5x")

    # Both sides run in row blocks into one reused output: 1,000,000 x 2,048 float32 is 8 GiB.
    q, block = 2048, min(n, 125000)
    W, off, sc = np.zeros((d, q), F), np.zeros(q, F), np.zeros(2)
    z = np.zeros((block, q), F)

    def ours():
        dk.rbf_sampler_fit([a(W), a(off), a(sc)], [d, q, gamma, 7])
        for r in range(0, n, block):
            xb = x[r:r + block]
            dk.rbf_sampler_transform([a(W), a(off), a(xb), a(z)], [d, q, 0, 0, 0, sc[1], len(xb)])

    def peer():
        Wn = (np.sqrt(F(2 * gamma)) * rng.standard_normal((d, q), dtype=F)).astype(F)
        b = rng.uniform(0, 2 * np.pi, q).astype(F)
        s = F(np.sqrt(2.0 / q))
        for r in range(0, n, block):
            xb = x[r:r + block]
            out = z[:len(xb)]
            np.matmul(xb, Wn, out=out)
            out += b
            np.cos(out, out=out)
            out *= s

    t_ours = best_of(ours, reps=1)
    t_np = best_of(peer, reps=1)
    line(f"rbf_sampler_fit + transform n={n} d={d} components={q} (blocks of {block} rows)", t_ours, t_np,
         "no slower")

if __name__ == "__main__":
    main()
