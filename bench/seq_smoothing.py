"""Smoothing models of deruzo_seqmodel against numpy versions vectorised across series.

croston (optimized: two golden-section searches per series) on 200,000 series x 365 days;
ets AAdN and MAM (m = 12) on 20,000 x 240; theta (model -1, m = 12) on 20,000 x 240. numpy
runs the same recursions, start values and searches (golden section, Nelder-Mead) across
the series of a slice. Prints series per second of both and the ratio.
Usage: seq_smoothing.py [croston] [ets] [theta] (all by default)."""
import os
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_seqmodel as sm


def data(B, n, seed=1):
    rng = np.random.default_rng(seed)
    p = rng.uniform(0.05, 0.4, B)[:, None]
    hit = rng.random((B, n)) < p
    return np.ascontiguousarray(np.where(hit, rng.gamma(2.0, 5.0, (B, n)), 0.0), np.float32)


def ragged(y):
    """Sizes and intervals of every row, left-aligned and zero-padded, with their counts."""
    B, n = y.shape
    nz = y != 0
    pos = y > 0
    t = np.arange(1, n + 1)
    last = np.maximum.accumulate(np.where(nz, t, 0), axis=1)
    prev = np.concatenate([np.zeros((B, 1), np.int64), last[:, :-1]], axis=1)
    gaps = np.where(nz, t - prev, 0).astype(np.float32)
    cs, ci = pos.sum(1), nz.sum(1)
    S = np.zeros((B, max(cs.max(), 1)), np.float32)
    I = np.zeros((B, max(ci.max(), 1)), np.float32)
    rs, ks = np.nonzero(pos)
    S[rs, (np.cumsum(pos, 1) - 1)[rs, ks]] = y[rs, ks]
    ri, ki = np.nonzero(nz)
    I[ri, (np.cumsum(nz, 1) - 1)[ri, ki]] = gaps[ri, ki]
    return S, cs, I, ci


def sse(x, cnt, alpha):
    L = x[:, 0].copy()
    s = np.zeros(len(x), np.float32)
    om = np.float32(1) - alpha
    for k in range(1, x.shape[1]):
        act = k < cnt
        Ln = alpha * x[:, k - 1] + om * L
        e = x[:, k] - Ln
        L = np.where(act, Ln, L)
        s = np.where(act, s + e * e, s)
    return s


def ses(x, cnt, alpha):
    L = x[:, 0].copy()
    om = np.float32(1) - alpha
    for k in range(0, x.shape[1]):
        L = np.where(k < cnt, alpha * x[:, k] + om * L, L)
    return L


def golden(x, cnt):
    phi = np.float32((1 + 5 ** 0.5) / 2)
    a = np.full(len(x), 0.1, np.float32)
    b = np.full(len(x), 0.3, np.float32)
    c, d = b - (b - a) / phi, a + (b - a) / phi
    gc, gd = sse(x, cnt, c), sse(x, cnt, d)
    live = np.ones(len(x), bool)
    for _ in range(200):
        live &= np.abs(b - a) >= 1e-12
        left, right = live & (gd > gc), live & (gc > gd)
        live &= left | right
        if not live.any():
            break
        b = np.where(left, d, b)
        a = np.where(right, c, a)
        nc = np.where(left, b - (b - a) / phi, d)
        nd = np.where(right, a + (b - a) / phi, c)
        g_new_c = np.where(left, sse(x, cnt, nc), gd)
        g_new_d = np.where(right, sse(x, cnt, nd), gc)
        c, d = np.where(live, nc, c), np.where(live, nd, d)
        gc, gd = np.where(live, g_new_c, gc), np.where(live, g_new_d, gd)
    return (a + b) * np.float32(0.5)


def croston_numpy(y):
    S, cs, I, ci = ragged(y)
    z = ses(S, cs, golden(S, cs))
    p = ses(I, ci, golden(I, ci))
    lv = np.where(p != 0, z / np.where(p != 0, p, 1), z)
    return np.where(cs > 0, lv, y[:, -1])



# ---- Nelder-Mead across series ------------------------------------------------------------------

