"""GARCH fits and the VAR least-squares fit of deruzo_seqmodel, all cores, beside numpy in
the same run: the GARCH objective vectorised across series inside a numpy Nelder-Mead that
moves every series' simplex at once (on a slice of the series, with as many iterations as
the fit used on average; 10 are timed and scaled), and numpy.linalg.lstsq on the same VAR design.

Shapes: garch (1, 0, 1) with mean on 4,000 series x 2,500 and (1, 1, 1) on 1,000 x 2,500;
var_fit n = 2,000,000, K = 16, p = 10.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/seq_garch_var.py [scale]
(scale < 1 shrinks the series counts and the VAR length.)

With --var [n]: only the VAR fit (n = 200,000 by default), beside statsmodels' VAR.fit and
numpy's lstsq, the three alternating in each of three runs, with the medians and the
single-thread time of ours (DERUZO_CPU_THREADS=1, in a child).
"""
import math
import os
import statistics
import subprocess
import sys
import time

from peer_report import peer_report, pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_seqmodel as sm


def a(x):
    return x.ctypes.data


def simulate(rng, B, n, omega, alpha, gamma, beta):
    e = np.zeros((B, n))
    v = np.full(B, omega / (1 - alpha - 0.5 * gamma - beta))
    prev = np.zeros(B)
    for t in range(n):
        v = omega + alpha * prev ** 2 + gamma * prev ** 2 * (prev < 0) + beta * v
        prev = np.sqrt(v) * rng.standard_normal(B)
        e[:, t] = prev
    return (0.1 + e).astype(np.float32)


def numpy_objective(y, X, asym):
    """Gaussian negative log-likelihood of GARCH(1, o, 1) with mean, one row of X per series."""
    mu, om, al = X[:, 0:1], X[:, 1], X[:, 2]
    ga = X[:, 3] if asym else 0.0
    be = X[:, -1]
    e = y - mu
    b = (e[:, :75] ** 2 * 0.94 ** np.arange(75)).sum(axis=1) / (0.94 ** np.arange(75)).sum()
    s = om + al * b + ga * b / 2 + be * b
    total = np.zeros(len(y))
    for t in range(y.shape[1]):
        if t:
            e2 = e[:, t - 1] ** 2
            s = om + al * e2 + (ga * e2 * (e[:, t - 1] < 0) if asym else 0.0) + be * s
        s = np.maximum(s, 1e-12)
        total += e[:, t] ** 2 / s + np.log(s)
    pers = al + (0.5 * ga if asym else 0) + be
    return np.where(pers > 1, 1e30, 0.5 * total)


def numpy_nm(y, x0, lo, up, iters, asym):
    S, k = x0.shape
    def clamp(v, sel=slice(None)):
        if v.ndim == 3:
            return np.minimum(np.maximum(v, lo[sel][:, None, :]), up[sel][:, None, :])
        return np.minimum(np.maximum(v, lo[sel]), up[sel])

    X = np.repeat(x0[:, None, :], k + 1, axis=1)
    for j in range(k):
        X[:, j, j] = np.where(X[:, j, j] == 0, 1e-4, X[:, j, j] * 1.05)
    X = clamp(X)
    F = np.stack([numpy_objective(y, X[:, j], asym) for j in range(k + 1)], axis=1)
    g, r, s = 1 + 2 / k, 0.75 - 1 / (2 * k), 1 - 1 / k
    rows = np.arange(S)
    for _ in range(iters):
        order = np.argsort(F, axis=1, kind="stable")
        X = X[rows[:, None], order]
        F = F[rows[:, None], order]
        c = X[:, :-1].mean(axis=1)
        xr = clamp(2 * c - X[:, -1])
        fr = numpy_objective(y, xr, asym)
        xe = clamp(c + g * (xr - c))
        fe = numpy_objective(y, xe, asym)
        xc = clamp(np.where((fr < F[:, -1])[:, None], c + r * (xr - c), c - r * (xr - c)))
        fc = numpy_objective(y, xc, asym)
        take_e = (fr < F[:, 0]) & (fe < fr)
        take_r = ((fr < F[:, 0]) & ~take_e) | ((fr >= F[:, 0]) & (fr < F[:, -2]))
        take_c = ~take_e & ~take_r & (fc < np.minimum(fr, F[:, -1]))
        new = np.where(take_e[:, None], xe, np.where(take_r[:, None], xr, xc))
        newf = np.where(take_e, fe, np.where(take_r, fr, fc))
        keep = take_e | take_r | take_c
        X[keep, -1] = new[keep]
        F[keep, -1] = newf[keep]
        shrink = ~keep
        if shrink.any():
            X[shrink, 1:] = clamp(X[shrink, :1] + s * (X[shrink, 1:] - X[shrink, :1]), shrink)
            for j in range(1, k + 1):
                F[shrink, j] = numpy_objective(y[shrink], X[shrink, j], asym)
    return X[:, 0], F.min(axis=1)


