"""The curve area fold (op 46): float-float sums behind average precision, the thresholded
ROC area and the plain trapezoid sum, against numpy float64; the record's cut points; chunk
sizes, worker counts and point counts read back from the arena."""
import numpy as np
import pytest

from xmetrics_ref import Arena, arena_bits_per_worker_count, rec

F32, I32 = np.float32, np.int32


def fold_arena(cols, mode=0, th=(0.0, 0.0), chunk=7, n=None, K=None):
    """Problems given as (A, B) float32 columns; returns the arena, its blocks and the record."""
    h = len(cols)
    n = n if n is not None else max(len(c[0]) for c in cols)
    a = Arena()
    b = dict(A=a.take(h * n), B=a.take(h * n), K=a.take(h), R=a.take(10 * h))
    a.build(fill=-5.0)
    for q, (A, B) in enumerate(cols):
        a.f[b["A"] + q * n:b["A"] + q * n + len(A)] = A
        a.f[b["B"] + q * n:b["B"] + q * n + len(B)] = B
        a.i[b["K"] + q] = len(A) if K is None else K[q]
    hi, lo = np.array(th, F32).view(I32)
    r = rec(46, h, n, b["A"], b["B"], b["K"], b["R"], mode, hi, lo, chunk)
    return a, b, r


def record(a, b, q):
    R = a.f[b["R"] + 10 * q:b["R"] + 10 * q + 10]
    Ri = a.i[b["R"] + 10 * q:b["R"] + 10 * q + 10]
    return float(R[0]) + float(R[1]), R, Ri


