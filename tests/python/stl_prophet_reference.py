"""float64 numpy versions of the STL decomposition and the Prophet-style objective, written
from the algorithm descriptions (same windows, jumps, orders of operations in spirit, no
float32 rounding) for tests and benchmarks."""
import math

import numpy as np


def _est(y, n, length, degree, xs, nl, nr, rw):
    """Local fit of y (1-based positions nl..nr) at xs; None when the weights sum to 0."""
    h = float(max(xs - nl, nr - xs))
    if length > n:
        h += (length - n) // 2
    j = np.arange(nl, nr + 1, dtype=np.float64)
    r = np.abs(j - xs)
    w = np.zeros_like(r)
    inside = r <= 0.999 * h
    q = r / h if h > 0 else np.zeros_like(r)
    w[inside] = np.where(r[inside] <= 0.001 * h, 1.0, (1 - q[inside] ** 3) ** 3)
    if rw is not None:
        w = w * rw[nl - 1:nr]
    a = w.sum()
    if a <= 0:
        return None
    w = w / a
    if degree >= 1 and h > 0:
        m = (w * j).sum()
        c = (w * (j - m) ** 2).sum()
        if math.sqrt(c) > 0.001 * (n - 1):
            b = (xs - m) / c
            w = w * (b * (j - m) + 1.0)
    return float((w * y[nl - 1:nr]).sum())


def _ess(y, n, length, degree, jump, rw):
    ys = np.zeros(n)
    if n < 2:
        ys[0] = y[0]
        return ys
    nj = min(jump, n - 1)
    last = [1, n]

    def fit(i, l, r):
        v = _est(y, n, length, degree, i, l, r, rw)
        ys[i - 1] = y[i - 1] if v is None else v
        last[:] = [l, r]

    if length >= n:
        for i in range(1, n + 1, nj):
            fit(i, 1, n)
    elif nj == 1:
        nsh = (length + 1) // 2
        l, r = 1, length
        for i in range(1, n + 1):
            if i > nsh and r != n:
                l, r = l + 1, r + 1
            fit(i, l, r)
    else:
        nsh = (length + 1) // 2
        for i in range(1, n + 1, nj):
            if i < nsh:
                fit(i, 1, length)
            elif i >= n - nsh + 1:
                fit(i, n - length + 1, n)
            else:
                fit(i, i - nsh + 1, length + i - nsh)
    if nj == 1:
        return ys
    for i in range(1, n - nj + 1, nj):
        delta = (ys[i + nj - 1] - ys[i - 1]) / nj
        for k in range(1, nj):
            ys[i + k - 1] = ys[i - 1] + delta * k
    k = ((n - 1) // nj) * nj + 1
    if k < n:
        v = _est(y, n, length, degree, n, last[0], last[1], rw)
        ys[n - 1] = y[n - 1] if v is None else v
        if k < n - 1:
            delta = (ys[n - 1] - ys[k - 1]) / (n - k)
            for j in range(k + 1, n):
                ys[j - 1] = ys[k - 1] + delta * (j - k)
    return ys


def _ma(x, length):
    c = np.concatenate(([0.0], np.cumsum(x)))
    return (c[length:] - c[:-length]) / length


def stl(y, period, sw, tw, lw, degrees, jumps, inner, outer):
    """seasonal, trend, weights, remainder of one float64 series."""
    y = np.asarray(y, np.float64)
    n = len(y)
    sdeg, tdeg, ldeg = degrees & 1, (degrees >> 1) & 1, (degrees >> 2) & 1
    sj, tj, lj = jumps
    seasonal = np.zeros(n)
    trend = np.zeros(n)
    weights = np.ones(n)
    use = False
    for o in range(outer + 1):
        for _ in range(inner):
            detr = y - trend
            c1 = np.zeros(n + 2 * period)
            for p in range(period):
                sub = detr[p::period]
                k = len(sub)
                rw = weights[p::period] if use else None
                sm = _ess(sub, k, sw, sdeg, sj, rw)
                lo = _est(sub, k, sw, sdeg, 0, 1, min(sw, k), rw)
                hi = _est(sub, k, sw, sdeg, k + 1, max(1, k - sw + 1), k, rw)
                ext = np.concatenate(([sm[0] if lo is None else lo], sm, [sm[-1] if hi is None else hi]))
                c1[p::period][:k + 2] = ext
            low = _ma(_ma(_ma(c1, period), period), 3)
            low = _ess(low, n, lw, ldeg, lj, None)
            seasonal = c1[period:period + n] - low
            trend = _ess(y - seasonal, n, tw, tdeg, tj, weights if use else None)
        if o == outer:
            break
        r = np.abs(y - (trend + seasonal))
        s = np.sort(r)
        cmad = 3.0 * (s[n // 2] + s[n - 1 - n // 2])
        if cmad == 0:
            weights = np.ones(n)
        else:
            q = r / cmad
            weights = np.where(r <= 0.001 * cmad, 1.0, np.where(r <= 0.999 * cmad, (1 - q * q) ** 2, 0.0))
        use = True
    return seasonal, trend, weights, y - seasonal - trend


def trend_rows(params, t, cps, S):
    k, m = params[0], params[1]
    tr = k * t + m
    for j in range(S):
        tr = tr + np.where(t >= cps[j], params[2 + j] * (t - cps[j]), 0.0)
    return tr


def prophet_objective(params, ys, t, X, cps, prior, tau, mult):
    """Negative log posterior (without constants) of one scaled series, float64."""
    params = np.asarray(params, np.float64)
    S = len(cps)
    C = X.shape[1]
    theta = params[S + 2]
    beta = params[S + 3:S + 3 + C]
    tr = trend_rows(params, t, cps, S)
    xb = X @ beta if C else np.zeros_like(t)
    yhat = tr * (1 + xb) if mult else tr + xb
    ssr = ((ys - yhat) ** 2).sum()
    s2 = math.exp(2 * theta)
    prior_sum = (params[0] ** 2 + params[1] ** 2) / 50
    prior_sum += np.abs(params[2:2 + S]).sum() / tau
    prior_sum += (beta ** 2 / (2 * np.asarray(prior, np.float64) ** 2)).sum()
    return ssr / (2 * s2) + len(t) * theta + 2 * s2 + prior_sum


def prophet_optimum_smooth(ys, t, X, prior, iters=200):
    """Additive model without changepoints: ridge solves alternating with the closed-form
    noise scale, to a float64 optimum (k, m, theta, beta)."""
    n = len(t)
    A = np.column_stack([t, np.ones(n), X])
    D = np.diag(np.concatenate(([1 / 25, 1 / 25], 1 / np.asarray(prior, np.float64) ** 2)))
    s2 = 1.0
    for _ in range(iters):
        w = np.linalg.solve(A.T @ A / s2 + D, A.T @ ys / s2)
        ssr = ((ys - A @ w) ** 2).sum()
        s2 = (-n + math.sqrt(n * n + 16 * ssr)) / 8
    return np.concatenate((w[:2], [0.5 * math.log(s2)], w[2:]))
