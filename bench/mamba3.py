"""The Mamba-3 reference block beside a numpy float32 forward of the same block.

Runs the C++ driver bench/mamba3.cpp (built as <build>/bench/mamba3 when configured with
-DDERUZO_BENCH=ON): a prefill of B sequences of L rows, then decode steps on the carried
state. numpy does the same forward (matmul projections, the recurrence vectorised over
sequences and heads) in the same run. All cores unless DERUZO_CPU_THREADS says otherwise.

    /usr/bin/python3 bench/mamba3.py [--build build] [--batch 4] [--length 4096] [--d-model 1024] [--steps 64]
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
from mamba_numpy import numpy_block3  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--batch", type=int, default=4)
    ap.add_argument("--length", type=int, default=4096)
    ap.add_argument("--d-model", type=int, default=1024)
    ap.add_argument("--steps", type=int, default=64)
    a = ap.parse_args()
    exe = pathlib.Path(a.build) / "bench" / "mamba3"
    if not exe.exists():
        sys.exit(f"{exe} not found: configure with -DDERUZO_BENCH=ON and build the target bench_mamba3")
    line = subprocess.run([str(exe), str(a.batch), str(a.length), str(a.d_model), str(a.steps)], check=True,
                          capture_output=True, text=True).stdout.strip()
    fields = dict(f.split("=") for f in line.split()[1:])
    B, L, dm = a.batch, a.length, a.d_model
    di, nh = 2 * dm, dm // 32
    rng = np.random.default_rng(3)
    s = 1 / np.sqrt(dm)
    f32 = lambda lo, hi, *shape: rng.uniform(lo, hi, shape).astype(np.float32)  # noqa: E731
    w = {"norm": f32(0.5, 1.5, dm), "in_proj": f32(-s, s, 2 * di + 256 + 3 * nh + 32, dm), "dt_b": f32(-4, -2, nh),
         "B_norm": f32(0.5, 1.5, 128), "C_norm": f32(0.5, 1.5, 128), "B_bias": f32(-0.1, 0.1, nh, 128),
         "C_bias": f32(-0.1, 0.1, nh, 128), "D": f32(0.5, 1.5, nh), "out_proj": f32(-0.2 * s, 0.2 * s, dm, di)}
    x = f32(-1, 1, B * L, dm)
    xt = f32(-1, 1, B, dm)
    theta = np.zeros((B, nh, 32), np.float32)
    h = np.zeros((B, nh, 64, 128), np.float32)
    t0 = time.perf_counter()
    _, theta, h = numpy_block3(w, x, B, L, theta, h)
    np_prefill = time.perf_counter() - t0
    n = min(a.steps, 32)
    t0 = time.perf_counter()
    for _ in range(n):
        _, theta, h = numpy_block3(w, xt, B, 1, theta, h)
    np_decode = (time.perf_counter() - t0) / n * 1e3
    print(f"Mamba-3 prefill B={B} L={L} d_model={dm}: ours {float(fields['prefill_s']):.3f} s, "
          f"numpy {np_prefill:.3f} s, ratio (numpy / ours) {np_prefill / float(fields['prefill_s']):.2f}")
    print(f"Mamba-3 decode per token step: ours {float(fields['decode_ms']):.3f} ms, numpy {np_decode:.3f} ms, "
          f"ratio {np_decode / float(fields['decode_ms']):.2f}")


if __name__ == "__main__":
    main()
