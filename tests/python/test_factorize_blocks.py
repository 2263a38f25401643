"""deruzo_factorize: probes, argument readers, GEMM and the row and column sums."""
import numpy as np
import pytest

import child_bits
import deruzo_factorize as fz
from knn_reference import THREADS, threads  # noqa: F401  (fixture)
from testutil import addr as A, refusal as raises

DIM = "x_decomp: dimension dst of range"
NULL32 = "x_decomp: null float32 buffer address"
BOUND = "x_decomp: gemm exceeds the Int32 index bound"


def gemm(a, b, m, k, n, ta=0, tb=0, c=None):
    c = np.full((m, n), 7.0, np.float32) if c is None else c
    assert fz.x_decomp_gemm(A(a), A(b), A(c), [m, k, n, ta, tb]) == m * n
    return c


def operands(rng, m, k, n, ta, tb, special=False):
    a = rng.standard_normal((k, m) if ta else (m, k)).astype(np.float32)
    b = rng.standard_normal((n, k) if tb else (k, n)).astype(np.float32)
    if special and a.size and b.size:
        a.flat[rng.integers(a.size)] = np.float32(1e-40)   # subnormal: counts as zero
        b.flat[rng.integers(b.size)] = np.float32(-3e-39)
    return a, b


def ref(a, b, ta, tb):
    return (a.T if ta else a).astype(np.float64) @ (b.T if tb else b).astype(np.float64)


@pytest.mark.parametrize("name,value", [
    ("x_decomp_host_numeric_mode", 1), ("x_decomp_host_vendor", "cpu"), ("x_decomp_host_column", "cpu"),
    ("x_decomp_host_sabotage", False), ("x_decomp_idn_flags", 511), ("x_decomp_py2dizu", 1),
    ("x_decomp_numeric_mode", 1), ("x_decomp_vendor", "cpu")])
def test_probes(name, value):
    fn = getattr(fz, name)
    assert fn() == value and type(fn()) is type(value)
    assert raises(fn, 1) == "TypeError: <dizu function>() takes 0 positional arguments but 1 were given"


@pytest.mark.parametrize("fn,arity", [(fz.x_decomp_gemm, 4), (fz.x_decomp_colsum, 3), (fz.x_decomp_rowsum, 3)])
def test_arity_refused_before_reading(fn, arity):
    assert raises(fn, *([None] * (arity + 1))) == (
        f"TypeError: <dizu function>() takes {arity} positional arguments but {arity + 1} were given")
    assert raises(fn, None) == (
        f"TypeError: <dizu function>() missing {arity - 1} required positional arguments")


@pytest.mark.parametrize("shape,message", [
    ((-1, 2), DIM), ((2**31, 2), DIM), ((2, -5), DIM), ((2,), "tuple index out of range"),
    (([1], 2), "int() argument must be a string, a bytes-like object or a real number, not 'list'")])
def test_shape_reader_refusals(shape, message):
    x = np.ones(4, np.float32)
    out = np.full(2, 9.0, np.float32)
    assert raises(fz.x_decomp_colsum, A(x), A(out), shape) == message
    assert (out == 9.0).all()


def test_shape_reader_accepts_int_conversions():
    x = np.arange(36, dtype=np.float32).reshape(3, 12)
    out = np.zeros(12, np.float32)
    assert fz.x_decomp_colsum(A(x), A(out), (3.7, "12")) == 12
    np.testing.assert_array_equal(out, x.sum(0))
    one = np.zeros(1, np.float32)
    assert fz.x_decomp_rowsum(A(x), A(one), (True, 12)) == 1
    assert one[0] == x[0].sum()
    # The largest accepted size reads nothing when the other side is empty.
    assert fz.x_decomp_colsum(A(x), A(out), (2**31 - 1, 0)) == 0
    assert fz.x_decomp_rowsum(A(x), A(out), (0, 2**31 - 1)) == 0


