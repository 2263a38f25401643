"""deruzo_featurize naive Bayes, quadratic discriminant and Gram matrices beside numpy.

1. Gaussian naive Bayes on n x 64 float32, 10 classes: fit = op 16 (class means and
   variances) + ops 27, 28; likelihoods = op 29. numpy float64: per-class mean and var,
   likelihoods by one BLAS product per class of the expanded square.
2. Quadratic discriminant on the same data: fit = op 40 (host rows) + op 18 + op 41;
   decisions = op 42. numpy float64: per-class covariance by BLAS, np.linalg.eigh, and
   decisions by one product per class.
3. Linear discriminant on the same data: fit = op 16 (counts, means), op 17 (class-centred
   rows), op 16 over one class (their variances), then the stage chain ops 36, 37, op 17
   (centred and weighted rows), the Gram ops 236 + 238, 18, 38, 18, 39; decisions = op 13
   (X @ W^T + b, host rows). numpy float64: the tests' SVD formulation (lda64 of
   tests/python/test_featurize_lda.py: class means, centred rows, np.linalg.svd of the
   scaled centred rows, then of the weighted class centres); decisions X @ W^T + b.
4. Class scatter on the same data: ops 239 + 240 (2048-row blocks); numpy float64 Z.T @ Z
   per class of the centred rows.
5. Gram of m x 128: ops 236 + 238 (2048-row blocks); numpy float64 X.T @ X.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/featurize_da.py [n] [m]
(full shapes n = 1,000,000, m = 4,000,000).
"""
import os
import sys

from peer_report import peer_report, pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

from featurize_colstats import program, run
from featurize_program import best_of, cpu_model

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from test_featurize_lda import Arena, lda64  # noqa: E402 (the tests' arena layout and float64 LDA)


