"""Score, check, fold and apportionment ops of deruzo_scoringplus (ops 36, 41, 45, 52 to 60,
62 and 81): worked examples, the same bits as float64 references written in the kernels'
operation order, textbook formulas from numpy confusion matrices, and the same arena bits
for 1, 3 and the default worker count."""
import math
import struct

import numpy as np
import pytest

from xmetrics_ref import Arena, fl, rec

NAN = float("nan")


def getd(a, off):
    return float(a.i[off:off + 2].copy().view(np.float64)[0])


def putd(a, off, v):
    a.i[off:off + 2] = np.array([v], np.float64).view(np.int32)


def geti64(a, off):
    return int(a.i[off:off + 2].copy().view(np.int64)[0])


def bits(x):
    return struct.unpack("<q", struct.pack("<d", x))[0]


def same(x, y):
    """Bit equality, every NaN alike (the kernels give the default NaN)."""
    if math.isnan(x) or math.isnan(y):
        return math.isnan(x) and math.isnan(y)
    return bits(x) == bits(y)


def cum(v):
    return np.concatenate([[0], np.cumsum(v)]).astype(np.int32)


def put_counts(a, at, v, mode):
    if mode == 0:
        a.i[at:at + len(v) + 1] = cum(v)
    else:
        a.f[at:at + len(v)] = np.asarray(v, np.float32)


def vals(v, mode):
    """What the kernels read: counts exactly, weights flushed and widened."""
    return [float(x) for x in (np.asarray(v, np.int64) if mode == 0 else fl(np.asarray(v, np.float32)))]


def fsum(xs):
    s = 0.0
    for x in xs:
        s = s + x
    return s


# ---- binary64 references in the kernels' order ------------------------------------------

def ref_cls(tp, t, pr, metric, avg, zd, choice, ab):
    k = len(tp)
    z = 1.0 if zd == 1 else NAN if zd == 2 else 0.0
    if metric == 1:
        c, S = 0, 0.0
        for j in range(k):
            if t[j] == 0:
                continue
            c += 1
            S = S + tp[j] / t[j]
        if c == 0:
            return {"score": NAN, "c": 0}
        m = S / c
        if zd == 0:
            return {"score": m, "c": c}
        if c == 1:
            return {"score": NAN, "c": c}
        f = 1.0 / c
        return {"score": (m - f) / (1.0 - f), "c": c}
    if metric == 0:
        dens = [(pr[j] + t[j]) - tp[j] for j in range(k)]
        if avg == 1:
            T, Q = fsum(tp), fsum(dens)
            if k < 1 or Q == 0:
                v, flag = z, 1
            else:
                v, flag = T / Q, 0
            if not math.isnan(v):
                v = (0.0 + v) / 1.0
            return {"avg": v, "flag": flag}
        sc = [z if dens[j] == 0 else tp[j] / dens[j] for j in range(k)]
        out = {"per": sc, "flag": int(any(d == 0 for d in dens))}
        if avg == 0:
            return out
        if avg == 3 and any(x != 0 for x in t):
            A = B = 0.0
            for j in range(k):
                A = A + sc[j] * t[j]
                B = B + t[j]
            out["avg"] = A / B
            return out
        ok = [s for s in sc if not math.isnan(s)]
        out["avg"] = fsum(ok) / len(ok) if ok and k >= 1 else NAN
        return out
    micro = avg == 1
    cnt = 1 if micro else k
    flags, P, Rr, C = 0, [], [], []
    for e in range(cnt):
        if micro:
            g = h = o = 0.0
            for j in range(k):
                g, o, h = g + tp[j], o + pr[j], h + t[j]
        else:
            g, h, o = tp[e], t[e], pr[e]
        if micro and k < 1:
            p_, r_ = z, z
            flags |= 3
        else:
            if o == 0:
                p_, flags = z, flags | 1
            else:
                p_ = g / o
            if h == 0:
                r_, flags = z, flags | 2
            else:
                r_ = g / h
        ch = r_
        if choice == 1:
            ch = p_
        elif choice == 2:
            den = ab[1] * h + o
            if den == 0:
                ch, flags = z, flags | 4
            else:
                ch = (ab[0] * g) / den
        P.append(p_), Rr.append(r_), C.append(ch)
    out = {"flag": flags, "per": (P, Rr, C)}
    if avg == 0:
        return out
    avgs = []
    for arr in (P, Rr, C):
        ok = [e for e in range(cnt) if not math.isnan(arr[e])]
        if avg == 3:
            W = fsum(t[e] for e in ok)
            if ok and W != 0:
                avgs.append(fsum(arr[e] * t[e] for e in ok) / W)
                continue
        avgs.append(fsum(arr[e] for e in ok) / len(ok) if ok else NAN)
    out["avg"] = avgs
    return out


