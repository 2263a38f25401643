"""deruzo_scoring: classification, regression and clustering scores on generated data,
each beside its numpy float64 value."""
import time

import numpy as np

import deruzo_scoring as ms


def addr(a):
    return a.ctypes.data


def main():
    rng = np.random.default_rng(3)
    n, k = 20_000, 4
    y = rng.integers(0, k, n).astype(np.int32)
    pred = np.where(rng.random(n) < 0.8, y, rng.integers(0, k, n)).astype(np.int32)
    acc = ms.accuracy_score(addr(y), addr(pred), [n])
    print(f"accuracy {acc:.6f} (numpy {np.mean(y == pred):.6f})")
    cm = np.zeros(k * k, np.int64)
    ms.confusion_matrix(addr(y), addr(pred), addr(cm), [n, k, 0])
    print("confusion matrix rows (true class):", cm.reshape(k, k).tolist())
    prf = np.zeros(6, np.float32)
    ms.precision_recall_fscore(addr(y), addr(pred), addr(prf), [n, k, 3, 0, 0, k])
    print(f"macro precision {prf[0]:.4f}, recall {prf[1]:.4f}, F1 {prf[2]:.4f}")

    target = rng.standard_normal(n).astype(np.float32)
    fit = (target + 0.3 * rng.standard_normal(n)).astype(np.float32)
    r2 = ms.r2_score(addr(target), addr(fit), [n])
    t64, f64 = target.astype(np.float64), fit.astype(np.float64)
    r2_ref = 1 - np.sum((t64 - f64) ** 2) / np.sum((t64 - t64.mean()) ** 2)
    rmse = ms.root_mean_squared_error(addr(target), addr(fit), [n])
    print(f"r2 {r2:.6f} (numpy float64 {r2_ref:.6f}), RMSE {rmse:.6f} "
          f"(numpy {np.sqrt(np.mean((t64 - f64) ** 2)):.6f})")

    binary = (y == 0).astype(np.int32)
    score = (binary + rng.standard_normal(n)).astype(np.float32)
    auc = np.zeros(1, np.float32)
    ms.roc_auc_score(addr(binary), addr(score), addr(auc), [n])
    print(f"ROC AUC {auc[0]:.6f}")

    print(f"adjusted rand {ms.adjusted_rand_score(addr(y), addr(pred), [n]):.6f}, "
          f"V-measure {ms.v_measure_score(addr(y), addr(pred), [n, 0, k - 1, 1.0]):.6f}, "
          f"entropy of the labels {ms.entropy(addr(y), [n, 0, k - 1]):.6f} nats (ln 4 = {np.log(4):.6f})")

    m = 3000
    centres = rng.standard_normal((k, 8)).astype(np.float32) * 5
    ym = y[:m].copy()
    x = (centres[ym] + rng.standard_normal((m, 8))).astype(np.float32)
    scores = np.zeros(m, np.float32)
    t0 = time.perf_counter()
    sil = ms.silhouette(addr(x), addr(ym), addr(scores), [m, 8, k, 1])
    print(f"silhouette of {m} points in {k} blobs: {sil:.6f} ({time.perf_counter() - t0:.3f} s)")
    emb = np.ascontiguousarray(x[:, :2])
    tw = ms.trustworthiness(addr(x), addr(emb), [m, 8, 2, 10, 1])
    print(f"trustworthiness of the first two coordinates as an embedding (k = 10): {tw:.6f}")

    spectral_section(rng)
    spectral_clustering_section(rng)
    umap_section(rng)


