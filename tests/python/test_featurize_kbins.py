"""deruzo_featurize discretiser: edges by strategy against np.quantile, a float64 Lloyd and
weighted references, collapsing, codes against np.searchsorted, bin centres, the documented
examples by table, worker counts."""
import numpy as np
import pytest

from featurize_ref import Program
from test_featurize_colstats import assert_table_case, run_arena
from test_featurize_ops import F, INF, NAN
from testutil import worker_counts  # noqa: F401 (fixture)

QNAN = np.array([0x7FC00000], np.uint32).view(np.float32)[0]


def stats_block(cols):
    """Rows 0..4 of the column statistics block (weights, means, variances, minima, maxima)."""
    c64 = [np.asarray(c, np.float64) for c in cols]
    return np.array([[len(c) for c in c64], [c.mean() for c in c64], [c.var() for c in c64],
                     [c.min() for c in c64], [c.max() for c in c64]], np.float32)


def edges_program(N, d, S, code, SORTED, BINS, ST, E, CNT, LAB=0, CEN=0):
    return Program().op(25, d, SORTED, N, d, BINS, S - 1, code, ST, E, CNT, LAB, CEN)


# op 25 slots: p0 sorted, p1 N, p2 d, p3 bins, p4 S-1, p5 code, p6 stats, p7 edges, p8 counts, p9 labels, p10 centres
def e25(code, N=4, bins=2):
    return [(25, 1, 0, N, 1, 10, 4, code, 11, 20, 30, 40, 50)]


def st(mn, mx, var=1.0):
    return (11, F(0, 0, var, mn, mx))


