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

    multiclass(rng)
    anomalies(rng)


def multiclass(rng):
    """Three classes one-vs-one: a binary fit per pair, Platt sigmoids, votes and coupled
    probabilities."""
    d, k = 4, 3
    centres = np.array([[0, 0, 0, 0], [3, 0, 0, 0], [0, 3, 0, 0]], F)
    x = np.concatenate([c + rng.normal(0, 1, (300, d)) for c in centres]).astype(F)
    y = np.repeat(np.arange(k), 300)
    test = np.concatenate([c + rng.normal(0, 1, (200, d)) for c in centres]).astype(F)
    test_y = np.repeat(np.arange(k), 200)
    pairs = [(i, j) for i in range(k) for j in range(i + 1, k)]
    dec = np.zeros((len(pairs), len(test)), F)
    ab = np.zeros((len(pairs), 2))
    for p, (i, j) in enumerate(pairs):
        rows = (y == i) | (y == j)
        xp, yp = np.ascontiguousarray(x[rows]), y[rows].astype(F)
        coef, svs, info, _ = fit(sv.svc_fit, xp, yp, [len(xp), d, 2, 0.25, 1.0, 1e-3, -1, 1000, 3, 0.0], 5)
        train_dec = np.zeros(len(xp), F)
        for rows_x, out in ((xp, train_dec), (test, dec[p])):
            sv.svc_predict(addr(rows_x), addr(coef), addr(svs), addr(out),
                           [len(rows_x), d, len(coef), info[0], 0.0, 1.0, 2, 0.25, 0, 1.0, 3, 0.0])
        # The epilogue feeds the sigmoid the negated value (positive for class i), so Platt
        # is fitted on that with class i rows positive.
        f, positive = (-train_dec).astype(np.float64), (yp == i).astype(np.float64)
        sv.svc_platt_train(addr(f), addr(positive), addr(ab[p]), len(xp))
    pair_list = np.array(pairs, np.int32)
    votes = np.zeros(len(test), np.int64)
    sv.svc_pair_epilogue(addr(dec), addr(pair_list), 0, addr(votes), [2, len(test), len(pairs), k, 0.0])
    proba = np.zeros(len(test) * k)
    sv.svc_pair_epilogue(addr(dec), addr(pair_list), addr(ab), addr(proba), [3, len(test), len(pairs), k, 0.0])
    proba = proba.reshape(-1, k)
    print(f"one-vs-one SVC, 3 classes: vote accuracy {np.mean(votes == test_y):.3f}, coupled-probability accuracy "
          f"{np.mean(np.argmax(proba, 1) == test_y):.3f}, rows sum to 1 within {np.abs(proba.sum(1) - 1).max():.1e}")


def anomalies(rng):
    """An isolation forest fitted and applied in one call."""
    x = np.concatenate([rng.normal(0, 1, (2000, 5)), rng.uniform(-8, 8, (40, 5))]).astype(F)
    truth = np.r_[np.zeros(2000), np.ones(40)]
    labels = np.zeros(len(x), np.int32)
    info = np.zeros(3)
    t0 = time.perf_counter()
    sv.iforest_run(addr(x), addr(x), 0, addr(labels), addr(info),
                   [len(x), 5, len(x), 100, 0, 0, 1.0, 0, 1, 5, 1.0, 0, 42, 0, 0.02, 2])
    secs = time.perf_counter() - t0
    flagged = labels == -1
    print(f"isolation forest (100 trees, contamination 0.02): {int(flagged.sum())} rows flagged in "
          f"{secs * 1e3:.0f} ms, {int((flagged & (truth == 1)).sum())} of the 40 planted outliers among them")


if __name__ == "__main__":
    main()
