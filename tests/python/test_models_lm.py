"""deruzo_models: exact column sums and the linear-model finishing helpers, the Gram-matrix
linear fit with its float-float fallback, and the reproducible row transforms."""
import math
import struct
from fractions import Fraction

import numpy as np
import pytest

import child_bits
import deruzo_models as dm
from knn_reference import THREADS, bits, flush, sqrt32, threads  # noqa: F401 (fixture)
from testutil import refusal

F = np.float32
NULL32 = "deruzo: null float32 buffer address"
NULL64 = "deruzo: null float64 buffer address"
BOOL_TEXT = "estimators host: integers expected, not booleans"


def b64(x):
    return struct.unpack("<Q", struct.pack("<d", float(x)))[0]


def col_sums(X):
    rows, cols = X.shape
    out = np.full(cols, 7.0)
    assert dm.lm_col_sums(X.ctypes.data, out.ctypes.data, [rows, cols]) == 0
    return out


# ---- exact column sums -------------------------------------------------------------------


@pytest.mark.parametrize("column,want", [
    ([2.0 ** -149], 1.401298464324817e-45),
    ([3.4028234663852886e38] * 4, 1.3611293865541154e39),
    ([1.0, 2.0 ** -60], 1.0),
    ([1.0, 2.0 ** -53], 1.0),
    ([1.0, 2.0 ** -53, 2.0 ** -60], 1.0 + 2.0 ** -52),
    ([-0.0, -0.0], 0.0),
    ([np.inf, 1.0], np.inf),
    ([-np.inf, 1.0], -np.inf),
    ([np.inf, -np.inf], np.nan),
    ([np.nan, np.inf], np.nan),
    ([1e30, 3.0, -1e30], 3.0),
])
def test_column_sum_examples(column, want):
    got = col_sums(np.array(column, F)[:, None])[0]
    if np.isnan(want):
        assert b64(got) == 0x7FF8000000000000
    else:
        assert b64(got) == b64(want)


@pytest.mark.parametrize("rows,cols", [(1, 1), (37, 5), (70_000, 16)])
def test_column_sums_equal_fsum_for_every_worker_count(threads, rows, cols):
    rng = np.random.default_rng(rows)
    X = (rng.standard_normal((rows, cols)) * 10.0 ** rng.integers(-30, 30, (rows, cols))).astype(F)
    X[::7, 0] = F(1e-42)
    want = [b64(math.fsum(X[:, j].astype(float))) for j in range(cols)]
    for t in THREADS:
        threads(t)
        assert [b64(v) for v in col_sums(X)] == want


def test_col_sums_pair_and_refusals():
    X = np.arange(12, dtype=F).reshape(4, 3)
    y = np.array([1.5, 2.5, -1.0, 0.25], F)
    xs, ys = np.full(3, 7.0), np.full(1, 7.0)
    assert dm.lm_col_sums_pair(X.ctypes.data, y.ctypes.data, xs.ctypes.data, ys.ctypes.data, [4, 3]) == 0
    assert xs.tolist() == [18.0, 22.0, 26.0] and ys.tolist() == [3.25]
    xs[:] = 7
    ys[:] = 7
    for params, want in [([4, 0], "col_sums: rows and cols must be positive"),
                         ([4], "lm_col_sums_pair: params must contain rows, cols")]:
        assert refusal(dm.lm_col_sums_pair, X.ctypes.data, y.ctypes.data, xs.ctypes.data, ys.ctypes.data,
                       params) == want
    # a null target buffer is refused before the feature sums are written
    assert refusal(dm.lm_col_sums_pair, X.ctypes.data, 0, xs.ctypes.data, ys.ctypes.data, [4, 3]) == NULL32
    assert refusal(dm.lm_col_sums_pair, X.ctypes.data, y.ctypes.data, xs.ctypes.data, 0, [4, 3]) == NULL64
    assert np.all(xs == 7) and np.all(ys == 7)
    out = np.full(3, 7.0)
    assert refusal(dm.lm_col_sums, X.ctypes.data, out.ctypes.data, [0, 3]) == "col_sums: rows and cols must be positive"
    assert refusal(dm.lm_col_sums, 0, out.ctypes.data, [4, 3]) == NULL32
    assert refusal(dm.lm_col_sums, X.ctypes.data, 0, [4, 3]) == NULL64
    assert refusal(dm.lm_col_sums, X.ctypes.data, out.ctypes.data, [2 ** 62, 4]) == (
        "lm_col_sums: size product overflows int64")
    assert dm.lm_col_sums(X.ctypes.data, out.ctypes.data, [True, 3.9]) == 0  # plain int(): one row of 3
    assert out.tolist() == [0.0, 1.0, 2.0]


