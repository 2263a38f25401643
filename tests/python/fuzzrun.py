"""Generic argument fuzzer for the modules' entries.

Reads tests/python/fuzz_tables/<module>.py (MODULE, ENTRIES; see fuzzlib.py), then calls
every entry with its baseline arguments and with hostile but memory-honest mutations of
them. Cases run in child processes, a batch per child; a signal, a sanitizer report, a
hang, an exception class the module does not raise, a changed guard byte around any
buffer, or a call that succeeds although one of its buffers would hold more than int64
elements is a finding, reported with the exact call.

Every sequence an entry reads (a Seq, a list or tuple inside a Const or a Built value) is
also replaced by hostile sequence objects, first by rule (each such sequence in turn, the
cases right after the baseline), then at random: one whose len() claims 2**62 items or more
(its real items, then IndexError), one whose len() raises, and one whose item raises.

Honesty: every address passed points at a buffer at least as large as the entry needs
for the sizes passed. A size mutation is kept only when the buffers can be re-allocated
for it (small totals), when the baseline buffers still suffice, or when some buffer's
element count overflows int64 (or passes a limit the table declares), in which case the
entry must refuse before touching memory and the baseline buffers stay in place.

    python3 tests/python/fuzzrun.py [--module deruzo_base] [--cases 200] [--seed 1]
                                    [--entry NAME] [--jobs 8] [--case NAME:INDEX]
"""
import argparse
import importlib.util
import math
import operator
import os
import random
import select
import subprocess
import sys
import time
import zlib
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from fuzzlib import (Addr, Bool, Built, Code, Const, Entry, Float, Int, Seq, Size,  # noqa: E402
                     DTYPES)

TABLES = os.path.join(HERE, "fuzz_tables")
INT64_MAX = 2**63 - 1
INT64_MIN = -2**63
GUARD = 64
GUARD_BYTE = 0xA5
# Buffers are re-allocated for a mutated size only up to this many elements in all.
REALLOC_LIMIT = 1 << 20
# A call that makes no progress for this long hangs (generous: shared, loaded machines).
HANG_SECONDS = 90.0
STARTUP_SECONDS = 300.0
ITEMSIZE = {"f32": 4, "f64": 8, "i8": 1, "u8": 1, "i16": 2, "u16": 2, "i32": 4, "u32": 4, "i64": 8, "u64": 8}
DEFAULT_EXCEPTIONS = ("Exception", "TypeError", "OverflowError", "ValueError")
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer",
                   "AddressSanitizer:DEADLYSIGNAL", "ERROR: UndefinedBehaviorSanitizer")

HUGE_INTS = [2**63, 2**64, -2**63 - 1, 2**63 - 1, -2**63, 2**62, 2**61 + 1, 2**32, 2**31, 2**31 - 1, -1, -2]
SIZE_VALUES = [0, -1, -2, -2**31, -2**63, 2**31 - 1, 2**31, 2**32, 2**32 + 1, 2**33, 2**40, 2**61,
               2**61 + 1, 2**62, 2**62 + 1, 2**63 - 1, 2**63, 2**64]
# Pairs of counts whose product reaches 2**64 while each fits int64.
PRODUCT_PAIRS = [(2**32, 2**32), (2**33, 2**31), (2**62, 4), (2**61 + 1, 8)]
# Finite doubles that overflow float32 (1e39, 1e300) or are the smallest subnormal double.
FLOATS = [math.nan, math.inf, -math.inf, -0.0, 0.0, 1e308, -1e308, 1e300, -1e300, 1e39, 5e-324, 1e-45,
          3.4e38, -1.0, 2**1024]


HUGE_LENGTHS = [2**62, 2**63 - 1, 2**40, 2**31]
HOSTILE = ("huge", "len-raises", "item-raises")


# ---- hostile sequences -------------------------------------------------------------------

class HugeLen:
    """A sequence whose len() claims `n` items: its real items, then IndexError. A reader
    that sizes anything from len() before reading has to refuse it first."""

    def __init__(self, items, n):
        self.items, self.n = list(items), n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        i = operator.index(i)
        if 0 <= i < len(self.items):
            return self.items[i]
        raise IndexError(f"HugeLen holds {len(self.items)} items, not {i + 1}")

    def __repr__(self):
        return f"HugeLen({self.items!r}, {self.n})"


