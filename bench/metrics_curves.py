"""Metric programs: binary curve points (op 7), curve area folds (op 46: ROC trapezoids
and average-precision steps) and their finish (op 61 kind 6: ROC AUC, average precision) of
deruzo_scoringplus, all cores, beside numpy (stable argsort, cumsum, distinct-threshold mask,
trapezoid) in the same run.

Shapes: one problem of 20,000,000 scores; 4 one-vs-rest problems of 5,000,000.
ROC curve + AUC of 10,000,000 scores beside scikit-learn's roc_curve + auc.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/metrics_curves.py [n_one n_ovr n_roc]
"""
import os
import sys

import numpy as np

import deruzo_scoringplus as sp
from metrics_sort import best, record
from peer_report import peer_report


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


def roc_beside_sklearn(n, runs=3):
    """One problem of n scores: the thinned curve points (op 7 with collinear points dropped
    and compacted, as roc_curve's drop_intermediate), the ROC area (op 46) and its finish
    (op 61) against scikit-learn's roc_curve + auc, medians of `runs` alternating runs."""
    try:
        from sklearn.metrics import auc, roc_curve
    except ImportError:
        print("ROC beside scikit-learn: not installed")
        return
    rng = np.random.default_rng(7)
    labels = (rng.random(n) < 0.3).astype(np.int32)
    scores = np.round(rng.standard_normal(n) + labels, 4).astype(np.float32)
    S, L, O, FP, TP, TH, K = 0, n, 2 * n, 3 * n, 4 * n, 5 * n, 6 * n
    KEEP, D, P = K + 1, K + 1 + n, K + 1 + 4 * n
    R = P + 1
    A, ST = R + 20, R + 24
    arena = np.zeros(ST + 2, np.float32)
    arena[S:S + n], arena.view(np.int32)[L:L + n] = scores, labels
    prog = np.stack([record(7, 1, S, 1, L, -1, n, O, FP, TP, TH, K, KEEP, 1, D, P),
                     record(46, 1, n, FP, TP, K, R, 0, 0, 0, 16384),
                     record(61, 1, 6, R, 1, 0, A, ST, -1, 0, 0)])

    def ours():
        sp.x_metrics_run(arena.ctypes.data, arena.size, prog.ctypes.data, len(prog))
        return float(arena[A:A + 2].view(np.float64)[0])

    def theirs():
        fpr, tpr, _ = roc_curve(labels, scores)
        return auc(fpr, tpr)

    ours(), theirs()  # first touch of the arena's untouched pages, outside the timing
    t_o, t_s = [], []
    for _ in range(runs):
        t_o.append(best(ours, 1))
        t_s.append(best(theirs, 1))
    a_o, a_s = ours(), theirs()
    t_o, t_s = sorted(t_o)[runs // 2], sorted(t_s)[runs // 2]
    print(f"ROC curve + AUC, {n:,} scores: ours {t_o:.3f} s, scikit-learn roc_curve + auc {t_s:.3f} s, "
          f"ours / peer {t_o / t_s:.3f}; AUC {a_o:.9f} against {a_s:.9f}")


def main():
    n_one = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000_000
    n_ovr = int(sys.argv[2]) if len(sys.argv) > 2 else 5_000_000
    n_roc = int(sys.argv[3]) if len(sys.argv) > 3 else 10_000_000
    print(f"cpu: {os.cpu_count()} logical, load {os.getloadavg()[0]:.1f}")
    print(peer_report())
    roc_beside_sklearn(n_roc)
    bench(n_one, 1)
    bench(n_ovr, 4)


if __name__ == "__main__":
    main()
