"""Kernel PCA and Nystroem beside scikit-learn in the same run (all cores unless
DERUZO_CPU_THREADS says otherwise); prints both times and ours / scikit-learn.

- kernel PCA fit, RBF: the kernel matrix (deruzo_proximity xn_kernel), its double centring
  (xn_kpca_center), every eigenpair (xn_eigh, the round-robin Jacobi) and the leading 32
  components scaled by their eigenvalues (xn_kpca_alpha_scale); peer: KernelPCA(kernel="rbf",
  n_components=32, eigen_solver="dense").fit, whose LAPACK driver computes only 32 pairs.
- Nystroem, RBF: deruzo_kernels nystroem_fit (basis kernel, Jacobi eigh, normalization) and
  nystroem_transform of all rows; peer: Nystroem(kernel="rbf", n_components=1000).fit and
  .transform; then the transform alone, both fitted.

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH=build/python \
        /usr/bin/python3 bench/kernel_pca.py [--full] [--stages]

Quick default: kernel PCA on 1000 rows, Nystroem on 20,000 x 64 rows to 1000 components;
--full: 2000 rows and 100,000 x 64 (the issue's shapes). --stages: only the kernel PCA fit,
each of its steps timed on its own (best of three), beside the eigh of a random symmetric
matrix of the same order. The peers' thread pools (threadpoolctl) and the load come first.
"""
import sys
import time

from peer_report import peer_report, pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

from sklearn.decomposition import KernelPCA
from sklearn.kernel_approximation import Nystroem

import deruzo_kernels as dk
import deruzo_proximity as xp
from xd_factor import best, load

F = np.float32
RBF = 2
K_COMPONENTS = 32


def a(v):
    return v.ctypes.data


def pools():
    print(peer_report(), flush=True)


def line(name, ours, peer):
    print(f"{name:52s} ours {ours:8.3f} s   scikit-learn {peer:8.3f} s   ours/sklearn {ours / peer:6.2f}"
          f"   (load {load()})", flush=True)


def kpca_fit(X, gamma):
    """The dense kernel PCA fit from the module's steps; returns the scaled components."""
    n, d = X.shape
    K = np.empty((n, n), F)
    xp.xn_kernel([a(X), a(X), a(K)], [n, n, d, RBF, 3], [gamma, 1.0])
    cm = K.mean(0, dtype=np.float64).astype(F)
    g = np.array([cm.mean(dtype=np.float64)], F)
    Kc = np.empty_like(K)
    xp.xn_kpca_center([a(K), a(cm), a(cm), a(g), a(Kc)], [n, n], None)
    w, V = np.empty(n, F), np.empty((n, n), F)
    assert xp.xn_eigh([a(Kc), a(w), a(V)], [n], None) == 0
    lam = np.ascontiguousarray(w[::-1][:K_COMPONENTS])
    top = np.ascontiguousarray(V[:, ::-1][:, :K_COMPONENTS])
    out = np.empty_like(top)
    xp.xn_kpca_alpha_scale([a(top), a(lam), a(out)], [n, K_COMPONENTS, 1], None)
    return out


def timed(fn):
    s = time.perf_counter()
    fn()
    return time.perf_counter() - s


