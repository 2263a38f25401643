"""deruzo_proximity's kernel estimators against numpy in the same run.

- xn_kpca_transform, RBF: 200,000 new x 20,000 fit rows x 128 features, k = 32; peer:
  chunked np.exp of the distances, centring, @ P (timed on a slice, scaled to all rows).
- xn_eigh, n = 1,024; peer: numpy.linalg.eigh (float64 LAPACK). Also all workers against
  one worker (DERUZO_CPU_THREADS = 1).
- xn_ocsvm, 20,000 x 20,000 RBF kernel, nu = 0.1; peer: the same SMO updates with numpy
  vector operations per step (timed over a fixed number of steps, scaled per update).
- xn_pcs, 200,000 x 128, D = 2,048, K = 3; peer: np.fft of the sketches (timed on a slice
  of rows, scaled).
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/proximity_kernel.py [scale]
where scale (default 1) divides the row counts (and the SVM order) for a loaded machine.
"""
import os
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_proximity as xp

F = np.float32


def a(v):
    return v.ctypes.data


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def line(name, ours, peer, target):
    print(f"{name}\n  deruzo_proximity: {ours:8.3f} s   numpy: {peer:8.3f} s   deruzo/numpy = {ours / peer:.3f} "
          f"({target})")


def numpy_transform(q, x, cm, g, P, gamma, chunk=1000):
    xn = (x * x).sum(1)
    out = np.empty((len(q), P.shape[1]), F)
    for s in range(0, len(q), chunk):
        b = q[s:s + chunk]
        Kb = np.exp(F(-gamma) * ((b * b).sum(1)[:, None] + xn[None] - F(2) * (b @ x.T)))
        Kc = Kb - cm[None] - (Kb.sum(1) / F(len(x)))[:, None] + g[0]
        out[s:s + chunk] = Kc @ P
    return out


def numpy_smo_steps(K, C, alpha, steps):
    G = K @ alpha
    diag = np.diag(K).copy()
    for _ in range(steps):
        cand = np.where(C > alpha, -G, -np.inf)
        i = len(G) - 1 - int(np.argmax(cand[::-1]))
        gmax = cand[i]
        b = G + gmax
        q = diag[i] + diag - F(2) * K[i]
        q = np.where(q > 0, q, F(1e-12))
        obj = np.where((alpha > 0) & (b > 0), -(b * b) / q, np.inf)
        j = len(G) - 1 - int(np.argmin(obj[::-1]))
        delta = (G[i] - G[j]) / q[j]
        s = alpha[i] + alpha[j]
        ai, aj = min(max(alpha[i] - delta, 0), C[i]), 0
        aj = s - ai
        di, dj = ai - alpha[i], aj - alpha[j]
        alpha[i], alpha[j] = ai, aj
        G += di * K[i] + dj * K[j]


def numpy_pcs(X, H, S, D, gamma, coef0):
    n, d = X.shape
    K, f = H.shape
    xs = np.concatenate([X * F(np.sqrt(gamma)), np.full((n, f - d), F(np.sqrt(coef0)))], axis=1)
    prod = None
    for k in range(K):
        sk = np.zeros((n, D), F)
        for col in range(f):
            sk[:, H[k, col]] += F(S[k, col]) * xs[:, col]
        fk = np.fft.rfft(sk, axis=1)
        prod = fk if prod is None else prod * fk
    return np.fft.irfft(prod, n=D, axis=1).astype(F)


