"""deruzo_proximity: brute-force k-NN search checked against numpy, the local outlier
factor finding planted outliers, kernel PCA unrolling two rings, and a one-class SVM
flagging its share of outliers, on generated data."""
import time

import numpy as np

import deruzo_proximity as xp


def addr(a):
    return a.ctypes.data


def main():
    rng = np.random.default_rng(3)
    n, q, d, k = 20000, 500, 32, 10
    ref = rng.standard_normal((n, d)).astype(np.float32)
    qry = rng.standard_normal((q, d)).astype(np.float32)

    # k nearest reference rows of every query by squared Euclidean distance.
    dist, idx = np.zeros((q, k), np.float32), np.zeros((q, k), np.int32)
    t0 = time.perf_counter()
    xp.xn_knn_sq([addr(qry), addr(ref), addr(dist), addr(idx)], [q, n, d, k, 0], None)
    ms = (time.perf_counter() - t0) * 1e3
    d64 = ((qry.astype(float) ** 2).sum(1)[:, None] + (ref.astype(float) ** 2).sum(1)[None]
           - 2 * qry.astype(float) @ ref.astype(float).T)
    ref_idx = np.argsort(d64, axis=1, kind="stable")[:, :k]
    same = np.mean(idx == ref_idx)
    print(f"k-NN search ({q} queries x {n} rows x {d} features, k = {k}) in {ms:.1f} ms")
    print(f"  neighbour lists equal to numpy float64: {same * 100:.2f}% of slots; "
          f"max |distance - numpy| {np.abs(dist - np.take_along_axis(d64, idx, 1)).max():.1e}")

    # Local outlier factor: 5 rows planted far from a 2000-row cloud score lowest.
    x = rng.standard_normal((2000, 3)).astype(np.float32)
    planted = rng.choice(len(x), 5, replace=False)
    x[planted] = rng.uniform(6, 9, (5, 3)).astype(np.float32) * rng.choice([-1, 1], (5, 3))
    kk = 20
    nd, ni = np.zeros((len(x), kk), np.float32), np.zeros((len(x), kk), np.int32)
    xp.xn_knn_sq([addr(x), addr(x), addr(nd), addr(ni)], [len(x), len(x), 3, kk, 1], None)
    nd = np.sqrt(nd).astype(np.float32)
    lrd, score = np.zeros(len(x), np.float32), np.zeros(len(x), np.float32)
    xp.xn_lof_lrd([addr(nd), addr(ni), addr(nd), addr(lrd)], [kk, len(x), 0], None)
    xp.xn_lof_score([addr(ni), addr(lrd), addr(lrd), addr(score)], [kk, len(x), 0], None)
    lowest = np.argsort(score)[:5]
    print(f"local outlier factor (k = {kk}): the 5 lowest scores are the planted rows: "
          f"{set(lowest.tolist()) == set(planted.tolist())} (scores {', '.join(f'{s:.1f}' for s in np.sort(score)[:5])};"
          f" median {np.median(score):.2f})")

    kernel_estimators(rng)


def rings(rng, n):
    r = np.where(np.arange(n) % 2 == 0, 1.0, 3.0)
    t = rng.uniform(0, 2 * np.pi, n)
    x = np.c_[r * np.cos(t), r * np.sin(t)] + rng.normal(0, 0.1, (n, 2))
    return x.astype(np.float32), (r > 2).astype(int)


def kernel_estimators(rng):
    f32 = np.float32
    # Kernel PCA: the RBF kernel of two noisy rings, centred, eigen-decomposed; the new rows'
    # first component tells the rings apart, which no linear projection can.
    x, _ = rings(rng, 600)
    n, gamma = len(x), 0.5
    K = np.zeros((n, n), f32)
    xp.xn_kernel([addr(x), addr(x), addr(K)], [n, n, 2, 2, 3], [gamma, 0.0])
    cm = K.mean(0, dtype=np.float64).astype(f32)
    g = np.array([cm.mean(dtype=np.float64)], f32)
    Kc = np.zeros_like(K)
    xp.xn_kpca_center([addr(K), addr(cm), addr(cm), addr(g), addr(Kc)], [n, n], None)
    w, V = np.zeros(n, f32), np.zeros((n, n), f32)
    xp.xn_eigh([addr(Kc), addr(w), addr(V)], [n], None)
    top = np.ascontiguousarray(V[:, ::-1][:, :2])
    lam = np.ascontiguousarray(w[::-1][:2])
    P = np.zeros_like(top)
    xp.xn_kpca_alpha_scale([addr(top), addr(lam), addr(P)], [n, 2, 1], None)
    q, ring = rings(rng, 400)
    Y = np.zeros((len(q), 2), f32)
    xp.xn_kpca_transform([addr(q), addr(x), addr(cm), addr(g), addr(P), addr(Y)], [len(q), n, 2, 2, 2, 3],
                         [gamma, 0.0, float(n)])
    K64 = np.exp(-gamma * ((x[:, None].astype(float) - x[None]) ** 2).sum(-1))
    w64 = np.linalg.eigvalsh(K64 - K64.mean(0) - K64.mean(1)[:, None] + K64.mean())
    split = (Y[:, 0] > np.median(Y[:, 0])).astype(int)
    acc = max(np.mean(split == ring), np.mean(split != ring))
    print(f"kernel PCA (RBF, {n} fit rows, {len(q)} new rows): first component separates the two rings for "
          f"{acc * 100:.1f}% of new rows; top eigenvalues {lam[0]:.3f}, {lam[1]:.3f} "
          f"(numpy float64 {w64[-1]:.3f}, {w64[-2]:.3f})")

    # One-class SVM with nu = 0.1 on a blob: about a tenth of the training rows fall outside.
    b = rng.normal(0, 1, (1000, 2)).astype(f32)
    Kb = np.zeros((len(b), len(b)), f32)
    xp.xn_kernel([addr(b), addr(b), addr(Kb)], [len(b), len(b), 2, 2, 3], [0.5, 0.0])
    C = np.ones(len(b), f32)
    alpha, rho, it = np.zeros(len(b), f32), np.zeros(1, f32), np.zeros(1, np.int32)
    xp.x_neighbors_ocsvm_alpha_init([addr(C), addr(alpha)], [len(b)], [0.1])
    xp.xn_ocsvm([addr(Kb), addr(C), addr(alpha), addr(rho), addr(it)], [len(b), 100000], [1e-3])
    out = np.mean(Kb.astype(float) @ alpha - rho[0] < 0)
    print(f"one-class SVM (nu = 0.1, {len(b)} rows, {it[0]} updates): {out * 100:.1f}% of rows outside, "
          f"{np.mean(alpha > 0) * 100:.1f}% support vectors (nu bounds both: outside <= 10% <= support)")


if __name__ == "__main__":
    main()