def test_gemm_refusals_write_nothing():
    a = np.ones(4, np.float32)
    c = np.full(4, 5.0, np.float32)
    assert raises(fz.x_decomp_gemm, A(a), A(a), A(c), [46341, 46341, 1, 0, 0]) == BOUND
    assert raises(fz.x_decomp_gemm, A(a), A(a), A(c), [1, 46341, 46341, 0, 0]) == BOUND
    assert raises(fz.x_decomp_gemm, A(a), A(a), A(c), [2**31, 1, 1, 0, 0]) == DIM
    assert raises(fz.x_decomp_gemm, A(a), 0, A(c), [2, 2, 2, 0, 0]) == NULL32
    assert raises(fz.x_decomp_gemm, A(a), A(a), A(c), [2, 2, 2, 0]) == "list index out of range"
    assert raises(fz.x_decomp_colsum, 0, A(c), [2, 2]) == NULL32
    assert (c == 5.0).all()


@pytest.mark.parametrize("m,k,n", [(1, 9, 1), (300, 17, 1), (40, 13, 3), (3, 13, 40), (65, 300, 257),
                                   (70, 4097, 9), (1, 20, 5), (0, 4, 3), (4, 0, 3)])
@pytest.mark.parametrize("ta,tb", [(0, 0), (1, 0), (0, 1), (1, 1)])
def test_gemm_against_float64(m, k, n, ta, tb):
    rng = np.random.default_rng(m * 1000 + k + n)
    a, b = operands(rng, m, k, n, ta, tb, special=True)
    c = gemm(a, b, m, k, n, ta, tb)
    r = ref(np.where(np.abs(a) < 1.2e-38, 0, a), np.where(np.abs(b) < 1.2e-38, 0, b), ta, tb)
    np.testing.assert_allclose(c, r, rtol=1e-4, atol=2e-6 * max(k, 1) ** 0.5 * 4)


def test_gemm_flag_truthiness_and_specials():
    rng = np.random.default_rng(3)
    a, b = operands(rng, 6, 5, 7, 1, 0)
    np.testing.assert_array_equal(gemm(a, b, 6, 5, 7, 2, False), gemm(a, b, 6, 5, 7, True, 0))
    a[0, 0], b[1, 2] = np.inf, np.nan
    c = gemm(a, b, 6, 5, 7, 1, 0)
    assert np.isnan(c[:, 2]).all() and np.isinf(c[0, [0, 1, 3, 4, 5, 6]]).all()
    assert np.isfinite(np.delete(c[1:], 2, axis=1)).all()
    # k = 0: zeros on every path; m = 0 writes nothing.
    z = np.empty(0, np.float32)
    for m, n in [(1, 1), (40, 3), (3, 40)]:
        assert (gemm(z, z, m, 0, n) == 0).all()
    c = np.full((2, 2), 4.0, np.float32)
    assert fz.x_decomp_gemm(A(z), A(z), A(c), [0, 3, 2, 0, 0]) == 0 and (c == 4.0).all()


def test_gemm_subnormal_products_flush():
    # Every product is subnormal: the chain never leaves zero.
    a = np.full((5, 64), 1e-20, np.float32)
    b = np.full((64, 33), -1e-20, np.float32)
    c = gemm(a, b, 5, 64, 33)
    assert (c == 0).all() and np.signbit(c).all()


def test_gemm_transposed_path_gives_direct_bits():
    rng = np.random.default_rng(9)
    a, b = operands(rng, 40, 50, 3, 0, 0)
    c1 = gemm(a, b, 40, 50, 3)                      # transposed product internally
    c2 = gemm(np.ascontiguousarray(a.T), b, 40, 50, 3, 1, 0)
    np.testing.assert_array_equal(c1.view(np.uint32), c2.view(np.uint32))