def lda(X, X64, y, K, B=2048):
    """The linear discriminant fit and decisions, ours and numpy's: (fit, numpy fit, decisions,
    numpy decisions) in seconds; the coefficients are checked against each other first."""
    n, d = X.shape
    nb = -(-n // B)
    A = Arena()
    take = A.take
    XS, LB, ZL, XC, CNT, MU, VAR = take(n * d), take(n), take(n), take(n * d), take(K), take(K * d), take(d)
    PRI, XB, SD, WT, P236, G = take(K), take(d), take(d), take(d), take(nb * d * d), take(d * d)
    E1, V1, TOL, S1, M, Z = take(d), take(d * d), take(3), take(d * d), take(d * d), take(K * d)
    E2, V2, S, W, BI, R, P, DEC = (take(d), take(d * d), take(d * d), take(K * d), take(K), take(d), take(K * d),
                                   take(n * K))
    arena = np.zeros(A.size, np.float32)
    arena[XS:XS + n * d] = X.ravel()
    arena[LB:LB + n] = y
    arena[TOL] = 1e-4
    fit = program((16, K * d, XS, n, d, LB, K, CNT, MU, -1, -1),
                  (17, n * d, XS, 0, d, MU, LB, -1, XC),
                  (16, d, XC, n, d, ZL, 1, -1, -1, VAR, -1),
                  (36, 1, CNT, MU, K, d, n, PRI, XB, 0, 0), (37, d, VAR, 0, n - K, 0, SD, WT),
                  (17, n * d, XS, 0, d, MU, LB, WT, XC),
                  (236, nb * d * d, XC, n, d, P236, 0, B), (238, d * d, P236, nb, d, G),
                  (18, 1, G, d, d * d, E1, V1, 0),
                  (38, 1, E1, V1, SD, MU, XB, PRI, K, d, n, TOL, S1, M, Z),
                  (18, 1, M, d, d * d, E2, V2, 0),
                  (39, 1, E2, V2, S1, MU, XB, PRI, K, d, TOL, S, W, BI, R, P))
    dec = program((13, n * K, XS, d, 1, W, 1, d, DEC, K, d, BI, -1))
    t_fit = best_of(lambda: run(arena, fit), 2)
    t_dec = best_of(lambda: run(arena, dec), 2)
    res = {}
    t_np_fit = best_of(lambda: res.update(wb=lda64(X, y, K)), 1)
    W64, b64 = res["wb"][:2]
    t_np_dec = best_of(lambda: X64 @ W64.T + b64, 2)
    w32 = arena[W:W + K * d].reshape(K, d)
    assert np.max(np.abs(w32 - W64)) <= 1e-3 * np.abs(W64).max(), "LDA coefficients differ from numpy's"
    assert np.max(np.abs(arena[BI:BI + K] - b64)) <= 1e-3 * np.abs(b64).max(), "LDA intercepts differ from numpy's"
    return t_fit, t_np_fit, t_dec, t_np_dec


def gaussian_nb_beside_sklearn(arena, fit, jll, X, y, runs=3):
    """Fit + likelihoods (ops 16, 27, 28, 29) against scikit-learn's GaussianNB fit +
    predict, medians of `runs` alternating runs."""
    try:
        from sklearn.naive_bayes import GaussianNB
    except ImportError:
        print("  scikit-learn GaussianNB: not installed")
        return
    ours, theirs = [], []
    for _ in range(runs):
        ours.append(best_of(lambda: (run(arena, fit), run(arena, jll)), 1))
        theirs.append(best_of(lambda: GaussianNB().fit(X, y).predict(X), 1))
    t_o, t_s = sorted(ours)[runs // 2], sorted(theirs)[runs // 2]
    print(f"  fit + predict: ours {t_o:.3f} s, scikit-learn GaussianNB {t_s:.3f} s, ours / peer {t_o / t_s:.3f}")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    m = int(sys.argv[2]) if len(sys.argv) > 2 else 4_000_000
    print(peer_report())
    print(f"CPU: {cpu_model()}; {os.cpu_count()} logical CPUs")
    rng = np.random.default_rng(0)
    d, K = 64, 10
    y = rng.integers(0, K, n)
    X = (rng.standard_normal((n, d)) + y[:, None] * 0.3).astype(np.float32)
    A = Arena()
    take = A.take
    XS, LB, CNT, MU, VAR, AV, EPS, FAC, PRI, CON = (take(n * d), take(n), take(K), take(K * d), take(K * d), take(d),
                                                    take(1), take(1), take(K), take(K))
    JLL = take(n * K)
    DV, COV, E, V, REG, WH, QC, SC, DEC = (take(K), take(K * d * d), take(K * d), take(K * d * d), take(1),
                                           take(K * d * d), take(K), take(K * d), take(n * K))
    arena = np.zeros(A.size, np.float32)
    arena[XS:XS + n * d] = X.ravel()
    arena[LB:LB + n] = y
    arena[AV:AV + d] = X.var(0)
    arena[FAC] = 1e-9
    fit = program((16, K * d, XS, n, d, LB, K, CNT, MU, VAR, -1), (27, 1, AV, d, EPS, FAC),
                  (28, K, CNT, VAR, 0, d, n, EPS, PRI, CON, 0, 0))
    jll = program((29, n * K, XS, 0, d, MU, VAR, CON, K, JLL))
    X64 = X.astype(np.float64)
    t_fit = best_of(lambda: run(arena, fit), 2)
    t_jll = best_of(lambda: run(arena, jll), 2)
    stats = {}

    def np_fit():
        stats["mu"] = np.array([X64[y == k].mean(0) for k in range(K)])
        stats["var"] = np.array([X64[y == k].var(0) for k in range(K)]) + 1e-9 * X64.var(0).max()

    def np_jll():
        mu, var = stats["mu"], stats["var"]
        const = np.log(np.bincount(y) / n) - 0.5 * np.log(2 * np.pi * var).sum(1)
        q = (X64 ** 2) @ (1 / var).T - 2 * X64 @ (mu / var).T + (mu ** 2 / var).sum(1)
        return const - 0.5 * q

    t_np_fit = best_of(np_fit, 2)
    t_np_jll = best_of(np_jll, 2)
    print(f"Gaussian NB {n:,} x {d}, {K} classes: fit numpy {t_np_fit:.3f} s, ops 16+27+28 {t_fit:.3f} s "
          f"({t_np_fit / t_fit:.1f}x numpy); likelihoods numpy {t_np_jll:.3f} s, op 29 {t_jll:.3f} s "
          f"({t_np_jll / t_jll:.1f}x numpy)")
    gaussian_nb_beside_sklearn(arena, fit, jll, X, y)

    arena[DV:DV + K] = np.bincount(y, minlength=K) - 1
    qfit = program((40, K * d * d, XS, n, d, LB, MU, DV, COV), (18, K, COV, d, d * d, E, V, 0),
                   (41, K, E, V, 0, d, REG, CNT, n, WH, QC, SC, 0, 0))
    qdec = program((42, n * K, XS, 0, d, MU, WH, QC, K, DEC))
    run(arena, fit)
    t_qfit = best_of(lambda: run(arena, qfit), 1)
    t_qdec = best_of(lambda: run(arena, qdec), 2)

    def np_qfit():
        out = []
        for k in range(K):
            Z = X64[y == k] - stats["mu"][k]
            lam, vec = np.linalg.eigh(Z.T @ Z / (len(Z) - 1))
            out.append((lam, vec))
        stats["eig"] = out

    def np_qdec():
        dec = np.empty((n, K))
        for k, (lam, vec) in enumerate(stats["eig"]):
            z = (X64 - stats["mu"][k]) @ (vec / np.sqrt(lam))
            dec[:, k] = -0.5 * np.einsum("ij,ij->i", z, z)
        return dec

    t_np_qfit = best_of(np_qfit, 1)
    t_np_qdec = best_of(np_qdec, 1)
    print(f"QDA {n:,} x {d}, {K} classes: covariances + eigen + prep numpy {t_np_qfit:.3f} s, ops 40+18+41 "
          f"{t_qfit:.3f} s ({t_np_qfit / t_qfit:.1f}x numpy); decisions numpy {t_np_qdec:.3f} s, op 42 {t_qdec:.3f} s "
          f"({t_np_qdec / t_qdec:.1f}x numpy)")

    t_lfit, t_np_lfit, t_ldec, t_np_ldec = lda(X, X64, y, K)
    print(f"LDA {n:,} x {d}, {K} classes: fit numpy SVD {t_np_lfit:.3f} s, ops 16+17+16+36+37+17+236+238+18+38+18+39 "
          f"{t_lfit:.3f} s ({t_np_lfit / t_lfit:.1f}x numpy); decisions numpy {t_np_ldec:.3f} s, op 13 {t_ldec:.3f} s "
          f"({t_np_ldec / t_ldec:.1f}x numpy)")

    # The blocked class scatter (2048-row blocks), centred on the fitted class means.
    Bq = 2048
    nbq = -(-n // Bq)
    P239 = A.size
    S240 = P239 + nbq * K * d * d
    sc_arena = np.zeros(S240 + K * d * d, np.float32)
    sc_arena[:A.size] = arena
    scat = program((239, nbq * d * d, XS, n, d, LB, K, MU, P239, 0, Bq), (240, K * d * d, P239, nbq, K, d, DV, S240))
    t_sc = best_of(lambda: run(sc_arena, scat), 2)
    mu32 = arena[MU:MU + K * d].reshape(K, d).astype(np.float64)

    def np_scatter():
        return [(lambda Z: Z.T @ Z)(X64[y == k] - mu32[k]) for k in range(K)]

    t_np_sc = best_of(np_scatter, 2)
    print(f"Class scatter {n:,} x {d}, {K} classes: numpy float64 {t_np_sc:.3f} s, ops 239+240 {t_sc:.3f} s "
          f"({t_np_sc / t_sc:.2f}x numpy)")
    del arena, sc_arena, X, X64

    g, B = 128, 2048
    nb = -(-m // B)
    arena = np.zeros(m * g + nb * g * g + g * g, np.float32)
    Xg = arena[:m * g].reshape(m, g)
    rng.standard_normal(out=Xg, dtype=np.float32)
    P, G = m * g, m * g + nb * g * g
    gram = program((236, nb * g * g, 0, m, g, P, 0, B), (238, g * g, P, nb, g, G))
    t_g = best_of(lambda: run(arena, gram), 2)
    Xg64 = Xg.astype(np.float64)
    t_np_g = best_of(lambda: Xg64.T @ Xg64, 2)
    print(f"Gram {m:,} x {g}: numpy float64 {t_np_g:.3f} s, ops 236+238 {t_g:.3f} s ({t_np_g / t_g:.2f}x numpy)")


if __name__ == "__main__":
    main()