def main():
    scale = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    print("load:", os.popen("uptime").read().strip())
    print("cpu:", next(l.split(":")[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")))
    rng = np.random.default_rng(0)

    # Kernel PCA projection of new rows.
    nq, nf, d, k, gamma = 200000 // scale, 20000, 128, 32, 1.0 / 128
    x, q = rng.standard_normal((nf, d)).astype(F), rng.standard_normal((nq, d)).astype(F)
    cm = rng.uniform(0, 0.01, nf).astype(F)
    g = np.array([0.005], F)
    P = rng.standard_normal((nf, k)).astype(F)
    Y = np.zeros((nq, k), F)
    ours = timed(lambda: xp.xn_kpca_transform([a(q), a(x), a(cm), a(g), a(P), a(Y)], [nq, nf, d, k, 2, 3],
                                              [gamma, 0.0, float(nf)]))
    part = min(nq, 5000)
    ref = {}
    peer = timed(lambda: ref.setdefault("y", numpy_transform(q[:part], x, cm, g, P, gamma))) * nq / part
    err = np.abs(Y[:part] - ref["y"]).max() / np.abs(ref["y"]).max()
    line(f"xn_kpca_transform rbf {nq} new x {nf} fit x {d}, k = {k} (numpy on {part} rows; max rel. diff {err:.1e})",
         ours, peer, "target: below 1")
    del x, q, P, Y

    # Eigen-decomposition.
    n = 1024
    B = rng.standard_normal((n, n))
    A = ((B + B.T) / 2).astype(F)
    w, V = np.zeros(n, F), np.zeros((n, n), F)
    ours = timed(lambda: xp.xn_eigh([a(A), a(w), a(V)], [n], None))
    peer = timed(lambda: np.linalg.eigh(A.astype(np.float64)))
    line(f"xn_eigh n = {n} (numpy.linalg.eigh float64)", ours, peer, "ratio reported")
    old = os.environ.get("DERUZO_CPU_THREADS")
    os.environ["DERUZO_CPU_THREADS"] = "1"
    one = timed(lambda: xp.xn_eigh([a(A), a(w), a(V)], [n], None))
    if old is None:
        del os.environ["DERUZO_CPU_THREADS"]
    else:
        os.environ["DERUZO_CPU_THREADS"] = old
    print(f"  one worker: {one:.3f} s; all workers {one / ours:.1f}x faster (target at least 8x)")

    # One-class SVM.
    n = 20000 // scale
    X = rng.standard_normal((n, 2)).astype(F)
    K = np.zeros((n, n), F)
    xp.xn_kernel([a(X), a(X), a(K)], [n, n, 2, 2, 3], [0.5, 0.0])
    C = np.ones(n, F)
    alpha0 = np.zeros(n, F)
    xp.x_neighbors_ocsvm_alpha_init([a(C), a(alpha0)], [n], [0.1])
    alpha, rho, it = alpha0.copy(), np.zeros(1, F), np.zeros(1, np.int32)
    ours = timed(lambda: xp.xn_ocsvm([a(K), a(C), a(alpha), a(rho), a(it)], [n, 10**7], [1e-3]))
    steps = 200
    peer_steps = timed(lambda: numpy_smo_steps(K, C, alpha0.copy(), steps))
    t0 = time.perf_counter()
    G0 = K @ alpha0
    start = time.perf_counter() - t0
    peer = start + peer_steps / steps * max(int(it[0]), 1)
    del G0
    line(f"xn_ocsvm {n} x {n} rbf, nu = 0.1 ({it[0]} updates; numpy: {steps} steps timed, scaled per update)",
         ours, peer, "target: at most 0.1")
    del K

    # Polynomial count sketch.
    n, d, D, Kd = 200000 // scale, 128, 2048, 3
    X = rng.standard_normal((n, d)).astype(F)
    H = np.zeros((Kd, d + 1), np.int32)
    S = np.zeros((Kd, d + 1), np.int32)
    assert xp.x_neighbors_kfeat_pcs_draw_idn([5, D, Kd * (d + 1)], a(H), a(S)) == 0
    out = np.zeros((n, D), F)
    ours = timed(lambda: xp.xn_pcs([a(X), a(H), a(S), a(out)], [n, d, d + 1, D, Kd], [0.5, 1.0]))
    part = min(n, 20000)
    ref = {}
    peer = timed(lambda: ref.setdefault("p", numpy_pcs(X[:part], H, S, D, 0.5, 1.0))) * n / part
    err = np.abs(out[:part] - ref["p"]).max() / np.abs(ref["p"]).max()
    line(f"xn_pcs {n} x {d}, D = {D}, K = {Kd} (numpy FFT on {part} rows; max rel. diff {err:.1e})", ours, peer,
         "target: at most 1")
    print("load:", os.popen("uptime").read().strip())


if __name__ == "__main__":
    main()
