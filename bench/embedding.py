"""Embedding and RMS-norm layers: deruzo_embed, deruzo_embedpred and deruzo_trainer beside numpy.

embedding_backward: V = 50257, d = 1024, T = 65536 random ids, both grouping plans, beside
numpy's np.add.at and the sorted form (argsort, then np.add.reduceat over the runs); the
gather beside W[ids]; rms_norm_forward and rms_norm_backward at 16384 × 4096 beside numpy
float32 (the backward's usual closed form). All cores; best of `reps` runs; the ratio is
numpy's time over deruzo's (the faster numpy form for the backward).
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/embedding.py [scale] [reps]
(scale < 1 shrinks T and the RMS rows for a loaded machine.)
"""
import os
import sys
import time

import numpy as np

import deruzo_embed as de
import deruzo_embedpred as dp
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


def embedding(V, d, T, reps):
    rng = np.random.default_rng(0)
    ids = rng.integers(0, V, T).astype(np.int32)
    dy = rng.standard_normal((T, d), dtype=np.float32)
    W = rng.standard_normal((V, d), dtype=np.float32)
    dw = np.zeros((V, d), np.float32)
    y = np.zeros((T, d), np.float32)
    t_scan = best(lambda: de.embedding_backward([a(dy), a(ids), a(dw)], [V, d, T, -1, 0, 0]), reps)
    t_sort = best(lambda: de.embedding_backward([a(dy), a(ids), a(dw)], [V, d, T, -1, 0, 1]), reps)

    def add_at():
        g = np.zeros((V, d), np.float32)
        np.add.at(g, ids, dy)
        return g

    def reduceat():
        g = np.zeros((V, d), np.float32)
        order = np.argsort(ids, kind="stable")
        s = ids[order]
        starts = np.flatnonzero(np.r_[True, s[1:] != s[:-1]])
        g[s[starts]] = np.add.reduceat(dy[order], starts, axis=0)
        return g

    t_at, t_red = best(add_at, 1), best(reduceat, reps)
    fastest = min(t_at, t_red)
    print(f"embedding_backward V={V} d={d} T={T}: scan {t_scan * 1e3:7.1f} ms  sort {t_sort * 1e3:7.1f} ms  "
          f"numpy add.at {t_at * 1e3:7.1f} ms  argsort+reduceat {t_red * 1e3:7.1f} ms  "
          f"ratio (faster numpy / scan) {fastest / t_scan:5.2f}x")
    t_g = best(lambda: dp.embedding_forward([a(W), a(ids), a(y)], [V, d, T]), reps)
    t_gn = best(lambda: W[ids], reps)
    print(f"embedding_forward gather: deruzo {t_g * 1e3:7.1f} ms  numpy W[ids] {t_gn * 1e3:7.1f} ms  "
          f"ratio {t_gn / t_g:5.2f}x")


def rms(rows, cols, reps):
    rng = np.random.default_rng(1)
    x = rng.standard_normal((rows, cols), dtype=np.float32)
    w = rng.standard_normal(cols, dtype=np.float32)
    dy = rng.standard_normal((rows, cols), dtype=np.float32)
    y, dx, dw = np.zeros_like(x), np.zeros_like(x), np.zeros(cols, np.float32)
    eps = np.float32(1e-6)
    t_f = best(lambda: dt.rms_norm_forward([a(y), a(x), a(w)], [rows, cols, 1e-6]), reps)
    t_b = best(lambda: dt.rms_norm_backward([a(dx), a(dw), a(dy), a(x), a(w)], [rows, cols, 1e-6]), reps)

    def np_fwd():
        inv = 1 / np.sqrt((x * x).mean(1, keepdims=True) + eps)
        return x * inv * w

    def np_bwd():
        inv = 1 / np.sqrt((x * x).mean(1, keepdims=True) + eps)
        g = dy * w
        dot = (g * x).sum(1, keepdims=True)
        gx = inv * g - x * (inv ** 3) * dot / np.float32(cols)
        gw = (dy * x * inv).sum(0)
        return gx, gw

    t_nf, t_nb = best(np_fwd, reps), best(np_bwd, reps)
    print(f"rms_norm_forward {rows}x{cols}: deruzo {t_f * 1e3:7.1f} ms  numpy {t_nf * 1e3:7.1f} ms  "
          f"ratio {t_nf / t_f:5.2f}x")
    print(f"rms_norm_backward {rows}x{cols}: deruzo {t_b * 1e3:7.1f} ms  numpy {t_nb * 1e3:7.1f} ms  "
          f"ratio {t_nb / t_b:5.2f}x")


def main():
    scale = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    print("load:", os.getloadavg(), "| DERUZO_CPU_THREADS =", os.environ.get("DERUZO_CPU_THREADS", "unset"))
    embedding(50257, 1024, max(1, int(65536 * scale)), reps)
    rms(max(1, int(16384 * scale)), 4096, reps)


if __name__ == "__main__":
    main()
