"""deruzo_seqmodel: STL decomposition of daily series with a weekly season, then a
Prophet-style fit (trend with changepoints, weekly Fourier terms) and a 28-day forecast."""
import time

import numpy as np

import deruzo_seqmodel as sm


def a(x):
    return x.ctypes.data


def main():
    rng = np.random.default_rng(3)
    S, N, period = 64, 730, 7
    day = np.arange(N)
    week = np.sin(2 * np.pi * day / 7) + 0.5 * np.cos(4 * np.pi * day / 7)
    level = 50 + 0.05 * day + 5 * np.maximum(day - 400, 0) / 100
    y = np.stack([level * (1 + 0.1 * s / S) + (2 + s % 3) * week + rng.standard_normal(N) for s in range(S)])
    y = np.ascontiguousarray(y, np.float32)
    out = [np.zeros_like(y) for _ in range(4)]
    t0 = time.perf_counter()
    sm.stl([a(y)] + [a(o) for o in out], [S, N, period, 7, 13, 9, 0, 1, 1, 1, 2, 1])
    dt = time.perf_counter() - t0
    seas, trend, w, rem = out
    err = np.abs(seas[0, 7:-7] - (2 * week[7:-7])).max()
    print(f"  stl on {S} series x {N} days (robust, period 7): {dt * 1e3:.1f} ms; "
          f"largest error of the weekly component of series 0: {err:.2f} (noise sd 1)")

    # Prophet-style: day numbers, changepoints, weekly features, then fit and forecast.
    H_future = 28
    days = np.arange(N + H_future, dtype=np.float64)
    d_out = np.zeros_like(days)
    info = np.zeros(3)
    status = sm.prophet_days([a(days), a(d_out), a(info)], [len(days), 0])
    start, scale = 0.0, float(N - 1)
    hist_days = np.ascontiguousarray(days[:N])
    cps = np.zeros(10, np.float32)
    n_cp = sm.prophet_changepoints([a(hist_days), 0, a(cps)], [N, -1, int(0.8 * N), 10], [start, scale])
    t = np.zeros(len(days), np.float32)
    frac = np.zeros(len(days), np.float32)
    sm.prophet_features([a(days), a(np.array([7.0])), a(t), a(frac)], [len(days), 1], [start, scale])
    orders = np.array([3.0], np.float32)
    C = 6
    prior = np.full(C, 10.0, np.float32)
    params = np.zeros((S, n_cp + C + 3), np.float32)
    finfo = np.zeros((S, 4), np.float32)
    hol = np.zeros(1, np.float32)
    t_hist, f_hist = np.ascontiguousarray(t[:N]), np.ascontiguousarray(frac[:N])
    t0 = time.perf_counter()
    sm.prophet_fit([a(y), a(t_hist), a(f_hist), a(orders), a(hol), a(cps), a(prior), a(params), a(finfo)],
                   [S, N, 1, 0, C, n_cp, 0, 200], [0.05])
    dt = time.perf_counter() - t0
    t_new, f_new = np.ascontiguousarray(t[N:]), np.ascontiguousarray(frac[N:])
    yhat = np.zeros((S, H_future), np.float32)
    tr = np.zeros((S, H_future), np.float32)
    sm.prophet_predict([a(params), a(finfo), a(t_new), a(f_new), a(orders), a(hol), a(cps), a(yhat), a(tr)],
                       [S, H_future, 1, 0, C, n_cp, 0])
    truth = np.stack([(50 + 0.05 * d + 5 * max(d - 400, 0) / 100) * (1 + 0.1 * s / S) + (2 + s % 3) *
                      (np.sin(2 * np.pi * d / 7) + 0.5 * np.cos(4 * np.pi * d / 7))
                      for s in range(S) for d in range(N, N + H_future)]).reshape(S, H_future)
    mae = np.abs(yhat - truth).mean()
    print(f"  prophet-style fit of {S} series ({n_cp} changepoints, status {status}): {dt * 1e3:.0f} ms, "
          f"mean {finfo[:, 2].mean():.0f} iterations; 28-day forecast mean absolute error {mae:.2f} (noise sd 1)")


if __name__ == "__main__":
    main()
