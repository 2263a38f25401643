"""The sequence executor beside numpy: the executor GEMM (every element one flushed FMA chain)
against numpy's float32 matmul, and numbered fill launches against ndarray.fill.

Runs the C++ driver bench/seq_exec.cpp (built as <build>/bench/seq_exec when configured
with -DDERUZO_BENCH=ON), then times numpy on the same sizes in the same run. All cores
unless DERUZO_CPU_THREADS says otherwise.

    /usr/bin/python3 bench/seq_exec.py [--build build] [--size 8192] [--launches 100000] [--items 65536]
"""
import argparse
import pathlib
import subprocess
import sys
import time

from peer_report import peer_report, pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--size", type=int, default=8192)
    ap.add_argument("--launches", type=int, default=100000)
    ap.add_argument("--items", type=int, default=65536)
    args = ap.parse_args()
    exe = pathlib.Path(args.build) / "bench" / "seq_exec"
    if not exe.exists():
        sys.exit(f"{exe} not found: configure with -DDERUZO_BENCH=ON and build the target bench_seq_exec")
    out = subprocess.run([str(exe), str(args.size), str(args.launches), str(args.items)], check=True,
                         capture_output=True, text=True).stdout
    ours = {}
    for line in out.splitlines():
        kind, *rest = line.split()
        fields = dict(f.split("=") for f in rest)
        ours[(kind, fields.get("strided"))] = fields

    print(peer_report())
    n = args.size
    rng = np.random.default_rng(1)
    a = rng.uniform(-1, 1, (n, n)).astype(np.float32)
    b = rng.uniform(-1, 1, (n, n)).astype(np.float32)
    for strided, right in (("0", b), ("1", b.T)):
        a @ right
        best = min(_timed(lambda: a @ right) for _ in range(2))
        np_gflops = 2.0 * n ** 3 / best / 1e9
        g = float(ours[("gemm", strided)]["gflops"])
        print(f"gemm {n}^3 B {'strided' if strided == '1' else 'plain  '}: ours {g:8.1f} GFLOP/s, "
              f"numpy matmul {np_gflops:8.1f} GFLOP/s, ratio {g / np_gflops:.3f}")

    buf = np.empty(args.items, np.float32)
    t0 = time.perf_counter()
    for _ in range(args.launches):
        buf.fill(1.5)
    np_us = (time.perf_counter() - t0) / args.launches * 1e6
    us = float(ours[("fill", None)]["us_per_launch"])
    print(f"fill of {args.items} floats: ours {us:.3f} us per launch, numpy fill {np_us:.3f} us, "
          f"ratio (numpy time / ours) {np_us / us:.3f}")


def _timed(fn) -> float:
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


if __name__ == "__main__":
    main()
