"""deruzo_predictts: ARIMA forecasts of simulated series, Holt-Winters forecasts from a fitted
state, and the KPSS test choosing how often to difference a batch of series."""
import numpy as np

import deruzo_predictts as pt


def addr(a):
    return a.ctypes.data


def arima_section():
    # 1000 AR(1) series with an intercept, simulated from known parameters; the one-step
    # predictions should leave residuals with the innovation variance (1.0).
    rng = np.random.default_rng(1)
    batch, n_obs, phi, mu = 1000, 300, 0.7, 2.0
    y = np.zeros((batch, n_obs))
    y[:, 0] = mu / (1 - phi)
    for t in range(1, n_obs):
        y[:, t] = mu + phi * y[:, t - 1] + rng.standard_normal(batch)
    y = y.astype(np.float32)
    params = np.tile(np.array([mu, phi, 1.0], np.float32), batch)
    pred = np.empty(batch * n_obs, np.float32)
    pt.arima_predict(addr(y), addr(y), addr(y), addr(params), addr(pred),
                     [batch, n_obs, 0, n_obs, 1, 0, 0, 0, 0, 0, 0, 1, 0])
    resid = y.ravel() - pred
    fc = np.empty(batch * 5, np.float32)
    pt.arima_forecast(addr(y), addr(y), addr(y), addr(params), addr(fc),
                      [batch, n_obs, 5, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0])
    print(f"ARIMA(1,0,0)+c on {batch} simulated series: residual variance of the one-step predictions "
          f"{resid.var():.3f} (innovations 1.0); 5-step forecasts head toward the mean "
          f"{mu / (1 - phi):.3f}: " + ", ".join(f"{v:.3f}" for v in fc.reshape(batch, 5).mean(0)))


def main():
    arima_section()
    # A Holt-Winters state as the fit writes it: level, trend and season blocks of
    # (n - frequency) rows x batch series; here a clean trend with a 12-step season.
    n, batch, freq, h = 48, 2, 12, 12
    t = np.arange(freq, n)[:, None]
    level = (100 + 0.5 * t + np.zeros((1, batch))).astype(np.float32)
    trend = np.full((n - freq, batch), 0.5, np.float32)
    season = np.tile((10 * np.sin(2 * np.pi * t / freq)), (1, batch)).astype(np.float32)
    st = np.concatenate([level.ravel(), trend.ravel(), season.ravel()])
    out = np.empty(batch * h, np.float32)
    pt.holtwinters_forecast(addr(st), addr(out), [n, batch, freq, h], "additive")
    truth = 100 + 0.5 * (n - 1) + 0.5 * np.arange(1, h + 1) + 10 * np.sin(2 * np.pi * (np.arange(n, n + h) - freq) / freq)
    print(f"Holt-Winters forecast, {h} steps of {batch} series: largest error against the exact trend + season "
          f"{np.max(np.abs(out.reshape(h, batch)[:, 0] - truth)):.2e}")

    rng = np.random.default_rng(0)
    m = 500
    y = np.stack([rng.standard_normal(m), np.cumsum(rng.standard_normal(m)),
                  np.cumsum(np.cumsum(rng.standard_normal(m)))]).astype(np.float32)
    flags, stats = np.empty(3, np.int32), np.empty(3, np.float32)
    pt.kpss_test(addr(y), addr(flags), addr(stats), [3, m, 0, 0, 1, 0.05])
    print("KPSS at d = 0 (noise, random walk, integrated walk): statistics "
          + ", ".join(f"{s:.3f}" for s in stats) + f"; stationary flags {flags.tolist()}")
    orders = np.empty(3, np.int32)
    pt.select_d(addr(y), addr(orders), [3, m, 0, 1, 2, 0.05])
    print(f"select_d (d_max 2): chosen differencing orders {orders.tolist()}")


if __name__ == "__main__":
    main()
