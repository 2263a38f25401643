"""Holt-Winters fit: deruzo_smoothing.holtwinters_fit, all cores, with both start-value
methods; the heuristic one beside a numpy float64 BFGS of the same loss (the same classical
decomposition start, central-difference gradients, Armijo halving), vectorised across series.

Default 2,000 series x 144 observations, frequency 12, start_periods 2, additive.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/holtwinters.py [batch n]
"""
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_smoothing as sm

FREQ, SP = 12, 2


def decompose(y):
    """Start level, trend and seasons of every series (rows) in float64."""
    h = FREQ // 2
    w = np.full(2 * h + 1, 1.0 / FREQ)
    w[0] = w[-1] = 0.5 / FREQ
    m = SP * FREQ - 2 * h
    ma = np.stack([y[:, k:k + 2 * h + 1] @ w for k in range(m)], 1)
    det = y[:, h:h + m] - ma
    season = np.zeros((len(y), FREQ))
    for u in range(FREQ):
        season[:, (u + h) % FREQ] = det[:, u::FREQ].mean(1)
    season -= season.mean(1, keepdims=True)
    x = np.arange(1, m + 1) - (m + 1) / 2
    slope = (ma - ma.mean(1, keepdims=True)) @ x / (x @ x)
    return ma.mean(1) - slope * (m + 1) / 2, slope, season


def loss(y, start, p):
    """Sum of squared one-step errors from time FREQ, parameters clamped to [0, 1]; p: (b, 3)."""
    l0, b0, season = start
    a, be, g = (np.clip(p[:, j], 0, 1) for j in range(3))
    l, b, buf, sse = l0.copy(), b0.copy(), season.copy(), np.zeros(len(y))
    for t in range(FREQ, y.shape[1]):
        k = (t - FREQ) % FREQ
        s, w = buf[:, k], l + b
        e = y[:, t] - w - s
        sse += e * e
        l1 = a * (y[:, t] - s) + (1 - a) * w
        b = be * (l1 - l) + (1 - be) * b
        buf[:, k] = g * (y[:, t] - l1) + (1 - g) * s
        l = l1
    return sse


def numpy_bfgs(y, eps=2.0 ** -12, h=1e-4, iterations=100):
    start = decompose(y)
    nb = len(y)
    p = np.tile([0.4, 0.3, 0.3], (nb, 1))
    H = np.tile(np.eye(3), (nb, 1, 1))

    def grad(p):
        g = np.empty_like(p)
        for j in range(3):
            d = np.zeros(3)
            d[j] = h
            g[:, j] = (loss(y, start, p + d) - loss(y, start, p - d)) / (2 * h)
        return g

    f, g = loss(y, start, p), grad(p)
    active = np.ones(nb, bool)
    for _ in range(iterations):
        active &= np.linalg.norm(g, axis=1) > eps
        if not active.any():
            break
        d = -np.einsum("bij,bj->bi", H, g)
        step = np.ones(nb)
        for _ in range(30):
            trial = loss(y, start, p + step[:, None] * d)
            ok = trial <= f + 1e-4 * step * np.einsum("bi,bi->b", g, d)
            if ok.all():
                break
            step = np.where(ok, step, step / 2)
        step = np.where(active, step, 0.0)
        s = step[:, None] * d
        p_new = p + s
        g_new = grad(p_new)
        yv = g_new - g
        sy = np.einsum("bi,bi->b", s, yv)
        upd = active & (sy > 1e-12)
        rho = np.where(upd, 1 / np.where(upd, sy, 1), 0)
        I = np.eye(3)
        V = I - rho[:, None, None] * s[:, :, None] * yv[:, None, :]
        Hn = np.einsum("bij,bjk,blk->bil", V, H, V) + rho[:, None, None] * s[:, :, None] * s[:, None, :]
        H = np.where(upd[:, None, None], Hn, H)
        p, g, f = p_new, np.where(active[:, None], g_new, g), np.where(active, loss(y, start, p_new), f)
    return np.clip(p, 0, 1), f


def main():
    batch = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 144
    rng = np.random.default_rng(0)
    t = np.arange(n)
    y = (10 + 0.05 * t + rng.standard_normal((batch, 1)) + 2 * np.sin(2 * np.pi * t / FREQ + rng.uniform(0, 6, (batch, 1)))
         + 0.3 * rng.standard_normal((batch, n))).astype(np.float32)
    L = (n - FREQ) * batch
    comp, stats, counts = np.empty(3 * L, np.float32), np.empty(4 * batch, np.float32), np.empty(2 * batch, np.int32)
    times = {}
    sse = {}
    for init in (0, 1):
        t0 = time.perf_counter()
        sm.holtwinters_fit(y.ctypes.data, comp.ctypes.data, stats.ctypes.data, counts.ctypes.data,
                           [n, batch, FREQ, SP, 2.0 ** -12, init], "add")
        times[init] = time.perf_counter() - t0
        sse[init] = stats[:batch].astype(np.float64).copy()
    t0 = time.perf_counter()
    _, f = numpy_bfgs(y.astype(np.float64))
    tn = time.perf_counter() - t0
    gap = float(np.median((sse[0] - f) / f))
    # The numpy search stops where clamping flattens the loss (a corner of the box), so it
    # may end higher; the share of series where deruzo is not worse is the figure to check.
    share = float(np.mean(sse[0] <= f * (1 + 1e-3)))
    print(f"holtwinters_fit {batch} series x {n} obs, frequency {FREQ}, additive: init 0 deruzo {times[0]:.3f} s, "
          f"numpy float64 BFGS {tn:.3f} s, ratio numpy/deruzo {tn / times[0]:.1f}; median relative SSE gap "
          f"deruzo - numpy {gap:.1e}, deruzo within 1e-3 of numpy or lower on {100 * share:.1f}% of series; init 1 deruzo {times[1]:.3f} s")


if __name__ == "__main__":
    main()
