"""What a call pays for asking whether its buffers meet: small calls, where the check is the
largest share of the time, timed per call beside numpy doing the same small job.

Calls: an element op of 16 values (x_cnn_add; numpy.add with out=), a k-NN query of one row
against 256 rows of 16 features (xn_knn_sq, k = 5; numpy: distances + argpartition), and
one SGD step of 16 values (x_cnn_sgd; numpy: three in-place ops).
Run once per build to compare before and after:
  env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH=<build>/python /usr/bin/python3 bench/placement_check.py
"""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_report import peer_report  # noqa: E402

import deruzo_convnet as cnn  # noqa: E402
import deruzo_proximity as prox  # noqa: E402

REPS = 200_000


def per_call(fn, reps=REPS):
    best = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        for _ in range(reps):
            fn()
        best = min(best, (time.perf_counter() - t0) / reps)
    return best


def main():
    rng = np.random.default_rng(1)
    x, y, out = (rng.standard_normal(16).astype(np.float32) for _ in range(3))
    xa, ya, oa = x.ctypes.data, y.ctypes.data, out.ctypes.data
    rows = [
        ("element op, 16 values", lambda: cnn.x_cnn_add(xa, ya, oa, [16]), lambda: np.add(x, y, out=out)),
    ]
    ref = rng.standard_normal((256, 16)).astype(np.float32)
    q = rng.standard_normal((1, 16)).astype(np.float32)
    dist = np.empty((1, 5), np.float32)
    ids = np.empty((1, 5), np.int32)
    addrs = [q.ctypes.data, ref.ctypes.data, dist.ctypes.data, ids.ctypes.data]

    def numpy_knn():
        d = ((ref - q) ** 2).sum(axis=1)
        return np.argpartition(d, 4)[:5]
    rows.append(("k-NN query, 1 row of 16 against 256", lambda: prox.xn_knn_sq(addrs, [1, 256, 16, 5, 0], None),
                 numpy_knn))
    p, g, s = (rng.standard_normal(16).astype(np.float32) for _ in range(3))
    pa, ga, sa = p.ctypes.data, g.ctypes.data, s.ctypes.data

    def numpy_sgd():
        np.multiply(s, 0.9, out=s)
        np.add(s, g, out=s)
        np.subtract(p, 0.01 * s, out=p)
    rows.append(("SGD step, 16 values", lambda: cnn.x_cnn_sgd(pa, ga, sa, [16], [0.01, 0.9, 0.0]), numpy_sgd))
    print(peer_report())
    print(f"{'call':40s} {'deruzo ns':>10s} {'numpy ns':>10s} {'ratio':>6s}")
    for name, ours, peer in rows:
        a, b = per_call(ours), per_call(peer)
        print(f"{name:40s} {a * 1e9:10.0f} {b * 1e9:10.0f} {a / b:6.2f}")


if __name__ == "__main__":
    main()
