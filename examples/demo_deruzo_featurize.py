"""deruzo_featurize: an op program that selects and compacts rows, stratified folds, and
NaN-aware column statistics in 2048-row blocks."""
import time

import numpy as np

import deruzo_featurize as fz


def addr(a):
    return a.ctypes.data


def program(*records):
    prog = np.zeros((len(records), 16), np.int32)
    for k, rec in enumerate(records):
        prog[k, :len(rec)] = rec
    return prog


def main():
    rng = np.random.default_rng(11)
    n, d, B = 400_000, 6, 2048
    x = rng.standard_normal((n, d)).astype(np.float32)
    x[rng.random(n) < 0.4, 0] = 0.0

    # Rows whose column 0 is non-zero, compacted: count per block, scan, list, gather.
    nb = -(-n // B)
    counts, starts, total = n * d, n * d + nb, n * d + 2 * nb
    rows, cols, out = total + 1, total + 1 + n, total + 1 + n + d
    arena = np.zeros(out + n * d, np.float32)
    arena[:n * d] = x.ravel()
    arena[cols:cols + d] = np.arange(d)
    prog = program((136, nb, 0, n, d, 0, 1, B, counts), (121, 1, counts, nb, starts, total),
                   (137, nb, 0, n, d, 0, 1, B, starts, rows), (138, n * d, 0, d, rows, total, cols, d, out))
    t0 = time.perf_counter()
    fz.x_prep_run(addr(arena), arena.size, addr(prog), len(prog))
    took = time.perf_counter() - t0
    kept = int(arena[total])
    want = x[x[:, 0] != 0]
    same = np.array_equal(arena[out:out + kept * d].view(np.uint32), want.ravel().view(np.uint32))
    print(f"compaction program (4 ops) on {n} x {d}: {kept} rows kept in {took * 1000:.1f} ms; "
          f"identical to numpy x[x[:, 0] != 0]: {same}")

    # Stratified 5-fold assignment, shuffled within each class.
    labels = rng.choice(4, size=100_000, p=[0.55, 0.25, 0.15, 0.05]).astype(np.int32)
    folds = np.full(labels.size, -1, np.int32)
    r = fz.x_prep_strat_folds(addr(labels), addr(folds), (labels.size, 4, 5, 1), (2026, 0))
    table = np.zeros((5, 4), np.int64)
    np.add.at(table, (folds, labels), 1)
    print(f"stratified 5 folds of {labels.size} labels (status {r}); samples per fold and class:")
    for f in range(5):
        print(f"  fold {f}: " + " ".join(f"{v:6d}" for v in table[f]))
    print(f"  largest spread of a class across folds: {int((table.max(0) - table.min(0)).max())} sample(s)")
    imputer_step(rng)


def imputer_step(rng):
    """One imputer step: column 0 of 200,000 x 5 rows, 20% missing, filled by the Bayesian
    ridge fit on the other columns (means, Gram, sub-Gram, eigh by numpy, fit, predictions)."""
    n, d, t = 200_000, 5, 0
    z = rng.standard_normal((n, d)).astype(np.float32)
    truth = (1.5 * z[:, 1] - 2.0 * z[:, 3] + 0.25 * rng.standard_normal(n) + 4.0).astype(np.float32)
    z[:, t] = truth
    miss = rng.random(n) < 0.2
    x = z.copy()
    x[miss, t] = 0.0                       # the initial fill
    k = d - 1
    cells = {}
    end = 0
    for name, size in [("X", n * d), ("M", n * d), ("mu", d), ("cnt", 1), ("stop", 1), ("G", d * d),
                       ("S", k * k), ("lam", k), ("V", k * k), ("w", k), ("coef", d), ("b0", 1), ("bounds", 2 * d)]:
        cells[name], end = end, end + size
    X, M, mu, cnt, stop, G, S, lam, V, w, coef, b0, bounds = cells.values()
    arena = np.zeros(end, np.float32)
    arena[X:X + n * d] = x.ravel()
    arena[M:M + n * d] = np.where(np.arange(d) == t, miss[:, None], False).astype(np.float32).ravel()
    arena[bounds:bounds + 2 * d] = np.tile([-np.inf, np.inf], d)
    t0 = time.perf_counter()
    fit = program((53, d, X, n, d, M, t, mu, cnt, stop), (54, d * d, X, n, d, M, t, mu, G),
                  (55, 1, G, d, t, S, stop))
    fz.x_prep_run(addr(arena), arena.size, addr(fit), len(fit))
    e, vec = np.linalg.eigh(arena[S:S + k * k].reshape(k, k).astype(np.float64))
    arena[lam:lam + k], arena[V:V + k * k] = e, vec.ravel()
    rest = program((56, 1, G, d, t, lam, V, mu, cnt, coef, b0, stop, w, 0, 0),
                   (57, n, X, 0, d, M, t, coef, b0, bounds, stop))
    fz.x_prep_run(addr(arena), arena.size, addr(rest), len(rest))
    took = time.perf_counter() - t0
    filled = arena[X:X + n * d].reshape(n, d)[miss, t]
    rmse = float(np.sqrt(np.mean((filled.astype(np.float64) - truth[miss]) ** 2)))
    c = arena[coef:coef + d]
    print(f"imputer step on {n} x {d}, {int(miss.sum())} missing in column 0, {took * 1000:.1f} ms: "
          f"coefficients {np.round(c[1:], 3).tolist()} (generated 1.5, 0, -2, 0), "
          f"intercept {arena[b0]:.3f}; RMSE of the filled entries {rmse:.3f} (noise 0.25)")


    column_statistics(rng)
    encoders(rng)
    naive_bayes(rng)
    scaler_and_quantiles(rng)


def column_statistics(rng):
    """Count, mean, variance and extremes of every column, NaN skipped: four blocked passes."""
    n, d, B = 1_000_000, 8, 2048
    x = (rng.standard_normal((n, d)) * np.arange(1, d + 1) + 100).astype(np.float32)
    x[rng.random((n, d)) < 0.01] = np.nan
    nb = -(-n // B)
    part, st = n * d, n * d + 5 * nb * d
    sq = st + 6 * d
    arena = np.zeros(sq + nb * d, np.float32)
    arena[:n * d] = x.ravel()
    prog = program((124, nb * d, 0, n, d, part, nb), (125, d, part, nb, d, st),
                   (126, nb * d, 0, n, d, st, sq), (127, d, sq, nb, d, st))
    t0 = time.perf_counter()
    fz.x_prep_run(addr(arena), arena.size, addr(prog), len(prog))
    took = time.perf_counter() - t0
    stats = arena[st:st + 6 * d].reshape(6, d)
    x64 = x.astype(np.float64)
    rel = lambda a, b: float(np.max(np.abs(a - b) / np.abs(b)))
    print(f"column statistics (4 blocked ops) of {n} x {d} with 1% NaN in {took * 1000:.1f} ms; beside numpy float64:")
    print(f"  counts equal to np.sum(~isnan): {np.array_equal(stats[0], np.sum(~np.isnan(x), 0))}; "
          f"min/max equal to nanmin/nanmax: {np.array_equal(stats[3], np.nanmin(x, 0)) and np.array_equal(stats[4], np.nanmax(x, 0))}")
    print(f"  largest relative difference: mean {rel(stats[1], np.nanmean(x64, 0)):.1e}, "
          f"variance {rel(stats[2], np.nanvar(x64, 0)):.1e}")


def encoders(rng):
    """Cross-fitted target encoding of one categorical column (5 folds, automatic
    smoothing), then 8 quantile bins of a skewed column."""
    n, K, F_ = 200_000, 50, 5
    cat = rng.integers(0, K, n)
    true_mean = np.linspace(-2, 2, K)
    y = (true_mean[cat] + rng.standard_normal(n)).astype(np.float32)
    folds = rng.integers(0, F_, n).astype(np.float32)
    CODES, Y, FOLDS, NCAT, S, G = 0, n, 2 * n, 3 * n, 3 * n + 1, 3 * n + 2
    ENC, OUT = G + 2 * F_, G + 2 * F_ + F_ * K
    arena = np.zeros(OUT + n, np.float32)
    arena[CODES:CODES + n], arena[Y:Y + n], arena[FOLDS:FOLDS + n] = cat, y, folds
    arena[NCAT], arena[S] = K, -1.0
    prog = program((20, F_, Y, n, 1, FOLDS, G), (21, F_ * K, CODES, n, 1, Y, 1, FOLDS, K, NCAT, G, S, ENC),
                   (22, n, CODES, 0, 1, 1, FOLDS, ENC, K, G, 0, OUT))
    t0 = time.perf_counter()
    fz.x_prep_run(addr(arena), arena.size, addr(prog), len(prog))
    took = time.perf_counter() - t0
    enc = arena[ENC:ENC + F_ * K].reshape(F_, K)
    err = float(np.max(np.abs(enc - true_mean[None, :])))
    print(f"target encoder, {n} rows, {K} categories, {F_} folds, automatic smoothing, fit and transform in "
          f"{took * 1000:.1f} ms: largest distance of an encoding from its category's generated mean {err:.3f}; "
          f"the encoded column's correlation with the target {np.corrcoef(arena[OUT:OUT + n], y)[0, 1]:.3f}")

    m, bins = 300_000, 8
    x = rng.lognormal(0, 1, m).astype(np.float32)
    SB, ST, NB, E, CNT, CODE = m, 2 * m, 2 * m + 5, 2 * m + 6, 2 * m + 6 + bins + 1, 2 * m + 7 + bins + 1
    arena = np.zeros(CODE + m, np.float32)
    arena[:m], arena[SB:SB + m] = x, np.sort(x)
    arena[ST:ST + 5] = [m, x.mean(), x.var(), x.min(), x.max()]
    arena[NB] = bins
    prog = program((25, 1, SB, m, 1, NB, bins, 2, ST, E, CNT, 0, 0), (26, m, 0, 0, 1, E, bins + 1, CNT, CODE))
    fz.x_prep_run(addr(arena), arena.size, addr(prog), len(prog))
    per_bin = np.bincount(arena[CODE:CODE + m].astype(int), minlength=bins)
    print(f"discretiser, {m} log-normal values, {bins} linear-quantile bins: edges "
          f"{[round(float(v), 2) for v in arena[E:E + bins + 1]]}; rows per bin {per_bin.tolist()} (about {m // bins} each)")


def naive_bayes(rng):
    """Gaussian naive Bayes fitted and applied inside one program: class statistics,
    smoothing, per-class constants, joint log-likelihoods and binary64 probabilities."""
    n, d, K = 100_000, 8, 4
    y = rng.integers(0, K, n)
    centres = rng.standard_normal((K, d)) * 1.5
    x = (centres[y] + rng.standard_normal((n, d))).astype(np.float32)
    sizes = [n * d, n, K, K * d, K * d, d, 1, 1, K, K, n * K, 2 * n * K]
    X, LB, CNT, MU, VAR, AV, EPS, FAC, PRI, CON, JLL, P = np.cumsum([0] + sizes[:-1]).tolist()
    off = sum(sizes)
    arena = np.zeros(off, np.float32)
    arena[X:X + n * d], arena[LB:LB + n] = x.ravel(), y
    arena[AV:AV + d], arena[FAC] = x.var(0), 1e-9
    prog = program((16, K * d, X, n, d, LB, 0, CNT, MU, VAR, -1), (27, 1, AV, d, EPS, FAC),
                   (28, K, CNT, VAR, 0, d, n, EPS, PRI, CON, 0, 0), (29, n * K, X, 0, d, MU, VAR, CON, K, JLL),
                   (213, n, JLL, 0, K, P))
    t0 = time.perf_counter()
    fz.x_prep_run(addr(arena), arena.size, addr(prog), len(prog))
    took = time.perf_counter() - t0
    proba = arena[P:P + 2 * n * K].view(np.float64).reshape(n, K)
    acc = float(np.mean(np.argmax(proba, 1) == y))
    print(f"Gaussian naive Bayes fit and predict on {n} x {d}, {K} classes in {took * 1000:.1f} ms: training accuracy "
          f"{acc:.3f}; probabilities sum to 1 within {np.max(np.abs(proba.sum(1) - 1)):.1e}")

def scaler_and_quantiles(rng):
    """Standard-scaler parameters (blocked statistics, then op 46) and a quantile transform to
    the normal distribution (sorted columns, 101 quantiles, op 43) in one program."""
    from statistics import NormalDist
    n, d, m, B = 500_000, 4, 101, 2048
    x = np.stack([rng.standard_normal(n) * 3 + 1, rng.exponential(2.0, n),
                  rng.uniform(-5, 5, n), rng.lognormal(0, 1, n)], axis=1).astype(np.float32)
    nb = -(-n // B)
    part = n * d
    st = part + 5 * nb * d
    sq, mean, scale = st + 6 * d, st + 6 * d + nb * d, st + 6 * d + nb * d + d
    srt, lev = scale + d, scale + d + n * d
    qs, out = lev + m, lev + m + d * m
    arena = np.zeros(out + n * d, np.float32)
    arena[:n * d] = x.ravel()
    levels = np.linspace(0, 1, m).astype(np.float32)
    arena[lev:lev + m] = levels
    prog = program((124, nb * d, 0, n, d, part, nb), (125, d, part, nb, d, st),
                   (126, nb * d, 0, n, d, st, sq), (127, d, sq, nb, d, st), (46, d, st, d, mean, scale),
                   (0, d, 0, n, d, srt, 0), (2, d * m, srt, n, 0, lev, m, qs, -1),
                   (43, n * d, 0, 0, d, qs, m, lev, 1, out))
    t0 = time.perf_counter()
    fz.x_prep_run(addr(arena), arena.size, addr(prog), len(prog))
    took = time.perf_counter() - t0
    x64 = x.astype(np.float64)
    err_mean = float(np.max(np.abs(arena[mean:mean + d] - x64.mean(0)) / x64.std(0)))
    err_scale = float(np.max(np.abs(arena[scale:scale + d] / x64.std(0) - 1)))
    Q = np.quantile(x64, levels.astype(np.float64), axis=0)
    ref = levels.astype(np.float64)
    inv = np.vectorize(NormalDist().inv_cdf)
    worst = 0.0
    got = arena[out:out + n * d].reshape(n, d)
    pick = rng.choice(n, 2000, replace=False)
    for j in range(d):
        xj = x64[pick, j]
        a = 0.5 * (np.interp(xj, Q[:, j], ref) - np.interp(-xj, -Q[::-1, j], -ref[::-1]))
        inside = (a > 1e-7) & (a < 1 - 1e-7)
        worst = max(worst, float(np.max(np.abs(got[pick, j][inside] - inv(a[inside])))))
    print(f"scaler + quantile-transform program (8 ops) on {n} x {d} in {took * 1000:.1f} ms; beside numpy float64:")
    print(f"  standard scaler: mean off by {err_mean:.1e} standard deviations, scale off by {err_scale:.1e} (relative)")
    print(f"  normal quantile transform of 2000 sampled cells: largest |difference| {worst:.1e}")


if __name__ == "__main__":
    main()