@pytest.mark.parametrize("rows,cols", [(4096, 3), (4097, 11), (9000, 20), (5, 4097), (1100, 9), (3, 0), (0, 4)])
def test_sums_against_float64(rows, cols):
    rng = np.random.default_rng(rows + cols)
    x = rng.standard_normal((rows, cols)).astype(np.float32)
    cs, rs = np.full(cols, 3.0, np.float32), np.full(rows, 3.0, np.float32)
    assert fz.x_decomp_colsum(A(x), A(cs), (rows, cols)) == cols
    assert fz.x_decomp_rowsum(A(x), A(rs), (rows, cols)) == rows
    np.testing.assert_allclose(cs, x.astype(np.float64).sum(0), rtol=1e-4, atol=1e-4 * max(rows, 1) ** 0.5)
    np.testing.assert_allclose(rs, x.astype(np.float64).sum(1), rtol=1e-4, atol=1e-4 * max(cols, 1) ** 0.5)


def test_sums_specials():
    x = np.array([[-0.0, 1e-40, np.inf], [-0.0, 1e-40, -np.inf], [-0.0, -2e-39, 1.0]], np.float32)
    cs = np.zeros(3, np.float32)
    fz.x_decomp_colsum(A(x), A(cs), (3, 3))
    assert cs[0] == 0 and not np.signbit(cs[0]) and cs[1] == 0 and np.isnan(cs[2])


@pytest.mark.parametrize("case", ["gemm", "gemm_t", "gemm_kblocks", "matvec", "colsum", "rowsum", "rowsum_wide"])
def test_bits_independent_of_workers(case, threads):
    rng = np.random.default_rng(11)

    def run():
        if case == "gemm":
            a, b = operands(np.random.default_rng(1), 257, 300, 513, 0, 1)
            return gemm(a, b, 257, 300, 513, 0, 1)
        if case == "gemm_t":
            a, b = operands(np.random.default_rng(2), 700, 64, 3, 1, 0)
            return gemm(a, b, 700, 64, 3, 1, 0)
        if case == "gemm_kblocks":
            a, b = operands(np.random.default_rng(3), 130, 8193, 20, 0, 0)
            return gemm(a, b, 130, 8193, 20)
        if case == "matvec":
            a, b = operands(np.random.default_rng(4), 1025, 4097, 1, 0, 0)
            return gemm(a, b, 1025, 4097, 1)
        x = np.random.default_rng(5).standard_normal((9000, 5) if case == "colsum" else
                                                     (4100, 7) if case == "rowsum" else (300, 8200)).astype(np.float32)
        out = np.zeros(x.shape[1] if case == "colsum" else x.shape[0], np.float32)
        (fz.x_decomp_colsum if case == "colsum" else fz.x_decomp_rowsum)(A(x), A(out), x.shape)
        return out

    results = []
    for t in THREADS:
        threads(t)
        results.append(run().view(np.uint32).copy())
    for r in results[1:]:
        np.testing.assert_array_equal(results[0], r)


# ---- outputs laid over the operands ------------------------------------------------------

def product_with_operand_in_c(m, k, n, which, at=1021):
    """C (m x n) with operand `which` ("a" or "b") laid `at` floats into it."""
    a, b = operands(np.random.default_rng(31), m, k, n, 0, 0)
    c = np.full(m * n, 7.0, np.float32)
    laid = c[at:at + (a if which == "a" else b).size]
    laid[:] = (a if which == "a" else b).reshape(-1)
    ops = (A(laid), A(b)) if which == "a" else (A(a), A(laid))
    assert fz.x_decomp_gemm(*ops, A(c), [m, k, n, 0, 0]) == m * n
    return c.tobytes()


def matvec_b_in_c():
    return product_with_operand_in_c(4096, 2048, 1, "b")


def gemm_a_in_c():
    return product_with_operand_in_c(257, 300, 513, "a")


def gemm_b_in_c():
    return product_with_operand_in_c(513, 300, 257, "b")


def matvec_apart():
    a, b = operands(np.random.default_rng(31), 4096, 2048, 1, 0, 0)
    return gemm(a, b, 4096, 2048, 1).tobytes()


def test_matvec_with_an_operand_in_c_gives_one_result():
    """Rows stored into C change the operand later rows read: one order, at every worker
    count."""
    runs = child_bits.runs(__name__, "matvec_b_in_c")
    assert len({r.digest for r in runs.values()}) == 1, runs
    assert all(r.scopes == 1 for r in runs.values()), runs


