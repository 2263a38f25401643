"""Smoothing models of deruzo_seqmodel against numpy versions vectorised across series.

croston (optimized: two golden-section searches per series) on B series x n days; numpy
runs the same split, SES recursions and golden search across series on a slice. Prints
series per second of both and the ratio. Usage: seq_smoothing.py [B] [n] [slice]."""
import os
import sys
import time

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


def main():
    B = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 365
    sl = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    print(f"load: {os.getloadavg()[0]:.1f} (1-min); DERUZO_CPU_THREADS={os.environ.get('DERUZO_CPU_THREADS', 'unset')}")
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


if __name__ == "__main__":
    main()