def nm_numpy(f, x0, lo, hi, limit=1000, eps=np.float32(1e-4)):
    """The bounded adaptive Nelder-Mead search, one simplex per row, the rows stepping
    together; f(X, rows) gives the objective of rows `rows` at points X (len(rows) × k)."""
    B, k = x0.shape
    g = np.float32(1 + 2 / k)
    rho = np.float32(0.75 - 1 / (2 * k))
    sig = np.float32(1 - 1 / k)
    clamp = lambda v, r: np.minimum(np.maximum(v, lo[r]), hi[r])
    allr = np.arange(B)
    S = np.repeat(clamp(x0, allr)[:, None, :], k + 1, axis=1)
    for j in range(k):
        v = S[:, j, j]
        S[:, j, j] = np.where(v == 0, np.minimum(np.maximum(np.float32(1e-4), lo[:, j]), hi[:, j]),
                              np.minimum(np.maximum(v * np.float32(1.05), lo[:, j]), hi[:, j]))
    V = np.stack([f(S[:, j], allr) for j in range(k + 1)], axis=1)
    live = np.ones(B, bool)
    best = np.zeros(B, np.int64)
    for it in range(limit):
        order = np.argsort(V, axis=1, kind="stable")
        best = np.where(live, order[:, 0], best)
        live &= ~(np.std(V, axis=1) < eps)
        r = np.nonzero(live)[0]
        if len(r) == 0:
            break
        o = order[r]
        b, sw, w = o[:, 0], o[:, -2], o[:, -1]
        Sr, Vr = S[r], V[r]
        ar = np.arange(len(r))
        fb, fsw, fw = Vr[ar, b], Vr[ar, sw], Vr[ar, w]
        xw = Sr[ar, w]
        c = (Sr.sum(axis=1) - xw) / np.float32(k)
        xr = clamp(c + (c - xw), r)
        fr = f(xr, r)
        newx, newv = xr.copy(), fr.copy()
        e = fr < fb
        if e.any():
            xe = clamp(c[e] + g * (xr[e] - c[e]), r[e])
            fe = f(xe, r[e])
            take = fe < fr[e]
            newx[np.nonzero(e)[0][take]] = xe[take]
            newv[np.nonzero(e)[0][take]] = fe[take]
        out = ~e & ~(fr < fsw) & (fr < fw)
        ins = ~e & ~(fr < fsw) & ~(fr < fw)
        shrink = np.zeros(len(r), bool)
        for mask, sign in ((out, 1), (ins, -1)):
            if mask.any():
                xc = clamp(c[mask] + np.float32(sign) * rho * (xr[mask] - c[mask]), r[mask])
                fc = f(xc, r[mask])
                ok = fc <= fr[mask] if sign == 1 else fc < fw[mask]
                idx = np.nonzero(mask)[0]
                newx[idx[ok]], newv[idx[ok]] = xc[ok], fc[ok]
                shrink[idx[~ok]] = True
        rep = ~shrink
        S[r[rep], w[rep]] = newx[rep]
        V[r[rep], w[rep]] = newv[rep]
        if shrink.any():
            rs, bs = r[shrink], b[shrink]
            xb = S[rs, bs]
            for j in range(k + 1):
                mv = bs != j
                if mv.any():
                    S[rs[mv], j] = clamp(xb[mv] + sig * (S[rs[mv], j] - xb[mv]), rs[mv])
                    V[rs[mv], j] = f(S[rs[mv], j], rs[mv])
    return S[np.arange(B), best], V[np.arange(B), best]


# ---- ETS across series (additive damped trend; multiplicative error, trend, season) ----------------

def ets_pass(y, err, trend, sk, msl, al, be, ga, ph, l0, b0, xs):
    B, n = y.shape
    l, b = l0.copy(), (b0.copy() if trend else np.zeros(B, np.float32))
    r = xs.copy() if sk else None
    ratio = be / al
    sse = np.zeros(B, np.float32)
    lg = np.zeros(B, np.float32)
    tiny, huge = np.float32(1e-10), np.float32(1e10)
    with np.errstate(all="ignore"):
        for t in range(n):
            yt = y[:, t]
            pb = b * ph
            q = l + pb
            if sk:
                i = (msl - 1 - t) % msl
                s = r[:, i]
                yh = q * s
                a = np.where(np.abs(s) < tiny, huge, yt / s)
            else:
                yh, a = q, yt
            e = yt - yh
            if err:
                e = e / np.where(np.abs(yh) < tiny, yh + tiny, yh)
                lg += np.log(np.abs(yh))
            ln = q + al * (a - q)
            if trend:
                b = pb + ratio * ((ln - l) - pb)
            if sk:
                gg = np.where(np.abs(q) < tiny, huge, yt / q)
                r[:, i] = s + ga * (gg - s)
            sse += e * e
            l = ln
        V = np.float32(n) * np.log(np.where(sse > 0, sse, sse + np.float32(1e-8)))
        if err:
            V = V + 2 * lg
    return np.maximum(np.nan_to_num(V, nan=-1e10), np.float32(-1e10)).astype(np.float32)


