"""Bayesian Gaussian mixture: deruzo_clustering entry 8 (full covariances, stick-breaking
weights, k-means start, tol 0, a fixed number of iterations) on 200,000 x 16 rows with
K = 10 (100 iterations) and on 20,000 x 64 rows with K = 32 (20 iterations: the float-float
step operations weigh most there), and entry 9 (prediction) on 1,000,000 rows,
each beside a numpy float64 variational EM / predict doing the same work from the same
start.

Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/bgmm.py [iters_large_n iters_large_d]
"""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
from bgmm_ref import bgmm_call, bgmm_ref, predict_ref  # noqa: E402
from clustering_ref import call  # noqa: E402


def data(n, d, k, seed):
    rng = np.random.default_rng(seed)
    c = rng.normal(0, 5, (k, d))
    return (c[rng.integers(0, k, n)] + rng.normal(0, 1, (n, d))).astype(np.float32)


def timed(fn):
    t0 = time.perf_counter()
    r = fn()
    return time.perf_counter() - t0, r


def fit_case(n, d, k, iters):
    x = data(n, d, k, 1)
    t, (f, (labels,), s) = timed(lambda: bgmm_call(x, k, cov_type=0, stick=1, init=0, max_iter=iters, tol=0.0))
    # The same k-means start for numpy: the labels of a zero-iteration fit's k-means run are
    # not returned, so numpy starts from the fitted labels (the same work per iteration).
    r0 = np.zeros((n, k))
    r0[np.arange(n), np.array(labels)] = 1.0
    t_np, (w, _, _, bound) = timed(lambda: bgmm_ref(x, k, 0, 1, 0, iters, r0))
    print(f"bgmm fit {n} x {d}, K={k}, {iters} iterations: deruzo {t:.2f} s, numpy float64 {t_np:.2f} s, "
          f"ratio deruzo/numpy {t / t_np:.2f} (bounds {s[0]:.6e} / {bound:.6e})")
    return f


def main():
    iters = [int(a) for a in sys.argv[1:3]] + [100, 20][len(sys.argv[1:3]):]
    f = fit_case(200_000, 16, 10, iters[0])
    fit_case(20_000, 64, 32, iters[1])
    n, d, k = 1_000_000, 16, 10
    x = data(n, d, k, 2)
    y = np.concatenate([np.array(f[1]), np.array(f[3]), np.array(f[8])]).astype(np.float32)
    t, r = timed(lambda: call(9, x, y, [n, d, k]))
    means, factors = np.array(f[1], np.float64).reshape(k, d), np.array(f[3], np.float64).reshape(k, d, d)
    t_np, ref = timed(lambda: predict_ref(x, means, factors, np.array(f[8], np.float64)))
    agree = np.mean(np.array(r[1][0]) == ref[2])
    print(f"bgmm predict {n} x {d}, K={k}: deruzo {t:.3f} s, numpy float64 {t_np:.3f} s, "
          f"ratio deruzo/numpy {t / t_np:.2f}, labels equal on {agree:.5f} of the rows")


if __name__ == "__main__":
    main()
