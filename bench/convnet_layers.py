"""Throughput of the deruzo_convnet layers beside numpy in the same run: the fused block
(3 × 3 convolution with bias, ReLU, 2 × 2 max pooling) forward and backward with kept
columns, and x_cnn_gemm against numpy's float32 matmul (the BLAS sgemm on this machine).

numpy's block: strided im2col (sliding_window_view), `@`, reshape pooling with a max mask,
and a kernel-offset col2im (one shifted add per kernel cell). Times are the best of the
pairs. All cores unless DERUZO_CPU_THREADS says otherwise.

    /usr/bin/python3 bench/convnet_layers.py [--n 32] [--c 128] [--hw 56] [--pairs 5] [--gemm 4096]
"""
import argparse
import os
import platform
import subprocess
import time

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

import deruzo_convnet as cn


def addr(a):
    return a.ctypes.data


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def numpy_block(x, w, b, G):
    N, C, H, W = x.shape
    Co = w.shape[0]
    xp = np.pad(x, ((0, 0), (0, 0), (1, 1), (1, 1)))
    win = sliding_window_view(xp, (3, 3), axis=(2, 3))            # N, C, H, W, 3, 3
    cols = np.ascontiguousarray(win.transpose(0, 2, 3, 1, 4, 5)).reshape(N * H * W, C * 9)
    w2 = w.reshape(Co, C * 9)
    z = (cols @ w2.T + b).reshape(N, H, W, Co).transpose(0, 3, 1, 2)
    r = np.maximum(z, 0)
    blocks = r.reshape(N, Co, H // 2, 2, W // 2, 2)
    out = blocks.max(axis=(3, 5))
    # backward
    mask = blocks == out[:, :, :, None, :, None]
    g = (mask * G[:, :, :, None, :, None]).reshape(N, Co, H, W) * (z > 0)
    drows = np.ascontiguousarray(g.transpose(0, 2, 3, 1)).reshape(N * H * W, Co)
    dw = (drows.T @ cols).reshape(w.shape)
    db = drows.sum(axis=0)
    dcols = (drows @ w2).reshape(N, H, W, C, 3, 3)
    dxp = np.zeros_like(xp)
    for kh in range(3):
        for kw in range(3):
            dxp[:, :, kh:kh + H, kw:kw + W] += dcols[:, :, :, :, kh, kw].transpose(0, 3, 1, 2)
    return out, dxp[:, :, 1:-1, 1:-1], dw, db


def best(fn, reps):
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=32)
    ap.add_argument("--c", type=int, default=128)
    ap.add_argument("--hw", type=int, default=56)
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--gemm", type=int, default=4096)
    a = ap.parse_args()
    print(f"CPU: {cpu_model()}, {os.cpu_count()} logical CPUs; DERUZO_CPU_THREADS="
          f"{os.environ.get('DERUZO_CPU_THREADS', 'unset')}")
    print("load:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())

    N, C, HW = a.n, a.c, a.hw
    rng = np.random.default_rng(0)
    x = rng.standard_normal((N, C, HW, HW)).astype(np.float32)
    w = (0.05 * rng.standard_normal((C, C, 3, 3))).astype(np.float32)
    b = (0.1 * rng.standard_normal(C)).astype(np.float32)
    G = rng.standard_normal((N, C, HW // 2, HW // 2)).astype(np.float32)
    conv = [N, C, HW, HW, C, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0, 1]
    pool = [N, C, HW, HW, 2, 2, 2, 2, 0, 0, 1, 1, 0, 0, 0]
    out = np.empty((N, C, HW // 2, HW // 2), np.float32)
    idx = np.empty(out.shape, np.int32)
    cols = np.empty((N * HW * HW, C * 9), np.float32)
    zout = np.empty((N, C, HW, HW), np.float32)
    dx, dw, db = np.empty_like(x), np.empty_like(w), np.empty_like(b)

    def ours():
        cn.x_cnn_conv_block_forward_r(addr(x), addr(w), addr(b), addr(out), addr(idx), conv, pool,
                                      [addr(cols), addr(zout)])
        cn.x_cnn_conv_block_backward(addr(x), addr(w), addr(b), addr(G), addr(idx),
                                     [addr(dx), addr(dw), addr(db), addr(cols), addr(zout)], conv, pool)

    t_ours = best(ours, a.pairs)
    t_np = best(lambda: numpy_block(x, w, b, G), a.pairs)
    ref = numpy_block(x, w, b, G)
    err = float(np.max(np.abs(out - ref[0])))
    flops = 3 * 2.0 * N * HW * HW * C * C * 9
    print(f"block N={N} {C}->{C} {HW}x{HW} 3x3 pad 1 + ReLU + 2x2 pool, forward+backward, best of {a.pairs}: "
          f"deruzo {t_ours * 1e3:.0f} ms ({flops / t_ours / 1e9:.0f} GFLOP/s), numpy {t_np * 1e3:.0f} ms; "
          f"numpy/deruzo {t_np / t_ours:.2f}x (max |out diff| {err:.2e})")

    s = a.gemm
    A = rng.standard_normal((s, s)).astype(np.float32)
    B = rng.standard_normal((s, s)).astype(np.float32)
    Cm = np.empty((s, s), np.float32)
    t_g = best(lambda: cn.x_cnn_gemm(addr(A), addr(B), addr(Cm), [s, s, s, 0]), 3)
    t_b = best(lambda: A @ B, 3)
    f = 2.0 * s ** 3
    print(f"x_cnn_gemm {s}^3: deruzo {f / t_g / 1e9:.0f} GFLOP/s, numpy sgemm {f / t_b / 1e9:.0f} GFLOP/s; "
          f"ratio {t_b / t_g:.2f}")
    print("load:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()
