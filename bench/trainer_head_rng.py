"""Chunked LM head and counter-based random numbers of deruzo_trainer beside numpy.

chunked_lm_head_v2_train (loss, row statistics and both gradients, logits never held) at
rows 4096, vocab 32768, width 1024 beside numpy float32 with the full logits (matmul,
softmax, the two gradient products); neural_rng with 2^28 normals beside numpy's default
generator (standard_normal, float32). All cores; best of `reps` runs; the ratio is deruzo's
time over numpy's.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/trainer_head_rng.py [scale] [reps]
(scale < 1 shrinks rows, vocab and the draw count for a loaded machine.)
"""
import os
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_trainer as dt


def best(fn, reps):
    t = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return t


def a(x):
    return x.ctypes.data


def head(rows, vocab, width, reps):
    g = np.random.default_rng(0)
    h = (g.standard_normal((rows, width), dtype=np.float32) * 0.05)
    w = (g.standard_normal((vocab, width), dtype=np.float32) * 0.05)
    t = g.integers(0, vocab, rows).astype(np.int32)
    loss, mx, sm = np.zeros(1, np.float32), np.zeros(rows, np.float32), np.zeros(rows, np.float32)
    dh, dw = np.zeros_like(h), np.zeros_like(w)
    addrs = [a(loss), a(mx), a(sm), a(dh), a(dw), a(h), a(w), a(t)]
    ours = best(lambda: dt.chunked_lm_head_v2_train(addrs, [rows, vocab, width]), reps)

    def numpy_head():
        z = h @ w.T
        z -= z.max(axis=1, keepdims=True)
        np.exp(z, out=z)
        z /= z.sum(axis=1, keepdims=True)
        z[np.arange(rows), t] -= 1.0
        z /= rows
        return z @ w, z.T @ h

    theirs = best(numpy_head, reps)
    print(f"chunked_lm_head_v2_train rows={rows} vocab={vocab} width={width}: deruzo {ours * 1e3:9.1f} ms  "
          f"numpy {theirs * 1e3:9.1f} ms  ratio {ours / theirs:5.2f}x")


def rng(n, reps):
    out = np.zeros(n, np.float32)
    ours = best(lambda: dt.neural_rng([a(out), a(out)], [n, 0, 1, 2, 0, 1, 0.0, 1.0]), reps)
    gen = np.random.default_rng(0)
    theirs = best(lambda: gen.standard_normal(n, dtype=np.float32), reps)
    print(f"neural_rng {n} normals: deruzo {ours * 1e3:9.1f} ms  numpy {theirs * 1e3:9.1f} ms  "
          f"ratio {ours / theirs:5.2f}x")


def main():
    scale = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    print("load:", os.getloadavg(), "cpus:", os.cpu_count(), "DERUZO_CPU_THREADS:", os.environ.get("DERUZO_CPU_THREADS"))
    head(max(16, int(4096 * scale)), max(256, int(32768 * scale)), 1024, reps)
    rng(max(1 << 16, int((1 << 28) * scale)), reps)


if __name__ == "__main__":
    main()