def run_cls(tp, t, pr, mode, metric, avg, zd, choice=0, ab=(2.0, 1.0), count=1):
    k = len(tp)
    a = Arena()
    P0, P1, P2, AB, O = a.take(k + 1), a.take(k + 1), a.take(k + 1), a.take(4), a.take(8 + 6 * max(k, 1))
    a.build(-7.0)
    put_counts(a, P0, tp, mode), put_counts(a, P1, t, mode), put_counts(a, P2, pr, mode)
    putd(a, AB, ab[0]), putd(a, AB + 2, ab[1])
    a.run(rec(55, count, P0, P1, P2, k, mode, metric, avg, zd, O, choice, AB))
    return a, O


def check_cls(a, O, want, metric, avg, k):
    if metric == 1:
        assert a.i[O] == 0 and a.i[O + 1] == want["c"]
        assert same(getd(a, O + 2), want["score"])
        return
    assert a.i[O] == want["flag"]
    if metric == 0:
        if avg != 1:
            for j in range(k):
                assert same(getd(a, O + 8 + 2 * j), want["per"][j])
        if avg != 0:
            assert same(getd(a, O + 2), want["avg"])
        return
    cnt = 1 if avg == 1 else k
    for s in range(3):
        for e in range(cnt):
            assert same(getd(a, O + 8 + 2 * s * cnt + 2 * e), want["per"][s][e])
        if avg != 0:
            assert same(getd(a, O + 2 + 2 * s), want["avg"][s])


CLS_CASES = [(metric, avg, zd, choice) for metric in (0, 1, 2) for avg in (0, 1, 2, 3) for zd in (0, 1, 2)
             for choice in ((0, 1, 2) if metric == 2 else (0,)) if not (metric == 1 and avg > 0)]


@pytest.mark.parametrize("metric,avg,zd,choice", CLS_CASES)
@pytest.mark.parametrize("mode", [0, 1])
def test_class_scores_bit_for_bit(metric, avg, zd, choice, mode):
    rng = np.random.default_rng(metric * 100 + avg * 10 + zd + 1000 * mode + choice)
    for k in (0, 1, 5, 9):
        t = rng.integers(0, 6, k)
        t[rng.random(k) < 0.3] = 0
        tp = np.minimum(t, rng.integers(0, 6, k))
        pr = tp + rng.integers(0, 3, k) * (rng.random(k) < 0.6)
        if mode:
            w = (rng.random(k) * 3).astype(np.float32)
            t, tp, pr = t * w + np.float32(1e-41) * (t == 0), tp * w, pr * w
        ab = (1.0 + 0.36, 0.36)
        a, O = run_cls(tp, t, pr, mode, metric, avg, zd, choice, ab)
        want = ref_cls(vals(tp, mode), vals(t, mode), vals(pr, mode), metric, avg, zd, choice, ab)
        check_cls(a, O, want, metric, avg, k)


def textbook_cm(rng, k, n):
    y = rng.integers(0, k, n)
    p = np.where(rng.random(n) < 0.6, y, rng.integers(0, k, n))
    cm = np.zeros((k, k), np.int64)
    np.add.at(cm, (y, p), 1)
    return cm


