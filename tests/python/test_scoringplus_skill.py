"""Op 61 of the metric programs: means, ratios, log-loss and Brier skill, gain discounts,
the row-sum check, curve areas from the area fold's records (ROC area, partial area,
average precision against numpy float64), weighted means, two-code indicators and
one-vs-one pair terms, each by its worked examples and against float64 in the stated order."""
import math

import numpy as np
import pytest

from xmetrics_ref import Arena, arena_bits_per_worker_count, rec
from test_scoringplus_area_fold import curve, fold_arena

F32, I32 = np.float32, np.int32
NAN = float("nan")


def d_get(a, at):
    return float(a.f[at:at + 2].view(np.float64)[0])


def d_put(a, at, v):
    a.f[at:at + 2] = np.array([v], np.float64).view(F32)


def same(x, y):
    return (math.isnan(x) and math.isnan(y)) or x == y


# ------------------------------------------------------------------ item-0 kinds, by table

def run_kind(words, fill, out, n=1, length=64):
    """Runs op 61 with the given parameter words over an arena prepared by fill(a)."""
    a = Arena(length).build(-3.0)
    fill(a)
    a.run(rec(61, n, *words))
    return a


def cum(counts):
    return np.r_[0, np.cumsum(counts)].astype(I32)


def fill_counts(at, counts, weighted):
    def f(a):
        if weighted:
            a.f[at:at + len(counts)] = np.array(counts, F32)
        else:
            a.i[at:at + len(counts) + 1] = cum(counts)
    return f


def both(*fills):
    def f(a):
        for g in fills:
            g(a)
    return f


def put_f(at, *vals):
    def f(a):
        a.f[at:at + len(vals)] = np.array(vals, F32)
    return f


ITEM0_CASES = [
    # (id, words, fill, output word, expected float64)
    ("mean", (0, 0, 4, -1, 1, 0, 10), put_f(0, 6.0), 10, 1.5),
    ("mean halved by a divisor cell", (0, 0, 4, 1, 1, 1, 10), put_f(0, 6.0, 3.0), 10, 1.0),
    ("mean as is", (0, 0, 4, -1, 0, 0, 10), put_f(0, 6.0), 10, 6.0),
    ("log-loss skill, loss 0", (2, 0, 4, 0, 2, 10), both(put_f(0, 0.0), fill_counts(4, [2, 2], False)), 10, 1.0),
    ("log-loss skill, loss = H", (2, 0, 4, 1, 2, 10), both(put_f(0, np.float32(4 * math.log(2))),
                                                           fill_counts(4, [2, 2], True)), 10,
     1.0 - float(np.float32(4 * math.log(2))) / (4 * math.log(2))),
    ("log-loss skill, one class clipped", (2, 0, 4, 0, 1, 10), both(put_f(0, 0.0), fill_counts(4, [5], False)), 10, 1.0),
    ("log-loss skill, no samples", (2, 0, 4, 0, 2, 10), both(put_f(0, 1.0), fill_counts(4, [0, 0], False)), 10, NAN),
    ("Brier skill", (3, 0, 2, -1, 4, 0, 2, 10), both(put_f(0, 0.5), fill_counts(4, [1, 1], False)), 10, 0.5),
    ("Brier skill, no samples", (3, 0, 2, -1, 4, 0, 2, 10), both(put_f(0, 0.5), fill_counts(4, [0, 0], False)), 10,
     NAN),
    ("Brier skill, weighted divisor cell", (3, 0, 0, 1, 4, 1, 2, 10),
     both(put_f(0, 1.0, 4.0), fill_counts(4, [3.0, 1.0], True)), 10, 1.0 - 0.25 / (2 * (3 * 0.0625 + 1 * 0.5625) / 4)),
    ("mean of values", (7, 0, 0, 0, 0, 20), None, 20, NAN),
    ("weighted mean, zero weights", (7, 0, 8, 3, 1, 20), None, 20, 0.0),
]


@pytest.mark.parametrize("name,words,fill,out,want", ITEM0_CASES, ids=[c[0] for c in ITEM0_CASES])
def test_item0_kinds(name, words, fill, out, want):
    def prep(a):
        if fill:
            fill(a)
        if words[0] == 7:
            for j in range(3):
                d_put(a, 2 * j, float(j + 1))
                d_put(a, 8 + 2 * j, 0.0)

    for n in (1, 5):  # other items do nothing
        a = run_kind(words, prep, out, n=n)
        assert same(d_get(a, out), want), (d_get(a, out), want)


def test_log_loss_skill_single_class_is_finite():
    a = run_kind((2, 0, 4, 0, 1, 10), both(put_f(0, 0.5), fill_counts(4, [7], False)), 10)
    H = 7 * -math.log(1 - 2 ** -23)
    assert abs(d_get(a, 10) - (1 - 0.5 / H)) <= 1e-12 * abs(1 - 0.5 / H)


