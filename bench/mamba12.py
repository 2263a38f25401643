"""The Mamba-1 and Mamba-2 reference blocks beside numpy float32 forwards of the same blocks.

Runs the C++ driver bench/mamba12.cpp (built as <build>/bench/mamba12 when configured
with -DDERUZO_BENCH=ON): a prefill of B sequences of L rows, then decode steps on the
carried state. numpy does the same forward (matmul projections, the recurrence vectorised
over sequences and channels, or heads for Mamba-2) in the same run. All cores unless
DERUZO_CPU_THREADS says otherwise.

    /usr/bin/python3 bench/mamba12.py [--build build] [--batch 8] [--length 2048] [--d-model 1024] [--steps 256]
                                      [--batch2 4] [--length2 4096] [--steps2 64]
"""
import argparse
import pathlib
import subprocess
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from mamba_numpy import numpy_block, numpy_block2  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent


def bench_mamba2(exe, B, L, dm, steps):
    line = subprocess.run([str(exe), "mamba2", str(B), str(L), str(dm), str(steps)], check=True,
                          capture_output=True, text=True).stdout.strip()
    fields = dict(f.split("=") for f in line.split()[1:])
    di, nh = 2 * dm, dm // 32
    rng = np.random.default_rng(2)
    s = 1 / np.sqrt(dm)
    f32 = lambda lo, hi, *shape: rng.uniform(lo, hi, shape).astype(np.float32)  # noqa: E731
    w = {"norm": f32(0.5, 1.5, dm), "in_proj": f32(-s, s, 2 * di + 256 + nh, dm), "conv_w": f32(-0.5, 0.5, di + 256, 4),
         "conv_b": f32(-0.1, 0.1, di + 256), "dt_b": f32(-4, -2, nh), "A_log": f32(0, 1.5, nh), "D": f32(0.5, 1.5, nh),
         "norm_g": f32(0.5, 1.5, di), "out_proj": f32(-s, s, dm, di)}
    x = f32(-1, 1, B * L, dm)
    xt = f32(-1, 1, B, dm)
    win = np.zeros((B, di + 256, 4), np.float32)
    h = np.zeros((B, nh, 64, 128), np.float32)
    t0 = time.perf_counter()
    _, win, h = numpy_block2(w, x, B, L, win, h)
    np_prefill = time.perf_counter() - t0
    n = min(steps, 32)
    t0 = time.perf_counter()
    for _ in range(n):
        _, win, h = numpy_block2(w, xt, B, 1, win, h)
    np_decode = (time.perf_counter() - t0) / n * 1e3
    print(f"Mamba-2 prefill B={B} L={L} d_model={dm}: ours {float(fields['prefill_s']):.3f} s, "
          f"numpy {np_prefill:.3f} s, ratio (numpy / ours) {np_prefill / float(fields['prefill_s']):.2f}")
    print(f"Mamba-2 decode per token step: ours {float(fields['decode_ms']):.3f} ms, numpy {np_decode:.3f} ms, "
          f"ratio {np_decode / float(fields['decode_ms']):.2f}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--length", type=int, default=2048)
    ap.add_argument("--d-model", type=int, default=1024)
    ap.add_argument("--steps", type=int, default=256)
    ap.add_argument("--batch2", type=int, default=4)
    ap.add_argument("--length2", type=int, default=4096)
    ap.add_argument("--steps2", type=int, default=64)
    a = ap.parse_args()
    exe = pathlib.Path(a.build) / "bench" / "mamba12"
    if not exe.exists():
        sys.exit(f"{exe} not found: configure with -DDERUZO_BENCH=ON and build the target bench_mamba12")
    line = subprocess.run([str(exe), "mamba1", str(a.batch), str(a.length), str(a.d_model), str(a.steps)], check=True,
                          capture_output=True, text=True).stdout.strip()
    fields = dict(f.split("=") for f in line.split()[1:])
    B, L, dm = a.batch, a.length, a.d_model
    di, r = 2 * dm, (dm + 15) // 16
    rng = np.random.default_rng(1)
    s = 1 / np.sqrt(dm)
    f32 = lambda lo, hi, *shape: rng.uniform(lo, hi, shape).astype(np.float32)  # noqa: E731
    w = {"norm": f32(0.5, 1.5, dm), "in_proj": f32(-s, s, 2 * di, dm), "conv_w": f32(-0.5, 0.5, di, 4),
         "conv_b": f32(-0.1, 0.1, di), "x_proj": f32(-0.05, 0.05, r + 32, di), "dt_proj": f32(-0.5, 0.5, di, r),
         "dt_b": f32(-4, -2, di), "A_log": f32(0, 2.5, di, 16), "D": f32(0.5, 1.5, di), "out_proj": f32(-s, s, dm, di)}
    x = f32(-1, 1, B * L, dm)
    xt = f32(-1, 1, B, dm)
    win = np.zeros((B, di, 4), np.float32)
    h = np.zeros((B, di, 16), np.float32)
    t0 = time.perf_counter()
    _, win, h = numpy_block(w, x, B, L, win, h)
    np_prefill = time.perf_counter() - t0
    steps = min(a.steps, 32)
    t0 = time.perf_counter()
    for _ in range(steps):
        _, win, h = numpy_block(w, xt, B, 1, win, h)
    np_decode = (time.perf_counter() - t0) / steps * 1e3
    print(f"Mamba-1 prefill B={B} L={L} d_model={dm}: ours {float(fields['prefill_s']):.3f} s, "
          f"numpy {np_prefill:.3f} s, ratio (numpy / ours) {np_prefill / float(fields['prefill_s']):.2f}")
    print(f"Mamba-1 decode per token step: ours {float(fields['decode_ms']):.3f} ms, numpy {np_decode:.3f} ms, "
          f"ratio {np_decode / float(fields['decode_ms']):.2f}")
    bench_mamba2(exe, a.batch2, a.length2, a.d_model, a.steps2)


if __name__ == "__main__":
    main()
