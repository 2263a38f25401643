"""What a bench that times a peer prints beside its figures: the load and the kernels that
threadpoolctl reports (OpenBLAS's core type shows whether its AVX-512 kernels run), and the
choice of those kernels.

A bench whose peer runs OpenBLAS calls pick_blas_kernels() at its start, before numpy loads:
OpenBLAS fixes its kernel set when it loads, and on a CPU it does not know it takes its SSE3
(Prescott) kernels, far from its best on a host with AVX2 or AVX-512. The kernel sets the CPU
can run are then timed in child processes, each on a float32 and a float64 GEMM, and
OPENBLAS_CORETYPE is set to the fastest over both, for the bench and the processes it starts.
The probes run on one thread: other work on a busy host disturbs that timing least, and the
kernel sets share one threading layer, so their order holds at the bench's thread count.

A bench that times two libraries in one process calls settle() before each timed run: each
library's worker threads keep polling for a while after its last call, OpenBLAS's for about
0.1 s, ours for 2 ms, and a run timed at once shares the cores with them.
"""
import json
import os
import subprocess
import sys
import time

# Longer than any library's polling after its last call (OpenBLAS's workers take about
# 0.1 s to fall asleep here).
SETTLE_S = 0.25


def settle() -> None:
    """Waits until the worker threads of the last library called have fallen asleep."""
    time.sleep(SETTLE_S)


# Carries a choice made by pick_blas_kernels to a restarted bench and to child processes.
CHOSEN = "DERUZO_BENCH_BLAS_CHOICE"
_AVX512 = frozenset({"avx512f", "avx512cd", "avx512bw", "avx512dq", "avx512vl"})
# OpenBLAS core types worth timing, with the CPU flags that each one's kernels need.
CANDIDATES = {
    "Prescott": frozenset({"pni"}),
    "Sandybridge": frozenset({"avx"}),
    "Haswell": frozenset({"avx2", "fma"}),
    "Zen": frozenset({"avx2", "fma"}),
    "SkylakeX": _AVX512,
    "Cooperlake": _AVX512 | {"avx512_bf16"},
    "SapphireRapids": _AVX512 | {"avx512_bf16", "avx512_fp16", "amx_tile", "amx_bf16"},
}
GEMM_N = 512

# Run in a child: the kernel set OpenBLAS runs, and with a size, the float32 and float64 GEMM
# rates (best of at least three products and 0.2 s, after one untimed).
_PROBE = r"""
import json, sys, time
import numpy as np
from threadpoolctl import threadpool_info
arch = next((d.get("architecture") for d in threadpool_info() if d.get("internal_api") == "openblas"), None)
res = {"arch": arch}
for n in map(int, sys.argv[1:]):
    for dt in ("float32", "float64"):
        a = np.random.default_rng(0).standard_normal((n, n)).astype(dt)
        b = a.T.copy()
        a @ b
        best, spent, runs = float("inf"), 0.0, 0
        while runs < 3 or spent < 0.2:
            t0 = time.perf_counter()
            a @ b
            t = time.perf_counter() - t0
            best, spent, runs = min(best, t), spent + t, runs + 1
        res[dt] = 2.0 * n ** 3 / best / 1e9
print(json.dumps(res))
"""


def _probe(core, *sizes):
    env = {k: v for k, v in os.environ.items() if k != "OPENBLAS_CORETYPE"}
    if core:
        env["OPENBLAS_CORETYPE"] = core
    if sizes:
        env["OPENBLAS_NUM_THREADS"] = "1"
    try:
        run = subprocess.run([sys.executable, "-c", _PROBE, *map(str, sizes)], env=env,
                             capture_output=True, text=True, timeout=300)
    except subprocess.TimeoutExpired:
        return None
    # A kernel set that this CPU or OpenBLAS build cannot run fails or exits at load.
    lines = run.stdout.split("\n")
    return json.loads(lines[-2]) if run.returncode == 0 and len(lines) > 1 else None


def _cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            return frozenset(next(l for l in f if l.startswith("flags")).split(":", 1)[1].split())
    except (OSError, StopIteration):
        return frozenset()


