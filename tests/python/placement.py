"""Placements of a call's buffers: every output over every input and over every other
output, at any worker count, with the checks that make a wrong placement rule show.

For each entry of a module's fuzz table (tests/python/fuzz_tables/<module>.py) that writes
a caller buffer, the buffers are laid over each other: every output (an Addr with
out=True) over every input (an Addr without it) at the input's start, an odd number of
elements in (1021 where the input is that long, else an odd middle) and inside it; every
input an odd number of elements into every output and inside it (a vector the call reads
lying in the rows it writes); every output over every other output, the same three ways
each way round. Each placement, and the call with every buffer apart first, runs in a
child process at DERUZO_CPU_THREADS=1, 3, 4 and unset (and, outside the sanitizer build,
unset in a child pinned to three CPUs, for the loops sized by the physical core count,
which ignore the variable). Findings, each tagged with its check:

  [crash]  a child that dies or hangs;
  [bits]   a placement whose buffers, result or refusal differ between worker counts;
  [guard]  a changed guard byte (GUARD bytes of 0xA5 before and after every block);
  [scope]  the call with its buffers apart entering the one-worker scope, in any child;
  [tasks]  the call with its buffers apart running fewer than two tasks on the worker
           pool at DERUZO_CPU_THREADS=4 (a child of its own): its sizes do not exercise the
           placement rule, unless the entry is named in ORDERED, SMALL or UNSPLIT with the
           loop that runs on the calling thread; and one named ORDERED or UNSPLIT running two
           or more besides the block tasks of its large copies, at the table's sizes and,
           once, at its LARGE sizes (where those copies must split); and a SMALL entry whose
           loop does not split at the size its row names (its SPLITS sizes at it) or splits
           just below it (at the table's sizes it may do either);
  [keeps]  a placement named in KEEPS entering the one-worker scope in any child, or running
           fewer than two pool tasks at DERUZO_CPU_THREADS=4 (an ORDERED or SMALL entry: the
           scope alone): it must keep its workers; and an entry whose apart call lists a lane,
           a row lane or a read-first input that some placement shows, with no KEEPS row
           among those placements;
  [list]   under DERUZO_PLACEMENT_TRACE=1 (the default child), the call with its buffers
           apart giving no placement verdict, or one whose lists miss a buffer of the fuzz
           table: every buffer must be listed from its own address with at least the
           table's byte count, and every output as written.

  [digest] (the release build) a placement whose one-worker result differs from its line in
           the digest table (placement_digests.txt); the finding names the placement.

The runtime's test counters (libderuzo_runtime.so beside the modules) count the pool's
tasks, those of them that fault in or copy a large block (block tasks), and the outermost
one-worker scopes entered, process-wide; the child reads them around each call.

Each module may have tables tests/python/placement_tables/<module>.py (and
<module>__<part>.py), each entry named by its fuzz-table key (its name, or "<name>.<row>"
for a further row of one entry), with
    SIZES = {entry name: {size name: value}}   # sizes large enough to split into tasks
    SKIP = {entry name: {(output path, other path): why}}
    ORDERED = {entry name: (loop and its file, why its order is the result's)}
    SMALL = {entry name: (loop on the span runner and its file, the size it splits from)}
    SPLITS = {SMALL entry name: ({size name: value at that size}, {... just below it})}
    UNSPLIT = {entry name: loop and its file}   # a loop that never splits: no size
    LARGE = {ORDERED, SMALL or UNSPLIT entry name: {size name: value}}   # a copy past 2 MiB
    KEEPS = {entry name: {(laid path, base path, label): why}}   # placements keeping their workers
    PLACES = {entry name: {(laid path, base path, label): byte offset, or sizes -> byte offset}}
        # placements of the entry's own, after the generated ones (a byte between elements)

    python3 tests/python/placement.py --module deruzo_x [--entry NAME ...] [--jobs 8]
"""
import argparse
import ctypes
import glob
import hashlib
import importlib.util
import itertools
import os
import re
import select
import subprocess
import sys
import tempfile
import time
import zlib
from concurrent.futures import ThreadPoolExecutor, as_completed
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import fuzzrun  # noqa: E402
from fuzzlib import Addr, Bool, Built, Code, Const, Float, Int, Seq, Size  # noqa: E402

TABLES = os.path.join(HERE, "placement_tables")
ITEMSIZE = fuzzrun.ITEMSIZE
GUARD = 64
GUARD_BYTE = 0xA5
ALIGN = 64
# The one-worker digest of every placement of every entry, a line an entry (module, entry, the
# digest over its placements, then each placement's own), checked in the release build.
DIGESTS = os.path.join(HERE, "placement_digests.txt")
ONE = "1"
# The digest of a placement whose child died before it ended.
CRASHED = "crashed"
# How the children run: DERUZO_CPU_THREADS=1, 3, unset; PINNED: unset, on three CPUs.
PINNED = "pinned to 3 CPUs"
SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")
# TASKS: the child whose pool tasks are counted, at a worker count that does not hang on the
# host's cores, so that whether an entry splits is the same on every machine.
TASKS = "4"
WORKERS = ("1", "3", TASKS, None) if SANITIZER else ("1", "3", TASKS, None, PINNED)
# The child whose lists are checked: the default worker count.
DEFAULT = None
# A child that prints nothing for this long hangs: before its first call (imports, setup)
# and between the lines of its calls (generous: shared, loaded machines, the sanitizer build).
STARTUP_SECONDS = 300
CALL_SECONDS = 60
ODD_ELEMENTS = 1021
CALL_MARK = "placement-call"
CALL_END = "placement-call-end"
RUNTIME_LIBRARY = "libderuzo_runtime.so"


# ---- tables --------------------------------------------------------------------------------

