"""Throughput of the GEMM engine's product orders beside OpenBLAS sgemm: gemm_host_rows (the
oracle's leaves and tree), the decomposition GEMM's order (chains of 4096 added in order) and
the sequence executor's order (one chain over all k).

Runs the C++ driver bench/gemm.cpp (built as <build>/bench/gemm when the build is
configured with -DDERUZO_BENCH=ON), then times numpy's float32 matmul (OpenBLAS on this
machine) on the same shapes in the same run and prints the kernel path that ran, GFLOP/s
of both and their ratio. All cores unless DERUZO_CPU_THREADS (ours) or
OPENBLAS_NUM_THREADS say otherwise. A shape is a size s (m = n = k = s) or MxNxK; the
default list holds the squares and the skinny products the estimators run.

    /usr/bin/python3 bench/gemm.py [--build build] [--op 0|1|2] [shapes ...]
"""
import argparse
import os
import pathlib
import subprocess
import sys
import time

from peer_report import peer_report, pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent


def driver(build: pathlib.Path) -> pathlib.Path:
    exe = build / "bench" / "gemm"
    if not exe.exists():
        sys.exit(f"{exe} not found: configure with -DDERUZO_BENCH=ON and build the target bench_gemm")
    return exe


DEFAULT_SHAPES = ["1024", "2048", "4096", "64x4096x4096", "256x4096x4096", "1024x4096x4096",
                  "4096x64x4096", "4096x512x4096"]


def dims(shape: str) -> tuple[int, int, int]:
    parts = [int(v) for v in shape.split("x")]
    return (parts[0],) * 3 if len(parts) == 1 else tuple(parts)


ORDERS = ["gemm_host_rows", "blocks4096_in_order", "one_chain"]


def ours(exe: pathlib.Path, op: int, shapes: list[str], narrow: bool = False) -> tuple[str, dict]:
    flags = ["--avx2"] if narrow else []
    out = subprocess.run([str(exe), *flags, str(op), *shapes], check=True, capture_output=True, text=True).stdout
    path = "?"
    result = {}
    for line in out.splitlines():
        if line.startswith("path "):
            path = line.split()[1]
            continue
        name, *rest = line.split()
        fields = dict(f.split("=") for f in rest)
        result[(name, dims(fields["shape"]))] = float(fields["gflops"])
    return path, result


def openblas(op: int, m: int, n: int, k: int) -> float:
    rng = np.random.default_rng(12345)
    a = rng.uniform(-1, 1, (k, m) if op == 2 else (m, k)).astype(np.float32)
    b = rng.uniform(-1, 1, (n, k) if op == 1 else (k, n)).astype(np.float32)
    left = a.T if op == 2 else a
    right = b.T if op == 1 else b
    flops = 2.0 * m * n * k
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
    ap.add_argument("shapes", nargs="*", default=DEFAULT_SHAPES)
    args = ap.parse_args()
    exe = driver(pathlib.Path(args.build).resolve())
    path, mine = ours(exe, args.op, args.shapes)
    # The 8-lane kernels as well, where the host picks the wide ones: the before/after pair.
    _, narrow = ours(exe, args.op, args.shapes, narrow=True) if path == "avx512" else (path, {})
    workers = os.environ.get("DERUZO_CPU_THREADS") or "physical cores"
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    print(f"{cpu}; load average {os.getloadavg()[0]:.1f}")
    print(peer_report())
    print(f"op {args.op}, float32; ours ({path} kernels) with {workers}, numpy {np.__version__}")
    print(f"{'m x n x k':>16} {'order':>20} {'ours':>12} {'avx2 forced':>12} {'OpenBLAS':>12} {'ratio':>6}")
    for shape in args.shapes:
        m, n, k = dims(shape)
        theirs = openblas(args.op, m, n, k)
        for name in ORDERS:
            got = mine[(name, (m, n, k))]
            before = f"{narrow[(name, (m, n, k))]:>7.1f} GF/s" if narrow else f"{'-':>12}"
            print(f"{f'{m}x{n}x{k}':>16} {name:>20} {got:>7.1f} GF/s {before} {theirs:>7.1f} GF/s {got / theirs:>6.2f}")


if __name__ == "__main__":
    main()