@pytest.mark.parametrize("seed", range(4))
def test_scores_against_textbook_formulas(seed):
    rng = np.random.default_rng(seed)
    k = 4
    cm = textbook_cm(rng, k, 200)
    tp, t, pr = np.diag(cm), cm.sum(1), cm.sum(0)
    close = lambda x, y: abs(x - y) <= 1e-12 * max(1.0, abs(y))
    a, O = run_cls(tp, t, pr, 0, 1, 0, 0)
    assert close(getd(a, O + 2), np.mean(tp / t))
    a, O = run_cls(tp, t, pr, 0, 0, 2, 0)
    assert close(getd(a, O + 2), np.mean(tp / (t + pr - tp)))
    prec, recl = tp / pr, tp / t
    f1 = 2 * prec * recl / (prec + recl)
    for avg, want in ((2, (prec.mean(), recl.mean(), f1.mean())), (3, tuple(np.average(x, weights=t) for x in (prec, recl, f1))),
                      (1, (tp.sum() / pr.sum(),) * 3)):
        a, O = run_cls(tp, t, pr, 0, 2, avg, 0, 2, (2.0, 1.0))
        for s in range(3):
            assert close(getd(a, O + 2 + 2 * s), want[s])
    # Matthews and kappa from the matrix.
    n = cm.sum()
    mcc = (np.trace(cm) * n - (t * pr).sum()) / math.sqrt((n * n - (pr * pr).sum()) * (n * n - (t * t).sum()))
    a = Arena()
    C, U, Vv, M, W, R = a.take(k + 1), a.take(k + 1), a.take(k + 1), a.take(k * k + 1), a.take(8 * k + 2), a.take(4)
    a.build()
    a.i[C:C + k + 1], a.i[U:U + k + 1], a.i[Vv:Vv + k + 1] = cum(tp), cum(t), cum(pr)
    a.i[M:M + k * k + 1] = cum(cm.ravel())
    a.run(rec(59, 1, 1, C, U, Vv, k, 0, R))
    assert close(getd(a, R + 2), mcc)
    for wt in (0, 1, 2):
        d = np.subtract.outer(np.arange(k), np.arange(k))
        wm = (d != 0).astype(float) if wt == 0 else np.abs(d) if wt == 1 else d * d
        expected = np.outer(t, pr) / n
        kappa = 1 - (wm * cm).sum() / (wm * expected).sum()
        a.run(*[rec(59, k, 4, M, k, 0, s, wt, R, W) for s in range(4)])
        assert close(getd(a, R + 2), kappa)


# ---- worked examples ------------------------------------------------------------------------

def test_worked_examples():
    # Balanced accuracy, plain and chance-adjusted.
    for zd, want in ((0, 0.75), (1, 0.5)):
        a, O = run_cls([2, 0, 5], [4, 0, 5], [3, 1, 5], 0, 1, 0, zd)
        assert getd(a, O + 2) == want and a.i[O + 1] == 2
    # F-beta with beta 1.
    a, O = run_cls([3], [4], [5], 0, 2, 0, 0, 2, (2.0, 1.0))
    assert getd(a, O + 8 + 4) == 0.6666666666666666
    a = Arena(64).build()
    # Per-label confusion: tp 3, true 5, predicted 4, N = 10.
    a.i[0:2], a.i[2:4], a.i[4:6] = [0, 3], [0, 5], [0, 4]
    a.run(rec(59, 1, 0, 0, 2, 4, 1, 0, 10, 8))
    assert [geti64(a, 8 + 2 * j) for j in range(4)] == [4, 1, 2, 3]
    # Kappa on [[20, 5], [10, 15]].
    a = Arena(64).build()
    a.i[0:5] = cum([20, 5, 10, 15])
    a.run(*[rec(59, 2, 4, 0, 2, 0, s, 0, 8, 12) for s in range(4)])
    assert a.i[8] == 0 and abs(getd(a, 10) - 0.4) < 1e-15 and getd(a, 12 + 16) == 50.0
    # Calinski-Harabasz 32 and Davies-Bouldin 0.5.
    a = Arena(64).build()
    a.i[0:3] = [0, 4, 10]
    putd(a, 4, 1.5), putd(a, 6, 1.0)
    a.f[8:10] = [1.0, 2.0]
    a.run(rec(62, 1, 2, 0, 4, 8, 10, 2, 12))
    assert getd(a, 12) == 32.0
    a.f[8:10] = 0.0
    a.run(rec(62, 1, 2, 0, 4, 8, 10, 2, 12))
    assert getd(a, 12) == 1.0
    a = Arena(64).build()
    a.i[0:3] = [0, 1, 2]
    a.f[3:5] = [1.0, 1.0]
    for j, v in enumerate([0.0, 4.0, 4.0, 0.0]):
        putd(a, 6 + 2 * j, v)
    a.run(rec(62, 1, 4, 0, 3, 6, 2, 20))
    assert getd(a, 20) == 0.5
    # Centroids [1, 2, 1.5, 2] and the 2 x 2 distance matrix [0, 5, 5, 0].
    a = Arena(64).build()
    a.i[0:3] = [0, 2, 6]
    a.f[3:7] = [2, 4, 6, 8]
    a.run(rec(62, 4, 0, 0, 3, 2, 2, 8, 12))
    assert list(a.f[8:12]) == [1, 2, 1.5, 2] and [getd(a, 12 + 2 * j) for j in range(4)] == [1, 2, 1.5, 2]
    for j, v in enumerate([0.0, 0.0, 3.0, 4.0]):
        putd(a, 20 + 2 * j, v)
    a.run(rec(62, 4, 3, 20, 2, 2, 30))
    assert [getd(a, 30 + 2 * j) for j in range(4)] == [0, 5, 5, 0]
    # Regression: mean 8 / 2, square-rooted; one minus a ratio.
    a = Arena(64).build()
    a.f[0] = 8.0
    a.run(rec(60, 1, 0, 1, 0, -1, 2, 4, 6, 3))
    assert getd(a, 4) == 2.0 and a.f[6] == 2.0
    for x, y, force, want in ((0, 0, 0, NAN), (0, 0, 1, 1.0), (3, 0, 0, -math.inf), (3, 0, 1, 0.0), (1, 4, 0, 0.75)):
        putd(a, 10, x), putd(a, 12, y)
        a.run(rec(60, 1, 2, 1, 10, 12, force, 14))
        assert same(getd(a, 14), want)


