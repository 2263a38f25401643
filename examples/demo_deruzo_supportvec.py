"""deruzo_supportvec: a binary RBF support vector classifier and an epsilon-SVR, fitted and
applied through the module, with the figures a user would check."""
import time

import numpy as np

import deruzo_supportvec as sv

F = np.float32


def addr(a):
    return a.ctypes.data


def fit(entry, x, y, params, info_len):
    n, d = x.shape
    dual, sup, svs, info = np.zeros(n, F), np.zeros(n, np.int32), np.zeros((n, d), F), np.zeros(info_len)
    t0 = time.perf_counter()
    ns = entry(addr(x), addr(y), addr(dual), addr(sup), addr(svs), addr(info), params)
    return dual[:ns].copy(), svs[:ns].copy(), info, time.perf_counter() - t0


def main():
    rng = np.random.default_rng(3)
    d = 8
    x = np.concatenate([rng.normal(0, 1, (1000, d)), rng.normal(1.0, 1, (1000, d))]).astype(F)
    y = np.repeat([4.0, 9.0], 1000).astype(F)
    test = np.concatenate([rng.normal(0, 1, (500, d)), rng.normal(1.0, 1, (500, d))]).astype(F)
    test_y = np.repeat([4.0, 9.0], 500).astype(F)
    gamma = 1.0 / d
    coef, svs, info, secs = fit(sv.svc_fit, x, y, [len(x), d, 2, gamma, 1.0, 1e-3, -1, 1000, 3, 0.0], 5)
    pred = np.zeros(len(test), F)
    sv.svc_predict(addr(test), addr(coef), addr(svs), addr(pred),
                   [len(test), d, len(coef), info[0], info[3], info[4], 2, gamma, 1, 1.0, 3, 0.0])
    print(f"SVC (RBF, C = 1): {len(coef)} support vectors of {len(x)} rows, fit in {secs * 1e3:.0f} ms; "
          f"classes {info[3]:g} / {info[4]:g}; test accuracy {np.mean(pred == test_y):.3f}")

    t = np.sin(x[:, 0]) + 0.5 * x[:, 1] + rng.normal(0, 0.05, len(x)).astype(F)
    t = t.astype(F)
    coef, svs, info, secs = fit(sv.svr_fit, x, t, [len(x), d, 2, gamma, 10.0, 0.1, 1e-3, -1, 1000], 3)
    out = np.zeros(len(test), F)
    sv.svr_predict(addr(test), addr(coef), addr(svs), addr(out), [len(test), d, len(coef), info[0], 2, gamma, 1.0])
    truth = np.sin(test[:, 0]) + 0.5 * test[:, 1]
    print(f"SVR (RBF, C = 10, epsilon 0.1): {len(coef)} support vectors, fit in {secs * 1e3:.0f} ms; "
          f"test RMSE {np.sqrt(np.mean((out - truth) ** 2)):.3f}")

    # The scale setting of gamma from exact sums: 1 / (d * var(X)).
    words = np.zeros(28, np.int64)
    sv.scale_gamma_limbs(addr(x), x.size, addr(words))
    s1 = sum(int(v) << (32 * k) for k, v in enumerate(words[:9]))
    s2 = sum(int(v) << (32 * k) for k, v in enumerate(words[9:27]))
    var = (s2 / 2.0 ** 298) / x.size - ((s1 / 2.0 ** 149) / x.size) ** 2
    print(f"gamma='scale' from exact limb sums: {1.0 / (d * var):.6f} (numpy float64: "
          f"{1.0 / (d * x.astype(np.float64).var()):.6f})")


if __name__ == "__main__":
    main()