def ets_start(y, trend, damped, sk, msl):
    B, n = y.shape
    p = msl if sk else 1
    a0 = np.float32(0.19996) / np.float32(p) + np.float32(1e-4)
    cols, lo, hi = [np.full(B, a0)], [1e-4], [0.9999]
    if trend:
        cols.append(np.full(B, np.float32((min(0.9999, a0) - 1e-4) * 0.1 + 1e-4)))
        lo.append(1e-4), hi.append(min(0.9999, float(a0)))
    if sk:
        cols.append(np.full(B, np.float32((min(0.9999, 1 - a0) - 1e-4) * 0.05 + 1e-4)))
        lo.append(1e-4), hi.append(min(0.9999, 1 - float(a0)))
    if damped:
        cols.append(np.full(B, np.float32(0.9782)))
        lo.append(0.8), hi.append(0.98)
    K = min(max(2 * msl, 10), n) if sk else min(10, n)
    if sk:  # classical decomposition, multiplicative (n >= 3m here)
        half = msl // 2
        w = np.ones(msl + 1 if msl % 2 == 0 else msl, np.float32)
        if msl % 2 == 0:
            w[0] = w[-1] = 0.5
        ma = np.stack([y[:, t - half:t - half + len(w)] @ w for t in range(half, n - half)], axis=1) / msl
        det = y[:, half:n - half] / ma
        pos = np.arange(half, n - half) % msl
        S = np.stack([det[:, pos == j].mean(axis=1) for j in range(msl)], axis=1)
        S = S / S.mean(axis=1, keepdims=True)
        R = S[:, np.arange(n) % msl]
        xs = np.maximum(R[:, msl - 1:0:-1], np.float32(0.01))
        d = y[:, :K] / np.maximum(R[:, :K], np.float32(0.01))
    else:
        d = y[:, :K]
    mean = d.mean(axis=1)
    if trend:
        tb = np.float32((K + 1) * 0.5)
        u = np.arange(1, K + 1, dtype=np.float32) - tb
        slope = ((d - mean[:, None]) @ u) / (u @ u)
        cols += [mean - tb * slope, slope]
        lo += [-3e38, -3e38]
        hi += [3e38, 3e38]
    else:
        cols.append(mean)
        lo.append(-3e38), hi.append(3e38)
    if sk:
        cols += list(xs.T)
        lo += [-3e38] * (msl - 1)
        hi += [3e38] * (msl - 1)
    x0 = np.stack(cols, axis=1).astype(np.float32)
    return x0, np.tile(np.float32(lo), (B, 1)), np.tile(np.float32(hi), (B, 1))


def ets_numpy(y, err, trend, damped, sk, msl):
    B, n = y.shape
    x0, lo, hi = ets_start(y, trend, damped, sk, msl)

    def f(X, rows):
        j = 0
        al = X[:, j]; j += 1
        be = X[:, j] if trend else np.zeros(len(rows), np.float32); j += trend
        ga = X[:, j] if sk else None; j += 1 if sk else 0
        ph = X[:, j] if damped else np.ones(len(rows), np.float32); j += damped
        l0 = X[:, j]; j += 1
        b0 = X[:, j] if trend else None; j += trend
        xs = None
        if sk:
            free = X[:, j:j + msl - 1]
            xs = np.concatenate([free, (np.float32(msl) - free.sum(axis=1))[:, None]], axis=1)
        V = ets_pass(y[rows], err, trend, sk, msl, al, be, ga, ph, l0, b0, xs)
        if sk:
            V = np.where((xs < 0).any(axis=1), np.float32(np.inf), V)
        return V

    return nm_numpy(f, x0, lo, hi)


