"""The curve epilogues of deruzo_scoringplus: ROC, precision-recall and DET arrays from
cumulative counts in a float32 arena, bit for bit against numpy float64 formulas; the keep
rules; refusals with their exact texts and nothing written; the trapezoid area against
math.fsum of its terms."""
import math

import numpy as np
import pytest

import deruzo_scoringplus as sp

F32, F64, I32 = np.float32, np.float64, np.int32
SENTINEL = 12345.5


def curve_points(scores, labels, weights=None):
    """fps, tps, thresholds at the distinct scores, in decreasing-score order (float32)."""
    order = np.argsort(-np.asarray(scores, F64), kind="stable")
    s = np.asarray(scores, F32)[order]
    y = np.asarray(labels)[order]
    w = np.ones(len(s), F64) if weights is None else np.asarray(weights, F64)[order]
    last = np.r_[np.flatnonzero(np.diff(s) != 0), len(s) - 1]
    tps = np.cumsum(y * w)[last]
    fps = np.cumsum((1 - y) * w)[last]
    return fps.astype(F32), tps.astype(F32), s[last]


class Case:
    """fps, tps, thr (and an optional keep mask) laid out in one arena at offsets 3, 3+n, ...;
    the outputs prefilled with a sentinel."""

    def __init__(self, fps, tps, thr, mask=None):
        self.n = n = len(fps)
        self.arena = np.full(3 + 4 * n + 2, -7.0, F32)
        self.off = [3, 3 + n, 3 + 2 * n, 3 + 3 * n]
        for off, v in zip(self.off, (fps, tps, thr)):
            self.arena[off:off + n] = v
        if mask is not None:
            self.arena.view(I32)[self.off[3]:self.off[3] + n] = mask
        self.out = [np.full(n + 1, SENTINEL, F64) for _ in range(3)]

    def addrs(self):
        return [o.ctypes.data for o in self.out]

    def roc(self, drop=True, sel=-1):
        params = self.off[:3] + [self.off[3] if sel == "mask" else sel]
        return sp.x_metrics_curve_roc(self.arena.ctypes.data, params, self.n, drop, self.addrs())

    def pr(self, drop=True):
        return sp.x_metrics_curve_pr(self.arena.ctypes.data, self.off[:3], self.n, drop, self.addrs())

    def det(self, drop=True):
        return sp.x_metrics_curve_det(self.arena.ctypes.data, self.off[:3], self.n, drop, self.addrs())


def f64(case, i):
    return case.arena[case.off[i]:case.off[i] + case.n].astype(F64)


def roc_ref(case, drop, sel):
    fps, tps, thr = f64(case, 0), f64(case, 1), f64(case, 2)
    n = case.n
    if sel == -2 or n <= 2 or not drop:
        keep = np.arange(n)
    elif sel == "mask":
        keep = np.flatnonzero(case.arena.view(I32)[case.off[3]:case.off[3] + n] != 0)
    else:
        df, dt = np.diff(fps), np.diff(tps)
        bend = ~((df[1:] == df[:-1]) & (dt[1:] == dt[:-1]))
        keep = np.r_[0, np.flatnonzero(bend) + 1, n - 1]
    F, T = fps[-1], tps[-1]
    with np.errstate(all="ignore"):
        fpr = np.r_[0.0, fps[keep] / F] if F > 0 else np.full(len(keep) + 1, np.nan)
        tpr = np.r_[0.0, tps[keep] / T] if T > 0 else np.full(len(keep) + 1, np.nan)
    return fpr, tpr, np.r_[np.inf, thr[keep]]


def pr_keep_ref(tps, drop):
    n = len(tps)
    if n < 3 or not drop:
        return np.arange(n)
    flat = (tps[:-2] == tps[1:-1]) & (tps[2:] == tps[1:-1])
    return np.r_[0, np.flatnonzero(~flat) + 1, n - 1]


def pr_ref(case, drop):
    fps, tps, thr = f64(case, 0), f64(case, 1), f64(case, 2)
    keep = pr_keep_ref(tps, drop)[::-1]
    tp, fp = tps[keep], fps[keep]
    s = tp + fp
    P = tps[-1]
    with np.errstate(all="ignore"):
        prec = np.where(s != 0, tp / s, 0.0)
        rec = tp / P if P != 0 else np.ones(len(keep))
    return np.r_[prec, 1.0], np.r_[rec, 0.0], thr[keep]


