"""Placements of a call's buffers: every output over every input, at any worker count.

For each entry of a module's fuzz table (tests/python/fuzz_tables/<module>.py) that writes
a caller buffer, every output (an Addr with out=True) is laid over every input (an Addr
without it): at the input's start, an odd number of elements in (1021 where the input is
that long, else an odd middle), and inside it. Each placement, and the call with every
buffer apart, runs in a child process at DERUZO_CPU_THREADS=1, 3 and unset (and, outside
the sanitizer build, unset in a child pinned to three CPUs, for the loops sized by the
physical core count, which ignore the variable); the child
prints a digest of every buffer's bytes, the result and the exception text after each
call. Placements whose digests differ between worker counts, and children that die, are
findings.

Each module may have tables tests/python/placement_tables/<module>.py (and
<module>__<part>.py) with
    SIZES = {entry name: {size name: value}}   # sizes large enough to split into tasks
    SKIP = {entry name: {(output path, input path): why}}

    python3 tests/python/placement.py --module deruzo_x [--entry NAME ...] [--jobs 8]
"""
import argparse
import glob
import hashlib
import importlib.util
import os
import subprocess
import sys
import zlib
from concurrent.futures import ThreadPoolExecutor, as_completed

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import fuzzrun  # noqa: E402
from fuzzlib import Addr, Bool, Built, Code, Const, Float, Int, Seq, Size  # noqa: E402

TABLES = os.path.join(HERE, "placement_tables")
ITEMSIZE = fuzzrun.ITEMSIZE
GUARD = 64
GUARD_BYTE = 0xA5
# How the children run: DERUZO_CPU_THREADS=1, 3, unset; PINNED: unset, on three CPUs.
PINNED = "pinned to 3 CPUs"
SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")
WORKERS = ("1", "3", None) if SANITIZER else ("1", "3", None, PINNED)
CHILD_SECONDS = 180


def placement_table(module):
    """SIZES and SKIP of a module, merged over its table files."""
    sizes, skip = {}, {}
    for path in sorted(glob.glob(os.path.join(TABLES, module + ".py")) +
                       glob.glob(os.path.join(TABLES, module + "__*.py"))):
        found = importlib.util.spec_from_file_location("placement_" + os.path.basename(path)[:-3], path)
        mod = importlib.util.module_from_spec(found)
        found.loader.exec_module(mod)
        if getattr(mod, "MODULE", module) != module:
            continue
        sizes.update(getattr(mod, "SIZES", {}))
        for name, pairs in getattr(mod, "SKIP", {}).items():
            skip.setdefault(name, {}).update(pairs)
    return sizes, skip


def trusted(d):
    """An input whose contents the entry trusts unchecked (a shape, an index table that the
    caller vouches for: the fuzz tables fill those with fixed values): an output over it can
    send the call anywhere, so it has no placement."""
    return d.fill.startswith("values:")


def addr_paths(entry):
    """(outputs, inputs): the paths of the Addr leaves that an entry writes and reads (the
    inputs it trusts unchecked left out)."""
    outs, ins = [], []
    for p, d in fuzzrun.leaves(entry):
        if isinstance(d, Addr):
            if d.out:
                outs.append(p)
            elif not trusted(d):
                ins.append(p)
    return outs, ins


def writing_entries(module):
    table = fuzzrun.load_table(module)
    return [e for e in table.ENTRIES if addr_paths(e)[0]]


def entry_sizes(entry, sizes_table):
    s = dict(entry.sizes)
    s.update(sizes_table.get(entry.name, {}))
    return s


def byte_counts(entry, sizes):
    out = {}
    for p, d in fuzzrun.leaves(entry):
        if isinstance(d, Addr):
            c = fuzzrun.count_of(d.count, sizes)
            out[p] = max(c or 0, 0) * ITEMSIZE[d.dtype]
    return out