def _choose():
    """The core type to set (None to leave OpenBLAS alone) and the line that says why."""
    pinned = os.environ.get("OPENBLAS_CORETYPE")
    if pinned is not None:
        return None, (f"OpenBLAS kernels: pinned by OPENBLAS_CORETYPE={pinned} in the environment, "
                      "kept (run with env -u OPENBLAS_CORETYPE to let the bench pick)")
    default = _probe(None)
    if not default or not default["arch"]:
        return None, "OpenBLAS kernels: numpy runs no OpenBLAS here"
    if default["arch"] != "Prescott":
        return None, f"OpenBLAS kernels: {default['arch']}, OpenBLAS's own choice for this CPU"
    flags = _cpu_flags()
    runnable = [core for core, needs in CANDIDATES.items() if needs <= flags]
    rates = {}
    # Two rounds, the second in reverse order, each candidate keeping its better rates: a
    # burst of other work on the host then rarely decides the choice.
    for core in runnable + runnable[::-1]:
        got = _probe(core, GEMM_N)
        # A name this OpenBLAS maps to another kernel set is that set, timed under its own name.
        if got and got["arch"] == core:
            old = rates.get(core, (0.0, 0.0))
            rates[core] = (max(old[0], got["float32"]), max(old[1], got["float64"]))
    if len(rates) < 2:
        return None, "OpenBLAS kernels: Prescott, the only kernel set that runs on this CPU"
    top = [max(r[i] for r in rates.values()) for i in (0, 1)]
    score = {c: top[0] / r[0] + top[1] / r[1] for c, r in rates.items()}
    # Within timing noise of the best, the earlier (more common) kernel set, so the choice is steady.
    best = next(c for c in rates if score[c] <= 1.03 * min(score.values()))
    table = ", ".join(f"{c} {r[0]:.0f}/{r[1]:.0f}" for c, r in rates.items())
    return best, (f"OpenBLAS kernels: OPENBLAS_CORETYPE={best}, the fastest float32 and float64 GEMM "
                  f"({GEMM_N}^3, one thread) in place of the Prescott kernels that OpenBLAS takes on this CPU; "
                  f"GFLOP/s float32/float64: {table}")


def _carried():
    """The core type and line of a choice this process inherits, or None."""
    carried = os.environ.get(CHOSEN, "").split("\t", 1)
    ok = len(carried) == 2 and os.environ.get("OPENBLAS_CORETYPE") == carried[0]
    return carried if ok else None


def pick_blas_kernels() -> None:
    """Sets OPENBLAS_CORETYPE to the fastest kernel set where OpenBLAS does not know the CPU,
    and prints the choice. Keeps a core type set in the environment. Call it before numpy is
    imported; when numpy has loaded already, the bench restarts itself with the choice."""
    carried = _carried()
    if carried:
        line = carried[1]
    else:
        core, line = _choose()
        if core:
            os.environ["OPENBLAS_CORETYPE"] = core
            os.environ[CHOSEN] = f"{core}\t{line}"
            if "numpy" in sys.modules:
                sys.stdout.flush()
                sys.stderr.flush()
                os.execv(sys.executable, [sys.executable, *sys.orig_argv[1:]])
    print(line, flush=True)


# glibc serves a block above its mmap threshold with fresh pages and unmaps it on free, and
# raises the threshold only to the size of the mapped blocks it has freed, so a process whose
# tensors outgrow that history faults in every page of each one, every step, from then on.
# Which it lands in depends on the order of its first allocations: three epochs of PyTorch's
# CNN of bench/convnet_epoch.py took 3.8-5.1 s a run with 10.5 million page faults in one
# process, and 1.3-1.5 s in another, the same code. Fixed thresholds (MALLOC_MMAP_THRESHOLD_
# and MALLOC_TRIM_THRESHOLD_, the tuning a PyTorch user is told of) keep such blocks in the
# heap: 1.4-1.7 s in every process, with 66 thousand page faults.
_STEADY_HEAP = False


def steady_heap() -> None:
    """Fixes glibc's mmap threshold at its largest (32 MiB) and its trim threshold at 1 GiB for
    this process, ours and the peer's allocations alike. Call it after pick_blas_kernels (a
    restart would drop it) and before the peer allocates."""
    global _STEADY_HEAP
    import ctypes
    libc = ctypes.CDLL(None)
    m_trim_threshold, m_mmap_threshold = -1, -3
    if libc.mallopt(m_mmap_threshold, 32 << 20) != 1 or libc.mallopt(m_trim_threshold, 1 << 30) != 1:
        raise RuntimeError("mallopt refused the heap's thresholds")
    _STEADY_HEAP = True


