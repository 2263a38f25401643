"""deruzo_proximity: a sparse variational Gaussian process on 40 inducing points fitted to
noisy samples of a smooth curve, with its predictive mean and variance."""
import time

import numpy as np

import deruzo_proximity as xp


def addr(a):
    return a.ctypes.data


def main():
    rng = np.random.default_rng(4)
    n, m, gamma, amp, s2, eps = 20000, 40, 8.0, 1.0, 0.01, 1e-4
    x = rng.uniform(-1, 1, (n, 1)).astype(np.float32)
    y = (np.sin(4 * x[:, 0]) + 0.1 * rng.standard_normal(n)).astype(np.float32)
    z = np.linspace(-1, 1, m, dtype=np.float32)[:, None].copy()
    alpha, C, mu = np.zeros(m, np.float32), np.zeros((m, m), np.float32), np.zeros(m, np.float32)
    S, bound = np.zeros((m, m), np.float32), np.zeros(2, np.float32)
    t0 = time.perf_counter()
    xp.xn_svgp_fit_ff([addr(x), addr(z), addr(y), addr(alpha), addr(C), addr(mu), addr(S), addr(bound)],
                      [n, m, 1], [gamma, amp, s2, eps, amp])
    ms = (time.perf_counter() - t0) * 1e3
    print(f"sparse variational GP fit ({n} rows, {m} inducing points) in {ms:.1f} ms: "
          f"evidence bound {bound[0]:.1f} (status {bound[1]:.0f})")

    # The last test row lies far from every sample: its variance returns to the prior's.
    xt = np.append(np.linspace(-0.95, 0.95, 2000, dtype=np.float32), np.float32(3.0))[:, None].copy()
    mean, var = np.zeros(len(xt), np.float32), np.zeros(len(xt), np.float32)
    xp.xn_svgp_predict([addr(xt), addr(z), addr(alpha), addr(C), addr(mean), addr(var)], [len(xt), m, 1],
                       [gamma, amp, amp])
    err = np.abs(mean[:-1] - np.sin(4 * xt[:-1, 0])).max()
    sd = np.sqrt(np.median(var[:-1]) + s2)
    print(f"  predictive mean vs the noiseless curve: max error {err:.3f}; predictive sd with noise "
          f"{sd:.3f} (noise sd 0.1); variance far from the data {var[-1]:.3f} (prior {amp:.1f})")

if __name__ == "__main__":
    main()
