"""FastICA, parallel scheme with the logcosh contrast, beside numpy running the same iteration.

32 components x 200,000 samples, 50 iterations (tol 0, so every iteration runs); all cores
(DERUZO_CPU_THREADS unset unless given). numpy (float32 products, tanh and eigh) runs in the
same process on the same data. Each side runs --repeat times; the best time is printed.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/xd_ica.py [--k N] [--samples N] [--iters N]
"""
import argparse
import os

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

from xd_stats import ica_problem, numpy_ica, timed


def best(fn, repeat):
    return min(timed(fn)[0] for _ in range(repeat))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--k", type=int, default=32)
    ap.add_argument("--samples", type=int, default=200000)
    ap.add_argument("--iters", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    k, n, iters = args.k, args.samples, args.iters
    X, W0, ours = ica_problem(k, n, iters)
    t_ours = best(ours, args.repeat)
    t_np = best(lambda: numpy_ica(X, W0, iters), args.repeat)
    threads = os.environ.get("DERUZO_CPU_THREADS", "unset")
    print(f"fastica parallel logcosh {k} x {n}, {iters} iterations (DERUZO_CPU_THREADS {threads}): "
          f"deruzo {t_ours:.3f} s, numpy {t_np:.3f} s, numpy/deruzo {t_np / t_ours:.2f}", flush=True)


if __name__ == "__main__":
    main()