def bench_garch(B, n, asym, rng):
    y = simulate(rng, B, n, 0.05, 0.08, 0.1 if asym else 0.0, 0.85)
    o = 1 if asym else 0
    params = np.zeros((B, 4 + o), np.float32)
    info = np.zeros((B, 4), np.float32)
    sigma = np.zeros((B, n), np.float32)
    fc = np.zeros((B, 10), np.float32)
    t0 = time.perf_counter()
    sm.garch([a(y), a(params), a(info), a(sigma), a(fc)], [B, n, 10, 1, o, 1, 1])
    t_ours = time.perf_counter() - t0
    sl = 64
    ys = y[:sl].astype(np.float64)
    tau = (ys - ys.mean(axis=1, keepdims=True)) ** 2
    x0 = np.column_stack([ys.mean(axis=1), 0.1 * tau.mean(axis=1), np.full(sl, 0.05)] +
                         ([np.full(sl, 0.05)] if asym else []) + [np.full(sl, 0.85)])
    R = 10 * np.abs(ys).max(axis=1) + 1
    lo = np.column_stack([-R, tau.mean(axis=1) * 1e-8, np.zeros(sl)] + ([-np.ones(sl)] if asym else []) + [np.zeros(sl)])
    up = np.column_stack([R, tau.mean(axis=1) * 10, np.ones(sl)] + ([2 * np.ones(sl)] if asym else []) + [np.ones(sl)])
    iters = int(info[:, 1].mean())
    # numpy's time per iteration is steady: time 10 iterations and scale to the fit's count.
    run = min(iters, 10)
    t0 = time.perf_counter()
    numpy_nm(ys, x0, lo, up, run, asym)
    t_np = (time.perf_counter() - t0) * iters / run
    ours, theirs = B / t_ours, sl / t_np
    name = "(1, 1, 1)" if asym else "(1, 0, 1)"
    print(f"garch {name} with mean, {B} x {n}: {t_ours:.2f} s = {ours:.0f} series/s "
          f"(mean {iters} iterations); numpy vectorised Nelder-Mead {theirs:.1f} series/s "
          f"(slice of {sl}, {run} iterations timed, scaled to {iters}); ratio {ours / theirs:.1f}x")


def var_series(rng, n, K):
    eps = rng.standard_normal((n, K)).astype(np.float32)
    y = np.zeros((n, K), np.float32)
    for t in range(1, n):  # AR(1) in every variable: cheap to make, fine for timing
        y[t] = y[t - 1] * np.float32(0.5) + eps[t]
    return y


def time_ours(y, p):
    n, K = y.shape
    D = 1 + K * p
    coef = np.zeros((D, K), np.float32)
    su = np.zeros((K, K), np.float32)
    res = np.zeros((n - p, K), np.float32)
    t0 = time.perf_counter()
    st = sm.var_fit([a(y), a(coef), a(su), a(res)], [n, K, p, 1])
    return time.perf_counter() - t0, st, coef


def time_lstsq(y, p):
    n, K = y.shape
    X = np.empty((n - p, 1 + K * p), np.float32)
    t0 = time.perf_counter()
    X[:, 0] = 1
    for l in range(1, p + 1):
        X[:, 1 + K * (l - 1):1 + K * l] = y[p - l:n - l]
    B, *_ = np.linalg.lstsq(X, y[p:], rcond=None)
    return time.perf_counter() - t0, B


def bench_var_peers(n, K, p):
    """Ours, statsmodels' VAR.fit and numpy's lstsq, alternating, three runs each."""
    from statsmodels.tsa.api import VAR
    y = var_series(np.random.default_rng(0), n, K)
    y64 = y.astype(np.float64)
    ours, peer, lst = [], [], []
    for _ in range(3):
        t, st, coef = time_ours(y, p)
        ours.append(t)
        t0 = time.perf_counter()
        fit = VAR(y64).fit(p, trend="c")
        peer.append(time.perf_counter() - t0)
        lst.append(time_lstsq(y, p)[0])
    gap = np.abs(fit.params - coef).max() / np.abs(fit.params).max()
    # One worker, in a child: a figure that other work on the host moves least.
    child = subprocess.run([sys.executable, __file__, "--var-one", str(n), str(K), str(p)], capture_output=True,
                           text=True, env={**os.environ, "DERUZO_CPU_THREADS": "1"})
    one = child.stdout.strip().split("\n")[-1] if child.returncode == 0 else "failed: " + child.stderr.strip()
    mo, mp, ml = (statistics.median(v) for v in (ours, peer, lst))
    print(f"var_fit n = {n}, K = {K}, p = {p} (status {st}): ours {mo:.3f} s (runs {', '.join(f'{v:.3f}' for v in ours)}); "
          f"statsmodels VAR.fit {mp:.3f} s (runs {', '.join(f'{v:.3f}' for v in peer)}); ratio ours/statsmodels "
          f"{mo / mp:.3f}; numpy design + lstsq (float32) {ml:.3f} s; largest coefficient gap {gap:.1e}; "
          f"ours on one worker {one} s")


def main():
    if sys.argv[1:2] == ["--var-one"]:
        n, K, p = map(int, sys.argv[2:5])
        y = var_series(np.random.default_rng(0), n, K)
        print(f"{statistics.median(time_ours(y, p)[0] for _ in range(3)):.3f}")
        return
    print(f"cpu: {os.cpu_count()} logical; load {os.getloadavg()[0]:.0f}")
    if sys.argv[1:2] == ["--var"]:
        print(peer_report())
        bench_var_peers(int(sys.argv[2]) if len(sys.argv) > 2 else 200_000, 16, 10)
        return
    scale = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    rng = np.random.default_rng(0)
    bench_garch(max(64, int(4000 * scale)), 2500, False, rng)
    bench_garch(max(64, int(1000 * scale)), 2500, True, rng)

    n, K, p = max(10000, int(2_000_000 * scale)), 16, 10
    A = 0.5 * np.eye(K) + 0.02 * rng.standard_normal((K, K))
    y = var_series(rng, n, K)
    t_ours, st, coef = time_ours(y, p)
    t_np, B = time_lstsq(y, p)
    gap = np.abs(B - coef).max() / np.abs(B).max()
    print(f"var_fit n = {n}, K = {K}, p = {p} (status {st}): {t_ours:.2f} s; numpy design + lstsq (float32) "
          f"{t_np:.2f} s; ratio {t_np / t_ours:.2f}x; largest coefficient gap {gap:.1e}")


if __name__ == "__main__":
    main()