# ---- Theta across series (model -1: the four models, the least error kept) ---------------------------

def theta_adjust(y, msl):
    B, n = y.shape
    d = y - y.mean(axis=1, keepdims=True)
    S = (d * d).sum(axis=1)
    r = np.stack([(d[:, k:] * d[:, :n - k]).sum(axis=1) for k in range(1, msl + 1)], axis=1) / S[:, None]
    stat = np.sqrt((1 + 2 * (r[:, :-1] ** 2).sum(axis=1)) / n)
    seasonal = np.abs(r[:, -1]) / stat > np.float32(1.6448536)
    mult = (y > 0).all(axis=1)
    half = msl // 2
    w = np.ones(msl + 1 if msl % 2 == 0 else msl, np.float32)
    if msl % 2 == 0:
        w[0] = w[-1] = 0.5
    tr = np.stack([y[:, t - half:t - half + len(w)] @ w for t in range(half, n - half)], axis=1) / msl
    core = y[:, half:n - half]
    pos = np.arange(half, n - half) % msl
    sm_ = np.stack([(core / tr)[:, pos == j].mean(axis=1) for j in range(msl)], axis=1)
    sm_ = sm_ / sm_.mean(axis=1, keepdims=True)
    sa = np.stack([(core - tr)[:, pos == j].mean(axis=1) for j in range(msl)], axis=1)
    sa = sa - sa.mean(axis=1, keepdims=True)
    mult &= ~(sm_ < 0.01).any(axis=1)
    s = np.where(mult[:, None], sm_, sa)
    si = s[:, np.arange(n) % msl]
    x = np.where(seasonal[:, None], np.where(mult[:, None], y / si, y - si), y).astype(np.float32)
    return x, s, seasonal, mult


def theta_eval(x, l0, al, th, dynamic):
    B, n = x.shape
    q = 1 - al
    w = 1 - 1 / th
    if dynamic:
        A, Bt = x[:, 0].copy(), np.zeros(B, np.float32)
    else:
        t = np.arange(1, n + 1, dtype=np.float32)
        m1, m2 = x.mean(axis=1), (x * t).mean(axis=1)
        Bt = (2 * m2 - m1 * (n + 1)) * 6 / np.float32(n * n - 1)
        A = m1 - Bt * (n + 1) * np.float32(0.5)
    L = al * x[:, 0] + q * l0
    M, P, sse = x[:, 0].copy(), q.copy(), np.zeros(B, np.float32)
    with np.errstate(all="ignore"):
        for t in range(1, n):
            xt = x[:, t]
            mu = (A * P + Bt * (1 - q * P) / al) * w + L
            if t >= 3:
                sse += (xt - mu) ** 2
            L = xt * al + q * L
            Mn = (t * M + xt) / np.float32(t + 1)
            if dynamic:
                Bt = (Bt * (t - 1) + 6 * (xt - M) / np.float32(t + 1)) / np.float32(t + 2)
                A = Mn - Bt * (t + 2) * np.float32(0.5)
            M, P = Mn, q * P
        v = sse / np.maximum(np.abs(x).mean(axis=1), np.float32(1e-10))
    return v.astype(np.float32)


def theta_numpy(y, msl):
    B, n = y.shape
    x, s, seasonal, mult = theta_adjust(y, msl)
    best = np.full(B, np.float32(3e38))
    for code in range(4):
        dyn, free_th = bool(code & 2), code in (1, 3)
        k = 3 if free_th else 2
        x0 = np.stack([x[:, 0] * np.float32(0.5), np.full(B, np.float32(0.5))] +
                      ([np.full(B, np.float32(2.0))] if free_th else []), axis=1)
        lo = np.tile(np.float32([-1e10, 0.1, 1.0][:k]), (B, 1))
        hi = np.tile(np.float32([1e10, 0.99, 1e10][:k]), (B, 1))

        def f(X, rows):
            th = X[:, 2] if free_th else np.full(len(rows), np.float32(2.0))
            v = theta_eval(x[rows], X[:, 0], X[:, 1], th, dyn)
            return np.maximum(np.nan_to_num(v, nan=-1e10), np.float32(-1e10))

        _, v = nm_numpy(f, x0, lo, hi)
        best = np.minimum(best, v)
    return best


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def seasonal_data(B, n, msl=12, seed=2):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    level = rng.uniform(20, 200, B)[:, None]
    slope = rng.uniform(-0.002, 0.004, B)[:, None] * level
    amp = rng.uniform(0.1, 0.4, B)[:, None]
    y = (level + slope * t) * (1 + amp * np.sin(2 * np.pi * t / msl + rng.uniform(0, 6.3, B)[:, None]))
    return np.ascontiguousarray(y * (1 + 0.02 * rng.standard_normal((B, n))), np.float32)


