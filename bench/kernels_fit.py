"""Kernel-method fits of deruzo_kernels beside the library a user would call, in the same run.

Rows (quick shapes by default, the issue's shapes with --full):
- kernel_ridge_fit + kernel_ridge_predict, rbf, fit n x 64, predict 1.25 n rows (n = 16,000 full,
  4,000 quick); peer: scikit-learn KernelRidge fit + predict on float32 (its kernel, then LAPACK
  sposv, a float32 Cholesky).
- The Cholesky alone: deruzo_gaussproc.cholesky_factor of the ridged n x n rbf kernel matrix
  (n = 16,000 full, 4,000 quick); peer: scipy.linalg.cho_factor (LAPACK spotrf, float32).
- rbf_sampler_fit + rbf_sampler_transform, m x 64 -> 1,024 (m = 100,000 full, 25,000 quick);
  peer: scikit-learn RBFSampler fit + transform on float32.
- nystroem_fit, m x 64, 1,000 components (m = 1,000,000 full, 250,000 quick); peer: numpy
  (Generator.choice without replacement, the basis kernel by products, np.linalg.eigh).
All cores on both sides; each figure is the best of a few runs, with the machine's load.
Run: PYTHONPATH=build/python /usr/bin/python3 bench/kernels_fit.py [--full]
"""
import os
import sys

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np
import scipy.linalg
from sklearn.kernel_approximation import RBFSampler
from sklearn.kernel_ridge import KernelRidge

import deruzo_gaussproc as gp
import deruzo_kernels as dk
from knn_predict import best_of

F = np.float32
RBF = 2


def a(v):
    return v.ctypes.data


def load():
    return os.popen("uptime").read().strip().split("load average:")[-1].strip()


def rbf32(A, B, gamma):
    d2 = (A * A).sum(1)[:, None] + (B * B).sum(1)[None, :] - F(2) * (A @ B.T)
    return np.exp(F(-gamma) * d2)


def numpy_nystroem(x, q, gamma, rng):
    basis = x[rng.choice(len(x), q, replace=False)]
    lam, U = np.linalg.eigh(rbf32(basis, basis, gamma))
    lam = np.maximum(np.abs(lam), F(1e-12))
    return (U / np.sqrt(lam)) @ U.T


def line(name, ours, peer, peer_name):
    print(f"{name}\n  deruzo: {ours * 1e3:9.1f} ms   {peer_name}: {peer * 1e3:9.1f} ms   "
          f"deruzo/peer = {ours / peer:.2f}   (load {load()})", flush=True)


def kernel_ridge(n, rng):
    d, gamma, alpha = 64, 1.0 / 64, 1.0
    x = rng.standard_normal((n, d)).astype(F)
    y = np.sin(x[:, :4].sum(1)).astype(F)
    q = n + n // 4
    xq = rng.standard_normal((q, d)).astype(F)
    dual, scal, pred = np.zeros(n, F), np.zeros(1), np.zeros(q, F)

    def ours():
        dk.kernel_ridge_fit([a(x), a(y), a(dual), a(scal)], [n, d, 1, RBF, 3, gamma, 0, alpha])
        dk.kernel_ridge_predict([a(x), a(dual), a(xq), a(pred)], [n, d, 1, RBF, 3, gamma, 0, alpha, 0, q])

    def peer():
        KernelRidge(alpha=alpha, kernel="rbf", gamma=gamma).fit(x, y).predict(xq)

    line(f"kernel_ridge_fit + predict rbf, fit {n} x {d}, predict {q}", best_of(ours, reps=2),
         best_of(peer, reps=2), "scikit-learn KernelRidge")


def cholesky(n, rng):
    x = rng.standard_normal((n, 64)).astype(F)
    K = rbf32(x, x, 1.0 / 64)
    K = (K + K.T) * F(0.5)  # exactly symmetric, as the matrix check asks
    K[np.diag_indices_from(K)] += F(1.0)
    L, scal = np.zeros((n, n), F), np.zeros(5)
    t_ours = best_of(lambda: gp.cholesky_factor([a(K), a(L), a(scal)], [n, 0.0]), reps=2)
    t_peer = best_of(lambda: scipy.linalg.cho_factor(K, lower=True, check_finite=False), reps=2)
    line(f"Cholesky of the ridged rbf kernel, n = {n} ({n ** 3 / 3 / t_ours / 1e9:.0f} GFLOP/s)", t_ours, t_peer,
         "SciPy cho_factor (spotrf)")


def rbf_sampler(m, rng):
    d, q, gamma = 64, 1024, 1.0 / 64
    x = rng.standard_normal((m, d)).astype(F)
    W, off, sc, z = np.zeros((d, q), F), np.zeros(q, F), np.zeros(2), np.zeros((m, q), F)

    def ours():
        dk.rbf_sampler_fit([a(W), a(off), a(sc)], [d, q, gamma, 7])
        dk.rbf_sampler_transform([a(W), a(off), a(x), a(z)], [d, q, 0, 0, 0, sc[1], m])

    def peer():
        RBFSampler(gamma=gamma, n_components=q, random_state=7).fit(x).transform(x)

    line(f"rbf_sampler_fit + transform {m} x {d} -> {q}", best_of(ours), best_of(peer), "scikit-learn RBFSampler")


def nystroem(m, rng):
    d, q, gamma = 64, 1000, 1.0 / 64
    x = rng.standard_normal((m, d)).astype(F)
    comp, idx = np.zeros((q, d), F), np.zeros(q, np.int32)
    norm, vals, vecs, sc = np.zeros((q, q), F), np.zeros(q, F), np.zeros((q, q), F), np.zeros(1)
    addrs = [a(v) for v in (x, comp, idx, norm, vals, vecs, sc)]
    t_ours = best_of(lambda: dk.nystroem_fit(addrs, [m, d, RBF, 3, gamma, 0, q, 7]), reps=1)
    t_peer = best_of(lambda: numpy_nystroem(x, q, gamma, rng), reps=1)
    line(f"nystroem_fit {m} x {d}, {q} components ({int(sc[0])} Jacobi sweeps)", t_ours, t_peer, "numpy float32")


def main():
    full = "--full" in sys.argv[1:]
    rng = np.random.default_rng(0)
    print("shapes:", "full" if full else "quick (--full for the issue's shapes)")
    kernel_ridge(16000 if full else 4000, rng)
    cholesky(16000 if full else 4000, rng)
    rbf_sampler(100000 if full else 25000, rng)
    nystroem(1000000 if full else 250000, rng)


if __name__ == "__main__":
    main()
