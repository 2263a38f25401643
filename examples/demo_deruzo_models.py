"""deruzo_models: least squares, ridge and PCA on generated data."""
import time

import numpy as np

import deruzo_models as dm


def addr(a):
    return a.ctypes.data


def main():
    rng = np.random.default_rng(3)
    n, d = 20_000, 64
    X = rng.standard_normal((n, d)).astype(np.float32)
    w = rng.standard_normal(d)
    y = (X.astype(np.float64) @ w + 0.05 * rng.standard_normal(n)).astype(np.float32)

    # Least squares and ridge without intercept, against numpy float64.
    coef = np.zeros(d, np.float32)
    t0 = time.perf_counter()
    dm.ols_fit(addr(X), addr(y), addr(coef), [n, d])
    t_ols = time.perf_counter() - t0
    want = np.linalg.lstsq(X.astype(np.float64), y.astype(np.float64), rcond=None)[0]
    print(f"ols_fit {n} x {d}: {t_ols * 1e3:.1f} ms, max |coef - numpy float64| {np.abs(coef - want).max():.1e}")
    X6 = X.astype(np.float64)
    for alpha in (1.0, 1000.0):
        dm.ridge_fit(addr(X), addr(y), addr(coef), [n, d, alpha])
        want = np.linalg.solve(X6.T @ X6 + alpha * np.eye(d), X6.T @ y)
        print(f"ridge_fit alpha {alpha:g}: max |coef - numpy float64| {np.abs(coef - want).max():.1e}")
    pred = np.zeros(n, np.float32)
    dm.ols_predict(addr(X), addr(coef), addr(pred), [n, d, 0.0])
    r2 = 1 - np.sum((pred - y) ** 2) / np.sum((y - y.mean()) ** 2)
    print(f"ols_predict: R^2 {r2:.4f}")

    # Ridge with an intercept through the centred Gram matrix; the intercept is summed exactly.
    yb = (y + np.float32(3.0)).astype(np.float32)
    coef, xm, ym = np.zeros(d, np.float32), np.zeros(d, np.float32), np.zeros(1)
    status = dm.linear_gram_fit(addr(X), addr(yb), addr(coef), addr(xm), addr(ym), [n, d, 1.0, 1])
    b = dm.lm_intercept(addr(coef), addr(xm), [d], float(ym[0]))
    Xc = X6 - X6.mean(0)
    want = np.linalg.solve(Xc.T @ Xc + np.eye(d), Xc.T @ (yb - yb.mean()))
    print(f"linear_gram_fit (status {status}): max |coef - numpy float64| {np.abs(coef - want).max():.1e}, "
          f"intercept {b:.4f}")

    # PCA of correlated data: three strong directions among sixteen features.
    k, f = 3, 16
    Z = rng.standard_normal((5_000, k)) * [5.0, 3.0, 2.0]
    P = np.linalg.qr(rng.standard_normal((f, f)))[0][:k]
    Xp = (Z @ P + 0.1 * rng.standard_normal((5_000, f)) + 10.0).astype(np.float32)
    comp, mean = np.zeros((k, f), np.float32), np.zeros(f, np.float32)
    ev, ratio, sv = (np.zeros(k, np.float32) for _ in range(3))
    noise = dm.pca_fit(addr(Xp), addr(comp), addr(mean), addr(ev), addr(ratio), addr(sv), [5_000, f, k])
    print(f"pca_fit 5000 x {f} -> {k}: explained variance ratio "
          f"[{', '.join(f'{v:.4f}' for v in ratio)}], "
          f"noise variance {noise:.4f}")
    scores = np.zeros((5_000, k), np.float32)
    dm.pca_transform(addr(Xp), addr(mean), addr(comp), addr(scores), [5_000, f, k])
    back = np.zeros_like(Xp)
    dm.inverse_transform(addr(scores), addr(comp), addr(mean), addr(back), [5_000, f, k, 1])
    print(f"pca round trip: RMS reconstruction error {np.sqrt(np.mean((back - Xp) ** 2)):.4f} (noise 0.1)")

    # L2 logistic regression by L-BFGS, then class probabilities and labels.
    m = 4_000
    Xc = rng.standard_normal((m, 8)).astype(np.float32)
    labels = (Xc @ rng.standard_normal(8) + 0.5 * rng.standard_normal(m) > 0).astype(np.float32)
    coef, info = np.zeros(9, np.float32), np.zeros(2, np.float32)
    t0 = time.perf_counter()
    k = dm.qn_fit(addr(Xc), addr(labels), addr(coef), addr(info), [m, 8, 2, 0.0, 1.0, 1e-5, 0.0, 100, 20, 10, 1, 1, 0])
    t_fit = time.perf_counter() - t0
    pred = np.zeros(m, np.int64)
    dm.qn_predict_binary(addr(Xc), addr(coef), addr(pred), [m, 8, 1])
    print(f"qn_fit logistic {m} x 8: {k} iterations in {t_fit * 1e3:.1f} ms, objective {info[0]:.4f}, "
          f"training accuracy {np.mean(pred == labels):.3f}")

    # Kernel ridge prediction (rbf) with dual coefficients solved in numpy float64.
    xt = np.linspace(0, 6, 200, dtype=np.float32)[:, None]
    yt = np.sin(xt[:, 0])
    K = np.exp(-2.0 * (xt.astype(np.float64) - xt.T.astype(np.float64)) ** 2)
    dual = np.linalg.solve(K + 1e-3 * np.eye(200), yt).astype(np.float32)[:, None]
    xq = np.linspace(0.05, 5.95, 500, dtype=np.float32)[:, None]
    fq = np.zeros((500, 1), np.float32)
    dm.kernel_ridge_predict([addr(xt), addr(dual), addr(xq), addr(fq)], [200, 1, 1, 2, 3, 2.0, 0.0, 1e-3, 0, 500])
    print(f"kernel_ridge_predict (rbf): max |f - sin| {np.abs(fq[:, 0] - np.sin(xq[:, 0])).max():.1e} on 500 queries")

    # DBSCAN on three blobs with scattered noise, then the kernel density of two probes.
    centres = np.array([[0, 0], [6, 0], [0, 6]], np.float32)
    pts = np.concatenate([c + 0.5 * rng.standard_normal((300, 2)) for c in centres] +
                         [rng.uniform(-4, 10, (30, 2))]).astype(np.float32)
    labels = np.zeros(len(pts), np.int32)
    passes = dm.dbscan_fit(addr(pts), addr(labels), 0, [len(pts), 2, 0.5, 8, 0, 0, 1, 0])
    print(f"dbscan_fit (ball cover): {labels.max() + 1} clusters, {np.sum(labels < 0)} noise rows, {passes} passes")
    probes = np.array([[0, 0], [3, 3]], np.float32)
    dens = np.zeros(2, np.float32)
    dm.kde_score_samples(addr(pts), addr(probes), 0, addr(dens), [len(pts), 2, 2, 0.5, 0], "gaussian", "euclidean")
    print(f"kde_score_samples: log density {dens[0]:.3f} at a centre, {dens[1]:.3f} between the blobs")


if __name__ == "__main__":
    main()
