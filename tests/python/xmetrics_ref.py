"""Program building and plain references for the deruzo_scoringplus tests: records of 16
int32 words, an arena of float32 words with int32 views, and float32 / float64 references
of the metric task rules written out with numpy."""
import pathlib
import re

import numpy as np

import deruzo_scoringplus as sp
from testutil import named_slots

SRC = pathlib.Path(__file__).resolve().parents[2] / "src" / "x_metrics"

# Op names to codes, read from the interpreter's op table so that the two cannot drift.
CODES = {name: int(code) for code, name in re.findall(r'\{(\d+), "(\w+)"', (SRC / "op_table.cpp").read_text())}

# The slot struct of each op whose unit names its record's slots; a multi-kind op has one
# layout per kind ("op.kind"). The builder takes the field names from the struct itself, so a
# builder and its unit cannot disagree.
SLOT_STRUCTS = {
    "group": "GroupSlots",
    "group_sums": "GroupSumsSlots",
    "pair_codes": "PairCodesSlots",
    "error_terms": "ErrorTermsSlots",
    "argsort": "ArgsortSlots",
    "percentile": "PercentileSlots",
    "colmax": "ColmaxSlots",
    "row_terms": "RowTermsSlots",
    "centroid_dist": "CentroidDistSlots",
    "permutation": "PermutationSlots",
    "curve_points": "CurvePointsSlots",
    "folds": "FoldsSlots",
    "widen": "WidenSlots",
    "stratified": "StratifiedSlots",
    "curve_fold": "CurveFoldSlots",
    "indicator": "IndicatorSlots",
    "repeat": "RepeatSlots",
    "interleave": "InterleaveSlots",
    "counts": "CountsSlots",
    "domain": "DomainSlots",
    "prob_rows": "ProbRowsSlots",
    "cls_epi": "ClsEpiSlots",
    "curve_out": "CurveOutSlots",
    "auc_xy": "AucXySlots",
    "contingency": "ContingencySlots",
    "apportion": "ApportionSlots",
    "regression.mean": "MeanSlots",
    "regression.value_or_nan": "ValueOrNanSlots",
    "regression.one_minus_ratio": "OneMinusRatioSlots",
    "regression.average": "AverageSlots",
    "regression.sign_scan": "SignScanSlots",
    "cluster.centroid": "CentroidSlots",
    "cluster.spread": "SpreadSlots",
    "cluster.calinski": "CalinskiSlots",
    "cluster.distance": "DistanceSlots",
    "cluster.davies": "DaviesSlots",
    "skill.mean": "SkillMeanSlots",
    "skill.ratio": "RatioSlots",
    "skill.log_loss": "LogLossSkillSlots",
    "skill.brier": "BrierSkillSlots",
    "skill.discount": "DiscountSlots",
    "skill.row_sum": "RowSumSlots",
    "skill.curve_area": "CurveAreaSlots",
    "skill.sample_mean": "SampleMeanSlots",
    "skill.two_codes": "TwoCodeSlots",
    "skill.pair_terms": "PairTermsSlots",
    "confusion.per_label": "PerLabelSlots",
    "confusion.matthews": "MatthewsSlots",
    "confusion.accuracy": "AccuracySlots",
    "confusion.normalised": "NormalisedSlots",
    "confusion.kappa": "KappaSlots",
    "confusion.likelihood": "LikelihoodSlots",
    "confusion.column_total": "ColumnTotalSlots",
    "confusion.block_sums": "BlockSumsSlots",
    "confusion.pair_fold": "PairFoldSlots",
}


# The headers the units' slot structs sit in.
SLOT_ROOTS = (SRC,)

# Op (or op.kind) name to its slot names in slot order (p0 first); None when the struct is
# not found once.
SLOTS = named_slots(SLOT_STRUCTS, SLOT_ROOTS)

# The kind word of each layout of a multi-kind op.
KINDS = {"regression.mean": 0, "regression.value_or_nan": 1, "regression.one_minus_ratio": 2,
         "regression.average": 3, "regression.sign_scan": 4, "cluster.centroid": 0, "cluster.spread": 1,
         "cluster.calinski": 2, "cluster.distance": 3, "cluster.davies": 4, "skill.mean": 0, "skill.ratio": 1,
         "skill.log_loss": 2, "skill.brier": 3, "skill.discount": 4, "skill.row_sum": 5, "skill.curve_area": 6,
         "skill.sample_mean": 7, "skill.two_codes": 8, "skill.pair_terms": 9, "confusion.per_label": 0,
         "confusion.matthews": 1, "confusion.accuracy": 2, "confusion.normalised": 3, "confusion.kappa": 4,
         "confusion.likelihood": 5, "confusion.column_total": 6, "confusion.block_sums": 7, "confusion.pair_fold": 8}