def test_regression_means_and_averages_bit_for_bit():
    rng = np.random.default_rng(5)
    n = 300
    a = Arena()
    S, Dv, O, O32, NUM, DEN, R2, W, AV = (a.take(n), a.take(1), a.take(2 * n), a.take(n), a.take(2 * n), a.take(2 * n),
                                          a.take(2 * n), a.take(2 * n), a.take(2))
    a.build()
    sums = (rng.random(n) * 50).astype(np.float32)
    sums[:3] = [np.float32(1e-41), -0.0, 0.0]
    a.f[S:S + n], a.f[Dv] = sums, np.float32(7.3)
    num, den, w = rng.random(n), rng.random(n) + 0.1, rng.random(n)
    den[:4], num[:2] = 0.0, 0.0
    for j in range(n):
        putd(a, NUM + 2 * j, num[j]), putd(a, DEN + 2 * j, den[j]), putd(a, W + 2 * j, w[j])
    d = float(np.float32(7.3))
    for sw in (0, 1, 2, 3):
        for force in (0, 1):
            a.run(rec(60, n, 0, n, S, Dv, 0, O, O32, sw), rec(60, n, 2, n, NUM, DEN, force, R2))
            for j in range(n):
                v = float(fl(sums[j]))
                if sw & 1:
                    v = v / d
                if sw & 2:
                    v = math.sqrt(v)
                assert same(getd(a, O + 2 * j), v) and a.f[O32 + j] == np.float32(v)
                want = (1.0 - num[j] / den[j]) if den[j] != 0 else (
                    (NAN if num[j] == 0 else -math.inf) if force == 0 else (1.0 if num[j] == 0 else 0.0))
                assert same(getd(a, R2 + 2 * j), want)
    for weighting in (0, 2, 3):
        a.run(rec(60, 1, 3, n, NUM, weighting, W, AV, 1))
        want = fsum(num) / n if weighting == 0 else fsum(num[j] * w[j] for j in range(n)) / fsum(w)
        assert same(getd(a, AV), want)


# ---- label layout and input checks -----------------------------------------------------------

@pytest.mark.parametrize("record,setup,want", [
    (rec(52, 6, 0, 8, 2, 3, 1), {0: [2, 0]}, [0, 0, 1, 1, 0, 0]),
    (rec(52, 6, 0, 8, 2, 3, 0), {0: [2, 0]}, [0, 1, 0, 0, 1, 0]),
    (rec(52, 3, 0, 8, 2, 3, 1), {0: [7, 0]}, [0, 0, 0]),           # a label outside [0, k)
    (rec(52, 3, 0, 8, 2, 0, 1), {0: [1, 0]}, [0, 1, 0]),           # k = 0 compares i with label 0
    (rec(53, 6, 0, 8, 3), {0: [5, 6]}, [5, 5, 5, 6, 6, 6]),
    (rec(53, 3, 0, 8, 0), {0: [5, 6]}, [5, 5, 5]),
    (rec(54, 2, 0, 8, -4), {0: [5, 6]}, [-4, 5, -4, 6]),
    (rec(56, 5, 0, 3, 8), {0: [0, 2, 2, 5]}, [2, 0, 3, -9, -9]),
])
def test_label_layout(record, setup, want):
    a = Arena(32).build()
    a.i[:] = -9
    for at, v in setup.items():
        a.i[at:at + len(v)] = v
    a.run(record)
    assert list(a.i[8:8 + len(want)]) == want


