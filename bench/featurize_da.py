"""deruzo_featurize naive Bayes, quadratic discriminant and Gram matrices beside numpy.

1. Gaussian naive Bayes on n x 64 float32, 10 classes: fit = op 16 (class means and
   variances) + ops 27, 28; likelihoods = op 29. numpy float64: per-class mean and var,
   likelihoods by one BLAS product per class of the expanded square.
2. Quadratic discriminant on the same data: fit = op 40 (host rows) + op 18 + op 41;
   decisions = op 42. numpy float64: per-class covariance by BLAS, np.linalg.eigh, and
   decisions by one product per class.
3. Class scatter on the same data: ops 239 + 240 (2048-row blocks); numpy float64 Z.T @ Z
   per class of the centred rows.
4. Gram of m x 128: ops 236 + 238 (2048-row blocks); numpy float64 X.T @ X.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/featurize_da.py [n] [m]
(full shapes n = 1,000,000, m = 4,000,000).
"""
import os
import sys

import numpy as np

from featurize_colstats import program, run
from featurize_program import best_of, cpu_model


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    m = int(sys.argv[2]) if len(sys.argv) > 2 else 4_000_000
    print(f"uptime: {os.popen('uptime').read().strip()}")
    print(f"CPU: {cpu_model()}; {os.cpu_count()} logical CPUs")
    rng = np.random.default_rng(0)
    d, K = 64, 10
    y = rng.integers(0, K, n)
    X = (rng.standard_normal((n, d)) + y[:, None] * 0.3).astype(np.float32)
    off = 0

    def take(k):
        nonlocal off
        at = off
        off += k
        return at
    XS, LB, CNT, MU, VAR, AV, EPS, FAC, PRI, CON = (take(n * d), take(n), take(K), take(K * d), take(K * d), take(d),
                                                    take(1), take(1), take(K), take(K))
    JLL = take(n * K)
    DV, COV, E, V, REG, WH, QC, SC, DEC = (take(K), take(K * d * d), take(K * d), take(K * d * d), take(1),
                                           take(K * d * d), take(K), take(K * d), take(n * K))
    arena = np.zeros(off, np.float32)
    arena[XS:XS + n * d] = X.ravel()
    arena[LB:LB + n] = y
    arena[AV:AV + d] = X.var(0)
    arena[FAC] = 1e-9
    fit = program((16, K * d, XS, n, d, LB, 0, CNT, MU, VAR, -1), (27, 1, AV, d, EPS, FAC),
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

    # The blocked class scatter (2048-row blocks), centred on the fitted class means.
    Bq = 2048
    nbq = -(-n // Bq)
    P239 = off
    S240 = P239 + nbq * K * d * d
    sc_arena = np.zeros(S240 + K * d * d, np.float32)
    sc_arena[:off] = arena
    scat = program((239, nbq * d * d, XS, n, d, LB, K, MU, P239, 0, Bq), (240, K * d * d, P239, nbq, K, d, DV, S240))
    t_sc = best_of(lambda: run(sc_arena, scat), 2)
    mu32 = arena[MU:MU + K * d].reshape(K, d).astype(np.float64)

    def np_scatter():
        return [(lambda Z: Z.T @ Z)(X64[y == k] - mu32[k]) for k in range(K)]

    t_np_sc = best_of(np_scatter, 2)
    print(f"Class scatter {n:,} x {d}, {K} classes: numpy float64 {t_np_sc:.3f} s, ops 239+240 {t_sc:.3f} s "
          f"({t_np_sc / t_sc:.2f}x numpy)")
    del arena, sc_arena

    g, B = 128, 2048
    nb = -(-m // B)
    Xg = rng.standard_normal((m, g), dtype=np.float32)
    arena = np.zeros(m * g + nb * g * g + g * g, np.float32)
    arena[:m * g] = Xg.ravel()
    P, G = m * g, m * g + nb * g * g
    gram = program((236, nb * g * g, 0, m, g, P, 0, B), (238, g * g, P, nb, g, G))
    t_g = best_of(lambda: run(arena, gram), 2)
    Xg64 = Xg.astype(np.float64)
    t_np_g = best_of(lambda: Xg64.T @ Xg64, 2)
    print(f"Gram {m:,} x {g}: numpy float64 {t_np_g:.3f} s, ops 236+238 {t_g:.3f} s ({t_np_g / t_g:.2f}x numpy)")


if __name__ == "__main__":
    main()
