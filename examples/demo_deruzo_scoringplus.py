"""deruzo_scoringplus: a metric program that sorts columns stably and takes their weighted
medians in one call, and one that turns a confusion matrix into classification scores,
both checked against numpy."""
import time

import numpy as np

import deruzo_scoringplus as sp


def record(op, count, *params):
    r = np.zeros(16, np.int32)
    r[0], r[1] = op, count
    r[2:2 + len(params)] = params
    return r


def main():
    # 4 columns of 1,000,000 skewed values with integer weights 1..5 (so float32 running
    # sums are exact and the check below can ask for the very same value).
    rng = np.random.default_rng(11)
    n, h = 1_000_000, 4
    x = rng.lognormal(0.0, 1.0, (n, h)).astype(np.float32)
    w = rng.integers(1, 6, n).astype(np.float32)
    # Arena: values (row-major, column i at stride h), ranks, weights, q, medians, cum weights.
    X, R, W, Q, M, C = 0, n * h, 2 * n * h, 2 * n * h + n, 2 * n * h + n + 1, 2 * n * h + n + 1 + h
    arena = np.zeros(C + n * h, np.float32)
    arena[X:R] = x.ravel()
    arena[W:W + n] = w
    arena[Q] = 50.0
    prog = np.stack([record(4, h, X, n, h, R), record(5, h, X, n, h, R, W, Q, 1, M, C)])
    t0 = time.perf_counter()
    sp.x_metrics_run(arena.ctypes.data, arena.size, prog.ctypes.data, len(prog))
    took = time.perf_counter() - t0
    got = arena[M:M + h]
    # numpy: stable argsort, float64 cumulative weights, the first rank reaching half the total.
    t0 = time.perf_counter()
    ref = []
    for i in range(h):
        order = np.argsort(x[:, i], kind="stable")
        cum = np.cumsum(w[order].astype(np.float64))
        k = int(np.searchsorted(cum, cum[-1] * 0.5))
        v = x[order[k], i]
        if cum[k] == cum[-1] * 0.5:  # the target sits on a rank boundary: average with the next
            v = np.float32((v + x[order[k + 1], i]) * np.float32(0.5))
        ref.append(v)
    took_np = time.perf_counter() - t0
    same = int(np.sum(got == np.array(ref, np.float32)))
    print(f"weighted median of {h} columns x {n:,} rows (stable sort + cumulative weights, one program): "
          f"{took:.3f} s, numpy {took_np:.3f} s; medians {np.array2string(got, precision=5)}; "
          f"equal to numpy's in {same} of {h} columns")
    scores()
    curves()


def scores():
    # 200,000 labels over 5 classes, 70 % predicted right; the program reads the cumulative
    # counts of the confusion matrix and returns MCC, quadratic kappa and macro F1 in binary64.
    rng = np.random.default_rng(5)
    k, n = 5, 200_000
    y = rng.integers(0, k, n)
    p = np.where(rng.random(n) < 0.7, y, rng.integers(0, k, n))
    cm = np.zeros((k, k), np.int64)
    np.add.at(cm, (y, p), 1)
    tp, t, pr = np.diag(cm), cm.sum(1), cm.sum(0)
    cum = lambda v: np.concatenate([[0], np.cumsum(v)]).astype(np.int32)
    TP, T, PR, MX, AB, WK, RK, RM, OF = 0, k + 1, 2 * k + 2, 3 * k + 3, 3 * k + 4 + k * k, 3 * k + 8 + k * k, \
        11 * k + 10 + k * k, 11 * k + 14 + k * k, 11 * k + 18 + k * k
    arena = np.zeros(OF + 8 + 6 * k, np.float32)
    ints = arena.view(np.int32)
    ints[TP:TP + k + 1], ints[T:T + k + 1], ints[PR:PR + k + 1], ints[MX:MX + k * k + 1] = cum(tp), cum(t), cum(pr), \
        cum(cm.ravel())
    arena[AB:AB + 4] = np.array([2.0, 1.0], np.float64).view(np.float32)  # F1: 1 + beta^2, beta^2
    prog = np.stack([record(59, 1, 1, TP, T, PR, k, 0, RM)] +
                    [record(59, k, 4, MX, k, 0, s, 2, RK, WK) for s in range(4)] +
                    [record(55, 1, TP, T, PR, k, 0, 2, 2, 0, OF, 2, AB)])
    sp.x_metrics_run(arena.ctypes.data, arena.size, prog.ctypes.data, len(prog))
    d = lambda at: float(ints[at:at + 2].copy().view(np.float64)[0])
    got = np.array([d(RM + 2), d(RK + 2), d(OF + 6)])
    m, t, pr, cm = float(cm.sum()), t.astype(float), pr.astype(float), cm.astype(float)
    mcc = (np.trace(cm) * m - (t * pr).sum()) / np.sqrt((m * m - (pr * pr).sum()) * (m * m - (t * t).sum()))
    wq = np.subtract.outer(np.arange(k), np.arange(k)) ** 2
    kappa = 1 - (wq * cm).sum() / (wq * np.outer(t, pr) / m).sum()
    prec, rec = tp / pr, tp / t
    f1 = np.mean(2 * prec * rec / (prec + rec))
    ref = np.array([mcc, kappa, f1])
    print(f"scores of a {k}-class confusion matrix over {n:,} labels: MCC {got[0]:.12f}, quadratic kappa "
          f"{got[1]:.12f}, macro F1 {got[2]:.12f}; largest relative difference to numpy's textbook formulas "
          f"{np.max(np.abs(got - ref) / np.abs(ref)):.1e}")


