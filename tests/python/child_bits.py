"""Runs a case of a test module in child processes, one per worker count, each started with
DERUZO_CPU_THREADS = 1, 3 or unset in its environment (so loops that size themselves once,
at load, see it too), and optionally one more held to three CPUs. A case is a module-level function of no arguments returning bytes."""
import ctypes
import hashlib
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
WORKER_COUNTS = ("1", "3", None)


class Run:
    """What one child saw: the digest of the case's bytes, the pool tasks its calls ran and
    the one-worker scopes they entered."""

    def __init__(self, line):
        digest, tasks, scopes = line.split()
        self.digest, self.tasks, self.scopes = digest, int(tasks), int(scopes)

    def __repr__(self):
        return f"Run({self.digest}, tasks={self.tasks}, scopes={self.scopes})"


def runs(module, case, pinned=False):
    """{worker count: Run} of module.case() in one child per worker count; with `pinned`, one
    more child (key "pinned"), worker count unset, held to three CPUs before it loads a module."""
    found = {}
    for w in WORKER_COUNTS + (("pinned",) if pinned else ()):
        env = dict(os.environ)
        env.pop("DERUZO_CPU_THREADS", None)
        if w not in (None, "pinned"):
            env["DERUZO_CPU_THREADS"] = w
        env["PYTHONPATH"] = os.pathsep.join(p for p in (HERE, env.get("PYTHONPATH")) if p)
        code = f"import child_bits; child_bits.child({module!r}, {case!r})"
        if w == "pinned":
            code = "import os; os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:3]); " + code
        p = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=600)
        assert p.returncode == 0, p.stderr[-2000:]
        found[w] = Run(p.stdout.strip().splitlines()[-1])
    return found


def _runtime():
    import deruzo_models
    lib = ctypes.CDLL(os.path.join(os.path.dirname(deruzo_models.__file__), "libderuzo_runtime.so"))
    for name in ("deruzo_runtime_pool_tasks", "deruzo_runtime_scopes_entered"):
        getattr(lib, name).restype = ctypes.c_int64
    return lib


def child(module, case):
    mod = __import__(module)
    fn = getattr(mod, case)
    lib = _runtime()
    t0, s0 = lib.deruzo_runtime_pool_tasks(), lib.deruzo_runtime_scopes_entered()
    data = fn()
    t1, s1 = lib.deruzo_runtime_pool_tasks(), lib.deruzo_runtime_scopes_entered()
    print(hashlib.sha256(data).hexdigest()[:24], t1 - t0, s1 - s0, flush=True)
