"""deruzo_linmodels: registration, probes, best alpha, decisions and the fit call's checks."""
import math

import numpy as np
import pytest

import deruzo_linmodels as lm
from linmodels_ref import addr, fit, ridge_fwork
from testutil import refusal

TABLE = ["x_linear_host_numeric_mode", "x_linear_host_vendor", "x_linear_host_column", "x_linear_host_sabotage",
         "x_linear_fit", "x_linear_best_alpha", "x_linear_glm_ydom", "x_linear_class_prep",
         "x_linear_spearman_sign", "x_linear_decision", "x_linear_decision_codes", "x_linear_numeric_mode",
         "x_linear_vendor", "py2dizu_rows", "py2dizu_linear_flags"]
NULL = "x_linear: null float32 buffer address"
DIMS = "x_linear: positive dimensions required"


def test_registered_in_table_order():
    names = [k for k, v in vars(lm).items() if callable(v)]
    assert names == TABLE


@pytest.mark.parametrize("name, value", [
    ("x_linear_host_numeric_mode", 1), ("x_linear_host_vendor", "cpu"), ("x_linear_host_column", "cpu"),
    ("x_linear_host_sabotage", False), ("x_linear_glm_ydom", 1), ("x_linear_numeric_mode", 1),
    ("x_linear_vendor", "cpu"), ("py2dizu_linear_flags", 3)])
def test_probes(name, value):
    got = getattr(lm, name)()
    assert got == value and type(got) is type(value)
    assert refusal(getattr(lm, name), 1) == \
        "TypeError: <dizu function>() takes 0 positional arguments but 1 were given"


def test_arity_of_calls():
    assert refusal(lm.x_linear_fit, 1, 2) == "TypeError: <dizu function>() missing 5 required positional arguments"
    assert refusal(lm.x_linear_best_alpha, 1, 2, 3) == \
        "TypeError: <dizu function>() takes 2 positional arguments but 3 were given"


@pytest.mark.parametrize("scores, want", [
    ([0.5, 0.7, 0.7], 1), ([math.nan, 0.2], 1), ([math.nan, math.nan], -1), ([-math.inf, math.nan], 0),
    ([3.0, 1.0, 3.5, -2.0], 2)])
def test_best_alpha(scores, want):
    s = np.array(scores, np.float32)
    assert lm.x_linear_best_alpha(addr(s), len(s)) == want


def test_best_alpha_edges():
    assert lm.x_linear_best_alpha(0, 0) == -1
    assert lm.x_linear_best_alpha(0, -5) == -1
    assert refusal(lm.x_linear_best_alpha, 0, 1) == NULL
    assert "int" in refusal(lm.x_linear_best_alpha, 0, "x")


# ---- decisions ------------------------------------------------------------------------

def logistic(s):
    return 1.0 / (1.0 + np.exp(-s))


@pytest.mark.parametrize("link, want", [(0, 2.0), (5, 2.0), (2, logistic(2.0)), (1, math.exp(2.0))])
def test_decision_example(link, want):
    X = np.array([[1, 2]], np.float32)
    coef = np.array([0.5, 0.25, 1.0], np.float32)
    out = np.zeros(1, np.float32)
    assert lm.x_linear_decision(addr(X), addr(coef), [1, 2, 1, link], addr(out)) == 1
    np.testing.assert_allclose(out[0], want, rtol=3e-7)  # within an ulp of the exact value


@pytest.mark.parametrize("intercept, link, want", [
    (100.0, 2, 1.0), (-100.0, 2, 0.0), (math.nan, 2, math.nan), (89.0, 1, math.inf), (-88.0, 1, 0.0)])
def test_decision_link_limits(intercept, link, want):
    X = np.zeros((1, 0), np.float32)
    coef = np.array([intercept], np.float32)
    out = np.zeros(1, np.float32)
    lm.x_linear_decision(addr(X), addr(coef), [1, 0, 1, link], addr(out))
    np.testing.assert_equal(out[0], np.float32(want))