def curve(rng, n, ties=True):
    y = (rng.random(n) < 0.35).astype(np.int64)
    s = rng.integers(0, n // 2 + 1, n) if ties else rng.permutation(n)
    order = np.argsort(-s, kind="stable")
    s, y = s[order], y[order]
    last = np.r_[np.flatnonzero(np.diff(s) != 0), n - 1]
    return np.cumsum(1 - y)[last].astype(F32), np.cumsum(y)[last].astype(F32)


def trapezoid2(A, B):
    A, B = np.r_[0.0, A.astype(np.float64)], np.r_[0.0, B.astype(np.float64)]
    return np.sum((A[1:] - A[:-1]) * (B[1:] + B[:-1]))


def ap_raw(A, B):
    A, B = A.astype(np.float64), B.astype(np.float64)
    s = A + B
    prev = np.r_[0.0, B[:-1]]
    with np.errstate(all="ignore"):
        terms = np.where(s == 0, 0.0, (B - prev) * (B / s))
    return np.sum(terms), int(np.sum(s == 0))


@pytest.mark.parametrize("n,chunk", [(1, 1), (5, 2), (100, 7), (3000, 64), (20000, 1024), (2000, 0)])
def test_trapezoid_and_average_precision_against_float64(n, chunk):
    rng = np.random.default_rng(n + chunk)
    cols = [curve(rng, n), curve(rng, n, ties=False)]
    for mode in (0, 1):
        a, b, r = fold_arena(cols, mode=mode, chunk=chunk)
        a.run(r)
        for q, (A, B) in enumerate(cols):
            got, R, Ri = record(a, b, q)
            want, zeros = (trapezoid2(A, B), 0) if mode == 0 else ap_raw(A, B)
            assert abs(got - want) <= 1e-10 * abs(want)
            assert Ri[4] == zeros and Ri[9] == len(A)
            assert R[2] == A[-1] and R[3] == B[-1] and (R[5:9] == 0).all()
            if mode == 1 and B[-1] > 0:  # average precision itself
                assert abs(got / B[-1] - want / B[-1]) <= 1e-10


@pytest.mark.parametrize("fpr_max", [0.05, 0.3, 0.5, 1.0])
def test_partial_area_cut(fpr_max):
    rng = np.random.default_rng(9)
    A, B = curve(rng, 4000)
    a, b, r = fold_arena([(A, B)], mode=2, th=(fpr_max, 0.0), chunk=100)
    a.run(r)
    got, R, Ri = record(a, b, 0)
    x = A.astype(np.float64) / float(A[-1])
    m = int(np.sum(x <= np.float64(F32(fpr_max))))  # the columns are nondecreasing
    assert Ri[4] == m
    assert abs(got - trapezoid2(A[:m], B[:m])) <= 1e-10 * max(1.0, abs(got))
    pts = lambda col, i: col[i] if 0 <= i < len(col) else 0.0
    assert list(R[5:9]) == [pts(A, m - 1), pts(A, m), pts(B, m - 1), pts(B, m)]


@pytest.mark.parametrize("cols,mode,th,want_sum,want_m,slots", [
    # The worked curve: twice the trapezoid area 3.
    ([([0, 1, 2, 3], [0, 1, 1, 2])], 0, (0, 0), 6.0, 0, [0, 0, 0, 0]),
    # Threshold 1: every point takes part; slots 5..8 hold point K-1 and zeros.
    ([([1, 2, 4], [1, 3, 3])], 2, (1.0, 0.0), 1 * 1 + 1 * 4 + 2 * 6, 3, [4, 0, 3, 0]),
    # A_last = 0: the quotients are not finite, nothing takes part.
    ([([0, 0], [1, 2])], 2, (1.0, 0.0), 0.0, 0, [0, 0, 0, 1]),
    # Below the first point: m = 0, slots 6 and 8 hold point 0.
    ([([2, 4], [1, 3])], 2, (0.25, 0.0), 0.0, 0, [0, 2, 0, 1]),
    # Mode 1: a point with no predicted positives adds nothing and counts once.
    ([([0, 1, 1], [0, 1, 2])], 1, (0, 0), 1 * 0.5 + 1 * (2 / 3), 1, [0, 0, 0, 0]),
])
def test_record_examples(cols, mode, th, want_sum, want_m, slots):
    cols = [(np.array(A, F32), np.array(B, F32)) for A, B in cols]
    for chunk in (1, 2, 5, 0):
        a, b, r = fold_arena(cols, mode=mode, th=th, chunk=chunk)
        a.run(r)
        got, R, Ri = record(a, b, 0)
        assert abs(got - want_sum) <= 1e-12 and Ri[4] == want_m
        assert list(R[5:9]) == slots


def test_empty_curve_and_counts_past_n():
    a, b, r = fold_arena([(np.zeros(3, F32) + 1, np.zeros(3, F32) + 1)], mode=2, th=(1.0, 0.0), K=[0])
    a.run(r)
    assert (a.f[b["R"]:b["R"] + 9] == 0).all() and a.i[b["R"] + 9] == 0
    for chunk in (2, 0):  # expanded and direct forms
        a, b, r = fold_arena([(np.ones(3, F32), np.ones(3, F32))], K=[4], chunk=chunk)
        before = a.f.copy()
        with pytest.raises(Exception) as e:
            a.run(r)
        assert str(e.value) == "x_metrics: an index read from the arena is out of range"
        assert (a.f[b["R"]:] == before[b["R"]:]).all()


def test_chunk_below_one_folds_one_chunk():
    rng = np.random.default_rng(4)
    cols = [curve(rng, 3000)]
    outs = []
    for chunk in (0, -3, 3000):  # direct form (the planner keeps it) and one expanded chunk
        a, b, r = fold_arena(cols, mode=1, chunk=chunk)
        a.run(r)
        outs.append(a.f[b["R"]:b["R"] + 10].tobytes())
    assert outs[0] == outs[1] == outs[2]


def test_same_bits_for_every_worker_count(monkeypatch):
    def make():
        rng = np.random.default_rng(12)
        cols = [curve(rng, 30000) for _ in range(3)]
        a, b, r = fold_arena(cols, mode=2, th=(0.4, 0.0), chunk=256)
        return a, [r, rec(46, 3, *r[2:7], 1, 0, 0, 256)]
    res = arena_bits_per_worker_count(monkeypatch, make)
    assert res[0] == res[1] == res[2]
