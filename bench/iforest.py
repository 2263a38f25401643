"""Isolation forest: deruzo_supportvec.iforest_run against a numpy isolation forest.

Train 1,000,000 x 16 float32 rows, 200 trees, max_samples 256, score 4,000,000 query rows
(score_samples), all cores; one call fits and scores. Beside it a numpy forest with the
same shape (random feature and uniform threshold per node, depth limit ceil(log2 256))
fitted in Python and scored by a vectorised per-tree walk, on a slice of the queries;
throughputs are compared as rows per second.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/iforest.py [n_train n_query n_numpy]
"""
import math
import sys
import time

import numpy as np

import deruzo_supportvec as sv

F = np.float32


def addr(a):
    return a.ctypes.data


def c_n(n):
    if n < 2:
        return 0.0
    if n == 2:
        return 1.0
    return 2 * (math.log(n - 1) + 0.5772156649015329) - 2 * (n - 1) / n


def numpy_forest(x, trees, psi, rng):
    limit = math.ceil(math.log2(psi))
    forest = []
    for _ in range(trees):
        sample = x[rng.choice(len(x), psi, replace=False)]
        feat, thr, left, right, value = [], [], [], [], []

        def build(rows, depth):
            node = len(feat)
            feat.append(-1), thr.append(0.0), left.append(-1), right.append(-1), value.append(0.0)
            if depth >= limit or len(rows) < 2:
                value[node] = depth + c_n(len(rows))
                return node
            f = rng.integers(x.shape[1])
            lo, hi = rows[:, f].min(), rows[:, f].max()
            if not hi > lo:
                value[node] = depth + c_n(len(rows))
                return node
            t = rng.uniform(lo, hi)
            feat[node], thr[node] = f, t
            a = build(rows[rows[:, f] < t], depth + 1)
            b = build(rows[rows[:, f] >= t], depth + 1)
            left[node], right[node] = a, b
            return node

        build(sample, 0)
        forest.append(tuple(np.array(v) for v in (feat, thr, left, right, value)))
    return forest


def numpy_scores(forest, q, psi):
    total = np.zeros(len(q))
    idx = np.arange(len(q))
    for feat, thr, left, right, value in forest:
        node = np.zeros(len(q), np.int64)
        while True:
            inner = feat[node] >= 0
            if not inner.any():
                break
            f = np.where(inner, feat[node], 0)
            go_left = q[idx, f] < thr[node]
            node = np.where(inner, np.where(go_left, left[node], right[node]), node)
        total += value[node]
    return -(2.0 ** (-(total / len(forest)) / c_n(psi)))


def main():
    n_train = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    n_query = int(sys.argv[2]) if len(sys.argv) > 2 else 4_000_000
    n_numpy = int(sys.argv[3]) if len(sys.argv) > 3 else 200_000
    d, trees, psi = 16, 200, 256
    rng = np.random.default_rng(0)
    x = rng.standard_normal((n_train, d)).astype(F)
    q = rng.standard_normal((n_query, d)).astype(F)
    out = np.zeros(n_query, F)
    info = np.zeros(3)
    params = [n_train, d, n_query, trees, 1, psi, 1.0, 0, 1, d, 1.0, 0, 42, 1, 0.1, 0]
    t0 = time.perf_counter()
    sv.iforest_run(addr(x), addr(q), addr(out), 0, addr(info), params)
    t_d = time.perf_counter() - t0
    print(f"iforest_run deruzo: fit {trees} trees on {n_train} x {d} and score {n_query} rows: {t_d:7.3f} s "
          f"({n_query / t_d / 1e6:6.2f} M rows/s); mean score {float(out.mean()):.4f}")

    t0 = time.perf_counter()
    forest = numpy_forest(x, trees, psi, rng)
    t_fit = time.perf_counter() - t0
    t0 = time.perf_counter()
    s = numpy_scores(forest, q[:n_numpy], psi)
    t_score = time.perf_counter() - t0
    rate = n_numpy / t_score
    print(f"numpy forest: fit {t_fit:7.3f} s, score {n_numpy} rows {t_score:7.3f} s ({rate / 1e6:6.2f} M rows/s); "
          f"mean score {float(s.mean()):.4f}")
    print(f"scoring throughput deruzo/numpy: {(n_query / t_d) / rate:6.1f}x (deruzo time includes its fit)")


if __name__ == "__main__":
    main()