def kpca_stages(rows, rng, reps=3):
    """Each step of kpca_fit on its own (best of reps), and a random symmetric eigh beside it."""
    d = 16
    X = rng.standard_normal((rows, d)).astype(F)
    gamma = 1.0 / d
    n = rows
    K, Kc = np.empty((n, n), F), np.empty((n, n), F)
    w, V = np.empty(n, F), np.empty((n, n), F)
    R = rng.standard_normal((n, n)).astype(F)
    R = ((R + R.T) / 2).astype(F)
    best_of = {}

    def note(name, t):
        best_of[name] = min(best_of.get(name, float("inf")), t)

    for _ in range(reps):
        note("kernel (xn_kernel)", timed(lambda: xp.xn_kernel([a(X), a(X), a(K)], [n, n, d, RBF, 3], [gamma, 1.0])))
        cm = K.mean(0, dtype=np.float64).astype(F)
        g = np.array([cm.mean(dtype=np.float64)], F)
        note("centring (xn_kpca_center)",
             timed(lambda: xp.xn_kpca_center([a(K), a(cm), a(cm), a(g), a(Kc)], [n, n], None)))
        note("eigh of the centred kernel (xn_eigh)", timed(lambda: xp.xn_eigh([a(Kc), a(w), a(V)], [n], None)))
        lam = np.ascontiguousarray(w[::-1][:K_COMPONENTS])
        top = np.ascontiguousarray(V[:, ::-1][:, :K_COMPONENTS])
        out = np.empty_like(top)
        note("scaling (xn_kpca_alpha_scale)",
             timed(lambda: xp.xn_kpca_alpha_scale([a(top), a(lam), a(out)], [n, K_COMPONENTS, 1], None)))
        note("eigh of a random symmetric matrix", timed(lambda: xp.xn_eigh([a(R), a(w), a(V)], [n], None)))
    for name, t in best_of.items():
        print(f"kernel PCA {rows} rows: {name:40s} {t:8.4f} s   (load {load()})", flush=True)


def kernel_pca(rows, rng):
    d = 16
    X = rng.standard_normal((rows, d)).astype(F)
    gamma = 1.0 / d
    ours = best(lambda: kpca_fit(X, gamma), 2)
    peer_model = KernelPCA(n_components=K_COMPONENTS, kernel="rbf", gamma=gamma, eigen_solver="dense")
    peer = best(lambda: peer_model.fit(X), 2)
    line(f"kernel PCA fit, RBF, {rows} x {d} ({K_COMPONENTS} components)", ours, peer)


def nystroem(rows, rng):
    d, q, gamma, seed = 64, 1000, 1.0 / 64, 7
    x = rng.standard_normal((rows, d)).astype(F)
    comp, idx = np.zeros((q, d), F), np.zeros(q, np.int32)
    norm, vals, vecs, sc = np.zeros((q, q), F), np.zeros(q, F), np.zeros((q, q), F), np.zeros(1)
    z = np.zeros((rows, q), F)
    fit_addrs = [a(v) for v in (x, comp, idx, norm, vals, vecs, sc)]

    def fit():
        dk.nystroem_fit(fit_addrs, [rows, d, RBF, 3, gamma, 0, q, seed])

    def transform():
        dk.nystroem_transform([a(comp), a(idx), a(norm), a(vals), a(vecs), a(x), a(z)],
                              [q, d, RBF, 3, gamma, 0, seed, int(sc[0]), rows])

    def fit_transform():
        fit()
        transform()

    model = Nystroem(kernel="rbf", gamma=gamma, n_components=q, random_state=0)
    line(f"Nystroem fit, RBF, {rows} x {d} -> {q}", best(fit, 2), best(lambda: model.fit(x), 2))
    # Best of three on both sides: a single call of the peer's has measured 0.58 to 2.4 s here,
    # from the faults of its fresh 400 MB output.
    line(f"Nystroem fit + transform, RBF, {rows} x {d} -> {q}", best(fit_transform, 3),
         best(lambda: model.fit(x).transform(x), 3))
    # The map alone, into the output the runs above have written (its pages are in).
    line(f"Nystroem transform, RBF, {rows} x {d} -> {q}", best(transform, 2), best(lambda: model.transform(x), 2))


def main():
    full = "--full" in sys.argv[1:]
    rng = np.random.default_rng(0)
    pools()
    if "--stages" in sys.argv[1:]:
        kpca_stages(2000 if full else 1000, rng)
        return
    kernel_pca(2000 if full else 1000, rng)
    nystroem(100_000 if full else 20_000, rng)


if __name__ == "__main__":
    main()
