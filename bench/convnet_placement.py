"""deruzo_convnet calls with an output laid over an input, timed beside the same call with its
buffers apart: the placements that keep their workers (row lanes, inputs read first) should
take about the apart time, the others run as one worker.

Rows (best of --reps calls each, at the worker count of DERUZO_CPU_THREADS, 8 if unset):
  softmax, grad over logits     x_cnn_softmax_xent, rows x classes (--rows, --classes)
  softmax, probs over logits
  max pool, y over x            x_cnn_maxpool2d_forward, 3 x 3 windows, stride 1, pad 1 (same size)
  max pool backward, dx over dy
  linear, y over x              x_cnn_linear_forward, rows x 512 -> 512
  gemm, C over A                x_cnn_gemm 1024^3 (C and A both 1024 x 1024)

    env DERUZO_CPU_THREADS=8 PYTHONPATH=<build>/python /usr/bin/python3 bench/convnet_placement.py
"""
import argparse
import os
import time

os.environ.setdefault("DERUZO_CPU_THREADS", "8")

import numpy as np  # noqa: E402

import deruzo_convnet as cn  # noqa: E402


def addr(a):
    return a.ctypes.data


def best(fn, reps):
    fn()
    t = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return t


def softmax_rows(rows, classes, rng):
    logits = rng.standard_normal((rows, classes)).astype(np.float32)
    labels = rng.integers(0, classes, rows).astype(np.int32)
    grad, probs = np.empty_like(logits), np.empty_like(logits)
    work = np.empty_like(logits)

    def apart():
        cn.x_cnn_softmax_xent(addr(logits), addr(labels), addr(grad), addr(probs), [rows, classes])

    def grad_over():
        work[...] = logits
        cn.x_cnn_softmax_xent(addr(work), addr(labels), addr(work), addr(probs), [rows, classes])

    def probs_over():
        work[...] = logits
        cn.x_cnn_softmax_xent(addr(work), addr(labels), addr(grad), addr(work), [rows, classes])

    def copy_only():
        work[...] = logits
    return [("softmax, grad over logits", apart, grad_over, copy_only),
            ("softmax, probs over logits", apart, probs_over, copy_only)]


def pool_rows(rng):
    n, c, h, w = 16, 64, 64, 64
    rec = [n, c, h, w, 3, 3, 1, 1, 1, 1, 1, 1, h, w, 0, 0, 0, 0]
    x = rng.standard_normal((n, c, h, w)).astype(np.float32)
    y, work = np.empty_like(x), np.empty_like(x)
    idx = np.empty(x.shape, np.int32)
    dy = rng.standard_normal(x.shape).astype(np.float32)
    cn.x_cnn_maxpool2d_forward(addr(x), addr(y), addr(idx), rec)
    dx = np.empty_like(x)

    def copy_only():
        work[...] = x

    def fwd_over():
        work[...] = x
        cn.x_cnn_maxpool2d_forward(addr(work), addr(work), addr(idx), rec)

    def bwd_over():
        work[...] = dy
        cn.x_cnn_maxpool2d_backward(addr(work), addr(idx), addr(work), rec)
    return [("max pool, y over x", lambda: cn.x_cnn_maxpool2d_forward(addr(x), addr(y), addr(idx), rec),
             fwd_over, copy_only),
            ("max pool backward, dx over dy", lambda: cn.x_cnn_maxpool2d_backward(addr(dy), addr(idx), addr(dx), rec),
             bwd_over, copy_only)]


def linear_rows(rng):
    rows, f = 8192, 512
    x = rng.standard_normal((rows, f)).astype(np.float32)
    W = (0.05 * rng.standard_normal((f, f))).astype(np.float32)
    b = rng.standard_normal(f).astype(np.float32)
    y, work = np.empty_like(x), np.empty_like(x)

    def copy_only():
        work[...] = x

    def over():
        work[...] = x
        cn.x_cnn_linear_forward(addr(work), addr(W), addr(b), addr(work), [rows, f, f])
    return [("linear, y over x", lambda: cn.x_cnn_linear_forward(addr(x), addr(W), addr(b), addr(y), [rows, f, f]),
             over, copy_only)]


def gemm_rows(rng):
    s = 1024
    A = rng.standard_normal((s, s)).astype(np.float32)
    B = rng.standard_normal((s, s)).astype(np.float32)
    C, work = np.empty_like(A), np.empty_like(A)

    def copy_only():
        work[...] = A

    def over():
        work[...] = A
        cn.x_cnn_gemm(addr(work), addr(B), addr(work), [s, s, s, 0])
    return [("gemm 1024^3, C over A", lambda: cn.x_cnn_gemm(addr(A), addr(B), addr(C), [s, s, s, 0]), over,
             copy_only)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1 << 18)
    ap.add_argument("--classes", type=int, default=64)
    ap.add_argument("--reps", type=int, default=7)
    a = ap.parse_args()
    rng = np.random.default_rng(3)
    rows = softmax_rows(a.rows, a.classes, rng) + pool_rows(rng) + linear_rows(rng) + gemm_rows(rng)
    print(f"DERUZO_CPU_THREADS={os.environ['DERUZO_CPU_THREADS']}; softmax {a.rows} x {a.classes}; best of {a.reps}")
    print(f"{'call':32s} {'apart ms':>9s} {'placed ms':>10s} {'ratio':>6s}")
    for name, apart, placed, copy_only in rows:
        t_apart = best(apart, a.reps)
        # The placed call refills its buffer first; that copy is timed alone and taken off.
        t_placed = max(best(placed, a.reps) - best(copy_only, a.reps), 0.0)
        print(f"{name:32s} {t_apart * 1e3:9.2f} {t_placed * 1e3:10.2f} {t_placed / t_apart:6.2f}")


if __name__ == "__main__":
    main()