# ---- intercept, means, centring, row scaling --------------------------------------------


def intercept(coef, mean, y_mean):
    c, m = np.array(coef, F), np.array(mean, F)
    return dm.lm_intercept(c.ctypes.data, m.ctypes.data, [len(c)], y_mean)


def test_intercept_is_exactly_summed():
    assert intercept([1, 1, 1], [2.0 ** 60, 1, -(2.0 ** 60)], 5.0) == 4.0
    rng = np.random.default_rng(2)
    c = (rng.standard_normal(200) * 10.0 ** rng.integers(-20, 20, 200)).astype(F)
    m = (rng.standard_normal(200) * 10.0 ** rng.integers(-20, 20, 200)).astype(F)
    want = 0.75 - math.fsum(float(a) * float(b) for a, b in zip(c, m))
    assert b64(intercept(c, m, 0.75)) == b64(want)


def test_intercept_special_values():
    assert math.isnan(intercept([np.nan, 1e30, -1e30], [1.0, np.inf, np.inf], 1.0))  # NaN wins
    assert math.isnan(intercept([0.0], [np.inf], 1.0))  # 0 * inf
    assert intercept([1.0], [np.inf], 1.0) == -np.inf
    assert refusal(intercept, [1.0, -1.0], [np.inf, np.inf], 1.0) == "-inf + inf in fsum"
    assert dm.lm_intercept(0, 0, [0], 2.5) == 2.5
    assert refusal(dm.lm_intercept, 0, 1, [1], 2.5) == NULL32
    assert refusal(dm.lm_intercept, 1, 1, [1, 2], 2.5) == "lm_intercept: params must contain cols"


def test_means_finish():
    s = np.array([3.0, -1.0, 1e-320], np.float64)
    m64, m32 = np.full(3, 7.0), np.full(3, 7.0, F)
    assert dm.lm_means_finish(s.ctypes.data, m64.ctypes.data, m32.ctypes.data, [3, 4, 0], 0.0) == 0
    assert m64.tolist() == [0.75, -0.25, 1e-320 / 4] and m32.tolist() == [0.75, -0.25, 0.0]
    dm.lm_means_finish(s.ctypes.data, m64.ctypes.data, m32.ctypes.data, [3, 4, 1], 3.0)
    assert b64(m64[0]) == b64((3.0 / 4) * 4 / 3.0)
    assert dm.lm_means_finish(0, 0, 0, [0, 4, 0], 1.0) == 0
    assert refusal(dm.lm_means_finish, s.ctypes.data, m64.ctypes.data, 0, [3, 4, 0], 1.0) == NULL32
    assert refusal(dm.lm_means_finish, 0, m64.ctypes.data, 0, [3, 4, 0], 1.0) == NULL64
    assert refusal(dm.lm_means_finish, 0, 0, 0, [3, 4], 1.0) == "lm_means_finish: params must contain cols, rows, weighted"


@pytest.mark.parametrize("in_place", [False, True])
def test_center_and_scale_rows(threads, in_place):
    rng = np.random.default_rng(4)
    for rows in (5, 80_000):
        X = rng.standard_normal((rows, 16)).astype(F)
        X[0, :3] = [1e-40, -2e-39, 5.0]
        mean = rng.standard_normal(16).astype(F)
        mean[2] = F(5.0 + 1e-6)
        s = rng.standard_normal(rows).astype(F)
        s[0] = F(1e-39)
        want_c = flush(flush(X) - flush(mean)[None, :])
        want_s = flush(flush(X) * flush(s)[:, None])
        for t in THREADS:
            threads(t)
            for fn, v, want in ((dm.lm_center, mean, want_c), (dm.lm_scale_rows, s, want_s)):
                src = X.copy()
                out = src if in_place else np.full_like(X, 7.0)
                assert fn(src.ctypes.data, v.ctypes.data, out.ctypes.data, [rows, 16]) == 0
                assert np.array_equal(bits(out), bits(want))


