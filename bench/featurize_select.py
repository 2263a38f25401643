"""deruzo_featurize blocked feature-selection tests beside numpy.

ANOVA F (op 162 class partials, op 130 fold, op 166 within partials, op 167 finish),
regression F (ops 168 to 171) and chi-squared (op 162, op 130, op 65) on n x 64 float32 with
8 classes; numpy: np.bincount class means and sums, vectorised within-class and regression
sums.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/featurize_select.py [n]
(the full shape is n = 10,000,000: 2.6 GB for the matrix, more with numpy's temporaries).
"""
import os
import sys

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

from featurize_colstats import program, run
from featurize_program import best_of, cpu_model
from featurize_scores import numpy_anova, numpy_chi2, numpy_regression


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    d, k, B = 64, 8, 2048
    nb = -(-n // B)
    print(f"uptime: {os.popen('uptime').read().strip()}")
    print(f"CPU: {cpu_model()}; {os.cpu_count()} logical CPUs; n = {n:,} x {d} float32, {k} classes")
    cells, end = {}, 0
    for name, size in [("X", n * d), ("lab", n), ("y", n), ("ps", nb * k * d), ("pc", nb * k * d), ("cw", k * d),
                       ("cnt", k), ("mean", k * d), ("sum", k * d), ("wp", nb * d), ("out", 16 * d), ("sx", nb * d),
                       ("sy", nb), ("mx", d), ("my", 1), ("xy", nb * d), ("xx", nb * d), ("yy", nb)]:
        cells[name], end = end, end + size
    c = cells
    arena = np.empty(end, np.float32)
    rng = np.random.default_rng(0)
    x = arena[:n * d].reshape(n, d)
    for r in range(0, n, 1_000_000):
        x[r:r + 1_000_000] = np.abs(rng.standard_normal((min(1_000_000, n - r), d), dtype=np.float32))
    g = rng.integers(0, k, n)
    arena[c["lab"]:c["lab"] + n] = g
    y = arena[c["y"]:c["y"] + n]
    y[:] = x[:, 0] + rng.standard_normal(n, dtype=np.float32)
    o = c["out"]
    classes = program((162, nb * d, c["X"], n, d, c["lab"], k, c["ps"], c["pc"], 0, -1, -1, -1),
                      (130, k * d, c["ps"], c["pc"], nb, k, d, c["cw"], c["cnt"], c["mean"], c["sum"], -1))
    anova = program((166, nb * d, c["X"], n, d, c["lab"], c["mean"], c["wp"]),
                    (167, d, c["wp"], n, d, nb, k, c["cnt"], c["mean"], o, o + d))
    regr = program((168, nb * d, c["X"], n, d, c["y"], c["sx"], c["sy"]),
                   (169, d, c["sx"], c["sy"], nb, d, n, c["mx"], c["my"]),
                   (170, nb * d, c["X"], n, d, c["y"], c["mx"], c["my"], c["xy"], c["xx"], c["yy"]),
                   (171, d, c["xy"], c["xx"], c["yy"], nb, d, n, 1, o + 2 * d, o + 3 * d, o + 4 * d, 1))
    chi = program((65, d, c["sum"], k, d, c["cnt"], n, o + 5 * d, o + 6 * d))
    t_cls = best_of(lambda: run(arena, classes), 2)
    t_an = best_of(lambda: run(arena, anova), 2)
    t_rg = best_of(lambda: run(arena, regr), 2)
    t_chi = best_of(lambda: run(arena, chi), 3)

    t_na = best_of(lambda: numpy_anova(x, g, k), 1)
    t_nr = best_of(lambda: numpy_regression(x, y), 1)
    t_nc = best_of(lambda: numpy_chi2(x, g, k), 1)
    ours = t_cls + t_an
    print(f"ANOVA (ops 162, 130, 166, 167): {ours:.3f} s; numpy {t_na:.3f} s; {t_na / ours:.2f}x numpy")
    print(f"regression F (ops 168..171): {t_rg:.3f} s; numpy {t_nr:.3f} s; {t_nr / t_rg:.2f}x numpy")
    print(f"chi-squared (ops 162, 130, 65): {t_cls + t_chi:.3f} s; numpy {t_nc:.3f} s; {t_nc / (t_cls + t_chi):.2f}x numpy")


if __name__ == "__main__":
    main()
