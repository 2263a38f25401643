"""How the round-robin Jacobi rows scale with the workers: the square SVD (singular values
and right vectors) and the symmetric eigen-decomposition of one matrix, ours on
DERUZO_CPU_THREADS workers and the LAPACK driver beside it (SciPy's gesdd and syevr) on as
many OpenBLAS threads, each count in a child process of its own. Prints the median time of
each, its speed-up over one worker and the speed-up divided by the workers (the parallel
efficiency), with the CPU model, the BLAS kernel set and the load.

    PYTHONPATH=build/python /usr/bin/python3 bench/jacobi_scaling.py [--n N] [--reps R]
        [--threads 1,6,11,16,21,26,32] [case ...]
    cases: svd eigh (default: both).
"""
import argparse
import json
import os
import subprocess
import sys

from peer_report import pick_blas_kernels, peer_report

# Run in a child: the median time of `reps` calls of ours and of the peer, alternating.
_CHILD = r"""
import json, sys, time
import numpy as np
import scipy.linalg
import deruzo_factorize as fz
from peer_report import settle
case, n, reps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(0)
a = rng.standard_normal((n, n), dtype=np.float32)
if case == "eigh":
    a = (a + a.T) / np.float32(2)
w, v = np.empty(n, np.float32), np.empty((n, n), np.float32)
def ours():
    if case == "svd":
        fz.x_decomp_svd(a.ctypes.data, w.ctypes.data, v.ctypes.data, [n, n])
    else:
        b = a.copy()
        fz.x_decomp_eigh(b.ctypes.data, w.ctypes.data, v.ctypes.data, [n])
def peer():
    if case == "svd":
        scipy.linalg.svd(a, lapack_driver="gesdd", check_finite=False)
    else:
        scipy.linalg.eigh(a, driver="evr", check_finite=False)
times = {"ours": [], "peer": []}
for fn in (ours, peer):
    fn()
for _ in range(reps):
    for name, fn in (("ours", ours), ("peer", peer)):
        settle()
        t0 = time.perf_counter()
        fn()
        times[name].append(time.perf_counter() - t0)
print(json.dumps({k: sorted(t)[len(t) // 2] for k, t in times.items()}))
"""

PEERS = {"svd": "gesdd", "eigh": "syevr"}


def run(case, n, reps, threads):
    # The child imports peer_report from this directory.
    path = os.pathsep.join(p for p in (os.path.dirname(os.path.abspath(__file__)), os.environ.get("PYTHONPATH")) if p)
    env = dict(os.environ, DERUZO_CPU_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads), PYTHONPATH=path)
    out = subprocess.run([sys.executable, "-c", _CHILD, case, str(n), str(reps)], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1000)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--threads", default="1,6,11,16,21,26,32")
    ap.add_argument("cases", nargs="*", default=["svd", "eigh"])
    args = ap.parse_args()
    counts = [int(t) for t in args.threads.split(",")]
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    print(f"CPU: {cpu}, {len(os.sched_getaffinity(0))} cores")
    for case in args.cases:
        peer = PEERS[case]
        rows = [(t, run(case, args.n, args.reps, t)) for t in counts]
        base = rows[0][1]
        print(f"{case} {args.n}^2, median of {args.reps} alternating calls a count:")
        print(f"  {'workers':>7} {'ours s':>8} {'speed-up':>8} {'efficiency':>10} {peer + ' s':>9} {'speed-up':>8}"
              f" {'efficiency':>10} {'ours/' + peer:>11}")
        for t, r in rows:
            so, sp = base["ours"] / r["ours"], base["peer"] / r["peer"]
            print(f"  {t:7d} {r['ours']:8.4f} {so:8.2f} {so / t:10.2f} {r['peer']:9.4f} {sp:8.2f} {sp / t:10.2f}"
                  f" {r['ours'] / r['peer']:11.2f}", flush=True)
    print(peer_report())


if __name__ == "__main__":
    pick_blas_kernels()
    main()
