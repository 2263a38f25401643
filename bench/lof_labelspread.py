"""deruzo_proximity's local outlier factor fit and k-NN label spreading against
scikit-learn, in the same run. Both spend nearly all their time in the brute-force k-NN
search xn_knn_sq.

- LOF fit, 50,000 x 32, k = 20: xn_knn_sq (self excluded), xn_lof_lrd, xn_lof_score;
  peer: LocalOutlierFactor(n_neighbors=20, n_jobs=-1).fit (negative_outlier_factor_).
- Label spreading, k-NN kernel, 200,000 x 16, k = 10, 10 iterations: xn_knn_sq,
  xn_lp_knn_graph, xn_lp_iterate_knn; peer: LabelSpreading(kernel="knn", n_neighbors=10,
  max_iter=10, n_jobs=-1).fit.
Threads as the environment gives them (DERUZO_CPU_THREADS, OMP_NUM_THREADS). Run:
  PYTHONPATH=<build>/python /usr/bin/python3 bench/lof_labelspread.py [scale] [which]
where scale (default 1) divides the row counts and which is lof, ls or both (default).
"""
import os
import struct
import sys
import time
import warnings

from peer_report import peer_report, pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_proximity as xp

F, I32 = np.float32, np.int32


def a(v):
    return v.ctypes.data


def best_of(fn, runs=3):
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def lof_ours(x, k):
    n, d = x.shape
    dist, idx = np.empty((n, k), F), np.empty((n, k), I32)
    xp.xn_knn_sq([a(x), a(x), a(dist), a(idx)], [n, n, d, k, 1], None)
    np.sqrt(dist, out=dist)  # the factor is defined on Euclidean distances
    lrd, score = np.empty(n, F), np.empty(n, F)
    xp.xn_lof_lrd([a(dist), a(idx), a(dist), a(lrd)], [k, n, n], None)
    xp.xn_lof_score([a(idx), a(lrd), a(lrd), a(score)], [k, n, n], None)
    return score


def ls_ours(x, Y, mask, k, iters, alpha):
    n, d = x.shape
    c = Y.shape[1]
    dist, nb = np.empty((n, k), F), np.empty((n, k), I32)
    xp.xn_knn_sq([a(x), a(x), a(dist), a(nb)], [n, n, d, k, 0], None)
    idx, w = np.empty((n, k), I32), np.empty((n, k), F)
    xp.xn_lp_knn_graph([a(nb), a(idx), a(w)], [n, n, k, 1], None)
    out, stats = Y.copy(), np.zeros(2, I32)
    tol = struct.unpack("<Q", struct.pack("<d", 1e-3))[0]
    xp.xn_lp_iterate_knn([a(idx), a(w), a(out), a(Y), a(mask), a(stats)],
                         [n, k, c, iters, 1, tol >> 32, tol & 0xFFFFFFFF], [alpha])
    return out


def line(name, ours, peer):
    print(f"{name}\n  deruzo: {ours:8.3f} s   scikit-learn: {peer:8.3f} s   deruzo/scikit-learn = "
          f"{ours / peer:.2f}   (load {os.getloadavg()[0]:.1f})")


def main():
    scale = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    which = sys.argv[2] if len(sys.argv) > 2 else "both"
    from sklearn.neighbors import LocalOutlierFactor
    from sklearn.semi_supervised import LabelSpreading
    warnings.filterwarnings("ignore", message="max_iter=")  # a fixed number of iterations is meant
    print("load:", os.popen("uptime").read().strip(), f"| threads {os.environ.get('DERUZO_CPU_THREADS', 'all')}")
    rng = np.random.default_rng(0)

    if which in ("lof", "both"):
        n, d, k = 50000 // scale, 32, 20
        x = rng.standard_normal((n, d)).astype(F)
        peer_est = LocalOutlierFactor(n_neighbors=k, n_jobs=-1)
        t_ours = t_peer = float("inf")
        for _ in range(3):  # alternated
            t_ours = min(t_ours, best_of(lambda: lof_ours(x, k), 1))
            t_peer = min(t_peer, best_of(lambda: peer_est.fit(x), 1))
        score = lof_ours(x, k)
        diff = np.abs(score - peer_est.negative_outlier_factor_).max()
        line(f"LOF fit {n} x {d}, k = {k} (max |score diff| {diff:.1e})", t_ours, t_peer)

    if which in ("ls", "both"):
        n, d, k, iters, alpha, C = 200000 // scale, 16, 10, 10, 0.2, 5
        x = rng.standard_normal((n, d)).astype(F)
        labels = rng.integers(0, C, n)
        known = rng.random(n) < 0.1
        y_sk = np.where(known, labels, -1)
        Y = np.zeros((n, C), F)
        Y[known, labels[known]] = 1
        mask = (~known).astype(I32)
        peer_est = LabelSpreading(kernel="knn", n_neighbors=k, max_iter=iters, alpha=alpha, n_jobs=-1)
        t_ours = t_peer = float("inf")
        for _ in range(3):
            t_ours = min(t_ours, best_of(lambda: ls_ours(x, Y, mask, k, iters, alpha), 1))
            t_peer = min(t_peer, best_of(lambda: peer_est.fit(x, y_sk), 1))
        out = ls_ours(x, Y, mask, k, iters, alpha)
        agree = np.mean(out.argmax(1) == peer_est.label_distributions_.argmax(1))
        line(f"label spreading knn {n} x {d}, k = {k}, {iters} iterations (labels agree on {agree * 100:.1f}%)",
             t_ours, t_peer)
    print(peer_report())


if __name__ == "__main__":
    main()
