"""Support vector classification: deruzo_supportvec.svc_fit / svc_predict against numpy.

Fit: RBF (gamma = 1/d), C = 1, tol 1e-3, on n two-blob rows of d = 32 features (default
20,000), all cores. Beside it, a numpy float32 SMO (maximal violating pair, first order,
the whole kernel matrix cached) on 10,000 rows of the same data.
Predict: 200,000 rows through the fitted model; beside it numpy float32 kernel products
with the dual coefficients (exp of the squared distances, one GEMM per row block).
Dual objectives are float64, from the returned model.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/svm.py [n_fit n_predict n_numpy]
"""
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_supportvec as sv

F = np.float32


def addr(a):
    return a.ctypes.data


def blobs(n, d, seed):
    rng = np.random.default_rng(seed)
    x = np.concatenate([rng.normal(0, 1, (n // 2, d)), rng.normal(0.6, 1, (n - n // 2, d))]).astype(F)
    y = np.repeat([0.0, 1.0], [n // 2, n - n // 2]).astype(F)
    return x, y


def rbf32(a, b, gamma):
    d2 = (a * a).sum(1)[:, None] + (b * b).sum(1)[None, :] - 2 * (a @ b.T)
    return np.exp(-gamma * d2)


def dual_objective(coef, svs, gamma):
    """1/2 sum coef coef K - sum |coef| (the C-SVC dual, minimised), float64."""
    c = coef.astype(np.float64)
    s = svs.astype(np.float64)
    d2 = (s * s).sum(1)[:, None] + (s * s).sum(1)[None, :] - 2 * s @ s.T
    return 0.5 * c @ np.exp(-gamma * d2) @ c - np.abs(c).sum()


def numpy_smo(x, y, gamma, C=1.0, tol=1e-3, max_iter=200000):
    s = np.where(y > 0, 1.0, -1.0).astype(F)
    K = rbf32(x, x, F(gamma)).astype(F)
    n = len(y)
    alpha = np.zeros(n, F)
    g = -np.ones(n, F)  # gradient of 1/2 a'Qa - e'a
    it = 0
    for it in range(max_iter):
        f = -s * g
        up = ((s > 0) & (alpha < C)) | ((s < 0) & (alpha > 0))
        low = ((s > 0) & (alpha > 0)) | ((s < 0) & (alpha < C))
        i = np.flatnonzero(up)[np.argmax(f[up])]
        j = np.flatnonzero(low)[np.argmin(f[low])]
        if f[i] - f[j] < tol:
            break
        quad = max(K[i, i] + K[j, j] - 2 * K[i, j], 1e-12)
        step = (f[i] - f[j]) / quad
        step = min(step, C - alpha[i] if s[i] > 0 else alpha[i], alpha[j] if s[j] > 0 else C - alpha[j])
        alpha[i] += s[i] * step
        alpha[j] -= s[j] * step
        g += s * (K[:, i] * (s[i] * s[i] * step) - K[:, j] * (s[j] * s[j] * step))
    coef = alpha * s
    return coef, it


def main():
    n_fit = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    n_pred = int(sys.argv[2]) if len(sys.argv) > 2 else 200000
    n_np = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    d = 32
    gamma = 1.0 / d
    x, y = blobs(n_fit, d, 0)
    dual = np.zeros(n_fit, F)
    sup = np.zeros(n_fit, np.int32)
    svs = np.zeros((n_fit, d), F)
    info = np.zeros(5)
    t0 = time.perf_counter()
    ns = sv.svc_fit(addr(x), addr(y), addr(dual), addr(sup), addr(svs), addr(info),
                    [n_fit, d, 2, gamma, 1.0, 1e-3, -1, 1000, 3, 0.0])
    t_fit = time.perf_counter() - t0
    coef, svs = dual[:ns].copy(), svs[:ns].copy()
    print(f"svc_fit   deruzo  {n_fit} x {d}: {t_fit:8.3f} s, {ns} support vectors, {int(info[2])} inner steps, "
          f"dual objective {dual_objective(coef, svs, gamma):.6f}")

    xs, ys = blobs(n_np, d, 0)
    t0 = time.perf_counter()
    np_coef, iters = numpy_smo(xs, ys, gamma)
    t_np = time.perf_counter() - t0
    m = np_coef != 0
    print(f"svc_fit   numpy   {n_np} x {d}: {t_np:8.3f} s, {int(m.sum())} support vectors, {iters} steps, "
          f"dual objective {dual_objective(np_coef[m], xs[m], gamma):.6f}")
    dual2 = np.zeros(n_np, F)
    sup2 = np.zeros(n_np, np.int32)
    svs2 = np.zeros((n_np, d), F)
    t0 = time.perf_counter()
    ns2 = sv.svc_fit(addr(xs), addr(ys), addr(dual2), addr(sup2), addr(svs2), addr(info),
                     [n_np, d, 2, gamma, 1.0, 1e-3, -1, 1000, 3, 0.0])
    t_same = time.perf_counter() - t0
    print(f"svc_fit   deruzo  {n_np} x {d}: {t_same:8.3f} s, dual objective "
          f"{dual_objective(dual2[:ns2], svs2[:ns2], gamma):.6f}   numpy/deruzo {t_np / t_same:6.1f}x")

    q, qy = blobs(n_pred, d, 1)
    out = np.zeros(n_pred, F)
    params = [n_pred, d, ns, info[0], 0.0, 1.0, 2, gamma, 1, 1.0, 3, 0.0]
    times = []
    for _ in range(3):
        t0 = time.perf_counter()
        sv.svc_predict(addr(q), addr(coef), addr(svs), addr(out), params)
        times.append(time.perf_counter() - t0)
    t_pred = min(times)
    acc = float(np.mean(out == qy))

    def numpy_predict():
        res = np.empty(n_pred, F)
        for b in range(0, n_pred, 8192):
            res[b:b + 8192] = rbf32(q[b:b + 8192], svs, F(gamma)) @ coef + F(info[0])
        return np.where(res < 0, F(0), F(1))

    times = []
    for _ in range(3):
        t0 = time.perf_counter()
        lab = numpy_predict()
        times.append(time.perf_counter() - t0)
    t_np_pred = min(times)
    print(f"svc_predict deruzo {n_pred} rows: {t_pred:8.3f} s (accuracy {acc:.4f}); numpy float32 {t_np_pred:8.3f} s "
          f"(agreement {float(np.mean(lab == out)):.5f}); numpy/deruzo {t_np_pred / t_pred:6.2f}x")


if __name__ == "__main__":
    main()
