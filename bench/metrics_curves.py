"""Metric programs: binary curve points (op 7), curve area folds (op 46: ROC trapezoids
and average-precision steps) and their finish (op 61 kind 6: ROC AUC, average precision) of
deruzo_scoringplus, all cores, beside numpy (stable argsort, cumsum, distinct-threshold mask,
trapezoid) in the same run.

Shapes: one problem of 20,000,000 scores; 4 one-vs-rest problems of 5,000,000.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/metrics_curves.py [n_one n_ovr]
"""
import os
import sys

import numpy as np

import deruzo_scoringplus as sp
from metrics_sort import best, record


def numpy_curves(scores, labels):
    out = []
    for q in range(scores.shape[1]):
        order = np.argsort(-scores[:, q], kind="stable")
        s, y = scores[order, q], labels[q][order]
        last = np.r_[np.flatnonzero(np.diff(s) != 0), len(s) - 1]
        tps = np.cumsum(y, dtype=np.int64)[last].astype(np.float64)
        fps = (last + 1 - tps)
        fpr, tpr = np.r_[0, fps / fps[-1]], np.r_[0, tps / tps[-1]]
        auc = float(np.trapz(tpr, fpr))
        ap = float(np.sum(np.diff(np.r_[0, tps]) * tps / (tps + fps)) / tps[-1])
        out.append((auc, ap))
    return out


def bench(n, h):
    rng = np.random.default_rng(h)
    labels = (rng.random((h, n)) < 0.3).astype(np.int32)
    scores = np.round(rng.standard_normal((n, h)) + labels.T, 4).astype(np.float32)
    N = n * h
    S, L, O, FP, TP, TH, K = 0, N, 2 * N, 3 * N, 4 * N, 5 * N, 6 * N
    R = K + h
    A = R + 20 * h  # op 61's areas: h ROC areas, then h average precisions (binary64)
    ST = A + 4 * h
    arena = np.zeros(ST + 2 * h, np.float32)
    ints = arena.view(np.int32)
    arena[S:S + N], ints[L:L + N] = scores.ravel(), labels.ravel()
    prog = np.stack([record(7, h, S, h, L, -1, n, O, FP, TP, TH, K),
                     record(46, h, n, FP, TP, K, R, 0, 0, 0, 16384),
                     record(46, h, n, FP, TP, K, R + 10 * h, 1, 0, 0, 16384),
                     record(61, h, 6, R, h, 0, A, ST, -1, 0, 0),
                     record(61, h, 6, R + 10 * h, h, 1, A + 2 * h, ST + h, -1, 0, 0)])

    def ours():
        sp.x_metrics_run(arena.ctypes.data, arena.size, prog.ctypes.data, len(prog))
        areas = arena[A:A + 4 * h].view(np.float64)
        return [(float(areas[q]), float(areas[h + q])) for q in range(h)]

    got, ref = ours(), numpy_curves(scores, labels)
    t_ours = best(ours)
    t_np = best(lambda: numpy_curves(scores, labels))
    diff = max(max(abs(a - b) / abs(b) for a, b in zip(g, r)) for g, r in zip(got, ref))
    print(f"{h} x {n:,} scores: curve points + ROC AUC + average precision {t_ours:.3f} s, numpy {t_np:.3f} s, "
          f"ratio {t_np / t_ours:.2f}x; largest relative difference {diff:.1e}")


def main():
    n_one = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000_000
    n_ovr = int(sys.argv[2]) if len(sys.argv) > 2 else 5_000_000
    print(f"cpu: {os.cpu_count()} logical, load {os.getloadavg()[0]:.1f}")
    bench(n_one, 1)
    bench(n_ovr, 4)


if __name__ == "__main__":
    main()
