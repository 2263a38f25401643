"""Argument descriptions for the entry fuzzer.

Each module has one table, tests/python/fuzz_tables/<module>.py, defining
    MODULE = "deruzo_x"
    ENTRIES = [Entry(...), ...]     # every registered entry of the module
The fuzzer first makes the baseline call of every entry (sizes from Entry.sizes,
buffers allocated large enough with guard bytes around them), then mutates one
argument at a time: types, huge and negative integers, NaN/inf floats, wrong
sequence lengths, out-of-range codes, zero/negative sizes, size products past int32
and int64 with the baseline (small) buffers, null addresses, NaN/inf data, and
duplicate or out-of-range indices. A call may return or raise Exception/TypeError/
OverflowError/ValueError (a table may narrow that: EXCEPTIONS = ("Exception",) means the
exact class Exception only); a signal, a sanitizer report, a hang or a write outside a
buffer is a finding. The runner is fuzzrun.py; fuzz_tables/README.md tells how to add a
module.
"""
from dataclasses import dataclass, field
from typing import Any, Callable, Optional, Tuple, Union

# Element types of caller buffers and their numpy names.
DTYPES = {"f32": "float32", "f64": "float64", "i8": "int8", "u8": "uint8",
          "i16": "int16", "u16": "uint16", "i32": "int32", "u32": "uint32",
          "i64": "int64", "u64": "uint64"}


@dataclass(frozen=True)
class Size:
    """An integer size; its baseline value is Entry.sizes[name].

    cap: optional; the entry legitimately allocates working memory (or runs work) in
         proportion to this size, so mutated values above cap are not tried.
    try_huge: with a cap that guards memory only, values past 2**60 are tried anyway:
         working memory of eight-byte elements cannot be sized for them, so the entry
         must refuse them before it allocates anything.
    """
    name: str
    cap: Optional[int] = None
    try_huge: bool = False


@dataclass(frozen=True)
class Addr:
    """The address of a caller buffer of `count` elements of `dtype`.

    count: an int or a Python expression over the sizes ("n*d", "max(k, 1)").
    fill: "normal" (standard normal), "uniform" ([0, 1)), "zeros", "ones",
          "index:<expr>" (ints in [0, expr)), "labels:<expr>" (same, every value
          present when the count allows), "perm:<expr>" (a permutation of range(expr)),
          "sorted" (ascending normal; 0, 1, 2, ... for integers), "range:<a>,<step>"
          (a, a + step, ...), "bits:<hex>" (every element that bit pattern), or
          "values:<v>,<v>,..." (those values, repeated; never mutated: for descriptors
          whose contents the entry trusts, such as shapes and strides), or
          "checked:<v>,<v>,..." (the same values, never mutated, for contents the entry
          checks as it reads them: the placement test lays outputs over them).
    out: the entry writes it (guard bytes are checked on every buffer anyway).
    nullable: 0 is a valid address here (the buffer is optional).
    """
    dtype: str
    count: Union[int, str]
    fill: str = "normal"
    out: bool = False
    nullable: bool = False


@dataclass(frozen=True)
class Code:
    """A code from a closed set; the first value is the baseline."""
    values: Tuple[int, ...]


@dataclass(frozen=True)
class Int:
    """Any other integer parameter (a seed, a count that sizes no buffer, a flag).

    cap, try_huge: optional, as for Size (a count of working memory the entry allocates).
    """
    value: int
    cap: Optional[int] = None
    try_huge: bool = False


@dataclass(frozen=True)
class Float:
    """A float parameter."""
    value: float


@dataclass(frozen=True)
class Bool:
    value: bool


@dataclass(frozen=True)
class Seq:
    """A fixed-length parameter sequence whose items are descriptions themselves."""
    items: Tuple[Any, ...]
    kind: str = "list"          # "list" or "tuple"


@dataclass(frozen=True)
class Const:
    """A value passed as it is (bytes, str, None); mutated only by type swaps."""
    value: Any


@dataclass(frozen=True)
class Built:
    """A value made in the child before the call: make(module, sizes) -> value
    (handles and objects that another call returns).

    count: optional; when the value is the address of a buffer that make() built, the
           element count that buffer holds for the sizes (the same expressions as Addr),
           or a tuple of counts, one per buffer make() built (a table of addresses and the
           buffers it points at), so that size mutations stay honest. make() gets the sizes the buffers are built
           for, and keeps what it allocates alive itself.
    """
    make: Callable[[Any, dict], Any]
    count: Optional[Union[int, str]] = None


@dataclass
class Entry:
    name: str
    args: list
    sizes: dict = field(default_factory=dict)
    # Runs once in the child before any call of this entry: setup(module).
    setup: Optional[Callable[[Any], None]] = None
    # False where the baseline call is expected to raise (no valid call can be formed
    # from the table alone); the mutations still run.
    ok: bool = True
    note: str = ""
    # Optional limits below int64: {size expression: largest accepted value}, e.g.
    # {"rows": 2**31 - 1} where the entry writes int32 indices; a mutated value past a limit
    # must be refused before any buffer is touched (the buffers stay at baseline size).
    limits: dict = field(default_factory=dict)
    # False where some Addr count is only an upper bound of what the entry reads (it depends
    # on a mode): then a size vector whose bound passes int64 need not be refused.
    exact_counts: bool = True
    # A second row of one registered entry (a mode that takes other buffers): its name among
    # the entry's rows. The row is then known as `key`, "<name>.<row>", to the fuzzer, the
    # placement tables and the digest table; the entry's first row has none.
    row: str = ""

    @property
    def key(self):
        return f"{self.name}.{self.row}" if self.row else self.name