def spectral_section(rng):
    """Spectral embedding of a data set, checked against numpy's eigenvectors of the dense
    normalised Laplacian of the same k-NN graph."""
    n, d, nn, comps = 600, 3, 10, 3
    x = np.concatenate([rng.standard_normal((n // 2, d)), 2.5 + rng.standard_normal((n // 2, d))]).astype(np.float32)
    emb = np.zeros((n, comps), np.float32)
    t0 = time.perf_counter()
    cols = ms.spectral_embedding_dataset(addr(x), addr(emb), [n, d, comps, comps, nn, 1, 0, 0, 1e-6])
    took = time.perf_counter() - t0
    dist = ((x[:, None, :].astype(np.float64) - x[None, :, :]) ** 2).sum(-1)
    a = np.zeros((n, n))
    np.put_along_axis(a, np.argsort(dist, axis=1, kind="stable")[:, :nn], 1.0, axis=1)
    a = 0.5 * (a + a.T)
    deg = a.sum(1) - np.diag(a)
    ds = np.sqrt(deg)
    lap = (np.diag(deg) - a + np.diag(np.diag(a))) / ds[:, None] / ds[None, :]
    _, vec = np.linalg.eigh(lap)
    errs = [min(np.abs(emb[:, c] * ds - vec[:, c]).max(), np.abs(emb[:, c] * ds + vec[:, c]).max())
            for c in range(cols)]
    split = float(np.mean((emb[:, 1] > 0) == (np.arange(n) < n // 2)))
    print(f"spectral embedding of {n} points, {nn} neighbours, {cols} columns in {took:.3f} s: largest error "
          f"against numpy's eigenvectors " + ", ".join(f"{e:.1e}" for e in errs) +
          f"; the sign of column 1 separates the two blobs for {max(split, 1 - split):.1%} of the points")


def spectral_clustering_section(rng):
    """Spectral clustering of three blobs, then new points of each blob placed by
    spectral_predict from the saved state; the figure to check is how many points land in
    their blob's cluster."""
    n, d, nn, k = 900, 4, 10, 3
    centres = np.array([[0.0] * d, [6.0] + [0.0] * (d - 1), [3.0, 5.0] + [0.0] * (d - 2)])
    blob = np.arange(n) % 3
    x = (centres[blob] + rng.standard_normal((n, d))).astype(np.float32)
    labels, emb = np.zeros(n, np.int32), np.zeros((n, k), np.float32)
    theta, semb, dsq, cent = (np.zeros(s, np.float32) for s in (k, n * k, n, k * k))
    t0 = time.perf_counter()
    ms.spectral_fit_predict_dataset_state([addr(a) for a in (x, labels, emb, theta, semb, dsq, cent)],
                                          [n, d, 3, k, 4, nn, 1e-5, 0])
    took = time.perf_counter() - t0
    # Each blob's cluster is the label most of its points got.
    own = np.array([np.bincount(labels[blob == b], minlength=3).argmax() for b in range(3)])
    fit_ok = float(np.mean(labels == own[blob]))
    m = 300
    qblob = np.arange(m) % 3
    q = (centres[qblob] + rng.standard_normal((m, d))).astype(np.float32)
    qlab, qemb = np.zeros(m, np.int32), np.zeros((m, k), np.float32)
    ms.spectral_predict([addr(a) for a in (q, x, theta, semb, dsq, cent, qlab, qemb)], [n, m, d, k, 3, nn, 0])
    pred_ok = float(np.mean(qlab == own[qblob]))
    print(f"spectral clustering of {n} points in 3 blobs in {took:.3f} s: {fit_ok:.1%} in their blob's cluster "
          f"(clusters {sorted(own.tolist())}); {m} new points placed by spectral_predict: {pred_ok:.1%} in their "
          f"blob's cluster")


def umap_section(rng):
    """UMAP of three blobs in 10 dimensions into the plane, then new points placed against
    the fitted embedding; trustworthiness is the figure to check (1 keeps every neighbourhood)."""
    n, d = 900, 10
    centres = rng.normal(0, 10, (3, d))
    blob = np.arange(n) % 3
    x = (centres[blob] + rng.standard_normal((n, d))).astype(np.float32)
    emb = np.zeros((n, 2), np.float32)
    t0 = time.perf_counter()
    ms.umap_fit_transform(addr(x), addr(emb), [n, d, 15, 2, 0, 0.1, 1.0, 1.0, 1.0, 42])
    took = time.perf_counter() - t0
    tw = ms.trustworthiness(addr(x), addr(emb), [n, d, 2, 5, 64])
    emb_centres = np.array([emb[blob == b].mean(0) for b in range(3)])
    nearest = ((emb[:, None, :] - emb_centres[None]) ** 2).sum(-1).argmin(1)
    m = 300
    qblob = np.arange(m) % 3
    q = (centres[qblob] + rng.standard_normal((m, d))).astype(np.float32)
    qemb = np.zeros((m, 2), np.float32)
    ms.umap_transform([addr(x), addr(emb), addr(q), addr(qemb)], [n, m, d, 15, 2, 0, 0.1, 1.0, 1.0, 1.0, 42])
    qnear = ((qemb[:, None, :] - emb_centres[None]) ** 2).sum(-1).argmin(1)
    print(f"UMAP of {n} points in 3 blobs ({d}-D to 2-D) in {took:.3f} s: trustworthiness {tw:.4f}, "
          f"{np.mean(nearest == blob):.1%} nearest their blob's embedded centre; {m} new points transformed: "
          f"{np.mean(qnear == qblob):.1%} land by their blob")


if __name__ == "__main__":
    main()