@pytest.mark.parametrize("fn,name", [(dm.lm_center, "lm_center"), (dm.lm_scale_rows, "lm_scale_rows")])
def test_center_and_scale_refusals(fn, name):
    x = np.ones(4, F)
    out = np.full(4, 7.0, F)
    a = x.ctypes.data
    assert fn(0, 0, 0, [0, 4]) == 0  # nothing to touch
    assert refusal(fn, a, a, out.ctypes.data, [2]) == f"{name}: params must contain rows, cols"
    assert refusal(fn, a, a, out.ctypes.data, [-2, -2]) == f"{name}: rows and cols must not be negative, got -2 x -2"
    assert refusal(fn, 0, a, out.ctypes.data, [2, 2]) == NULL32
    assert refusal(fn, a, 0, out.ctypes.data, [2, 2]) == NULL32
    assert refusal(fn, a, a, 0, [2, 2]) == NULL32
    assert refusal(fn, a, a, out.ctypes.data, [2 ** 62, 4]) == f"{name}: size product overflows int64"
    assert np.all(out == 7.0)


# ---- outputs laid over the means, the row factors and the rows ----------------------------

# 2^21 elements, above the size from which the rows split over tasks; the vector laid
# 1021 rows into the output.
PR, PC, AT = 2048, 1024, 1021


def placed_operands():
    rng = np.random.default_rng(21)
    return (rng.standard_normal((PR, PC)).astype(F), rng.standard_normal(PC).astype(F),
            rng.standard_normal(PR).astype(F))


def placed_block(vector):
    """An output block with `vector` laid AT rows in; (the block, the vector's view)."""
    out = np.full((PR, PC), 7.0, F)
    view = out.reshape(-1)[AT * PC:AT * PC + vector.size]
    view[:] = vector
    return out, view


def center_mean_in_out():
    X, mean, _ = placed_operands()
    out, m = placed_block(mean)
    assert dm.lm_center(X.ctypes.data, m.ctypes.data, out.ctypes.data, [PR, PC]) == 0
    return out.tobytes()


def scale_factors_in_out():
    X, _, s = placed_operands()
    out, v = placed_block(s)
    assert dm.lm_scale_rows(X.ctypes.data, v.ctypes.data, out.ctypes.data, [PR, PC]) == 0
    return out.tobytes()


def center_over_rows():
    X, mean, _ = placed_operands()
    assert dm.lm_center(X.ctypes.data, mean.ctypes.data, X.ctypes.data, [PR, PC]) == 0
    return X.tobytes()


def scale_over_rows():
    X, _, s = placed_operands()
    assert dm.lm_scale_rows(X.ctypes.data, s.ctypes.data, X.ctypes.data, [PR, PC]) == 0
    return X.tobytes()


def center_in_order():
    """lm_center's element order with the mean in the output's row AT: that row reads each
    mean before writing over it, the rows after it subtract the row written there."""
    X, mean, _ = placed_operands()
    out = flush(flush(X) - flush(mean)[None, :])
    out[AT + 1:] = flush(flush(X[AT + 1:]) - flush(out[AT])[None, :])
    return out.tobytes()


def scale_in_order():
    """lm_scale_rows's element order with the factors in rows AT and AT + 1: factor r is
    read at every element of row r, from wherever the rows before have left it."""
    X, _, s = placed_operands()
    mul = lambda x, f: flush(flush(x) * flush(f))  # noqa: E731
    out = np.full((PR, PC), 7.0, F)
    out[:AT] = mul(X[:AT], s[:AT, None])
    row = mul(X[AT], s[AT])
    row[AT + 1:] = mul(X[AT, AT + 1:], row[AT])   # factor AT sits at column AT of this row
    out[AT] = row
    out[AT + 1] = mul(X[AT + 1], out[AT, AT + 1])
    now = out[AT:AT + 2].reshape(-1)               # factor r at element r
    out[AT + 2:] = mul(X[AT + 2:], now[AT + 2:, None])
    return out.tobytes()


def digest(data):
    import hashlib
    return hashlib.sha256(data).hexdigest()[:24]


@pytest.mark.parametrize("case,order", [("center_mean_in_out", center_in_order),
                                        ("scale_factors_in_out", scale_in_order)])
