"""STL decomposition and the Prophet-style fit of deruzo_seqmodel, all cores, beside
float64 numpy versions of the same algorithms in the same run: STL vectorised across series
(one LOESS fit at a time over every series of the slice), and the same objective and
gradient minimised by a numpy L-BFGS (memory 5, backtracking), one series at a time. numpy
runs on a slice of the series; the figure compared is series per second.

Shapes: stl on 2,000 series x 4,000 (period 24, robust, 5 outer passes); prophet_fit on
1,000 series x 1,460 days (orders 10 and 3, 25 changepoints).
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/seq_stl_prophet.py [scale]
(scale < 1 shrinks the series counts.)
"""
import math
import os
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_seqmodel as sm


def a(x):
    return x.ctypes.data


# ------------------------------------------------------------------ numpy STL (rows = series)

def est(y, n, length, degree, xs, nl, nr, rw):
    h = float(max(xs - nl, nr - xs)) + ((length - n) // 2 if length > n else 0)
    j = np.arange(nl, nr + 1, dtype=np.float64)
    r = np.abs(j - xs)
    q = r / h if h > 0 else np.zeros_like(r)
    w = np.where(r <= 0.999 * h, np.where(r <= 0.001 * h, 1.0, (1 - q ** 3) ** 3), 0.0)
    w = np.broadcast_to(w, (y.shape[0], len(j)))
    if rw is not None:
        w = w * rw[:, nl - 1:nr]
    s = w.sum(axis=1, keepdims=True)
    ok = s[:, 0] > 0
    w = w / np.where(s > 0, s, 1)
    if degree >= 1 and h > 0:
        m = (w * j).sum(axis=1, keepdims=True)
        c = (w * (j - m) ** 2).sum(axis=1, keepdims=True)
        lin = np.sqrt(c) > 0.001 * (n - 1)
        w = np.where(lin, w * ((xs - m) / np.where(lin, c, 1) * (j - m) + 1), w)
    return ok, (w * y[:, nl - 1:nr]).sum(axis=1)


def ess(y, n, length, degree, jump, rw):
    ys = np.zeros_like(y)
    nj = min(jump, n - 1)
    last = [1, n]

    def fit(i, l, r):
        ok, v = est(y, n, length, degree, i, l, r, rw)
        ys[:, i - 1] = np.where(ok, v, y[:, i - 1])
        last[:] = [l, r]

    nsh = (length + 1) // 2
    if length >= n:
        for i in range(1, n + 1, nj):
            fit(i, 1, n)
    elif nj == 1:
        l, r = 1, length
        for i in range(1, n + 1):
            if i > nsh and r != n:
                l, r = l + 1, r + 1
            fit(i, l, r)
    else:
        for i in range(1, n + 1, nj):
            if i < nsh:
                fit(i, 1, length)
            elif i >= n - nsh + 1:
                fit(i, n - length + 1, n)
            else:
                fit(i, i - nsh + 1, length + i - nsh)
    if nj > 1:
        for i in range(1, n - nj + 1, nj):
            d = (ys[:, i + nj - 1] - ys[:, i - 1]) / nj
            for k in range(1, nj):
                ys[:, i + k - 1] = ys[:, i - 1] + d * k
        k = ((n - 1) // nj) * nj + 1
        if k < n:
            ok, v = est(y, n, length, degree, n, last[0], last[1], rw)
            ys[:, n - 1] = np.where(ok, v, y[:, n - 1])
            for j in range(k + 1, n):
                ys[:, j - 1] = ys[:, k - 1] + (ys[:, n - 1] - ys[:, k - 1]) / (n - k) * (j - k)
    return ys


def ma(x, length):
    c = np.concatenate((np.zeros((x.shape[0], 1)), np.cumsum(x, axis=1)), axis=1)
    return (c[:, length:] - c[:, :-length]) / length


def numpy_stl(y, period, sw, tw, lw, inner, outer):
    S, n = y.shape
    trend = np.zeros_like(y)
    weights = np.ones_like(y)
    use = False
    for o in range(outer + 1):
        for _ in range(inner):
            detr = y - trend
            c1 = np.zeros((S, n + 2 * period))
            for p in range(period):
                sub = detr[:, p::period]
                k = sub.shape[1]
                rw = weights[:, p::period] if use else None
                sm_ = ess(sub, k, sw, 0, 1, rw)
                ok, lo = est(sub, k, sw, 0, 0, 1, min(sw, k), rw)
                ok2, hi = est(sub, k, sw, 0, k + 1, max(1, k - sw + 1), k, rw)
                ext = np.column_stack((np.where(ok, lo, sm_[:, 0]), sm_, np.where(ok2, hi, sm_[:, -1])))
                c1[:, p::period][:, :k + 2] = ext
            low = ess(ma(ma(ma(c1, period), period), 3), n, lw, 0, 1, None)
            seasonal = c1[:, period:period + n] - low
            trend = ess(y - seasonal, n, tw, 0, 1, weights if use else None)
        if o == outer:
            break
        r = np.abs(y - trend - seasonal)
        s = np.sort(r, axis=1)
        cmad = 3 * (s[:, n // 2] + s[:, n - 1 - n // 2])[:, None]
        q = r / np.where(cmad > 0, cmad, 1)
        weights = np.where(cmad == 0, 1.0, np.where(r <= 0.001 * cmad, 1.0, np.where(r <= 0.999 * cmad, (1 - q * q) ** 2, 0.0)))
        use = True
    return seasonal, trend


# ------------------------------------------------------------------ numpy Prophet-style fit

def make_f(ys, t, X, cps, prior, tau):
    n = len(t)
    S = len(cps)
    hinge = np.maximum(t[:, None] - cps[None, :], 0)  # rows past each changepoint
    v2 = prior.astype(np.float64) ** 2

    def f(x):
        k, m, d, th, b = x[0], x[1], x[2:2 + S], x[2 + S], x[3 + S:]
        tr = k * t + m + hinge @ d
        r = ys - (tr + X @ b)
        s2 = math.exp(2 * th)
        e = -r / s2
        ssr = r @ r
        g = np.empty_like(x)
        g[0] = t @ e + k / 25
        g[1] = e.sum() + m / 25
        g[2:2 + S] = hinge.T @ e + np.sign(d) / tau
        g[2 + S] = 4 * s2 + n - ssr / s2
        g[3 + S:] = X.T @ e + b / v2
        val = ssr / (2 * s2) + n * th + 2 * s2 + (k * k + m * m) / 50 + np.abs(d).sum() / tau + (b * b / (2 * v2)).sum()
        return val, g
    return f


def lbfgs(f, x, limit=200):
    fx, g = f(x)
    hist = []
    small = 0
    for _ in range(limit):
        q = g.copy()
        al = []
        for s, y, rho in reversed(hist):
            a_ = rho * (s @ q)
            al.append(a_)
            q -= a_ * y
        if hist:
            s, y, _ = hist[-1]
            gamma = (s @ y) / (y @ y)
        else:
            gn = math.sqrt(g @ g)
            gamma = 1 / gn if gn > 1 else 1
        q *= gamma
        for (s, y, rho), a_ in zip(hist, reversed(al)):
            q += (a_ - rho * (y @ q)) * s
        d = -q
        W = g @ d
        if not W < 0:
            hist = []
            d = -g
            W = -(g @ g)
        lam = 1.0
        for _ in range(40):
            xn = x + lam * d
            fn, gn_ = f(xn)
            if fx + W * lam * 1e-4 >= fn:
                break
            lam *= 0.5
        else:
            break
        s, y = xn - x, gn_ - g
        sy = s @ y
        if sy > 1e-12:
            hist = (hist + [(s, y, 1 / sy)])[-5:]
        diff = fx - fn
        x, g = xn, gn_
        if np.abs(g).max() < 1e-5:
            break
        tol = max(1, abs(fn), abs(fx)) * 1e-7
        fx = fn
        small = small + 1 if diff <= tol else 0
        if small == 3:
            break
    return x


def best(fn, reps=2):
    t = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        t.append(time.perf_counter() - t0)
    return min(t)


def main():
    scale = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    print(f"cpu: {os.cpu_count()} logical; load {os.getloadavg()[0]:.0f}")
    rng = np.random.default_rng(0)

    # STL
    S, N, period = max(8, int(2000 * scale)), 4000, 24
    day = np.arange(N)
    y = (0.01 * day + 3 * np.sin(2 * np.pi * day / period) + rng.standard_normal((S, N))).astype(np.float32)
    y[:, ::97] += 15
    outs = [np.zeros_like(y) for _ in range(4)]
    ints = [S, N, period, 25, 37, 25, 0, 1, 1, 1, 2, 5]
    t_ours = best(lambda: sm.stl([a(y)] + [a(o) for o in outs], ints))
    sl = 16
    t_np = best(lambda: numpy_stl(y[:sl].astype(np.float64), period, 25, 37, 25, 2, 5), reps=1)
    seas64, _ = numpy_stl(y[:4].astype(np.float64), period, 25, 37, 25, 2, 5)
    gap = np.abs(outs[0][:4] - seas64).max()
    ours, theirs = S / t_ours, sl / t_np
    print(f"stl {S} x {N} (period 24, robust, outer 5): {t_ours:.3f} s = {ours:.0f} series/s; "
          f"numpy float64 {theirs:.1f} series/s (slice of {sl}); ratio {ours / theirs:.1f}x; "
          f"largest seasonal gap {gap:.1e}")

    # Prophet-style fit
    B, Nd, n_cp = max(8, int(1000 * scale)), 1460, 25
    days = np.arange(Nd, dtype=np.float64)
    t = np.zeros(Nd, np.float32)
    frac = np.zeros(Nd * 2, np.float32)
    sm.prophet_features([a(days), a(np.array([365.25, 7.0])), a(t), a(frac)], [Nd, 2], [0.0, float(Nd - 1)])
    cps = np.zeros(n_cp, np.float32)
    sm.prophet_changepoints([a(days), 0, a(cps)], [Nd, -1, int(0.8 * Nd), n_cp], [0.0, float(Nd - 1)])
    orders = np.array([10, 3], np.float32)
    C = 26
    prior = np.full(C, 10.0, np.float32)
    yy = (100 + 20 * t + 5 * np.sin(2 * np.pi * days / 365.25) + 2 * np.sin(2 * np.pi * days / 7)
          + rng.standard_normal((B, Nd))).astype(np.float32)
    params = np.zeros((B, n_cp + C + 3), np.float32)
    info = np.zeros((B, 4), np.float32)
    hol = np.zeros(1, np.float32)
    t_ours = best(lambda: sm.prophet_fit([a(yy), a(t), a(frac), a(orders), a(hol), a(cps), a(prior), a(params), a(info)],
                                         [B, Nd, 2, 0, C, n_cp, 0, 200], [0.05]))
    # The design matrix through prediction with unit coefficients, one column at a time.
    X = np.zeros((Nd, C))
    for c in range(C):
        p = np.zeros(C + 3, np.float32)
        p[3 + c] = 1
        yh = np.zeros(Nd, np.float32)
        tr = np.zeros(Nd, np.float32)
        sm.prophet_predict([a(p), a(np.array([1, 0, 0, 0], np.float32)), a(t), a(frac), a(orders), a(hol), 0, a(yh),
                            a(tr)], [1, Nd, 2, 0, C, 0, 0])
        X[:, c] = yh
    sl = 8

    def numpy_fit():
        for b in range(sl):
            sc = np.abs(yy[b]).max()
            ys = yy[b].astype(np.float64) / sc
            k = (ys[-1] - ys[0]) / (t[-1] - t[0])
            x0 = np.zeros(n_cp + C + 3)
            x0[0], x0[1] = k, ys[0] - t[0] * k
            lbfgs(make_f(ys, t.astype(np.float64), X, cps.astype(np.float64), prior, 0.05), x0)
    with np.errstate(all="ignore"):
        t_np = best(numpy_fit, reps=1)
    ours, theirs = B / t_ours, sl / t_np
    print(f"prophet_fit {B} x {Nd} (orders 10 and 3, {n_cp} changepoints): {t_ours:.3f} s = {ours:.0f} series/s "
          f"(mean {info[:, 2].mean():.0f} iterations); numpy float64 L-BFGS {theirs:.1f} series/s (slice of {sl}); "
          f"ratio {ours / theirs:.1f}x")


if __name__ == "__main__":
    main()
