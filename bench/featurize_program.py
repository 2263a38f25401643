"""deruzo_featurize op programs beside numpy: row compaction, stratified folds, per-op cost.

1. n x 8 float32 rows, half selected by column 0; one program runs the count, scan, list
   and gather ops (136, 121, 137, 138) ten times; numpy: X[X[:, 0] != 0] ten times.
2. Stratified, shuffled 5-fold assignment of m samples in 10 classes (x_prep_strat_folds);
   numpy: per class, rng.permutation of the class's members dealt round-robin.
3. Cost of one op: a program of 2000 records of op 235 with n = 256.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/featurize_program.py [n m]
(the full shapes are n = 50,000,000 and m = 20,000,000; about 4 GB at n = 50,000,000).
"""
import os
import platform
import sys
import time

import numpy as np

import deruzo_featurize as fz


def addr(a):
    return a.ctypes.data


def program(*records):
    """Op records (op, n, p0, ...) as a zero-padded int32 program."""
    prog = np.zeros((len(records), 16), np.int32)
    for k, rec in enumerate(records):
        prog[k, :len(rec)] = rec
    return prog


def run(arena, prog):
    fz.x_prep_run(addr(arena), arena.size, addr(prog), len(prog))


def best_of(fn, reps=3):
    best = None
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    return best


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def compaction(n, d=8, B=2048, times=10):
    rng = np.random.default_rng(1)
    x = rng.standard_normal((n, d), dtype=np.float32)
    x[rng.random(n) < 0.5, 0] = 0.0
    nb = -(-n // B)
    counts, starts, total = n * d, n * d + nb, n * d + 2 * nb
    rows, cols, out = total + 1, total + 1 + n, total + 1 + n + d
    arena = np.zeros(out + n * d, np.float32)
    arena[:n * d] = x.ravel()
    arena[cols:cols + d] = np.arange(d)
    chain = [(136, nb, 0, n, d, 0, 1, B, counts), (121, 1, counts, nb, starts, total),
             (137, nb, 0, n, d, 0, 1, B, starts, rows), (138, n * d, 0, d, rows, total, cols, d, out)]
    prog = np.zeros((4 * times, 16), np.int32)
    for k in range(times):
        for j, rec in enumerate(chain):
            prog[4 * k + j, :len(rec)] = rec
    t_dz = best_of(lambda: fz.x_prep_run(addr(arena), arena.size, addr(prog), len(prog)))

    def numpy_run():
        for _ in range(times):
            x[x[:, 0] != 0]

    t_np = best_of(numpy_run)
    kept = int(arena[total])
    assert np.array_equal(arena[out:out + kept * d], x[x[:, 0] != 0].ravel())
    rate = times * n * d * 4 / t_dz / 1e9
    print(f"compaction {n} x {d}, {kept} kept, x{times}: deruzo {t_dz * 1000:.1f} ms ({rate:.2f} GB/s read), "
          f"numpy {t_np * 1000:.1f} ms, numpy/deruzo {t_np / t_dz:.2f}")


def folds(m, classes=10, k=5):
    rng = np.random.default_rng(2)
    labels = rng.integers(0, classes, m).astype(np.int32)
    out = np.empty(m, np.int32)
    t_dz = best_of(lambda: fz.x_prep_strat_folds(addr(labels), addr(out), (m, classes, k, 1), (7, 0)))

    def numpy_folds():
        f = np.empty(m, np.int32)
        order = np.argsort(labels, kind="stable")
        bounds = np.searchsorted(labels[order], np.arange(classes + 1))
        g = np.random.default_rng(7)
        start = 0
        for c in range(classes):
            members = order[bounds[c]:bounds[c + 1]]
            f[g.permutation(members)] = (start + np.arange(len(members))) % k
            start += len(members)
        return f

    t_np = best_of(numpy_folds)
    table = np.zeros((k, classes), np.int64)
    np.add.at(table, (out, labels), 1)
    assert (table.max(0) - table.min(0)).max() <= 1
    print(f"stratified folds {m} samples, {classes} classes, k = {k}, shuffled: deruzo {t_dz * 1000:.1f} ms, "
          f"numpy {t_np * 1000:.1f} ms, deruzo/numpy {t_dz / t_np:.2f}")


def per_op(ops=2000, n=256):
    arena = np.ones(2 * n, np.float32)
    prog = np.zeros((ops, 16), np.int32)
    prog[:, 0], prog[:, 1], prog[:, 3] = 235, n, n
    t = best_of(lambda: fz.x_prep_run(addr(arena), arena.size, addr(prog), ops), reps=5)
    print(f"per-op cost, {ops} ops of n = {n}: {t / ops * 1e6:.2f} us per op")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000_000
    m = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000_000
    print(f"CPU: {cpu_model()}, {os.cpu_count()} logical CPUs; DERUZO_CPU_THREADS="
          f"{os.environ.get('DERUZO_CPU_THREADS', '(unset)')}; load average {os.getloadavg()}")
    compaction(n)
    folds(m)
    per_op()


if __name__ == "__main__":
    main()
