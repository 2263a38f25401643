"""Score, check, fold and apportionment ops of deruzo_scoringplus (ops 36, 41, 45, 52 to 60,
62 and 81): worked examples, the same bits as float64 references written in the kernels'
operation order, textbook formulas from numpy confusion matrices, and the same arena bits
for 1, 3 and the default worker count."""
import math
import struct

import numpy as np
import pytest

import deruzo_scoringplus as sp
from xmetrics_ref import Arena, arena_bits_per_worker_count, fl, rec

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

def cum_words(at, v):
    return (at, "i", list(cum(v)))


# (setup: (offset, kind, values), records, expected: (offset, kind, values)); kinds: i int32,
# f float32, d binary64, q int64. Words not set are 0.
WORKED = {
    "balanced accuracy": ([cum_words(0, [2, 0, 5]), cum_words(4, [4, 0, 5]), cum_words(8, [3, 1, 5])],
                          [rec(55, 1, 0, 4, 8, 3, 0, 1, 0, 0, 20)], [(20, "i", [0, 2]), (22, "d", [0.75])]),
    "adjusted balanced accuracy": ([cum_words(0, [2, 0, 5]), cum_words(4, [4, 0, 5]), cum_words(8, [3, 1, 5])],
                                   [rec(55, 3, 0, 4, 8, 3, 0, 1, 0, 1, 20)], [(20, "i", [0, 2]), (22, "d", [0.5])]),
    "one supported class": ([cum_words(0, [2, 0]), cum_words(4, [4, 0])],
                            [rec(55, 1, 0, 4, 8, 2, 0, 1, 0, 0, 20), rec(55, 1, 0, 4, 8, 2, 0, 1, 0, 1, 30)],
                            [(20, "i", [0, 1]), (22, "d", [0.5]), (30, "i", [0, 1]), (32, "d", [NAN])]),
    "F-beta": ([cum_words(0, [3]), cum_words(2, [4]), cum_words(4, [5]), (6, "d", [2.0, 1.0])],
               [rec(55, 1, 0, 2, 4, 1, 0, 2, 0, 0, 20, 2, 6)], [(20, "i", [0]), (28, "d", [0.6, 0.75, 0.6666666666666666])]),
    "Jaccard of an empty class": ([], [rec(55, 1, 0, 2, 4, 1, 0, 0, 2, 2, 20)], [(20, "i", [1]), (22, "d", [NAN, 0, 0, NAN])]),
    "micro Jaccard of zeros": ([], [rec(55, 1, 0, 2, 4, 2, 0, 0, 1, 1, 20)], [(20, "i", [1]), (22, "d", [1.0])]),
    "macro averages of no class": ([(22, "d", [7.0, 7.0, 7.0])], [rec(55, 1, 0, 2, 4, 0, 0, 2, 2, 0, 20)],
                                   [(20, "i", [0]), (22, "d", [NAN, NAN, NAN])]),
    "per-label confusion": ([cum_words(0, [3]), cum_words(2, [5]), cum_words(4, [4])], [rec(59, 1, 0, 0, 2, 4, 1, 0, 10, 8)],
                            [(8, "q", [4, 1, 2, 3])]),
    "kappa": ([cum_words(0, [20, 5, 10, 15])], [rec(59, 2, 4, 0, 2, 0, s, 0, 8, 12) for s in range(4)],
              [(8, "i", [0]), (10, "d", [0.4]), (28, "d", [50.0])]),
    "Matthews, one predicted class": ([cum_words(0, [3, 0]), cum_words(3, [3, 2]), cum_words(6, [5, 0])],
                                      [rec(59, 1, 1, 0, 3, 6, 2, 0, 20)], [(20, "i", [0]), (22, "d", [0.0])]),
    "Matthews, perfect": ([cum_words(0, [3, 2]), cum_words(3, [3, 2]), cum_words(6, [3, 2])],
                          [rec(59, 1, 1, 0, 3, 6, 2, 0, 20)], [(20, "i", [0]), (22, "d", [1.0])]),
    "accuracy of no sample": ([], [rec(59, 1, 2, 0, 0, 0, 0, 20)], [(20, "i", [1, 0]), (22, "d", [0.0, 0.0, NAN, 0.0])]),
    "likelihood ratios without false positives": ([cum_words(0, [4, 0, 1, 3]), (22, "d", [7.0])], [rec(59, 1, 5, 0, 0, 20)],
                                                  [(20, "i", [2]), (22, "d", [7.0, 0.25])]),
    # Stride 0 would fold record 0 into itself once per item; it does nothing.
    "pair fold of stride 0": ([(0, "d", [1.0, 2.0, 3.0, 4.0])], [rec(59, 4, 8, 0, 0, 2)], [(0, "d", [1.0, 2.0, 3.0, 4.0])]),
    "pair folds of three records": ([(0, "d", [1.0, 2.0, 3.0, 4.0, 5.0, 6.0])], [rec(59, 2, 8, 0, 1, 3), rec(59, 1, 8, 0, 2, 3)],
                                    [(0, "d", [9.0, 12.0, 3.0, 4.0, 5.0, 6.0])]),
    "Calinski-Harabasz": ([(0, "i", [0, 4, 10]), (4, "d", [1.5, 1.0]), (8, "f", [1.0, 2.0])],
                          [rec(62, 1, 2, 0, 4, 8, 10, 2, 12)], [(12, "d", [32.0])]),
    "Calinski-Harabasz without dispersion": ([(0, "i", [0, 4, 10]), (4, "d", [1.5, 1.0])],
                                             [rec(62, 1, 2, 0, 4, 8, 10, 2, 12)], [(12, "d", [1.0])]),
    "Davies-Bouldin": ([(0, "i", [0, 1, 2]), (3, "f", [1.0, 1.0]), (6, "d", [0.0, 4.0, 4.0, 0.0])],
                       [rec(62, 1, 4, 0, 3, 6, 2, 20)], [(20, "d", [0.5])]),
    "Davies-Bouldin of tight clusters": ([(0, "i", [0, 1, 2]), (3, "f", [1e-9, 1e-9]), (6, "d", [0.0, 4.0, 4.0, 0.0]),
                                          (20, "d", [7.0])], [rec(62, 1, 4, 0, 3, 6, 2, 20)], [(20, "d", [0.0])]),
    "Davies-Bouldin just above the threshold": ([(0, "i", [0, 1, 2]), (3, "f", [2e-8, 2e-8]), (6, "d", [0.0, 4.0, 4.0, 0.0])],
                                                [rec(62, 1, 4, 0, 3, 6, 2, 20)],
                                                [(20, "d", [float(np.float32(2e-8)) * 2 / 4])]),
    "centroids and their distances": ([(0, "i", [0, 2, 6]), (3, "f", [2, 4, 6, 8])],
                                      [rec(62, 4, 0, 0, 3, 2, 2, 8, 12), rec(62, 4, 3, 12, 2, 2, 30)],
                                      [(8, "f", [1, 2, 1.5, 2]), (12, "d", [1, 2, 1.5, 2]),
                                       (30, "d", [0.0, math.sqrt(0.25), math.sqrt(0.25), 0.0])]),
    "distances of (0, 0) and (3, 4)": ([(0, "d", [0.0, 0.0, 3.0, 4.0])], [rec(62, 4, 3, 0, 2, 2, 10)],
                                       [(10, "d", [0.0, 5.0, 5.0, 0.0])]),
    "root mean": ([(0, "f", [8.0])], [rec(60, 1, 0, 1, 0, -1, 2, 4, 8, 3), rec(60, 1, 0, 1, 0, -1, 2, 10, -1, 0)],
                  [(4, "d", [2.0]), (8, "f", [2.0]), (10, "d", [8.0])]),
    "uniform mean when every weight is zero": ([(0, "d", [1.0, 3.0])], [rec(60, 1, 3, 2, 0, 3, 10, 20, 0)],
                                               [(20, "d", [2.0])]),
    "weighted mean of zero weights": ([(0, "d", [1.0, 3.0])], [rec(60, 1, 3, 2, 0, 2, 10, 20, 0)], [(20, "d", [NAN])]),
}


