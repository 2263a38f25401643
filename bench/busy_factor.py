"""The dense factorisations on a busy host: each row's time with N other processes each
spinning on one core of its own (pinned to the last N cores), over its best quiet time,
for ours and for the fastest peer (SciPy's LAPACK), both on all cores.

    PYTHONPATH=build/python /usr/bin/python3 bench/busy_factor.py [--busy N] [row ...]
    rows: qr_tall (geqrf 100,000 × 256), qr_square (geqrf 2000²), svd_tall (100,000 × 256
    float32, beside gesdd); default all, N = 3. Each figure is the best of three runs,
    ours and the peer's alternating; a busy / quiet ratio near 1 means the row keeps its
    time when a few cores are taken.
"""
import multiprocessing
import os
import sys
import time

from peer_report import peer_report, pick_blas_kernels
if __name__ == "__main__":
    pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_factorize as fz

F = np.float32


def spin(core):
    os.sched_setaffinity(0, {core})
    while True:
        pass


def geqrf_row(m, n):
    import scipy.linalg
    a = np.random.default_rng(0).standard_normal((m, n), dtype=F)
    work, tau = np.empty_like(a), np.empty(min(m, n), F)

    def ours():
        work[:] = a  # geqrf factors in place; the copy stays out of the timing
        s = time.perf_counter()
        fz.x_decomp_geqrf(work.ctypes.data, tau.ctypes.data, [m, n])
        return time.perf_counter() - s

    def peer():
        s = time.perf_counter()
        scipy.linalg.qr(a, mode="raw", check_finite=False)
        return time.perf_counter() - s
    return ours, peer


def svd_row(m, n):
    import scipy.linalg
    a = np.random.default_rng(0).standard_normal((m, n), dtype=F)
    s_, v = np.empty(n, F), np.empty((n, n), F)

    def ours():
        s = time.perf_counter()
        fz.x_decomp_svd(a.ctypes.data, s_.ctypes.data, v.ctypes.data, [m, n])
        return time.perf_counter() - s

    def peer():
        s = time.perf_counter()
        scipy.linalg.svd(a, full_matrices=False, lapack_driver="gesdd", check_finite=False)
        return time.perf_counter() - s
    return ours, peer


ROWS = {"qr_tall": lambda: geqrf_row(100_000, 256), "qr_square": lambda: geqrf_row(2000, 2000),
        "svd_tall": lambda: svd_row(100_000, 256)}


def best_pair(ours, peer, reps=3):
    o = p = float("inf")
    for _ in range(reps):
        o = min(o, ours())
        p = min(p, peer())
    return o, p


def main():
    args = sys.argv[1:]
    busy = 3
    if "--busy" in args:
        i = args.index("--busy")
        busy = int(args[i + 1])
        del args[i:i + 2]
    names = args or list(ROWS)
    cores = sorted(os.sched_getaffinity(0))
    print(f"cpu: {open('/proc/cpuinfo').read().split('model name')[1].split(':')[1].splitlines()[0].strip()}, "
          f"{len(cores)} cores, {busy} busy")
    print(peer_report(), flush=True)
    for name in names:
        ours, peer = ROWS[name]()
        ours(), peer()  # untimed: first touch of the buffers
        q_ours, q_peer = best_pair(ours, peer)
        spinners = [multiprocessing.Process(target=spin, args=(c,), daemon=True) for c in cores[-busy:]]
        for s in spinners:
            s.start()
        try:
            time.sleep(0.2)
            b_ours, b_peer = best_pair(ours, peer)
        finally:
            for s in spinners:
                s.terminate()
            for s in spinners:
                s.join()
        print(f"{name:10s} ours quiet {q_ours:7.3f} s busy {b_ours:7.3f} s ({b_ours / q_ours:5.2f}x)   "
              f"scipy quiet {q_peer:7.3f} s busy {b_peer:7.3f} s ({b_peer / q_peer:5.2f}x)   "
              f"ours/scipy quiet {q_ours / q_peer:5.2f}   (load {os.getloadavg()[0]:.1f})", flush=True)


if __name__ == "__main__":
    main()