CASES = [
    ("25 constant column under code %d" % c, e25(c), [(0, F(3, 3, 3, 3)), (10, F(2)), st(3, 3)],
     [(20, F(-INF, INF)), (30, F(2))]) for c in (0, 2, 3, 11)
] + [
    ("25 uniform, never collapsed", e25(0, bins=4), [(0, F(0, 0, 0, 1)), (10, F(4)), st(0, 1)],
     [(20, F(0, 0.25, 0.5, 0.75, 1)), (30, F(5))]),
] + [
    ("25 code %d on [1, 2, 3, 4]" % c, e25(c), [(0, F(1, 2, 3, 4)), (10, F(2)), st(1, 4)], [(20, F(*want)), (30, F(3))])
    for c, want in ((2, (1, 2.5, 4)), (1, (1, 2.5, 4)), (4, (1, 2, 4)), (5, (1, 2, 4)), (7, (1, 2.5, 4)))
] + [
    ("25 collapse of repeated edges", e25(11, bins=4), [(10, F(4)), st(0, 1), (20, F(0, 0, 0, 1, 1))],
     [(20, F(0, 1, 0, 1, 1)), (30, F(2))]),
    ("25 collapse compares with the last kept edge", e25(11), [(10, F(2)), st(0, 1), (20, F(0, 0.6e-8, 1.2e-8))],
     [(20, F(0, 1.2e-8, 1.2e-8)), (30, F(2))]),
    ("25 k-means on [0, 0, 10, 10]", e25(3), [(0, F(0, 0, 10, 10)), (10, F(2)), st(0, 10, 25)],
     [(20, F(0, 5, 10)), (30, F(3)), (40, F(0, 0, 1, 1)), (50, F(0, 10))]),
    ("25 k-means: an empty centre keeps its value", e25(3, bins=3), [(0, F(0, 0, 10, 10)), (10, F(3)), st(0, 10, 25)],
     [(20, F(0, 2.5, 7.5, 10)), (30, F(4)), (40, F(0, 0, 2, 2)), (50, F(0, 5, 10))]),
    # op 26: p0 values, p2 d, p3 edges, p4 stride, p5 counts, p6 out
    ("26 codes", [(26, 4, 0, 0, 1, 10, 4, 20, 30)], [(0, F(1, 0.5, 5, NAN)), (10, F(0, 1, 2, 3)), (20, F(4))],
     [(30, F(1, 0, 2, 0))]),
    ("26 two edges give code 0", [(26, 2, 0, 0, 1, 10, 4, 20, 30)], [(0, F(1, 5)), (10, F(-INF, INF, 2, 3)), (20, F(2))],
     [(30, F(0, 0))]),
    # op 80: p0 codes, p2 d, p3 edges, p4 stride, p5 out
    ("80 centres, NaN for -inf/+inf and negative codes", [(80, 4, 0, 0, 2, 10, 3, 20)],
     [(0, F(0, 0, 1, -1)), (10, F(-INF, INF, 0, 0, 2, 6))], [(20, F(QNAN, 1, INF, QNAN))]),
    # op 96: p0 positions, p1 N, p2 d, p3 weights, p4 weight rows
    ("96 equal positions add up", [(96, 1, 0, 3, 1, 10, 20)], [(0, F(2, 0, 2)), (10, F(1, 2, 4)), (20, F(0, 0, 0))],
     [(20, F(2, 0, 5))]),
    # op 97: p0 sorted + weights, p1 N, p2 d, p3 e, p4 n, p5 S-1, p6 levels, p7 average, p8 edges
    ("97 median with the average flag", [(97, 1, 0, 3, 1, 10, 11, 2, 12, 1, 20)],
     [(0, F(1, 2, 3, 1, 0, 1)), (10, F(3, 0)), (12, F(50))], [(20, F(2))]),
    ("97 median without it", [(97, 1, 0, 3, 1, 10, 11, 2, 12, 0, 20)],
     [(0, F(1, 2, 3, 1, 0, 1)), (10, F(3, 0)), (12, F(50))], [(20, F(1))]),
    ("97 level 0 skips zero weights", [(97, 1, 0, 3, 1, 10, 11, 2, 12, 0, 20)],
     [(0, F(1, 2, 3, 0, 0, 1)), (10, F(3, 0)), (12, F(0))], [(20, F(3))]),
    # op 98 leaves a constant column alone
    ("98 constant column writes nothing", [(98, 1, 0, 2, 1, 10, 11, 2, 12, 12, 20, 30, 40)],
     [(0, F(3, 3, 1, 1)), (10, F(2, 2)), (12, F(0, 0, 0, 3, 3))], []),
]


