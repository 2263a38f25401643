"""deruzo_featurize transforms beside numpy.

1. Quantile transform, fit and apply: op 0 (sorted column copies), op 2 (1,000 quantiles),
   op 43 (normal output) on n x 16 float32; numpy: np.sort, np.quantile on the sorted
   columns, np.interp forward and reversed per column, a vectorised inverse normal.
2. Splines: op 49 (12 uniform knots, degree 3) and op 50 (linear extrapolation) on
   m x 8; numpy: a vectorised float64 de Boor recursion over all elements.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/featurize_transforms.py [n] [m]
(full shapes n = 10,000,000 and m = 4,000,000; the defaults are a fifth of those).
"""
import os
import sys

import numpy as np

from featurize_program import best_of, cpu_model, program, run

A = (-39.6968307, 220.946106, -275.928497, 138.357758, -30.6647987, 2.50662827)
B = (-54.4760971, 161.585831, -155.698975, 66.8013153, -13.2806816, 1.0)
C = (-0.0077848942, -0.322396457, -2.40075827, -2.54973245, 4.37466431, 2.93816400)
D = (0.00778469583, 0.322467119, 2.44513416, 3.7544086, 1.0)


def poly(c, x):
    acc = np.full_like(x, c[0])
    for v in c[1:]:
        acc = acc * x + v
    return acc


def norm_ppf64(p):
    out = np.empty_like(p)
    lo, hi = p < 0.02425, p > 0.97575
    mid = ~(lo | hi)
    q = p[mid] - 0.5
    r = q * q
    out[mid] = q * poly(A, r) / poly(B, r)
    for sel, s, sign in ((lo, p[lo], 1.0), (hi, 1.0 - p[hi], -1.0)):
        t = np.sqrt(-2.0 * np.log(s))
        out[sel] = sign * poly(C, t) / poly(D, t)
    return out


def quantile_bench(n):
    d, m = 16, 1000
    rng = np.random.default_rng(0)
    x0, s0 = 0, n * d
    lev = s0 + n * d
    q0 = lev + m
    o0 = q0 + d * m
    arena = np.empty(o0 + n * d, np.float32)
    X = arena[:n * d].reshape(n, d)
    X[:] = rng.standard_normal((n, d), dtype=np.float32)
    X[:, 1::2] = np.exp(X[:, 1::2])
    levels = np.linspace(0, 1, m).astype(np.float32)
    arena[lev:q0] = levels
    prog = program((0, d, x0, n, d, s0, 0), (2, d * m, s0, n, 0, lev, m, q0, -1),
                   (43, n * d, x0, 0, d, q0, m, lev, 1, o0))
    t_dz = best_of(lambda: run(arena, prog), 2)

    def np_fit_apply():
        S = np.sort(X, axis=0)
        Q = np.quantile(S, levels.astype(np.float64), axis=0)
        ref = levels.astype(np.float64)
        out = np.empty((n, d))
        for j in range(d):
            xj = X[:, j].astype(np.float64)
            a = 0.5 * (np.interp(xj, Q[:, j], ref) - np.interp(-xj, -Q[::-1, j], -ref[::-1]))
            out[:, j] = np.clip(norm_ppf64(np.clip(a, 1e-7, 1 - 1e-7)), -5.1993375, 5.1993375)
        return out

    want = None

    def keep():
        nonlocal want
        want = np_fit_apply()

    t_np = best_of(keep, 1)
    got = arena[o0:o0 + n * d].reshape(n, d)
    inner = (np.abs(want) < 5)
    err = float(np.abs(got[inner] - want[inner]).max())
    print(f"quantile transform fit + apply, {n:,} x {d}, {m} quantiles, normal output: "
          f"numpy {t_np:.3f} s, ops 0+2+43 {t_dz:.3f} s ({t_np / t_dz:.1f}x numpy); largest |difference| {err:.2e}")


def deboor64(t, k, x, c):
    """All basis values (n_s columns) of degree k at x (1-D float64) on the knot row t."""
    left = np.searchsorted(t[k + 1:k + c - 1], x, side="right") + k
    b = np.zeros((x.size, k + 1))
    b[:, 0] = 1.0
    for j in range(1, k + 1):
        saved = np.zeros(x.size)
        for r in range(j):
            R = t[left + r + 1] - x
            L = x - t[left + r + 1 - j]
            term = b[:, r] / (R + L)
            b[:, r] = saved + term * R
            saved = term * L
        b[:, j] = saved
    out = np.zeros((x.size, c + k - 1))
    rows = np.arange(x.size)
    for mm in range(k + 1):
        out[rows, left - k + mm] = b[:, mm]
    return out


def spline_bench(m_rows):
    d, c, k = 8, 12, 3
    ns = c + k - 1
    rng = np.random.default_rng(1)
    x0 = 0
    st = m_rows * d
    b0 = st + 5 * d
    t0 = b0 + d * c
    o0 = t0 + d * (c + 2 * k)
    arena = np.zeros(o0 + m_rows * d * ns, np.float32)
    X = arena[:m_rows * d].reshape(m_rows, d)
    X[:] = rng.uniform(0, 10, (m_rows, d)).astype(np.float32)
    arena[st + 3 * d:st + 4 * d] = 0.0
    arena[st + 4 * d:st + 5 * d] = 10.0
    prog = program((49, d, b0, c, d, k, t0, 1, st, 0), (50, m_rows * d, x0, 0, d, t0, c, k, 2, d * ns, 1, o0))

    def dz():
        arena[o0:] = 0
        run(arena, prog)

    t_dz = best_of(dz, 2)
    T = arena[t0:o0].reshape(d, c + 2 * k).astype(np.float64)
    want = None

    def np_run():
        nonlocal want
        want = np.concatenate([deboor64(T[j], k, X[:, j].astype(np.float64), c) for j in range(d)], axis=1)

    t_np = best_of(np_run, 1)
    got = arena[o0:].reshape(m_rows, d * ns)
    err = float(np.abs(got - want).max())
    print(f"splines (12 knots, degree 3) on {m_rows:,} x {d}: numpy {t_np:.3f} s, ops 49+50 {t_dz:.3f} s "
          f"({t_np / t_dz:.1f}x numpy); largest |difference| {err:.2e}")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
    m_rows = int(sys.argv[2]) if len(sys.argv) > 2 else 800_000
    print(f"uptime: {os.popen('uptime').read().strip()}")
    print(f"CPU: {cpu_model()}; {os.cpu_count()} logical CPUs")
    quantile_bench(n)
    spline_bench(m_rows)


if __name__ == "__main__":
    main()
