"""Kernel density scoring: deruzo_models.kde_score_samples against numpy.

100,000 training rows x 20,000 queries x 16 features, gaussian kernel, euclidean metric,
all cores. numpy: float32 matrix-product distances in query blocks and a float64
log-sum-exp.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/kde.py [n_train n_query d]
"""
import math
import sys

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_models as dm
from knn_predict import best_of
from linear_pca import report


def numpy_kde(train, query, h, block=1000):
    tn = (train * train).sum(1)
    out = np.empty(len(query))
    d = train.shape[1]
    norm = 0.5 * d * math.log(2 * math.pi) + d * math.log(h) + math.log(len(train))
    for s in range(0, len(query), block):
        q = query[s:s + block]
        d2 = np.maximum((q * q).sum(1)[:, None] + tn[None, :] - np.float32(2) * (q @ train.T), 0)
        v = -d2.astype(np.float64) / (2 * h * h)
        m = v.max(1, keepdims=True)
        out[s:s + block] = m[:, 0] + np.log(np.exp(v - m).sum(1)) - norm
    return out


def main():
    args = [int(a) for a in sys.argv[1:]]
    n, q, d = (args + [100_000, 20_000, 16][len(args):])
    rng = np.random.default_rng(6)
    train = rng.standard_normal((n, d), dtype=np.float32)
    query = rng.standard_normal((q, d), dtype=np.float32)
    out = np.empty(q, np.float32)
    h = 0.5
    run = lambda: dm.kde_score_samples(train.ctypes.data, query.ctypes.data, 0, out.ctypes.data, [n, q, d, h, 0],
                                       "gaussian", "euclidean")
    t_ours = best_of(run, reps=1)
    t_np = best_of(lambda: numpy_kde(train, query, h), reps=1)
    report(f"kde_score_samples {q} x {n} x {d}", t_ours, t_np)
    print(f"  max |deruzo - numpy| {np.abs(out - numpy_kde(train, query, h)).max():.1e}")


if __name__ == "__main__":
    main()
