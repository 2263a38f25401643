"""deruzo_featurize power transform: the element maps and inverse against float64 closed
forms, and the lambda search by every form (one host op per column, the per-evaluation
chain with and without stored log terms, multi-point batches in both layouts, the blocked
chain) to one lambda, bit for bit, and near the float64 optimum."""
import math
import warnings

import numpy as np
import pytest

from featurize_ref import Program
from testutil import results_per_worker_count, worker_counts  # noqa: F401 (fixture)

NAN = float("nan")
INF = float("inf")
QNAN = 0x7FC00000
BOXCOX, YJ = 1, 2
NAN_PAYLOAD = np.array([0xFFC12345], np.uint32).view(np.float32)[0]


def F(*v):
    return np.array(v, np.float32)


def bits(a):
    return np.asarray(a, np.float32).view(np.uint32)


# ------------------------------------------------------------------------------ maps

def power64(x, lam, method):
    x = float(x)
    if method == BOXCOX:
        return math.log(x) if lam == 0 else (x ** lam - 1) / lam
    if x >= 0:
        return math.log1p(x) if lam == 0 else ((1 + x) ** lam - 1) / lam
    return -math.log1p(-x) if lam == 2 else -((1 - x) ** (2 - lam) - 1) / (2 - lam)


def run_maps(X, lams, method, mean=None, scale=None):
    N, d = X.shape
    lo, mo, so, yo, zo = X.size, X.size + d, X.size + 2 * d, X.size + 3 * d, 2 * X.size + 3 * d
    arena = np.zeros(3 * X.size + 3 * d, np.float32)
    arena[:X.size] = X.ravel()
    arena[lo:lo + d] = lams
    std = mean is not None
    if std:
        arena[mo:mo + d] = mean
        arena[so:so + d] = scale
    p5 = mo if std else -1
    Program().op(45, X.size, 0, 0, d, lo, method, p5, so, yo).op(75, X.size, yo, 0, d, lo, method, p5, so, zo) \
        .run(arena)
    return arena[yo:yo + X.size].reshape(N, d), arena[zo:zo + X.size].reshape(N, d)


@pytest.mark.parametrize("method", [BOXCOX, YJ])
def test_maps_against_float64_and_round_trip(method, worker_counts):
    rng = np.random.default_rng(method)
    lams = F(-2.5, -0.7, 0.0, 0.3, 1.0, 1.9, 2.0, 3.1)
    N, d = 400, lams.size
    if method == BOXCOX:
        X = rng.uniform(0.2, 6.0, (N, d)).astype(np.float32)
    else:
        X = rng.uniform(-4.0, 4.0, (N, d)).astype(np.float32)
    X[7, 3] = np.nan
    X[9, 1] = NAN_PAYLOAD
    Y, Z = run_maps(X, lams, method)
    for r in range(N):
        for j in range(d):
            x = X[r, j]
            if np.isnan(x):
                assert bits(Y[r, j]) == bits(x) and bits(Z[r, j]) == bits(x)
                continue
            want = power64(x, float(lams[j]), method)
            if abs(want) > 1e-2:  # away from cancellation near x = 0 or x = 1
                assert abs(Y[r, j] - want) <= 1e-5 * abs(want), (x, lams[j])
            assert abs(Z[r, j] - x) <= 1e-5 * max(1.0, abs(x)), (x, lams[j], Y[r, j])


