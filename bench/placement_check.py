"""What a call pays for listing its buffers and asking whether they meet: small calls, where
the check is the largest share of the time, timed per call beside numpy doing the same small
job where numpy has one.

Calls (buffers apart, built from the argument fuzzer's tables with small sizes): an element
op of 16 values (x_cnn_add; numpy.add with out=), a 4x4x4 product (x_cnn_gemm; numpy.matmul
with out=), a one-row dense layer (x_cnn_linear_forward), a k-NN query of one row against 256
rows of 16 features (xn_knn_sq, k = 5), one SGD step of 16 values (x_cnn_sgd), one Adam step
of 37 values (optimizer_step), a one-row RMS norm (rms_norm_forward), a gather of 16 float64
values (gather_f64) and one Mamba-3 decode step (the fuzzer's small model).
Run once per build to compare builds:
  env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH=<build>/python /usr/bin/python3 bench/placement_check.py
"""
import os
import sys
import time
import zlib

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
from peer_report import peer_report  # noqa: E402

import fuzzrun  # noqa: E402
from fuzzlib import Addr, Bool, Built, Code, Const, Float, Int, Seq, Size  # noqa: E402

REPS = 100_000


def per_call(fn, reps=REPS):
    best = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        for _ in range(reps):
            fn()
        best = min(best, (time.perf_counter() - t0) / reps)
    return best


def table_call(module_name, entry_name, sizes=None):
    """A call of a fuzz-table entry with its buffers apart and filled as the fuzzer fills
    them, built once: returns a function that makes the call (the arrays are kept alive)."""
    table = fuzzrun.load_table(module_name)
    module = __import__(table.MODULE)
    entry = next(e for e in table.ENTRIES if e.key == entry_name)
    s = dict(entry.sizes)
    s.update(sizes or {})
    if entry.setup is not None:
        entry.setup(module)
    keep = []

    def value(desc, path):
        if isinstance(desc, Addr):
            n = max(fuzzrun.count_of(desc.count, s) or 0, 1)
            a = np.zeros(n, fuzzrun.DTYPES[desc.dtype])
            rng = np.random.default_rng(zlib.crc32(f"{entry_name}:{path}".encode()))
            fuzzrun.fill_buffer(np, a, desc, s, rng)
            keep.append(a)
            return a.ctypes.data
        if isinstance(desc, Size):
            return s[desc.name]
        if isinstance(desc, (Int, Float, Bool, Const)):
            return desc.value
        if isinstance(desc, Code):
            return desc.values[0]
        if isinstance(desc, Built):
            return desc.make(module, s)
        if isinstance(desc, Seq):
            items = [value(it, path + (k,)) for k, it in enumerate(desc.items)]
            return tuple(items) if desc.kind == "tuple" else items
        raise TypeError(f"unknown description {desc!r}")

    args = [value(a, (k,)) for k, a in enumerate(entry.args)]
    fn = getattr(module, entry.name)
    fn(*args)  # a refusal here is a broken bench, not a figure

    def call():
        return fn(*args)
    call.keep = keep
    return call


def main():
    rng = np.random.default_rng(1)
    x, y, out = (rng.standard_normal(16).astype(np.float32) for _ in range(3))
    a4, b4, c4 = (rng.standard_normal((4, 4)).astype(np.float32) for _ in range(3))
    p, g, s = (rng.standard_normal(16).astype(np.float32) for _ in range(3))
    ref = rng.standard_normal((256, 16)).astype(np.float32)
    q = rng.standard_normal((1, 16)).astype(np.float32)
    t16 = rng.standard_normal(64)
    idx = rng.integers(0, 64, 16)
    g16 = np.empty(16)

    def numpy_sgd():
        np.multiply(s, 0.9, out=s)
        np.add(s, g, out=s)
        np.subtract(p, 0.01 * s, out=p)

    def numpy_knn():
        d = ((ref - q) ** 2).sum(axis=1)
        return np.argpartition(d, 4)[:5]

    rows = [
        ("element op, 16 values", table_call("deruzo_convnet", "x_cnn_add", {"n": 16}),
         lambda: np.add(x, y, out=out)),
        ("GEMM 4x4x4", table_call("deruzo_convnet", "x_cnn_gemm", {"M": 4, "NN": 4, "K": 4}),
         lambda: np.matmul(a4, b4, out=c4)),
        ("dense layer, one row", table_call("deruzo_convnet", "x_cnn_linear_forward", {"rows": 1}), None),
        ("k-NN query, 1 row of 16 against 256",
         table_call("deruzo_proximity", "xn_knn_sq", {"n": 1, "m": 256, "d": 16, "k": 5}), numpy_knn),
        ("SGD step, 16 values", table_call("deruzo_convnet", "x_cnn_sgd", {"n": 16}), numpy_sgd),
        ("optimizer step, 37 values", table_call("deruzo_seqmodel", "optimizer_step"), None),
        ("RMS norm, one row", table_call("deruzo_trainer", "rms_norm_forward", {"m": 1}), None),
        ("gather of 16 float64", table_call("deruzo_treeinfer", "gather_f64", {"n_table": 64, "n": 16}),
         lambda: np.take(t16, idx, out=g16)),
        ("Mamba-3 decode step", table_call("deruzo_statespace", "mamba3_decode_step"), None),
    ]
    print(peer_report())
    print(f"{'call':40s} {'deruzo ns':>10s} {'numpy ns':>10s} {'ratio':>6s}")
    for name, ours, peer in rows:
        a = per_call(ours)
        if peer is None:
            print(f"{name:40s} {a * 1e9:10.0f} {'-':>10s} {'-':>6s}")
        else:
            b = per_call(peer)
            print(f"{name:40s} {a * 1e9:10.0f} {b * 1e9:10.0f} {a / b:6.2f}")


if __name__ == "__main__":
    main()