def curves():
    # 1,000,000 scored items: op 7 makes the curve points, op 46 folds the ROC trapezoids and
    # the average-precision steps in float-float, op 61 finishes both areas; the ROC epilogue
    # gives the curve arrays.
    rng = np.random.default_rng(7)
    n = 1_000_000
    y = (rng.random(n) < 0.2).astype(np.int32)
    score = np.round(rng.standard_normal(n) + 1.2 * y, 3).astype(np.float32)
    S, L, O, FP, TP, TH, K, R = 0, n, 2 * n, 3 * n, 4 * n, 5 * n, 6 * n, 6 * n + 1
    A, ST = R + 20, R + 24  # the two areas (binary64) and their status words
    arena = np.zeros(ST + 2, np.float32)
    ints = arena.view(np.int32)
    arena[S:S + n], ints[L:L + n] = score, y
    # op 61 kind 6 finishes the folded records: the ROC area and the average precision.
    prog = np.stack([record(7, 1, S, 1, L, -1, n, O, FP, TP, TH, K),
                     record(46, 1, n, FP, TP, K, R, 0, 0, 0, 4096),
                     record(46, 1, n, FP, TP, K, R + 10, 1, 0, 0, 4096),
                     record(61, 1, 6, R, 1, 0, A, ST, -1, 0, 0),
                     record(61, 1, 6, R + 10, 1, 1, A + 2, ST + 1, -1, 0, 0)])
    sp.x_metrics_run(arena.ctypes.data, arena.size, prog.ctypes.data, len(prog))
    k = int(ints[K])
    auc, ap = arena[A:A + 4].view(np.float64).tolist()
    out = [np.zeros(k + 1) for _ in range(3)]
    m = sp.x_metrics_curve_roc(arena.ctypes.data, [FP, TP, TH, -1], k, True, [o.ctypes.data for o in out])
    auc_epi = sp.x_metrics_auc_xy(out[0].ctypes.data, out[1].ctypes.data, m)
    order = np.argsort(-score, kind="stable")
    ys, ss = y[order], score[order]
    last = np.r_[np.flatnonzero(np.diff(ss) != 0), n - 1]
    tps, fps = np.cumsum(ys)[last].astype(float), np.cumsum(1 - ys)[last].astype(float)
    fpr, tpr = np.r_[0, fps / fps[-1]], np.r_[0, tps / tps[-1]]
    ref_auc = float(np.sum(np.diff(fpr) * (tpr[1:] + tpr[:-1]) / 2))
    ref_ap = float(np.sum(np.diff(np.r_[0, tps]) * tps / (tps + fps)) / tps[-1])
    print(f"curves of {n:,} scored items ({k:,} distinct scores, {m - 1:,} ROC points kept): ROC AUC {auc:.12f} "
          f"(epilogue {auc_epi:.12f}), average precision {ap:.12f}; numpy: {ref_auc:.12f}, {ref_ap:.12f}")


if __name__ == "__main__":
    main()