def test_skill_scores_against_float64():
    rng = np.random.default_rng(1)
    counts = rng.integers(0, 50, 6)
    counts[2] = 0
    a = Arena(64).build(0.0)
    a.i[4:4 + 7] = cum(counts)
    a.f[0], a.f[1] = F32(3.25), F32(0.125)
    a.run(rec(61, 1, 2, 0, 4, 0, 6, 20), rec(61, 1, 3, 1, int(counts.sum()), -1, 4, 0, 6, 30))
    S = float(counts.sum())
    H = 0.0
    for v in counts:
        if v:
            q = min(max(v / S, 2.0 ** -23), 1 - 2.0 ** -23)
            H += v * -math.log(q)
    assert abs(d_get(a, 20) - (1 - float(F32(3.25)) / H)) <= 4e-16
    prior = counts / S
    G = sum(counts[i] * sum(((i == j) - prior[j]) ** 2 for j in range(6)) for i in range(6))
    B = G / S
    want = 1 - (0.125 / S) / B
    assert abs(d_get(a, 30) - want) <= 4e-16


# ------------------------------------------------------------------ per-item kinds

def test_ratios_and_indicator_and_bounds():
    a = Arena(64).build(-3.0)
    a.f[0:4] = [1.0, 2.0, 1e-40, 7.0]
    a.f[4:8] = [3.0, 0.0, 1.0, 1e-40]
    a.i[20:24] = [2, 5, -1, 5]
    a.run(rec(61, 6, 1, 0, 4, 4, 10), rec(61, 6, 8, 20, 4, 5, 2, 30))
    assert a.f[10:14].tolist() == [F32(1 / 3), 0.0, 0.0, 0.0]
    assert a.f[14] == F32(-3.0)  # items past the bound write nothing
    assert a.f[30:34].tolist() == [1.0, 1.0, 0.0, 1.0] and a.f[34] == F32(-3.0)


def test_gain_discounts():
    a = Arena(64).build(-3.0)
    d_put(a, 0, 2.0)
    a.run(rec(61, 5, 4, 4, 0, 10))
    want = [F32(1 / math.log2(i + 2)) for i in range(4)]
    assert a.f[10:14].tolist() == want and a.f[11] == F32(0.63092977) and a.f[14] == F32(-3.0)


@pytest.mark.parametrize("row,flag", [
    ([0.25, 0.75], 0), ([0.5, 0.4999], 1), ([0.5, 0.49999], 1), ([0.5, 0.499995], 0), ([NAN, 0.5], 1),
])
def test_row_sum_check(row, flag):
    a = Arena(64).build(0.0)
    a.f[0:2] = row
    a.i[10] = 0
    a.run(rec(61, 1, 5, 0, 1, 2, 10))
    assert a.i[10] == flag


def test_row_sum_check_many_rows_and_no_columns(monkeypatch):
    rng = np.random.default_rng(2)
    P = rng.random((5000, 4)).astype(F32)
    P /= P.sum(1, keepdims=True)
    a = Arena(P.size + 8).build(0.0)
    a.f[:P.size] = P.ravel()
    a.run(rec(61, 5000, 5, 0, 5000, 4, P.size))
    assert a.i[P.size] == 0
    a.f[4 * 4321] += F32(1e-4)
    a.run(rec(61, 5000, 5, 0, 5000, 4, P.size))
    assert a.i[P.size] == 1
    a.i[P.size] = 0
    a.run(rec(61, 1, 5, 0, 1, 0, P.size))  # no columns: the sum 0 is off by 1
    assert a.i[P.size] == 1


@pytest.mark.parametrize("k", [1, 2, 4, 5])
def test_one_vs_one_pairs(k):
    pairs = [(x, y) for x in range(k) for y in range(x + 1, k)]
    counts = np.arange(1, k + 1) * 3
    m = len(pairs) + 1  # one index past the last pair
    a = Arena(16 + 4 * m + 4 * m + 8).build(0.0)
    a.i[0:k + 1] = cum(counts)
    sc = 16
    for i in range(m):
        d_put(a, sc + 4 * i, 0.1 * i)
        d_put(a, sc + 4 * i + 2, 0.3 * i)
    o = sc + 4 * m
    a.run(rec(61, m, 9, sc, 0, k, 1000, 0, m, o, o + 2 * m))
    for i in range(m):
        x, y = pairs[i] if i < len(pairs) else (0, 0)
        assert d_get(a, o + 2 * i) == (0.1 * i + 0.3 * i) * 0.5
        cx = counts[x]
        cy = counts[y]
        assert d_get(a, o + 2 * m + 2 * i) == (cx + cy) / 1000


# ------------------------------------------------------------------ curve areas (kind 6)

