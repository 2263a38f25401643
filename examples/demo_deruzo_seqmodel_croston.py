"""deruzo_seqmodel: Croston forecasts of generated intermittent demand (the forecast level
against the true demand rate) in the classic, optimized and SBA variants."""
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


if __name__ == "__main__":
    main()