@pytest.mark.parametrize("link", [0, 1, 2])
def test_decision_vs_numpy(link):
    rng = np.random.default_rng(3)
    n, d, k = 57, 9, 3
    X = rng.standard_normal((n, d)).astype(np.float32)
    coef = (0.3 * rng.standard_normal((k, d + 1))).astype(np.float32)
    out = np.zeros((n, k), np.float32)
    assert lm.x_linear_decision(addr(X), addr(coef), [n, d, k, link], addr(out)) == n * k
    s = X.astype(np.float64) @ coef[:, :d].T.astype(np.float64) + coef[:, d]
    want = {0: s, 1: np.exp(s), 2: logistic(s)}[link]
    np.testing.assert_allclose(out, want, rtol=2e-6, atol=1e-6)
    codes = np.full(n, -9, np.int32)
    assert lm.x_linear_decision_codes(addr(X), addr(coef), [n, d, k, link, 0, -1, 1], addr(codes)) == n
    np.testing.assert_array_equal(codes, np.argmax(out, axis=1))


@pytest.mark.parametrize("k, z, scores, want", [
    (1, 0, [0.0], [7]), (1, 1, [0.0], [-3]), (1, 0, [-0.0], [7]), (1, 0, [math.nan], [-3]), (1, 1, [0.5], [7]),
    (1, 0, [-0.5], [-3]), (3, 0, [1, 3, 3], [1]), (3, 0, [math.nan, 5, 7], [0]), (3, 0, [2, math.nan, 7], [2])])
def test_decision_codes_tables(k, z, scores, want):
    X = np.zeros((1, 0), np.float32)
    coef = np.array(scores, np.float32)  # d = 0: each output's intercept is its score
    codes = np.zeros(1, np.int32)
    lm.x_linear_decision_codes(addr(X), addr(coef), [1, 0, k, 0, z, -3, 7], addr(codes))
    assert codes.tolist() == want


def test_decision_refusals():
    X = np.zeros((2, 2), np.float32)
    c = np.zeros(3, np.float32)
    o = np.zeros(2, np.float32)
    codes = np.zeros(2, np.int32)
    for dims in ([2, 2, 0, 0], [-1, 2, 1, 0], [2, -1, 1, 0]):
        assert refusal(lm.x_linear_decision, addr(X), addr(c), dims, addr(o)) == DIMS
        assert refusal(lm.x_linear_decision_codes, addr(X), addr(c), dims + [0, 0, 1], addr(codes)) == DIMS
    assert refusal(lm.x_linear_decision, 0, addr(c), [2, 2, 1, 0], addr(o)) == NULL
    assert refusal(lm.x_linear_decision, addr(X), 0, [2, 2, 1, 0], addr(o)) == NULL
    assert refusal(lm.x_linear_decision, addr(X), addr(c), [2, 2, 1, 0], 0) == NULL
    assert refusal(lm.x_linear_decision_codes, addr(X), addr(c), [2, 2, 1, 0, 0, 0, 1], 0) == \
        "x_linear: null int32 buffer address"
    assert refusal(lm.x_linear_decision, addr(X), addr(c), [2**40, 2**40, 1, 0], addr(o)) == \
        "x_linear: size product overflows int64"
    # dims are read in full before any address.
    assert "index" in refusal(lm.x_linear_decision, 0, 0, [2, 2, 1], 0)
    assert lm.x_linear_decision(0 + addr(X), addr(c), [0, 2, 1, 0], addr(o)) == 0


# ---- the fit call ---------------------------------------------------------------------

def ridge_case(n=100, d=2, m=3):
    rng = np.random.default_rng(1)
    X = rng.standard_normal((n, d)).astype(np.float32)
    y = rng.standard_normal(n).astype(np.float32)
    return X, y, [1, 1, m, 0], [0.1, 1.0, 10.0][:max(m, 1)]


