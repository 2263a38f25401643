"""deruzo_featurize: an op program that selects and compacts rows, and stratified folds."""
import time

import numpy as np

import deruzo_featurize as fz


def addr(a):
    return a.ctypes.data


def program(*records):
    prog = np.zeros((len(records), 16), np.int32)
    for k, rec in enumerate(records):
        prog[k, :len(rec)] = rec
    return prog


def main():
    rng = np.random.default_rng(11)
    n, d, B = 400_000, 6, 2048
    x = rng.standard_normal((n, d)).astype(np.float32)
    x[rng.random(n) < 0.4, 0] = 0.0

    # Rows whose column 0 is non-zero, compacted: count per block, scan, list, gather.
    nb = -(-n // B)
    counts, starts, total = n * d, n * d + nb, n * d + 2 * nb
    rows, cols, out = total + 1, total + 1 + n, total + 1 + n + d
    arena = np.zeros(out + n * d, np.float32)
    arena[:n * d] = x.ravel()
    arena[cols:cols + d] = np.arange(d)
    prog = program((136, nb, 0, n, d, 0, 1, B, counts), (121, 1, counts, nb, starts, total),
                   (137, nb, 0, n, d, 0, 1, B, starts, rows), (138, n * d, 0, d, rows, total, cols, d, out))
    t0 = time.perf_counter()
    fz.x_prep_run(addr(arena), arena.size, addr(prog), len(prog))
    took = time.perf_counter() - t0
    kept = int(arena[total])
    want = x[x[:, 0] != 0]
    same = np.array_equal(arena[out:out + kept * d].view(np.uint32), want.ravel().view(np.uint32))
    print(f"compaction program (4 ops) on {n} x {d}: {kept} rows kept in {took * 1000:.1f} ms; "
          f"identical to numpy x[x[:, 0] != 0]: {same}")

    # Stratified 5-fold assignment, shuffled within each class.
    labels = rng.choice(4, size=100_000, p=[0.55, 0.25, 0.15, 0.05]).astype(np.int32)
    folds = np.full(labels.size, -1, np.int32)
    r = fz.x_prep_strat_folds(addr(labels), addr(folds), (labels.size, 4, 5, 1), (2026, 0))
    table = np.zeros((5, 4), np.int64)
    np.add.at(table, (folds, labels), 1)
    print(f"stratified 5 folds of {labels.size} labels (status {r}); samples per fold and class:")
    for f in range(5):
        print(f"  fold {f}: " + " ".join(f"{v:6d}" for v in table[f]))
    print(f"  largest spread of a class across folds: {int((table.max(0) - table.min(0)).max())} sample(s)")


if __name__ == "__main__":
    main()