class LenRaises:
    """A sequence whose len() raises; its items are there."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        raise RuntimeError("len() refused by the fuzzer")

    def __getitem__(self, i):
        return self.items[operator.index(i)]

    def __repr__(self):
        return f"LenRaises({self.items!r})"


class ItemRaises:
    """A sequence of true length whose item `at` raises."""

    def __init__(self, items, at):
        self.items, self.at = list(items), at

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        i = operator.index(i)
        if i == self.at:
            raise RuntimeError(f"item {i} refused by the fuzzer")
        return self.items[i]

    def __repr__(self):
        return f"ItemRaises({self.items!r}, {self.at})"


def hostile_sequence(items, how, token):
    if how == "huge":
        return HugeLen(items, HUGE_LENGTHS[token % len(HUGE_LENGTHS)])
    if how == "len-raises":
        return LenRaises(items)
    return ItemRaises(items, (len(items) - 1 - token) % max(len(items), 1))


def sequence_positions(value, at=()):
    """Paths (indices and dict keys) of every list or tuple inside `value`, outer first."""
    out = []
    if isinstance(value, (list, tuple)):
        out.append(at)
        for i, v in enumerate(value):
            out.extend(sequence_positions(v, at + (i,)))
    elif isinstance(value, dict):
        for k, v in value.items():
            out.extend(sequence_positions(v, at + (k,)))
    return out


def replaced_at(value, at, make):
    """A copy of `value` whose node at `at` is make(node); the containers on the way are new."""
    if not at:
        return make(value)
    head, rest = at[0], at[1:]
    if isinstance(value, dict):
        out = dict(value)
        out[head] = replaced_at(value[head], rest, make)
        return out
    out = list(value)
    out[head] = replaced_at(value[head], rest, make)
    return tuple(out) if isinstance(value, tuple) else out


def sequence_leaves(entry):
    """(path, position) of every sequence the entry reads: a Seq (position ()), each list or
    tuple inside a Const, and a Built value (position None: chosen in the child)."""
    out = []
    for p, d in leaves(entry):
        if isinstance(d, Seq):
            out.append((p, ()))
        elif isinstance(d, Const):
            out.extend((p, at) for at in sequence_positions(d.value))
        elif isinstance(d, Built):
            out.append((p, None))
    return out


# ---- tables ------------------------------------------------------------------------------

def table_modules():
    """Module names that have a table."""
    return sorted(f[:-3] for f in os.listdir(TABLES) if f.endswith(".py") and not f.startswith("_"))


def load_table(module):
    """The table of `module`, or the table file at that path (a name ending in .py)."""
    path = module if module.endswith(".py") else os.path.join(TABLES, module + ".py")
    found = importlib.util.spec_from_file_location("fuzz_table_" + module, path)
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


def table_exceptions(table):
    return tuple(getattr(table, "EXCEPTIONS", DEFAULT_EXCEPTIONS))


# ---- evaluation of sizes -----------------------------------------------------------------

@dataclass(frozen=True)
class NpScalar:
    """A numpy scalar of that type, made in the child (numpy integers and booleans)."""
    kind: str
    value: int

    def __int__(self):
        return int(self.value)


def eff_int(v):
    """The int64 that int() reads from v, or None when the reading fails."""
    if isinstance(v, NpScalar):
        return int(v.value)
    if isinstance(v, bool):
        return int(v)
    if v is None or isinstance(v, (list, tuple, dict, bytes)):
        return None
    try:
        r = int(v)
    except Exception:
        return None
    return r if INT64_MIN <= r <= INT64_MAX else None


def count_of(expr, sizes):
    """Element count of a buffer for these sizes: an int (may pass int64), or None when a
    size it needs cannot be read (the entry refuses before it can use it)."""
    if isinstance(expr, int):
        return expr
    env = {"max": max, "min": min, "abs": abs}
    try:
        v = eval(expr, env, dict(sizes))
    except TypeError:
        return None
    return None if v is None else int(v)


def walk(desc, path=()):
    """(path, description) of every leaf description, Seq items included."""
    if isinstance(desc, Seq):
        yield path, desc
        for i, item in enumerate(desc.items):
            yield from walk(item, path + (i,))
    else:
        yield path, desc


def leaves(entry):
    out = []
    for i, a in enumerate(entry.args):
        out.extend(walk(a, (i,)))
    return out


def size_names(entry):
    names = []
    for _, d in leaves(entry):
        if isinstance(d, Size) and d.name not in names:
            names.append(d.name)
    return names


# ---- cases -------------------------------------------------------------------------------

@dataclass
class Case:
    """One call: `values` maps a leaf path to a replacement value (the description of other
    leaves gives their value), `sizes` the effective sizes the buffers are built for."""
    kind: str = "baseline"
    values: dict = field(default_factory=dict)
    nargs: int = -1                    # -1: the table's arity
    extra_args: tuple = ()
    seq_len: dict = field(default_factory=dict)    # Seq path -> "short" | "long" | object
    alloc_sizes: dict = field(default_factory=dict)
    data: dict = field(default_factory=dict)       # Addr path -> data mutation
    hostile: dict = field(default_factory=dict)    # path -> (how, position or None, token)
    must_refuse: bool = False
    note: str = ""


def rng_for(seed, name, index):
    return random.Random(zlib.crc32(f"{seed}:{name}:{index}".encode()))


def _sized_buffers(entry, sizes, in_bytes=False):
    """Element counts (or byte counts) every Addr needs for `sizes` (None when unreadable)."""
    out = {}
    for p, d in leaves(entry):
        if isinstance(d, Addr):
            c = count_of(d.count, sizes)
            out[p] = c * ITEMSIZE[d.dtype] if in_bytes and c is not None else c
        elif isinstance(d, Built) and d.count is not None:
            counts = d.count if isinstance(d.count, tuple) else (d.count,)
            for i, c in enumerate(counts):
                out[p + ("built", i)] = count_of(c, sizes)
    return out


def classify_sizes(entry, base, mutated):
    """How a size vector can be passed honestly: ("same", sizes) when the baseline buffers
    suffice, ("realloc", sizes) when buffers are made for it, ("refuse", base) when some
    buffer's count overflows int64 or a declared limit (baseline buffers), or None."""
    eff = {}
    for k, v in mutated.items():
        eff[k] = eff_int(v)
    known = {k: v for k, v in eff.items() if v is not None}
    need = _sized_buffers(entry, eff)
    have = _sized_buffers(entry, base)
    need_bytes = _sized_buffers(entry, eff, in_bytes=True)
    limits = getattr(entry, "limits", None) or {}
    past_limit = False
    for expr, top in limits.items():
        c = count_of(expr, eff)
        past_limit |= c is not None and c > top
    # No buffer can hold more than int64 bytes: a size that asks for one must be refused.
    overflow = any(c is not None and c > INT64_MAX for c in need_bytes.values())
    if overflow or past_limit:
        # The baseline buffers stay; every buffer whose count can be formed must still fit
        # them, since the entry may read it before it finds the bad size.
        fits = all(c is None or need_bytes[p] > INT64_MAX or c <= max(have[p] or 0, 0) for p, c in need.items())
        return ("refuse", dict(base)) if fits else None
    if all(c is None or c <= max(have[p] or 0, 0) for p, c in need.items()):
        return "same", dict(base)
    total = sum(max(c or 0, 0) for c in need.values())
    if total <= REALLOC_LIMIT:
        alloc = dict(base)
        alloc.update({k: v for k, v in known.items()})
        return "realloc", alloc
    return None


