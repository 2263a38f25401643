"""deruzo_factorize building blocks beside numpy in the same run: x_decomp_gemm against
numpy float32 `@` (OpenBLAS) on square sizes, and x_decomp_sqdist (squared Euclidean)
against numpy's norm expansion |a|^2 + |b|^2 - 2 a b^T. All cores unless
DERUZO_CPU_THREADS says otherwise.

    PYTHONPATH=build/python /usr/bin/python3 bench/xd_blocks.py [--sqdist M,N,D] [sizes ...]
    (defaults: gemm 2048 8192, sqdist 16384,16384,256)
"""
import sys
import time

from peer_report import peer_report, pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_factorize as fz


def best(fn, reps):
    t = float("inf")
    for _ in range(reps):
        s = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - s)
    return t


def main():
    args = sys.argv[1:]
    sq = (16384, 16384, 256)
    if "--sqdist" in args:
        i = args.index("--sqdist")
        sq = tuple(int(v) for v in args[i + 1].split(","))
        del args[i:i + 2]
    sizes = [int(s) for s in args] or [2048, 8192]
    print(peer_report())
    rng = np.random.default_rng(0)
    for n in sizes:
        a = rng.standard_normal((n, n), dtype=np.float32)
        b = rng.standard_normal((n, n), dtype=np.float32)
        c = np.empty((n, n), np.float32)
        reps = 3 if n <= 4096 else 1
        ours = best(lambda: fz.x_decomp_gemm(a.ctypes.data, b.ctypes.data, c.ctypes.data, [n, n, n, 0, 0]), reps)
        theirs = best(lambda: a @ b, reps)
        gf = 2.0 * n ** 3 / 1e9
        print(f"gemm {n}^3: ours {gf / ours:7.1f} GFLOP/s, numpy {gf / theirs:7.1f} GFLOP/s, ratio {theirs / ours:.2f}")
        del a, b, c
    m, n, d = sq
    a = rng.standard_normal((m, d), dtype=np.float32)
    b = rng.standard_normal((n, d), dtype=np.float32)
    out = np.empty((m, n), np.float32)
    ours = best(lambda: fz.x_decomp_sqdist(a.ctypes.data, b.ctypes.data, out.ctypes.data, [m, n, d, 0]), 1)

    def expansion():
        r = a @ b.T
        r *= -2
        r += (a * a).sum(1)[:, None]
        r += (b * b).sum(1)[None, :]
        return r

    theirs = best(expansion, 1)
    print(f"sqdist {m}x{n}x{d}: ours {ours:.3f} s, numpy expansion {theirs:.3f} s, ratio {theirs / ours:.2f}")


if __name__ == "__main__":
    main()