def det_ref(case, drop):
    fps, tps, thr = f64(case, 0), f64(case, 1), f64(case, 2)
    keep = pr_keep_ref(tps, drop)
    Fl, Tl = np.r_[0.0, fps[keep]], np.r_[0.0, tps[keep]]
    P, N = Tl[-1], Fl[-1]
    first = max(int(np.searchsorted(Fl, Fl[0], side="right")) - 1, 0)
    end = min(int(np.searchsorted(Tl, P, side="left")) + 1, len(Fl))
    q = np.arange(first, end)[::-1]
    th = np.r_[np.inf, thr[keep]]
    return Fl[q] / N, (P - Tl[q]) / P, th[q]


def same_bits(got, want):
    got, want = np.asarray(got, F64), np.asarray(want, F64)
    assert got.shape == want.shape
    assert np.array_equal(got.view(np.int64), want.view(np.int64)) or \
        np.array_equal(np.where(np.isnan(got), 0, got).view(np.int64), np.where(np.isnan(want), 0, want).view(np.int64)) \
        and np.array_equal(np.isnan(got), np.isnan(want))


def random_case(rng, n, weighted, ties):
    scores = rng.integers(0, max(n // 4, 2), n).astype(F32) if ties else rng.standard_normal(n).astype(F32)
    labels = (rng.random(n) < 0.4).astype(np.int64)
    weights = rng.random(n) if weighted else None
    return Case(*curve_points(scores, labels, weights))


SAMPLES = [(7, False, True), (50, False, False), (400, True, True), (3000, True, False), (3000, False, True)]


@pytest.mark.parametrize("n,weighted,ties", SAMPLES)
@pytest.mark.parametrize("drop,sel", [(True, -1), (False, -1), (True, -2), (True, "mask")])
def test_roc_arrays_match_float64_formulas(n, weighted, ties, drop, sel):
    rng = np.random.default_rng(n + weighted)
    case = random_case(rng, n, weighted, ties)
    mask = rng.integers(0, 2, case.n)
    mask[[0, -1]] = 1
    case.arena.view(I32)[case.off[3]:case.off[3] + case.n] = mask
    m = case.roc(drop, sel)
    want = roc_ref(case, drop, sel)
    assert m == len(want[0])
    for got, w in zip(case.out, want):
        same_bits(got[:m], w)
        assert (got[m:] == SENTINEL).all()


@pytest.mark.parametrize("n,weighted,ties", SAMPLES)
@pytest.mark.parametrize("drop", [True, False])
def test_pr_and_det_arrays_match_float64_formulas(n, weighted, ties, drop):
    rng = np.random.default_rng(100 + n + weighted)
    case = random_case(rng, n, weighted, ties)
    m = case.pr(drop)
    prec, rec, thr = pr_ref(case, drop)
    assert m == len(thr)
    same_bits(case.out[0][:m + 1], prec)
    same_bits(case.out[1][:m + 1], rec)
    same_bits(case.out[2][:m], thr)
    assert case.out[2][m] == SENTINEL
    case.out = [np.full(case.n + 1, SENTINEL, F64) for _ in range(3)]
    c = case.det(drop)
    want = det_ref(case, drop)
    assert c == len(want[0])
    for got, w in zip(case.out, want):
        same_bits(got[:c], w)
        assert (got[c:] == SENTINEL).all()


def test_roc_keep_rules():
    # Two points are never thinned.
    c = Case([0, 1], [1, 1], [2, 1])
    assert c.roc(True, -1) == 3
    # One straight line keeps only its ends.
    c = Case([0, 1, 2, 3], [0, 2, 4, 6], [4, 3, 2, 1])
    assert c.roc(True, -1) == 3
    assert list(c.out[2][:3]) == [np.inf, 4.0, 1.0]
    assert list(c.out[0][:3]) == [0.0, 0.0, 1.0]
    # Selector -2 keeps everything even with drop.
    assert c.roc(True, -2) == 5
    # A mask word holding -0.0's pattern (not 0 as an integer) keeps its point.
    c = Case([0, 1, 2, 3], [0, 2, 4, 6], [4, 3, 2, 1])
    c.arena[c.off[3]:c.off[3] + 4] = [0.0, -0.0, 0.0, 1.0]
    assert c.roc(True, "mask") == 3
    assert list(c.out[2][:3]) == [np.inf, 3.0, 1.0]
    # NaN differences count as a bend.
    c = Case([0, np.nan, 2, 3], [0, 2, 4, 6], [4, 3, 2, 1])
    assert c.roc(True, -1) == 5


def test_roc_without_negatives_is_nan_throughout():
    c = Case([0, 0, 0], [1, 2, 3], [3, 2, 1])
    assert c.roc(False) == 4
    assert np.isnan(c.out[0][:4]).all()
    assert list(c.out[1][:4]) == [0.0, 1 / 3, 2 / 3, 1.0]


def test_pr_examples():
    c = Case([0, 1, 2, 2], [1, 1, 1, 2], [4, 3, 2, 1])
    assert c.pr(True) == 3
    assert list(c.out[2][:3]) == [1.0, 2.0, 4.0]  # index 3, 2, 0
    assert list(c.out[0][:4]) == [0.5, 1 / 3, 1.0, 1.0]
    assert list(c.out[1][:4]) == [1.0, 0.5, 0.5, 0.0]
    # tp + fp = 0 at a kept point: precision 0.0; no positives: recall 1.0.
    c = Case([0, 1], [0, 0], [2, 1])
    assert c.pr(False) == 2
    assert list(c.out[0][:3]) == [0.0, 0.0, 1.0]
    assert list(c.out[1][:3]) == [1.0, 1.0, 0.0]


def test_det_keeps_last_leading_zero_and_stops_at_full_recall():
    # Points 0 and 1 have no false positives: of the leading zeros only the last is output;
    # point 2 reaches every positive, so nothing after it is.
    c = Case([0, 0, 1, 2, 3], [1, 2, 3, 3, 3], [5, 4, 3, 2, 1])
    cnt = c.det(False)
    assert cnt == 2
    assert list(c.out[0][:2]) == [1 / 3, 0.0]
    assert list(c.out[1][:2]) == [0.0, 1 / 3]
    assert list(c.out[2][:2]) == [3.0, 4.0]


@pytest.mark.parametrize("call,args,msg", [
    ("roc", (0,), "x_metrics epilogue: an empty curve"),
    ("pr", (0,), "x_metrics epilogue: an empty curve"),
    ("det", (0,), "x_metrics epilogue: an empty curve goes the Python way"),
    ("det", (-3,), "x_metrics epilogue: an empty curve goes the Python way"),
    ("det", ([0, 0, 0], [1, 2, 3]), "x_metrics epilogue: an empty class goes the Python way"),
    ("det", ([1, 2, 3], [0, 0, 0]), "x_metrics epilogue: an empty class goes the Python way"),
    ("roc", (2 ** 62,), "x_metrics epilogue: size product overflows int64"),
    ("pr", (2 ** 61,), "x_metrics epilogue: size product overflows int64"),
])
def test_curve_refusals_write_nothing(call, args, msg):
    if len(args) == 2:
        c = Case(args[0], args[1], [3, 2, 1])
        n = 3
    else:
        c = Case([0, 1, 2], [1, 1, 2], [3, 2, 1])
        n = args[0]
    fn = {"roc": sp.x_metrics_curve_roc, "pr": sp.x_metrics_curve_pr, "det": sp.x_metrics_curve_det}[call]
    params = c.off[:4] if call == "roc" else c.off[:3]
    with pytest.raises(Exception) as e:
        fn(c.arena.ctypes.data, params, n, True, c.addrs())
    assert str(e.value) == msg
    assert all((o == SENTINEL).all() for o in c.out)


def test_curve_argument_errors():
    c = Case([0, 1, 2], [1, 1, 2], [3, 2, 1])
    with pytest.raises(Exception, match="missing 1 required positional argument"):
        sp.x_metrics_curve_pr(c.arena.ctypes.data, c.off[:3], 3, True)
    with pytest.raises(Exception, match="index out of range"):
        sp.x_metrics_curve_roc(c.arena.ctypes.data, c.off[:3], 3, True, c.addrs())
    with pytest.raises(Exception):
        sp.x_metrics_curve_det(c.arena.ctypes.data, c.off[:3], 3, True, c.addrs()[:2] + [None])
    with pytest.raises(Exception) as e:
        sp.x_metrics_curve_pr(0, c.off[:3], 3, True, c.addrs())
    assert str(e.value) == "deruzo: null float32 buffer address"
    # Booleans go through the integer protocol.
    assert sp.x_metrics_curve_pr(c.arena.ctypes.data, c.off[:3], 3, False, c.addrs()) == 3


def auc(x, y):
    x, y = np.ascontiguousarray(x, F64), np.ascontiguousarray(y, F64)
    return sp.x_metrics_auc_xy(x.ctypes.data, y.ctypes.data, len(x))


def trapezoid_terms(x, y):
    x, y = np.asarray(x, F64), np.asarray(y, F64)
    return ((x[1:] - x[:-1]) * (y[1:] + y[:-1])) * 0.5


@pytest.mark.parametrize("seed", range(6))
def test_auc_xy_is_fsum_of_trapezoids(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 3000))
    x = np.cumsum(rng.random(n) * 10.0 ** rng.integers(-8, 8, n))
    y = rng.standard_normal(n) * 10.0 ** rng.integers(-12, 12, n)
    if seed % 2:
        x = x[::-1].copy()
    direction = -1.0 if seed % 2 else 1.0
    got = auc(x, y)
    assert type(got) is float
    assert got == math.fsum(trapezoid_terms(x, y)) * direction


@pytest.mark.parametrize("x,y,want", [
    ([0, 1, 2], [0, 1, 0], 1.0),
    ([2, 1, 0], [0, 1, 0], 1.0),
    ([0, 0, 0], [1, 2, 3], 0.0),
    # fsum_strict declines the infinite terms; the plain sum gives +inf.
    ([0, 1, 2], [0, np.inf, 0], np.inf),
    # The magnitude guard declines 2 x 1e308; the plain sum overflows to +inf.
    ([0, 2, 4], [1e308, 0.0, 1e308], np.inf),
])
def test_auc_xy_examples(x, y, want):
    assert auc(x, y) == want


@pytest.mark.parametrize("x,msg", [
    ([0.0], "x_metrics epilogue: fewer than 2 points go the Python way"),
    ([], "x_metrics epilogue: fewer than 2 points go the Python way"),
    ([0.0, 1.0, 0.5], "x_metrics epilogue: a non-monotonic x goes the Python way"),
    ([0.0, np.nan, 1.0, 0.5], "x_metrics epilogue: a non-monotonic x goes the Python way"),
])
def test_auc_xy_refusals(x, msg):
    with pytest.raises(Exception) as e:
        auc(x, np.zeros(len(x)))
    assert str(e.value) == msg


def test_auc_xy_sizes_and_addresses():
    with pytest.raises(Exception) as e:
        sp.x_metrics_auc_xy(0, 0, 3)
    assert str(e.value) == "deruzo: null float64 buffer address"
    x = np.zeros(4)
    with pytest.raises(Exception) as e:
        sp.x_metrics_auc_xy(x.ctypes.data, x.ctypes.data, 2 ** 61)
    assert str(e.value) == "x_metrics epilogue: size product overflows int64"


def test_roc_auc_and_average_precision_from_the_epilogues():
    rng = np.random.default_rng(5)
    n = 5000
    labels = (rng.random(n) < 0.3).astype(np.int64)
    scores = (rng.standard_normal(n) + labels).astype(F32)
    c = Case(*curve_points(scores, labels))
    m = c.roc(False)
    area = auc(c.out[0][:m], c.out[1][:m])
    # Rank-sum AUC in float64 (ties get half credit).
    s64 = scores.astype(F64)
    pos, neg = s64[labels == 1], s64[labels == 0]
    ref = (np.sum(pos[:, None] > neg[None, :]) + 0.5 * np.sum(pos[:, None] == neg[None, :])) / (len(pos) * len(neg))
    assert abs(area - ref) <= 1e-12