def test_fit_refusal_order_and_out_untouched():
    X, y, ip, fp = ridge_case()
    out = np.full(9, 7.0, np.float32)
    fw = ridge_fwork(100, 2, 1, 3)

    def call(kind=8, Xa=addr(X), ya=addr(y), sizes=None, ipl=ip, fpl=fp, oa=addr(out)):
        sizes = sizes or [100, 2, 200, 100, 9, fw, 0, 4, 3]
        return refusal(lm.x_linear_fit, kind, Xa, ya, sizes, ipl, fpl, oa)

    # Dimensions come before the kind is even converted.
    for bad in ([0, 2, 200, 100, 9, fw, 0, 4, 3], [100, -1, 200, 100, 9, fw, 0, 4, 3], [100, 2, 200, 100, 0, fw, 0, 4, 3]):
        assert call(kind="not an int", sizes=bad) == DIMS
    assert call(sizes=[100, 2, 200, 100, 8, fw, 0, 4, 3]) == (
        "x_linear: kind 8 needs ip >= 4, fp >= 3, y >= 100, out >= 9, float work >= 217 and int work >= 0; "
        "got ip 4, fp 3, y 100, out 8, float work 217, int work 0 at n = 100, d = 2")
    # The contract comes before the addresses, the addresses in order X, y, out, then data.
    assert call(sizes=[100, 2, 200, 100, 8, fw, 0, 4, 3], Xa=0).startswith("x_linear: kind 8 needs")
    assert call(Xa=0, ya=0) == NULL
    assert call(ya=0) == NULL
    assert call(oa=0) == NULL
    Xn, yn = X.copy(), y.copy()
    Xn[50, 1] = np.inf
    yn[3] = np.nan
    assert call(Xa=addr(Xn), ya=addr(yn)) == "deruzo: X contains NaN or infinity"
    assert call(ya=addr(yn)) == "deruzo: y contains NaN or infinity"
    # Only the first n_X values of X are checked.
    assert call(Xa=addr(Xn), sizes=[100, 2, 100, 100, 9, fw, 0, 4, 3], ya=addr(yn)) == "deruzo: y contains NaN or infinity"
    assert "could not convert" in call(fpl=["x", 1, 2]) or "must be real number" in call(fpl=["x", 1, 2])
    assert "index out of range" in call(ipl=[1, 1])
    np.testing.assert_array_equal(out, 7.0)


@pytest.mark.parametrize("kind, ip, msg", [
    (8, [0, 1, 2, 0], "x_linear: kind 8: ip[0] (targets) must be >= 1, got 0"),
    (8, [1, 1, -1, 0], "x_linear: kind 8: ip[2] (penalties) must be >= 0, got -1"),
    (13, [-1, 1, 2], "x_linear: kind 13: ip[0] (folds) must be >= 0, got -1"),
    (13, [2, 1, -3], "x_linear: kind 13: ip[2] (penalties) must be >= 0, got -3"),
    (8, [1, 1, 2**31 - 1, 0], "x_linear: kind 8 needs ip >= 4, fp >= 2147483647"),
    (13, [1, 1], "x_linear: kind 13 needs ip >= 3"),
])
def test_fit_count_rules(kind, ip, msg):
    X, y, _, fp = ridge_case()
    out = np.full(9, 7.0, np.float32)
    assert refusal(lm.x_linear_fit, kind, addr(X), addr(y), [100, 2, 200, 100, 9, 10**6, 0, len(ip), 3], ip, fp,
                   addr(out)).startswith(msg)
    np.testing.assert_array_equal(out, 7.0)


@pytest.mark.parametrize("kind, sizes, ip", [
    (13, [100, 2**32, 200, 100, 9, 0, 0, 3, 3], [1, 1, 3]),
    # Declared X or y lengths whose bytes pass int64: refused before their finiteness scan.
    (8, [100, 2, 2**62 + 1, 100, 9, 217, 0, 4, 3], [1, 1, 3, 0]),
    (8, [100, 2, 200, 2**62, 9, 217, 0, 4, 3], [1, 1, 3, 0]),
])
def test_fit_size_products_overflow(kind, sizes, ip):
    X, y, _, fp = ridge_case()
    out = np.full(9, 7.0, np.float32)
    assert refusal(lm.x_linear_fit, kind, addr(X), addr(y), sizes, ip, fp,
                   addr(out)) == "x_linear: size product overflows int64"
    np.testing.assert_array_equal(out, 7.0)


@pytest.mark.parametrize("kind", [0, 14, -1, 111])
def test_fit_unbuilt_kinds_zero_fill(kind):
    X, y, ip, fp = ridge_case()
    out = np.full(5, 7.0, np.float32)
    r, out = fit(kind, X, y, ip, fp, 5, out=out)
    assert r == 5
    np.testing.assert_array_equal(out, 0.0)