def test_standardised_round_trip():
    rng = np.random.default_rng(5)
    X = rng.uniform(-3, 3, (300, 3)).astype(np.float32)
    Y, Z = run_maps(X, F(0.5, 1.0, 1.5), YJ, mean=F(0.1, -0.2, 0.3), scale=F(1.5, 0.7, 2.0))
    plain, _ = run_maps(X, F(0.5, 1.0, 1.5), YJ)
    np.testing.assert_allclose(Y, (plain - F(0.1, -0.2, 0.3)) / F(1.5, 0.7, 2.0), rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(Z, X, rtol=1e-5, atol=1e-5)


def one_map(op, x, lam, method, mean=-1):
    arena = np.zeros(16, np.float32)
    arena[0] = x
    arena[1] = lam
    arena[2], arena[3] = 0.5, 2.0
    Program().op(op, 1, 0, 0, 1, 1, method, mean, 3, 8).run(arena)
    return arena[8]


MAP_CASES = [
    # (op, x, lambda, method, expected)
    (45, 0.0, 0.5, BOXCOX, -2.0),
    (45, 0.0, 0.0, BOXCOX, -INF),
    (45, 0.0, -1.0, BOXCOX, -INF),
    (45, -1.0, 0.5, BOXCOX, NAN),
    (45, 1e-40, 0.5, BOXCOX, -2.0),
    (45, 0.0, 0.7, YJ, 0.0),
    (45, 1e-40, 3.0, YJ, 0.0),
    (45, -1e-40, 3.0, YJ, 0.0),
    (45, 2.0, 1.0, YJ, 2.0),
    (45, -2.0, 1.0, YJ, -2.0),
    (75, 3.0, 0.0, YJ, None),   # exp(3) - 1
    (75, -3.0, 2.0, YJ, None),  # 1 - exp(3)
    (75, -3.0, 0.5, BOXCOX, QNAN),  # 1 + λz < 0
]


@pytest.mark.parametrize("op,x,lam,method,want", MAP_CASES)
def test_map_special_values(op, x, lam, method, want):
    got = one_map(op, x, lam, method)
    if want is None:
        ref = math.expm1(x) if lam == 0 else -math.expm1(-x)
        assert abs(got - ref) <= 1e-6 * abs(ref)
    elif want == QNAN:
        assert bits(got) == QNAN
    elif isinstance(want, float) and math.isnan(want):
        assert np.isnan(got)
    else:
        assert got == np.float32(want) and np.signbit(got) == np.signbit(np.float32(want))


def test_yeo_johnson_minus_two_uses_log1p_and_nan_bits_survive():
    got = one_map(45, -3.0, 2.0, YJ)
    assert abs(got - (-math.log1p(3.0))) < 1e-6
    for op in (45, 75):
        assert bits(one_map(op, NAN_PAYLOAD, 0.5, YJ, mean=2)) == bits(NAN_PAYLOAD)


@pytest.mark.parametrize("x,flag,want", [
    (NAN_PAYLOAD, 1.0, NAN_PAYLOAD), (NAN_PAYLOAD, 0.0, NAN_PAYLOAD), (1.0, -0.0, 5.0),
    (1.0, 0.0, 5.0), (1.0, NAN, QNAN), (1.0, 1.0, QNAN),
])
def test_gate_columns(x, flag, want):
    arena = np.zeros(16, np.float32)
    arena[0], arena[4], arena[8] = x, 5.0, flag
    Program().op(103, 1, 0, 1, 4, 8, 12).run(arena)
    want_bits = want if isinstance(want, int) else int(bits(want))
    assert int(bits(arena[12])) == want_bits
    # a column count of 0 reads column 0's flag for every element
    arena[:3] = (1.0, 2.0, 3.0)
    arena[4:7] = (7.0, 8.0, 9.0)
    arena[8] = 0.0
    Program().op(103, 3, 0, 0, 4, 8, 12).run(arena)
    assert arena[12:15].tolist() == [7.0, 8.0, 9.0]


# ------------------------------------------------------------------------ the search

def column_variances(X):
    with warnings.catch_warnings():  # an all-NaN column has no variance: NaN
        warnings.simplefilter("ignore", RuntimeWarning)
        return np.nanvar(X.astype(np.float64), axis=0).astype(np.float32)


class Fit:
    """Arena layout of one fit of an N × d matrix and the programs of every form."""

    def __init__(self, X, var=None):
        self.X = np.asarray(X, np.float32)
        N, d = self.X.shape
        self.N, self.d = N, d
        self.nb = -(-N // 2048)
        sizes = [("x", N * d), ("st", 5 * d), ("f", d), ("t", d), ("s", 10 * d), ("g", N * d), ("y", N * d * 63),
                 ("pt", d * 63), ("nl", d * 63), ("sp", self.nb * d), ("cp", self.nb * d), ("lp", self.nb * d),
                 ("mo", d), ("co", d), ("qp", self.nb * d)]
        off = 0
        self.o = {}
        for name, size in sizes:
            self.o[name] = off
            off += size
        self.size = off
        self.var = column_variances(self.X) if var is None else var

    def arena(self):
        a = np.zeros(self.size, np.float32)
        a[:self.X.size] = self.X.ravel()
        st = self.o["st"]
        a[st + 2 * self.d:st + 3 * self.d] = self.var
        a[self.o["f"]:self.o["f"] + self.d] = -99.0
        return a

    def init(self, p, test):
        o, d = self.o, self.d
        p.op(104, d, 0 if test else 1, o["st"], d, o["f"], o["s"], o["t"])

    def host(self, method44):
        p = Program().op(44, self.d, 0, self.N, self.d, method44, self.o["st"], self.o["f"])
        return p

    def chain(self, method, test, stored_logs):
        o, N, d = self.o, self.N, self.d
        p = Program()
        self.init(p, test)
        if stored_logs:
            p.op(109, N * d, 0, N, d, method, o["g"])
        for e in range(50):
            p.op(105, N * d, 0, N, d, method, o["t"], o["y"], o["g"] + 1 if stored_logs else 0)
            p.op(106, d, 0, N, d, method, o["y"], e, o["s"], o["t"], o["f"])
        return p

    def batches(self, method, test, layout):
        o, N, d = self.o, self.N, self.d
        p = Program()
        self.init(p, test)
        p.op(109, N * d, 0, N, d, method, o["g"])

        def batch(K, e0, L, first):
            p.op(110, d, o["s"], o["t"], o["pt"], K, e0)
            p.op(111, N * K * d, 0, N, d, method, o["pt"], K, o["y"], o["g"], layout)
            p.op(112, d * K, 0, N, d, method, o["y"], K, o["s"], o["pt"], o["nl"], int(first), layout)
            p.op(113, d, o["s"], o["t"], K, o["nl"], e0, L, o["f"])

        batch(2, 0, 2, True)
        for e0 in range(2, 49, 6):
            batch(63, e0, 6, False)
        return p

    def blocked(self, method, test):
        o, N, d, nb = self.o, self.N, self.d, self.nb
        p = Program()
        self.init(p, test)
        for e in range(50):
            first = int(e == 0)
            p.op(105, N * d, 0, N, d, method, o["t"], o["y"], 0)
            p.op(172, nb * d, 0, N, d, method, o["y"], 1, o["s"], o["sp"], o["cp"], o["lp"], 0, first, 0)
            p.op(173, d, o["sp"], o["cp"], o["lp"], nb, d, 1, o["s"], o["mo"], o["co"], first)
            p.op(174, nb * d, o["y"], N, d, 1, o["s"], o["mo"], o["co"], o["qp"], 0, 0)
            p.op(176, d, 0, 0, d, 0, 0, e, o["s"], o["t"], o["f"], o["qp"], nb, o["co"])
        return p

    def run(self, program):
        a = self.arena()
        program.run(a)
        return a[self.o["f"]:self.o["f"] + self.d].copy()


def forms(fit, method, test):
    """Every form of the search for one method; the host form's method code carries the test."""
    m44 = (0 if test else YJ) if method == YJ else BOXCOX
    out = {
        "host": fit.host(m44),
        "chain": fit.chain(method, test, False),
        "chain with stored logs": fit.chain(method, test, True),
        "batches, rows innermost": fit.batches(method, test, 0),
        "batches, trials innermost": fit.batches(method, test, 1),
    }
    if fit.N <= 2048:
        out["blocked"] = fit.blocked(method, test)
    return out


def search_columns(N, rng):
    X = np.stack([rng.lognormal(0.3, 0.8, N), rng.exponential(1.5, N) + 0.1, rng.standard_normal(N) * 2 + 0.5,
                  np.full(N, 2.5), np.full(N, np.nan), rng.uniform(0.5, 9.0, N)], axis=1).astype(np.float32)
    X[rng.random(N) < 0.05, 0] = np.nan
    X[::11, 5] = np.nan
    return X


@pytest.mark.parametrize("method,test,N", [(YJ, True, 1007), (BOXCOX, False, 1007), (YJ, False, 2048), (YJ, True, 33)])
def test_every_form_reaches_one_lambda(method, test, N, worker_counts):
    rng = np.random.default_rng(N + method)
    X = search_columns(N, rng)
    if method == YJ:
        X[:, 2] -= 1.0  # negative values too
    var = column_variances(X)
    var[4] = np.nan  # the all-NaN column: a NaN variance does not settle it
    fit = Fit(X, var)
    results = {name: fit.run(prog) for name, prog in forms(fit, method, test).items()}
    ref = results["host"]
    for name, lam in results.items():
        assert bits(lam).tolist() == bits(ref).tolist(), name
    if test:
        assert ref[3] == 1.0  # the constant column is settled
    assert ref[4] == -8.0  # no value: every likelihood 0, every step left


def nll64(x, lam, method):
    """float64 NLL; on one-signed data the variance is taken from the powers themselves,
    scaled, so that it does not round to 0 for large |λ| (x^λ - 1 = -1 in float64)."""
    x = x[~np.isnan(x)].astype(np.float64)
    lam_j = lam  # the λ of the Jacobian term
    if method == BOXCOX:
        L, A = np.log(x), np.log(x).sum()
    elif (x >= 0).all():
        L, A = np.log1p(x), np.log1p(x).sum()
    elif (x < 0).all():  # y = -((1 - x)^(2-λ) - 1)/(2 - λ): the variance of a power of 2 - λ
        L, A = np.log1p(-x), -np.log1p(-x).sum()
        lam = 2 - lam
    else:
        pos = x >= 0
        y = np.empty_like(x)
        y[pos] = np.log1p(x[pos]) if lam == 0 else ((1 + x[pos]) ** lam - 1) / lam
        y[~pos] = -np.log1p(-x[~pos]) if lam == 2 else -((1 - x[~pos]) ** (2 - lam) - 1) / (2 - lam)
        A = (np.sign(x) * np.log1p(np.abs(x))).sum()
        with np.errstate(divide="ignore"):
            return 0.5 * x.size * np.log(y.var()) - (lam - 1) * A
    if lam == 0:
        log_var = np.log(L.var())
    else:
        M = L.max() if lam > 0 else L.min()
        t = np.exp(lam * (L - M))
        log_var = np.log(t.var()) + 2 * lam * M - 2 * np.log(abs(lam))
    return 0.5 * x.size * log_var - (lam_j - 1) * A


def optimum64(x, method):
    grid = np.linspace(-8, 8, 1601)
    vals = [nll64(x, g, method) for g in grid]
    k = int(np.nanargmin(vals))
    lo, hi = grid[max(k - 1, 0)], grid[min(k + 1, len(grid) - 1)]
    g = (math.sqrt(5) - 1) / 2
    for _ in range(80):
        c, d = hi - g * (hi - lo), lo + g * (hi - lo)
        if nll64(x, c, method) <= nll64(x, d, method):
            hi = d
        else:
            lo = c
    return 0.5 * (lo + hi)


@pytest.mark.parametrize("method", [BOXCOX, YJ])
def test_forms_near_the_float64_optimum(method):
    rng = np.random.default_rng(21 + method)
    N = 10000
    X = np.stack([rng.lognormal(0.0, 0.6, N), rng.exponential(2.0, N) + 0.05, rng.standard_normal(N) + 6.0],
                 axis=1).astype(np.float32)
    fit = Fit(X)
    progs = forms(fit, method, False)
    progs["blocked"] = fit.blocked(method, False)
    opt = [optimum64(X[:, j], method) for j in range(X.shape[1])]
    for name, prog in progs.items():
        lam = fit.run(prog)
        for j in range(X.shape[1]):
            assert abs(lam[j] - opt[j]) <= 1e-2, (name, j, lam[j], opt[j])
            assert nll64(X[:, j], float(lam[j]), method) - nll64(X[:, j], opt[j], method) <= 1e-5 * N, (name, j)


LARGE_COLUMNS = [
    ("four values", F(300, 400, 500, 1600)),
    ("two values", F(278, 1680)),
    ("178 values", np.clip(np.random.default_rng(178).lognormal(np.log(600), 0.45, 178), 278, 1680)
     .astype(np.float32)),
]


@pytest.mark.parametrize("method", [BOXCOX, YJ])
@pytest.mark.parametrize("name,x", LARGE_COLUMNS, ids=[c[0] for c in LARGE_COLUMNS])
def test_large_positive_values_do_not_run_to_the_bracket_end(method, name, x):
    # Below λ ≈ -3 every mapped value of such a column rounds to one float32 (x^λ - 1 = -1);
    # that zero variance is the worst fit, not the best, or the search runs to -8.
    fit = Fit(x.reshape(-1, 1))
    opt = optimum64(x, method)
    for form, prog in forms(fit, method, False).items():
        lam = fit.run(prog)[0]
        assert abs(lam - opt) <= 1e-2, (form, lam, opt)


def test_nll_table_and_settled_columns(worker_counts):
    rng = np.random.default_rng(3)
    N, d, K = 5000, 3, 4
    X = np.stack([rng.lognormal(0, 0.5, N), rng.uniform(1, 3, N), rng.exponential(1, N) + 0.2], axis=1) \
        .astype(np.float32)
    X[::97, 0] = np.nan
    lams = np.array([[-1.0, 0.0, 0.5, 2.0]] * d, np.float32)
    nb = -(-N // 2048)
    o = {}
    off = 0
    for name, size in [("x", N * d), ("s", 10 * d), ("y", N * d * K), ("lam", d * K), ("sp", nb * d * K),
                       ("cp", nb * d * K), ("lp", nb * d), ("mo", d * K), ("co", d * K), ("qp", nb * d * K),
                       ("nl", d * K), ("st", 5 * d), ("f", d), ("t", d)]:
        o[name] = off
        off += size
    arena = np.zeros(off, np.float32)
    arena[:X.size] = X.ravel()
    arena[o["lam"]:o["lam"] + d * K] = lams.ravel()
    arena[o["st"] + 2 * d:o["st"] + 3 * d] = (1.0, 0.0, 1.0)  # column 1 is settled by op 104
    Y = np.full((d, N, K), np.nan, np.float32)  # trial-innermost layout, filled in the test
    for j in range(d):
        for k in range(K):
            lam = float(lams[j, k])
            xs = X[:, j].astype(np.float64)
            Y[j, :, k] = np.log(xs) if lam == 0 else (xs ** lam - 1) / lam
    arena[o["y"]:o["y"] + Y.size] = Y.ravel()
    p = Program().op(104, d, 0, o["st"], d, o["f"], o["s"], o["t"])
    sentinel = np.float32(-123.0)
    for key in ("sp", "cp", "mo", "co", "qp", "nl"):
        arena[o[key]:o[key] + d * K * (nb if key in ("sp", "cp", "qp") else 1)] = sentinel
    p.op(172, nb * d * K, 0, N, d, BOXCOX, o["y"], K, o["s"], o["sp"], o["cp"], o["lp"], 0, 1, 1)
    p.op(173, d * K, o["sp"], o["cp"], o["lp"], nb, d, K, o["s"], o["mo"], o["co"], 1)
    p.op(174, nb * d * K, o["y"], N, d, K, o["s"], o["mo"], o["co"], o["qp"], 0, 1)
    p.op(175, d * K, o["qp"], nb, d, K, o["s"], o["lam"], o["nl"], o["co"])
    p.op(176, d, 0, 0, d * K, 0, 0, 0, o["s"], o["t"], o["f"], o["qp"], nb, o["co"])
    p.run(arena)
    nll = arena[o["nl"]:o["nl"] + d * K].reshape(d, K)
    for j in (0, 2):
        for k in range(K):
            assert abs(nll[j, k] - nll64(X[:, j], float(lams[j, k]), BOXCOX)) <= 1e-5 * N, (j, k)
    # column 1 is settled: no pass writes its cells
    for key, per in (("sp", nb), ("cp", nb), ("qp", nb)):
        t = arena[o[key]:o[key] + nb * d * K].reshape(nb, d, K)
        assert (t[:, 1, :] == sentinel).all(), key
    for key in ("mo", "co", "nl"):
        assert (arena[o[key]:o[key] + d * K].reshape(d, K)[1] == sentinel).all(), key
    state = arena[o["s"]:o["s"] + 10 * d].reshape(d, 10)
    assert state[1, 7] == 1.0 and arena[o["f"] + 1] == 1.0
    assert state[0, 9].view(np.int32) == int((~np.isnan(X[:, 0])).sum())


def test_init_and_first_steps():
    fit = Fit(np.ones((4, 2), np.float32), var=F(0.0, 1e-40))
    a = fit.arena()
    Program().op(104, 2, 0, fit.o["st"], 2, fit.o["f"], fit.o["s"], fit.o["t"]).run(a)
    s = a[fit.o["s"]:fit.o["s"] + 20].reshape(2, 10)
    assert s[0, :8].tolist() == [-8.0, 8.0, np.float32(-1.8885441), np.float32(1.8885441), 0, 0, 0, 1.0]
    assert bits(s[0, 2]) == bits(F(-1.8885440826416016)) and s[1, 7] == 1.0
    assert a[fit.o["t"]:fit.o["t"] + 2].tolist() == [np.float32(-1.8885441)] * 2
    assert a[fit.o["f"]:fit.o["f"] + 2].tolist() == [1.0, 1.0]


def test_search_bits_do_not_depend_on_workers(monkeypatch):
    rng = np.random.default_rng(44)
    X = search_columns(3000, rng)
    fit = Fit(X)
    progs = [fit.host(YJ), fit.batches(YJ, False, 1), fit.blocked(YJ, False)]

    def run():
        return np.concatenate([fit.run(p) for p in progs]).view(np.uint32)

    results = results_per_worker_count(monkeypatch, run)
    assert all((r == results[0]).all() for r in results[1:])


@pytest.mark.parametrize("log_sum,count,ss,want", [
    (1.0, 3, 0.0, INF),     # zero variance of an unsettled column: the worst fit
    (1.0, 3, 1e-40, INF),   # a subnormal sum of squares is a zero one
    (NAN, 3, 0.0, NAN),     # NaN log terms (Box-Cox of negative values) stay NaN
    (1.0, 0, 0.0, 0.0),     # no value: 0
    (2.0, 4, 4.0, -1.0),    # (4/2)·ln(1) - (1.5 - 1)·2
])
def test_nll_of_one_trial(log_sum, count, ss, want):
    arena = np.zeros(32, np.float32)
    arena[8] = log_sum  # state at 0 (log-term sum in cell 8), not settled
    arena[12] = ss      # the block partial
    arena[13] = 1.5     # the trial lambda
    arena.view(np.int32)[14] = count
    Program().op(175, 1, 12, 1, 1, 1, 0, 13, 15, 14).run(arena)
    got = arena[15]
    if math.isnan(want):
        assert np.isnan(got)
    else:
        assert got == np.float32(want)
