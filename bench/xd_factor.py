"""deruzo_factorize dense factorisations beside numpy float32 in the same run (all cores
unless DERUZO_CPU_THREADS says otherwise): LU solve, Cholesky, tall-skinny QR, SVD, eigh,
a batch of small eighs, and the LAPACK-class rows (large eigh, square and tall SVD,
square and tall geqrf). Prints both times and numpy's time / ours (above 1: faster).

    PYTHONPATH=build/python /usr/bin/python3 bench/xd_factor.py [--scale S] [case ...]
    cases: gesv chol tsqr svd eigh eigh_batch eigh_big svd_square geqrf svd_tall geqrf_tall
    eigh_syevr svd_gesdd qr_square qr_tall (default: all). --scale multiplies the row counts (default 1: gesv 8192², chol 4096²,
    tsqr 2,000,000 × 256, svd 200,000 × 256, eigh 1024², eigh_batch 50,000 × 12², eigh_big
    2000², svd_square 1000², geqrf 2000², svd_tall and geqrf_tall 100,000 × 256, eigh_syevr
    2000² and 500², svd_gesdd 1000² and 500²). eigh_syevr and svd_gesdd run beside SciPy's
    LAPACK drivers (syevr: values and vectors; gesdd: U, s and Vt), qr_square (2000²) and
    qr_tall (100,000 × 256) beside SciPy's qr (raw mode), and svd_tall beside SciPy's gesdd
    and numpy's svd (the faster of the two); these print ours / the peer.
"""
import sys
import time

from peer_report import best_time, pick_blas_kernels, settle
if __name__ == "__main__":
    pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_factorize as fz

F = np.float32


def A(x):
    return x.ctypes.data


best = best_time


def report(name, ours, theirs):
    print(f"{name:34s} ours {ours:8.3f} s   numpy {theirs:8.3f} s   numpy/ours {theirs / ours:6.2f}", flush=True)


def gesv(scale, rng):
    n = int(8192 * scale)
    a = (rng.standard_normal((n, n), dtype=F) + F(n ** 0.5) * np.eye(n, dtype=F))
    b = rng.standard_normal((n, 1), dtype=F)
    x, info = np.empty_like(b), np.zeros(1, F)

    def ours():
        x[:] = b
        fz.x_decomp_lu_gesv(A(a), A(x), A(info), [n, 1])
    report(f"lu_gesv {n}^2", best(ours, 1), best(lambda: np.linalg.solve(a, b), 1))


def chol(scale, rng):
    n = int(4096 * scale)
    m = rng.standard_normal((n, n), dtype=F)
    spd = (m @ m.T / F(n) + np.eye(n, dtype=F)).astype(F)
    work, info = np.empty_like(spd), np.zeros(1, F)

    def ours():
        work[:] = spd
        fz.x_decomp_chol(A(work), A(info), [n])
    report(f"chol {n}^2", best(ours, 1), best(lambda: np.linalg.cholesky(spd), 1))


def tsqr(scale, rng):
    m, d = int(2_000_000 * scale), 256
    a = rng.standard_normal((m, d), dtype=F)
    r = np.empty((d, d), F)
    ours = best(lambda: fz.x_decomp_tsqr_r(A(a), A(a), A(r), [m, d, 0, 0]), 1)
    report(f"tsqr_r {m} x {d}", ours, best(lambda: np.linalg.qr(a, mode="r"), 1))


def svd(scale, rng):
    m, n = int(200_000 * scale), 256
    a = rng.standard_normal((m, n), dtype=F)
    s, v = np.empty(n, F), np.empty((n, n), F)
    ours = best(lambda: fz.x_decomp_svd(A(a), A(s), A(v), [m, n]), 1)
    report(f"svd {m} x {n}", ours, best(lambda: np.linalg.svd(a, full_matrices=False), 1))


def eigh(scale, rng):
    n = int(1024 * scale)
    m = rng.standard_normal((n, n), dtype=F)
    a = (m + m.T).astype(F)
    w, v = np.empty(n, F), np.empty((n, n), F)
    ours = best(lambda: fz.x_decomp_eigh(A(a), A(w), A(v), [n]), 1)
    report(f"eigh {n}^2", ours, best(lambda: np.linalg.eigh(a), 1))


def eigh_batch(scale, rng):
    b, n = int(50_000 * scale), 12
    m = rng.standard_normal((b, n, n), dtype=F)
    a = (m + m.transpose(0, 2, 1)).astype(F)
    w, v = np.empty((b, n), F), np.empty((b, n, n), F)
    ours = best(lambda: fz.x_decomp_eigh_batch(A(a), A(w), A(v), [b, n]), 2)
    report(f"eigh_batch {b} x {n}^2", ours, best(lambda: np.linalg.eigh(a), 2))


def eigh_big(scale, rng):
    n = int(2000 * scale)
    m = rng.standard_normal((n, n), dtype=F)
    a = (m + m.T).astype(F)
    w, v = np.empty(n, F), np.empty((n, n), F)
    ours = best(lambda: fz.x_decomp_eigh(A(a), A(w), A(v), [n]), 1)
    report(f"eigh {n}^2", ours, best(lambda: np.linalg.eigh(a), 1))


def svd_shape(m, n, rng):
    a = rng.standard_normal((m, n), dtype=F)
    s, v = np.empty(n, F), np.empty((n, n), F)
    ours = best(lambda: fz.x_decomp_svd(A(a), A(s), A(v), [m, n]), 1)
    report(f"svd {m} x {n}", ours, best(lambda: np.linalg.svd(a, full_matrices=False), 1))