@pytest.mark.parametrize("case,m,k,n", [("gemm_a_in_c", 257, 300, 513), ("gemm_b_in_c", 513, 300, 257)])
def test_engine_with_an_operand_in_c_keeps_its_workers(case, m, k, n):
    """The engine reads A and B whole before its first store to C: an operand inside C gives
    the product of the operands apart, on the worker pool."""
    runs = child_bits.runs(__name__, case)
    assert len({r.digest for r in runs.values()}) == 1, runs
    assert all(r.scopes == 0 for r in runs.values()) and runs[None].tasks > 1, runs
    a, b = operands(np.random.default_rng(31), m, k, n, 0, 0)
    assert globals()[case]() == gemm(a, b, m, k, n).tobytes()


def test_gemm_apart_splits_and_enters_no_scope():
    runs = child_bits.runs(__name__, "matvec_apart")
    assert len({r.digest for r in runs.values()}) == 1, runs
    assert all(r.scopes == 0 for r in runs.values()) and runs[None].tasks > 1, runs


def sqdist(a, b, params):
    m, n = params[0], params[1]
    out = np.full(m * n + 3, 99.0, np.float32)
    assert fz.x_decomp_sqdist(A(a), A(b), A(out), params) == m * n
    assert (out[m * n:] == 99.0).all()
    return out[:m * n].reshape(m, n)


@pytest.mark.parametrize("metric,p,want", [
    (None, None, 25.0), (0, None, 25.0), (1, None, 7.0), (2, None, 4.0), (3, 2.0, 5.0), (3, 1.0, 7.0),
    (7, 2.0, 25.0)])
def test_sqdist_metric_examples(metric, p, want):
    a = np.array([1, -2], np.float32) if metric else np.array([0, 0], np.float32)
    b = np.array([4, 2], np.float32) if metric else np.array([3, 4], np.float32)
    params = [1, 1, 2] + ([] if metric is None else [metric]) + ([] if p is None else [p])
    np.testing.assert_allclose(sqdist(a, b, params)[0, 0], want, rtol=2e-6)


def test_sqdist_special_rows():
    a = np.array([[1, 2], [-1, -2], [2, -1], [0, 0]], np.float32)
    np.testing.assert_array_equal(sqdist(a, a[:1], [4, 1, 2, 4])[:, 0], [0, 2, 1, 1])
    assert sqdist(a[3:], a[3:], [1, 1, 2, 4])[0, 0] == 1.0
    nan_row = np.array([[np.nan, 1.0]], np.float32)
    assert np.isnan(sqdist(nan_row, a[:1], [1, 1, 2, 1])[0, 0])
    assert sqdist(nan_row, a[:1], [1, 1, 2, 2])[0, 0] == 1.0
    assert sqdist(nan_row, a[:1], [1, 1, 2, 3, 1.0])[0, 0] == 1.0
    assert sqdist(a[:1], a[1:2], [1, 1, 2, 3, 0.0])[0, 0] == 1.0
    z = np.empty(0, np.float32)
    assert (sqdist(z, z, [2, 3, 0]) == 0).all() and (sqdist(z, z, [2, 3, 0, 4]) == 1).all()
    assert sqdist(np.array([1e-40], np.float32), np.array([2.0], np.float32), [1, 1, 1])[0, 0] == 4.0