def test_output_over_the_means_or_factors_runs_in_element_order(case, order):
    """Every row reads the means (or its factor): an output over them runs in the one order,
    at every worker count."""
    runs = child_bits.runs(__name__, case)
    assert {r.digest for r in runs.values()} == {digest(order())}, runs
    assert all(r.scopes == 1 for r in runs.values()), runs


@pytest.mark.parametrize("case,fn,vector", [("center_over_rows", dm.lm_center, 1),
                                            ("scale_over_rows", dm.lm_scale_rows, 2)])
def test_output_exactly_over_the_rows_keeps_its_workers(case, fn, vector):
    X, *vectors = placed_operands()
    apart = np.zeros_like(X)
    assert fn(X.ctypes.data, vectors[vector - 1].ctypes.data, apart.ctypes.data, [PR, PC]) == 0
    runs = child_bits.runs(__name__, case)
    assert {r.digest for r in runs.values()} == {digest(apart.tobytes())}, runs
    assert all(r.scopes == 0 for r in runs.values()), runs
    assert runs["1"].tasks == 0 and runs[None].tasks > 1, runs


# ---- Gram-matrix linear fit --------------------------------------------------------------


def gram_fit(X, y, alpha, center=1, coef=None):
    n, d = X.shape
    coef = np.full(d, 7.0, F) if coef is None else coef
    xm, ym = np.full(d, 7.0, F), np.full(1, 7.0)
    status = dm.linear_gram_fit(X.ctypes.data, y.ctypes.data, coef.ctypes.data, xm.ctypes.data, ym.ctypes.data,
                                [n, d, alpha, center])
    return status, coef, xm, ym


def normal_equations(X, y, alpha, center=True):
    X6, y6 = X.astype(float), y.astype(float)
    if center:
        X6, y6 = X6 - X6.mean(0), y6 - y6.mean()
    return np.linalg.solve(X6.T @ X6 + alpha * np.eye(X.shape[1]), X6.T @ y6)


@pytest.mark.parametrize("alpha,center", [(0.0, 1), (1e-3, 1), (10.0, 1), (0.0, 0)])
def test_gram_fit_agrees_with_float64(alpha, center):
    rng = np.random.default_rng(5)
    X = (rng.standard_normal((3000, 6)) + 3.0).astype(F)
    y = (X @ rng.standard_normal(6) + 2.0 + 0.1 * rng.standard_normal(3000)).astype(F)
    status, coef, xm, ym = gram_fit(X, y, alpha, center)
    assert status == 0
    want = normal_equations(X, y, alpha, bool(center))
    assert np.abs(coef - want).max() < 2e-4 * max(1.0, np.abs(want).max())
    if center:
        assert xm.tolist() == [float(F(math.fsum(X[:, j].astype(float)) / 3000)) for j in range(6)]
        assert ym[0] == math.fsum(y.astype(float)) / 3000
        b = dm.lm_intercept(coef.ctypes.data, xm.ctypes.data, [6], float(ym[0]))
        want_b = y.astype(float).mean() - X.astype(float).mean(0) @ want
        assert abs(b - want_b) < 1e-3
    else:
        assert np.all(xm == 7.0) and ym[0] == 7.0


def test_constant_feature():
    rng = np.random.default_rng(6)
    X = rng.standard_normal((200, 3)).astype(F)
    X[:, 1] = 2.5
    y = rng.standard_normal(200).astype(F)
    status, coef, xm, ym = gram_fit(X, y, 0.0)
    assert status == 1 and np.all(coef == 7.0)
    assert xm[1] == 2.5 and ym[0] != 7.0  # the means are written whatever the status
    status, coef, _, _ = gram_fit(X, y, 0.5)
    assert status == 0 and coef[1] == 0.0


def test_nearly_collinear_pair_takes_the_float_float_path(threads):
    rng = np.random.default_rng(7)
    n = 4000
    a = rng.standard_normal(n)
    X = np.column_stack([a, a + 1e-3 * rng.standard_normal(n), rng.standard_normal(n)]).astype(F)
    y = (X.astype(float) @ [1.0, 2.0, -1.0] + 0.01 * rng.standard_normal(n)).astype(F)
    alpha = 1e-4
    want = normal_equations(X, y, alpha)
    runs = []
    for t in THREADS:
        threads(t)
        status, coef, _, _ = gram_fit(X, y, alpha)
        assert status == 0
        runs.append(bits(coef).tolist())
    assert runs[0] == runs[1] == runs[2]
    # far better than a float32 solve of this system (condition number about 1e7)
    assert np.abs(np.array(runs[0], np.uint32).view(F) - want).max() < 1e-3