def bench_ets(B, n, sl, name, codes):
    err, trend, damped, sk, msl = codes
    y = seasonal_data(B, n, msl)
    fc = np.zeros((B, 12), np.float32)
    info = np.zeros((B, 10), np.float32)
    st = np.zeros((B, msl), np.float32)
    _, dt = timed(lambda: sm.ets([y.ctypes.data, fc.ctypes.data, info.ctypes.data, st.ctypes.data],
                                 [B, n, 12, err, trend, damped, 0, sk, msl], [0.0] * 4))
    ys = np.ascontiguousarray(y[:sl])
    (_, v), dn = timed(lambda: ets_numpy(ys, err, trend, damped, sk, msl))
    gap = np.median(np.abs(v - info[:sl, 5]) / np.maximum(1.0, np.abs(v)))
    print(f"ets {name} {B} x {n}: deruzo {B / dt:,.0f} series/s; numpy (slice of {sl}) {sl / dn:,.0f} series/s; "
          f"ratio {(B / dt) / (sl / dn):.1f}x; median relative objective gap {gap:.1e}")


def bench_theta(B, n, sl, msl=12):
    y = seasonal_data(B, n, msl, seed=3)
    fc = np.zeros((B, 12), np.float32)
    info = np.zeros((B, 8), np.float32)
    _, dt = timed(lambda: sm.theta([y.ctypes.data, fc.ctypes.data, info.ctypes.data], [B, n, 12, msl, -1, 0, 0],
                                   [0.0, 0.0, 0.0]))
    ys = np.ascontiguousarray(y[:sl])
    v, dn = timed(lambda: theta_numpy(ys, msl))
    gap = np.median(np.abs(v - info[:sl, 3]) / np.maximum(1e-6, np.abs(v)))
    print(f"theta (model -1, m = {msl}) {B} x {n}: deruzo {B / dt:,.0f} series/s; numpy (slice of {sl}) "
          f"{sl / dn:,.0f} series/s; ratio {(B / dt) / (sl / dn):.1f}x; median relative v gap {gap:.1e}")


def bench_croston(B=200_000, n=365, sl=2000):
    y = data(B, n)
    mean = np.zeros(B, np.float32)
    t0 = time.perf_counter()
    sm.croston([y.ctypes.data, mean.ctypes.data], [B, n, 1])
    ours = B / (time.perf_counter() - t0)
    ys = np.ascontiguousarray(y[:sl])
    t0 = time.perf_counter()
    ref = croston_numpy(ys)
    theirs = sl / (time.perf_counter() - t0)
    err = np.max(np.abs(ref - mean[:sl]) / np.maximum(1.0, np.abs(ref)))
    print(f"croston optimized {B} x {n}: deruzo {ours:,.0f} series/s; numpy (slice of {sl}) {theirs:,.0f} series/s; "
          f"ratio {ours / theirs:.1f}x; max relative level gap {err:.1e}")


def main():
    which = set(sys.argv[1:]) or {"croston", "ets", "theta"}
    print(f"load: {os.getloadavg()[0]:.1f} (1-min); DERUZO_CPU_THREADS={os.environ.get('DERUZO_CPU_THREADS', 'unset')}")
    if "croston" in which:
        bench_croston()
    if "ets" in which:
        bench_ets(20_000, 240, 400, "AAdN", (0, 1, 1, 0, 1))
        bench_ets(20_000, 240, 200, "MAM (m = 12)", (1, 1, 0, 2, 12))
    if "theta" in which:
        bench_theta(20_000, 240, 400)


if __name__ == "__main__":
    main()
