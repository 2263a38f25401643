"""deruzo_featurize target encoder and discretiser beside numpy.

1. Target encoder on n x 8 float32 category codes (1,000 categories) with one target:
   fit = op 20 (5 folds) + op 21 grouped (automatic smoothing), transform = op 22 with
   per-row folds. numpy: per column np.bincount of all rows minus each fold's rows (counts,
   sums, sums of squares) and the same automatic-smoothing formula; transform = table
   lookup by fold and code.
2. Discretiser on m x 8: op 25 with linear quantiles (code 2) and k-means (code 3), 16
   bins, from sorted columns (np.sort in both), and op 26 codes. numpy: np.quantile with
   np.searchsorted, and a numpy Lloyd from the same start with the same stopping rule.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/featurize_encoders.py [n] [m]
(full shapes n = 5,000,000 and m = 4,000,000).
"""
import os
import sys

import numpy as np

from featurize_colstats import program, run
from featurize_program import best_of, cpu_model


def numpy_target_fit(codes, y, folds, F_, K):
    """Out-of-fold category statistics by bincount; automatic smoothing."""
    y64 = y.astype(np.float64)
    fi = folds.astype(np.intp)
    enc = np.empty((F_, codes.shape[1], K))
    n_all, s_all, q_all = np.bincount(fi, minlength=F_), np.bincount(fi, y64, F_), np.bincount(fi, y64 * y64, F_)
    for j in range(codes.shape[1]):
        c = codes[:, j].astype(np.intp)
        key = fi * K + c
        cnt = np.bincount(key, minlength=F_ * K).reshape(F_, K)
        sm = np.bincount(key, y64, F_ * K).reshape(F_, K)
        sq = np.bincount(key, y64 * y64, F_ * K).reshape(F_, K)
        n = cnt.sum(0) - cnt
        S = sm.sum(0) - sm
        Q = sq.sum(0) - sq
        for f in range(F_):
            ng = n_all.sum() - n_all[f]
            mg = (s_all.sum() - s_all[f]) / ng
            vg = (q_all.sum() - q_all[f]) / ng - mg * mg
            with np.errstate(all="ignore"):
                mk = S[f] / n[f]
                vk = Q[f] / n[f] - mk * mk
                lam = n[f] * vg / (n[f] * vg + vk)
            enc[f, j] = np.where(n[f] > 0, lam * mk + (1 - lam) * mg, mg)
    return enc


def numpy_lloyd(x, c, tol):
    """Nearest centre through the midpoints of the sorted centres (one searchsorted)."""
    for _ in range(300):
        c = np.sort(c)
        lab = np.searchsorted((c[:-1] + c[1:]) / 2, x)
        new = np.bincount(lab, x, len(c)) / np.maximum(np.bincount(lab, minlength=len(c)), 1)
        shift = ((new - c) ** 2).sum()
        c = new
        if shift <= tol:
            break
    return np.sort(c)


def target_encoder(n):
    rng = np.random.default_rng(1)
    C, F_, K, M = 8, 5, 1000, 1
    codes = rng.integers(0, K, (n, C)).astype(np.float32)
    y = (rng.standard_normal(n) + codes[:, 0] / K).astype(np.float32)
    folds = rng.integers(0, F_, n).astype(np.float32)
    CODES, Y, FOLDS, NCAT, S, G = 0, n * C, n * C + n, n * C + 2 * n, n * C + 2 * n + C, n * C + 2 * n + C + 1
    ENC = G + 2 * F_
    OUT = ENC + F_ * C * K
    arena = np.zeros(OUT + n * C, np.float32)
    arena[CODES:CODES + n * C] = codes.ravel()
    arena[Y:Y + n], arena[FOLDS:FOLDS + n] = y, folds
    arena[NCAT:NCAT + C], arena[S] = K, -1.0
    fit = program((20, F_ * M, Y, n, M, FOLDS, G),
                  (21, F_ * C * K * M, CODES, n, C, Y, M, FOLDS, K, NCAT, G, S, ENC, 0, 0, 0))
    apply = program((22, n * C * M, CODES, 0, C, M, FOLDS, ENC, K, G, 0, OUT))
    t_fit = best_of(lambda: run(arena, fit))
    t_apply = best_of(lambda: run(arena, apply))
    enc_np = None

    def np_fit():
        nonlocal enc_np
        enc_np = numpy_target_fit(codes, y, folds, F_, K)

    t_np_fit = best_of(np_fit, 2)
    fi, ci = folds.astype(np.intp), codes.astype(np.intp)
    t_np_apply = best_of(lambda: enc_np[fi[:, None], np.arange(C)[None, :], ci], 2)
    enc = arena[ENC:ENC + F_ * C * K].reshape(F_, C, K)
    rel = float(np.max(np.abs(enc - enc_np) / np.maximum(np.abs(enc_np), 1e-3)))
    print(f"target encoder {n:,} x {C} columns x {K} categories, {F_} folds, automatic smoothing:")
    print(f"  fit: numpy {t_np_fit:.3f} s; ops 20 + 21 {t_fit:.3f} s ({t_np_fit / t_fit:.1f}x numpy); "
          f"largest relative difference to numpy float64 {rel:.1e}")
    print(f"  transform: numpy {t_np_apply:.3f} s; op 22 {t_apply:.3f} s ({t_np_apply / t_apply:.1f}x numpy)")


