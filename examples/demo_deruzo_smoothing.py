"""deruzo_smoothing: Holt-Winters fits of a batch of seasonal series, then forecasts of the
held-out season from the fitted state."""
import time

import numpy as np

import deruzo_smoothing as sm


def addr(a):
    return a.ctypes.data


def main():
    # 500 series: a drifting level, a 12-step season of random phase, noise of sd 0.3. The
    # fit sees the first 96 observations; the next 12 are held out.
    rng = np.random.default_rng(3)
    batch, n, freq, h, sd = 500, 96, 12, 12, 0.3
    t = np.arange(n + h)
    truth = (10 + 0.05 * t + rng.standard_normal((batch, 1))
             + 2 * np.sin(2 * np.pi * t / freq + rng.uniform(0, 6, (batch, 1))))
    y = np.ascontiguousarray((truth[:, :n] + sd * rng.standard_normal((batch, n))).astype(np.float32))
    L = (n - freq) * batch
    comp, stats, counts = np.empty(3 * L, np.float32), np.empty(4 * batch, np.float32), np.empty(2 * batch, np.int32)
    for init, name in ((0, "heuristic start, BFGS"), (1, "estimated start, Levenberg-Marquardt")):
        t0 = time.perf_counter()
        sm.holtwinters_fit(addr(y), addr(comp), addr(stats), addr(counts), [n, batch, freq, 2, 2.0 ** -12, init],
                           "add")
        took = time.perf_counter() - t0
        fc = np.empty(h * batch, np.float32)
        sm.holtwinters_forecast(addr(comp), addr(fc), [n, batch, freq, h], "add")
        fc = fc.reshape(h, batch).T
        # The same forecast in numpy float64 from the fitted final state: level + k * trend
        # + the season of the slot, from the last season written.
        level, trend, season = (c.reshape(n - freq, batch).astype(np.float64) for c in comp.reshape(3, -1))
        ref = (level[-1][:, None] + np.arange(1, h + 1) * trend[-1][:, None] + season[-freq:][:h].T)
        rmse = np.sqrt(np.mean((fc - truth[:, n:]) ** 2))
        # The search's loss sums the errors after the first season; the joint estimation's, all.
        in_rmse = np.sqrt(np.mean(stats[:batch] / (n - freq if init == 0 else n)))
        print(f"Holt-Winters fit of {batch} series x {n} obs ({name}): {took:.3f} s; in-sample one-step RMSE "
              f"{in_rmse:.3f} (noise sd {sd}); {h}-step forecast RMSE against the noise-free truth {rmse:.3f}; "
              f"largest gap to a numpy float64 forecast from the fitted state "
              f"{np.max(np.abs(fc - ref) / (1 + np.abs(ref))):.1e}")


if __name__ == "__main__":
    main()
