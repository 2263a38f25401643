"""Gaussian mixture: deruzo_gmix.gmm_fit ('random' start, tol 0, 50 EM iterations) on
100,000 x 16 rows with k = 8, and gmm_predict of 1,000,000 rows, each beside a numpy
float64 EM / predict (Cholesky, matrix products) doing the same work.

Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/gmm.py [n d k iters n_predict]
"""
import ctypes
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
import deruzo_gmix as gm  # noqa: E402
from gmix_reference import Model, blobs, e_step, em, random_start  # noqa: E402


def best_of(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def blas_threads(n):
    """Sets OpenBLAS's thread count (None: leave it); returns the previous count or None."""
    try:
        blas = ctypes.CDLL("libopenblas.so.0")
    except OSError:
        return None
    before = blas.openblas_get_num_threads()
    if n is not None:
        blas.openblas_set_num_threads(n)
    return before


def main():
    n, d, k, iters, n_pred = (int(a) for a in (sys.argv[1:] + ["100000", "16", "8", "50", "1000000"][len(sys.argv) - 1:]))
    x, _ = blobs(n, d, k, seed=1)
    m = Model(k, d)
    params = [n, d, k, "full", 0.0, 1e-6, iters, "random", 5]
    t_fit = best_of(lambda: gm.gmm_fit(m.fit_addrs(x), params), 2)
    # numpy with its default BLAS threads, then with one (the faster of the two on a busy host).
    default_threads = blas_threads(None)
    t_np_fit = best_of(lambda: em(x, random_start(n, k, 5), 1e-6, iters), 2)
    blas_threads(1)
    t_np_fit1 = best_of(lambda: em(x, random_start(n, k, 5), 1e-6, iters), 2)
    blas_threads(default_threads)
    print(f"gmm_fit {n} x {d}, k={k}, {iters} iterations: deruzo {t_fit:.3f} s, numpy {t_np_fit:.3f} s "
          f"(1 BLAS thread {t_np_fit1:.3f} s), ratio deruzo/numpy {t_fit / min(t_np_fit, t_np_fit1):.2f}")

    xp, _ = blobs(n_pred, d, k, seed=2)
    labels = np.empty(n_pred, np.int32)
    t_pred = best_of(lambda: gm.gmm_predict(m.addrs(xp, labels), m.params(n_pred)), 3)
    w, mu, prec, ld = (a.astype(np.float64) for a in (m.weights, m.means, m.precisions_chol, m.log_det_chol))
    t_np_pred = best_of(lambda: e_step(xp, w, mu, prec, ld)[0].argmax(1), 3)
    blas_threads(1)
    t_np_pred = min(t_np_pred, best_of(lambda: e_step(xp, w, mu, prec, ld)[0].argmax(1), 3))
    blas_threads(default_threads)
    agree = (labels == e_step(xp, w, mu, prec, ld)[0].argmax(1)).mean()
    print(f"gmm_predict {n_pred} x {d}, k={k}: deruzo {t_pred:.3f} s, numpy (faster BLAS setting) {t_np_pred:.3f} s, "
          f"ratio deruzo/numpy {t_pred / t_np_pred:.2f} (labels agreeing {agree:.6f})")


if __name__ == "__main__":
    main()