def geqrf_best(a, reps):
    m, n = a.shape
    work, tau = np.empty_like(a), np.empty(min(m, n), F)
    ours = float("inf")
    for _ in range(reps):
        work[:] = a  # geqrf factors in place; the copy stays out of the timing
        settle()
        s = time.perf_counter()
        fz.x_decomp_geqrf(A(work), A(tau), [m, n])
        ours = min(ours, time.perf_counter() - s)
    return ours


def geqrf_shape(m, n, rng, reps):
    a = rng.standard_normal((m, n), dtype=F)
    report(f"geqrf {m} x {n}", geqrf_best(a, reps), best(lambda: np.linalg.qr(a, mode="raw"), reps))


def svd_square(scale, rng):
    n = int(1000 * scale)
    svd_shape(n, n, rng)


def svd_tall(scale, rng):
    """The tall SVD beside both peers a user has, SciPy's gesdd (the faster here) and numpy's
    svd, alternating ours and theirs over three rounds; ours / the faster peer's median."""
    import scipy.linalg

    m, n = int(100_000 * scale), 256
    a = rng.standard_normal((m, n), dtype=F)
    s, v = np.empty(n, F), np.empty((n, n), F)
    runs = {"ours": [], "gesdd": [], "numpy": []}
    calls = {"ours": lambda: fz.x_decomp_svd(A(a), A(s), A(v), [m, n]),
             "gesdd": lambda: scipy.linalg.svd(a, full_matrices=False, lapack_driver="gesdd", check_finite=False),
             "numpy": lambda: np.linalg.svd(a, full_matrices=False)}
    for _ in range(3):
        for name, fn in calls.items():
            runs[name].append(best(fn, 1))
    med = {name: sorted(t)[1] for name, t in runs.items()}
    peer = min(("gesdd", "numpy"), key=med.get)
    print(f"svd {m} x {n}: numpy {med['numpy']:.3f} s, gesdd {med['gesdd']:.3f} s (medians of 3)", flush=True)
    report_peer(f"svd {m} x {n}", med["ours"], med[peer], peer)


def geqrf(scale, rng):
    n = int(2000 * scale)
    geqrf_shape(n, n, rng, 2)


def geqrf_tall(scale, rng):
    geqrf_shape(int(100_000 * scale), 256, rng, 2)


def load():
    import os
    return os.popen("uptime").read().strip().split("load average: ")[-1]


def report_peer(name, ours, peer, peer_name):
    print(f"{name:34s} ours {ours:8.3f} s   {peer_name} {peer:8.3f} s   ours/{peer_name} {ours / peer:6.2f}"
          f"   (load {load()})", flush=True)


def qr_beside_scipy(m, n, rng, reps):
    """geqrf beside SciPy's qr in raw mode (LAPACK sgeqrf: the same reflectors and scales),
    both on all cores, best of `reps`; prints ours / SciPy's (below 1: faster)."""
    import scipy.linalg

    a = rng.standard_normal((m, n), dtype=F)
    ours = geqrf_best(a, reps)
    theirs = best(lambda: scipy.linalg.qr(a, mode="raw", check_finite=False), reps)
    report_peer(f"geqrf {m} x {n}", ours, theirs, "scipy")


def qr_square(scale, rng):
    n = int(2000 * scale)
    qr_beside_scipy(n, n, rng, 3)


def qr_tall(scale, rng):
    qr_beside_scipy(int(100_000 * scale), 256, rng, 3)


def eigh_syevr(scale, rng):
    """Values and vectors of a symmetric float32 matrix beside scipy.linalg.eigh (syevr)."""
    import scipy.linalg
    for n in (int(2000 * scale), int(500 * scale)):
        m = rng.standard_normal((n, n), dtype=F)
        a = (m + m.T).astype(F)
        w, v = np.empty(n, F), np.empty((n, n), F)
        ours = best(lambda: fz.x_decomp_eigh(A(a), A(w), A(v), [n]), 2)
        peer = best(lambda: scipy.linalg.eigh(a, driver="evr", check_finite=False), 2)
        report_peer(f"eigh {n}^2 (values, vectors)", ours, peer, "syevr")


def svd_gesdd(scale, rng):
    """Singular values and right vectors of a square float32 matrix beside scipy.linalg.svd
    (gesdd, which forms U as well)."""
    import scipy.linalg
    for n in (int(1000 * scale), int(500 * scale)):
        a = rng.standard_normal((n, n), dtype=F)
        s, v = np.empty(n, F), np.empty((n, n), F)
        ours = best(lambda: fz.x_decomp_svd(A(a), A(s), A(v), [n, n]), 2)
        peer = best(lambda: scipy.linalg.svd(a, lapack_driver="gesdd", check_finite=False), 2)
        report_peer(f"svd {n}^2 (s, V)", ours, peer, "gesdd")


CASES = {"gesv": gesv, "chol": chol, "tsqr": tsqr, "svd": svd, "eigh": eigh, "eigh_batch": eigh_batch,
         "eigh_big": eigh_big, "svd_square": svd_square, "geqrf": geqrf, "svd_tall": svd_tall,
         "geqrf_tall": geqrf_tall}
# Rows beside SciPy: geqrf beside qr (qr_square 2000², qr_tall 100,000 × 256) and the
# LAPACK eigen and SVD drivers.
CASES.update(qr_square=qr_square, qr_tall=qr_tall, eigh_syevr=eigh_syevr, svd_gesdd=svd_gesdd)


def run(cases):
    """Runs the named cases of the command line (all by default) with its --scale."""
    args = sys.argv[1:]
    scale = 1.0
    if "--scale" in args:
        i = args.index("--scale")
        scale = float(args[i + 1])
        del args[i:i + 2]
    rng = np.random.default_rng(0)
    for name in args or cases:
        cases[name](scale, rng)


def main():
    run(CASES)


if __name__ == "__main__":
    main()
