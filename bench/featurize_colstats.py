"""deruzo_featurize column statistics beside numpy.

1. Per-column op 1 and the blocked chain 124 -> 125 -> 126 -> 127 on n x 32 float32 with
   1% NaN; numpy: nanmean, nanvar, nanmin, nanmax (and max |x|).
2. Class-blocked first pass op 162 with 8 classes on the same matrix; numpy: per column,
   np.bincount of the labels weighted by the column, plus one count bincount.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/featurize_colstats.py [n]
(the full shape is n = 20,000,000: 2.6 GB for the matrix, about 8 GB with numpy's temporaries).
"""
import os
import sys

import numpy as np

from featurize_program import best_of, cpu_model, program, run


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5_000_000
    d, k, B = 32, 8, 2048
    nb = -(-n // B)
    rng = np.random.default_rng(0)
    part = n * d
    st, one = part + 5 * nb * d, part + 5 * nb * d + 6 * d
    sq = one + 6 * d
    lab = sq + nb * d
    sums, counts = lab + n, lab + n + nb * k * d
    arena = np.empty(counts + nb * k * d, np.float32)
    x = arena[:n * d].reshape(n, d)
    x[:] = rng.standard_normal((n, d), dtype=np.float32)
    x[rng.random((n, d), dtype=np.float32) < 0.01] = np.nan
    y = rng.integers(0, k, n).astype(np.float32)
    arena[lab:lab + n] = y
    print(f"uptime: {os.popen('uptime').read().strip()}")
    print(f"CPU: {cpu_model()}; {os.cpu_count()} logical CPUs; n = {n:,} x {d} float32, 1% NaN")

    chain = program((124, nb * d, 0, n, d, part, nb), (125, d, part, nb, d, st),
                    (126, nb * d, 0, n, d, st, sq), (127, d, sq, nb, d, st))
    op1 = program((1, d, 0, n, d, one))
    t_chain = best_of(lambda: run(arena, chain))
    t_one = best_of(lambda: run(arena, op1))

    def np_stats():
        np.nanmean(x, 0), np.nanvar(x, 0), np.nanmin(x, 0), np.nanmax(x, 0), np.nanmax(np.abs(x), 0)

    t_np = best_of(np_stats, 2)
    print(f"column statistics: numpy {t_np:.3f} s; blocked chain {t_chain:.3f} s ({t_np / t_chain:.1f}x numpy); "
          f"op 1 {t_one:.3f} s ({t_np / t_one:.1f}x numpy)")

    csb = program((162, nb * d, 0, n, d, lab, k, sums, counts, 0, -1, -1, -1))
    t_csb = best_of(lambda: run(arena, csb))
    yi = y.astype(np.intp)

    def np_classes():
        np.bincount(yi, minlength=k)
        for j in range(d):
            np.bincount(yi, x[:, j], k)

    t_npc = best_of(np_classes, 2)
    print(f"per-class counts and sums, {k} classes: numpy bincount {t_npc:.3f} s; op 162 {t_csb:.3f} s "
          f"({t_npc / t_csb:.1f}x numpy; partials per 2048-row block)")


if __name__ == "__main__":
    main()
