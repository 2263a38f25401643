"""deruzo_solvers cd_fit (precomputed-Gram path) against scikit-learn's ElasticNet: 200,000 x
200 float32 rows, 100 sweeps (tolerance off, so every sweep runs), alpha 1e-3, l1 ratio 0.5.
The peer at its best: the fastest of precompute=True (Gram by BLAS) with and without
copy_X (without it the fit centres a fresh copy made outside the timing, as a user who
gives up X would) and precompute=False, float32 Fortran input, all cores. Ours and the peer
alternate; medians over RUNS runs. Each side is timed at its best (peer_report.warm): after
peer_report.settle() (OpenBLAS's threads keep spinning for about 0.1-0.2 s after a call
returns, and a call made at once after the peer's would share the cores with them), an
untimed call and the timed one back to back, so that its buffers' pages and its threads are
warm. Ours is also timed on one and on four workers, figures a loaded host disturbs least.
Run: env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH=<build>/python /usr/bin/python3
     bench/solvers_enet.py [n_rows n_cols runs]
"""
import os
import statistics
import sys
import time
import warnings

from peer_report import peer_report, pick_blas_kernels, warm
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_solvers as ds

SWEEPS, ALPHA, L1_RATIO = 100, 1e-3, 0.5


def ours(Xf, y, threads=None):
    n, p = Xf.shape
    coef, ic = np.zeros(p, np.float32), np.zeros(1, np.float32)
    if threads:
        os.environ["DERUZO_CPU_THREADS"] = threads
    t0 = time.perf_counter()
    it = ds.cd_fit(Xf.ctypes.data, y.ctypes.data, coef.ctypes.data, ic.ctypes.data,
                   [n, p, 1, SWEEPS, ALPHA, L1_RATIO, -1.0, 0, 0])
    t = time.perf_counter() - t0
    os.environ.pop("DERUZO_CPU_THREADS", None)
    assert it == SWEEPS
    return t, coef


def peer(Xf, y, precompute, copy_x=True):
    from sklearn.linear_model import ElasticNet
    m = ElasticNet(alpha=ALPHA, l1_ratio=L1_RATIO, max_iter=SWEEPS, tol=0.0, precompute=precompute,
                   selection="cyclic", copy_X=copy_x)
    if not copy_x:
        Xf = Xf.copy(order="F")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t0 = time.perf_counter()
        m.fit(Xf, y)
        t = time.perf_counter() - t0
    return t, m.coef_


def main():
    n, p, runs = (int(v) for v in sys.argv[1:4]) if len(sys.argv) > 3 else (200_000, 200, 3)
    print(peer_report())
    with open("/proc/cpuinfo") as f:
        print("cpu:", next(l for l in f if l.startswith("model name")).split(":", 1)[1].strip())
    rng = np.random.default_rng(0)
    X = rng.standard_normal((n, p)).astype(np.float32)
    y = (X[:, :10].sum(1) + 0.1 * rng.standard_normal(n)).astype(np.float32)
    Xf = np.asfortranarray(X)
    t_ours, t_gram, t_nocopy, t_res, t_one, t_four = [], [], [], [], [], []
    for _ in range(runs):
        t_ours.append(warm(lambda: ours(Xf, y))[0])
        t_gram.append(warm(lambda: peer(Xf, y, True))[0])
        t_one.append(warm(lambda: ours(Xf, y, "1"))[0])
        t_nocopy.append(warm(lambda: peer(Xf, y, True, False))[0])
        t_four.append(warm(lambda: ours(Xf, y, "4"))[0])
        t_res.append(warm(lambda: peer(Xf, y, False))[0])
    _, co = ours(Xf, y)
    _, cp = peer(Xf, y, True)
    med = statistics.median
    best_peer = min(med(t_gram), med(t_nocopy), med(t_res))
    print(f"cd_fit {n} x {p}, {SWEEPS} sweeps, medians of {runs} (load {os.getloadavg()[0]:.1f}): "
          f"ours {med(t_ours):.4f} s (runs {', '.join(f'{t:.4f}' for t in t_ours)}), "
          f"one worker {med(t_one):.3f} s, four workers {med(t_four):.4f} s")
    print(f"  ElasticNet precompute=True {med(t_gram):.4f} s (runs {', '.join(f'{t:.4f}' for t in t_gram)}), "
          f"the same with copy_X=False {med(t_nocopy):.4f} s, precompute=False {med(t_res):.3f} s")
    print(f"  ratio ours / best peer {med(t_ours) / best_peer:.3f}; max |coef diff| {np.abs(co - cp).max():.2e}")


if __name__ == "__main__":
    main()