# Below eight features (cells one by one), one leaf group, and leaf groups with a short last one.
@pytest.mark.parametrize("n,d", [(5000, 20), (900, 7), (40000, 24)])
def test_gram_fit_bits_for_every_worker_count(threads, n, d):
    rng = np.random.default_rng(8)
    X = rng.standard_normal((n, d)).astype(F)
    y = rng.standard_normal(n).astype(F)
    runs = []
    for t in THREADS:
        threads(t)
        status, coef, xm, ym = gram_fit(X, y, 0.1)
        runs.append((status, bits(coef).tolist(), bits(xm).tolist(), b64(ym[0])))
    assert runs[0] == runs[1] == runs[2]


def test_gram_fit_refusals_and_the_single_feature_ridge():
    X = np.ones((4, 4), F)
    out = np.full(4, 7.0, F)
    o64 = np.full(2, 7.0)
    a = X.ctypes.data

    def call(params, x=a, coef=None, xm=None, ym=None):
        return dm.linear_gram_fit(x, a, coef or out.ctypes.data, xm or out.ctypes.data, ym or o64.ctypes.data, params)

    assert call([4, 1, 0.5, 1]) == 1 and np.all(out == 7.0)
    assert refusal(call, [4, 1, 0.5]) == "linear_gram_fit: params must contain n_rows, n_features, alpha, center"
    assert refusal(dm.linear_gram_fit, a, a, 0, 1, 1, ["x", 1, 0.5, 1]) == NULL32
    assert refusal(dm.linear_gram_fit, a, a, 1, 0, 1, ["x", 1, 0.5, 1]) == NULL32
    assert refusal(dm.linear_gram_fit, a, a, 1, 1, 0, ["x", 1, 0.5, 1]) == NULL64
    assert refusal(call, [0, 1, 0.5, 1]) == "estimators host: n_rows must be at least 1, got 0"
    assert refusal(call, [True, 1, 0.5, 1]) == BOOL_TEXT
    assert refusal(call, [4, 2, -1.0, 1]) == "linear_gram_fit: alpha must be non-negative"
    assert refusal(lambda: call([4, 2, 0.5, 1], x=0)) == NULL32
    assert refusal(call, [2 ** 62, 4, 0.5, 1]) == "linear_gram_fit: size product overflows int64"
    assert np.all(out == 7.0) and np.all(o64 == 7.0)
    # alpha 1e-50 rounds to float32 zero: a single feature is fitted
    y = np.arange(4, dtype=F)
    X2 = np.arange(4, dtype=F)[:, None] * F(2)
    status, coef, _, _ = gram_fit(X2, y, 1e-50)
    assert status == 0 and coef[0] == 0.5


# ---- reproducible row transforms ---------------------------------------------------------


def rows(mode, x, n, k, out_dtype, out_count, extra=()):
    out = np.full(out_count, 7, out_dtype)
    assert dm.py2dizu_rows(mode, x.ctypes.data, out.ctypes.data, [n, k, *extra]) == n
    return out


def test_log_f64():
    x = np.array([1.0, 0.0, -0.0, -1.0, np.nan, np.inf, 2.5, 5e-324, 1e300])
    out = rows(1, x, len(x), 1, np.float64, len(x))
    assert [b64(v) for v in out[:6]] == [0, b64(-np.inf), b64(-np.inf), 0x7FF8000000000000, 0x7FF8000000000000,
                                         b64(np.inf)]
    want = np.log(x[6:])
    assert np.all(np.abs(out[6:] - want) <= np.spacing(np.abs(want)))


def compensated(terms):
    s = 0.0 + terms[0]
    c = 0.0
    for v in terms[1:]:
        t = s + v
        if not (math.isnan(s) or math.isnan(v)) and abs(s) >= abs(v):
            c += (s - t) + v
        else:
            c += (v - t) + s
        s = t
    if c != 0 and math.isfinite(c):
        s += c
    return s