def _capped(desc, v):
    """A value the table's cap hides. Where the cap guards memory only (try_huge), counts
    whose eight-byte extent passes int64 are still tried: the entry must refuse them."""
    cap = getattr(desc, "cap", None)
    e = eff_int(v)
    if cap is None or e is None or e <= cap:
        return False
    return not (getattr(desc, "try_huge", False) and e > INT64_MAX // 8)


def address_swaps(value):
    """Values of other types for an address: int() reads a bool or a truncated float as a
    small address, so only swaps that fail to convert or convert to the address itself."""
    return [None, "x", b"x", [value], float(value), False, math.nan, math.inf, 2**64, -2**63 - 1, str(value)]


def make_case(entry, index, seed):
    """The case `index` of `entry`: 0 is the baseline call."""
    if index == 0:
        return Case(alloc_sizes=dict(entry.sizes))
    base = dict(entry.sizes)
    seqs = sequence_leaves(entry)
    if index <= len(HOSTILE) * len(seqs):
        # Each sequence in turn meets each hostile class once.
        (p, at), how = seqs[(index - 1) // len(HOSTILE)], HOSTILE[(index - 1) % len(HOSTILE)]
        return Case(kind="hostile-" + how, hostile={p: (how, at, 0)}, alloc_sizes=base)
    rng = rng_for(seed, entry.key, index)
    lv = leaves(entry)
    kinds = ["arity", "type", "int", "float", "seq", "size", "size", "size", "product", "null", "data", "data",
             "code", "pair", "hostile"]
    for _ in range(40):
        kind = rng.choice(kinds)
        c = _mutation(entry, kind, rng, lv, base)
        if c is not None:
            return c
    return Case(kind="baseline-repeat", alloc_sizes=base)


def _mutation(entry, kind, rng, lv, base):
    if kind == "pair":
        first = _mutation(entry, rng.choice(["size", "product", "data", "null", "int", "float", "code"]), rng, lv,
                          base)
        second = _mutation(entry, rng.choice(["data", "int", "float", "type", "seq"]), rng, lv, base)
        if first is None or second is None:
            return None
        merged = Case(kind=first.kind + "+" + second.kind)
        merged.values = {**second.values, **first.values}
        merged.data = {**second.data, **first.data}
        merged.seq_len = {**second.seq_len, **first.seq_len}
        # The size values of both, classified together.
        sizes_now = dict(base)
        for p, d in lv:
            if isinstance(d, Size) and p in merged.values:
                sizes_now[d.name] = merged.values[p]
        cls = classify_sizes(entry, base, sizes_now)
        if cls is None:
            return None
        merged.must_refuse = _must_refuse(cls[0], sizes_now) and entry.exact_counts
        merged.alloc_sizes = cls[1]
        return merged
    if kind == "arity":
        n = len(entry.args)
        choice = rng.choice(["fewer", "more", "none"])
        if choice == "fewer" and n > 0:
            return Case(kind="arity", nargs=rng.randrange(0, n), alloc_sizes=dict(base))
        if choice == "none":
            return Case(kind="arity", nargs=0, alloc_sizes=dict(base))
        return Case(kind="arity", extra_args=tuple([None] * rng.randint(1, 2)), alloc_sizes=dict(base))
    if kind == "type":
        if not lv:
            return None
        p, d = rng.choice(lv)
        if isinstance(d, Size):
            b = base[d.name]
            return _size_case(entry, rng, lv, base, {d.name: rng.choice([None, "x", "7", 1.5, True, False,
                                                                         float(b) + 0.5, str(b), NpScalar("bool_", 1),
                                                                         NpScalar("int32", b)])}, "type")
        if isinstance(d, Addr):
            return Case(kind="type", values={p: ("addr-swap", rng.randrange(11))}, alloc_sizes=dict(base))
        if isinstance(d, (Int, Code)):
            v = rng.choice([None, "x", 1.5, True, False, b"1", [1], str(_int_base(d)), NpScalar("bool_", 0),
                            NpScalar("int64", _int_base(d))])
            if _capped(d, v):
                return None
            return Case(kind="type", values={p: v}, alloc_sizes=dict(base))
        if isinstance(d, Float):
            return Case(kind="type", values={p: rng.choice([None, "x", "nan", "1e400", b"1", [1.0], True, 3])},
                        alloc_sizes=dict(base))
        if isinstance(d, Seq):
            return Case(kind="type", values={p: rng.choice([None, 5, "abcdefgh", {}, 2.5])},
                        alloc_sizes=dict(base))
        # Handles and built addresses: only values that no reading accepts.
        return Case(kind="type", values={p: rng.choice([None, "x", [], 2**64, math.nan])}, alloc_sizes=dict(base))
    if kind == "int":
        cands = [(p, d) for p, d in lv if isinstance(d, (Int, Code, Bool))]
        if not cands:
            return None
        p, d = rng.choice(cands)
        v = rng.choice(HUGE_INTS + [0, 1])
        if isinstance(d, Int):
            v = rng.choice([v, d.value + 1, d.value - 1, -d.value])
        if _capped(d, v):
            return None
        return Case(kind="int", values={p: v}, alloc_sizes=dict(base))
    if kind == "code":
        cands = [(p, d) for p, d in lv if isinstance(d, Code)]
        if not cands:
            return None
        p, d = rng.choice(cands)
        vals = list(d.values)
        v = rng.choice([max(vals) + 1, min(vals) - 1, -1, 2**31, 2**63 - 1, 2**32 + vals[0]] + vals)
        return Case(kind="code", values={p: v}, alloc_sizes=dict(base))
    if kind == "float":
        cands = [(p, d) for p, d in lv if isinstance(d, Float)]
        if not cands:
            return None
        p, d = rng.choice(cands)
        return Case(kind="float", values={p: rng.choice(FLOATS)}, alloc_sizes=dict(base))
    if kind == "seq":
        cands = [(p, d) for p, d in lv if isinstance(d, Seq)]
        if not cands:
            return None
        p, d = rng.choice(cands)
        how = rng.choice(["short", "long", "empty", "other"])
        return Case(kind="seq", seq_len={p: how}, alloc_sizes=dict(base))
    if kind == "hostile":
        seqs = sequence_leaves(entry)
        if not seqs:
            return None
        p, at = rng.choice(seqs)
        how = rng.choice(HOSTILE)
        return Case(kind="hostile-" + how, hostile={p: (how, at, rng.randrange(1 << 16))}, alloc_sizes=dict(base))
    if kind == "size":
        names = size_names(entry)
        if not names:
            return None
        chosen = rng.sample(names, rng.choice([1, 1, 2]) if len(names) > 1 else 1)
        vals = {}
        for nm in chosen:
            b = base[nm]
            vals[nm] = rng.choice(SIZE_VALUES + [b + 1, b * 2 + 1, b - 1, max(b // 2, 1), 2**62 // max(b, 1)])
        return _size_case(entry, rng, lv, base, vals, "size")
    if kind == "product":
        names = size_names(entry)
        if len(names) < 2:
            return None
        a, b = rng.sample(names, 2)
        va, vb = rng.choice(PRODUCT_PAIRS)
        return _size_case(entry, rng, lv, base, {a: va, b: vb}, "product")
    if kind == "null":
        cands = [p for p, d in lv if isinstance(d, Addr)]
        if not cands:
            return None
        p = rng.choice(cands)
        return Case(kind="null", values={p: 0}, alloc_sizes=dict(base))
    if kind == "data":
        cands = [(p, d) for p, d in lv if isinstance(d, Addr) and not d.out and _mutable_fill(d)]
        if not cands:
            return None
        p, d = rng.choice(cands)
        return Case(kind="data", data={p: rng.randrange(1 << 30)}, alloc_sizes=dict(base))
    return None


def _int_base(d):
    return d.values[0] if isinstance(d, Code) else d.value


def _size_case(entry, rng, lv, base, vals, kind):
    mutated = dict(base)
    mutated.update(vals)
    for p, d in lv:
        if isinstance(d, Size) and d.name in vals and _capped(d, vals[d.name]):
            return None
    cls = classify_sizes(entry, base, mutated)
    if cls is None:
        return None
    how, alloc = cls
    values = {p: vals[d.name] for p, d in lv if isinstance(d, Size) and d.name in vals}
    return Case(kind=f"{kind}-{how}", values=values, alloc_sizes=alloc,
                must_refuse=_must_refuse(how, mutated) and entry.exact_counts)


def _must_refuse(how, sizes):
    """A call whose size vector cannot be honest must not return normally, unless some size
    is below 1 (an empty call may return before it looks at the rest)."""
    if how != "refuse":
        return False
    return all(eff_int(v) is not None and eff_int(v) >= 1 for v in sizes.values())


def _mutable_fill(d):
    f = d.fill
    if d.dtype in ("f32", "f64"):
        return f in ("normal", "uniform", "zeros", "ones", "sorted") or f.startswith(("index:", "labels:"))
    return f.startswith(("index:", "labels:", "perm:"))


# ---- building and calling (child side) ---------------------------------------------------

class Buffers:
    """Guarded caller buffers of one call."""

    def __init__(self, np):
        self.np = np
        self.bufs = []   # (path, raw uint8 array, payload bytes)

    def make(self, path, dtype, count):
        np = self.np
        nbytes = max(count, 0) * ITEMSIZE[dtype]
        raw = np.full(GUARD + nbytes + GUARD, GUARD_BYTE, np.uint8)
        view = raw[GUARD:GUARD + nbytes].view(DTYPES[dtype])
        self.bufs.append((path, raw, nbytes))
        return view, raw.ctypes.data + GUARD

    def damaged(self):
        bad = []
        for path, raw, nbytes in self.bufs:
            head = raw[:GUARD]
            tail = raw[GUARD + nbytes:]
            if (head != GUARD_BYTE).any() or (tail != GUARD_BYTE).any():
                where = "before" if (head != GUARD_BYTE).any() else "after"
                bad.append(f"buffer at argument {list(path)} ({nbytes} bytes): guard bytes {where} it changed")
        return bad


def fill_buffer(np, view, d, sizes, rng):
    n = view.size
    if n == 0:
        return
    f = d.fill
    integer = d.dtype not in ("f32", "f64")
    if f == "normal":
        if integer:
            view[:] = rng.integers(-3 if d.dtype[0] == "i" else 0, 4, n)
        else:
            view[:] = rng.standard_normal(n)
    elif f == "uniform":
        view[:] = rng.random(n) if not integer else rng.integers(0, 2, n)
    elif f == "zeros":
        view[:] = 0
    elif f == "ones":
        view[:] = 1
    elif f == "sorted":
        view[:] = np.sort(rng.standard_normal(n)) if not integer else np.arange(n)
    elif f.startswith(("index:", "labels:", "perm:")):
        kind, expr = f.split(":", 1)
        bound = max(count_of(expr, sizes) or 1, 1)
        if kind == "index":
            view[:] = rng.integers(0, bound, n)
        elif kind == "labels":
            vals = rng.integers(0, bound, n)
            vals[:min(n, bound)] = np.arange(min(n, bound))
            view[:] = vals
        else:
            p = rng.permutation(bound)
            view[:min(n, bound)] = p[:min(n, bound)]
    elif f.startswith("bits:"):
        pattern = int(f[5:], 16)
        view.view(np.uint8 if ITEMSIZE[d.dtype] == 1 else {2: np.uint16, 4: np.uint32, 8: np.uint64}[
            ITEMSIZE[d.dtype]])[:] = pattern
    elif f.startswith("range:"):
        # Integer ends and steps stay integers; a float step (time in days) is a float.
        a, step = (float(x) if "." in x else int(x) for x in f[6:].split(","))
        view[:] = a + step * np.arange(n)
    elif f.startswith(("values:", "checked:")):
        vals = [float(x) if not integer else int(x) for x in f.split(":", 1)[1].split(",")]
        reps = -(-n // len(vals))
        view[:] = np.array((vals * reps)[:n], dtype=view.dtype)
    else:
        raise ValueError(f"unknown fill {f!r}")


def mutate_data(np, view, d, sizes, token):
    rng = np.random.default_rng(token)
    n = view.size
    if n == 0:
        return "empty"
    if d.dtype in ("f32", "f64") and not d.fill.startswith(("index:", "labels:")):
        how = token % 7
        i = int(rng.integers(0, n))
        if how >= 5:
            # Finite data whose sums overflow float32 (or float64).
            big = 3e38 if d.dtype == "f32" else 1.7e308
            view[:] = big
            if how == 6:
                view[::2] = -big
            return "all %g" % big if how == 5 else "alternating %g" % big
        if how == 0:
            view[i] = np.nan
        elif how == 1:
            view[i] = np.inf
        elif how == 2:
            view[i] = -np.inf
        elif how == 3:
            view[:] = np.nan
        else:
            view[i] = 1e-40 if d.dtype == "f32" else 5e-324
        return ["nan at", "inf at", "-inf at", "all nan", "subnormal at"][how] + f" {i}"
    expr = d.fill.split(":", 1)[1]
    bound = count_of(expr, sizes) or 0
    info = np.iinfo(view.dtype) if d.dtype not in ("f32", "f64") else None
    how = token % 6
    i = int(rng.integers(0, n))
    if how == 0:
        v = bound
    elif how == 1:
        v = -1
    elif how == 2:
        v = info.max if info else 1e30
    elif how == 3:
        v = info.min if info else -1e30
    elif how == 4:
        view[:] = view[0]
        return "all duplicates of element 0"
    else:
        v = bound + 1
    if d.dtype in ("f32", "f64") and token % 2:
        v = np.nan
    try:
        view[i] = v
    except (OverflowError, ValueError):
        view[i] = -1
    return f"element {i} = {view[i]!r}"


def build_call(np, module, entry, case, seed, index):
    """Arguments of the case, the guarded buffers, and a printable form of the call."""
    bufs = Buffers(np)
    rng = np.random.default_rng(zlib.crc32(f"{seed}:{entry.key}:{index}:data".encode()))
    sizes = case.alloc_sizes
    notes = []

    def value(desc, path):
        v = value_chosen(desc, path)
        if path in case.hostile and path not in case.values:
            how, at, token = case.hostile[path]
            if at is None:
                found = sequence_positions(v)
                if not found:
                    return v
                at = found[token % len(found)]
            notes.append(f"{how} sequence at argument {list(path)}{list(at) if at else ''}")
            v = replaced_at(v, at, lambda node: hostile_sequence(node, how, token))
        return v

    def value_chosen(desc, path):
        if path in case.values:
            v = case.values[path]
            if isinstance(v, NpScalar):
                return getattr(np, v.kind)(v.value)
            if isinstance(desc, Addr):
                # Swapped addresses keep pointing at an honest buffer.
                real = value_plain(desc, path)
                if isinstance(v, tuple) and v and v[0] == "addr-swap":
                    return address_swaps(real)[v[1]]
                return v
            return v
        return value_plain(desc, path)

    made = {}

    def value_plain(desc, path):
        if path in made:
            return made[path]
        if isinstance(desc, Addr):
            cnt = count_of(desc.count, sizes)
            cnt = max(cnt or 0, 0)
            view, address = bufs.make(path, desc.dtype, cnt)
            fill_buffer(np, view, desc, {k: eff_int(v) for k, v in sizes.items()}, rng)
            if path in case.data:
                notes.append(f"data {list(path)}: " + mutate_data(np, view, desc, sizes, case.data[path]))
            made[path] = address
            return address
        if isinstance(desc, Size):
            return sizes[desc.name]
        if isinstance(desc, (Int, Float, Bool, Const)):
            return desc.value
        if isinstance(desc, Code):
            return desc.values[0]
        if isinstance(desc, Built):
            r = desc.make(module, {k: eff_int(v) for k, v in sizes.items()})
            made[path] = r
            return r
        if isinstance(desc, Seq):
            items = [value(it, path + (i,)) for i, it in enumerate(desc.items)]
            how = case.seq_len.get(path)
            if how == "short":
                items = items[:-1]
            elif how == "long":
                items = items + [items[-1] if items else 0]
            elif how == "empty":
                items = []
            elif how == "other":
                return tuple(items) if desc.kind == "list" else items
            return tuple(items) if desc.kind == "tuple" else items
        raise TypeError(f"unknown description {desc!r}")

    args = [value(a, (i,)) for i, a in enumerate(entry.args)]
    if case.nargs >= 0:
        args = args[:case.nargs]
    args = args + list(case.extra_args)
    return args, bufs, notes


def show_call(module_name, entry, args, case, notes):
    def r(v):
        if isinstance(v, float) and (math.isnan(v) or math.isinf(v)):
            return f"float('{v}')"
        if isinstance(v, (list, tuple)):
            inner = ", ".join(r(x) for x in v)
            return f"[{inner}]" if isinstance(v, list) else f"({inner}{',' if len(v) == 1 else ''})"
        if type(v) is object:
            return "object()"
        if type(v).__module__ == "numpy":
            return f"numpy.{type(v).__name__}({v.item()!r})"
        return repr(v)
    text = f"{module_name}.{entry.name}({', '.join(r(a) for a in args)})"
    extra = f"  [{case.kind}; sizes {case.alloc_sizes}"
    if notes:
        extra += "; " + "; ".join(notes)
    return text + extra + "]"


def child_main(module_name, seed, jobs_in):
    """Runs the cases named on stdin ("<entry> <first> <last>" lines): prints "S i" before
    each call, "E i" after it, "F i <why> ||| <call>" for a finding, "D" when done."""
    import numpy as np
    table = load_table(module_name)
    module = importlib.import_module(table.MODULE)
    allowed = table_exceptions(table)
    entries = {e.key: e for e in table.ENTRIES}
    set_up = set()
    out = sys.stdout
    for line in jobs_in:
        line = line.strip()
        if not line:
            continue
        name, first, last = line.split()
        entry = entries[name]
        fn = getattr(module, entry.name)
        if entry.setup is not None and name not in set_up:
            entry.setup(module)
            set_up.add(name)
        for index in range(int(first), int(last)):
            case = make_case(entry, index, seed)
            try:
                args, bufs, notes = build_call(np, module, entry, case, seed, index)
            except Exception as e:  # a Built value that cannot be made for these sizes
                out.write(f"E {name} {index} skipped {type(e).__name__}\n")
                continue
            call = show_call(table.MODULE, entry, args, case, notes)
            out.write(f"S {name} {index} ||| {call}\n")
            out.flush()
            why = None
            try:
                fn(*args)
                if case.must_refuse:
                    why = "returned although a buffer of these sizes would pass int64 (or a declared limit)"
            except BaseException as e:  # noqa: BLE001 - every class is judged below
                cls = type(e).__name__
                if cls not in allowed or (allowed == ("Exception",) and type(e) is not Exception):
                    why = f"raised {cls}: {e}"
                elif index == 0 and entry.ok:
                    why = f"baseline call raised {cls}: {e}"
            damage = bufs.damaged()
            if damage:
                why = "; ".join(damage) + (f" (and {why})" if why else "")
            if why:
                out.write(f"F {name} {index} {why} ||| {call}\n")
            out.write(f"E {name} {index}\n")
            out.flush()
    out.write("D\n")
    out.flush()


# ---- parent side -------------------------------------------------------------------------

@dataclass
class Finding:
    module: str
    entry: str
    index: int
    why: str
    call: str
    stderr: str = ""

    def text(self):
        s = f"{self.module}.{self.entry} case {self.index}: {self.why}\n    {self.call}"
        if self.stderr:
            lines = self.stderr.strip().splitlines()
            marks = [i for i, ln in enumerate(lines) if "ERROR:" in ln or "runtime error:" in ln or "ABORT" in ln]
            shown = lines[marks[0]:marks[0] + 14] if marks else lines[-12:]
            shown += [ln for ln in lines if ln.startswith("SUMMARY:")]
            tail = "\n".join(shown)
            s += "\n    stderr:\n      " + tail.replace("\n", "\n      ")
        return s


THREAD_CHOICES = [None, "1", "3"]


def run_batch(module_name, seed, jobs, threads=None, timeout_per_case=HANG_SECONDS):
    """Runs `jobs` [(entry, first, last)] in one child. Returns (findings, the job of a case
    that ended the child or hung, cases run)."""
    env = dict(os.environ)
    if threads is None:
        env.pop("DERUZO_CPU_THREADS", None)
    else:
        env["DERUZO_CPU_THREADS"] = threads
    env.setdefault("PYTHONFAULTHANDLER", "")
    cmd = [sys.executable, "-u", os.path.abspath(__file__), "--child", module_name, "--seed", str(seed)]
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            text=True)
    proc.stdin.write("".join(f"{e} {a} {b}\n" for e, a, b in jobs))
    proc.stdin.close()
    findings, started, finished, done, ran = [], None, None, False, 0
    err_chunks = []
    buf = ""
    last = time.monotonic()
    fds = [proc.stdout.fileno(), proc.stderr.fileno()]
    open_fds = set(fds)
    hung = False
    seen_output = False
    while open_fds:
        ready, _, _ = select.select(list(open_fds), [], [], 1.0)
        if not ready:
            # The interpreter's start (numpy, the module, a sanitizer runtime) gets longer.
            limit = timeout_per_case if seen_output else STARTUP_SECONDS
            if time.monotonic() - last > limit:
                hung = True
                proc.kill()
                break
            continue
        for fd in ready:
            chunk = os.read(fd, 65536).decode(errors="replace")
            if not chunk:
                open_fds.discard(fd)
                continue
            if fd == fds[1]:
                err_chunks.append(chunk)
                continue
            last = time.monotonic()
            seen_output = True
            buf += chunk
            while "\n" in buf:
                line, buf = buf.split("\n", 1)
                if line.startswith("S "):
                    head, call = line[2:].split(" ||| ", 1)
                    name, idx = head.split()
                    started = (name, int(idx), call)
                elif line.startswith("E "):
                    if started is not None:
                        finished = started
                    started = None
                    ran += 1
                elif line.startswith("F "):
                    head, call = line[2:].split(" ||| ", 1)
                    name, idx, why = head.split(" ", 2)
                    findings.append(Finding(module_name, name, int(idx), why, call))
                elif line == "D":
                    done = True
                elif line:
                    err_chunks.append(line + "\n")   # the module's own output (an ABORT line)
    proc.wait()
    stderr = "".join(err_chunks)
    sanitizer = any(m in stderr for m in SANITIZER_MARKS)
    failed = None
    if hung:
        failed = ("hung (no progress for %.0f s)" % timeout_per_case, started)
    elif not done or proc.returncode != 0 or sanitizer:
        rc = proc.returncode
        what = f"signal {-rc}" if rc < 0 else f"exit status {rc}"
        if sanitizer:
            what = "sanitizer report, " + what
        if started is None and finished is not None:
            # Damage found after a call returned (a corrupted heap seen at the next allocation).
            what += " after the call returned"
            started = finished
        failed = (what, started)
    return findings, failed, stderr, ran


def _job_split(entries, cases, batch):
    jobs = []
    for e in entries:
        for a in range(0, cases, batch):
            jobs.append([(e.key, a, min(cases, a + batch))])
    return jobs


def run_module(module_name, cases, seed=1, jobs=None, only=None, batch=None, timeout_per_case=HANG_SECONDS):
    """Runs `cases` cases (the baseline included) of every entry; returns (findings, count)."""
    from concurrent.futures import ThreadPoolExecutor
    table = load_table(module_name)
    entries = [e for e in table.ENTRIES if only is None or e.name in only or e.key in only]
    batch = batch or max(1, min(cases, 40))
    work = _job_split(entries, cases, batch)
    # Several entries share a child, so that interpreter start-up is paid rarely.
    group = max(1, 200 // batch)
    grouped = [sum(work[i:i + group], []) for i in range(0, len(work), group)]
    jobs = jobs or max(1, min(8, (os.cpu_count() or 2) // 2))
    findings, total = [], 0

    def one(k):
        threads = THREAD_CHOICES[k % len(THREAD_CHOICES)]
        return grouped[k], threads, run_batch(module_name, seed, grouped[k], threads, timeout_per_case)

    pending = list(range(len(grouped)))
    with ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(one, pending))
    retry = []
    for job, threads, (fs, failed, stderr, ran) in results:
        findings.extend(fs)
        total += ran
        if failed:
            retry.append((job, threads, failed, stderr))
    for job, threads, (what, started), stderr in retry:
        if started is None:
            findings.append(Finding(module_name, job[0][0], -1, f"child failed outside a call ({what})",
                                    f"jobs {job}", stderr))
            continue
        name, idx, call = started
        # The exact call alone, in a fresh child.
        fs, failed, stderr2, _ = run_batch(module_name, seed, [(name, idx, idx + 1)], threads, timeout_per_case)
        findings.extend(fs)
        if failed:
            findings.append(Finding(module_name, name, idx, failed[0] + f" (DERUZO_CPU_THREADS={threads})",
                                    call, stderr2))
        else:
            findings.append(Finding(module_name, name, idx, what + " in a batch, not alone: an earlier call of the"
                                    f" batch left damage (DERUZO_CPU_THREADS={threads})", call, stderr))
        # Cases of the batch after the failing one.
        rest = []
        seen = False
        for e, a, b in job:
            if e == name and a <= idx < b:
                seen = True
                if idx + 1 < b:
                    rest.append((e, idx + 1, b))
            elif seen:
                rest.append((e, a, b))
        if rest:
            fs, failed2, stderr3, ran = run_batch(module_name, seed, rest, threads, timeout_per_case)
            findings.extend(fs)
            total += ran
            if failed2:
                n2, i2, c2 = failed2[1] or ("?", -1, "?")
                findings.append(Finding(module_name, n2, i2, failed2[0], c2, stderr3))
    return findings, total


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--child", metavar="MODULE")
    ap.add_argument("--module", action="append")
    ap.add_argument("--entry", action="append")
    ap.add_argument("--cases", type=int, default=200, help="cases per entry, the baseline included")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=0)
    ap.add_argument("--case", help="NAME:INDEX: print that case's call and run it alone")
    a = ap.parse_args(argv)
    if a.child:
        child_main(a.child, a.seed, sys.stdin)
        return 0
    modules = a.module or table_modules()
    if a.case:
        name, idx = a.case.rsplit(":", 1)
        for m in modules:
            table = load_table(m)
            if any(e.key == name for e in table.ENTRIES):
                fs, failed, stderr, _ = run_batch(m, a.seed, [(name, int(idx), int(idx) + 1)])
                for f in fs:
                    print(f.text())
                if failed:
                    print(failed[0], failed[1][2] if failed[1] else "", stderr[-3000:])
                if not fs and not failed:
                    print("no finding")
                return 1 if fs or failed else 0
        print("no such entry")
        return 2
    bad = 0
    for m in modules:
        t0 = time.monotonic()
        fs, total = run_module(m, a.cases, a.seed, a.jobs or None, set(a.entry) if a.entry else None)
        dt = time.monotonic() - t0
        for f in fs:
            print(f.text())
        print(f"{m}: {total} cases, {len(fs)} findings, {dt:.1f} s")
        bad += len(fs)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
