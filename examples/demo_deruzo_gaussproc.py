"""deruzo_gaussproc: an exact Gaussian-process regression fit and its joint posterior.

gpr_fit factors K + alpha I and solves for the dual coefficients; gpr_predict_cov then gives
the posterior mean and full covariance of query rows; the Cholesky calls stand alone."""
import time

import numpy as np

import deruzo_gaussproc as gp

CONST, WHITE, RBF, SUM, PROD = 0, 1, 2, 4, 5


def addr(a):
    return a.ctypes.data


def main():
    rng = np.random.default_rng(1)
    n, m, d = 500, 60, 2
    x = rng.uniform(-3, 3, (n, d)).astype(np.float32)
    truth = lambda z: np.sin(z[:, 0]) + 0.3 * z[:, 1]  # noqa: E731
    y = (truth(x) + 0.05 * rng.standard_normal(n)).astype(np.float32)
    kinds = np.array([CONST, RBF, PROD, WHITE, SUM], np.int32)
    kparams = np.array([1.5, 0, 0, 0.0025, 0], np.float32)
    ls_len = np.array([0, 2, 0, 0, 0], np.int32)
    ls = np.array([1.2, 2.5], np.float32)
    kern = [addr(kinds), addr(kparams), addr(ls_len), addr(ls)]

    L = np.zeros((n, n), np.float32)
    dual = np.zeros(n, np.float32)
    s = np.zeros(5)
    t0 = time.perf_counter()
    info = gp.gpr_fit([addr(x), addr(y)] + kern + [addr(L), addr(dual), addr(s)],
                      [n, d, len(kinds), 2, gp.cholesky_profile_jitter()])
    ms = (time.perf_counter() - t0) * 1e3
    print(f"gpr_fit on {n} rows: info {info}, log-determinant {s[2]:.2f}, log marginal likelihood {s[4]:.2f} "
          f"({ms:.1f} ms)")

    xs = np.stack([np.linspace(-3, 3, m), np.zeros(m)], 1).astype(np.float32)
    mean = np.zeros(m, np.float32)
    cov = np.zeros((m, m), np.float32)
    gp.gpr_predict_cov([addr(x), addr(L), addr(dual), addr(xs)] + kern + [addr(mean), addr(cov)],
                       [n, d, m, len(kinds), 2, info])
    sd = np.sqrt(np.maximum(np.diag(cov), 0))
    inside = np.mean(np.abs(mean - truth(xs)) < 2 * sd)
    print(f"posterior on {m} query rows: RMSE {np.sqrt(np.mean((mean - truth(xs)) ** 2)):.3f}; "
          f"{100 * inside:.0f}% of the true values within two standard deviations; covariance symmetric: "
          f"{bool((cov == cov.T).all())}")

    # Seeded joint draws from the same posterior: their spread follows the covariance.
    draws = np.zeros((m, 2000), np.float32)
    gp.gpr_sample_y([addr(x), addr(L), addr(dual), addr(xs)] + kern + [addr(draws)],
                    [n, d, m, len(kinds), 2, info, 2000, 7, 0])
    print(f"2000 posterior draws: largest gap between their standard deviation and the covariance's "
          f"{np.abs(draws.std(1) - sd).max():.4f} (posterior sd up to {sd.max():.4f})")


if __name__ == "__main__":
    main()