@pytest.mark.parametrize("records,inputs,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_kbins_cases(records, inputs, expected, worker_counts):
    assert_table_case(records, inputs, expected)


# Definition 3 (code 5) is checked against its own float64 rule below: this numpy's
# "closest_observation" rounds its 0-based index, which differs from the definition.
METHODS = {1: "averaged_inverted_cdf", 2: "linear", 4: "inverted_cdf", 5: None,
           6: "interpolated_inverted_cdf", 7: "hazen", 8: "weibull", 9: "median_unbiased", 10: "normal_unbiased"}


def closest_observation(s, n, Q):
    """Definition 3: the order statistic j = floor(Np - 1/2) (1-based), the next one unless
    the remainder is 0 and j is even."""
    N = len(s)
    j, g = divmod(2 * Q * N - n, 2 * n)
    k = j if g == 0 and j % 2 == 0 else j + 1
    return float(s[min(max(k, 1), N) - 1])


def ulps32(a, b):
    a32 = np.float32(a)
    return abs(float(a32) - b) / float(np.spacing(np.float32(max(abs(a32), abs(np.float32(b))))))


@pytest.mark.parametrize("N", [1001, 37])
def test_quantile_edges_against_numpy(N, monkeypatch):
    rng = np.random.default_rng(N)
    d, n = len(METHODS), 16
    cols = np.sort((rng.standard_normal((d, N)) * 5 + 30).astype(np.float32), axis=1)
    SORTED, BINS, ST, E, CNT = 0, d * N, d * N + d, d * N + 6 * d, d * N + 6 * d + d * (n + 1)
    prog = Program()
    codes = list(METHODS)
    for t, code in enumerate(codes):   # one record per definition, each on its own column
        prog.op(25, 1, SORTED + t * N, N, d, BINS + t, n, code, ST + t, E + t * (n + 1), CNT + t)
    out = run_arena(monkeypatch, CNT + d + 4, [(SORTED, cols), (BINS, np.full(d, n, np.float32)),
                                               (ST, stats_block(cols))], prog)
    for t, code in enumerate(codes):
        count = int(out[CNT + t])
        if METHODS[code]:
            want = np.quantile(cols[t].astype(np.float64), np.arange(n + 1) / n, method=METHODS[code])
        else:
            want = [closest_observation(cols[t], n, Q) for Q in range(n + 1)]
        kept = [want[0]]
        for w in want[1:]:
            if np.float32(w) - np.float32(kept[-1]) > 1e-8:
                kept.append(w)
        assert count == len(kept), code
        got = out[E + t * (n + 1):E + t * (n + 1) + count]
        assert max(ulps32(g, w) for g, w in zip(got, kept)) <= 2, code


def lloyd64(x, centres, w=None, tol=0.0, iters=300):
    x = x.astype(np.float64)
    w = np.ones_like(x) if w is None else w.astype(np.float64)
    c = centres.astype(np.float64).copy()
    labels = None
    for _ in range(iters):
        new = np.argmin(np.abs(x[:, None] - c[None, :]), axis=1)
        if labels is not None and (new == labels).all():
            break
        labels = new
        old = c.copy()
        for k in range(len(c)):
            m = labels == k
            if w[m].sum() > 0:
                c[k] = (w[m] * x[m]).sum() / w[m].sum()
        if ((c - old) ** 2).sum() <= tol:
            break
    c.sort()
    return c


def initial_centres(mn, mx, n):
    width = np.float32(np.float32(mx - mn) / np.float32(n))
    b = [np.float32(mn + np.float32(width * np.float32(j))) for j in range(n)] + [np.float32(mx)]
    return np.array([np.float32(np.float32(b[j] + b[j + 1]) * np.float32(0.5)) for j in range(n)], np.float32)


def test_kmeans_and_uniform_edges(monkeypatch):
    rng = np.random.default_rng(8)
    N, n = 3000, 4
    col = np.sort(np.concatenate([rng.normal(m, 0.5, N // 4) for m in (-9, 0, 3, 20)]).astype(np.float32))
    st = stats_block([col])
    prog = (edges_program(N, 1, n + 1, 3, 0, N, N + 1, N + 6, N + 12, N + 20, N + 20 + N)
            .op(25, 1, 0, N, 1, N, n, 0, N + 1, N + 30, N + 36))
    out = run_arena(monkeypatch, 2 * N + 40, [(0, col), (N, F(n)), (N + 1, st)], prog)
    c = lloyd64(col, initial_centres(st[3, 0], st[4, 0], n), tol=float(st[2, 0]) * 1e-4)
    want = [col[0]] + list((c[:-1] + c[1:]) / 2) + [col[-1]]
    assert out[N + 12] == n + 1
    assert out[N + 6:N + 11] == pytest.approx(want, rel=1e-5)
    width = np.float32(np.float32(col[-1] - col[0]) / np.float32(n))
    uni = [np.float32(col[0] + np.float32(width * np.float32(j))) for j in range(n)] + [col[-1]]
    assert out[N + 30:N + 35].tolist() == np.array(uni, np.float32).tolist()
    assert out[N + 36] == n + 1


def test_codes_and_centres_against_numpy(monkeypatch):
    rng = np.random.default_rng(12)
    R, d, S = 500, 3, 6
    edges = np.sort(rng.standard_normal((d, S)).astype(np.float32), axis=1)
    counts = np.array([6, 4, 2], np.float32)
    X = rng.standard_normal((R, d)).astype(np.float32) * 1.5
    X[rng.random((R, d)) < 0.05] = np.nan
    X[0, 0] = edges[0, 2]                           # equal to an interior edge: the bin above
    XS, ES, CS, OUT, INV = 0, R * d, R * d + d * S, R * d + d * S + d, 2 * R * d + d * S + d
    prog = Program().op(26, R * d, XS, 0, d, ES, S, CS, OUT).op(80, R * d, OUT, 0, d, ES, S, INV)
    out = run_arena(monkeypatch, INV + R * d, [(XS, X), (ES, edges), (CS, counts)], prog)
    codes = out[OUT:OUT + R * d].reshape(R, d)
    for j in range(d):
        interior = edges[j, 1:int(counts[j]) - 1]
        want = np.searchsorted(interior, X[:, j], side="right")
        want[np.isnan(X[:, j])] = 0
        assert codes[:, j].tolist() == want.astype(np.float32).tolist()
        cen = ((edges[j, :-1] + edges[j, 1:]) * np.float32(0.5)).astype(np.float32)
        assert out[INV:INV + R * d].reshape(R, d)[:, j].tolist() == cen[want].tolist()


def weighted_quantile64(v, w, level):
    total = w.sum()
    t = float(np.float32(np.float32(total) * np.float32(np.float32(level) / np.float32(100))))
    cum = np.cumsum(w)
    hit = np.flatnonzero((cum >= t) & (cum > 0)) if t > 0 else np.flatnonzero(cum > 0)
    return v[hit[0]] if len(hit) else v[-1]


def test_weighted_fits_against_float64(monkeypatch):
    rng = np.random.default_rng(21)
    N, n = 2000, 5
    raw = np.concatenate([rng.normal(m, 0.4, N // 2) for m in (0, 6)]).astype(np.float32)
    wts = rng.integers(1, 5, N).astype(np.float32) * np.float32(0.5)   # float32 sums stay exact
    order = np.argsort(raw, kind="stable")
    pos = np.empty(N, np.float32)
    pos[order] = np.arange(N)
    col = raw[order]
    levels = np.linspace(0, 100, n + 1).astype(np.float32)
    st = stats_block([col])
    SB, POS, W, E_, BIN, LV, EQ, EK, CNT, CEN, LAB, ST = (0, 2 * N, 3 * N, 4 * N, 4 * N + 1, 4 * N + 2,
                                                          4 * N + 10, 4 * N + 20, 4 * N + 30, 4 * N + 40,
                                                          4 * N + 50, 5 * N + 50)
    prog = (Program().op(96, 1, POS, N, 1, W, SB + N)
            .op(97, 1, SB, N, 1, E_, BIN, n, LV, 0, EQ)
            .op(98, 1, SB, N, 1, E_, BIN, n, ST, ST, EK, CEN, LAB)
            .op(25, 1, SB, N, 1, BIN, n, 11, ST, EK, CNT))
    out = run_arena(monkeypatch, ST + 5, [(SB, col), (POS, pos), (W, wts), (E_, F(N)), (BIN, F(n)), (LV, levels),
                                          (ST, st)], prog)
    assert out[SB + N:SB + 2 * N].tolist() == wts[order].tolist()
    want_q = [weighted_quantile64(col.astype(np.float64), wts[order].astype(np.float64), lv) for lv in levels]
    assert out[EQ:EQ + n + 1].tolist() == pytest.approx(want_q, rel=1e-6)
    c = lloyd64(col, initial_centres(st[3, 0], st[4, 0], n), w=wts[order], tol=float(st[2, 0]) * 1e-4)
    count = int(out[CNT])
    want = [col[0]] + list((c[:-1] + c[1:]) / 2) + [col[-1]]
    assert count == n + 1
    assert out[EK:EK + count] == pytest.approx(want, rel=1e-5)
