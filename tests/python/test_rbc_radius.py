import numpy as np
import pytest

import deruzo_base as db
from knn_reference import THREADS, F, U, bits, flush, fma32, pair_distances, sqrt32, threads  # noqa: F401

I32 = np.int32
NULL_F32 = "deruzo: null float32 buffer address"
NULL_I32 = "deruzo: null int32 buffer address"
BOOLS = "core host: integers expected, not booleans"
RADIUS_TAIL = (". A radius of zero returns each query's exact duplicates only, which the index is not built to "
               "answer, and a negative or NaN radius has no neighbourhood at all.")
SQEUCLIDEAN = (
    "deruzo ball cover: metric='sqeuclidean' is REFUSED (DEVIATION 565). SQUARED Euclidean distance is not a "
    "metric even though Euclidean distance is: on three collinear points at unit spacing it gives 4 against "
    "1 + 1, so it fails the triangle inequality the pruning rests on. Ask for metric='euclidean' and square the "
    "returned distances yourself, which is the same answer and is exact.")
EXPANDED = (
    "deruzo ball cover: the EXPANDED Euclidean tag is refused on this index. The value is a metric but the "
    "FORMULA is not the one the index is built with: DEVIATION 2 in ball_cover records that the build and the "
    "query must compute the compared quantities the same way, and the expanded identity ||a||^2 + ||b||^2 - 2ab "
    "loses the closest pair to cancellation. Ask for metric='euclidean', which routes to L2SqrtUnexpanded here.")
COSINE = (
    "deruzo ball cover: metric='cosine' is REFUSED. The pruning in this index IS the triangle inequality on the "
    "landmark radii (DEVIATION 564). The ANGLE between two vectors is a metric; `1 - cos` of it is not: three "
    "unit vectors at 0, 60 and 120 degrees give 1.5 against 0.5 + 0.5. So a cover built on it would prune away "
    "true neighbours SILENTLY rather than return them slowly. cuML refuses it on the same index for the same "
    "reason (VALID_METRICS['rbc']). Use NearestNeighbors, which is exact brute force and honors every "
    "implemented metric.")
NOT_ADMITTED = (
    "deruzo ball cover: metric {} ({}) is not a metric this index admits. Admitted: L2SqrtUnexpanded "
    "(euclidean), L1 (manhattan), Linf (chebyshev), LpUnexpanded at p >= 1 (minkowski). The pruning IS the "
    "triangle inequality (DEVIATION 564).")
P_NAN = "deruzo ball cover: metric='minkowski' needs a finite p >= 1, got NaN (DEVIATION 552)"
P_INF = ("deruzo ball cover: metric='minkowski' needs a finite p; p = infinity is Chebyshev, which is "
         "metric='chebyshev' and IS admitted here (DEVIATION 552)")
P_LOW = (
    "deruzo ball cover: metric='minkowski' with p = {} is REFUSED. The pruning in this index IS the triangle "
    "inequality on the landmark radii (DEVIATION 564), and |x|^p is not subadditive below p = 1, so Lp at p < 1 "
    "is not a metric at all: in two dimensions at p = 1/2 the points (0,0), (1,0), (1,1) give a direct distance "
    "of 4 against a two-leg path of 1 + 1. A cover built on it would prune away true neighbours SILENTLY rather "
    "than return them slowly. p >= 1 is admitted, and p = 1 is Manhattan. Use NearestNeighbors, which is exact "
    "brute force and needs no inequality.")
STALE = ("radius_neighbors_fill: query row {} changed from {} to {} edges between the count and fill calls. "
         "Re-run radius_neighbors_count against the arrays this call was given rather than returning a stale CSR "
         "layout.")
ENDS = ("radius_neighbors_fill: indptr must start at zero and end at nnz_capacity; call radius_neighbors_count "
        "first")


# --- plain reference ------------------------------------------------------------------------