def discretiser(m):
    rng = np.random.default_rng(2)
    d, n = 8, 16
    X = (rng.standard_normal((m, d)) * rng.uniform(1, 5, d) + rng.choice([-6, 0, 6], (m, d))).astype(np.float32)
    SB, ST, BINS, E, CNT = m * d, 2 * m * d, 2 * m * d + 5 * d, 2 * m * d + 6 * d, 2 * m * d + 6 * d + d * (n + 1)
    LAB, CEN = CNT + d, CNT + d + m * d
    CODES = CEN + d * n
    arena = np.zeros(CODES + m * d, np.float32)
    arena[:m * d] = X.ravel()
    Xs = np.sort(X, axis=0).T.copy()
    arena[SB:SB + m * d] = Xs.ravel()
    x64 = X.astype(np.float64)
    arena[ST:ST + 5 * d] = np.array([np.full(d, m), x64.mean(0), x64.var(0), X.min(0), X.max(0)], np.float32).ravel()
    arena[BINS:BINS + d] = n
    codes_prog = program((26, m * d, 0, 0, d, E, n + 1, CNT, CODES))
    for code, name in ((2, "linear quantiles"), (3, "k-means")):
        fit = program((25, d, SB, m, d, BINS, n, code, ST, E, CNT, LAB, CEN))
        t_fit = best_of(lambda: run(arena, fit), 2)
        t_codes = best_of(lambda: run(arena, codes_prog))
        edges = [arena[E + j * (n + 1):E + j * (n + 1) + int(arena[CNT + j])].copy() for j in range(d)]
        if code == 2:
            t_np_fit = best_of(lambda: np.quantile(Xs, np.linspace(0, 1, n + 1), axis=1), 2)
        else:
            def np_km():
                for j in range(d):
                    mn, mx = float(X[:, j].min()), float(X[:, j].max())
                    b = np.linspace(mn, mx, n + 1)
                    numpy_lloyd(Xs[j].astype(np.float64), (b[:-1] + b[1:]) / 2, x64[:, j].var() * 1e-4)
            t_np_fit = best_of(np_km, 1)
        t_np_codes = best_of(lambda: [np.searchsorted(edges[j][1:-1], X[:, j], side="right") for j in range(d)])
        print(f"discretiser {name}, {m:,} x {d}, {n} bins: fit numpy {t_np_fit:.3f} s, op 25 {t_fit:.3f} s "
              f"({t_np_fit / t_fit:.1f}x numpy); codes numpy {t_np_codes:.3f} s, op 26 {t_codes:.3f} s "
              f"({t_np_codes / t_codes:.1f}x numpy)")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5_000_000
    m = int(sys.argv[2]) if len(sys.argv) > 2 else 4_000_000
    print(f"uptime: {os.popen('uptime').read().strip()}")
    print(f"CPU: {cpu_model()}; {os.cpu_count()} logical CPUs")
    target_encoder(n)
    discretiser(m)


if __name__ == "__main__":
    main()
