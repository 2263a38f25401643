"""deruzo_featurize blocked feature-selection passes: class statistics folds and finishes,
class × category histograms, CSR rows to dense, the blocked ANOVA and regression F tests,
the maximum-|x| scale, and one feature-selection program over every score op."""
import numpy as np
import pytest

from featurize_ref import Program
from scores_ref import f_sf
from test_featurize_colstats import DNAN, assert_table_case, run_arena
from test_featurize_ops import F, INF, NAN, SUB
from testutil import worker_counts  # noqa: F401 (fixture)

B = 2048
FMAX = np.float32(3.4028235e38)


def class_codes(labels, K):
    with np.errstate(invalid="ignore"):
        t = np.trunc(np.where(np.isnan(labels), -1, labels))
    return np.where((t >= 0) & (t < K), t, -1).astype(np.int64)


def class_chain(X, labels, K, w=None, single=False):
    """Part pass, fold, squared deviations, variance: (program, offsets, arena size)."""
    N, C = X.shape
    nb = -(-N // B)
    o = {}
    end = 0
    for name, size in [("X", N * C), ("lab", N), ("w", N), ("ps", nb * K * C), ("pc", nb * K * C), ("cw", K * C),
                       ("kw", K), ("mean", K * C), ("sum", K * C), ("ss", nb * K * C), ("var", K * C)]:
        o[name], end = end, end + size
    wb = o["w"] if w is not None else -1
    prog = Program()
    if single:
        prog.op(162, nb * C, o["X"], N, C, o["lab"], K, o["ps"], o["pc"], 0, wb, -1, -1)
    else:
        prog.op(129, nb * K * C, o["X"], N, C, o["lab"], K, o["ps"], o["pc"], 0, wb)
    prog.op(130, K * C, o["ps"], o["pc"], nb, K, C, o["cw"], o["kw"], o["mean"], o["sum"], wb)
    if single:
        prog.op(165, nb * C, o["X"], N, C, o["lab"], K, o["mean"], o["cw"], o["ss"], 0, wb)
    else:
        prog.op(131, nb * K * C, o["X"], N, C, o["lab"], K, o["mean"], o["cw"], o["ss"], 0, wb)
    prog.op(132, K * C, o["ss"], nb, K, C, o["cw"], o["var"])
    inputs = [(o["X"], X), (o["lab"], labels)] + ([(o["w"], w)] if w is not None else [])
    return prog, o, end, inputs


@pytest.mark.parametrize("weighted", [False, True])
def test_class_statistics_against_float64(weighted, monkeypatch):
    rng = np.random.default_rng(8)
    N, C, K = 5000, 4, 5
    X = (rng.standard_normal((N, C)) * [1, 10, 0.1, 3] + [0, 5, -1, 100]).astype(np.float32)
    labels = rng.integers(0, K - 1, N).astype(np.float32) + rng.choice(F(0, 0.9), N)  # class K - 1 empty
    labels[:4] = (2.9, -0.7, NAN, K)
    w = rng.uniform(0, 2, N).astype(np.float32) if weighted else None
    prog, o, end, inputs = class_chain(X, labels, K, w)
    a = run_arena(monkeypatch, end, inputs, prog)
    g = class_codes(labels, K)
    assert g[:4].tolist() == [2, 0, -1, -1]
    keep = g >= 0
    ww = w.astype(np.float64) if weighted else np.ones(N)
    tot = np.bincount(g[keep], ww[keep], K)
    cw = a[o["cw"]:o["cw"] + K * C].reshape(K, C)
    if weighted:
        np.testing.assert_allclose(cw[:, 0], tot, rtol=1e-5)
    else:
        assert cw[:, 0].tolist() == tot.tolist() and (cw == cw[:, :1]).all()
    assert a[o["kw"]:o["kw"] + K].tolist() == cw[:, 0].tolist()
    X64 = X.astype(np.float64)
    for c in range(C):
        s = np.bincount(g[keep], ww[keep] * X64[keep, c], K)
        m = np.divide(s, tot, out=np.zeros(K), where=tot > 0)
        v = np.bincount(g[keep], ww[keep] * (X64[keep, c] - m[g[keep]]) ** 2, K)
        v = np.divide(v, tot, out=np.zeros(K), where=tot > 0)
        scale = np.abs(X64[:, c]).max()
        np.testing.assert_allclose(a[o["mean"] + c:o["mean"] + K * C:C], m, atol=1e-5 * scale)
        np.testing.assert_allclose(a[o["var"] + c:o["var"] + K * C:C], v, atol=1e-5 * scale ** 2, rtol=1e-5)
        np.testing.assert_allclose(a[o["sum"] + c:o["sum"] + K * C:C], s, rtol=1e-5, atol=1e-5 * scale * N)
    assert (a[o["mean"] + (K - 1) * C:o["mean"] + K * C] == 0).all() and (a[o["var"] + (K - 1) * C:o["var"] + K * C] == 0).all()


@pytest.mark.parametrize("K", [1, 8, 9, 40])
@pytest.mark.parametrize("weighted", [False, True])
def test_single_scan_passes_equal_per_class_passes(K, weighted, monkeypatch):
    rng = np.random.default_rng(K)
    N, C = 4500, 3
    X = rng.standard_normal((N, C)).astype(np.float32)
    labels = rng.integers(-1, K + 1, N).astype(np.float32)
    labels[::97] = NAN
    w = rng.uniform(0, 2, N).astype(np.float32) if weighted else None
    if weighted:
        w[labels == 0] = 0  # a class of weight 0: its partials stay +0
    runs = []
    for single in (False, True):
        prog, o, end, inputs = class_chain(X, labels, K, w, single)
        runs.append((run_arena(monkeypatch, end, inputs, prog), o))
    (a, o), (b, _) = runs
    assert a[o["ps"]:].tobytes() == b[o["ps"]:].tobytes()


def test_fold_without_blocks():
    a = np.full(32, 7.0, np.float32)
    Program().op(130, 2, 0, 0, 0, 2, 1, 10, 12, 14, 16, -1).op(132, 2, 0, 0, 2, 1, 10, 20).run(a)
    assert a[10:12].tolist() == [0, 0] and a[12:14].tolist() == [0, 0] and a[14:18].tolist() == [0, 0, 0, 0]
    assert a[20:22].tolist() == [0, 0]


# (id, records, inputs, expected (offset, values)); every other slot keeps the fill.
CASES = [
    # op 128: p0 partial planes (5 · nb · C), p1 nb, p2 C, p3 max out, p4 scale out
    ("128 no blocks", [(128, 1, 0, 0, 1, 30, 31)], [], [(30, F(0, 1))]),
    ("128 below the threshold", [(128, 1, 0, 2, 1, 30, 31)], [(8, F(1e-6, 5e-7))], [(30, F(1e-6, 1))]),
    ("128 exactly the threshold", [(128, 1, 0, 1, 1, 30, 31)], [(4, F(1.1920929e-6))], [(30, F(1.1920929e-6, 1.1920929e-6))]),
    ("128 NaN cell ignored", [(128, 1, 0, 2, 1, 30, 31)], [(8, F(NAN, 3))], [(30, F(3, 3))]),
    ("128 infinite cell", [(128, 1, 0, 2, 1, 30, 31)], [(8, F(2, INF))], [(30, F(INF, INF))]),
    ("128 negative cells", [(128, 1, 0, 2, 1, 30, 31)], [(8, F(-2, -0.0))], [(30, F(0, 1))]),
    ("128 subnormal maximum", [(128, 1, 0, 1, 1, 30, 31)], [(4, F(SUB))], [(30, F(0, 1))]),
    ("128 second column", [(128, 2, 0, 1, 2, 30, 32)], [(8, F(0.5, 4))], [(30, F(0.5, 4, 0.5, 4))]),
    # op 166/167: within partials and the finish (K, counts, means)
    ("167 one class", [(167, 1, 0, 10, 1, 1, 1, 20, 22, 30, 31)], [(0, F(4)), (20, F(10)), (22, F(1))],
     [(30, F(DNAN, DNAN))]),
    ("167 equal class means", [(167, 1, 0, 10, 1, 1, 2, 20, 22, 30, 31)], [(0, F(4)), (20, F(5, 5)), (22, F(1, 1))],
     [(30, F(0, 1))]),
    ("167 no within spread", [(167, 1, 0, 10, 1, 1, 2, 20, 22, 30, 31)], [(0, F(0)), (20, F(5, 5)), (22, F(1, 3))],
     [(30, F(INF, 0))]),
    ("167 NaN within sum", [(167, 1, 0, 10, 1, 1, 2, 20, 22, 30, 31)], [(0, F(NAN)), (20, F(5, 5)), (22, F(1, 3))],
     [(30, F(INF, 0))]),
    ("167 no blocks, equal means", [(167, 1, 0, 10, 1, 0, 2, 20, 22, 30, 31)], [(20, F(5, 5)), (22, F(1, 1))],
     [(30, F(DNAN, DNAN))]),
    ("167 N - K = 0", [(167, 1, 0, 2, 1, 1, 2, 20, 22, 30, 31)], [(0, F(4)), (20, F(1, 1)), (22, F(1, 3))],
     [(30, F(0, 1))]),
    # op 171: p0 cross, p1 column squares, p2 target squares, p3 nb, p4 stride, p5 N, p6 centre, p7 F, p8 p, p9 r, p10 finite
    ("171 constant column, finite", [(171, 1, 0, 1, 2, 1, 1, 10, 1, 30, 31, 32, 1)], [(0, F(0, 0, 5))],
     [(30, F(0, 1, 0))]),
    ("171 constant column, NaN", [(171, 1, 0, 1, 2, 1, 1, 10, 1, 30, 31, 32, 0)], [(0, F(0, 0, 5))],
     [(30, F(DNAN, DNAN, DNAN))]),
    ("171 perfect, finite", [(171, 1, 0, 1, 2, 1, 1, 10, 1, 30, 31, 32, 1)], [(0, F(4, 4, 4))], [(30, F(FMAX, 0, 1))]),
    ("171 perfect anti, NaN", [(171, 1, 0, 1, 2, 1, 1, 10, 1, 30, 31, 32, 0)], [(0, F(-4, 4, 4))], [(30, F(INF, 0, -1))]),
    ("171 no r slot", [(171, 1, 0, 1, 2, 1, 1, 10, 1, 30, 31, -1, 0)], [(0, F(4, 4, 4))], [(30, F(INF, 0))]),
    ("171 dof 0", [(171, 1, 0, 1, 2, 1, 1, 2, 1, 30, 31, 32, 0)], [(0, F(1, 4, 4))], [(30, F(0, 1, 0.25))]),
]


@pytest.mark.parametrize("records,inputs,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_blocked_edge_cases(records, inputs, expected, worker_counts):
    assert_table_case(records, inputs, expected)


def test_class_label_rules_and_weightless_class():
    # Rows: labels 2.9 (class 2), -0.7 (class 0), NaN, K = 3, -1 (no class); weights 1, 1, 1, 1, 1
    a = np.zeros(96, np.float32)
    a[0:5] = (5, 7, 100, 100, 100)
    a[5:10] = (2.9, -0.7, NAN, 3, -1)
    prog = (Program().op(129, 3, 0, 5, 1, 5, 3, 10, 13, 0, -1)
            .op(130, 3, 10, 13, 1, 3, 1, 20, 23, 26, 29, -1)
            .op(131, 3, 0, 5, 1, 5, 3, 26, 20, 40, 0, -1)
            .op(132, 3, 40, 1, 3, 1, 20, 50))
    prog.run(a)
    assert a[20:23].tolist() == [1, 0, 1] and a[26:29].tolist() == [7, 0, 5] and a[50:53].tolist() == [0, 0, 0]


@pytest.mark.parametrize("weighted", [False, True])
def test_category_histograms_against_add_at(weighted, monkeypatch):
    rng = np.random.default_rng(5)
    N, C, K, E, R = 3000, 3, 4, 6, 700
    ncat = np.array([6, 4, 8], np.float32)  # column 2 has codes 6 and 7 without a cell
    X = np.stack([rng.integers(-1, int(m) + 1, N) for m in ncat], 1).astype(np.float32)
    X[::50, 0] = NAN
    X[1::50, 1] = 2.9
    labels = rng.integers(-1, K + 1, N).astype(np.float32)
    w = rng.uniform(0, 3, N).astype(np.float32)
    nb = -(-N // R)
    xo, lo, wo, co = 0, N * C, N * C + N, N * C + 2 * N
    ho = co + C
    fo = ho + nb * C * K * E
    wb = wo if weighted else -1
    prog = (Program().op(133, nb * C, xo, N, C, lo, K, co, E, wb, ho, R)
            .op(134, C * K * E, ho, nb, C, K, co, E, wb, fo))
    a = run_arena(monkeypatch, fo + C * K * E + 8, [(xo, X), (lo, labels), (wo, w), (co, ncat)], prog)
    got = a[fo:fo + C * K * E].reshape(C, K, E)
    for c in range(C):
        with np.errstate(invalid="ignore"):
            e = np.trunc(np.nan_to_num(X[:, c], nan=-1)).astype(np.int64)
        k = np.trunc(labels).astype(np.int64)
        ok = (e >= 0) & (e < min(int(ncat[c]), E)) & (k >= 0) & (k < K)
        want = np.zeros((K, E))
        np.add.at(want, (k[ok], e[ok]), w[ok].astype(np.float64) if weighted else 1.0)
        lim = min(int(ncat[c]), E)
        if weighted:
            np.testing.assert_allclose(got[c][:, :lim], want[:, :lim], rtol=1e-5)
        else:
            assert got[c][:, :lim].tolist() == want[:, :lim].tolist()
        assert (got[c][:, lim:] == 0).all()  # cells past the column's categories keep the zero fill
    assert (a[fo + C * K * E:] == 0).all()


def test_histogram_fold_without_blocks():
    a = np.full(32, 7.0, np.float32)
    a[0] = 1  # one category in the only column
    Program().op(134, 2, 10, 0, 1, 1, 0, 2, -1, 20).run(a)
    assert a[20] == 0 and a[21] == 7


def test_csr_rows_to_dense(monkeypatch):
    C = 5
    starts = np.array([0, 3, 3, 6, 5, 8], np.int32)  # row 1 empty; row 3 starts past row 4's start
    cols = np.array([0, 2, 0, -1, 4, 5, 1, 1], np.int32)
    vals = F(1, 2, 3, 4, 5, 6, 7, SUB)
    rows = len(starts) - 1
    so, co, vo, do = 0, 8, 16, 24
    a = run_arena(monkeypatch, do + rows * C, [(so, starts.view(np.float32)), (co, cols.view(np.float32)), (vo, vals)],
                  Program().op(164, rows, so, co, vo, C, do))
    want = np.zeros((rows, C), np.float32)
    for r in range(rows):
        for k in range(starts[r], starts[r + 1]):
            if 0 <= cols[k] < C:
                want[r, cols[k]] += vals[k]
    assert a[do:].reshape(rows, C).tolist() == want.tolist()
    assert a[do:do + C].tolist() == [4, 0, 2, 0, 0]


def blocked_f_tests(X, labels, y, K, counts, means, centre=True):
    """Ops 166, 167 and 168..171 over X: (program, offsets, arena size)."""
    N, d = X.shape
    nb = -(-N // B)
    o, end = {}, 0
    for name, size in [("X", N * d), ("lab", N), ("y", N), ("cnt", K), ("mean", K * d), ("wp", nb * d), ("F", d),
                       ("p", d), ("sx", nb * d), ("sy", nb), ("mx", d), ("my", 1), ("xy", nb * d), ("xx", nb * d),
                       ("yy", nb), ("RF", d), ("Rp", d), ("r", d)]:
        o[name], end = end, end + size
    prog = (Program().op(166, nb * d, o["X"], N, d, o["lab"], o["mean"], o["wp"])
            .op(167, d, o["wp"], N, d, nb, K, o["cnt"], o["mean"], o["F"], o["p"])
            .op(168, nb * d, o["X"], N, d, o["y"], o["sx"], o["sy"])
            .op(169, d, o["sx"], o["sy"], nb, d, N, o["mx"], o["my"])
            .op(170, nb * d, o["X"], N, d, o["y"], o["mx"] if centre else -1, o["my"], o["xy"], o["xx"], o["yy"])
            .op(171, d, o["xy"], o["xx"], o["yy"], nb, d, N, int(centre), o["RF"], o["Rp"], o["r"], 0))
    inputs = [(o["X"], X), (o["lab"], labels), (o["y"], y), (o["cnt"], counts), (o["mean"], means)]
    return prog, o, end, inputs


@pytest.mark.parametrize("N,centre", [(5000, True), (5000, False), (24, True), (24, False)])
def test_blocked_f_tests_against_float64(N, centre, monkeypatch):
    rng = np.random.default_rng(N + centre)
    d, K = 5, 3
    g = rng.integers(0, K, N)
    X = (rng.standard_normal((N, d)) + np.array([0, 0.05, 0.2, 0.5, 1.0]) * g[:, None]).astype(np.float32)
    y = (X @ np.array([0, 0.02, 0.1, 0.3, -1]) + rng.standard_normal(N)).astype(np.float32)
    labels = g.astype(np.float32)
    labels[7] = NAN  # skipped by op 166: it reads no class mean
    labels[8] = -2.0
    keep = class_codes(labels, K) >= 0
    cnt = np.bincount(g[keep], minlength=K).astype(np.float32)
    means = np.stack([np.bincount(g[keep], X[keep, j].astype(np.float64), K) for j in range(d)], 1) / cnt[:, None]
    prog, o, end, inputs = blocked_f_tests(X, labels, y, K, cnt, means.astype(np.float32), centre)
    a = run_arena(monkeypatch, end, inputs, prog)
    X64, y64 = X.astype(np.float64), y.astype(np.float64)
    m32 = means.astype(np.float32).astype(np.float64)
    ptol = 1e-5 if N < 100 else 1e-3  # float32 z = d2 / (d2 + d1·F) and log-gamma lose digits for large d2
    for j in range(d):
        ssb = (cnt * (m32[:, j] - (cnt * m32[:, j]).sum() / N) ** 2).sum()
        ssw = ((X64[keep, j] - m32[g[keep], j]) ** 2).sum()
        Fa = ssb / (K - 1) / (ssw / (N - K))
        np.testing.assert_allclose(a[o["F"] + j], Fa, rtol=1e-4)
        np.testing.assert_allclose(a[o["p"] + j], f_sf(K - 1, N - K, float(a[o["F"] + j])), atol=ptol)
        x = X64[:, j]
        xc, yc = (x - x.mean(), y64 - y64.mean()) if centre else (x, y64)
        r = (xc * yc).sum() / np.sqrt((xc * xc).sum() * (yc * yc).sum())
        dof = N - 2 if centre else N - 1
        np.testing.assert_allclose(a[o["r"] + j], r, rtol=1e-4, atol=1e-6)
        np.testing.assert_allclose(a[o["RF"] + j], r * r / (1 - r * r) * dof, rtol=1e-4, atol=1e-6)
        np.testing.assert_allclose(a[o["Rp"] + j], f_sf(1, dof, float(a[o["RF"] + j])), atol=ptol)


def test_blocked_f_tests_equal_per_column_units(monkeypatch):
    """On one block the blocked chains give the per-column units' F statistics."""
    rng = np.random.default_rng(3)
    N, d, K = 1500, 4, 3
    X = rng.standard_normal((N, d)).astype(np.float32)
    y = (X[:, 0] + rng.standard_normal(N)).astype(np.float32)
    g = rng.integers(0, K, N)
    cnt = np.bincount(g, minlength=K).astype(np.float32)
    means = (np.stack([np.bincount(g, X[:, j].astype(np.float64), K) for j in range(d)], 1) / cnt[:, None]).astype(np.float32)
    prog, o, end, inputs = blocked_f_tests(X, g.astype(np.float32), y, K, cnt, means)
    prog.op(63, d, o["X"], N, d, o["lab"], K, o["cnt"], o["mean"], end, end + d)
    prog.op(64, d, o["X"], N, d, o["y"], 1, end + 2 * d, end + 3 * d, end + 4 * d, 0)
    a = run_arena(monkeypatch, end + 5 * d, inputs, prog)
    assert a[o["F"]:o["F"] + 2 * d].tobytes() == a[end:end + 2 * d].tobytes()
    assert a[o["RF"]:o["RF"] + 3 * d].tobytes() == a[end + 2 * d:end + 5 * d].tobytes()


def test_feature_selection_program(monkeypatch):
    """Every score op once in one program: variance spread, ANOVA, regression, chi-squared,
    and mutual information (continuous, class and discrete targets)."""
    rng = np.random.default_rng(12)
    N, d, K = 400, 3, 3
    g = rng.integers(0, K, N)
    X = (rng.poisson(2, (N, d)) + np.array([0, 1, 3]) * g[:, None]).astype(np.float32)
    y = (X[:, 2] + rng.standard_normal(N)).astype(np.float32)
    o, end = {}, 0
    for name, size in [("X", N * d), ("lab", N), ("y", N), ("st", 6 * d), ("var", d), ("cnt", K), ("mean", K * d),
                       ("sum", K * d), ("F", 2 * d), ("R", 3 * d), ("chi", 2 * d), ("sc", d), ("amp", d),
                       ("v", N * d), ("tie", N * d), ("t68", N * d), ("t69", N * d), ("t94", N * d), ("cnts", d * K),
                       ("mi", 3 * d), ("mx", d), ("ws", d * (K * K + 2 * K)), ("dd", d), ("codes", N * d)]:
        o[name], end = end, end + size
    prog = (Program().op(1, d, o["X"], N, d, o["st"]).op(62, d, o["st"], d, o["var"], 1)
            .op(16, K * d, o["X"], N, d, o["lab"], K, o["cnt"], o["mean"], -1, o["sum"])
            .op(63, d, o["X"], N, d, o["lab"], K, o["cnt"], o["mean"], o["F"], o["F"] + d)
            .op(64, d, o["X"], N, d, o["y"], 1, o["R"], o["R"] + d, o["R"] + 2 * d, 1)
            .op(65, d, o["sum"], K, d, o["cnt"], N, o["chi"], o["chi"] + d)
            .op(66, d, o["X"], N, d, o["st"], o["sc"], o["amp"])
            .op(67, N * d, o["X"], 0, d, o["sc"], o["amp"], 3, o["v"], o["tie"] + 1)
            .op(68, 0, o["v"], N, d, o["y"], 3, o["t68"], o["tie"] + 1, 0)
            .op(69, 0, o["v"], N, d, o["lab"], o["cnt"], 3, o["t69"], o["tie"] + 1)
            .op(94, 0, o["y"], N, d, o["codes"], o["cnts"], K, 3, o["t94"], 0)
            .op(70, d, o["t68"], N, d, 0, 3, 0, o["mi"])
            .op(70, d, o["t69"], N, d, 3, 0, 0, o["mi"] + d, o["cnt"], K)
            .op(70, d, o["t94"], N, d, 2, 0, 0, o["mi"] + 2 * d, o["cnts"], K)
            .op(95, d, o["codes"], N, d, o["lab"], K, o["mx"], o["ws"], K * K + 2 * K, o["dd"]))
    Xc = np.minimum(X, K - 1)  # codes of the discrete ops
    cnts = np.stack([np.bincount(Xc[:, j].astype(int), minlength=K) for j in range(d)]).astype(np.float32)
    inputs = [(o["X"], X), (o["lab"], g.astype(np.float32)), (o["y"], y), (o["cnts"], cnts),
              (o["mx"], np.full(d, K, np.float32)), (o["codes"], Xc)]
    a = run_arena(monkeypatch, end, inputs, prog)
    X64 = X.astype(np.float64)
    np.testing.assert_allclose(a[o["var"]:o["var"] + d], np.minimum(X64.var(0), np.ptp(X64, 0)), rtol=1e-5)
    F_, p_ = a[o["F"]:o["F"] + d], a[o["F"] + d:o["F"] + 2 * d]
    assert (np.diff(F_) > 0).all() and p_[2] < 1e-6  # the class shift grows from column 0 to 2
    r = a[o["R"] + 2 * d:o["R"] + 3 * d]
    np.testing.assert_allclose(r, [np.corrcoef(X64[:, j], y)[0, 1] for j in range(d)], rtol=1e-4, atol=1e-6)
    chi = a[o["chi"]:o["chi"] + d]
    assert (chi >= 0).all() and chi[2] > chi[0]
    mi = a[o["mi"]:o["mi"] + 3 * d].reshape(3, d)
    assert (mi >= 0).all() and mi[0, 2] > mi[0, 0] and mi[1, 2] > mi[1, 0]
    dd = a[o["dd"]:o["dd"] + d]
    assert (dd >= 0).all() and dd[2] > dd[0]
