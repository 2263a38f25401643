"""deruzo_scoringplus contingency statistics: the op 70 program (cells, marginals, pair
confusion matrix, entropies, mutual information and its expectation) against numpy int64
and float64 references, and the contingency and expected-MI epilogues against Python
float64 and math.fsum."""
import math

import numpy as np
import pytest

import deruzo_scoringplus as sp
from testutil import refusal, results_per_worker_count
from xmetrics_ref import Arena, rec


def bounds_of(x, y, R, K):
    """Bucket boundaries of a counting sort of the codes x·K + y: R·K + 1 int32 words."""
    codes = x.astype(np.int64) * K + y
    return np.concatenate([[0], np.cumsum(np.bincount(codes, minlength=R * K))]).astype(np.int32)


def layout(R, C, K, mi=True, emi=True, fcells=True):
    a = Arena()
    o = dict(A=a.take(R * K + 1), D=a.take(2), cells=a.take(2 * R * C), fcells=a.take(2 * R * C) if fcells else -1,
             rowsum=a.take(2 * R), colsum=a.take(2 * C), pairs=a.take(8), ent=a.take(4),
             mi=a.take(2) if mi else -1, emi=a.take(2) if emi else -1)
    return a, o


def cont_rec(o, R, C, K, N, count=1):
    return rec(70, count, o["A"], R, C, K, o["D"], o["cells"], o["fcells"], o["rowsum"], o["colsum"], o["pairs"],
               o["ent"], o["mi"], o["emi"], N)


def i64(a, at, n):
    return a.f[at:at + 2 * n].copy().view(np.int64)


def f64(a, at, n):
    return a.f[at:at + 2 * n].copy().view(np.float64)


def run_table(x, y, R, C, K=None, N=None, addend=0.0, monkeypatch=None, **kw):
    K = K or max(R, C)
    N = len(x) if N is None else N
    a, o = layout(R, C, K, **kw)
    a.build()
    A = bounds_of(x, y, R, K)
    a.i[o["A"]:o["A"] + A.size] = A
    a.f[o["D"]:o["D"] + 2] = np.array([addend]).view(np.float32)

    def run():
        a.f[o["cells"]:] = 0
        a.run(cont_rec(o, R, C, K, N))
        return a.f.copy()

    if monkeypatch is not None:
        outs = results_per_worker_count(monkeypatch, run)
        assert all(out.tobytes() == outs[0].tobytes() for out in outs[1:])
    else:
        run()
    return a, o


def lgamma_table(N):
    return np.array([math.lgamma(i) if i > 0 else np.inf for i in range(N + 2)])


def emi_reference(a, b, N):
    """Expected mutual information from log-gamma hypergeometric probabilities (float64)."""
    lg = lgamma_table(N)
    total = 0.0
    for ai in a:
        for bj in b:
            lo, hi = max(1, ai + bj - N), min(ai, bj)
            if hi < lo:
                continue
            k = np.arange(lo, hi + 1)
            lp = (lg[ai + 1] + lg[bj + 1] + lg[N - ai + 1] + lg[N - bj + 1] - lg[N + 1] - lg[k + 1] - lg[ai - k + 1]
                  - lg[bj - k + 1] - lg[N - ai - bj + k + 1])
            total += math.fsum(k / N * np.log(N * k / (ai * bj)) * np.exp(lp))
    return total


def entropy64(v, N):
    v = v[v != 0].astype(np.float64)
    if N == 0:
        return 1.0
    return -np.sum(v / N * (np.log(v) - np.log(N)))


def mi64(n, a, b, N):
    r, c = np.nonzero(n > 0)
    if n.shape[0] == 1 or n.shape[1] == 1:
        return 0.0
    nn = n[r, c].astype(np.float64)
    m = nn / N * (np.log(nn) - np.log(N)) + nn / N * (2 * np.log(N) - np.log(a[r].astype(np.float64) * b[c]))
    m[np.abs(m) < 2.0 ** -52] = 0
    return max(math.fsum(m), 0.0)


def ulps(x, y):
    return abs(x - y) / np.spacing(max(abs(x), abs(y), 1e-300))


@pytest.mark.parametrize("R,C,n,other_N", [(1, 2, 50, False), (2, 2, 300, False), (57, 57, 3000, False),
                                           (57, 2, 2000, True), (1030, 2, 6000, False), (2, 1030, 6000, False)])
