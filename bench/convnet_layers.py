"""Throughput of the deruzo_convnet layers beside their peers in the same run: the 3 × 3
convolution (pad 1, bias) forward and backward beside PyTorch CPU
`torch.nn.functional.conv2d` and its autograd backward; the fused block (convolution, ReLU,
2 × 2 max pooling) forward and backward with kept columns and without, beside numpy; and
x_cnn_gemm against numpy's float32 matmul (the BLAS sgemm on this machine).

numpy's block: strided im2col (sliding_window_view), `@`, reshape pooling with a max mask,
and a kernel-offset col2im (one shifted add per kernel cell). Times are the best of the
pairs; ratios are ours / the peer's. All cores unless DERUZO_CPU_THREADS says otherwise;
PyTorch runs on the fastest split of its own threads (all or half the cores, or
--torch-threads) and OpenBLAS's (all or one), printed.

    /usr/bin/python3 bench/convnet_layers.py [--full] [--n 8] [--c 64] [--hw 28] [--pairs 5] [--gemm 2048]

--full is the issue's shape: N 32, 128 -> 128 channels, 56 x 56, and a 4096^3 GEMM.
"""
import argparse
import os
import platform
import subprocess
import time

from peer_report import blas_threads, fastest_split, pick_blas_kernels, split_text, steady_heap
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load
steady_heap()  # the peer's heap at its best: see peer_report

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


def conv_rows(x, w, b, G, pairs, torch_threads):
    """conv2d forward + backward (dx, dW, db) against torch conv2d and autograd."""
    N, C, HW = x.shape[0], x.shape[1], x.shape[2]
    Co = w.shape[0]
    p = [N, C, HW, HW, Co, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0, 1]
    y = np.empty((N, Co, HW, HW), np.float32)
    dx, dw, db = np.empty_like(x), np.empty_like(w), np.empty_like(b)
    t_f = best(lambda: cn.x_cnn_conv2d_forward(addr(x), addr(w), addr(b), addr(y), p), pairs)
    t_b = best(lambda: cn.x_cnn_conv2d_backward(addr(x), addr(w), addr(G), addr(dx), addr(dw), addr(db), p), pairs)
    t_fb = best(lambda: (cn.x_cnn_conv2d_forward(addr(x), addr(w), addr(b), addr(y), p),
                         cn.x_cnn_conv2d_backward(addr(x), addr(w), addr(G), addr(dx), addr(dw), addr(db), p)),
                pairs)
    try:
        import torch
    except ImportError:
        print("conv2d: torch not installed, no peer row")
        return
    xt = torch.from_numpy(x).requires_grad_()
    wt = torch.from_numpy(w).requires_grad_()
    bt = torch.from_numpy(b).requires_grad_()
    Gt = torch.from_numpy(G)

    def t_forward():
        with torch.no_grad():
            torch.nn.functional.conv2d(xt, wt, bt, padding=1)

    def t_both():
        xt.grad = wt.grad = bt.grad = None
        torch.nn.functional.conv2d(xt, wt, bt, padding=1).backward(Gt)

    # PyTorch at its best: its own threads (all or half the cores, or --torch-threads) with
    # OpenBLAS on all threads or on one.
    cpus = os.cpu_count()
    owns = [torch_threads] if torch_threads else [cpus, max(cpus // 2, 1)]
    split, _ = fastest_split(t_both, [(o, b) for o in owns for b in (0, 1)], own=torch.set_num_threads, reps=1)
    with blas_threads(split[1]):
        p_f, p_fb = best(t_forward, pairs), best(t_both, pairs)
    t_both()
    err = max(float(np.max(np.abs(dx - xt.grad.numpy()))), float(np.max(np.abs(dw - wt.grad.numpy()))))
    flops = 3 * 2.0 * N * HW * HW * C * Co * 9
    print(f"conv2d N={N} {C}->{Co} {HW}x{HW} 3x3 pad 1, torch on {split_text(split)}, best of {pairs}:")
    print(f"  forward:            deruzo {t_f * 1e3:7.1f} ms, torch {p_f * 1e3:7.1f} ms, ratio {t_f / p_f:.2f}")
    print(f"  backward:           deruzo {t_b * 1e3:7.1f} ms")
    print(f"  forward + backward: deruzo {t_fb * 1e3:7.1f} ms ({flops / t_fb / 1e9:.0f} GFLOP/s), "
          f"torch {p_fb * 1e3:7.1f} ms, ratio {t_fb / p_fb:.2f} (max |grad diff| {err:.1e})")


def best(fn, reps):
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true", help="the issue's shapes")
    ap.add_argument("--n", type=int, default=8)
    ap.add_argument("--c", type=int, default=64)
    ap.add_argument("--hw", type=int, default=28)
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--gemm", type=int, default=2048)
    ap.add_argument("--torch-threads", type=int, default=0)
    a = ap.parse_args()
    if a.full:
        a.n, a.c, a.hw, a.gemm = 32, 128, 56, 4096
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

    conv_rows(x, w, b, rng.standard_normal((N, C, HW, HW)).astype(np.float32), a.pairs, a.torch_threads)

    def ours():
        cn.x_cnn_conv_block_forward_r(addr(x), addr(w), addr(b), addr(out), addr(idx), conv, pool,
                                      [addr(cols), addr(zout)])
        cn.x_cnn_conv_block_backward(addr(x), addr(w), addr(b), addr(G), addr(idx),
                                     [addr(dx), addr(dw), addr(db), addr(cols), addr(zout)], conv, pool)

    def ours_unkept():
        cn.x_cnn_conv_block_forward(addr(x), addr(w), addr(b), addr(out), addr(idx), conv, pool)
        cn.x_cnn_conv_block_backward(addr(x), addr(w), addr(b), addr(G), addr(idx), [addr(dx), addr(dw), addr(db)],
                                     conv, pool)

    t_ours = best(ours, a.pairs)
    t_unkept = best(ours_unkept, a.pairs)
    t_np = best(lambda: numpy_block(x, w, b, G), a.pairs)
    ref = numpy_block(x, w, b, G)
    err = float(np.max(np.abs(out - ref[0])))
    flops = 3 * 2.0 * N * HW * HW * C * C * 9
    print(f"block N={N} {C}->{C} {HW}x{HW} 3x3 pad 1 + ReLU + 2x2 pool, forward+backward, best of {a.pairs}: "
          f"deruzo kept columns {t_ours * 1e3:.0f} ms ({flops / t_ours / 1e9:.0f} GFLOP/s), "
          f"without {t_unkept * 1e3:.0f} ms, numpy {t_np * 1e3:.0f} ms; "
          f"ratio {t_ours / t_np:.2f} (max |out diff| {err:.2e})")

    s = a.gemm
    A = rng.standard_normal((s, s)).astype(np.float32)
    B = rng.standard_normal((s, s)).astype(np.float32)
    Cm = np.empty((s, s), np.float32)
    t_g = best(lambda: cn.x_cnn_gemm(addr(A), addr(B), addr(Cm), [s, s, s, 0]), 3)
    t_b = best(lambda: A @ B, 3)
    f = 2.0 * s ** 3
    print(f"x_cnn_gemm {s}^3: deruzo {f / t_g / 1e9:.0f} GFLOP/s, numpy sgemm {f / t_b / 1e9:.0f} GFLOP/s; "
          f"ratio {t_g / t_b:.2f}")
    print("load:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()