def areas(cols, mode, th=(0.0, 0.0), score=0, extra=None):
    a, b, r = fold_arena(cols, mode=mode, th=th, chunk=64)
    h = len(cols)
    base = a.f.size  # the outputs follow the fold's blocks
    a.f = np.concatenate([a.f, np.full(4 * h + 4, -3.0, F32)])
    a.i = a.f.view(I32)
    r61 = rec(61, h, 6, b["R"], h, score, base, base + 2 * h, -1, 0, 0)
    a.run(r, r61)
    return [d_get(a, base + 2 * q) for q in range(h)], a.i[base + 2 * h:base + 3 * h].tolist()


def trapz_area(A, B):
    x = np.r_[0.0, A.astype(np.float64)] / float(A[-1])
    y = np.r_[0.0, B.astype(np.float64)] / float(B[-1])
    return float(np.sum((x[1:] - x[:-1]) * (y[1:] + y[:-1]) / 2))


def average_precision(A, B):
    A, B = A.astype(np.float64), B.astype(np.float64)
    prec = B / (A + B)
    rec_ = B / B[-1]
    return float(np.sum((rec_ - np.r_[0.0, rec_[:-1]]) * prec))


@pytest.mark.parametrize("n", [3, 200, 5000])
def test_roc_area_and_average_precision_against_float64(n):
    rng = np.random.default_rng(n)
    cols = [curve(rng, n), curve(rng, n, ties=False)]
    got, status = areas(cols, 0)
    assert status == [0, 0]
    for g, (A, B) in zip(got, cols):
        assert abs(g - trapz_area(A, B)) <= 1e-10 * abs(trapz_area(A, B))
    # average precision: every point has predicted positives (the first score's items)
    cols = [(A, B) for A, B in cols if A[0] + B[0] > 0]
    got, status = areas(cols, 1, score=1)
    for g, s, (A, B) in zip(got, status, cols):
        assert s == 0
        assert abs(g - average_precision(A, B)) <= 1e-10 * average_precision(A, B)


@pytest.mark.parametrize("fpr_max", [0.1, 0.5, 1.0])
def test_partial_area_record_finishes_on_the_host_side(fpr_max):
    # The partial area itself is the front end's sum of the record (slots 5-8); op 61 kind 6
    # with a non-zero score gives the area over the last y of the folded sum.
    rng = np.random.default_rng(7)
    A, B = curve(rng, 3000)
    got, status = areas([(A, B)], 2, th=(fpr_max, 0.0), score=1)
    x = A.astype(np.float64) / float(A[-1])
    m = int(np.sum(x <= np.float64(F32(fpr_max))))
    assert m >= 1 and status == [2] and got == [0.0]


@pytest.mark.parametrize("cols,score,want,status", [
    ([([0, 0], [1, 2])], 0, NAN, 1),          # no negatives: undefined
    ([([1, 2], [0, 0])], 0, NAN, 1),          # no positives
    ([([], [])], 0, NAN, 1),                  # no points
    ([([0, 1, 1], [0, 1, 2])], 1, 0.0, 2),    # a point without predicted positives: the caller's
    ([([1, 2], [0, 0])], 1, 0.0, 0),          # last y zero
    ([([1, 2], [1, 1])], 1, 0.5, 0),
])
def test_curve_area_cases(cols, score, want, status):
    cols = [(np.array(A, F32), np.array(B, F32)) for A, B in cols]
    if len(cols[0][0]) == 0:
        cols = [(np.zeros(1, F32), np.zeros(1, F32))]
        a, b, r = fold_arena(cols, mode=0, K=[0])
    else:
        a, b, r = fold_arena(cols, mode=1 if score else 0)
    base = a.f.size
    a.f = np.concatenate([a.f, np.full(8, -3.0, F32)])
    a.i = a.f.view(I32)
    a.run(r, rec(61, 1, 6, b["R"], 1, score, base, base + 2, -1, 0, 0))
    assert same(d_get(a, base), want) and a.i[base + 2] == status


def test_roc_area_of_a_record_with_twice_the_box():
    a = Arena(32).build(0.0)
    a.f[0:4] = [2 * 3.0 * 5.0, 0.0, 3.0, 5.0]
    a.i[9] = 4
    a.f[20:22] = [7.0, 9.0]  # the extra input, weighted mode
    a.run(rec(61, 1, 6, 0, 1, 0, 10, 14, 20, 1, 24))
    assert d_get(a, 10) == 1.0 and a.i[14] == 0 and d_get(a, 24) == 7.0


def test_kind_bits_do_not_depend_on_workers(monkeypatch):
    def make():
        rng = np.random.default_rng(3)
        cols = [curve(rng, 2000) for _ in range(40)]
        a, b, r = fold_arena(cols, mode=0, chunk=64)
        base = a.f.size
        a.f = np.concatenate([a.f, np.zeros(4 * 40 + 8, F32)])
        a.i = a.f.view(I32)
        return a, [r, rec(61, 40, 6, b["R"], 40, 0, base, base + 80, -1, 0, 0)]

    results = arena_bits_per_worker_count(monkeypatch, make)
    assert results[0] == results[1] == results[2]