def rec(op, count, *params):
    r = np.zeros(16, np.int32)
    r[0], r[1] = op, count
    r[2:2 + len(params)] = params
    return r


def named(name, count, **slots):
    """A record of the op (or op.kind) called `name`, its slots given by name (unnamed ones
    0, the kind word set by the name)."""
    order = SLOTS[name]
    assert set(slots) <= set(order), set(slots) - set(order)
    if name in KINDS:
        slots = {"kind": KINDS[name], **slots}
    return rec(CODES[name.split(".")[0]], count, *(slots.get(s, 0) for s in order))


class Arena:
    """A float32 arena with an int32 view, handed out in named blocks."""

    def __init__(self, length=0):
        self.blocks = []
        self.top = 0
        self.f = None
        self.length = length

    def take(self, n):
        at = self.top
        self.top += int(n)
        return at

    def build(self, fill=0.0):
        self.f = np.full(max(self.top, self.length), fill, np.float32)
        self.i = self.f.view(np.int32)
        return self

    def run(self, *records, length=None):
        prog = np.ascontiguousarray(np.stack(records)) if records else np.zeros((1, 16), np.int32)
        n = len(records)
        L = self.f.size if length is None else length
        return sp.x_metrics_run(self.f.ctypes.data, L, prog.ctypes.data, n)


def fl(x):
    """The flush of float32 values (array or scalar): subnormals become signed zeros."""
    a = np.asarray(x, np.float32)
    b = a.view(np.uint32)
    out = np.where((b & 0x7F800000) == 0, b & 0x80000000, b).astype(np.uint32).view(np.float32)
    return out if out.ndim else np.float32(out[()])


def fadd(a, b):
    return fl(np.float32(fl(a)) + np.float32(fl(b)))


def pairsum(values):
    """Float32 blocks of 32 summed in order, block sums combined by a binary counter."""
    slots, count, acc, n = [], 0, np.float32(0), 0
    for v in values:
        acc = fadd(acc, v)
        n += 1
        if n == 32:
            c, bits = acc, count
            while bits & 1:
                c = fadd(slots.pop(), c)
                bits >>= 1
            slots.append(c)
            count += 1
            acc, n = np.float32(0), 0
    r = acc
    for s in reversed(slots):
        r = fadd(r, s)
    return fl(r)


def hash_keys(n, low, high):
    """The SplitMix64 permutation hash of positions 0..n-1 under the seed words."""
    seed = np.uint64(((int(high) & 0xFFFFFFFF) << 32) | (int(low) & 0xFFFFFFFFFFFFFFFF))
    with np.errstate(over="ignore"):
        base = np.uint64(0x5D8FC1269C2F61CE) + seed * np.uint64(0xBF58476D1CE4E5B9)
        z = base + np.arange(n, dtype=np.uint64) * np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        return z ^ (z >> np.uint64(31))


def stable_float_order(keys):
    """Ascending flushed keys, -0 before +0, NaNs last, ties by position."""
    k = fl(keys).astype(np.float64)
    nan = np.isnan(k)
    sign = np.where(nan, 0, ~np.signbit(k)).astype(np.int8)
    return np.lexsort((np.arange(k.size), sign, np.where(nan, np.inf, k), nan))


def weighted_percentile64(values, weights, q, average):
    """The selection rule in float64 over values already in ascending order."""
    cum = np.cumsum(np.asarray(weights, np.float64))
    W = cum[-1]
    if W == 0:
        return 0.0
    T = W * (q / 100.0)
    if T == 0:
        T = 2.0 ** -126
    n = len(values)
    k = min(int(np.searchsorted(cum, T, side="left")), n - 1)
    v = float(values[k])
    if not average or cum[k] - T > 2.0 ** -23:
        return v
    nxt = min(k + 1, n - 1)
    if weights[nxt] == 0:
        u = int(np.searchsorted(cum, cum[k], side="right"))
        nxt = u if u < n else k
    return (v + float(values[nxt])) * 0.5


def arena_bits_per_worker_count(monkeypatch, make):
    """The arena bytes after running make()'s (arena, records) with DERUZO_CPU_THREADS = 1, 3
    and unset."""
    results = []
    for threads in ("1", "3", None):
        if threads is None:
            monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
        else:
            monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
        a, recs = make()
        a.run(*recs)
        results.append(a.f.tobytes())
    return results