@pytest.mark.parametrize("metric", [0, 1, 2, 3, 4, 5])
def test_sqdist_against_float64(metric, threads):
    rng = np.random.default_rng(metric)
    m, n, d = 5, 17, 9
    a = rng.standard_normal((m, d)).astype(np.float32)
    b = rng.standard_normal((n, d)).astype(np.float32)
    diff = a.astype(np.float64)[:, None, :] - b.astype(np.float64)[None, :, :]
    p = 3.0
    want = {0: (diff ** 2).sum(-1), 1: np.abs(diff).sum(-1), 2: np.abs(diff).max(-1),
            3: (np.abs(diff) ** p).sum(-1) ** (1 / p), 5: (np.abs(diff) ** p).sum(-1),
            4: 1 - (a.astype(np.float64) @ b.T.astype(np.float64))
            / np.outer(np.linalg.norm(a.astype(np.float64), axis=1), np.linalg.norm(b.astype(np.float64), axis=1))}
    runs = []
    for t in THREADS:
        threads(t)
        runs.append(sqdist(a, b, [m, n, d, metric, p]))
        np.testing.assert_allclose(runs[-1], want[metric], rtol=1e-4, atol=1e-5)
    for r in runs[1:]:
        np.testing.assert_array_equal(r.view(np.uint32), runs[0].view(np.uint32))


def test_sqdist_refusals():
    x = np.ones(4, np.float32)
    out = np.full(4, 3.0, np.float32)
    assert raises(fz.x_decomp_sqdist, A(x), A(x), A(out), [65536, 32768, 0]) == \
        "x_decomp: sqdist exceeds the Int32 index bound"
    assert raises(fz.x_decomp_sqdist, A(x), A(x), 0, [1, 1, 1]) == NULL32
    assert raises(fz.x_decomp_sqdist, A(x), A(x), A(out), [1, 1, 1, -1]) == DIM
    assert raises(fz.x_decomp_sqdist, A(x), A(x), A(out), [1, 1, 1, 0, "x"]) == "must be real number, not str"
    assert (out == 3.0).all()


def knn(dist, k, exclude=0):
    rows, cols = dist.shape
    od, oi = np.full(rows * k + 1, 5.0, np.float32), np.full(rows * k + 1, 5.0, np.float32)
    assert fz.x_decomp_knn_select(A(dist), A(od), A(oi), [rows, cols, k, exclude]) == rows
    assert od[-1] == 5.0 and oi[-1] == 5.0
    return od[:-1].reshape(rows, k), oi[:-1].reshape(rows, k)


def test_knn_select_examples():
    d, i = knn(np.array([[3, 1, 2, 1]], np.float32), 2)
    assert d.tolist() == [[1, 1]] and i.tolist() == [[1, 3]]
    d, i = knn(np.array([[3, 1, 2, 1]], np.float32), 5)
    assert d[0, -1] == np.inf and i[0, -1] == -1
    d, i = knn(np.full((2, 3), np.nan, np.float32), 2)
    assert (d == np.inf).all() and (i == -1).all()
    x = np.random.default_rng(0).standard_normal((4, 4)).astype(np.float32)
    d, i = knn(x, 3, exclude=1)
    assert all(r not in i[r] for r in range(4))
    od = np.full(2, 5.0, np.float32)
    assert fz.x_decomp_knn_select(A(x), A(od), A(od), [4, 4, 0, 0]) == 4 and (od == 5.0).all()
    assert raises(fz.x_decomp_knn_select, A(x), A(od), 0, [1, 2**24, 1, 0]) == \
        "x_decomp: knn_select columns exceed float32's exact integers"


@pytest.mark.parametrize("k", [1, 4, 40])
def test_knn_select_against_stable_argsort(k, threads):
    rng = np.random.default_rng(k)
    dist = rng.integers(0, 6, (50, 33)).astype(np.float32)    # many ties
    order = np.argsort(dist, axis=1, kind="stable")[:, :k]
    for t in THREADS:
        threads(t)
        d, i = knn(dist, k)
        kk = min(k, 33)
        np.testing.assert_array_equal(i[:, :kk], order[:, :kk])
        np.testing.assert_array_equal(d[:, :kk], np.take_along_axis(dist, order[:, :kk], 1))


@pytest.mark.parametrize("x,per_column,want", [
    ([[2, -3, 3]], 0, [-1]), ([[0, -0.0]], 0, [1]), ([[np.nan, np.nan]], 0, [1]),
    ([[1, -5], [-2, 4]], 1, [-1, -1]), ([[1e-40, -1e-41]], 0, [1])])