def test_row_normalize():
    x = np.array([[1, 3, 0], [0, 0, 0], [-1, 1, 0], [np.nan, 1, 2], [1e-30, 2e-30, 3.0], [0.1, 0.2, 0.3]], F)
    out = rows(2, x, 6, 3, F, 18).reshape(6, 3)
    assert out[0].tolist() == [0.25, 0.75, 0.0]
    for i in (1, 2, 3):
        assert out[i].tolist() == [F(1 / 3)] * 3
    for i in (4, 5):
        s = compensated([float(v) for v in x[i]])
        assert out[i].tolist() == [F(float(v) / s) for v in x[i]]
    one = rows(2, np.array([0.25, np.float32(np.nan)], F), 2, 1, F, 4)
    assert one[:2].tolist() == [0.75, 0.25] and bits(one[3]) == bits(np.float32(np.nan))


def test_softmax_rows():
    z = np.array([0.0, 40.0, -40.0, 3.5, np.nan], F)
    out = rows(3, z, 5, 1, F, 10).reshape(5, 2)
    assert out[0].tolist() == [0.5, 0.5] and out[1].tolist() == [0.0, 1.0]
    e = math.exp(-40.0)
    assert out[2].tolist() == [F(1 - e / (1 + e)), F(e / (1 + e))]
    p = 1 / (1 + math.exp(-3.5))
    assert np.abs(out[3].astype(float) - [1 - p, p]).max() <= 2 ** -24
    assert np.isnan(out[4]).all()
    x = np.array([[0, 0, 0, 0], [1.5, -2.0, 0.25, 3.0]], F)
    out = rows(3, x, 2, 4, F, 8).reshape(2, 4)
    assert out[0].tolist() == [0.25] * 4
    e = np.exp(x[1].astype(float) - 3.0)
    assert np.abs(out[1] - e / compensated(list(e))).max() <= 2 ** -24


def test_huber_and_sqrt():
    t = np.array([1.0, 2.0, 0.0, np.nan, -3.0], F)
    p = np.array([0.0, 0.5, 0.0, 0.0, 0.0], F)
    mask = rows(4, t, 5, 1, np.uint8, 5, (p.ctypes.data, 1.0))
    assert mask.tolist() == [0, 1, 0, 0, 1]
    assert rows(4, t, 5, 1, np.uint8, 5, (p.ctypes.data, float("nan"))).tolist() == [0] * 5
    assert rows(4, t, 5, 1, np.uint8, 5, (p.ctypes.data, -1.0)).tolist() == [1, 1, 1, 0, 1]
    assert rows(4, t[2:3], 1, 1, np.uint8, 1, (p.ctypes.data, -0.0)).tolist() == [0]
    x = np.array([4.0, 2.0, -4.0, 1e-40, -0.0, 2.0 ** -100, np.float32(np.nan)], F)
    out = rows(5, x, 7, 1, F, 7)
    assert bits(out).tolist() == [bits(F(2.0)), 0x3FB504F3, 0x7FC00000, 0, 0, bits(F(2.0 ** -50)), bits(x[6])]


def test_py2dizu_rows_refusals_in_order():
    x = np.ones(4, F)
    a = x.ctypes.data
    msg_params = "py2dizu_rows: params must contain n, k (and, for HUBER_OUT, the pred address and thr)"
    assert refusal(dm.py2dizu_rows, 0, a, a, [1, 1]) == "py2dizu_rows: unknown mode"
    assert refusal(dm.py2dizu_rows, 6, a, a, "not read") == "py2dizu_rows: unknown mode"
    assert refusal(dm.py2dizu_rows, 4, a, a, [1, 1]) == msg_params
    assert refusal(dm.py2dizu_rows, 2, a, a, [1, 1, a, 1.0]) == msg_params
    assert refusal(dm.py2dizu_rows, 2, a, a, [0, 0]) == "py2dizu_rows: n >= 0 and k >= 1 required"
    assert refusal(dm.py2dizu_rows, 2, a, a, [-1, 1]) == "py2dizu_rows: n >= 0 and k >= 1 required"
    assert refusal(dm.py2dizu_rows, 2, 0, a, [1, 1]) == "py2dizu_rows: null buffer"
    assert refusal(dm.py2dizu_rows, 4, a, a, [1, 1, 0, 1.0]) == "py2dizu_rows: null buffer"
    assert dm.py2dizu_rows(2, 0, 0, [0, 1]) == 0
    assert dm.py2dizu_rows(True, a, a, ["1", 2.7]) == 1  # int(): mode 1, n 1, k 2