# A peer whose own threads are OpenMP's (PyTorch, faiss) and which calls OpenBLAS from them, or
# between its parallel regions, runs two pools at once: OpenBLAS's workers spin after each call
# while the peer's threads want the same cores. Here faiss's IVF-Flat search took 0.29 s with
# OpenBLAS on one thread against 0.75 s on all, and PyTorch's small-batch CNN epoch (on the
# steady heap) 1.35-1.39 s against 10.8-12.1 s. A peer at its best runs the split of the two
# pools that suits it.
def blas_threads(n):
    """A context in which the BLAS libraries that threadpoolctl finds run n threads (n = 0: as
    loaded)."""
    import contextlib
    from threadpoolctl import threadpool_limits
    return threadpool_limits(n, user_api="blas") if n else contextlib.nullcontext()


def best_time(fn, reps):
    """The least time of reps calls of fn, each after settle()."""
    t = float("inf")
    for _ in range(reps):
        settle()
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return t


def warm(fn):
    """fn's result from the second of two back-to-back calls made after settle(): its library's
    threads and its pages warm from the first, the other library's threads asleep."""
    settle()
    fn()
    return fn()


def warm_time(fn, reps):
    """The least time of reps calls of fn, each timed as warm() makes it."""
    def timed():
        t0 = time.perf_counter()
        fn()
        return time.perf_counter() - t0
    return min(warm(timed) for _ in range(reps))


def fastest_split(fn, splits, own=None, reps=2):
    """The split of (own threads, BLAS threads) under which fn runs fastest, each timed as the
    best of reps runs after settle(): returns ((own, blas), seconds). own(n) sets the peer's own
    thread count (torch.set_num_threads, faiss.omp_set_num_threads); 0 in a split leaves that
    pool as it is. The peer is left on the fastest split's own thread count."""
    best = None
    for split in splits:
        if own and split[0]:
            own(split[0])
        with blas_threads(split[1]):
            t = best_time(fn, reps)
        if best is None or t < best[1]:
            best = (split, t)
    if own and best[0][0]:
        own(best[0][0])
    return best


def split_text(split):
    """How a bench prints a split that fastest_split chose."""
    own, blas = split
    return f"own threads {own or 'as set'}, BLAS threads {blas or 'as loaded'}"


def peer_report() -> str:
    from threadpoolctl import threadpool_info
    load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    libs = "; ".join(f"{d.get('internal_api')} {d.get('version')} {d.get('architecture')} threads={d.get('num_threads')}"
                     for d in threadpool_info())
    picked = _carried() is not None
    pinned = [v for v in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
              if v in os.environ and not (picked and v == "OPENBLAS_CORETYPE")]
    note = f"\nthe peer is pinned by {' and '.join(pinned)}: run with env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE" if pinned else ""
    chosen = f"\nOPENBLAS_CORETYPE={os.environ['OPENBLAS_CORETYPE']}: set by the bench, the fastest kernel set here" if picked else ""
    heap = "\nheap: glibc's thresholds fixed (steady_heap)" if _STEADY_HEAP else ""
    return f"uptime: {load}\nthreadpoolctl: {libs or 'none'}{note}{chosen}{heap}"


# A process that keeps one core busy, as another user's job would.
_SPIN = "import os, sys\nos.sched_setaffinity(0, {int(sys.argv[1])})\nwhile True:\n    pass\n"


class BusyCores:
    """N spinning processes, each pinned to one of the last N cores this process may run on.
    They start stopped: busy() lets them spin, quiet() stops them again (SIGSTOP), so a bench
    alternates quiet and busy runs without paying for process starts. Ends them on exit."""

    def __init__(self, n):
        import signal
        self._stop, self._cont = signal.SIGSTOP, signal.SIGCONT
        cores = sorted(os.sched_getaffinity(0))
        if not 0 <= n < len(cores):
            raise ValueError(f"--busy {n}: this process may run on {len(cores)} cores")
        self.cores = cores[len(cores) - n:]
        self._procs = [subprocess.Popen([sys.executable, "-c", _SPIN, str(c)]) for c in self.cores]
        self.quiet()

    def busy(self):
        for p in self._procs:
            p.send_signal(self._cont)

    def quiet(self):
        for p in self._procs:
            p.send_signal(self._stop)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in self._procs:
            p.kill()
            p.wait()
