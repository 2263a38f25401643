"""Throughput of the reproducible GEMM (gemm_host_rows) beside OpenBLAS sgemm.

Runs the C++ driver bench/gemm.cpp (built as <build>/bench/gemm when the build is
configured with -DDERUZO_BENCH=ON), then times numpy's float32 matmul (OpenBLAS on this
machine) on the same square sizes in the same run and prints GFLOP/s of both and their
ratio. All cores unless DERUZO_CPU_THREADS (ours) or OPENBLAS_NUM_THREADS say otherwise.

    /usr/bin/python3 bench/gemm.py [--build build] [--op 0|1|2] [sizes ...]   (default 1024 4096)
"""
import argparse
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent


def driver(build: pathlib.Path) -> pathlib.Path:
    exe = build / "bench" / "gemm"
    if not exe.exists():
        sys.exit(f"{exe} not found: configure with -DDERUZO_BENCH=ON and build the target bench_gemm")
    return exe


def ours(exe: pathlib.Path, op: int, sizes: list[int]) -> dict[int, float]:
    out = subprocess.run([str(exe), str(op), *map(str, sizes)], check=True, capture_output=True, text=True).stdout
    result = {}
    for line in out.splitlines():
        fields = dict(f.split("=") for f in line.split()[1:])
        result[int(fields["size"])] = float(fields["gflops"])
    return result


def openblas(op: int, size: int) -> float:
    rng = np.random.default_rng(12345)
    a = rng.uniform(-1, 1, (size, size)).astype(np.float32)
    b = rng.uniform(-1, 1, (size, size)).astype(np.float32)
    left = a.T if op == 2 else a
    right = b.T if op == 1 else b
    flops = 2.0 * size ** 3
    reps = max(3, min(50, int(1e12 / flops)))
    left @ right
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        left @ right
        best = min(best, time.perf_counter() - t0)
    return flops / best / 1e9


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--op", type=int, default=0, choices=[0, 1, 2])
    ap.add_argument("sizes", nargs="*", type=int, default=[1024, 4096])
    args = ap.parse_args()
    exe = driver(pathlib.Path(args.build).resolve())
    mine = ours(exe, args.op, args.sizes)
    workers = os.environ.get("DERUZO_CPU_THREADS") or "physical cores"
    print(f"op {args.op}, float32, m = n = k; ours with {workers}, numpy {np.__version__}")
    print(f"{'size':>6} {'gemm_host_rows':>16} {'OpenBLAS sgemm':>16} {'ratio':>7}")
    for size in args.sizes:
        theirs = openblas(args.op, size)
        print(f"{size:>6} {mine[size]:>11.1f} GF/s {theirs:>11.1f} GF/s {mine[size] / theirs:>7.2f}")


if __name__ == "__main__":
    main()
