"""ARIMA forecast: deruzo_predictts.arima_forecast, all cores, beside a numpy float32
Kalman filter vectorised across series (the same state-space form, r = 2).

200,000 series x 1,000 observations, ARIMA(1,1,1) with intercept, 50 steps.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/arima.py [batch n_obs n_steps]
"""
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_predictts as pt


def numpy_forecast(y, params, n_steps):
    """ARIMA(1,1,1)+c filter over differenced series, vectorised across series."""
    f = np.float32
    mu, phi, theta, s2 = (params[:, i] for i in range(4))
    yd = y[:, 1:] - y[:, :-1]
    b = len(y)
    # T = [[phi, 1], [0, 0]], R = (1, theta); P0 from the 4 x 4 Lyapunov system per series.
    T = np.zeros((b, 2, 2), f)
    T[:, 0, 0], T[:, 0, 1] = phi, 1
    R = np.stack([np.ones(b, f), theta], 1)
    RQR = s2[:, None, None] * R[:, :, None] * R[:, None, :]
    kron = np.einsum("bij,bkl->bikjl", T, T).reshape(b, 4, 4)
    P = np.linalg.solve(np.eye(4, dtype=f) - kron, RQR.transpose(0, 2, 1).reshape(b, 4, 1)).reshape(b, 2, 2)
    P = P.transpose(0, 2, 1).astype(f)
    a = np.stack([mu / (1 - phi), np.zeros(b, f)], 1).astype(f)
    for t in range(yd.shape[1]):
        v = yd[:, t] - a[:, 0]
        TP = np.einsum("bij,bjk->bik", T, P)
        K = TP[:, :, 0] / P[:, 0, 0, None]
        a = np.einsum("bij,bj->bi", T, a) + K * v[:, None]
        a[:, 0] += mu
        L = T.copy()
        L[:, :, 0] -= K
        P = np.einsum("bij,bkj->bik", TP, L) + RQR
    out = np.empty((b, n_steps), f)
    last = y[:, -1].copy()
    for h in range(n_steps):
        last = last + a[:, 0]
        out[:, h] = last
        a = np.einsum("bij,bj->bi", T, a)
        a[:, 0] += mu
    return out


def main():
    batch = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    n_obs = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    n_steps = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    rng = np.random.default_rng(0)
    y = np.cumsum(rng.standard_normal((batch, n_obs), dtype=np.float32), axis=1)
    params = np.column_stack([np.full(batch, 0.01), 0.3 + 0.2 * rng.random(batch), 0.2 * rng.random(batch),
                              np.ones(batch)]).astype(np.float32)
    out = np.empty(batch * n_steps, np.float32)
    t0 = time.perf_counter()
    pt.arima_forecast(y.ctypes.data, y.ctypes.data, y.ctypes.data, params.ctypes.data, out.ctypes.data,
                      [batch, n_obs, n_steps, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0])
    td = time.perf_counter() - t0
    t0 = time.perf_counter()
    ref = numpy_forecast(y, params, n_steps)
    tn = time.perf_counter() - t0
    err = float(np.max(np.abs(out.reshape(batch, n_steps) - ref) / (1 + np.abs(ref))))
    print(f"arima_forecast {batch} series x {n_obs} obs, ARIMA(1,1,1)+c, {n_steps} steps: deruzo {td:.2f} s, "
          f"numpy float32 {tn:.2f} s, ratio numpy/deruzo {tn / td:.2f}; largest relative difference {err:.1e}")


if __name__ == "__main__":
    main()
