"""LDA batch fit at three densities beside a numpy run of the same batch variational Bayes.

10,000 documents x 5,000 words, 64 topics, 10 batch iterations of 5 document rounds, at
0.1 %, 1 % and 5 % non-zero counts; all cores (DERUZO_CPU_THREADS unset unless given). The
fit's cost should follow the non-zero counts: the last line prints the 0.1 % / 5 % ratio.
numpy (dense float32 products) runs in the same process on the same data. Each side runs
--repeat times per density; the best time is printed (the host is shared).
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/xd_lda.py [--docs N] [--words N] [--repeat N] [--no-numpy]
"""
import argparse

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_factorize as fz
from xd_stats import F, exp_dirichlet, numpy_lda, timed


def corpus(docs, words, density, rng):
    X = np.zeros((docs, words), F)
    nz = int(docs * words * density)
    X[rng.integers(0, docs, nz), rng.integers(0, words, nz)] = rng.integers(1, 5, nz)
    return X


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=10000)
    ap.add_argument("--words", type=int, default=5000)
    ap.add_argument("--topics", type=int, default=64)
    ap.add_argument("--iters", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-numpy", action="store_true")
    args = ap.parse_args()
    docs, words, topics, iters = args.docs, args.words, args.topics, args.iters
    rng = np.random.default_rng(0)
    comps = rng.gamma(100.0, 0.01, (topics, words)).astype(F)
    etw = exp_dirichlet(comps)
    times = {}
    for density in (0.001, 0.01, 0.05):
        X = corpus(docs, words, density, rng)

        def ours():
            c, e = comps.copy(), etw.copy()
            fz.x_decomp_lda_fit(X.ctypes.data, c.ctypes.data, e.ctypes.data,
                                [docs, words, topics, iters, 0, 128, 5, 1, 0, 0, 0],
                                [1.0 / topics, 1.0 / topics, 10.0, 0.7, 0.0, float(docs), 0.0])
            return c

        t_ours = min(timed(ours)[0] for _ in range(args.repeat))
        times[density] = t_ours
        line = f"lda batch {docs} x {words} at {100 * density:g} %, {topics} topics, {iters} iterations: " \
               f"deruzo {t_ours:.2f} s"
        if not args.no_numpy:
            t_np = min(timed(lambda: numpy_lda(X, comps, iters, 5, F(1.0 / topics), F(1.0 / topics), rng))[0]
                       for _ in range(args.repeat))
            line += f", numpy {t_np:.2f} s, numpy/deruzo {t_np / t_ours:.2f}"
        print(line, flush=True)
    print(f"time at 0.1 % / time at 5 %: {times[0.001] / times[0.05]:.3f}")


if __name__ == "__main__":
    main()
