"""GP regression prediction with return_std: deruzo_gausspred.gpr_predict against numpy.

n_train = n_star = 4,096, d = 8, ARD RBF kernel, all cores. numpy float64 peer: the kernel
by matrix products (squared distances of the length-scaled rows), the mean as K*^T alpha,
V = L^-1 K* by np.linalg.solve with L, and the variances k(x, x) - colsum(V^2).
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/gp_predict.py [n_train n_star d]
"""
import sys

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_gausspred as gp
from knn_predict import best_of


def numpy_predict(xtrain, xstar, ls, L, alpha):
    a = xtrain.astype(np.float64) / ls
    b = xstar.astype(np.float64) / ls
    d2 = (a * a).sum(1)[:, None] + (b * b).sum(1)[None, :] - 2.0 * (a @ b.T)
    ks = np.exp(-0.5 * np.maximum(d2, 0.0))
    mean = ks.T @ alpha
    v = np.linalg.solve(L, ks)
    var = 1.0 - (v * v).sum(0)
    return mean, np.sqrt(np.maximum(var, 0.0))


def main():
    args = [int(a) for a in sys.argv[1:]]
    n_train, n_star, d = (args + [4096, 4096, 8][len(args):])
    rng = np.random.default_rng(1)
    xtrain = rng.standard_normal((n_train, d)).astype(np.float32)
    xstar = rng.standard_normal((n_star, d)).astype(np.float32)
    ls = np.linspace(1.0, 3.0, d).astype(np.float32)
    # A fit made in numpy float64: K + 0.1 I, its factor and the dual coefficients.
    a = xtrain.astype(np.float64) / ls
    d2 = (a * a).sum(1)[:, None] + (a * a).sum(1)[None, :] - 2.0 * (a @ a.T)
    K = np.exp(-0.5 * np.maximum(d2, 0.0)) + 0.1 * np.eye(n_train)
    L64 = np.linalg.cholesky(K)
    y = np.sin(xtrain.sum(1))
    alpha64 = np.linalg.solve(K, y)
    L, alpha = L64.astype(np.float32), alpha64.astype(np.float32)

    kinds = np.array([2], np.int32)
    kparams = np.zeros(1, np.float32)
    ls_len = np.array([d], np.int32)
    mean, var, std = (np.zeros(n_star, np.float32) for _ in range(3))
    clamped = np.zeros(n_star, np.int32)
    addrs = [a_.ctypes.data for a_ in (xtrain, L, alpha, xstar, kinds, kparams, ls_len, ls, mean, var, std, clamped)]
    params = [n_train, d, n_star, 1, d, 1, 0]

    t_ours = best_of(lambda: gp.gpr_predict(addrs, params))
    t_np = best_of(lambda: numpy_predict(xtrain, xstar, ls.astype(np.float64), L64, alpha64))
    ref_mean, ref_std = numpy_predict(xtrain, xstar, ls.astype(np.float64), L64, alpha64)
    print(f"gpr_predict n_train={n_train} n_star={n_star} d={d} ARD RBF, return_std")
    print(f"  deruzo_gausspred: {t_ours * 1e3:8.1f} ms   numpy float64: {t_np * 1e3:8.1f} ms   "
          f"ratio numpy/deruzo = {t_np / t_ours:.2f}")
    print(f"  max |mean - numpy| = {np.abs(mean - ref_mean).max():.2e}, max |std - numpy| = "
          f"{np.abs(std - ref_std).max():.2e}")


if __name__ == "__main__":
    main()
