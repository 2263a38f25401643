"""Row transforms of deruzo_models with the output exactly over the rows they read.

pca_transform, tsvd_transform and inverse_transform (n x d -> n x d, k = d) and the
multinomial qn_decision_function (d classes), each with its output apart and laid exactly
over its input rows, at the worker count of DERUZO_CPU_THREADS. Each row's task keeps to
its own row, so both placements run on every worker.
Run: DERUZO_CPU_THREADS=8 PYTHONPATH=<build>/python /usr/bin/python3 bench/models_placed.py [n d]
"""
import sys

import numpy as np

import deruzo_models as dm
from knn_predict import best_of


def main():
    args = [int(a) for a in sys.argv[1:]]
    n, d = (args + [200_000, 64][len(args):])
    rng = np.random.default_rng(5)
    X = rng.standard_normal((n, d), dtype=np.float32)
    mean = rng.standard_normal(d, dtype=np.float32)
    C = rng.standard_normal((d, d), dtype=np.float32)
    W = rng.standard_normal((d + 1) * d, dtype=np.float32)
    a = lambda v: v.ctypes.data  # noqa: E731
    calls = {
        "pca_transform": lambda x, out: dm.pca_transform(a(x), a(mean), a(C), a(out), [n, d, d]),
        "tsvd_transform": lambda x, out: dm.tsvd_transform(a(x), a(C), a(out), [n, d, d]),
        "inverse_transform": lambda x, out: dm.inverse_transform(a(x), a(C), a(mean), a(out), [n, d, d, 1]),
        "qn_decision_function": lambda x, out: dm.qn_decision_function(a(x), a(W), a(out), [n, d, 1, d]),
    }
    for name, call in calls.items():
        out = np.empty_like(X)
        apart = best_of(lambda: call(X, out), reps=7)
        work = X.copy()
        # Each run transforms the rows the one before left: the cost, not the values, counts.
        over = best_of(lambda: call(work, work), reps=7)
        print(f"{name} {n} x {d}: apart {apart * 1e3:.1f} ms, out over the rows {over * 1e3:.1f} ms"
              f" ({over / apart:.2f}x)")


if __name__ == "__main__":
    main()
