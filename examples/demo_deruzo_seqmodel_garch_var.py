"""deruzo_seqmodel: GARCH(1, 1) fits of simulated volatility series (the fitted persistence
against the truth) and a VAR(2) fit and forecast against numpy's least squares."""
import time

import numpy as np

import deruzo_seqmodel as sm


def a(x):
    return x.ctypes.data


def main():
    rng = np.random.default_rng(5)
    B, n, h = 32, 2000, 5
    omega, alpha, beta = 0.05, 0.08, 0.9
    e = np.zeros((B, n))
    v = np.full(B, omega / (1 - alpha - beta))
    prev = np.zeros(B)
    for t in range(n):
        v = omega + alpha * prev ** 2 + beta * v
        prev = np.sqrt(v) * rng.standard_normal(B)
        e[:, t] = prev
    y = np.ascontiguousarray(e, np.float32)
    params = np.zeros((B, 4), np.float32)
    info = np.zeros((B, 4), np.float32)
    sigma = np.zeros((B, n), np.float32)
    fc = np.zeros((B, h), np.float32)
    t0 = time.perf_counter()
    sm.garch([a(y), a(params), a(info), a(sigma), a(fc)], [B, n, h, 1, 0, 1, 0])
    dt = time.perf_counter() - t0
    pers = params[:, 2] + params[:, 3]
    print(f"  garch(1, 1) on {B} series x {n}: {dt * 1e3:.0f} ms; persistence alpha + beta "
          f"{pers.mean():.3f} +- {pers.std():.3f} (truth {alpha + beta:.2f}); mean log-likelihood {info[:, 0].mean():.1f}")

    K, p, N = 3, 2, 5000
    A1 = np.array([[0.5, 0.1, 0.0], [0.0, 0.4, 0.2], [0.1, 0.0, 0.3]])
    A2 = np.array([[-0.2, 0.0, 0.1], [0.0, 0.1, 0.0], [0.05, 0.0, -0.1]])
    Y = np.zeros((N, K))
    for t in range(2, N):
        Y[t] = 0.2 + A1 @ Y[t - 1] + A2 @ Y[t - 2] + rng.standard_normal(K)
    Y = np.ascontiguousarray(Y, np.float32)
    D = 1 + K * p
    coef = np.zeros((D, K), np.float32)
    su = np.zeros((K, K), np.float32)
    res = np.zeros((N - p, K), np.float32)
    sm.var_fit([a(Y), a(coef), a(su), a(res)], [N, K, p, 1])
    X = np.column_stack([np.ones(N - p), Y[1:N - 1], Y[0:N - 2]]).astype(np.float64)
    ref, *_ = np.linalg.lstsq(X, Y[p:].astype(np.float64), rcond=None)
    out = np.zeros((6, K), np.float32)
    sm.var_forecast([a(np.ascontiguousarray(Y[-p:])), a(coef), a(out)], [K, p, 1, 6])
    print(f"  var_fit K = {K}, p = {p}, n = {N}: largest gap to numpy lstsq {np.abs(coef - ref).max():.1e}; "
          f"6-step forecast of variable 0: " + ", ".join(f"{v:.3f}" for v in out[:, 0]))


if __name__ == "__main__":
    main()
