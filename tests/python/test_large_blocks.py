"""Large aligned blocks go back to the system when freed: threads that take and free blocks of
2 MiB and more in rounds leave no more resident than before the rounds and the kept caps (a
heap would keep them all, arena by arena, on huge pages), and calls whose blocks come and go
in rounds of threads under a 64 MiB kept cap keep their one-thread bits. The sanitizer build
keeps large blocks on its own heap, so none of this runs there."""
import os
import subprocess
import sys

import pytest

from placement import SANITIZER

PRELUDE = r"""
import ctypes, os, threading
import deruzo_factorize
lib = ctypes.CDLL(os.path.join(os.path.dirname(deruzo_factorize.__file__), "libderuzo_runtime.so"))
alloc = lib._ZN6deruzo7runtime13alloc_alignedEmm
alloc.restype, alloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t, ctypes.c_size_t]
free = lib._ZN6deruzo7runtime12free_alignedEPv
free.argtypes = [ctypes.c_void_p]
kept = lib._ZN6deruzo7runtime16kept_total_bytesEv
kept.restype = ctypes.c_size_t
def field(path, key):
    for line in open(path):
        if line.startswith(key + ":"):
            return int(line.split()[1]) << 10
def resident():
    return field("/proc/self/status", "VmRSS")
def huge():
    return field("/proc/self/smaps_rollup", "AnonHugePages")
def rounds(work, counts=(8, 16, 24, 8)):
    for n in counts:
        start = threading.Barrier(n)
        def run(t):
            start.wait()
            work(t)
        threads = [threading.Thread(target=run, args=(t,)) for t in range(n)]
        for t in threads: t.start()
        for t in threads: t.join()
"""

BLOCKS = PRELUDE + r"""
MIB = 1 << 20
# Sizes under glibc's largest mmap threshold (32 MiB), where a heap serves blocks once
# a freed mapping has raised the threshold; one block at a time per thread, each touched
# whole, with small and odd alignments.
sizes = [2 * MIB, 3 * MIB + 4096, 6 * MIB, 10 * MIB, 17 * MIB, 30 * MIB]
def work(t):
    for i in range(12):
        p = alloc(sizes[(t + i) % len(sizes)], (4, 64, 4096)[i % 3])
        ctypes.memset(p, t + 1, sizes[(t + i) % len(sizes)])
        free(p)
base, base_huge = resident(), huge()
rounds(work)
print(base, resident(), base_huge, huge(), field("/proc/self/status", "VmHWM"), kept())
"""

CALLS = PRELUDE + r"""
import numpy as np
import deruzo_kernels, deruzo_models
rng = np.random.default_rng(11)
D, K, T = 256, 16, 4
sizes = [1024, 2048, 3072, 4096]
data = {s: [rng.standard_normal(shape).astype(np.float32) for shape in ((s, D), (D, s), (s,), (s, T))]
        for s in sizes}
def calls(s):
    x, b, y, dual = data[s]
    outs = {"gemm": np.empty((s, s), np.float32), "krr": np.empty((s, T), np.float32),
            "comp": np.empty((K, D), np.float32), "mean": np.empty(D, np.float32),
            "ev": np.empty(K, np.float32), "ratio": np.empty(K, np.float32), "sv": np.empty(K, np.float32),
            "proj": np.empty((s, K), np.float32), "ridge": np.empty(D, np.float32)}
    a = lambda name: outs[name].ctypes.data
    deruzo_factorize.x_decomp_gemm(x.ctypes.data, b.ctypes.data, a("gemm"), [s, D, s, 0, 0])
    deruzo_kernels.kernel_ridge_predict([x.ctypes.data, dual.ctypes.data, x.ctypes.data, a("krr")],
                                        [s, D, T, 2, 3, 0.5, 1.0, None, None, s])
    deruzo_models.pca_fit(x.ctypes.data, a("comp"), a("mean"), a("ev"), a("ratio"), a("sv"), [s, D, K])
    deruzo_models.pca_transform(x.ctypes.data, a("mean"), a("comp"), a("proj"), [s, D, K])
    deruzo_models.ridge_fit(x.ctypes.data, y.ctypes.data, a("ridge"), [s, D, 0.5])
    return {name: v.view(np.uint32).copy() for name, v in outs.items()}
want = {s: calls(s) for s in sizes}
same = []
def work(t):
    for i in range(len(sizes)):
        s = sizes[(t + i) % len(sizes)]
        got = calls(s)
        same.append(all(np.array_equal(got[k], want[s][k]) for k in got))
rounds(work)
print(int(all(same)), len(same))
"""

MIB = 1 << 20


def child(code, **env):
    full = dict(os.environ)
    full.pop("DERUZO_KEPT_MIB", None)
    full.update(env)
    out = subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-2000:]
    return [int(v) for v in out.stdout.split()]


pytestmark = pytest.mark.skipif(SANITIZER, reason="the sanitizer build keeps large blocks on its heap")


def test_freed_large_blocks_leave_the_process():
    base, idle, base_huge, idle_huge, peak, kept = child(BLOCKS, DERUZO_KEPT_MIB="64")
    # Up to 24 threads held a block of up to 30 MiB at once. What stays is the threads' kept
    # blocks within the 64 MiB cap, as many freed blocks again kept for reuse, and the
    # threads' own bookkeeping (a few MiB).
    assert peak - base >= 30 * MIB
    assert kept <= 64 * MIB
    assert idle - base < kept + 64 * MIB + 16 * MIB, (base, idle, peak, kept)
    assert idle_huge - base_huge <= kept + 64 * MIB, (base_huge, idle_huge, kept)


def test_rounds_of_large_calls_keep_their_bits():
    assert child(CALLS, DERUZO_KEPT_MIB="64") == [1, 4 * (8 + 16 + 24 + 8)]
