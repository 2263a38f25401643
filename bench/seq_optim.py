"""Optimizer steps and layer norm of deruzo_seqmodel beside numpy float32 doing the same
arithmetic: Adam (with stored scalars), LAMB over 64 tensors, Adafactor on a matrix, and
layer norm forward and backward. Prints elements per second and the ratio to numpy, with
the load average. All cores unless DERUZO_CPU_THREADS says otherwise.

    /usr/bin/python3 bench/seq_optim.py [--log2n 27] [--steps 20] [--rows 16384 --cols 8192]
                                        [--ln-rows 262144 --ln-cols 1024]
"""
import argparse
import os
import platform
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_seqmodel as sm

F32 = np.float32


def timed(fn, reps):
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def report(name, elems, ours, theirs):
    print(f"{name}: ours {elems / ours / 1e6:9.1f} M elem/s ({ours:.3f} s), numpy {elems / theirs / 1e6:9.1f} M elem/s "
          f"({theirs:.3f} s), ratio {theirs / ours:.2f}x")


def bench_adam(n, steps):
    rng = np.random.default_rng(0)
    w = rng.normal(size=n).astype(F32)
    g = rng.normal(size=n).astype(F32)
    m1, m2, s3 = np.zeros(n, F32), np.zeros(n, F32), np.zeros(1, F32)
    sc = np.zeros(3, F32)

    def ours():
        for t in range(1, steps + 1):
            sm.optimizer_step([w.ctypes.data, g.ctypes.data, m1.ctypes.data, m2.ctypes.data, s3.ctypes.data,
                               sc.ctypes.data], [n, 1, 0, t, t - 1], [1e-3, 0.9, 0.999, 1e-8, 0.0, 0.0])

    nw, nm, nv = w.copy(), np.zeros(n, F32), np.zeros(n, F32)
    tmp = np.empty(n, F32)
    np_steps = max(1, steps // 4)

    def theirs():
        for t in range(1, np_steps + 1):
            np.multiply(nm, F32(0.9), out=nm)
            np.multiply(g, F32(0.1), out=tmp)
            np.add(nm, tmp, out=nm)
            np.multiply(nv, F32(0.999), out=nv)
            np.multiply(g, g, out=tmp)
            np.multiply(tmp, F32(0.001), out=tmp)
            np.add(nv, tmp, out=nv)
            np.sqrt(nv, out=tmp)
            np.divide(tmp, F32(np.sqrt(1 - 0.999 ** t)), out=tmp)
            np.add(tmp, F32(1e-8), out=tmp)
            np.divide(nm, tmp, out=tmp)
            np.multiply(tmp, F32(1e-3 / (1 - 0.9 ** t)), out=tmp)
            np.subtract(nw, tmp, out=nw)

    report(f"Adam {steps} steps on 2^{n.bit_length() - 1} params", n * steps, timed(ours, 2),
           timed(theirs, 1) * steps / np_steps)


def bench_lamb(n, tensors):
    rng = np.random.default_rng(1)
    cuts = np.sort(rng.choice(np.arange(1, n), tensors - 1, replace=False))
    offs = [0] + [int(c) for c in cuts] + [n]
    w = rng.normal(size=n).astype(F32)
    g = rng.normal(size=n).astype(F32)
    m1, m2 = np.zeros(n, F32), np.zeros(n, F32)

    def ours():
        sm.lamb_step([w.ctypes.data, g.ctypes.data, m1.ctypes.data, m2.ctypes.data], [tensors, 1, 13, *offs],
                     [1e-3, 0.9, 0.999, 1e-6, 0.01, 1.0])

    nw, nm, nv = w.copy(), np.zeros(n, F32), np.zeros(n, F32)

    def theirs():
        nm[:] = F32(0.9) * nm + F32(0.1) * g
        nv[:] = F32(0.999) * nv + F32(0.001) * g * g
        u = (nm / F32(0.1)) / (np.sqrt(nv) / F32(np.sqrt(0.001)) + F32(1e-6)) + F32(0.01) * nw
        for k in range(tensors):
            s = slice(offs[k], offs[k + 1])
            pn, un = np.linalg.norm(nw[s]), np.linalg.norm(u[s])
            r = min(pn / un, 1.0) if pn > 0 and un > 0 else 1.0
            nw[s] -= F32(1e-3 * r) * u[s]

    report(f"LAMB over {tensors} tensors, 2^{n.bit_length() - 1} params", n, timed(ours, 3), timed(theirs, 1))


def bench_adafactor(R, C):
    rng = np.random.default_rng(2)
    X = rng.normal(size=R * C).astype(F32)
    G = rng.normal(size=R * C).astype(F32)
    row, col = np.ones(R, F32), np.ones(C, F32)
    fl = [1e-2, -0.8, 1e-30, 1e-3, 1.0, 0.0]

    def ours():
        sm.adafactor_step([X.ctypes.data, G.ctypes.data, row.ctypes.data, col.ctypes.data], [R, C, 3], fl)

    nX, nG = X.reshape(R, C).copy(), G.reshape(R, C)
    nrow, ncol = row.copy(), col.copy()

    def theirs():
        P = F32(3.0 ** -0.8)
        g2 = nG * nG
        nrow[:] = P * g2.mean(axis=1) + (1 - P) * nrow
        ncol[:] = P * g2.mean(axis=0) + (1 - P) * ncol
        alpha = max(1e-3, float(np.sqrt(np.mean(nX * nX)))) * min(1e-2, 1 / np.sqrt(3))
        U = nG / np.sqrt(np.maximum(F32(1e-60), np.outer(nrow, ncol) / max(1e-30, nrow.mean())))
        nX[:] -= F32(alpha / max(1.0, float(np.sqrt(np.mean(U * U))))) * U

    report(f"Adafactor {R} x {C}", R * C, timed(ours, 3), timed(theirs, 1))


def bench_layer_norm(M, D):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(M, D)).astype(F32)
    dy = rng.normal(size=(M, D)).astype(F32)
    w, b = rng.normal(size=D).astype(F32), rng.normal(size=D).astype(F32)
    y, dx = np.empty_like(x), np.empty_like(x)
    dw, db = np.empty(D, F32), np.empty(D, F32)

    def ours():
        sm.layer_norm([x.ctypes.data, w.ctypes.data, b.ctypes.data, y.ctypes.data, dy.ctypes.data, dx.ctypes.data,
                       dw.ctypes.data, db.ctypes.data], [M, D, 1, 1, 1], [1e-5])

    def theirs():
        mu = x.mean(axis=1, keepdims=True)
        xc = x - mu
        rstd = 1 / np.sqrt((xc * xc).mean(axis=1, keepdims=True) + F32(1e-5))
        xhat = xc * rstd
        _ = xhat * w + b
        g = dy * w
        _ = rstd * (g - g.mean(axis=1, keepdims=True) - xhat * (g * xhat).mean(axis=1, keepdims=True))
        _ = (dy * xhat).sum(axis=0), dy.sum(axis=0)

    report(f"layer_norm forward+backward {M} x {D}", M * D, timed(ours, 3), timed(theirs, 1))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--log2n", type=int, default=27)
    ap.add_argument("--steps", type=int, default=20)
    ap.add_argument("--tensors", type=int, default=64)
    ap.add_argument("--rows", type=int, default=16384)
    ap.add_argument("--cols", type=int, default=8192)
    ap.add_argument("--ln-rows", type=int, default=262144)
    ap.add_argument("--ln-cols", type=int, default=1024)
    args = ap.parse_args()
    print(f"CPU: {cpu_model()}; DERUZO_CPU_THREADS={os.environ.get('DERUZO_CPU_THREADS', '')!r}; "
          f"load average {os.getloadavg()}")
    n = 1 << args.log2n
    bench_adam(n, args.steps)
    bench_lamb(n, args.tensors)
    bench_adafactor(args.rows, args.cols)
    bench_layer_norm(args.ln_rows, args.ln_cols)
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
