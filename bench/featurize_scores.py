"""deruzo_featurize feature scores beside numpy.

1. ANOVA F (op 16 class means, then op 63), regression F (op 64) and chi-squared (op 65) on
   n x 64 float32 with 8 classes; numpy: np.bincount class means and sums, vectorised
   within-class and regression sums, float64 where numpy promotes.
2. Mutual information on m x 16, k = 3: scales and noise (ops 1, 66, 67), continuous target
   (op 68) and 10 classes (op 69), reduced by op 70; numpy: a brute-force estimator (per
   row, vectorised over the other rows) on a 20,000-row slice, in rows per second.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/featurize_scores.py [n [m]]
(the full shapes are n = 10,000,000 (2.6 GB for the matrix) and m = 2,000,000).
"""
import os
import sys
import time

from peer_report import peer_report, pick_blas_kernels
if __name__ == "__main__":
    pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_featurize as fz
from featurize_colstats import program, run
from featurize_program import best_of, cpu_model


def numpy_class_sums(x, g, k):
    return np.bincount(g, minlength=k), np.stack([np.bincount(g, x[:, j], k) for j in range(x.shape[1])], 1)


def numpy_anova(x, g, k):
    n = x.shape[0]
    c, s = numpy_class_sums(x, g, k)
    m = s / c[:, None]
    ssb = (c[:, None] * (m - x.mean(0)) ** 2).sum(0)
    ssw = np.stack([((x[:, j] - m[g, j]) ** 2).sum() for j in range(x.shape[1])])
    return ssb / (k - 1) / (ssw / (n - k))


def numpy_regression(x, y):
    n = x.shape[0]
    xm = x.mean(0)
    yc = y - y.mean()
    sxy = yc @ x - yc.sum() * xm
    sxx = np.einsum("ij,ij->j", x, x) - n * xm * xm
    r = sxy / np.sqrt(sxx * (yc @ yc))
    return r * r / (1 - r * r) * (n - 2)


def numpy_chi2(x, g, k):
    c, obs = numpy_class_sums(x, g, k)
    e = c[:, None] / x.shape[0] * obs.sum(0)
    return ((obs - e) ** 2 / e).sum(0)


def f_tests(n):
    d, k = 64, 8
    rng = np.random.default_rng(0)
    lab, yo = n * d, n * d + n
    cnt = yo + n
    means, sums = cnt + k, cnt + k + k * d
    out = sums + k * d
    arena = np.empty(out + 8 * d, np.float32)
    x = arena[:n * d].reshape(n, d)
    for r in range(0, n, 1_000_000):  # in slices: the generator's float64 temporaries stay small
        x[r:r + 1_000_000] = np.abs(rng.standard_normal((min(1_000_000, n - r), d), dtype=np.float32))
    g = rng.integers(0, k, n)
    arena[lab:lab + n] = g
    y = arena[yo:yo + n]
    y[:] = x[:, 0] + rng.standard_normal(n, dtype=np.float32)
    print(f"F tests: n = {n:,} x {d} float32, {k} classes")
    stats = program((16, k * d, 0, n, d, lab, k, cnt, means, -1, sums))
    anova = program((63, d, 0, n, d, lab, k, cnt, means, out, out + d))
    regr = program((64, d, 0, n, d, yo, 1, out + 2 * d, out + 3 * d, out + 4 * d, 1))
    chi = program((65, d, sums, k, d, cnt, n, out + 5 * d, out + 6 * d))
    t_stats = best_of(lambda: run(arena, stats), 2)
    t_anova = best_of(lambda: run(arena, anova), 2)
    t_regr = best_of(lambda: run(arena, regr), 2)
    t_chi = best_of(lambda: run(arena, chi), 3)

    t_na = best_of(lambda: numpy_anova(x, g, k), 1)
    t_nr = best_of(lambda: numpy_regression(x, y), 1)
    t_nc = best_of(lambda: numpy_chi2(x, g, k), 1)
    ours_anova = t_stats + t_anova
    print(f"  ANOVA (op 16 + op 63): {ours_anova:.3f} s; numpy {t_na:.3f} s; {t_na / ours_anova:.2f}x numpy")
    print(f"  regression F (op 64): {t_regr:.3f} s; numpy {t_nr:.3f} s; {t_nr / t_regr:.2f}x numpy")
    print(f"  chi-squared (op 16 + op 65): {t_stats + t_chi:.3f} s; numpy {t_nc:.3f} s; "
          f"{t_nc / (t_stats + t_chi):.2f}x numpy")


