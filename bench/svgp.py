"""Sparse variational GP: deruzo_proximity.xn_svgp_fit_ff and xn_svgp_predict against numpy.

Default n = 200,000 rows, m = 1,000 inducing points, d = 16, then 200,000 test rows; all
cores. numpy float64 peer of the fit: the RBF kernels by expanded distances, K_xu.T @ K_xu,
np.linalg.cholesky of A and B, triangular solves (np.linalg.solve with the factors), C, μ,
the factor of S and the collapsed bound. Peer of the prediction: K*u @ α and the row sums of
(K*u @ C) * K*u. The float-float Gram path is timed on a second fit whose float32 Gram is
not trusted (a repeated inducing point without jitter and a large noise).
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/svgp.py [n m d nt]
"""
import math
import os
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_proximity as xp


def addr(a):
    return a.ctypes.data


def rbf(x, z, gamma, amp):
    x, z = x.astype(np.float64), z.astype(np.float64)
    d2 = (x * x).sum(1)[:, None] + (z * z).sum(1)[None, :] - 2.0 * (x @ z.T)
    return amp * np.exp(-gamma * np.maximum(d2, 0.0))


def numpy_fit(x, z, y, gamma, amp, s2, eps):
    Kuu, Kxu = rbf(z, z, gamma, amp), rbf(x, z, gamma, amp)
    m, n = len(z), len(x)
    A = Kuu + eps * np.eye(m)
    G = Kxu.T @ Kxu
    b = Kxu.T @ y
    B = A + G / s2
    LA, LB = np.linalg.cholesky(A), np.linalg.cholesky(B)
    I = np.eye(m)
    Ai = np.linalg.solve(LA.T, np.linalg.solve(LA, I))
    Bi = np.linalg.solve(LB.T, np.linalg.solve(LB, I))
    alpha = Bi @ b / s2
    LS = np.linalg.cholesky(A @ Bi @ A)
    bound = -0.5 * (n * math.log(2 * math.pi) + n * math.log(s2) + 2 * np.log(np.diag(LB)).sum()
                    - 2 * np.log(np.diag(LA)).sum() + y @ y / s2 - b @ Bi @ b / s2**2
                    + (n * amp - np.trace(Ai @ G)) / s2)
    return alpha, Ai - Bi, A @ alpha, LS, bound


def fit(x, z, y, gamma, amp, s2, eps):
    m = len(z)
    out = [np.zeros(m, np.float32), np.zeros((m, m), np.float32), np.zeros(m, np.float32),
           np.zeros((m, m), np.float32), np.zeros(2, np.float32)]
    t0 = time.perf_counter()
    xp.xn_svgp_fit_ff([addr(x), addr(z), addr(y)] + [addr(o) for o in out], [len(x), m, x.shape[1]],
                      [gamma, amp, s2, eps, amp])
    return time.perf_counter() - t0, out


def main():
    args = [int(a) for a in sys.argv[1:]]
    n, m, d, nt = (args + [200000, 1000, 16, 200000][len(args):])
    rng = np.random.default_rng(1)
    x = rng.uniform(-1, 1, (n, d)).astype(np.float32)
    y = (np.sin(3 * x[:, 0]) + x[:, 1] * x[:, 2] + 0.1 * rng.standard_normal(n)).astype(np.float32)
    z = x[rng.choice(n, m, replace=False)].copy()
    xt = rng.uniform(-1, 1, (nt, d)).astype(np.float32)
    gamma, amp, s2, eps = 0.5 / d, 1.0, 0.01, 1e-3
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    print(f"cpu: {cpu}, {os.cpu_count()} logical; n = {n}, m = {m}, d = {d}, nt = {nt}")
    print("load:", os.popen("uptime").read().strip())

    t_fit, (alpha, C, mu, S, bound) = fit(x, z, y, gamma, amp, s2, eps)
    t0 = time.perf_counter()
    a64, C64, mu64, LS64, b64 = numpy_fit(x, z, y.astype(np.float64), gamma, amp, s2, eps)
    t_np_fit = time.perf_counter() - t0
    print(f"fit: deruzo {t_fit:.2f} s, numpy float64 {t_np_fit:.2f} s, ratio {t_fit / t_np_fit:.2f}x; "
          f"status {bound[1]:.0f}, bound {bound[0]:.6g} vs {b64:.6g}, "
          f"max |alpha - numpy| / max |alpha| {np.abs(alpha - a64).max() / np.abs(a64).max():.1e}")

    mean, var = np.zeros(nt, np.float32), np.zeros(nt, np.float32)
    t0 = time.perf_counter()
    xp.xn_svgp_predict([addr(xt), addr(z), addr(alpha), addr(C), addr(mean), addr(var)], [nt, m, d],
                       [gamma, amp, amp])
    t_pred = time.perf_counter() - t0
    t0 = time.perf_counter()
    K = rbf(xt, z, gamma, amp)
    a, Cd = alpha.astype(np.float64), C.astype(np.float64)
    mean64 = K @ a
    var64 = amp - ((K @ Cd) * K).sum(1)
    t_np_pred = time.perf_counter() - t0
    print(f"predict: deruzo {t_pred:.2f} s, numpy float64 {t_np_pred:.2f} s, ratio {t_pred / t_np_pred:.2f}x; "
          f"max mean error {np.abs(mean - mean64).max():.1e}, max variance error {np.abs(var - var64).max():.1e}")

    # A repeated inducing point, no jitter and a large noise: the float32 Gram is not trusted.
    z2 = z.copy()
    z2[1] = z2[0]
    t_ff, out = fit(x, z2, y, gamma, amp, 1e4, 0.0)
    print(f"float-float Gram path: fit {t_ff:.2f} s against {t_fit:.2f} s with the float32 Gram")
    print("load:", os.popen("uptime").read().strip())


if __name__ == "__main__":
    main()