def placements(entry, sizes, skip):
    """(output path, input path, byte offset of the output in the input, label) of every
    placement of the entry, the call with its buffers apart first (None, None, 0)."""
    leaf = dict(fuzzrun.leaves(entry))
    nbytes = byte_counts(entry, sizes)
    outs, ins = addr_paths(entry)
    found = [(None, None, 0, "apart")]
    for o in outs:
        for i in ins:
            if (o, i) in skip or nbytes[o] == 0 or nbytes[i] == 0:
                continue
            a = max(ITEMSIZE[leaf[o].dtype], ITEMSIZE[leaf[i].dtype])
            offsets = [(0, "start")]
            odd = 1021 * a
            if odd >= nbytes[i]:
                odd = ((nbytes[i] // (2 * a)) | 1) * a
            if odd < nbytes[i]:
                offsets.append((odd, "odd"))
            if nbytes[o] < nbytes[i]:
                inside = max(((nbytes[i] - nbytes[o]) // 2) // a * a, a)
                if inside + nbytes[o] <= nbytes[i]:
                    offsets.append((inside, "inside"))
            seen = set()
            for off, label in offsets:
                if off not in seen:
                    seen.add(off)
                    found.append((o, i, off, label))
    return found


# ---- the child -----------------------------------------------------------------------------

def fill(np, view, desc, sizes, token):
    rng = np.random.default_rng(token)
    fuzzrun.fill_buffer(np, view, desc, sizes, rng)


def call_placed(np, module, entry, sizes, placement):
    """Runs one call with its buffers laid out as `placement` says; returns the digest."""
    out_path, in_path, offset, _ = placement
    leaf = dict(fuzzrun.leaves(entry))
    nbytes = byte_counts(entry, sizes)
    keep = []          # every raw block of the call, digested after it
    views = {}

    def block(n):
        raw = np.full(GUARD + n + GUARD, GUARD_BYTE, np.uint8)
        keep.append(raw)
        return raw

    if out_path is not None:
        arena = block(max(nbytes[in_path], offset + nbytes[out_path]))
        views[in_path] = (arena, GUARD, nbytes[in_path])
        views[out_path] = (arena, GUARD + offset, nbytes[out_path])
    order = [p for p in nbytes if p not in views]
    for p in order:
        views[p] = (block(nbytes[p]), GUARD, nbytes[p])
    # The output's contents first, the input's over it: the input is what the caller holds.
    fill_order = order + ([out_path, in_path] if out_path is not None else [])
    for p in fill_order:
        raw, at, n = views[p]
        d = leaf[p]
        view = raw[at:at + n].view(fuzzrun.DTYPES[d.dtype])
        fill(np, view, d, sizes, zlib.crc32(f"{entry.name}:{p}".encode()))

    def value(desc, path):
        if isinstance(desc, Addr):
            raw, at, n = views[path]
            return raw.ctypes.data + at
        if isinstance(desc, Size):
            return sizes[desc.name]
        if isinstance(desc, (Int, Float, Bool, Const)):
            return desc.value
        if isinstance(desc, Code):
            return desc.values[0]
        if isinstance(desc, Built):
            return desc.make(module, sizes)
        if isinstance(desc, Seq):
            items = [value(it, path + (k,)) for k, it in enumerate(desc.items)]
            return tuple(items) if desc.kind == "tuple" else items
        raise TypeError(f"unknown description {desc!r}")

    args = [value(a, (k,)) for k, a in enumerate(entry.args)]
    h = hashlib.sha256()
    try:
        r = getattr(module, entry.name)(*args)
        h.update(b"R" + plain(r).encode())
    except Exception as exc:  # a refusal is a result too
        h.update(b"E" + f"{type(exc).__name__}: {exc}".encode())
    for raw in keep:
        h.update(raw.tobytes())
    return h.hexdigest()[:24]


def plain(r):
    """A printable form of a result that is the same in every process."""
    if isinstance(r, (int, float, str, bytes, bool)) or r is None:
        return repr(r)
    if isinstance(r, (list, tuple)):
        return "[" + ",".join(plain(x) for x in r) + "]"
    if isinstance(r, dict):
        return "{" + ",".join(f"{plain(k)}:{plain(v)}" for k, v in r.items()) + "}"
    return type(r).__name__


def child_main(module_name, entry_name, pin=False):
    if pin:
        # Before any module is loaded: the physical core count is read once, from the mask.
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:3])
    import numpy as np
    table = fuzzrun.load_table(module_name)
    module = __import__(table.MODULE)
    entry = next(e for e in table.ENTRIES if e.name == entry_name)
    sizes_table, skip = placement_table(module_name)
    sizes = entry_sizes(entry, sizes_table)
    if entry.setup is not None:
        entry.setup(module)
    for k, p in enumerate(placements(entry, sizes, skip.get(entry.name, {}))):
        print(f"S {k}", flush=True)
        print(f"P {k} {call_placed(np, module, entry, sizes, p)}", flush=True)
    print("D", flush=True)


# ---- the parent ----------------------------------------------------------------------------

def run_child(module_name, entry_name, threads):
    env = dict(os.environ)
    env.pop("DERUZO_CPU_THREADS", None)
    if threads not in (None, PINNED):
        env["DERUZO_CPU_THREADS"] = threads
    argv = [sys.executable, os.path.abspath(__file__), "--child", module_name, entry_name]
    if threads == PINNED:
        argv.append("--pin")
    try:
        p = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=CHILD_SECONDS)
        out, err, rc = p.stdout, p.stderr, p.returncode
    except subprocess.TimeoutExpired as exc:
        out = exc.stdout.decode() if isinstance(exc.stdout, bytes) else (exc.stdout or "")
        err, rc = "timed out", "timeout"
    digests, started = {}, None
    done = False
    for line in out.splitlines():
        parts = line.split()
        if parts[:1] == ["S"]:
            started = int(parts[1])
        elif parts[:1] == ["P"]:
            digests[int(parts[1])] = parts[2]
        elif parts[:1] == ["D"]:
            done = True
    crash = None
    if not done or rc != 0:
        crash = (started, rc, err[-3000:])
    return digests, crash


def describe(entry, sizes, skip, k):
    o, i, off, label = placements(entry, sizes, skip)[k]
    if o is None:
        return "buffers apart"
    return f"output {list(o)} over input {list(i)} at byte {off} ({label})"


def check_entry(module_name, entry_name, workers=WORKERS):
    """Findings (texts) of one entry: digests that differ between worker counts, and crashes."""
    table = fuzzrun.load_table(module_name)
    entry = next(e for e in table.ENTRIES if e.name == entry_name)
    sizes_table, skip = placement_table(module_name)
    sizes = entry_sizes(entry, sizes_table)
    skip = skip.get(entry.name, {})
    runs = {w: run_child(module_name, entry_name, w) for w in workers}
    findings = []
    for w, (_, crash) in runs.items():
        if crash is not None:
            k, rc, err = crash
            where = describe(entry, sizes, skip, k) if k is not None else "before any call"
            sanitizer = [line for line in err.splitlines() if any(m in line for m in fuzzrun.SANITIZER_MARKS)]
            findings.append(f"{entry_name}: {where}: child {label(w)} ended with {rc}"
                            f" {sanitizer[:2] if sanitizer else err[-400:]!r}")
    count = len(placements(entry, sizes, skip))
    for k in range(count):
        got = {w: d.get(k) for w, (d, _) in runs.items()}
        if any(v is None for v in got.values()):
            continue
        if len(set(got.values())) > 1:
            findings.append(f"{entry_name}: {describe(entry, sizes, skip, k)}: bits differ between worker counts "
                            + ", ".join(f"{label(w)}: {v}" for w, v in got.items()))
    return findings


def label(w):
    return w if w == PINNED else f"DERUZO_CPU_THREADS={w or 'unset'}"


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", nargs=2)
    ap.add_argument("--pin", action="store_true")
    ap.add_argument("--module")
    ap.add_argument("--entry", action="append")
    ap.add_argument("--jobs", type=int, default=8)
    a = ap.parse_args(argv)
    if a.child:
        child_main(*a.child, pin=a.pin)
        return 0
    modules = [a.module] if a.module else fuzzrun.table_modules()
    jobs = [(m, e.name) for m in modules for e in writing_entries(m) if not a.entry or e.name in a.entry]
    bad = 0
    with ThreadPoolExecutor(a.jobs) as pool:
        futures = {pool.submit(check_entry, m, name): m for m, name in jobs}
        for done in as_completed(futures):
            findings = done.result()
            for f in findings:
                print(f"{futures[done]}: {f}", flush=True)
            bad += bool(findings)
    print(f"{len(jobs) - bad} passed, {bad} failed")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
