"""deruzo_gaussproc: an exact Gaussian-process regression fit and its joint posterior, the
hyper-parameter optimiser and a Laplace classifier.

gpr_fit factors K + alpha I and solves for the dual coefficients; gpr_predict_cov then gives
the posterior mean and full covariance of query rows; gpr_optimize fits the kernel's
hyper-parameters by maximising the log marginal likelihood; gpc_fit finds the Laplace mode
of a binary classifier that gpc_predict then uses; the Cholesky calls stand alone."""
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

    # Hyper-parameters: the two length scales and the noise level, from poor start values.
    free = np.array([0, 1, 0, 1, 0], np.int32)
    kp0, ls0 = np.array([1.5, 0, 0, 0.5, 0], np.float32), np.array([5.0, 5.0], np.float32)
    bounds = np.array([0.05, 20, 0.05, 20, 1e-4, 1], np.float32)
    theta, values, runs = np.zeros(3), np.zeros(3), np.zeros(4 * 3)
    xo, yo = x[:200], y[:200]
    t0 = time.perf_counter()
    best = gp.gpr_optimize([addr(xo), addr(yo), addr(kinds), addr(kp0), addr(ls_len), addr(ls0), addr(free),
                            addr(bounds), addr(theta), addr(values), addr(runs)],
                           [200, d, len(kinds), 2, gp.cholesky_profile_jitter(), 2, 3, 0])
    ms = (time.perf_counter() - t0) * 1e3
    print(f"gpr_optimize on 200 rows, 3 runs: best run {best}, length scales {values[0]:.2f} and "
          f"{values[1]:.2f}, noise {values[2]:.4f} (true noise 0.0025), log marginal likelihood "
          f"{-runs[4 * best + 3]:.1f}, {int(runs[1::4].sum())} evaluations ({ms:.0f} ms)")

    # A binary Laplace classifier on two classes split by the truth's sign.
    labels = (truth(x) > 0).astype(np.float32)
    kc = np.array([RBF], np.int32)
    kcp, kcl, kcs = np.zeros(1, np.float32), np.array([1], np.int32), np.array([1.0], np.float32)
    ckern = [addr(kc), addr(kcp), addr(kcl), addr(kcs)]
    lc, pi, wsr, sc = np.zeros((n, n), np.float32), np.zeros(n, np.float32), np.zeros(n, np.float32), np.zeros(3)
    t0 = time.perf_counter()
    it = gp.gpc_fit([addr(x), addr(labels)] + ckern + [addr(lc), addr(pi), addr(wsr), addr(sc)], [n, d, 1, 1, 100])
    ms = (time.perf_counter() - t0) * 1e3
    xq = rng.uniform(-3, 3, (m, d)).astype(np.float32)
    f_star, var_f, proba = np.zeros(m, np.float32), np.zeros(m, np.float32), np.zeros(m)
    gp.gpc_predict([addr(x), addr(labels), addr(pi), addr(wsr), addr(lc), addr(xq)] + ckern
                   + [addr(f_star), addr(var_f), addr(proba)], [n, d, m, 1, 1, 1])
    acc = np.mean((proba > 0.5) == (truth(xq) > 0))
    print(f"gpc_fit on {n} rows: {it} Newton iterations, Laplace log marginal likelihood {sc[0]:.1f} ({ms:.0f} ms); "
          f"accuracy on {m} new rows {100 * acc:.0f}%")


if __name__ == "__main__":
    main()