def test_absmax_sign_examples(x, per_column, want):
    x = np.array(x, np.float32)
    out = np.zeros(len(want), np.float32)
    assert fz.x_decomp_absmax_sign(A(x), A(out), [x.shape[0], x.shape[1], per_column]) == len(want)
    np.testing.assert_array_equal(out, want)


def rand(n, seed, stream, mode):
    out = np.full(n + 1, 9.0, np.float32)
    assert fz.x_decomp_rand(A(out), [n, seed, stream, mode]) == n
    assert out[n] == 9.0
    return out[:n]


def gamma(n, seed, stream, shape):
    out = np.full(n + 1, 9.0, np.float32)
    assert fz.x_decomp_rand_gamma(A(out), [n, seed, stream], shape) == n
    assert out[n] == 9.0
    return out[:n]


@pytest.mark.parametrize("kind,arg,want", [
    ("rand", 0, [0.33968437, 0.6201753, 0.4651714]), ("rand", 1, [1.4524145, -0.018156594, 0.97298616]),
    ("rand", 2, [1, -1, 1]), ("gamma", 1.0, [1.5183705, 1.1227535, 0.9542205]),
    ("gamma", 2.0, [2.87759, 2.3416305, 2.1012964]), ("gamma", 0.99999998, [1.5183705, 1.1227535, 0.9542205])])
def test_draws_seed_zero_values(kind, arg, want):
    got = rand(3, 0, 0, arg) if kind == "rand" else gamma(3, 0, 0, arg)
    np.testing.assert_array_equal(got, np.array(want, np.float32))


def test_draw_kinds_and_positions(threads):
    np.testing.assert_array_equal(rand(100, 5, 7, 1), rand(100, 5, 7, 5))
    u = rand(200000, 3, 1, 0)
    assert u.min() >= 0 and u.max() < 1
    s = rand(200000, 3, 1, 2)
    assert set(np.unique(s)) == {-1.0, 1.0} and abs(s.mean()) < 0.01
    seeds = 2**32 + 5       # only the low 32 bits count
    np.testing.assert_array_equal(rand(10, seeds, 7, 0), rand(10, 5, 7, 0))
    runs = []
    for t in THREADS:
        threads(t)
        runs.append((rand(98305, 11, 2, 1), gamma(65537, 11, 2, 5.5)))
    for n in (32767, 32769):
        np.testing.assert_array_equal(rand(n, 11, 2, 1), runs[0][0][:n])
        np.testing.assert_array_equal(gamma(n, 11, 2, 5.5), runs[0][1][:n])
    for r in runs[1:]:
        np.testing.assert_array_equal(r[0], runs[0][0])
        np.testing.assert_array_equal(r[1], runs[0][1])
    assert (rand(0, 1, 1, 0) == 0).all() and gamma(0, 1, 1, 1.0).size == 0


@pytest.mark.parametrize("kind,arg,mean,var", [("rand", 1, 0.0, 1.0), ("gamma", 1.0, 1.0, 1.0),
                                               ("gamma", 2.0, 2.0, 2.0), ("gamma", 5.5, 5.5, 5.5)])
def test_draw_moments(kind, arg, mean, var):
    x = (rand(10**6, 42, 3, arg) if kind == "rand" else gamma(10**6, 42, 3, arg)).astype(np.float64)
    se = (var / 10**6) ** 0.5
    assert abs(x.mean() - mean) < 5 * se
    assert abs(x.var() / var - 1) < 0.01


@pytest.mark.parametrize("shape", [0.99999997, 0.9999999, float("nan"), -1.0])
def test_gamma_shape_refused(shape):
    out = np.full(2, 3.0, np.float32)
    assert raises(fz.x_decomp_rand_gamma, A(out), [2, 0, 0], shape) == "x_decomp: the gamma sampler takes shape >= 1"
    assert raises(fz.x_decomp_rand_gamma, 0, [2, 0, 0], 1.0) == NULL32
    assert raises(fz.x_decomp_rand, A(out), [-1, 0, 0, 0]) == DIM
    assert (out == 3.0).all()