def test_fit_isotonic_size_check():
    X = np.zeros(100, np.float32)
    y = np.zeros(100, np.float32)
    out = np.zeros(203, np.float32)
    assert refusal(lm.x_linear_fit, 11, addr(X), addr(y), [100, 1, 100, 100, 202, 600, 300, 4, 2], [1, 0, 0, 0],
                   [0, 0], addr(out)) == (
        "x_linear isotonic: need ip >= 4 flags, y >= n, out >= 3 + 2n, float work >= 6n and int work >= 3n; "
        "got ip 4, y 100, out 202, float work 600, int work 300 at n = 100")


def test_fit_ip_items_wrap_to_32_bits():
    X, y, _, fp = ridge_case()
    want = fit(8, X, y, [1, 1, 3, 0], fp, 9, ridge_fwork(100, 2, 1, 3))[1]
    got = fit(8, X, y, [2**32 + 1, 1, 3, 2**33], fp, 9, ridge_fwork(100, 2, 1, 3))[1]
    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))


def test_fit_oversized_work_lengths_cost_nothing():
    X, y, ip, fp = ridge_case()
    want = fit(8, X, y, ip, fp, 9, ridge_fwork(100, 2, 1, 3))[1]
    got = fit(8, X, y, ip, fp, 9, 2**50, 2**50)[1]
    np.testing.assert_array_equal(got, want)
    assert fit(0, X, y, ip, fp, 3, 2**60, 2**60)[0] == 3


# Counts whose buffers could not be sized are refused before anything is read, allocated or
# written.
_SMALL = np.zeros(64, np.float32)
_CODES = np.zeros(64, np.int32)
_WEIGHTS = np.full(64, 7.0, np.float32)


@pytest.mark.parametrize("n", [2 ** 61 + 1, 2 ** 62, 2 ** 63 - 1])
@pytest.mark.parametrize("name, args", [
    ("x_linear_best_alpha", lambda n: (addr(_SMALL), n)),
    ("x_linear_spearman_sign", lambda n: (addr(_SMALL), addr(_SMALL), n)),
    ("x_linear_class_prep", lambda n: (addr(_CODES), addr(_SMALL), addr(_WEIGHTS), [n, 3, 1, 1], addr(_WEIGHTS))),
    ("x_linear_class_prep", lambda n: (addr(_CODES), addr(_SMALL), addr(_WEIGHTS), [30, n, 1, 1], addr(_WEIGHTS))),
])
def test_counts_past_any_buffer(name, args, n):
    assert refusal(getattr(lm, name), *args(n)) == "x_linear: size product overflows int64"
    assert np.all(_WEIGHTS == 7.0)


# Rows in blocks of 2048: three blocks and a part, as many values as features.
OVER_N, OVER_D = 6200, 4


def decision_over_rows():
    """x_linear_decision with its values laid exactly over the rows of X."""
    rng = np.random.default_rng(12)
    X = rng.standard_normal((OVER_N, OVER_D)).astype(np.float32)
    coef = (0.3 * rng.standard_normal((OVER_D, OVER_D + 1))).astype(np.float32)
    assert lm.x_linear_decision(addr(X), addr(coef), [OVER_N, OVER_D, OVER_D, 0], addr(X)) == OVER_N * OVER_D
    return X.tobytes()


def test_decision_exactly_over_its_rows_keeps_its_workers():
    """Each row's values come from that row alone (read as its earlier values left it): the
    same bits at every worker count, with no one-worker scope and the rows split over tasks."""
    import child_bits
    rng = np.random.default_rng(12)
    X = rng.standard_normal((OVER_N, OVER_D)).astype(np.float32)
    coef = (0.3 * rng.standard_normal((OVER_D, OVER_D + 1))).astype(np.float32)
    for r in range(3):   # the first rows, one call each: the row's own order
        assert lm.x_linear_decision(addr(X[r]), addr(coef), [1, OVER_D, OVER_D, 0], addr(X[r])) == OVER_D
    runs = child_bits.runs(__name__, "decision_over_rows")
    assert len({r.digest for r in runs.values()}) == 1, runs
    assert all(r.scopes == 0 for r in runs.values()) and runs[None].tasks > 1, runs
    got = np.frombuffer(decision_over_rows(), np.float32).reshape(OVER_N, OVER_D)
    assert got[:3].tobytes() == X[:3].tobytes()