@pytest.mark.parametrize("mode,values,flag", [
    (1, [0.0, 1.0, -0.0], 0), (1, [0.5], 1), (1, [NAN], 1), (0, [-1.0], 1), (0, [-0.999], 0), (0, [NAN], 0),
    (2, [-1e-30], 1), (2, [-0.0, NAN], 0),
])
def test_domain_scan(mode, values, flag):
    n = len(values)
    a = Arena(32).build()
    a.f[0:n] = values
    a.run(rec(57, n + 3, 0, n, mode, 20))
    assert a.i[20] == flag


@pytest.mark.parametrize("row,expand,flags,pair", [
    ([0.5, 0.5], 0, [0, 0, 0], None), ([0.5, 0.4996], 0, [0, 0, 1], None), ([0.5, NAN], 0, [1, 0, 1], None),
    ([1.5, -0.5], 0, [0, 1, 0], None), ([], 0, [0, 0, 1], None), ([0.25], 1, [0, 0, 0], (0.75, 0.25)),
    ([], 1, [0, 0, 0], None), ([np.inf], 1, [1, 1, 0], (-np.inf, np.inf)),
])
def test_probability_rows(row, expand, flags, pair):
    k = len(row)
    a = Arena(32).build(-3.0)
    a.f[0:k] = row
    a.i[20:23] = 0
    a.run(rec(58, 1, 0, 1, k, expand, 10, 20))
    assert list(a.i[20:23]) == flags
    if pair:
        assert tuple(a.f[10:12]) == pair
    elif expand:
        assert (a.f[10:12] == -3.0).all()