def anova_beside_sklearn(n, runs=3):
    """ANOVA F (op 16 class means + op 63) on n x 64 float32 with 8 classes against
    scikit-learn's f_classif, medians of `runs` alternating runs."""
    try:
        from sklearn.feature_selection import f_classif
    except ImportError:
        print("ANOVA beside scikit-learn: not installed")
        return
    d, k = 64, 8
    rng = np.random.default_rng(0)
    lab = n * d
    cnt = lab + n
    means, out = cnt + k, cnt + k + k * d
    arena = np.empty(out + 2 * d, np.float32)
    x = arena[:n * d].reshape(n, d)
    for r in range(0, n, 1_000_000):
        x[r:r + 1_000_000] = np.abs(rng.standard_normal((min(1_000_000, n - r), d), dtype=np.float32))
    g = rng.integers(0, k, n)
    arena[lab:lab + n] = g
    anova = program((16, k * d, 0, n, d, lab, k, cnt, means, -1, -1), (63, d, 0, n, d, lab, k, cnt, means, out, out + d))
    ours, theirs = [], []
    for _ in range(runs):
        ours.append(best_of(lambda: run(arena, anova), 1))
        theirs.append(best_of(lambda: f_classif(x, g), 1))
    t_o, t_s = sorted(ours)[runs // 2], sorted(theirs)[runs // 2]
    F = f_classif(x, g)[0]
    diff = float(np.max(np.abs(arena[out:out + d] - F) / np.abs(F)))
    print(f"ANOVA F {n:,} x {d}, {k} classes (op 16 + op 63): ours {t_o:.3f} s, scikit-learn f_classif {t_s:.3f} s, "
          f"ours / peer {t_o / t_s:.3f}; largest relative difference {diff:.1e}")


def np_ksg_rows(x, y, k, rows):
    """Brute-force Kraskov terms of the first `rows` rows (float64 digamma omitted: counts only)."""
    t0 = time.perf_counter()
    for i in range(rows):
        dx, dy = np.abs(x - x[i]), np.abs(y - y[i])
        dj = np.maximum(dx, dy)
        dj[i] = np.inf
        r = np.partition(dj, k - 1)[k - 1]
        (dx < r).sum(), (dy < r).sum()
    return rows / (time.perf_counter() - t0)


def np_ross_rows(x, labels, k, rows):
    t0 = time.perf_counter()
    for i in range(rows):
        d = np.abs(x - x[i])
        same = labels == labels[i]
        ds = np.where(same, d, np.inf)
        ds[i] = np.inf
        r = np.partition(ds, k - 1)[k - 1]
        (d < r).sum()
    return rows / (time.perf_counter() - t0)


def mutual_info(m):
    d, k, C = 16, 3, 10
    rng = np.random.default_rng(1)
    X = rng.standard_normal((m, d)).astype(np.float32)
    labels = rng.integers(0, C, m).astype(np.float32)
    X[:, 0] += labels
    yv = (X[:, 1] + rng.standard_normal(m)).astype(np.float32)
    cells, end = {}, 0
    for name, size in [("X", m * d), ("y", m), ("lab", m), ("cnt", C), ("st", 6 * d), ("sc", d), ("amp", d),
                       ("v", m * d), ("tie", m * d), ("terms", m * d), ("mi", d)]:
        cells[name], end = end, end + size
    c = cells
    arena = np.zeros(end, np.float32)
    arena[c["X"]:c["X"] + m * d] = X.ravel()
    arena[c["y"]:c["y"] + m] = yv
    arena[c["lab"]:c["lab"] + m] = labels
    arena[c["cnt"]:c["cnt"] + C] = np.bincount(labels.astype(int), minlength=C)
    prep = program((1, d, c["X"], m, d, c["st"]), (66, d, c["X"], m, d, c["st"], c["sc"], c["amp"]),
                   (67, m * d, c["X"], 0, d, c["sc"], c["amp"], 7, c["v"], c["tie"] + 1))
    cc = program((68, 0, c["v"], m, d, c["y"], k, c["terms"], c["tie"] + 1, 0),
                 (70, d, c["terms"], m, d, 0, k, 0, c["mi"]))
    cd = program((69, 0, c["v"], m, d, c["lab"], c["cnt"], k, c["terms"], c["tie"] + 1),
                 (70, d, c["terms"], m, d, 3, 0, 0, c["mi"], c["cnt"], C))
    print(f"mutual information: m = {m:,} x {d}, k = {k}")
    t_prep = best_of(lambda: run(arena, prep), 1)
    t_cc = best_of(lambda: run(arena, cc), 1)
    t_cd = best_of(lambda: run(arena, cd), 1)
    sl = 20_000
    xs, ys, ls = X[:sl, 0].astype(np.float64), yv[:sl].astype(np.float64), labels[:sl]
    probe = 400
    np_cc = np_ksg_rows(xs, ys, k, probe)
    np_cd = np_ross_rows(xs, ls, k, probe)
    ours_cc = m * d / t_cc
    ours_cd = m * d / t_cd
    print(f"  scales and noise (ops 1, 66, 67): {t_prep:.3f} s")
    print(f"  continuous target (op 68 + op 70): {t_cc:.3f} s = {ours_cc:,.0f} row-columns/s; numpy brute force on "
          f"{sl:,} rows: {np_cc:,.0f} rows/s; {ours_cc / np_cc:.0f}x numpy")
    print(f"  10 classes (op 69 + op 70): {t_cd:.3f} s = {ours_cd:,.0f} row-columns/s; numpy brute force on "
          f"{sl:,} rows: {np_cd:,.0f} rows/s; {ours_cd / np_cd:.0f}x numpy")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    m = int(sys.argv[2]) if len(sys.argv) > 2 else 2_000_000
    print(peer_report())
    print(f"CPU: {cpu_model()}; {os.cpu_count()} logical CPUs")
    anova_beside_sklearn(min(n, 2_000_000))
    f_tests(n)
    mutual_info(m)


if __name__ == "__main__":
    main()