def test_program_against_numpy(R, C, n, other_N, monkeypatch):
    rng = np.random.default_rng(R * 7 + C)
    x = rng.integers(0, R, n)
    y = (x * 3 + rng.integers(0, max(C // 3, 1) + 1, n)) % C
    N = n + 5 if other_N else n
    a, o = run_table(x, y, R, C, N=N, addend=0.5, monkeypatch=monkeypatch)
    table = np.zeros((R, C), np.int64)
    np.add.at(table, (x, y), 1)
    rs, cs = table.sum(1), table.sum(0)
    assert (i64(a, o["cells"], R * C) == table.ravel()).all()
    assert (f64(a, o["fcells"], R * C) == table.ravel() + 0.5).all()
    assert (i64(a, o["rowsum"], R) == rs).all() and (i64(a, o["colsum"], C) == cs).all()
    Sa, Sb, Sq = (rs ** 2).sum(), (cs ** 2).sum(), (table ** 2).sum()
    assert i64(a, o["pairs"], 4).tolist() == [N * N - Sa - Sb + Sq, Sb - Sq, Sa - Sq, Sq - N]
    ent = f64(a, o["ent"], 2)
    assert ulps(ent[0], entropy64(rs, N)) <= 4 and ulps(ent[1], entropy64(cs, N)) <= 4
    assert abs(f64(a, o["mi"], 1)[0] - mi64(table, rs, cs, N)) <= 1e-12
    if not other_N:
        want = emi_reference(rs[rs > 0], cs[cs > 0], N)
        assert abs(f64(a, o["emi"], 1)[0] - want) <= 1e-9 * abs(want) + 1e-15
        epi = sp.x_metrics_expected_mi(rs.ctypes.data, R, cs.ctypes.data, C, N)
        assert abs(epi - f64(a, o["emi"], 1)[0]) <= 1e-12


@pytest.mark.parametrize("R,C,N,rows,want_ent", [
    (0, 3, 4, [], (-0.0, None)), (3, 0, 4, [], (None, -0.0)), (0, 0, 0, [], (1.0, 1.0)),
])
def test_program_empty_sides(R, C, N, rows, want_ent):
    K = max(R, C, 1)
    a, o = layout(R, C, K)
    a.build(7.0)
    a.i[o["A"]:o["A"] + R * K + 1] = 0
    a.run(cont_rec(o, R, C, K, N))
    ent = f64(a, o["ent"], 2)
    for got, want in zip(ent, want_ent):
        if want is not None:
            assert np.array([got]).view(np.uint64)[0] == np.array([want]).view(np.uint64)[0]
    assert f64(a, o["mi"], 1)[0] == 0.0 and f64(a, o["emi"], 1)[0] == 0.0
    assert i64(a, o["pairs"], 4).tolist() == [N * N, 0, 0, -N]


def test_program_identical_labellings_and_zero_samples():
    x = np.array([0, 0, 1, 1])
    a, o = run_table(x, x, 2, 2)
    assert i64(a, o["cells"], 4).tolist() == [2, 0, 0, 2]
    assert i64(a, o["pairs"], 4).tolist() == [8, 0, 0, 4]
    assert f64(a, o["mi"], 1)[0] == pytest.approx(math.log(2), abs=1e-15)
    # N = 0: both entropies 1.0, mutual information and its expectation +0.0.
    a, o = run_table(x, x, 2, 2, N=0)
    assert f64(a, o["ent"], 2).tolist() == [1.0, 1.0]
    assert np.signbit(f64(a, o["mi"], 1)[0]) == False and f64(a, o["mi"], 1)[0] == 0  # noqa: E712
    assert f64(a, o["emi"], 1)[0] == 0


def test_program_one_row():
    y = np.array([0, 1, 1, 2, 2, 2])
    a, o = run_table(np.zeros(6, int), y, 1, 3)
    ent = f64(a, o["ent"], 2)
    assert np.signbit(ent[0]) and ent[0] == 0  # -0.0: one term (N/N)(log N - log N), negated
    assert f64(a, o["mi"], 1)[0] == 0.0


@pytest.mark.parametrize("record,message", [
    (lambda o: cont_rec(o, 2, 2, 2, 4, count=2), "x_metrics: cont_stats sizes"),
    (lambda o: cont_rec(o, 2, 2, 1, 4), "x_metrics: cont_stats sizes"),
])
def test_planner_refusals(record, message):
    a, o = layout(2, 2, 2)
    a.build(3.0)
    assert refusal(a.run, record(o)) == message
    assert (a.f == 3).all()


def test_arena_bound_refusal():
    a, o = layout(1, 1, 1)
    a.build(3.0)
    assert refusal(lambda: a.run(cont_rec(o, 1, 1, 1, 1), length=2 ** 31 - 100)) == \
        "x_metrics: cont_stats exceeds the arena bound"
    assert (a.f == 3).all()


def test_record_reaching_outside_the_arena():
    a, o = layout(2, 2, 2)
    a.build(3.0)
    r = cont_rec(o, 2, 2, 2, 4)
    r[2 + 10] = a.f.size - 2  # entropies need four words
    assert refusal(a.run, r) == "x_metrics: record 0 (op 70) reaches outside the arena"


# Epilogues

def emi_python(rows, cols, N):
    """The epilogue's recurrence in Python floats."""
    terms = []
    for a in rows:
        la = math.log(a) if a > 0 else -math.inf
        for b in cols:
            lb = math.log(b) if b > 0 else -math.inf
            hi = min(a, b)
            mode = (a + 1) * (b + 1) // (N + 2)
            lo = max(a + b - N, 0)
            m = max(mode, lo)
            o = min(m, hi)
            up, down = [1.0], []
            if m < hi:
                q = 1.0
                for k in range(o + 1, hi + 1):
                    q = (q * float((a - k + 1) * (b - k + 1))) / float((N - a - b + k) * k)
                    if q == 0:
                        break
                    up.append(q)
            if o > lo:
                d = 1.0
                for k in range(o - 1, lo - 1, -1):
                    d = (d * float((N - a - b + k + 1) * (k + 1))) / float((a - k) * (b - k))
                    if d == 0:
                        break
                    down.append(d)
            Z = math.fsum(up + down)
            ks = [(o - 1 - j, v) for j, v in reversed(list(enumerate(down)))] + [(o + j, v) for j, v in enumerate(up)]
            for k, v in ks:
                if k <= 0:
                    continue
                w = v / Z
                if w == 0:
                    continue
                terms.append(w * ((k / N) * ((math.log(k * N) - la) - lb)))
    return math.fsum(terms)


@pytest.mark.parametrize("rows,cols,N", [([1], [1], 2), ([30, 20, 50], [10, 40, 25, 25], 100),
                                         ([0, 7, 3], [5, 0, 5], 10), ([], [3, 4], 7), ([5000, 5000], [2500] * 4, 10000)])
def test_expected_mi_epilogues(rows, cols, N):
    r = np.array(rows, np.int64)
    c = np.array(cols, np.int64)
    ra, ca = (r.ctypes.data if r.size else 8), (c.ctypes.data if c.size else 8)
    got = sp.x_metrics_expected_mi(ra, len(rows), ca, len(cols), N)
    tasks = sp.x_metrics_expected_mi_tasks(ra, len(rows), ca, len(cols), N)
    assert np.array([got]).view(np.uint64)[0] == np.array([tasks]).view(np.uint64)[0]
    assert abs(got - emi_python(rows, cols, N)) <= 1e-12
    if rows == [1]:
        assert abs(got - math.log(2) / 4) <= 1e-16


@pytest.mark.parametrize("N", [0, -1, 2 ** 31])
def test_expected_mi_size_declines(N):
    r = np.ones(2, np.int64)
    for fn in (sp.x_metrics_expected_mi, sp.x_metrics_expected_mi_tasks):
        assert refusal(fn, r.ctypes.data, 2, r.ctypes.data, 2, N) == "x_metrics epilogue: expected MI size goes the Python way"


def test_expected_mi_null_address():
    r = np.ones(2, np.int64)
    assert refusal(sp.x_metrics_expected_mi, 0, 2, r.ctypes.data, 2, 4) == "deruzo: null int64 buffer address"


def contingency_outputs(R, C):
    return dict(cells=np.full(R * C, -9, np.int64), fcells=np.full(R * C, -9.0), rowsum=np.full(R, -9, np.int64),
                colsum=np.full(C, -9, np.int64), pairs=np.full(4, -9, np.int64), ent=np.full(2, -9.0))


def call_stats(bounds, R, C, K, addend, out, fcells=True):
    addrs = [out["cells"].ctypes.data, out["fcells"].ctypes.data if fcells else 0, out["rowsum"].ctypes.data,
             out["colsum"].ctypes.data, out["pairs"].ctypes.data, out["ent"].ctypes.data]
    return sp.x_metrics_contingency_stats(bounds.ctypes.data, (R, C, K), addend, addrs)


def entropy_fsum(v):
    v = [int(t) for t in v]
    S = sum(v)
    if not v or S == 0:
        return 1.0
    return -math.fsum((t / S) * (math.log(t) - math.log(S)) for t in v if t)


@pytest.mark.parametrize("R,C,n", [(2, 2, 4), (5, 7, 300), (1, 4, 20), (40, 3, 900)])
def test_contingency_stats_epilogue(R, C, n):
    rng = np.random.default_rng(R + C)
    x, y = rng.integers(0, R, n), rng.integers(0, C, n)
    if n == 4:
        x = y = np.array([0, 0, 1, 1])
    K = max(R, C) + 1
    bounds = bounds_of(x, y, R, K)
    out = contingency_outputs(R, C)
    assert call_stats(bounds, R, C, K, 0.25, out) == 0
    table = np.zeros((R, C), np.int64)
    np.add.at(table, (x, y), 1)
    rs, cs = table.sum(1), table.sum(0)
    assert (out["cells"] == table.ravel()).all() and (out["fcells"] == table.ravel() + 0.25).all()
    assert (out["rowsum"] == rs).all() and (out["colsum"] == cs).all()
    Sa, Sb, Sq = (rs ** 2).sum(), (cs ** 2).sum(), (table ** 2).sum()
    assert out["pairs"].tolist() == [n * n - Sa - Sb + Sq, Sb - Sq, Sa - Sq, Sq - n]
    for got, v in zip(out["ent"], (rs, cs)):
        assert ulps(got, entropy_fsum(v)) <= 4
    if n == 4:
        assert out["pairs"].tolist() == [8, 0, 0, 4]
    mi = sp.x_metrics_mi_contingency(table.ctypes.data, R, C)
    assert abs(mi - mi64(table, rs, cs, n)) <= 1e-12


def test_contingency_stats_empty_sides():
    out = contingency_outputs(0, 3)
    bounds = np.zeros(4, np.int32)
    assert call_stats(bounds, 0, 3, 3, 0.0, out, fcells=False) == 0
    assert out["colsum"].tolist() == [0, 0, 0] and out["pairs"].tolist() == [0, 0, 0, 0] and out["ent"].tolist() == [1.0, 1.0]


@pytest.mark.parametrize("sizes", [(3, 2, 2), (-1, 2, 2), (2, -1, 2), (2, 3, 2), (2 ** 40, 2 ** 40, 2 ** 40)])
def test_contingency_stats_invalid_sizes(sizes):
    out = contingency_outputs(2, 2)
    bounds = np.zeros(8, np.int32)
    before = {k: v.copy() for k, v in out.items()}
    assert refusal(call_stats, bounds, *sizes, 0.0, out) == "x_metrics contingency_stats: invalid sizes"
    assert all((out[k] == before[k]).all() for k in out)


@pytest.mark.parametrize("table,want", [([[1, 1], [1, 1]], 0.0), ([[3, 0, 2]], 0.0), ([[0], [0]], 0.0),
                                        ([[2, 0], [0, 2]], math.log(2))])
def test_mi_contingency_cases(table, want):
    t = np.array(table, np.int64)
    got = sp.x_metrics_mi_contingency(t.ctypes.data, *t.shape)
    assert got == pytest.approx(want, abs=1e-15) and not np.signbit(got)


@pytest.mark.parametrize("table,R,C,message", [
    ([[1, -1]], 1, 2, "x_metrics epilogue: a negative count goes the Python way"),
    ([[0, 0], [0, 0]], 2, 2, "x_metrics epilogue: contingency size goes the Python way"),
    ([[2 ** 31, 0], [0, 0]], 2, 2, "x_metrics epilogue: contingency size goes the Python way"),
    ([[1]], 2 ** 62, 2 ** 3, "x_metrics epilogue: contingency size goes the Python way"),
])
def test_mi_contingency_declines(table, R, C, message):
    t = np.array(table, np.int64)
    assert refusal(sp.x_metrics_mi_contingency, t.ctypes.data, R, C) == message