def test_many_items_set_one_flag():
    n = 100_000
    a = Arena(2 * n + 8).build(0.5)
    a.i[2 * n:2 * n + 8] = 0
    a.run(rec(57, n, 0, n, 1, 2 * n), rec(58, n // 2, 0, n // 2, 2, 0, 0, 2 * n + 1), rec(60, n, 4, n, 0, 2 * n + 4))
    assert list(a.i[2 * n:2 * n + 7]) == [1, 0, 0, 0, 0, 0, 0]
    a.f[0:n] = -0.0
    a.run(rec(60, n, 4, n, 0, 2 * n + 4))
    assert list(a.i[2 * n + 4:2 * n + 6]) == [0, 1]


# ---- folds and apportionment ------------------------------------------------------------------

def numpy_deal(n, k, order):
    sizes = np.full(k, n // k)
    sizes[:n % k] += 1
    folds = np.repeat(np.arange(k), sizes)
    out = np.empty(n, np.int32)
    out[order] = folds
    return out


def fold_program(n, k, order, count):
    a = Arena()
    F, Ord, Rows, Cnt = a.take(n), a.take(n), a.take(2 * n * k), a.take(k)
    a.build(-1.0)
    a.i[Ord:Ord + n] = order
    a.run(rec(36, count, n, k, F, Ord, Rows, Cnt))
    return a.i[F:F + n].copy(), a.i[Rows:Rows + 2 * n * k].copy().view(np.int64).reshape(k, n), a.i[Cnt:Cnt + k].copy()


@pytest.mark.parametrize("n,k", [(10, 3), (2, 5), (100_003, 7), (3, 3), (1025, 2)])
def test_folds_direct_expanded_and_numpy(n, k):
    order = np.random.default_rng(n).permutation(n).astype(np.int32)
    direct = fold_program(n, k, order, 2)  # count 2 keeps the direct form
    expanded = fold_program(n, k, order, 1)
    for x, y in zip(direct, expanded):
        assert (x == y).all()
    folds, rows, counts = expanded
    assert (folds == numpy_deal(n, k, order)).all()
    for g in range(k):
        test = np.flatnonzero(folds == g)
        assert counts[g] == len(test)
        assert (rows[g] == np.concatenate([test, np.flatnonzero(folds != g)])).all()


def test_fold_examples():
    folds, rows, counts = fold_program(10, 3, np.arange(10, dtype=np.int32), 1)
    assert list(folds) == [0, 0, 0, 0, 1, 1, 1, 2, 2, 2] and list(counts) == [4, 3, 3]
    assert list(rows[1]) == [4, 5, 6, 0, 1, 2, 3, 7, 8, 9]
    folds, _, _ = fold_program(3, 3, np.array([2, 0, 1], np.int32), 1)
    assert list(folds) == [1, 2, 0]
    # Fold ids from the caller: one outside [0, k) trains in every row.
    a = Arena(40).build()
    a.i[0:4] = [0, 5, 1, 0]
    a.run(rec(36, 1, 4, 2, 0, -1, 8, 30))
    assert list(a.i[30:32]) == [2, 1]
    assert list(a.i[8:16].view(np.int64)) == [0, 3, 1, 2] and list(a.i[16:24].view(np.int64)) == [2, 0, 1, 3]
    # Widening.
    a.i[0:2] = [-1, 7]
    a.run(rec(41, 2, 0, 2))
    assert list(a.i[2:6].view(np.int64)) == [4294967295, 7]


@pytest.mark.parametrize("order", [[0, 5, 1], [3, -1, 2]])
def test_fold_order_outside_is_refused(order):
    a = Arena(40).build()
    a.i[0:3] = order
    for count in (1, 2):
        with pytest.raises(Exception, match="an index read from the arena is out of range"):
            a.run(rec(36, count, 3, 2, 4, 0, 8, 30))


def test_stratified_assignment_against_a_loop():
    rng = np.random.default_rng(3)
    n, classes, K = 500, 4, 5
    codes = rng.integers(0, classes, n).astype(np.int32)
    order = np.argsort(codes, kind="stable").astype(np.int32)
    start = np.searchsorted(codes[order], np.arange(classes)).astype(np.int32)
    sizes = np.bincount(codes, minlength=classes)
    bounds = np.stack([np.linspace(0, s, K + 1).astype(np.int32) for s in sizes])
    a = Arena()
    C, Ord, St, B, Out = a.take(n), a.take(n), a.take(classes), a.take(classes * (K + 1)), a.take(n)
    a.build()
    a.i[C:C + n], a.i[Ord:Ord + n], a.i[St:St + classes], a.i[B:B + bounds.size] = codes, order, start, bounds.ravel()
    a.run(rec(45, n, C, Ord, St, -1, B, K, Out))
    want = np.zeros(n, np.int32)
    for i in range(n):
        s = order[i]
        g = codes[s]
        v = i - start[g]
        E = bounds[g]
        want[s] = next((j for j in range(K - 1) if v < E[j + 1]), K - 1)
    assert (a.i[Out:Out + n] == want).all()
    a.run(rec(45, n, C, Ord, St, -1, B, 1, Out))
    assert (a.i[Out:Out + n] == 0).all()
    a.i[C + order[7]] = 1000  # a class code whose boundary row lies outside the arena
    with pytest.raises(Exception, match="out of range"):
        a.run(rec(45, n, C, Ord, St, -1, B, K, Out))


M64 = (1 << 64) - 1


def mix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def apportion_ref(w, T, seed, stream, extra_seed=0):
    n, total = len(w), sum(w)
    if total <= 0:
        return [0] * n, False
    q = [(x * T) // total for x in w]
    r = [x * T - qq * total for x, qq in zip(w, q)]
    L = T - sum(q)
    key = mix((seed + extra_seed + stream * 0x9E3779B97F4A7C15 + 1) & M64)
    out, drew = [], False
    for i in range(n):
        G = sum(1 for x in r if x > r[i])
        E = sum(1 for x in r if x == r[i])
        pos = sum(1 for k in range(i) if r[k] == r[i])
        if L <= G:
            e = 0
        elif L >= G + E:
            e = 1
        else:
            u = [mix((0xBF58476D1CE4E5B9 * (key + 1) + (j + 1) * 0x9E3779B97F4A7C15) & M64) for j in range(E)]
            rank = sum(1 for j in range(E) if u[j] < u[pos] or (u[j] == u[pos] and j < pos))
            e = 1 if rank < L - G else 0
            drew = True
        out.append(q[i] + e)
    return out, drew


def run_apportion(w, T, p9, p10, p7=0, p8=0, lower=None, extra=None):
    n = len(w)
    a = Arena()
    W, V, O, X, Fl = a.take(n), a.take(n), a.take(n), a.take(1), a.take(1)
    a.build()
    a.i[W:W + n] = w
    if lower is not None:
        a.i[V:V + n] = lower
    if extra is not None:
        a.i[X] = extra
    a.run(rec(81, n, n, W, V if lower is not None else -1, T, O, X if extra is not None else -1, Fl, p7, p8, p9, p10))
    return list(a.i[O:O + n]), int(a.i[Fl])


def seed64(lo, hi):
    return ((hi & 0xFFFFFFFF) << 32 | (lo & M64)) & M64


@pytest.mark.parametrize("w,T,flag", [
    ([1, 1, 1], 2, 1), ([3, 1], 2, 1), ([2, 1, 1], 4, 0), ([0, 0, 0], 5, 0), ([1, 1], -1, 1), ([5, 0, 2, 9, 9, 1], 17, 0), ([5, 0, 2, 9, 9, 1], 16, 1),
])
@pytest.mark.parametrize("p9,p10,p7", [(7, 0, 0), (-7, 0, 3), (123, 45, -2)])
def test_apportionment_cases(w, T, flag, p9, p10, p7):
    got, f = run_apportion(w, T, p9, p10, p7)
    want, drew = apportion_ref(w, T, seed64(p9, p10), seed64(p7, 0))
    assert got == want and f == flag == int(drew)
    if sum(w) > 0:
        assert sum(got) == T


def test_apportionment_boundaries_seed_word_and_many_ties():
    got, _ = run_apportion([3, 7, 9], 5, 1, 0, lower=[0, 4, 3], extra=-11)
    assert got == apportion_ref([3, 3, 6], 5, 1, 0, extra_seed=-11)[0]
    n = 200_000
    got, f = run_apportion([1] * n, 77_777, 9, 0)
    assert sum(got) == 77_777 and set(got) == {0, 1} and f == 1
    # The draw ranks: the same items win as a direct ranking of the SplitMix64 draws.
    key = mix((9 + 1) & M64)
    u = np.array([mix((0xBF58476D1CE4E5B9 * (key + 1) + (j + 1) * 0x9E3779B97F4A7C15) & M64) for j in range(n)], np.uint64)
    winners = np.argsort(u, kind="stable")[:77_777]
    want = np.zeros(n, np.int32)
    want[winners] = 1
    assert (np.array(got) == want).all()


# ---- the same bits for every worker count ---------------------------------------------------

def score_program():
    rng = np.random.default_rng(11)
    k, n = 6, 70_000
    a = Arena()
    TP, T, PR, M, W, R, O, L, Wt, BS = (a.take(k + 1), a.take(k + 1), a.take(k + 1), a.take(k * k + 1), a.take(8 * k + 2),
                                        a.take(4), a.take(8 + 6 * k), a.take(n), a.take(n), a.take(4 * 300))
    F, Ord, Rows, Cnt, AW, AO, Fl = a.take(n), a.take(n), a.take(2 * n * 3), a.take(3), a.take(n), a.take(n), a.take(4)
    a.build()
    cm = textbook_cm(rng, k, 1000)
    a.i[TP:TP + k + 1], a.i[T:T + k + 1], a.i[PR:PR + k + 1] = cum(np.diag(cm)), cum(cm.sum(1)), cum(cm.sum(0))
    a.i[M:M + k * k + 1] = cum(cm.ravel())
    a.i[L:L + n] = rng.integers(-1, 4, n)
    a.f[Wt:Wt + n] = rng.random(n).astype(np.float32)
    a.i[Ord:Ord + n] = rng.permutation(n)
    a.i[AW:AW + n] = rng.integers(0, 5, n)
    recs = [rec(55, 5, TP, T, PR, k, 0, 2, 2, 0, O, 0)]
    recs += [rec(59, k, 4, M, k, 0, s, 2, R, W) for s in range(4)]
    recs += [rec(59, 274, 7, L, Wt, n, BS, 3)]
    s = 1
    while s < 274:
        recs.append(rec(59, (274 + 2 * s - 1) // (2 * s), 8, BS, s, 274))
        s *= 2
    recs += [rec(36, 1, n, 3, F, Ord, Rows, Cnt), rec(81, n, n, AW, -1, 12_345, AO, -1, Fl, 0, 0, 99, 0),
             rec(57, n, Wt, n, 1, Fl + 1)]
    return a, recs


def test_same_bits_for_every_worker_count(monkeypatch):
    results = []
    for threads in ("1", "3", None):
        if threads is None:
            monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
        else:
            monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
        a, recs = score_program()
        a.run(*recs)
        results.append(a.f.tobytes())
    assert results[0] == results[1] == results[2]
