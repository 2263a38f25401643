"""deruzo_seqmodel smoothing: Croston forecasts of generated intermittent demand (the forecast
level against the true demand rate) in the classic, optimized and SBA variants; ETS (MAM) and
Theta forecasts of generated seasonal series against their true continuation."""
import time

import numpy as np

import deruzo_seqmodel as sm


def main():
    rng = np.random.default_rng(11)
    B, n, h = 4000, 365, 28
    p = rng.uniform(0.05, 0.4, B)              # chance of a demand on a day
    size = rng.uniform(2.0, 20.0, B)           # mean demand size
    hit = rng.random((B, n)) < p[:, None]
    y = np.ascontiguousarray(np.where(hit, rng.gamma(4.0, size[:, None] / 4.0, (B, n)), 0.0), np.float32)
    rate = p * size
    for variant, name in ((0, "classic"), (1, "optimized"), (2, "SBA")):
        mean = np.zeros(B, np.float32)
        t0 = time.perf_counter()
        sm.croston([y.ctypes.data, mean.ctypes.data], [B, n, variant])
        dt = time.perf_counter() - t0
        err = np.median(np.abs(mean - rate) / rate)
        print(f"  croston {name:9s} on {B} series x {n}: {B / dt:,.0f} series/s; "
              f"median relative error against the true demand rate {err:.3f}")
    fc = np.zeros((B, h), np.float32)
    sm.croston_forecast([mean.ctypes.data, fc.ctypes.data], [B, h])
    print(f"  croston_forecast: {h} days for {B} series, row 0 = {fc[0, 0]:.3f} x {h}")
    seasonal()



def seasonal():
    rng = np.random.default_rng(12)
    B, n, h, m = 2000, 120, 12, 12
    t = np.arange(n + h)
    level = rng.uniform(20, 200, B)[:, None]
    slope = rng.uniform(-0.002, 0.004, B)[:, None] * level
    amp = rng.uniform(0.1, 0.4, B)[:, None]
    phase = rng.uniform(0, 2 * np.pi, B)[:, None]
    truth = (level + slope * t) * (1 + amp * np.sin(2 * np.pi * t / m + phase))
    y = np.ascontiguousarray(truth[:, :n] * (1 + 0.02 * rng.standard_normal((B, n))), np.float32)
    future = truth[:, n:]
    naive = y[:, n - m:n]  # the last season repeated
    base = np.mean(np.abs(naive - future) / future)

    fc = np.zeros((B, h), np.float32)
    info = np.zeros((B, 10), np.float32)
    states = np.zeros((B, m), np.float32)
    t0 = time.perf_counter()
    sm.ets([y.ctypes.data, fc.ctypes.data, info.ctypes.data, states.ctypes.data], [B, n, h, 1, 1, 0, 0, 2, m],
           [0.0, 0.0, 0.0, 0.0])
    dt = time.perf_counter() - t0
    err = np.mean(np.abs(fc - future) / future)
    print(f"  ets MAM (m = {m}) on {B} series x {n}: {B / dt:,.0f} series/s; mean relative error of the "
          f"{h}-step forecast against the true continuation {err:.4f} (last season repeated: {base:.4f})")

    fc8 = np.zeros((B, h), np.float32)
    info8 = np.zeros((B, 8), np.float32)
    t0 = time.perf_counter()
    sm.theta([y.ctypes.data, fc8.ctypes.data, info8.ctypes.data], [B, n, h, m, -1, 0, 0], [0.0, 0.0, 0.0])
    dt = time.perf_counter() - t0
    err = np.mean(np.abs(fc8 - future) / future)
    print(f"  theta (best of four models) on {B} series x {n}: {B / dt:,.0f} series/s; mean relative error "
          f"{err:.4f}; {int(info8[:, 5].sum())} series found seasonal")


if __name__ == "__main__":
    main()
