"""The storage threads keep between calls is counted once per process: GEMM-bound calls of
three modules from many threads together keep no more than the one cap (DERUZO_KEPT_MIB
lowers it), and the products keep their bits whatever the cap leaves."""
import os
import subprocess
import sys

import pytest

CHILD = r"""
import ctypes, os, sys, threading
import numpy as np
import deruzo_convnet, deruzo_factorize, deruzo_trainer
lib = ctypes.CDLL(os.path.join(os.path.dirname(deruzo_convnet.__file__), "libderuzo_runtime.so"))
total = lib._ZN6deruzo7runtime16kept_total_bytesEv
total.restype = ctypes.c_size_t
cap = lib._ZN6deruzo7runtime14kept_cap_bytesEv
cap.restype = ctypes.c_size_t
m = n = k = 384
rng = np.random.default_rng(5)
a = rng.standard_normal((m, k)).astype(np.float32)
b = rng.standard_normal((k, n)).astype(np.float32)
bt = np.ascontiguousarray(b.T)
def calls(c):
    deruzo_convnet.x_cnn_gemm(a.ctypes.data, b.ctypes.data, c[0].ctypes.data, [m, n, k, 0])
    deruzo_factorize.x_decomp_gemm(a.ctypes.data, b.ctypes.data, c[1].ctypes.data, [m, k, n, 0, 0])
    deruzo_trainer.neural_gemm(a.ctypes.data, bt.ctypes.data, c[2].ctypes.data, [m, n, k, 0])
want = [np.zeros((m, n), np.float32) for _ in range(3)]
calls(want)
most = 0
outs = [[np.zeros((m, n), np.float32) for _ in range(3)] for _ in range(16)]
start = threading.Barrier(16)
def worker(t):
    global most
    start.wait()
    for _ in range(3):
        calls(outs[t])
        most = max(most, total())
threads = [threading.Thread(target=worker, args=(t,)) for t in range(16)]
for t in threads: t.start()
for t in threads: t.join()
same = all(np.array_equal(o[i].view(np.uint32), want[i].view(np.uint32)) for o in outs for i in range(3))
print(cap(), most, total(), int(same))
"""


@pytest.mark.parametrize("mib", [None, "24"])
def test_three_modules_keep_within_one_cap(mib):
    env = dict(os.environ)
    env.pop("DERUZO_KEPT_MIB", None)
    if mib is not None:
        env["DERUZO_KEPT_MIB"] = mib
    out = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    cap, most, after, same = (int(v) for v in out.stdout.split())
    assert cap == (1 << 30 if mib is None else int(mib) << 20)
    assert most <= cap and after <= cap
    assert most > 0
    assert same == 1
