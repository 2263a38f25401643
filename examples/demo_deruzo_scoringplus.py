"""deruzo_scoringplus: a metric program that sorts columns stably and takes their weighted
medians in one call, checked against numpy."""
import time

import numpy as np

import deruzo_scoringplus as sp


def record(op, count, *params):
    r = np.zeros(16, np.int32)
    r[0], r[1] = op, count
    r[2:2 + len(params)] = params
    return r


def main():
    # 4 columns of 1,000,000 skewed values with integer weights 1..5 (so float32 running
    # sums are exact and the check below can ask for the very same value).
    rng = np.random.default_rng(11)
    n, h = 1_000_000, 4
    x = rng.lognormal(0.0, 1.0, (n, h)).astype(np.float32)
    w = rng.integers(1, 6, n).astype(np.float32)
    # Arena: values (row-major, column i at stride h), ranks, weights, q, medians, cum weights.
    X, R, W, Q, M, C = 0, n * h, 2 * n * h, 2 * n * h + n, 2 * n * h + n + 1, 2 * n * h + n + 1 + h
    arena = np.zeros(C + n * h, np.float32)
    arena[X:R] = x.ravel()
    arena[W:W + n] = w
    arena[Q] = 50.0
    prog = np.stack([record(4, h, X, n, h, R), record(5, h, X, n, h, R, W, Q, 1, M, C)])
    t0 = time.perf_counter()
    sp.x_metrics_run(arena.ctypes.data, arena.size, prog.ctypes.data, len(prog))
    took = time.perf_counter() - t0
    got = arena[M:M + h]
    # numpy: stable argsort, float64 cumulative weights, the first rank reaching half the total.
    t0 = time.perf_counter()
    ref = []
    for i in range(h):
        order = np.argsort(x[:, i], kind="stable")
        cum = np.cumsum(w[order].astype(np.float64))
        k = int(np.searchsorted(cum, cum[-1] * 0.5))
        v = x[order[k], i]
        if cum[k] == cum[-1] * 0.5:  # the target sits on a rank boundary: average with the next
            v = np.float32((v + x[order[k + 1], i]) * np.float32(0.5))
        ref.append(v)
    took_np = time.perf_counter() - t0
    same = int(np.sum(got == np.array(ref, np.float32)))
    print(f"weighted median of {h} columns x {n:,} rows (stable sort + cumulative weights, one program): "
          f"{took:.3f} s, numpy {took_np:.3f} s; medians {np.array2string(got, precision=5)}; "
          f"equal to numpy's in {same} of {h} columns")


if __name__ == "__main__":
    main()
