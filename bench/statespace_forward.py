"""deruzo_statespace forward and decode through the module, beside numpy float32 forwards.

Mamba-1: a prefill of B sequences of L rows, then decode steps on the carried state;
Mamba-2 and Mamba-3 the same with their own sizes. Each call copies all weights and the
whole carried state in and out, as the module's entries do. numpy runs the same blocks
(bench/mamba_numpy.py: matmul projections, the recurrence vectorised over sequences and
channels or heads) in the same run; its decode is timed over at most 32 steps. All cores
unless DERUZO_CPU_THREADS says otherwise.

    /usr/bin/python3 bench/statespace_forward.py [--batch 8] [--length 2048] [--steps 256]
        [--batch2 4] [--length2 4096] [--steps2 64] [--d-model 1024] [--only 1,2,3]
"""
import argparse
import os
import pathlib
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from mamba_numpy import numpy_block, numpy_block2, numpy_block3  # noqa: E402

import deruzo_statespace as ss  # noqa: E402


def addr(a):
    return a.ctypes.data


def weights(family, dm, seed):
    rng = np.random.default_rng(seed)
    f32 = lambda lo, hi, *shape: rng.uniform(lo, hi, shape).astype(np.float32)  # noqa: E731
    di, nh, r, s = 2 * dm, dm // 32, (dm + 15) // 16, 1 / np.sqrt(dm)
    if family == 1:
        return {"norm": f32(0.5, 1.5, dm), "in_proj": f32(-s, s, 2 * di, dm), "conv_w": f32(-0.5, 0.5, di, 4),
                "conv_b": f32(-0.1, 0.1, di), "x_proj": f32(-0.05, 0.05, r + 32, di),
                "dt_proj": f32(-0.5, 0.5, di, r), "dt_b": f32(-4, -2, di), "A_log": f32(0, 2.5, di, 16),
                "D": f32(0.5, 1.5, di), "out_proj": f32(-s, s, dm, di)}
    if family == 2:
        return {"norm": f32(0.5, 1.5, dm), "in_proj": f32(-s, s, 2 * di + 256 + nh, dm),
                "conv_w": f32(-0.5, 0.5, di + 256, 4), "conv_b": f32(-0.1, 0.1, di + 256), "dt_b": f32(-4, -2, nh),
                "A_log": f32(0, 1.5, nh), "D": f32(0.5, 1.5, nh), "norm_g": f32(0.5, 1.5, di),
                "out_proj": f32(-s, s, dm, di)}
    return {"norm": f32(0.5, 1.5, dm), "in_proj": f32(-s, s, 2 * di + 256 + 3 * nh + 32, dm), "dt_b": f32(-4, -2, nh),
            "B_norm": f32(0.5, 1.5, 128), "C_norm": f32(0.5, 1.5, 128), "B_bias": f32(-0.1, 0.1, nh, 128),
            "C_bias": f32(-0.1, 0.1, nh, 128), "D": f32(0.5, 1.5, nh), "out_proj": f32(-0.2 * s, 0.2 * s, dm, di)}


def states(family, B, dm):
    di, nh = 2 * dm, dm // 32
    z = lambda *s: np.zeros(s, np.float32)  # noqa: E731
    if family == 1:
        return [z(B, di, 4), z(B, di, 16)], []
    if family == 2:
        return [z(B, di + 256, 4), z(B, nh, 64, 128), z(B, 256, di + 256), z(B, 256, nh)], [z(B, nh, 64, 128)]
    return ([z(B, nh, 32), z(B, nh, 64, 128), z(B, 64, nh, 128), z(B, 64, nh, 128), z(B, 64, nh, 64), z(B, 64, nh),
             z(B, 64, nh), z(B, 64, nh), z(B, nh, 128), z(B, nh, 64)],
            [z(B, nh, 64, 128), z(B, nh, 128), z(B, nh, 64), z(B, nh, 32)])


def ours(family, w, B, L, dm, steps, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
    st, extra = states(family, B, dm)
    wa = [addr(v) for v in w.values()]
    buf_len = 0

    def call(xin, n, decode):
        nonlocal buf_len
        y = np.empty((B * n, dm), np.float32)
        a = [addr(xin)] + wa + [addr(v) for v in st] + [addr(y)] + [addr(v) for v in extra]
        if family == 1:
            ss.mamba1_decode_step(a, [B, dm]) if decode else ss.mamba1_forward(a, [B, n, dm])
        elif family == 2:
            buf_len = (ss.mamba2_decode_step(a, [B, dm, buf_len, 1e-3, 0.1]) if decode
                       else ss.mamba2_forward(a, [B, n, dm, buf_len, 1e-3, 0.1]))
        else:
            buf_len = (ss.mamba3_decode_step(a, [B, dm, buf_len, 0]) if decode
                       else ss.mamba3_forward(a, [B, n, dm, buf_len, 0]))
        return y

    t0 = time.perf_counter()
    call(x, L, False)
    prefill = time.perf_counter() - t0
    xt = rng.uniform(-1, 1, (B, dm)).astype(np.float32)
    t0 = time.perf_counter()
    for _ in range(steps):
        call(xt, 1, True)
    return prefill, (time.perf_counter() - t0) / steps * 1e3


def numpy_run(family, w, B, L, dm, steps, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
    di, nh = 2 * dm, dm // 32
    if family == 1:
        fn, st = numpy_block, [np.zeros((B, di, 4), np.float32), np.zeros((B, di, 16), np.float32)]
    elif family == 2:
        fn, st = numpy_block2, [np.zeros((B, di + 256, 4), np.float32), np.zeros((B, nh, 64, 128), np.float32)]
    else:
        fn, st = numpy_block3, [np.zeros((B, nh, 32), np.float32), np.zeros((B, nh, 64, 128), np.float32)]
    t0 = time.perf_counter()
    _, *st = fn(w, x, B, L, *st)
    prefill = time.perf_counter() - t0
    xt = rng.uniform(-1, 1, (B, dm)).astype(np.float32)
    n = min(steps, 32)
    t0 = time.perf_counter()
    for _ in range(n):
        _, *st = fn(w, xt, B, 1, *st)
    return prefill, (time.perf_counter() - t0) / n * 1e3


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--length", type=int, default=2048)
    ap.add_argument("--steps", type=int, default=256)
    ap.add_argument("--batch2", type=int, default=4)
    ap.add_argument("--length2", type=int, default=4096)
    ap.add_argument("--steps2", type=int, default=64)
    ap.add_argument("--d-model", type=int, default=1024)
    ap.add_argument("--only", default="1,2,3")
    a = ap.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f}, DERUZO_CPU_THREADS={os.environ.get('DERUZO_CPU_THREADS', 'unset')}")
    for family in (int(f) for f in a.only.split(",")):
        B, L, steps = (a.batch, a.length, a.steps) if family == 1 else (a.batch2, a.length2, a.steps2)
        w = weights(family, a.d_model, family)
        p_ours, d_ours = ours(family, w, B, L, a.d_model, steps, 10 + family)
        p_np, d_np = numpy_run(family, w, B, L, a.d_model, steps, 10 + family)
        print(f"Mamba-{family} prefill B={B} L={L} d_model={a.d_model}: ours {p_ours:.3f} s, numpy {p_np:.3f} s, "
              f"ratio (numpy / ours) {p_np / p_ours:.2f}")
        print(f"Mamba-{family} decode per token step ({steps} steps): ours {d_ours:.3f} ms, numpy {d_np:.3f} ms, "
              f"ratio (numpy / ours) {d_np / d_ours:.2f}")


if __name__ == "__main__":
    main()
