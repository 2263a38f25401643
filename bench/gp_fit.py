"""GP regression fit and likelihood gradient: deruzo_gaussproc.gpr_fit and gpr_lml_grad
against numpy.

n = 4,096, d = 8, ARD RBF + WHITE, all cores. numpy float64 peer of the fit: the kernel by
matrix products, np.linalg.cholesky, the two triangular solves (np.linalg.solve with L and
L^T), the log-determinant and the log marginal likelihood. Peer of the gradient (9 free
slots: 8 length scales and the noise): the fit, K^-1 from the factor, and
0.5 tr((a a^T - K^-1) dK/dtheta) per slot.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/gp_fit.py [n d]
"""
import sys

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_gaussproc as gp
from knn_predict import best_of


def numpy_fit(x, y, ls, noise):
    a = x.astype(np.float64) / ls
    d2 = (a * a).sum(1)[:, None] + (a * a).sum(1)[None, :] - 2.0 * (a @ a.T)
    K = np.exp(-0.5 * np.maximum(d2, 0.0)) + noise * np.eye(len(x))
    L = np.linalg.cholesky(K)
    dual = np.linalg.solve(L.T, np.linalg.solve(L, y))
    logdet = 2.0 * np.log(np.diag(L)).sum()
    return L, dual, -0.5 * (y @ dual) - 0.5 * logdet - 0.5 * len(x) * np.log(2 * np.pi)


def numpy_grad(x, y, ls, noise):
    n = len(x)
    a = x.astype(np.float64) / ls
    d2 = (a * a).sum(1)[:, None] + (a * a).sum(1)[None, :] - 2.0 * (a @ a.T)
    k_rbf = np.exp(-0.5 * np.maximum(d2, 0.0))
    L = np.linalg.cholesky(k_rbf + noise * np.eye(n))
    linv = np.linalg.solve(L, np.eye(n))
    kinv = linv.T @ linv
    alpha = kinv @ y
    inner = np.outer(alpha, alpha) - kinv
    grad = [0.5 * (inner * (k_rbf * (a[:, k, None] - a[None, :, k]) ** 2)).sum() for k in range(a.shape[1])]
    return np.array(grad + [0.5 * noise * np.trace(inner)])


def main():
    args = [int(a) for a in sys.argv[1:]]
    n, d = (args + [4096, 8][len(args):])
    rng = np.random.default_rng(2)
    x = rng.standard_normal((n, d)).astype(np.float32)
    y = np.sin(x.sum(1)).astype(np.float32)
    ls = np.linspace(1.0, 3.0, d).astype(np.float32)
    noise = 0.1
    kinds = np.array([2, 1, 4], np.int32)
    kparams = np.array([0, noise, 0], np.float32)
    ls_len = np.array([d, 0, 0], np.int32)
    L = np.zeros((n, n), np.float32)
    dual = np.zeros(n, np.float32)
    s = np.zeros(5)
    addrs = [v.ctypes.data for v in (x, y, kinds, kparams, ls_len, ls, L, dual, s)]
    params = [n, d, 3, d, 0.0]
    t_ours = best_of(lambda: gp.gpr_fit(addrs, params))
    y64 = y.astype(np.float64)
    t_np = best_of(lambda: numpy_fit(x, y64, ls.astype(np.float64), float(np.float32(noise))))
    _, ref_dual, ref_lml = numpy_fit(x, y64, ls.astype(np.float64), float(np.float32(noise)))
    print(f"gpr_fit n={n} d={d} ARD RBF + WHITE")
    print(f"  deruzo_gaussproc: {t_ours * 1e3:8.1f} ms   numpy float64: {t_np * 1e3:8.1f} ms   "
          f"ratio numpy/deruzo = {t_np / t_ours:.2f}")
    print(f"  lml {s[4]:.3f} (numpy {ref_lml:.3f}); max |dual - numpy| = {np.abs(dual - ref_dual).max():.2e}")
    del L
    free = np.array([1, 1, 0], np.int32)
    grad = np.zeros(d + 1)
    gs = np.zeros(2)
    gaddrs = [v.ctypes.data for v in (x, y, kinds, kparams, ls_len, ls, free, grad, gs)]
    t_ours = best_of(lambda: gp.gpr_lml_grad(gaddrs, params), reps=2)
    t_np = best_of(lambda: numpy_grad(x, y64, ls.astype(np.float64), float(np.float32(noise))), reps=2)
    ref = numpy_grad(x, y64, ls.astype(np.float64), float(np.float32(noise)))
    print(f"gpr_lml_grad n={n} d={d} ARD RBF + WHITE, {d + 1} free slots")
    print(f"  deruzo_gaussproc: {t_ours * 1e3:8.1f} ms   numpy float64: {t_np * 1e3:8.1f} ms   "
          f"ratio numpy/deruzo = {t_np / t_ours:.2f}")
    print(f"  max |grad - numpy| / max |numpy| = {np.abs(grad - ref).max() / np.abs(ref).max():.2e}")


if __name__ == "__main__":
    main()