def table_files(module):
    """(path, loaded table) of each of a module's table files."""
    found = []
    for path in sorted(glob.glob(os.path.join(TABLES, module + ".py")) +
                       glob.glob(os.path.join(TABLES, module + "__*.py"))):
        spec = importlib.util.spec_from_file_location("placement_" + os.path.basename(path)[:-3], path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        if getattr(mod, "MODULE", module) == module:
            found.append((path, mod))
    return found


def tables(module):
    """SIZES, SKIP, ORDERED, SMALL, SPLITS, UNSPLIT, LARGE, UNREAD, KEEPS and PLACES of a
    module, merged over its table files; SERIAL: the ORDERED, SMALL and UNSPLIT rows together."""
    merged = {"SIZES": {}, "SKIP": {}, "ORDERED": {}, "SMALL": {}, "UNSPLIT": {}, "SPLITS": {}, "LARGE": {},
              "UNREAD": {}, "KEEPS": {}, "PLACES": {}}
    for _, mod in table_files(module):
        merged["SIZES"].update(getattr(mod, "SIZES", {}))
        merged["LARGE"].update(getattr(mod, "LARGE", {}))
        merged["SPLITS"].update(getattr(mod, "SPLITS", {}))
        for kind in SERIAL_KINDS:
            merged[kind].update(getattr(mod, kind, {}))
        for name, pairs in getattr(mod, "SKIP", {}).items():
            merged["SKIP"].setdefault(name, {}).update(pairs)
        for name, paths in getattr(mod, "UNREAD", {}).items():
            merged["UNREAD"].setdefault(name, {}).update(paths)
        for kind in ("KEEPS", "PLACES"):
            for name, laid in getattr(mod, kind, {}).items():
                merged[kind].setdefault(name, {}).update(laid)
    merged["SERIAL"] = {**merged["ORDERED"], **merged["SMALL"], **merged["UNSPLIT"]}
    return merged


# The rows of entries whose loops stay on the calling thread, by why: the order of the items
# defines the result (ORDERED); the items are independent and the loop is on the span
# runner, which keeps it on the calling thread below the size the row names (SMALL); or the
# loop never splits, at any size, until a measurement says where splitting pays (UNSPLIT).
SERIAL_KINDS = ("ORDERED", "SMALL", "UNSPLIT")
ROOT = os.path.dirname(os.path.dirname(HERE))
SOURCE_FILE = re.compile(r"\bsrc/[\w./-]+\.(?:cpp|hpp|h)\b")
SMALL_SIZE = re.compile(r"[1-9][0-9]* [a-z]")
# The placement index of the one call at an ORDERED or SMALL entry's LARGE sizes (its buffers
# apart, in the child at four workers): past the size where a copied buffer takes the large,
# parallel path, whose block tasks are not the loop's.
LARGE_CALL = -1
LARGE_BYTES = 2 << 20
# The placement indices of a SMALL entry's two calls at its SPLITS sizes (buffers apart, in
# the child at four workers): at the size its row names, where the span runner splits the
# loop, and just below it, where it keeps the loop on the calling thread.
SPLIT_AT = -2
SPLIT_BELOW = -3


def serial_row_findings(name, kind, row, writing):
    """What is wrong with one ORDERED, SMALL or UNSPLIT row: (the loop, naming its source
    file, and why its order is the result's, or the size from which the span runner splits
    it), or for UNSPLIT the loop and its file alone, of an entry among `writing`, the
    module's entries that write a caller buffer."""
    found = []
    if name not in writing:
        found.append(f"{kind} names {name}, which is no entry of the module that writes a caller buffer")
    if kind == "UNSPLIT":
        if not (isinstance(row, str) and row.strip()):
            return found + [f"UNSPLIT row {name} is not the loop and its file alone (it never splits: no size)"]
        row = (row, "")
    elif not (isinstance(row, tuple) and len(row) == 2 and all(isinstance(x, str) and x.strip() for x in row)):
        return found + [f"{kind} row {name} is not (the loop and its file, "
                        f"{'the size' if kind == 'SMALL' else 'why'})"]
    loop, second = row
    files = SOURCE_FILE.findall(loop)
    if not files:
        found.append(f"{kind} row {name} names no source file of its loop")
    for f in files:
        if not os.path.isfile(os.path.join(ROOT, f)):
            found.append(f"{kind} row {name} names {f}, which does not exist")
    if kind == "SMALL" and not SMALL_SIZE.match(second):
        found.append(f"SMALL row {name} names no size (a count, then what it counts): {second!r}")
    return found


def splits_row_findings(name, row, sizes):
    """What is wrong with one SPLITS row: ({size name: value} at the size its SMALL row names,
    the same just below it), each naming sizes of the entry (`sizes`, its table's)."""
    if not (isinstance(row, tuple) and len(row) == 2 and all(isinstance(s, dict) and s for s in row)):
        return [f"SPLITS row {name} is not (the sizes at its SMALL size, the sizes just below it)"]
    found = []
    for which, s in zip(("at", "below"), row):
        unknown = sorted(k for k in s if k not in sizes)
        if unknown or not all(isinstance(v, int) and v > 0 for v in s.values()):
            found.append(f"SPLITS row {name}: the sizes {which} its size, {s}, are not positive sizes of the entry")
    return found


def serial_findings(module):
    """What is wrong with a module's ORDERED, SMALL and UNSPLIT rows, file by file: a row that
    names no loop in an existing file, a SMALL row with no size or no SPLITS sizes, an
    UNSPLIT row with more than its loop, an entry in two kinds, a SERIAL table, SPLITS sizes
    for an entry that is not SMALL, or LARGE sizes for an entry of none of the kinds."""
    entries = {e.key: e for e in writing_entries(module)} if module in fuzzrun.table_modules() else {}
    writing = set(entries)
    found, kinds = [], {}
    for path, mod in table_files(module):
        where = os.path.basename(path)
        if hasattr(mod, "SERIAL"):
            found.append(f"{where}: SERIAL rows are ORDERED (the order defines the result), SMALL (on the span "
                         f"runner, below its size) or UNSPLIT (never split)")
        for kind in SERIAL_KINDS:
            for name, row in getattr(mod, kind, {}).items():
                found += [f"{where}: {text}" for text in serial_row_findings(name, kind, row, writing)]
                kinds.setdefault(name, set()).add(kind)
    found += [f"{module}: {name} is {' and '.join(sorted(k))}" for name, k in sorted(kinds.items()) if len(k) > 1]
    splits = {}
    for path, mod in table_files(module):
        for name, row in getattr(mod, "SPLITS", {}).items():
            splits[name] = row
            if "SMALL" not in kinds.get(name, ()):
                found.append(f"{os.path.basename(path)}: SPLITS names {name}, which is not SMALL")
            elif name in entries:
                found += [f"{os.path.basename(path)}: {text}"
                          for text in splits_row_findings(name, row, entries[name].sizes)]
        for name in getattr(mod, "LARGE", {}):
            if name not in kinds:
                found.append(f"{os.path.basename(path)}: LARGE names {name}, which is not ORDERED, SMALL or UNSPLIT")
    found += [f"{module}: SMALL row {name} has no SPLITS sizes (at its size and just below it)"
              for name, k in sorted(kinds.items()) if "SMALL" in k and name not in splits]
    return found


def keeps_findings(module):
    """What is wrong with a module's KEEPS reasons: one naming a source file that does not
    exist (a reason names the record or the call that makes the placement keep its workers:
    a footprint record and its maker, or the call.reads_first() of a binding, with its file)."""
    found = []
    for path, mod in table_files(module):
        for name, laid in getattr(mod, "KEEPS", {}).items():
            for key, why in laid.items():
                for f in SOURCE_FILE.findall(why):
                    if not os.path.isfile(os.path.join(ROOT, f)):
                        found.append(f"{os.path.basename(path)}: the KEEPS reason of {name} {key} names {f}, "
                                     f"which does not exist")
    return found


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
    s.update(sizes_table.get(entry.key, {}))
    return s


def byte_counts(entry, sizes):
    out = {}
    for p, d in fuzzrun.leaves(entry):
        if isinstance(d, Addr):
            c = fuzzrun.count_of(d.count, sizes)
            out[p] = max(c or 0, 0) * ITEMSIZE[d.dtype]
    return out


# ---- placements ----------------------------------------------------------------------------

def offsets_in(laid_bytes, base_bytes, step, labels):
    """Byte offsets of a buffer of `laid_bytes` laid into one of `base_bytes`, aligned to
    `step`: at its start, an odd number of steps in (1021, or an odd middle of a short
    base), and inside it (centred, when the laid buffer is the shorter)."""
    found = []
    if "start" in labels:
        found.append((0, "start"))
    if "odd" in labels:
        odd = ODD_ELEMENTS * step
        if odd >= base_bytes:
            odd = ((base_bytes // (2 * step)) | 1) * step
        if odd < base_bytes:
            found.append((odd, "odd"))
    if "inside" in labels and laid_bytes < base_bytes:
        inside = max(((base_bytes - laid_bytes) // 2) // step * step, step)
        if inside + laid_bytes <= base_bytes:
            found.append((inside, "inside"))
    return found


def placements(entry, sizes, skip, own=None):
    """(laid path, base path, byte offset of the laid buffer's start in the base, label) of
    every placement of the entry, the call with its buffers apart first (None, None, 0).

    The laid buffer comes first: outputs over inputs, then inputs into outputs, then outputs
    over outputs, then the entry's own placements `own` ({(laid path, base path, label):
    byte offset, or a function of the sizes giving it}). A pair in `skip` (output path, other
    path) has no placement either way round; placements that lay two buffers the same way
    are kept once."""
    leaf = dict(fuzzrun.leaves(entry))
    nbytes = byte_counts(entry, sizes)
    outs, ins = addr_paths(entry)
    found = [(None, None, 0, "apart")]
    seen = set()

    def skipped(a, b):
        return (a, b) in skip or (b, a) in skip or nbytes[a] == 0 or nbytes[b] == 0

    def place(laid, base, off, label):
        # One geometry, however it is named: the two starts' distance, by pair.
        key = (laid, base, off) if laid < base else (base, laid, -off)
        if key not in seen:
            seen.add(key)
            found.append((laid, base, off, label))

    def lay(laid, base, labels):
        step = max(ITEMSIZE[leaf[laid].dtype], ITEMSIZE[leaf[base].dtype])
        for off, label in offsets_in(nbytes[laid], nbytes[base], step, labels):
            place(laid, base, off, label)

    for o in outs:
        for i in ins:
            if not skipped(o, i):
                lay(o, i, ("start", "odd", "inside"))
    # An input laid into an output at the output's start is the output over the input.
    for o in outs:
        for i in ins:
            if not skipped(o, i):
                lay(i, o, ("odd", "inside"))
    for a, b in itertools.combinations(outs, 2):
        if not skipped(a, b):
            lay(a, b, ("start", "odd", "inside"))
            lay(b, a, ("odd", "inside"))
    for (laid, base, label), off in (own or {}).items():
        if not skipped(laid, base):
            place(laid, base, off(sizes) if callable(off) else off, label)
    return found


def entry_placements(entry, sizes, t):
    """placements() of an entry with the module's tables `t` (its SKIP and PLACES rows)."""
    return placements(entry, sizes, t["SKIP"].get(entry.key, {}), t["PLACES"].get(entry.key, {}))


def argument_name(path):
    return "argument " + "".join(f"[{k}]" for k in path)


def buffer_name(entry, path):
    d = dict(fuzzrun.leaves(entry))[path]
    role = "output" if d.out else "input"
    return f"{role} {argument_name(path)} ({d.dtype} x {d.count})"


def describe_placement(entry, p):
    laid, base, off, label = p
    if laid is None:
        return "buffers apart"
    return f"{buffer_name(entry, laid)} laid {off} bytes into {buffer_name(entry, base)} ({label})"


# ---- the child -----------------------------------------------------------------------------

def fill(np, view, desc, sizes, token):
    rng = np.random.default_rng(token)
    fuzzrun.fill_buffer(np, view, desc, sizes, rng)


def runtime_counters(module):
    """(pool tasks, scopes entered, block tasks) readers of the runtime's test counters, or
    None when the runtime library beside the module has none. Block tasks are the pool tasks
    of large blocks' first touch and parallel byte copies, which any call may take around its
    loops: a loop's own tasks are the pool tasks less those."""
    path = os.path.join(os.path.dirname(os.path.abspath(module.__file__)), RUNTIME_LIBRARY)
    try:
        lib = ctypes.CDLL(path)
        found = lib.deruzo_runtime_pool_tasks, lib.deruzo_runtime_scopes_entered, lib.deruzo_runtime_block_tasks
    except (OSError, AttributeError):
        return None
    for f in found:
        f.restype, f.argtypes = ctypes.c_int64, []
    return found


def path_text(path):
    return ".".join(str(k) for k in path)


def text_path(text):
    return tuple(int(k) for k in text.split("."))


def call_placed(np, module, entry, sizes, placement, k=0, counters=None, cache=None):
    """Runs one call with its buffers laid out as `placement` says and prints its record
    (the buffers' addresses, the counters' steps, damaged guards); returns the digest.
    `cache` (a dict kept over the calls of one entry at one set of sizes) keeps each
    buffer's contents, so that later calls copy them rather than draw them again."""
    cache = {} if cache is None else cache
    laid_path, base_path, offset, _ = placement
    leaf = dict(fuzzrun.leaves(entry))
    if "bytes" not in cache:
        cache["bytes"] = byte_counts(entry, sizes)
    nbytes = cache["bytes"]
    contents = cache.setdefault("contents", {})
    blocks = []        # (raw block, payload bytes, paths in it): digested and guard-checked
    views = {}

    def block(n, paths):
        # Every payload starts at the same alignment in every process, so that no digest
        # rides on where the allocator put a block.
        spare = np.full(GUARD + n + GUARD + ALIGN, GUARD_BYTE, np.uint8)
        skip = -(spare.ctypes.data + GUARD) % ALIGN
        raw = spare[skip:skip + GUARD + n + GUARD]
        blocks.append((raw, n, paths))
        return raw

    if laid_path is not None:
        arena = block(max(nbytes[base_path], offset + nbytes[laid_path]), (base_path, laid_path))
        views[base_path] = (arena, GUARD, nbytes[base_path])
        views[laid_path] = (arena, GUARD + offset, nbytes[laid_path])
    order = [p for p in nbytes if p not in views]
    for p in order:
        views[p] = (block(nbytes[p], (p,)), GUARD, nbytes[p])
    # Outputs' contents first, an input's over them: the input is what the caller holds.
    pair = [] if laid_path is None else sorted([base_path, laid_path], key=lambda p: not leaf[p].out)
    for p in order + pair:
        raw, at, n = views[p]
        if p not in contents:
            d = leaf[p]
            fill(np, raw[at:at + n].view(fuzzrun.DTYPES[d.dtype]), d, sizes, zlib.crc32(f"{entry.key}:{p}".encode()))
            contents[p] = raw[at:at + n].copy()
        else:
            raw[at:at + n] = contents[p]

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
            items = [value(it, path + (j,)) for j, it in enumerate(desc.items)]
            return tuple(items) if desc.kind == "tuple" else items
        raise TypeError(f"unknown description {desc!r}")

    args = [value(a, (j,)) for j, a in enumerate(entry.args)]
    for p, (raw, at, n) in views.items():
        print(f"A {k} {path_text(p)} {raw.ctypes.data + at:#x} {n}", flush=True)
    # Counters and the trace mark go last before the call: made arguments may call entries.
    print(f"{CALL_MARK} {k}", file=sys.stderr, flush=True)
    before = [f() for f in counters] if counters else None
    h = hashlib.sha256()
    try:
        r = getattr(module, entry.name)(*args)
        h.update(b"R" + plain(r).encode())
        outcome = "returned"
    except Exception as exc:  # a refusal is a result too
        h.update(b"E" + f"{type(exc).__name__}: {exc}".encode())
        outcome = f"raised {type(exc).__name__}"
    if counters:
        after = [f() for f in counters]
        print(f"T {k} {' '.join(str(a - b) for a, b in zip(after, before))}", flush=True)
    print(f"R {k} {outcome}", flush=True)
    print(f"{CALL_END} {k}", file=sys.stderr, flush=True)
    for raw, n, paths in blocks:
        for where, guard in (("before", raw[:GUARD]), ("after", raw[GUARD + n:])):
            if (guard != GUARD_BYTE).any():
                print(f"G {k} {where} {','.join(path_text(p) for p in paths)}", flush=True)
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


def child_main(module_name, entry_name, pin=False, large=False, splits=False):
    if pin:
        # Before any module is loaded: the physical core count is read once, from the mask.
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:3])
    import numpy as np
    table = fuzzrun.load_table(module_name)
    module = __import__(table.MODULE)
    counters = runtime_counters(module)
    entry = next(e for e in table.ENTRIES if e.key == entry_name)
    t = tables(module_name)
    sizes = entry_sizes(entry, t["SIZES"])
    if entry.setup is not None:
        entry.setup(module)
    cache = {}
    for k, p in enumerate(entry_placements(entry, sizes, t)):
        print(f"S {k}", flush=True)
        print(f"P {k} {call_placed(np, module, entry, sizes, p, k, counters, cache)}", flush=True)
    if large:
        big = {**sizes, **tables(module_name)["LARGE"][entry.key]}
        print(f"S {LARGE_CALL}", flush=True)
        print(f"P {LARGE_CALL} {call_placed(np, module, entry, big, (None, None, 0, 'apart'), LARGE_CALL, counters)}",
              flush=True)
    if splits:
        for k, at in zip((SPLIT_AT, SPLIT_BELOW), tables(module_name)["SPLITS"][entry.key]):
            print(f"S {k}", flush=True)
            print(f"P {k} {call_placed(np, module, entry, {**sizes, **at}, (None, None, 0, 'apart'), k, counters)}",
                  flush=True)
    print("D", flush=True)


# ---- the parent ----------------------------------------------------------------------------

@dataclass
class ChildRun:
    digests: dict = field(default_factory=dict)      # placement -> digest
    counts: dict = field(default_factory=dict)       # placement -> (pool tasks, scopes entered)
    block: dict = field(default_factory=dict)        # placement -> the block tasks among its pool tasks
    guards: dict = field(default_factory=dict)       # placement -> [(before|after, paths)]
    outcomes: dict = field(default_factory=dict)     # placement -> "returned" | "raised <class>"
    buffers: dict = field(default_factory=dict)      # placement -> {path: (address, bytes)}
    listed: dict = field(default_factory=dict)       # placement -> [(address, bytes, use, lane)]
    verdicts: dict = field(default_factory=dict)     # placement -> verdicts traced
    crash: tuple = None                              # (placement started, return code, stderr)


def parse_trace(err):
    """({placement: [(address, bytes, use, lane)]}, {placement: verdicts}, the other lines)
    of a traced child's stderr: the lines between each call's marks."""
    listed, verdicts, other = {}, {}, []
    k = None
    for line in err.splitlines():
        parts = line.split()
        if parts[:1] == [CALL_MARK] and len(parts) == 2:
            k = int(parts[1])
            listed.setdefault(k, [])
            verdicts.setdefault(k, 0)
        elif parts[:1] == [CALL_END]:
            k = None
        elif parts[:1] == ["placement"] and len(parts) == 3 and parts[1] == "end":
            if k is not None:
                verdicts[k] += 1
        elif parts[:1] == ["placement"] and len(parts) == 5:
            if k is not None:
                listed[k].append((int(parts[1], 16), int(parts[2]), parts[3], int(parts[4])))
        else:
            other.append(line)
    return listed, verdicts, other


def parse_child(out, err, rc):
    run = ChildRun()
    started, done = None, False
    for line in out.splitlines():
        parts = line.split()
        tag = parts[:1]
        if tag == ["S"]:
            started = int(parts[1])
        elif tag == ["P"]:
            run.digests[int(parts[1])] = parts[2]
        elif tag == ["T"]:
            run.counts[int(parts[1])] = (int(parts[2]), int(parts[3]))
            if len(parts) > 4:
                run.block[int(parts[1])] = int(parts[4])
        elif tag == ["G"]:
            run.guards.setdefault(int(parts[1]), []).append((parts[2], [text_path(t) for t in parts[3].split(",")]))
        elif tag == ["R"]:
            run.outcomes[int(parts[1])] = " ".join(parts[2:])
        elif tag == ["A"]:
            run.buffers.setdefault(int(parts[1]), {})[text_path(parts[2])] = (int(parts[3], 16), int(parts[4]))
        elif tag == ["D"]:
            done = True
    run.listed, run.verdicts, other = parse_trace(err)
    if not done or rc != 0:
        run.crash = (started, rc, "\n".join(other)[-3000:])
    return run


def run_child(module_name, entry_name, threads):
    env = dict(os.environ)
    env.pop("DERUZO_CPU_THREADS", None)
    env.pop("DERUZO_PLACEMENT_TRACE", None)
    if threads not in (None, PINNED):
        env["DERUZO_CPU_THREADS"] = threads
    if threads == DEFAULT:
        env["DERUZO_PLACEMENT_TRACE"] = "1"
    argv = [sys.executable, "-u", os.path.abspath(__file__), "--child", module_name, entry_name]
    if threads == PINNED:
        argv.append("--pin")
    if threads == TASKS and entry_name in tables(module_name)["LARGE"]:
        argv.append("--large")
    if threads == TASKS and entry_name in tables(module_name)["SMALL"] and entry_name in tables(module_name)["SPLITS"]:
        argv.append("--splits")
    # The trace can be long: stderr goes to a file, stdout is read as it comes, and a child
    # that prints nothing for CALL_SECONDS (one call that hangs) is ended.
    with tempfile.TemporaryFile("w+", errors="replace") as err_file:
        p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=err_file, text=True)
        out, rc = [], None
        last = time.monotonic()
        limit = STARTUP_SECONDS
        while True:
            ready, _, _ = select.select([p.stdout], [], [], 1.0)
            if ready:
                line = p.stdout.readline()
                if not line:
                    break
                out.append(line)
                last, limit = time.monotonic(), CALL_SECONDS
            elif time.monotonic() - last > limit:
                p.kill()
                rc = "a hang: no call ended within %d s" % limit
                break
        out.append(p.stdout.read())    # lines read ahead into the reader's buffer
        p.stdout.close()
        code = p.wait()
        rc = code if rc is None else rc
        err_file.seek(0)
        err = err_file.read()
    return parse_child("".join(out), err, rc)


def listed_extent(listed, address, nbytes):
    """How many bytes from `address` on the listed ranges cover without a gap, the first
    of them starting at `address` (a buffer may be listed in pieces, as an optimizer lists
    the two halves of its moments), counted up to `nbytes`."""
    end = address
    for a, b, _, _ in sorted((r for r in listed if address <= r[0] < address + nbytes), key=lambda r: r[0]):
        if a > end:
            break
        end = max(end, a + b)
    return min(end - address, nbytes)


def declared_placements(entry, laid, buffers, listed):
    """{(laid path, base path, "start"): why} of the entry's placements that its listing says
    keep their workers: an output laid exactly over another buffer listed from its address as
    a lane of the same step and length (an element loop's or a row loop's), or an output over
    an input listed as read whole first. `buffers`: the apart call's {path: (address, bytes)};
    `listed`: its records (address, bytes, use, lane)."""
    own = {path: [(b, use, lane) for a, b, use, lane in listed if a == address]
           for path, (address, nbytes) in buffers.items() if nbytes}
    outs = {p for p, d in fuzzrun.leaves(entry) if isinstance(d, Addr) and d.out}
    starts = {frozenset((lp, bp)): (lp, bp) for lp, bp, _, where in laid if lp is not None and where == "start"}
    found = {}
    for w in sorted(outs & set(own)):
        for other, records in own.items():
            pair = starts.get(frozenset((w, other)))
            if other == w or pair is None:
                continue
            lanes = {(b, lane) for b, use, lane in own[w] if use == "w" and lane}
            for b, use, lane in records:
                if (b, lane) in lanes and use in ("r", "w"):
                    found[pair + ("start",)] = f"lanes of {lane} bytes, laid exactly over each other"
                elif use == "f" and pair + ("start",) not in found:
                    found[pair + ("start",)] = f"{buffer_name(entry, other)} read whole first"
    return found


def list_findings(entry, buffers, listed, verdicts, unread=None, refused=False):
    """[list] findings of one call: no verdict at all, or a buffer of the fuzz table that no
    verdict lists from its own address on, with at least its byte count (in pieces without a
    gap; the table's count is an upper bound only where it says its counts are), or an output
    listed as read only. `unread`: paths (argument paths) the call never reads or writes at
    these values, each with why; `refused`: the call refused, which may come before any read."""
    if not verdicts:
        return [] if refused else ["no placement verdict at all"]
    unread = unread or {}
    leaf = dict(fuzzrun.leaves(entry))
    exact = getattr(entry, "exact_counts", True)
    missing, short, read_only = [], [], []
    for path, (address, nbytes) in buffers.items():
        if nbytes == 0 or path in unread:
            continue
        name = buffer_name(entry, path)
        if not any(a == address for a, _, _, _ in listed):
            missing.append(f"{name}, {nbytes} bytes")
            continue
        covered = listed_extent(listed, address, nbytes)
        if exact and covered < nbytes:
            short.append(f"{name} with {covered} bytes of its {nbytes}")
        here = [use for a, b, use, _ in listed if address <= a < address + max(covered, 1)]
        if leaf[path].out and all(use in ("r", "f") for use in here):
            read_only.append(name)
    found = []
    for what, names in (("not listed", missing), ("listed short", short), ("listed as read only", read_only)):
        if names:
            found.append(f"{what}: " + "; ".join(names))
    return found


@dataclass
class EntryReport:
    findings: list
    tasks_apart: int = None     # pool tasks of the apart call at DERUZO_CPU_THREADS=4
    digests: list = None        # the one-worker child's digest of each placement, in order


# ---- the digest table ----------------------------------------------------------------------

def entry_digest(digests):
    return hashlib.sha256(",".join(digests).encode()).hexdigest()[:16]


def short(d):
    return d[:8]


def read_digests(path=DIGESTS):
    """{(module, entry): (digest over the placements, [each placement's short digest])}."""
    table = {}
    if not os.path.exists(path):
        return table
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            module, entry, whole, *each = line.split()
            table[(module, entry)] = (whole, each)
    return table


def digest_line(module, entry, digests):
    return " ".join([module, entry, entry_digest(digests)] + [short(d) for d in digests])


def digest_findings(entry, laid, digests, kept):
    """[digest] findings of one entry: its one-worker digests against the table's line `kept`
    ((whole, [short digests]) or None), each placement that changed named."""
    if digests is None:
        return []
    if kept is None:
        return [f"{entry.key}: [digest] no line in {os.path.basename(DIGESTS)}: write the table"]
    whole, each = kept
    if entry_digest(digests) == whole:
        return []
    found = []
    if len(each) != len(digests):
        found.append(f"{entry.key}: [digest] {len(digests)} placements where the table holds {len(each)}")
    for k, d in enumerate(digests):
        if k < len(each) and short(d) != each[k]:
            found.append(f"{entry.key}: [digest] {describe_placement(entry, laid[k])}: the one-worker result "
                         f"changed ({each[k]} in the table, {short(d)} now)")
    if not found:
        found.append(f"{entry.key}: [digest] the digest over the placements changed")
    return found


def placements_of(module_name, entry_name):
    """(the entry, its placements at the placement tables' sizes)."""
    entry = next(e for e in fuzzrun.load_table(module_name).ENTRIES if e.key == entry_name)
    t = tables(module_name)
    return entry, entry_placements(entry, entry_sizes(entry, t["SIZES"]), t)


def table_findings(module_name, entry_name, report, kept):
    """[digest] findings of an entry's report against the table `kept` (read_digests())."""
    entry, laid = placements_of(module_name, entry_name)
    return digest_findings(entry, laid, report.digests, kept.get((module_name, entry_name)))


def write_digests(jobs, workers=8, path=DIGESTS):
    """Runs the one-worker child of every (module, entry) of `jobs` and rewrites the table's
    lines for them (the other lines kept); returns the entries whose line changed."""
    old = read_digests(path)
    lines = {}
    with ThreadPoolExecutor(workers) as pool:
        futures = {pool.submit(run_child, m, name, ONE): (m, name) for m, name in jobs}
        for done in as_completed(futures):
            m, name = futures[done]
            run = done.result()
            if run.crash is not None:
                print(f"{m}.{name}: the one-worker child ended with {run.crash[1]} at placement {run.crash[0]}",
                      flush=True)
            count = len(placements_of(m, name)[1])
            lines[(m, name)] = digest_line(m, name, [run.digests.get(k, CRASHED) for k in range(count)])
    changed = []
    merged = {}
    for key, (whole, each) in old.items():
        merged[key] = " ".join([key[0], key[1], whole] + each)
    for key, line in lines.items():
        if merged.get(key) != line:
            changed.append(key)
        merged[key] = line
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("# The one-worker digest of every placement the placement test runs: module, entry, the\n"
                "# digest over its placements, each placement's own. Rewritten by\n"
                "#   tests/python/placement.py --write-digests [--module M] [--entry E]\n"
                "# in a commit whose body names each entry whose line changed, and why.\n")
        for key in sorted(merged):
            f.write(merged[key] + "\n")
    os.replace(tmp, path)
    return sorted(changed)


def label(w):
    return w if w == PINNED else f"DERUZO_CPU_THREADS={w or 'unset'}"


def entry_report(module_name, entry_name, workers=WORKERS):
    table = fuzzrun.load_table(module_name)
    entry = next(e for e in table.ENTRIES if e.key == entry_name)
    t = tables(module_name)
    sizes = entry_sizes(entry, t["SIZES"])
    laid = entry_placements(entry, sizes, t)
    # The children are apart processes: run side by side, so a slow entry is not the suite's
    # tail three or four times over.
    with ThreadPoolExecutor(max_workers=len(workers)) as pool:
        futures = {w: pool.submit(run_child, module_name, entry_name, w) for w in workers}
        runs = {w: futures[w].result() for w in workers}
    report = judge(entry, sizes, laid, runs, t)
    one = runs.get(ONE)
    if one is not None and one.crash is None and len(one.digests) == len(laid):
        report.digests = [one.digests[k] for k in range(len(laid))]
    return report


def judge(entry, sizes, laid, runs, t):
    """The report of one entry from its children's runs ({worker setting: ChildRun}) over the
    placements `laid`, with the module's tables `t` (SERIAL and KEEPS read)."""
    entry_name = entry.key
    findings = []

    large = t.get("LARGE", {}).get(entry_name)
    small = t.get("SMALL", {}).get(entry_name)
    splits = t.get("SPLITS", {}).get(entry_name) if small is not None else None
    special = {LARGE_CALL: f"buffers apart at sizes {large}"}
    if splits is not None:
        special[SPLIT_AT] = f"buffers apart at sizes {splits[0]}, at the size SMALL names ({small[1]})"
        special[SPLIT_BELOW] = f"buffers apart at sizes {splits[1]}, just below the size SMALL names ({small[1]})"

    def finding(check, k, text):
        where = None if k is None else special[k] if k < 0 else describe_placement(entry, laid[k])
        findings.append(f"{entry_name}: [{check}] {where + ': ' if where else ''}{text}")

    for w, run in runs.items():
        if run.crash is not None:
            k, rc, err = run.crash
            sanitizer = [line for line in err.splitlines() if any(m in line for m in fuzzrun.SANITIZER_MARKS)]
            text = f"child {label(w)} ended with {rc} {sanitizer[:2] if sanitizer else err[-400:]!r}"
            if k is None:
                finding("crash", None, "before any call: " + text)
            else:
                finding("crash", k, text)
    for k in range(len(laid)):
        got = {w: run.digests.get(k) for w, run in runs.items()}
        if all(v is not None for v in got.values()) and len(set(got.values())) > 1:
            finding("bits", k, "bits differ between worker counts "
                    + ", ".join(f"{label(w)}: {v}" for w, v in got.items()))
        damaged = {}
        for w, run in runs.items():
            for where, paths in run.guards.get(k, []):
                damaged.setdefault((where, tuple(paths)), []).append(label(w))
        for (where, paths), ws in damaged.items():
            names = " and ".join(buffer_name(entry, p) for p in paths)
            kind = "the block holding " if len(paths) > 1 else ""
            finding("guard", k, f"guard bytes {where} {kind}{names} changed ({', '.join(ws)})")
    for w, run in runs.items():
        scopes = run.counts.get(0, (0, 0))[1]
        if scopes:
            finding("scope", 0, f"entered the one-worker scope {scopes} time(s) ({label(w)})")
    report = EntryReport(findings)
    counted = runs.get(TASKS)
    if counted is not None and 0 in counted.digests and 0 not in counted.counts:
        finding("tasks", 0, f"the runtime's task and scope counters could not be read ({RUNTIME_LIBRARY})")
    kind = next((k for k in SERIAL_KINDS if entry_name in t.get(k, {})), "SMALL")
    # ORDERED and UNSPLIT loops never split; a SMALL loop splits from its size on, which its
    # SPLITS calls pin both ways, so at the table's sizes and at LARGE sizes it may do either.
    stays = entry_name in t["SERIAL"] and entry_name not in t.get("SMALL", {})
    if counted is not None and 0 in counted.counts:
        report.tasks_apart = counted.counts[0][0]
        # A row names a loop: the block tasks of the call's large copies are not its tasks.
        own = report.tasks_apart - counted.block.get(0, 0)
        if report.tasks_apart < 2 and entry_name not in t["SERIAL"]:
            finding("tasks", 0, f"ran {report.tasks_apart} pool task(s) at {label(TASKS)}:"
                    f" it never split at sizes {sizes} (the call {counted.outcomes.get(0, 'did not end')})")
        elif own >= 2 and stays:
            finding("tasks", 0, f"ran {own} pool tasks at {label(TASKS)} besides block tasks, but {kind} names it"
                    f" as running on the calling thread: {t['SERIAL'][entry_name]}")
    if counted is not None and large is not None and counted.crash is None:
        if LARGE_CALL not in counted.counts:
            finding("tasks", LARGE_CALL, f"no call ran at {label(TASKS)}")
        else:
            tasks, scopes = counted.counts[LARGE_CALL]
            block = counted.block.get(LARGE_CALL, 0)
            if block < 2:
                finding("tasks", LARGE_CALL, f"ran {block} block task(s) at {label(TASKS)}: no copied buffer reaches"
                        f" {LARGE_BYTES} bytes (the call {counted.outcomes.get(LARGE_CALL, 'did not end')})")
            if scopes:
                finding("scope", LARGE_CALL, f"entered the one-worker scope {scopes} time(s) ({label(TASKS)})")
            if tasks - block >= 2 and stays:
                finding("tasks", LARGE_CALL, f"ran {tasks - block} pool tasks at {label(TASKS)} besides {block} block"
                        f" tasks, but {kind} names it as running on the calling thread: {t['SERIAL'][entry_name]}")
    if counted is not None and splits is not None and counted.crash is None:
        # The row's size is the span runner's: the loop splits at it and stays just below it.
        for k, split in ((SPLIT_AT, True), (SPLIT_BELOW, False)):
            if k not in counted.counts:
                finding("tasks", k, f"no call ran at {label(TASKS)}")
                continue
            tasks, scopes = counted.counts[k]
            own = tasks - counted.block.get(k, 0)
            if scopes:
                finding("scope", k, f"entered the one-worker scope {scopes} time(s) ({label(TASKS)})")
            if (own >= 2) != split:
                finding("tasks", k, f"ran {own} pool task(s) at {label(TASKS)} besides block tasks, where the span"
                        f" runner {'splits' if split else 'keeps on the calling thread'} the loop SMALL names"
                        f" (the call {counted.outcomes.get(k, 'did not end')}): {small[0]}")
    keeps = t["KEEPS"].get(entry_name, {})
    for k, (laid_path, base_path, _, where) in enumerate(laid):
        why = keeps.get((laid_path, base_path, where))
        if why is None:
            continue
        for w, run in runs.items():
            tasks, scopes = run.counts.get(k, (0, 0))
            if scopes:
                finding("keeps", k, f"entered the one-worker scope ({label(w)}), but it keeps its workers: {why}")
            elif w == TASKS and k in run.counts and tasks < 2 and entry_name not in t["SERIAL"]:
                finding("keeps", k, f"ran {tasks} pool task(s) at {label(w)}, but it keeps its workers: {why}")
    missing = set(keeps) - {(lp, bp, where) for lp, bp, _, where in laid}
    for m in sorted(missing, key=str):
        finding("keeps", None, f"the KEEPS placement {m} is not among the entry's placements")
    default = runs.get(DEFAULT)
    if default is not None and 0 in default.buffers and 0 in default.digests:
        refused = str(default.outcomes.get(0, "")).startswith("raised")
        declared = {} if refused else declared_placements(entry, laid, default.buffers[0], default.listed.get(0, []))
        if declared and not set(declared) & set(keeps):
            named = "; ".join(f"{describe_placement(entry, (a, b, 0, w))}: {why}"
                              for (a, b, w), why in sorted(declared.items(), key=str))
            finding("keeps", None, f"its listing keeps the workers of {named}, but KEEPS names none of these")
        for text in list_findings(entry, default.buffers[0], default.listed.get(0, []), default.verdicts.get(0, 0),
                                  t["UNREAD"].get(entry_name, {}), refused):
            finding("list", 0, text)
    return report


def check_entry(module_name, entry_name, workers=WORKERS):
    """Findings (texts) of one entry: crashes, bits that differ between worker counts,
    changed guard bytes, the apart call entering the scope, never splitting into tasks, and
    buffers its placement lists miss."""
    return entry_report(module_name, entry_name, workers).findings


CHECKS = ("crash", "bits", "guard", "scope", "tasks", "list", "keeps", "digest")


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", nargs=2)
    ap.add_argument("--pin", action="store_true")
    ap.add_argument("--large", action="store_true")
    ap.add_argument("--splits", action="store_true")
    ap.add_argument("--module", action="append")
    ap.add_argument("--entry", action="append")
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--write-digests", action="store_true",
                    help="rewrite the digest table's lines of the entries chosen, and say which changed")
    ap.add_argument("--digest-table", default=DIGESTS, help="the digest table to write or check against")
    a = ap.parse_args(argv)
    if a.child:
        child_main(*a.child, pin=a.pin, large=a.large, splits=a.splits)
        return 0
    modules = a.module or fuzzrun.table_modules()
    jobs = [(m, e.key) for m in modules for e in writing_entries(m) if not a.entry or e.name in a.entry or e.key in a.entry]
    if a.write_digests:
        if SANITIZER:
            raise SystemExit("the digest table holds the release build's results")
        changed = write_digests(jobs, a.jobs, a.digest_table)
        print("\n".join(f"changed: {m} {e}" for m, e in changed) or "no line changed")
        return 0
    kept = {} if SANITIZER else read_digests(a.digest_table)
    bad = 0
    summary = {m: {"entries": 0, "split": 0, **{c: [] for c in CHECKS}} for m in modules}
    with ThreadPoolExecutor(a.jobs) as pool:
        futures = {pool.submit(entry_report, m, name): (m, name) for m, name in jobs}
        for done in as_completed(futures):
            m, name = futures[done]
            report = done.result()
            if not SANITIZER:
                report.findings += table_findings(m, name, report, kept)
            for f in report.findings:
                print(f"{m}: {f}", flush=True)
            bad += bool(report.findings)
            s = summary[m]
            s["entries"] += 1
            s["split"] += (report.tasks_apart or 0) > 1
            for c in CHECKS:
                if any(f.startswith(f"{name}: [{c}]") for f in report.findings):
                    s[c].append(name)
    for m, s in summary.items():
        failing = "; ".join(f"{c}: {len(s[c])}" for c in CHECKS if s[c])
        print(f"{m}: {s['entries']} entries, {s['split']} split into tasks{'; failing ' + failing if failing else ''}")
    print(f"{len(jobs) - bad} passed, {bad} failed")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