@pytest.mark.parametrize("name", list(WORKED))
def test_worked_examples(name):
    setup, records, expected = WORKED[name]
    a = Arena(64).build()
    for at, kind, v in setup:
        if kind == "i":
            a.i[at:at + len(v)] = v
        elif kind == "f":
            a.f[at:at + len(v)] = v
        else:
            a.i[at:at + 2 * len(v)] = np.array(v, np.float64).view(np.int32)
    a.run(*records)
    for at, kind, v in expected:
        if kind == "i":
            assert list(a.i[at:at + len(v)]) == v
        elif kind == "f":
            assert list(a.f[at:at + len(v)]) == v
        elif kind == "q":
            assert [geti64(a, at + 2 * j) for j in range(len(v))] == v
        else:
            got = [getd(a, at + 2 * j) for j in range(len(v))]
            assert all(same(x, y) for x, y in zip(got, v)), got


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
    IND, PX, S45, B45, O45, CS, C64, C32, DM = (a.take(3 * n), a.take(2 * n), a.take(3), a.take(3 * 6), a.take(n),
                                                a.take(300 * 4), a.take(2 * 300 * 4), a.take(300 * 4), a.take(2 * 300 * 300))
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
    # Labels in fold-id order, so the stratified assignment has sorted classes to cut.
    a.i[S45:S45 + 3] = [0, 0, 0]
    a.i[B45:B45 + 18] = np.tile([0, 4000, 8000, 12000, 16000, 20000], 3)
    a.f[CS:CS + 1200] = rng.standard_normal(1200).astype(np.float32)
    recs += [rec(52, 3 * n, F, IND, n, 3, 1), rec(58, n, Wt, n // 2, 2, 1, PX, Fl + 2), rec(45, n, F, Ord, S45, Ord, B45, 5, O45),
             rec(62, 1200, 0, T, CS, 300, 4, C32, C64), rec(62, 90_000, 3, C64, 300, 4, DM)]
    return a, recs


def test_same_bits_for_every_worker_count(monkeypatch):
    results = arena_bits_per_worker_count(monkeypatch, score_program)
    assert results[0] == results[1] == results[2]


# ---- confusion-count kernels and cluster indices against float64 references ---------------

def confusion_inputs(rng, k, mode):
    cm = rng.integers(0, 9, (k, k))
    cm[rng.random((k, k)) < 0.2] = 0
    if mode == 0:
        return cm, [float(x) for x in cm.ravel()]
    w = (cm * rng.random((k, k)) * 2).astype(np.float32)
    w[0, 0] = np.float32(2e-40)  # a subnormal weight counts as zero
    return w, [float(x) for x in fl(w).ravel()]


@pytest.mark.parametrize("mode", [0, 1])
@pytest.mark.parametrize("k", [1, 2, 5])
def test_confusion_kinds_bit_for_bit(mode, k):
    rng = np.random.default_rng(k * 7 + mode)
    raw, v = confusion_inputs(rng, k, mode)
    M = [[v[i * k + j] for j in range(k)] for i in range(k)]
    diag = [M[j][j] for j in range(k)]
    rows = [fsum(M[i]) for i in range(k)]
    cols = [fsum(M[j][i] for j in range(k)) for i in range(k)]
    a = Arena()
    X, DG, RW, CL, TOT, OUT, W, R, O0 = (a.take(max(k * k + 1, 5)), a.take(k + 1), a.take(k + 1), a.take(k + 1), a.take(2),
                                         a.take(2 * k * k), a.take(8 * k + 2), a.take(4), a.take(8 * k))
    ACC, LR, CT, TW = a.take(12), a.take(6), a.take(2), a.take(4)
    a.build()
    put_counts(a, X, np.asarray(raw).ravel(), mode)
    if mode == 0:
        put_counts(a, DG, np.diag(raw), 0), put_counts(a, RW, raw.sum(1), 0), put_counts(a, CL, raw.sum(0), 0)
    else:
        a.f[DG:DG + k], a.f[RW:RW + k], a.f[CL:CL + k] = diag, rows, cols
        diag = [float(x) for x in fl(np.asarray(diag, np.float32))]
        rows = [float(x) for x in np.asarray(rows, np.float32)]
        cols = [float(x) for x in np.asarray(cols, np.float32)]
    # Kind 1, Matthews.
    a.run(rec(59, 1, 1, DG, RW, CL, k, mode, R))
    S1, S2 = fsum(diag), fsum(cols)
    Suv = Svv = Suu = 0.0
    for j in range(k):
        Suv, Svv, Suu = Suv + rows[j] * cols[j], Svv + cols[j] * cols[j], Suu + rows[j] * rows[j]
    num, q = S1 * S2 - Suv, S2 * S2
    prod = (q - Svv) * (q - Suu)
    want = 0.0 if prod == 0 else NAN if prod < 0 else num / math.sqrt(prod)
    assert a.i[R] == int(prod < 0) and same(getd(a, R + 2), want)
    # Kind 3, every normalisation (5 is outside the documented words: row i over column i's sum).
    a.run(rec(59, 1, 3, X, k, mode, 0, OUT, TOT))
    total = fsum(v)
    assert same(getd(a, TOT), total)
    for norm in (1, 2, 3, 4, 5):
        a.run(rec(59, k, 3, X, k, mode, norm, OUT, TOT))
        for i in range(k):
            for j in range(k):
                x = M[i][j]
                s = total if norm == 1 else rows[i] if norm == 2 else fsum(M[r][j] for r in range(k)) if norm == 3 else \
                    fsum(M[r][i] for r in range(k))
                if mode == 1:
                    s = total if norm == 1 else fsum(M[i]) if norm == 2 else s
                want = x if norm == 4 else (0.0 if s == 0 else x / s)
                assert same(getd(a, OUT + 2 * (i * k + j)), want), (norm, i, j)
    # Kind 4, kappa in its four stages, every weighting.
    for wt in (0, 1, 2):
        a.run(*[rec(59, k, 4, X, k, mode, s, wt, R, W) for s in range(4)])
        c_ = [fsum(M[j][i] for j in range(k)) for i in range(k)]
        r_ = [fsum(M[i]) for i in range(k)]
        tot = fsum(c_)
        if tot == 0:
            assert a.i[R] == 1
            continue
        A = B = 0.0
        for i in range(k):
            ob = ex = 0.0
            for j in range(k):
                d = i - j
                w = 0.0 if d == 0 else 1.0 if wt == 0 else float(abs(d)) if wt == 1 else float(d * d)
                ob, ex = ob + w * M[i][j], ex + w * ((c_[i] * r_[j]) / tot)
            A, B = A + ob, B + ex
        if B == 0:
            assert a.i[R] == 2
        else:
            assert a.i[R] == 0 and same(getd(a, R + 2), 1.0 - A / B)
    # Kind 0 per label, kind 2 accuracy, kind 5 likelihood ratios, kind 6 column total.
    N = int(np.asarray(raw).sum()) if mode == 0 else 0
    putd(a, TW, fsum(diag)), putd(a, TW + 2, total)
    if mode == 1:
        a.f[TW] = np.float32(total)
        TWf = TW
    a.run(rec(59, k, 0, DG, RW, CL, k, mode, N if mode == 0 else TW, O0))
    for i in range(k):
        got = [geti64(a, O0 + 8 * i + 2 * e) if mode == 0 else getd(a, O0 + 8 * i + 2 * e) for e in range(4)]
        tp, t, pr = diag[i], rows[i], cols[i]
        if mode == 0:
            assert got == [N - (pr + (t - tp)), pr - tp, t - tp, tp]
        else:
            fp, fn = pr - tp, t - tp
            want = [((float(np.float32(total)) - tp) - fp) - fn, fp, fn, tp]
            assert all(same(x, y) for x, y in zip(got, want))
    putd(a, TW, fsum(diag)), putd(a, TW + 2, total)
    a.run(rec(59, 1, 2, DG, k, mode, N if mode == 0 else TW, ACC))
    S, T = (fsum(diag), float(N)) if mode == 0 else (fsum(diag), total)
    assert a.i[ACC] == int(T == 0) and same(getd(a, ACC + 2), S) and same(getd(a, ACC + 4), T - S)
    if T != 0:
        assert same(getd(a, ACC + 6), (T - S) / T) and same(getd(a, ACC + 8), S / T)
    if mode == 0:
        assert a.i[ACC + 1] == int(S) and a.i[ACC + 10] == N - int(S)
    four = np.asarray(raw).ravel()[:4] if k == 2 else np.array([3, 0, 2, 5])
    fourv = vals(four, mode)
    put_counts(a, X, four, mode)
    a.run(rec(59, 1, 5, X, mode, LR))
    tn, fp, fn, tp = fourv
    s1, s2 = tp + fn, tn + fp
    flags = int(s1 == 0) | (0 if fp != 0 else 2) | (0 if tn != 0 else 4)
    assert a.i[LR] == flags
    if fp != 0:
        assert same(getd(a, LR + 2), (tp * s2) / (fp * s1))
    if tn != 0:
        assert same(getd(a, LR + 4), (fn * s2) / (tn * s1))
    a.run(rec(59, 1, 6, DG, k, mode, CT))
    if mode == 0:
        assert geti64(a, CT) == int(cum(np.diag(raw))[:k].astype(np.int64).sum())  # plain words, not differences
    else:
        assert same(getd(a, CT), fsum(diag))


@pytest.mark.parametrize("n,R", [(300, 2), (1, 1), (5000, 20), (70_000, 274)])
def test_masked_block_sums_and_pair_fold(n, R):
    rng = np.random.default_rng(n)
    a = Arena()
    Lb, Wt, BS = a.take(n), a.take(n), a.take(4 * (R + 1))
    a.build(-1.0)
    labels = rng.integers(-1, 4, n).astype(np.int32)
    w = rng.random(n).astype(np.float32)
    w[::7] = np.float32(3e-41)
    a.i[Lb:Lb + n], a.f[Wt:Wt + n] = labels, w
    recs = [rec(59, R + 1, 7, Lb, Wt, n, BS, 3)]
    s = 1
    while s < R:
        recs.append(rec(59, (R + 2 * s - 1) // (2 * s), 8, BS, s, R))
        s *= 2
    a.run(*recs)
    wf = [float(x) for x in fl(w)]
    blocks = []
    for b in range(R + 1):
        tot = ins = 0.0
        for e in range(256 * b, min(256 * b + 256, n)):
            tot = tot + wf[e]
            if 0 <= labels[e] < 3:
                ins = ins + wf[e]
        blocks.append([ins, tot])
    assert blocks[R] == [0.0, 0.0] or n > 256 * R
    s = 1
    while s < R:
        for r1 in range(0, R, 2 * s):
            if r1 + s < R:
                blocks[r1] = [blocks[r1][0] + blocks[r1 + s][0], blocks[r1][1] + blocks[r1 + s][1]]
        s *= 2
    assert same(getd(a, BS), blocks[0][0]) and same(getd(a, BS + 2), blocks[0][1])
    assert abs(blocks[0][1] - sum(wf[:min(n, 256 * R)])) <= 1e-9 * max(1.0, blocks[0][1])


@pytest.mark.parametrize("k,d", [(1, 3), (3, 2), (6, 5)])
def test_cluster_kinds_bit_for_bit(k, d):
    rng = np.random.default_rng(k + d)
    sizes = rng.integers(0, 6, k)
    sizes[0] = max(sizes[0], 1)
    n = int(sizes.sum())
    sums = (rng.standard_normal((k, d)) * 5).astype(np.float32)
    feat = (rng.standard_normal(d) * 10).astype(np.float32)
    within = (rng.random(k) * 3).astype(np.float32)
    dist = (rng.random(k) * 2).astype(np.float32)
    a = Arena()
    SZ, SM, C32, C64, FT, SP, WI, CH, DM, DS, DB = (a.take(k + 1), a.take(k * d), a.take(k * d), a.take(2 * k * d),
                                                    a.take(d), a.take(2 * k), a.take(k), a.take(2), a.take(2 * k * k),
                                                    a.take(k), a.take(2))
    a.build()
    a.i[SZ:SZ + k + 1], a.f[SM:SM + k * d], a.f[FT:FT + d], a.f[WI:WI + k], a.f[DS:DS + k] = \
        cum(sizes), sums.ravel(), feat, within, dist
    a.run(rec(62, k * d + 3, 0, SZ, SM, k, d, C32, C64), rec(62, k, 1, C64, FT, n, d, k, SP),
          rec(62, 1, 2, SZ, SP, WI, n, k, CH), rec(62, k * k, 3, C64, k, d, DM), rec(62, 1, 4, SZ, DS, DM, k, DB))
    sz = [float(x) for x in sizes]
    C = [[float(sums[c, j]) / sz[c] if sz[c] != 0 else (float(sums[c, j]) / 0.0 if False else None) for j in range(d)]
         for c in range(k)]
    for c in range(k):
        for j in range(d):
            got = getd(a, C64 + 2 * (c * d + j))
            if sz[c] == 0:
                s_ = float(sums[c, j])
                assert math.isnan(got) if s_ == 0 else got == math.copysign(math.inf, s_)
                C[c][j] = got
            else:
                assert same(got, C[c][j]) and a.f[C32 + c * d + j] == fl(np.float32(C[c][j]))
    spreads = []
    for c in range(k):
        acc = 0.0
        for j in range(d):
            t = C[c][j] - float(feat[j]) / n
            acc = acc + t * t
        spreads.append(acc)
        assert same(getd(a, SP + 2 * c), acc)
    B = W = 0.0
    for j in range(k):
        B, W = B + sz[j] * spreads[j], W + float(within[j])
    with np.errstate(all="ignore"):
        want = 1.0 if W == 0 else float(np.float64(B * (n - k)) / np.float64(W * (k - 1)))
    assert same(getd(a, CH), want)
    for x in range(k):
        for y in range(k):
            acc = 0.0
            for j in range(d):
                t = C[x][j] - C[y][j]
                acc = acc + t * t
            assert same(getd(a, DM + 2 * (x * k + y)), math.sqrt(acc) if not math.isnan(acc) else NAN)
    S = [float(dist[c]) / sz[c] if sz[c] != 0 else (NAN if dist[c] == 0 else math.inf) for c in range(k)]
    Mx = [[getd(a, DM + 2 * (x * k + y)) for y in range(k)] for x in range(k)]
    neg = lambda v: (not math.isnan(v)) and abs(v) <= 1e-8
    if all(neg(s) for s in S) or all(neg(Mx[x][y]) for x in range(k) for y in range(k)):
        assert getd(a, DB) == 0.0
    else:
        tot = 0.0
        for x in range(k):
            m = None
            for y in range(k):
                e = Mx[x][y] if Mx[x][y] != 0 else math.inf
                r = (S[x] + S[y]) / e
                if m is None or (math.isnan(r) and not math.isnan(m)) or (not math.isnan(m) and r > m):
                    m = r
            tot = tot + m
        assert same(getd(a, DB), tot / k)


def test_value_or_nan_and_the_nan_short_cut():
    a = Arena(64).build()
    a.f[0:3] = [np.float32(-1e-40), 1.5, -2.0]
    a.i[10:16] = [0, 9, -1, 9, 5, 9]  # markers at stride 2: 0, -1, 5
    a.run(rec(60, 3, 1, 3, 0, 10, 2, 20, 30))
    assert same(getd(a, 20), -0.0) and math.isnan(getd(a, 22)) and getd(a, 24) == -2.0
    assert a.i[31] == 0x7FC00000 and list(a.f[[30, 32]]) == [0.0, -2.0]
    putd(a, 40, math.inf), putd(a, 42, 1.0), putd(a, 44, 0.0), putd(a, 46, 2.0)
    a.run(rec(60, 1, 3, 2, 40, 2, 44, 50, 1))
    assert math.isnan(getd(a, 50))
    a.run(rec(60, 1, 3, 2, 40, 2, 44, 50, 0))
    assert math.isnan(getd(a, 50))  # 0 x inf
    putd(a, 46, 0.0)
    a.run(rec(60, 1, 3, 2, 40, 3, 44, 50, 1))
    assert getd(a, 50) == math.inf  # all weights zero: the uniform mean


# ---- random records stay inside the arena ---------------------------------------------------

KINDS = {59: range(-1, 10), 60: range(-1, 6), 62: range(-1, 6)}


@pytest.mark.parametrize("op", [36, 41, 45, 52, 53, 54, 55, 56, 57, 58, 59, 60, 62, 81])
def test_random_records_touch_only_the_arena(op):
    """Small random words (negative ones too): every record either runs or is refused, and the
    guard words around the arena keep their bits."""
    rng = np.random.default_rng(op)
    L, G = 48, 32
    allowed = (f"x_metrics: record 0 (op {op}) reaches outside the arena",
               "x_metrics: an index read from the arena is out of range")
    ran = 0
    for _ in range(400):
        words = rng.integers(-3, 44, 14)
        if op in KINDS:
            words[0] = rng.choice(list(KINDS[op]))
        buf = np.full(G + L + G, -7.5, np.float32)
        buf[G:G + L] = rng.integers(-2, 6, L).astype(np.int32).view(np.float32)
        prog = np.stack([rec(op, int(rng.integers(0, 40)), *words)])
        try:
            sp.x_metrics_run(buf[G:].ctypes.data, L, prog.ctypes.data, 1)
            ran += 1
        except Exception as e:  # noqa: BLE001
            assert str(e) in allowed
        assert (buf[:G] == -7.5).all() and (buf[G + L:] == -7.5).all()
    assert ran > 0
