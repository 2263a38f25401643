"""Metric programs: stable argsort + weighted percentiles (ops 4 + 5) and grouping + grouped
sums (ops 0 + 1) of deruzo_scoringplus, all cores, beside numpy (stable argsort, cumsum,
searchsorted, bincount) in the same run.

Sorts: 4 problems x 10,000,000 rows. Grouped sums: 20,000,000 rows x 4 columns in 1,000
groups.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/metrics_sort.py [sort_rows group_rows]
"""
import os
import sys
import time

import numpy as np

import deruzo_scoringplus as sp


def record(op, count, *params):
    r = np.zeros(16, np.int32)
    r[0], r[1] = op, count
    r[2:2 + len(params)] = params
    return r


def best(fn, reps=3):
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def bench_sorts(n, h=4):
    rng = np.random.default_rng(1)
    x = rng.standard_normal((n, h)).astype(np.float32)
    w = rng.random(n).astype(np.float32)
    X, R, W, Q, M, C = 0, n * h, 2 * n * h, 2 * n * h + n, 2 * n * h + n + 1, 2 * n * h + n + 1 + h
    arena = np.zeros(C + n * h, np.float32)
    arena[X:R] = x.ravel()
    arena[W:W + n] = w
    arena[Q] = 50.0
    prog = np.stack([record(4, h, X, n, h, R), record(5, h, X, n, h, R, W, Q, 1, M, C)])
    ours = best(lambda: sp.x_metrics_run(arena.ctypes.data, arena.size, prog.ctypes.data, 2))

    def numpy_way():
        out = []
        for i in range(h):
            order = np.argsort(x[:, i], kind="stable")
            cum = np.cumsum(w[order])
            k = np.searchsorted(cum, cum[-1] * np.float32(0.5))
            out.append(x[order[min(k, n - 1)], i])
        return out

    theirs = best(numpy_way)
    ranks = arena.view(np.int32)[R:R + n]
    assert (ranks == np.argsort(x[:, 0], kind="stable")).all()
    print(f"ops 4 + 5, {h} problems x {n:,} rows: {ours:.3f} s, numpy {theirs:.3f} s, "
          f"{theirs / ours:.2f}x numpy")


def bench_groups(n, K=4, k=1000):
    rng = np.random.default_rng(2)
    codes = rng.integers(0, k, n).astype(np.int32)
    v = rng.random((n, K)).astype(np.float32)
    w = rng.random(n).astype(np.float32)
    c, V, W, B, P, out = 0, n, n + n * K, n + n * K + n, n + n * K + n + k + 1, 3 * n + n * K + k + 1
    arena = np.zeros(out + k * K, np.float32)
    arena.view(np.int32)[c:c + n] = codes
    arena[V:V + n * K] = v.ravel()
    arena[W:W + n] = w
    prog = np.stack([record(0, 1, c, n, k, B, P), record(1, k * K, B, P, V, K, W, out, K)])
    ours = best(lambda: sp.x_metrics_run(arena.ctypes.data, arena.size, prog.ctypes.data, 2))

    def numpy_way():
        np.argsort(codes, kind="stable")
        np.bincount(codes, minlength=k)
        return [np.bincount(codes, weights=v[:, j] * w, minlength=k) for j in range(K)]

    theirs = best(numpy_way)
    ref = np.stack(numpy_way(), 1)
    err = np.max(np.abs(arena[out:out + k * K].reshape(k, K) - ref) / ref)
    print(f"ops 0 + 1, {n:,} rows x {K} columns in {k:,} groups: {ours:.3f} s, numpy {theirs:.3f} s, "
          f"{theirs / ours:.2f}x numpy (largest relative gap to numpy's float64 sums {err:.1e})")


def main():
    sort_rows = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    group_rows = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000_000
    print(f"cpu: {open('/proc/cpuinfo').read().split('model name')[1].split(':')[1].splitlines()[0].strip()}; "
          f"load {os.getloadavg()[0]:.1f}; DERUZO_CPU_THREADS={os.environ.get('DERUZO_CPU_THREADS', 'unset')}")
    bench_sorts(sort_rows)
    bench_groups(group_rows)


if __name__ == "__main__":
    main()
