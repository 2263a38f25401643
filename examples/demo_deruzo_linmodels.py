"""deruzo_linmodels: ridge regression with the penalty chosen by leave-one-out error, the
same choice by 5-fold cross-validation, and decision values of the fitted model."""
import time

import numpy as np

import deruzo_linmodels as lm


def addr(a):
    return a.ctypes.data


def main():
    rng = np.random.default_rng(3)
    n, d = 20000, 16
    X = rng.standard_normal((n, d)).astype(np.float32)
    true = rng.standard_normal(d)
    y = (X @ true + 1.5 + 0.5 * rng.standard_normal(n)).astype(np.float32)
    alphas = [0.01, 0.1, 1.0, 10.0, 100.0, 1000.0]
    m = len(alphas)

    # Kind 8: ridge with leave-one-out choice among the penalties.
    out = np.zeros(d + 1 + 3 + m, np.float32)
    fwork = 2 * d * d + 3 * d + 1 + d + 2 * n
    t0 = time.perf_counter()
    lm.x_linear_fit(8, addr(X), addr(y), [n, d, n * d, n, len(out), fwork, 0, 4, m], [1, 1, m, 0], alphas, addr(out))
    elapsed = time.perf_counter() - t0
    chosen = out[d + 1]
    Xd = X.astype(np.float64)
    xm, ym = Xd.mean(0), y.astype(np.float64).mean()
    Xc = Xd - xm
    ref = np.linalg.solve(Xc.T @ Xc + chosen * np.eye(d), Xc.T @ (y - ym))
    print(f"ridge, leave-one-out over {m} penalties (n = {n}, d = {d}): alpha {chosen:g} in {elapsed * 1e3:.1f} ms")
    print("  leave-one-out MSE per penalty: " + ", ".join(f"{v:.4f}" for v in out[d + 3:d + 3 + m]))
    print(f"  max |coef - numpy float64| = {np.max(np.abs(out[:d] - ref)):.2e}, intercept {out[d]:.4f}")

    # Kind 13: the same penalties scored by mean held-out R^2 over 5 folds.
    q = n // 5
    r2 = np.zeros(m, np.float32)
    fw13 = 1 + 2 * d + 2 * d * d + m * (d + q + 3)
    lm.x_linear_fit(13, addr(X), addr(y), [n, d, n * d, n, m, fw13, 0, 3, m], [5, 1, m], alphas, addr(r2))
    best = lm.x_linear_best_alpha(addr(r2), m)
    print("5-fold R^2 per penalty: " + ", ".join(f"{v:.5f}" for v in r2) + f"; best alpha {alphas[best]:g}")

    # Decisions of the fitted model on new rows.
    coef = np.concatenate([out[:d], out[d:d + 1]]).astype(np.float32)
    Xq = rng.standard_normal((5, d)).astype(np.float32)
    pred = np.zeros(5, np.float32)
    lm.x_linear_decision(addr(Xq), addr(coef), [5, d, 1, 0], addr(pred))
    err = np.max(np.abs(pred - (Xq @ true + 1.5)))
    print(f"decisions on 5 new rows: max |prediction - noiseless truth| = {err:.3f}")


if __name__ == "__main__":
    main()