def scan_values(code, queries, index, p):
    """nq x ni values the ball cover compares: the tile sum, or the Minkowski root (code 9)."""
    if code == 5:
        q = flush(np.asarray(queries, F))
        x = flush(np.asarray(index, F))
        acc = np.zeros((q.shape[0], x.shape[0]), F)
        with np.errstate(all="ignore"):
            for j in range(q.shape[1]):
                w = flush((q[:, j][:, None] - x[:, j][None, :]).astype(F))
                acc = flush(fma32(w, w, acc))
        return acc
    return pair_distances(code, queries, index, F(p))


def rbc_reference(code, queries, index, k, p=2.0):
    """k-best lists built candidate by candidate in index order with ordered comparisons."""
    vals = scan_values(code, queries, index, p)
    nq, ni = vals.shape
    out_d = np.zeros((nq, k), F)
    out_i = np.zeros((nq, k), I32)
    for r in range(nq):
        bd, bi = [0.0] * k, [0] * k
        c = 0
        for j in range(ni):
            d = float(vals[r, j])
            if c == k and not d < bd[k - 1]:
                continue
            i = min(c, k - 1)
            while i > 0 and bd[i - 1] > d:
                bd[i], bi[i] = bd[i - 1], bi[i - 1]
                i -= 1
            bd[i], bi[i] = d, j
            c = min(c + 1, k)
        out_d[r] = np.array(bd, F)
        out_i[r] = bi
    if code == 5:
        out_d = sqrt32(out_d)
    return out_d, out_i


def radius_reference(code, queries, index, radius, p=2.0, sqrt_distances=False):
    vals = scan_values(code, queries, index, p)
    eps = F(F(radius) * F(radius)) if code == 5 else F(radius)
    hit = vals <= eps
    indptr = np.concatenate([[0], np.cumsum(hit.sum(axis=1))]).astype(I32)
    cols = np.nonzero(hit)[1].astype(I32)  # row-major: each row's hits in ascending index order
    dists = vals[hit]
    if code == 5 and sqrt_distances:
        dists = sqrt32(dists)
    return indptr, cols, dists.astype(F)


def rows(seed, n, d):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((n, d)).astype(F)
    a[min(3, n - 1)] = a[0]  # an exact duplicate row
    a.flat[1] = F(1e-40)  # flushed on reading
    a.flat[min(5, a.size - 1)] = F(-0.0)
    a[n // 2] *= F(3e-20)  # its squares fall into the subnormal range
    return a


# --- calls ----------------------------------------------------------------------------------

def rbc(index, queries, k, metric, p=2.0, params=None):
    index = np.ascontiguousarray(index, F)
    queries = np.ascontiguousarray(queries, F)
    nq = queries.shape[0]
    nbr = np.full((nq, k), -5, I32)
    dist = np.full((nq, k), -7.0, F)
    if params is None:
        params = [index.shape[0], nq, index.shape[1], k, metric, p]
    r = db.rbc_knn_search(index.ctypes.data, queries.ctypes.data, nbr.ctypes.data, dist.ctypes.data, params)
    assert r == index.shape[0] * nq and type(r) is int
    return dist, nbr


def knn(index, queries, k, metric, p):
    nq = queries.shape[0]
    dist = np.zeros((nq, k), F)
    idx = np.zeros((nq, k), U)
    db.knn_search(index.ctypes.data, queries.ctypes.data, dist.ctypes.data, idx.ctypes.data,
                  [index.shape[0], nq, index.shape[1], k, 0, 0], (metric, p, 0))
    return dist, idx


def count(index, queries, radius, metric, p=2.0):
    indptr = np.full(queries.shape[0] + 1, -3, I32)
    total = db.radius_neighbors_count(index.ctypes.data, queries.ctypes.data, indptr.ctypes.data,
                                      [index.shape[0], queries.shape[0], index.shape[1], radius, metric, p])
    assert type(total) is int
    return total, indptr


def fill(index, queries, indptr, radius, metric, p=2.0, sqrt_distances=0, capacity=None):
    nnz = int(indptr[-1]) if capacity is None else capacity
    nbr = np.full(max(nnz, 1), -5, I32)
    dist = np.full(max(nnz, 1), -7.0, F)
    total = db.radius_neighbors_fill(index.ctypes.data, queries.ctypes.data, indptr.ctypes.data, nbr.ctypes.data,
                                     dist.ctypes.data, [index.shape[0], queries.shape[0], index.shape[1], radius,
                                                        nnz, sqrt_distances, metric, p])
    return total, nbr[:nnz], dist[:nnz]


SHAPES = [  # n_index, n_queries, d, k
    (13, 7, 3, 13),
    (21, 9, 9, 5),
    (40, 6, 131, 1),
    (8, 300, 2, 8),
    (130, 5, 4, 128),
]


# --- ball-cover k-NN ------------------------------------------------------------------------

@pytest.mark.parametrize("code,p", [(3, 2.0), (7, 2.0), (9, 1.0), (9, 1.5), (9, 3.0)])
@pytest.mark.parametrize("shape", SHAPES)
def test_knn_equals_the_brute_force_search_on_finite_data(code, p, shape, threads):
    n_index, nq, d, k = shape
    if code == 9:
        d = min(d, 9)
    index = rows(11 + n_index, n_index, d)
    queries = rows(5 + nq, nq, d)
    queries[-1] = index[2]  # distance 0 to that row
    threads(None)
    want_d, want_i = knn(index, queries, k, code, p)
    for t in THREADS:
        threads(t)
        got_d, got_i = rbc(index, queries, k, code, p)
        np.testing.assert_array_equal(got_i.view(U), want_i)
        np.testing.assert_array_equal(bits(got_d), bits(want_d))


@pytest.mark.parametrize("code,p", [(3, 0.0), (5, -4.0), (7, np.nan), (9, 1.25)])
@pytest.mark.parametrize("shape", SHAPES[:4])
def test_knn_bits_match_the_reference(code, p, shape, threads):
    n_index, nq, d, k = shape
    if code == 9:
        d = min(d, 9)
    index = rows(2 + n_index, n_index, d)
    queries = rows(3 + nq, nq, d)
    want_d, want_i = rbc_reference(code, queries, index, k, p)
    for t in THREADS:
        threads(t)
        got_d, got_i = rbc(index, queries, k, code, p)
        np.testing.assert_array_equal(got_i, want_i)
        np.testing.assert_array_equal(bits(got_d), bits(want_d))


@pytest.mark.parametrize("code", [3, 5, 7, 9])
def test_knn_with_non_finite_inputs_follows_ordered_comparisons(code, threads):
    rng = np.random.default_rng(8)
    index = rng.standard_normal((29, 3)).astype(F)
    index[[2, 9, 17], 1] = np.nan
    index[11, 0] = np.inf
    index[20] = -np.inf
    queries = rng.standard_normal((7, 3)).astype(F)
    queries[4, 2] = np.nan
    for k in (1, 4, 29):
        want_d, want_i = rbc_reference(code, queries, index, k, 2.0)
        for t in THREADS:
            threads(t)
            got_d, got_i = rbc(index, queries, k, code, 2.0)
            np.testing.assert_array_equal(got_i, want_i)
            np.testing.assert_array_equal(bits(got_d), bits(want_d))


@pytest.mark.parametrize("index,query,k,want_i", [
    # NaN first: it stays in front, later candidates stop behind it
    ([[np.nan, 0], [1, 0], [2, 0], [0.5, 0]], [0, 0], 3, [0, 3, 1]),
    # a full list ending in NaN admits nothing more
    ([[1, 0], [np.nan, 0], [0, 0]], [0, 0], 2, [0, 1]),
    # equal distances straddling the k-th place keep the lower indices
    ([[2, 2], [5, 5], [0, 0], [2, 0], [0, 2]], [1, 1], 3, [0, 2, 3]),
    ([[2, 2], [5, 5], [0, 0], [2, 0], [0, 2]], [1, 1], 1, [0]),
])
def test_knn_list_cases(index, query, k, want_i):
    _, got_i = rbc(np.array(index, F), np.array([query], F), k, 3)
    assert list(got_i[0]) == want_i


def test_knn_euclidean_reports_the_root_of_the_square_sum():
    d, i = rbc(np.array([[0, 0], [3, 4], [1, 0]], F), np.array([[3, 4]], F), 3, 5)
    assert list(i[0]) == [1, 2, 0]
    assert list(d[0]) == [F(0), F(np.sqrt(F(20))), F(5)]


# --- k-NN refusals --------------------------------------------------------------------------

def rbc_refusal(params, index_addr=None, nbr_addr=None, dist_addr=None, query_addr=None):
    index = np.ones(64, F)  # room for every shape the table reads
    queries = np.ones(64, F)
    nbr = np.full(64, -5, I32)
    dist = np.full(64, -7.0, F)
    with pytest.raises(Exception) as e:
        db.rbc_knn_search(index.ctypes.data if index_addr is None else index_addr,
                          queries.ctypes.data if query_addr is None else query_addr,
                          nbr.ctypes.data if nbr_addr is None else nbr_addr,
                          dist.ctypes.data if dist_addr is None else dist_addr, params)
    assert type(e.value) is Exception
    assert np.all(nbr == -5) and np.all(dist == F(-7))  # nothing written
    return str(e.value)


SIZES = "rbc_knn_search: k = {} exceeds the {} points in the index. Refused rather than padded: a padded answer " \
        "is indistinguishable from a complete one."
MAXK = "rbc_knn_search: k = {} exceeds RBC_KNN_MAX_K = 128. Use knn_search, whose selector is sized per launch."


@pytest.mark.parametrize("params,want", [
    ([4, 3, 2, 2, 3], "rbc_knn_search: params must hold 6 values, got 5"),
    ([4, 3, 2, 2, 3, 2.0, 0], "rbc_knn_search: params must hold 6 values, got 7"),
    ([0, 3, 2, 2, 2, 2.0], "rbc_knn_search: n_index must be positive, got 0"),
    ([-1, 3, 2, 0, 3, 2.0], "rbc_knn_search: n_index must be positive, got -1"),
    ([4, 0, 2, 2, 2, 2.0], "rbc_knn_search: n_queries must be positive, got 0"),
    ([4, 3, -2, 2, 2, 2.0], "rbc_knn_search: n_features must be positive, got -2"),
    ([2 ** 31, 3, 2, 0, 2, 2.0], "rbc_knn_search: n_index must be below 2^31 (int32 neighbour ids), got 2147483648"),
    ([4, 3, 2, 0, 1, 2.0], EXPANDED),
    ([4, 3, 2, 0, 3, 2.0], "rbc_knn_search: k must be at least 1, got 0"),
    ([4, 3, 2, -3, 7, 2.0], "rbc_knn_search: k must be at least 1, got -3"),
    ([4, 3, 2, 5, 5, 2.0], SIZES.format(5, 4)),
    ([100, 3, 2, 200, 9, 2.0], SIZES.format(200, 100)),
    ([1000, 3, 2, 129, 3, 2.0], MAXK.format(129)),
    ([4, 2 ** 62, 4, 2, 3, 2.0], "rbc_knn_search: size product overflows int64"),
    ([4, 3, 2, True, 3, 2.0], BOOLS),
    ([4, 3, 2, 2, 3, "x"], "must be real number, not str"),
])
def test_knn_refusals_in_order(params, want):
    got = rbc_refusal(params)
    assert got == want or (want[0] == "m" and want in got)


@pytest.mark.parametrize("metric,p,want", [
    (0, 2.0, SQEUCLIDEAN), (4, 2.0, SQEUCLIDEAN), (1, 2.0, EXPANDED), (2, 2.0, COSINE),
    (6, 2.0, NOT_ADMITTED.format("InnerProduct", 6)), (8, 2.0, NOT_ADMITTED.format("Canberra", 8)),
    (10, 2.0, NOT_ADMITTED.format("CorrelationExpanded", 10)), (14, 2.0, NOT_ADMITTED.format("BrayCurtis", 14)),
    (15, 2.0, NOT_ADMITTED.format("JensenShannon", 15)), (11, 2.0, NOT_ADMITTED.format("?", 11)),
    (12, 2.0, NOT_ADMITTED.format("?", 12)), (13, 2.0, NOT_ADMITTED.format("?", 13)),
    (16, 2.0, NOT_ADMITTED.format("?", 16)), (-1, 2.0, NOT_ADMITTED.format("?", -1)),
    (9, float("nan"), P_NAN), (9, float("inf"), P_INF), (9, 0.5, P_LOW.format("0.5")),
    (9, 0.99999994, P_LOW.format("0.99999994")), (9, -float("inf"), P_LOW.format("-inf")),
    (9, 1e300, P_INF), (9, 0.0, P_LOW.format("0.0")),
])
def test_metric_admission(metric, p, want):
    # the metric is checked before k: k = 0 would be refused otherwise
    assert rbc_refusal([4, 3, 2, 0, metric, p]) == want
    assert radius_refusal([4, 3, 2, 1.0, metric, p]) == want


def test_knn_addresses_are_read_first():
    assert rbc_refusal([4, 3, 2, 2, 3, "x"], nbr_addr=0) == NULL_I32
    assert rbc_refusal([4, 3, 2, 2, True, 2.0], dist_addr=0) == NULL_F32
    # the index and query addresses are tested by the reader, after shape, metric and k
    assert rbc_refusal([4, 3, 2, 2, 3, 2.0], index_addr=0) == NULL_F32
    assert rbc_refusal([4, 3, 2, 2, 3, 2.0], query_addr=0) == NULL_F32
    assert rbc_refusal([4, 3, 2, 0, 3, 2.0], index_addr=0) == "rbc_knn_search: k must be at least 1, got 0"


def test_knn_accepts_k_of_128_and_p_of_one():
    index = rows(1, 130, 3)
    d, i = rbc(index, index[:2], 128, 3)
    assert i.shape == (2, 128) and i[0, 0] == 0 and i[1, 0] == 1
    d9, i9 = rbc(index, index[:2], 5, 9, 1.0)
    want_d, want_i = rbc_reference(9, index[:2], index, 5, 1.0)
    np.testing.assert_array_equal(i9, want_i)
    np.testing.assert_array_equal(bits(d9), bits(want_d))


# --- radius neighbours ----------------------------------------------------------------------

RADIUS_CASES = [  # n_index, n_queries, d
    (13, 7, 3), (21, 9, 9), (40, 6, 131), (8, 300, 2), (130, 140, 4),
]


@pytest.mark.parametrize("code,p", [(3, 2.0), (5, 2.0), (7, 2.0), (9, 1.0), (9, 2.5)])
@pytest.mark.parametrize("shape", RADIUS_CASES)
@pytest.mark.parametrize("sqrt_distances", [0, 1])
def test_radius_lists_match_the_reference(code, p, shape, sqrt_distances, threads):
    n_index, nq, d = shape
    if code == 9:
        d = min(d, 9)
    index = rows(7 + n_index, n_index, d)
    queries = rows(9 + nq, nq, d)
    queries[0] = index[5]
    vals = scan_values(code, queries, index, p)
    # a radius equal to one of the compared values: that pair sits exactly on the boundary
    radius = float(np.sort(vals, axis=None)[vals.size // 5])
    if code == 5:
        radius = float(sqrt32(F(radius)))
    want_ptr, want_cols, want_d = radius_reference(code, queries, index, radius, p, sqrt_distances)
    for t in THREADS:
        threads(t)
        total, indptr = count(index, queries, radius, code, p)
        assert total == want_ptr[-1] > 0
        np.testing.assert_array_equal(indptr, want_ptr)
        got_total, cols, dists = fill(index, queries, indptr, radius, code, p, sqrt_distances)
        assert got_total == total
        np.testing.assert_array_equal(cols, want_cols)
        np.testing.assert_array_equal(bits(dists), bits(want_d))


def test_radius_rows_in_index_order_and_on_the_boundary():
    index = np.array([[3, 0], [1, 0], [0, 2], [0, 0], [0, 2.5], [2, 0]], F)
    q = np.zeros((1, 2), F)
    total, indptr = count(index, q, 2.0, 7)
    assert total == 4 and list(indptr) == [0, 4]
    _, cols, dists = fill(index, q, indptr, 2.0, 7)
    assert list(cols) == [1, 2, 3, 5]  # row 5 lies farther than row 3 yet keeps its place
    assert list(dists) == [1.0, 2.0, 0.0, 2.0]


def test_radius_euclidean_compares_the_square_sum_with_the_rounded_square():
    # two-feature rows against the origin, with the radius equal to the reported distance
    # portable_sqrtf(s): the row is a neighbour exactly when s <= the rounded radius * radius
    rng = np.random.default_rng(12)
    ab = (rng.random((4000, 2)) * 3 + 1).astype(F)
    s = flush(fma32(ab[:, 1], ab[:, 1], flush(fma32(ab[:, 0], ab[:, 0], F(0)))))
    r = sqrt32(s)
    within = s <= (r * r).astype(F)
    picked = list(np.nonzero(~within)[0][:4]) + list(np.nonzero(within)[0][:4])
    assert len(picked) == 8
    q = np.zeros((1, 2), F)
    for c in picked:
        index = ab[c:c + 1].copy()
        total, indptr = count(index, q, float(r[c]), 5)
        assert total == int(within[c])
        if total:
            _, cols, dists = fill(index, q, indptr, float(r[c]), 5, sqrt_distances=0)
            assert bits(dists[0]) == bits(s[c])
            _, cols, dists = fill(index, q, indptr, float(r[c]), 5, sqrt_distances=1)
            assert bits(dists[0]) == bits(r[c])


def test_radius_nan_is_never_within():
    index = np.array([[np.nan, 0], [0, 0], [np.inf, 0], [1, 0]], F)
    q = np.array([[0, 0], [np.inf, 0]], F)
    for code in (3, 5, 7, 9):
        total, indptr = count(index, q, 1.0, code)
        # inf - inf and NaN features give NaN (never within), except that Chebyshev skips them
        want = [[1, 3], []] if code != 7 else [[0, 1, 3], [0, 2]]
        assert list(indptr) == [0, len(want[0]), len(want[0]) + len(want[1])]
        _, cols, _ = fill(index, q, indptr, 1.0, code)
        assert list(cols) == want[0] + want[1]


def test_radius_without_neighbours():
    index = np.full((3, 2), 10.0, F)
    q = np.zeros((4, 2), F)
    total, indptr = count(index, q, 1.0, 3)
    assert total == 0 and list(indptr) == [0] * 5
    r = db.radius_neighbors_fill(index.ctypes.data, q.ctypes.data, indptr.ctypes.data, None, "not an address",
                                 [3, 4, 2, 1.0, 0, 0, 3, 2.0])
    assert r == 0


def test_radius_total_beyond_int32_is_refused_before_writing(threads):
    threads(None)
    index = np.zeros((65536, 1), F)
    q = np.zeros((32768, 1), F)
    indptr = np.full(q.shape[0] + 1, -3, I32)
    with pytest.raises(Exception) as e:
        db.radius_neighbors_count(index.ctypes.data, q.ctypes.data, indptr.ctypes.data,
                                  [65536, 32768, 1, 1.0, 3, 2.0])
    assert str(e.value) == ("radius_neighbors_count: the 2147483648 neighbours found exceed 2147483647, the most "
                            "that int32 row pointers can address; use a smaller radius or fewer queries per call")
    assert np.all(indptr == -3)


# --- radius refusals ------------------------------------------------------------------------

def radius_refusal(params, indptr_addr=None, index_addr=None):
    index = np.ones(64, F)  # room for every shape the table reads
    queries = np.ones(64, F)
    indptr = np.full(8, -3, I32)
    with pytest.raises(Exception) as e:
        db.radius_neighbors_count(index.ctypes.data if index_addr is None else index_addr, queries.ctypes.data,
                                  indptr.ctypes.data if indptr_addr is None else indptr_addr, params)
    assert type(e.value) is Exception
    assert np.all(indptr == -3)
    return str(e.value)


def radius_message(name, value):
    return name + ": radius must be positive and finite, got " + value + RADIUS_TAIL


@pytest.mark.parametrize("params,want", [
    ([4, 3, 2, 1.0, 3], "radius_neighbors_count: params must hold 6 values, got 5"),
    ([0, 3, 2, float("nan"), 6, 2.0], "radius_neighbors_count: n_index must be positive, got 0"),
    ([4, 0, 2, 1.0, 3, 2.0], "radius_neighbors_count: n_queries must be positive, got 0"),
    ([4, 3, 0, 1.0, 3, 2.0], "radius_neighbors_count: n_features must be positive, got 0"),
    ([4, 3, 2, 0.0, 6, 2.0], radius_message("radius_neighbors_count", "0.0")),
    ([4, 3, 2, -0.0, 3, 2.0], radius_message("radius_neighbors_count", "-0.0")),
    ([4, 3, 2, -1.5, 3, 2.0], radius_message("radius_neighbors_count", "-1.5")),
    ([4, 3, 2, float("nan"), 3, 2.0], radius_message("radius_neighbors_count", "nan")),
    ([4, 3, 2, float("inf"), 3, 2.0], radius_message("radius_neighbors_count", "inf")),
    ([4, 3, 2, -float("inf"), 3, 2.0], radius_message("radius_neighbors_count", "-inf")),
    ([4, 3, 2, 1e39, 3, 2.0], radius_message("radius_neighbors_count", "inf")),
    ([4, 3, 2, 0.1, 3, 2.0 ** 200], None),  # admitted: p matters for code 9 only
    ([2 ** 31, 3, 2, 1.0, 3, 2.0],
     "radius_neighbors_count: n_index must be below 2^31 (int32 neighbour ids), got 2147483648"),
    ([4, 2 ** 62, 4, 1.0, 3, 2.0], "radius_neighbors_count: size product overflows int64"),
    ([4, 3, True, 1.0, 3, 2.0], BOOLS),
])
def test_count_refusals(params, want):
    if want is None:
        index = np.ones((4, 2), F)
        indptr = np.zeros(4, I32)
        assert db.radius_neighbors_count(index.ctypes.data, index.ctypes.data, indptr.ctypes.data, params) == 12
        return
    assert radius_refusal(params) == want


def test_count_address_order():
    assert radius_refusal([4, 3, 2, float("nan"), 3, "x"], indptr_addr=0) == NULL_I32
    assert radius_refusal([4, 3, 2, 1.0, 3, 2.0], index_addr=0) == NULL_F32
    assert radius_refusal([4, 3, 2, 1.0, 2, 2.0], index_addr=0) == COSINE


class Fill:
    """A consistent count result for a small problem, and a fill call that can be bent."""

    def __init__(self):
        self.index = np.array([[0, 0], [1, 0], [0, 1], [3, 3], [0.5, 0.5]], F)
        self.queries = np.array([[0, 0], [3, 3], [1, 1]], F)
        self.total, self.indptr = count(self.index, self.queries, 1.0, 3)
        assert self.total == 8 and list(self.indptr) == [0, 4, 5, 8]

    def call(self, params=None, indptr=None, nbr_addr=None, dist_addr=None, queries=None, index_addr=None):
        q = self.queries if queries is None else queries
        ptr = self.indptr if indptr is None else np.asarray(indptr, I32)
        keep = ptr.copy()
        self.nbr = np.full(16, -5, I32)
        self.dist = np.full(16, -7.0, F)
        if params is None:
            params = [5, 3, 2, 1.0, self.total, 0, 3, 2.0]
        r = db.radius_neighbors_fill(self.index.ctypes.data if index_addr is None else index_addr, q.ctypes.data,
                                     ptr.ctypes.data if not isinstance(indptr, int) else indptr,
                                     self.nbr.ctypes.data if nbr_addr is None else nbr_addr,
                                     self.dist.ctypes.data if dist_addr is None else dist_addr, params)
        assert np.all(ptr == keep)
        return r

    def refusal(self, **kw):
        with pytest.raises(Exception) as e:
            self.call(**kw)
        assert type(e.value) is Exception
        assert np.all(self.nbr == -5) and np.all(self.dist == F(-7))
        return str(e.value)


def test_fill_writes_the_layout():
    f = Fill()
    assert f.call() == 8
    assert list(f.nbr[:8]) == [0, 1, 2, 4, 3, 1, 2, 4] and np.all(f.nbr[8:] == -5)
    assert list(f.dist[:8]) == [0, 1, 1, 1, 0, 1, 1, 1] and np.all(f.dist[8:] == F(-7))


@pytest.mark.parametrize("change,want", [
    (dict(params=[5, 3, 2, 1.0, 8, 0, 3]), "radius_neighbors_fill: params must hold 8 values, got 7"),
    (dict(indptr=0), NULL_I32),
    (dict(indptr=0, params=[5, 3, 2, 1.0, 8, 0, 3, "x"]), NULL_I32),
    (dict(params=[5, 3, 2, 1.0, 8, True, 3, 2.0]), BOOLS),
    (dict(params=[5, 3, 2, 1.0, 8, 0, 3, "x"]), "must be real number, not str"),
    (dict(nbr_addr="x"), "'str' object cannot be interpreted as an integer"),
    (dict(dist_addr=1.5), "'float' object cannot be interpreted as an integer"),
    (dict(params=[5, 0, 2, 1.0, -1, 0, 9, 0.5]), "radius_neighbors_fill: n_queries must be positive, got 0"),
    (dict(params=[5, 3, 2, float("nan"), -1, 0, 9, 0.5]), radius_message("radius_neighbors_fill", "nan")),
    (dict(params=[5, 3, 2, 1.0, -1, 0, 9, 0.5]), P_LOW.format("0.5")),
    (dict(params=[5, 3, 2, 1.0, -1, 0, 3, 2.0], index_addr=0),
     "radius_neighbors_fill: nnz_capacity must not be negative, got -1"),
    (dict(index_addr=0), NULL_F32),
    (dict(params=[5, 3, 2, 1.0, 7, 0, 3, 2.0]), ENDS),
    (dict(params=[5, 3, 2, 1.0, 2 ** 40, 0, 3, 2.0]), ENDS),
    (dict(indptr=[1, 4, 5, 8]), ENDS),
    (dict(indptr=[0, 4, 5, 9]), ENDS),
    (dict(indptr=[0, 5, 4, 8]), "radius_neighbors_fill: indptr must be nondecreasing"),
    (dict(indptr=[0, 3, 5, 8]), STALE.format(0, 3, 4)),
    (dict(indptr=[0, 4, 4, 8]), STALE.format(1, 0, 1)),
    (dict(params=[5, 3, 2, 2.0, 8, 0, 3, 2.0]), STALE.format(2, 3, 4)),
    (dict(queries=np.array([[0, 0], [3, 3], [0, 0]], F)), STALE.format(2, 3, 4)),
    (dict(queries=np.array([[0, 0], [3, 3], [1, 0.25]], F)), STALE.format(2, 3, 2)),
    (dict(nbr_addr=0), NULL_I32),
    (dict(dist_addr=0), NULL_F32),
    (dict(params=[5, 3, 2 ** 62, 1.0, 8, 0, 3, 2.0]), "radius_neighbors_fill: size product overflows int64"),
    (dict(params=[2 ** 31, 3, 2, 1.0, 8, 0, 3, 2.0]),
     "radius_neighbors_fill: n_index must be below 2^31 (int32 neighbour ids), got 2147483648"),
])
def test_fill_refusals(change, want):
    got = Fill().refusal(**change)
    assert got == want or (want[0] in "'m" and want in got)


def test_fill_accepts_changed_arrays_that_keep_every_count():
    f = Fill()
    moved = np.array([[0, 0], [3, 3], [0.75, 0.75]], F)  # query 2 keeps rows 1, 2 and 4, at new distances
    assert f.call(queries=moved) == 8
    assert list(f.nbr[5:8]) == [1, 2, 4]
    assert list(f.dist[5:8]) == [1.0, 1.0, 0.5]
