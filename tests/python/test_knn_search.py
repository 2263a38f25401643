import numpy as np
import pytest

import deruzo_base as db
from knn_reference import THREADS, F, U, bits, knn, pair_distances, threads  # noqa: F401 (threads: fixture)

NULL_F32 = "deruzo: null float32 buffer address"
BOOLS = "core host: integers expected, not booleans"
UNKNOWN = ("knn host: no CPU implementation of cuVS DistanceType value {} yet; the host computes "
           "sqeuclidean (0), euclidean/l2 (1), cosine (2), manhattan (3), chebyshev (7) and "
           "minkowski (9) only (core/knn_host_predict)")
COSINE_TAIL = (" is all zeros; cosine distance divides by ||x|| and is undefined at the origin "
               "(DEVIATION 553)")


def search(index, queries, k, metric, p=2.0, default_sqrt=0, params=None, dist_params=None):
    index = np.ascontiguousarray(index, F)
    queries = np.ascontiguousarray(queries, F)
    nq = queries.shape[0]
    dist = np.full((nq, k), -7.0, F)
    idx = np.full((nq, k), 12345, U)
    if params is None:
        params = [index.shape[0], nq, index.shape[1], k, default_sqrt, 0]
    if dist_params is None:
        dist_params = (metric, p, 0)
    r = db.knn_search(index.ctypes.data, queries.ctypes.data, dist.ctypes.data, idx.ctypes.data,
                      params, dist_params)
    assert r == 1 and type(r) is int
    return dist, idx


def fixture_rows(seed, n, d, kind):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((n, d)).astype(F)
    if kind == "positive":
        a = np.abs(a)
    # ties: an exact duplicate row, and a few values that flush (subnormals) or are -0
    a[min(3, n - 1)] = a[0]
    a.flat[1] = F(1e-40)
    a.flat[min(5, a.size - 1)] = F(-0.0)
    a[n // 2] *= F(3e-20)  # products and sums of this row with others fall into the subnormal range
    if kind == "grid":
        a = np.round(a).astype(F)
        a[np.all(a == 0, axis=1), -1] = F(1)  # cosine refuses all-zero rows
    return a


CODES = [0, 1, 2, 3, 6, 7, 8, 9, 10, 14, 15]
SHAPES = [  # n_index, n_queries, d, k
    (13, 7, 3, 13),
    (21, 9, 9, 5),
    (21, 6, 131, 4),
    (8, 300, 2, 1),
]


@pytest.mark.parametrize("code", CODES)
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("kind", ["normal", "positive", "grid"])
def test_bits_match_the_reference(code, shape, kind, threads):
    n_index, nq, d, k = shape
    if code in (9, 15) and d > 9:
        d = 9  # the per-feature powers and logarithms keep this fixture small
    index = fixture_rows(11 + n_index, n_index, d, kind)
    queries = fixture_rows(5 + nq, nq, d, kind)
    queries[-1] = index[2]  # a query equal to an index row
    p = 1.5 if code == 9 else 2.0
    want_d, want_i = knn(code, queries, index, k, F(p))
    if code == 6:
        want_d = (bits(want_d) ^ U(0x80000000)).view(F)
    for t in THREADS:
        threads(t)
        got_d, got_i = search(index, queries, k, code, p=p)
        np.testing.assert_array_equal(got_i, want_i)
        np.testing.assert_array_equal(bits(got_d), bits(want_d))


@pytest.mark.parametrize("t", THREADS)
def test_many_query_tiles_equal_separate_calls(t, threads):
    rng = np.random.default_rng(3)
    index = rng.standard_normal((37, 6)).astype(F)
    queries = rng.standard_normal((1000, 6)).astype(F)
    threads(t)
    whole_d, whole_i = search(index, queries, 5, 0)
    threads("1")
    for lo, hi in [(0, 334), (334, 668), (668, 1000)]:
        part_d, part_i = search(index, queries[lo:hi], 5, 0)
        np.testing.assert_array_equal(part_i, whole_i[lo:hi])
        np.testing.assert_array_equal(bits(part_d), bits(whole_d[lo:hi]))
    want_d, want_i = knn(0, queries, index, 5)
    np.testing.assert_array_equal(whole_i, want_i)
    np.testing.assert_array_equal(bits(whole_d), bits(want_d))


@pytest.mark.parametrize("code", [0, 1, 6])
@pytest.mark.parametrize("flavour", ["normal", "tiny", "huge"])
def test_index_chunks_and_query_tiles_match_the_reference(code, flavour, threads):
    # 600 features: several index chunks (the last partial, ending in a partial block) and
    # several query tiles per task. Normal data runs the dot tile without its flushes and the
    # Euclidean search skips roots that cannot enter; a tiny value keeps the flushing tile;
    # huge values give squared distances near and past the largest float.
    rng = np.random.default_rng(17)
    index = rng.standard_normal((250, 600)).astype(F)
    queries = rng.standard_normal((220, 600)).astype(F)
    index[240] = index[30]  # equal rows
    queries[7] = index[200]
    if flavour == "tiny":
        index[200, 5] = F(1e-40)
    elif flavour == "huge":
        index *= F(5.5e17)
        queries *= F(5.5e17)
        index[9] *= F(10)
    want_d, want_i = knn(code, queries, index, 9)
    if code == 6:
        want_d = (bits(want_d) ^ U(0x80000000)).view(F)
    for t in THREADS:
        threads(t)
        got_d, got_i = search(index, queries, 9, code)
        np.testing.assert_array_equal(got_i, want_i)
        np.testing.assert_array_equal(bits(got_d), bits(want_d))


@pytest.mark.parametrize("code,p,want", [
    (0, 2.0, 25.0), (1, 2.0, 5.0), (3, 2.0, 7.0), (7, 2.0, 4.0), (9, 2.0, 5.0), (9, 2.0 ** 127, 1.0),
])
def test_known_distances(code, p, want):
    d, i = search(np.zeros((1, 2), F), np.array([[3, 4]], F), 1, code, p=p)
    assert d[0, 0] == F(want) and i[0, 0] == 0


@pytest.mark.parametrize("q,x,want", [
    ((0, 0), (0, 0), 0.0), ((1, -1), (0, 0), 1.0), ((1, 0), (-1, 0), np.inf),
])
def test_bray_curtis_cases(q, x, want):
    d, _ = search(np.array([x], F), np.array([q], F), 1, 14)
    assert d[0, 0] == F(want)


def test_chebyshev_skips_nan_features():
    d, _ = search(np.zeros((1, 2), F), np.array([[np.nan, 1]], F), 1, 7)
    assert d[0, 0] == F(1)


def test_correlation_of_a_constant_query_is_one():
    index = np.random.default_rng(1).standard_normal((5, 3)).astype(F)
    d, _ = search(index, np.array([[2, 2, 2]], F), 5, 10)
    assert np.all(d == F(1))


def test_jensen_shannon_of_equal_rows_is_zero():
    index = np.abs(np.random.default_rng(2).standard_normal((4, 6))).astype(F)
    d, i = search(index, index[1:2], 1, 15)
    assert d[0, 0] == F(0) and i[0, 0] == 1


def test_inner_product_is_reported_with_its_sign():
    d, i = search(np.array([[1, 0], [2, 0], [0, 3]], F), np.array([[1, 0]], F), 3, 6)
    assert list(i[0]) == [1, 0, 2]
    assert list(d[0]) == [2.0, 1.0, 0.0]
    assert bits(d[0, 2]) == 0x80000000  # a product of exactly 0 comes out as -0.0


def test_nan_row_is_selected_last_and_written_first():
    index = np.arange(10, dtype=F).reshape(5, 2)
    index[2, 1] = np.nan
    d, i = search(index, np.zeros((1, 2), F), 5, 3)
    assert i[0, 0] == 2 and np.isnan(d[0, 0])
    assert list(i[0, 1:]) == [0, 1, 3, 4]


def test_equal_rows_come_out_in_row_order_and_k1_takes_the_lowest():
    index = np.array([[5, 5], [1, 1], [0, 0], [1, 1], [1, 1], [0, 0]], F)
    d, i = search(index, np.array([[1, 1]], F), 4, 3)
    assert list(i[0]) == [1, 3, 4, 2]
    d, i = search(index, np.array([[0.5, 0.5]], F), 1, 3)
    assert i[0, 0] == 1


@pytest.mark.parametrize("sqrt_flag,same_as", [(1, 1), (-3, 1), (0, 0)])
def test_default_metric_follows_slot_4(sqrt_flag, same_as):
    rng = np.random.default_rng(9)
    index = rng.standard_normal((11, 4)).astype(F)
    queries = rng.standard_normal((5, 4)).astype(F)
    got = search(index, queries, 4, -1, default_sqrt=sqrt_flag)
    want = search(index, queries, 4, same_as)
    np.testing.assert_array_equal(bits(got[0]), bits(want[0]))
    np.testing.assert_array_equal(got[1], want[1])


def test_index_and_queries_may_share_a_buffer():
    a = np.random.default_rng(4).standard_normal((9, 3)).astype(F)
    dist = np.zeros((9, 2), F)
    idx = np.zeros((9, 2), U)
    db.knn_search(a.ctypes.data, a.ctypes.data, dist.ctypes.data, idx.ctypes.data, [9, 9, 3, 2, 0, 0],
                  (3, 0.0, 0))
    assert np.all(idx[:, 0] == np.arange(9)) and np.all(dist[:, 0] == 0)


# --- refusals -------------------------------------------------------------------------------

def call(index_addr=None, query_addr=None, dist_addr=None, nbr_addr=None, params=None, dist_params=(0, 2.0, 0),
         arrays=None):
    index, queries, dist, idx = arrays
    return db.knn_search(index.ctypes.data if index_addr is None else index_addr,
                         queries.ctypes.data if query_addr is None else query_addr,
                         dist.ctypes.data if dist_addr is None else dist_addr,
                         idx.ctypes.data if nbr_addr is None else nbr_addr,
                         [5, 3, 2, 2, 0, 0] if params is None else params, dist_params)


def make_arrays():
    rng = np.random.default_rng(0)
    return (rng.standard_normal((5, 2)).astype(F), rng.standard_normal((3, 2)).astype(F),
            np.full((3, 2), 9.5, F), np.full((3, 2), 77, U))


REFUSALS = [
    (dict(params=[5, 3, 2, 2, 0]), "knn_search: params must hold 6 values, got 5"),
    (dict(params=[5, 3, 2, 2, 0], dist_addr=0), "knn_search: params must hold 6 values, got 5"),
    (dict(dist_addr=0, params=[5, 3, "x", 2, 0, 0]), NULL_F32),
    (dict(nbr_addr=0), "deruzo: null uint32 buffer address"),
    (dict(dist_addr=0, nbr_addr=True), NULL_F32),
    (dict(nbr_addr=True), BOOLS),
    (dict(params=[5, True, 2, 2, 0, 0]), BOOLS),
    (dict(params=[5, 3, 2, 2, np.bool_(True), 0]), BOOLS),
    (dict(dist_params=(0, 2.0)), "knn: dist_params must hold 3 values (metric, metric_arg, weights), got 2"),
    (dict(dist_params=(0, 2.0, 0, 0)), "knn: dist_params must hold 3 values (metric, metric_arg, weights), got 4"),
    (dict(dist_params=(True, 2.0, 0)), BOOLS),
    (dict(dist_params=(0, 2.0, True)), BOOLS),
    (dict(params=[-1, 3, 2, 2, 0, 0]), "knn_search: a negative dimension was passed"),
    (dict(params=[5, 3, 2, -2, 0, 0], index_addr=0), "knn_search: a negative dimension was passed"),
    (dict(index_addr=0), NULL_F32),
    (dict(index_addr=0, params=[0, 3, 2, 2, 0, 0]), NULL_F32),
    (dict(query_addr=0), NULL_F32),
    (dict(params=[4, 3, 2 ** 62, 2, 0, 0]), "knn_search: size product overflows int64"),
    (dict(params=[5, 3, 2, 2 ** 62, 0, 0]), "knn_search: size product overflows int64"),
    (dict(params=[0, 3, 2, 2, 0, 0]), "knn_search: n_index must be positive, got 0"),
    (dict(params=[5, 0, 2, 2, 0, 0]), "knn_search: n_queries must be positive, got 0"),
    (dict(params=[5, 3, 0, 2, 0, 0]), "knn_search: n_features must be positive, got 0"),
    (dict(params=[5, 3, 2, 0, 0, 0]), "knn_search: k must be positive, got 0"),
    (dict(params=[5, 3, 2, 6, 0, 0]),
     "knn_search: k (6) exceeds n_index (5); the upstream's short-index fill is not implemented"),
    (dict(params=[5, 3, 2, 6, 0, 0], dist_params=(4, 2.0, 0)),
     "knn_search: k (6) exceeds n_index (5); the upstream's short-index fill is not implemented"),
] + [(dict(dist_params=(c, 2.0, 0)), UNKNOWN.format(c)) for c in (4, 5, 11, 12, 13, 16, -2, 2 ** 40)] + [
    (dict(dist_params=(9, float("nan"), 0)),
     "deruzo distance: metric='minkowski' needs a finite positive p, got NaN (DEVIATION 552)"),
    (dict(dist_params=(9, -0.0, 0)), "deruzo distance: metric='minkowski' needs p > 0, got -0.0 (DEVIATION 552; "
     "p = 0 makes 1/p infinite and p < 0 is not a metric)"),
    (dict(dist_params=(9, -1, 0)), "deruzo distance: metric='minkowski' needs p > 0, got -1.0 (DEVIATION 552; "
     "p = 0 makes 1/p infinite and p < 0 is not a metric)"),
    (dict(dist_params=(9, 1e300, 0)), "deruzo distance: metric='minkowski' needs a finite p; p = infinity is "
     "Chebyshev, which is metric='chebyshev' (DEVIATION 552)"),
    (dict(dist_params=(9, 1e-40, 0)), "deruzo distance: metric='minkowski' p = 1e-40 is subnormal; the flush "
     "policy differs by vendor so this cannot be one arithmetic (DEVIATION 552)"),
]


@pytest.mark.parametrize("kw,message", REFUSALS)
def test_refusals_leave_the_outputs_alone(kw, message):
    arrays = make_arrays()
    with pytest.raises(Exception) as e:
        call(arrays=arrays, **kw)
    assert type(e.value) is Exception
    assert str(e.value) == message
    assert np.all(arrays[2] == F(9.5)) and np.all(arrays[3] == 77)


@pytest.mark.parametrize("nargs,message", [
    (5, "TypeError: <dizu function>() missing 1 required positional argument"),
    (7, "TypeError: <dizu function>() takes 6 positional arguments but 7 were given"),
])
def test_arity(nargs, message):
    with pytest.raises(Exception) as e:
        db.knn_search(*([0] * nargs))
    assert str(e.value) == message


def test_python_errors_pass_on_as_exception():
    arrays = make_arrays()
    with pytest.raises(Exception) as e:
        call(arrays=arrays, params=[5, 3, 2.0, 2, 0, 0])
    assert type(e.value) is Exception and "integer" in str(e.value)
    with pytest.raises(Exception) as e:
        call(arrays=arrays, dist_params=(0, "p", 0))
    assert type(e.value) is Exception and str(e.value) == "must be real number, not str"
    with pytest.raises(Exception) as e:
        call(arrays=arrays, dist_params=5)
    assert type(e.value) is Exception and "len" in str(e.value)


def test_accepted_odd_arguments():
    arrays = make_arrays()
    # slot 5 is never read; the weights code is read and ignored; numpy integers convert
    assert call(arrays=arrays, params=[np.int32(5), 3, 2, 2, 0, "x"], dist_params=(np.int64(3), 7, 12)) == 1
    assert call(arrays=make_arrays(), params=[5, 3, 2, 2, 0, True]) == 1


@pytest.mark.parametrize("where", ["index", "query"])
@pytest.mark.parametrize("zero", [0.0, -0.0])
def test_cosine_refuses_a_zero_row(where, zero):
    index, queries, dist, idx = make_arrays()
    index[4] = zero
    index[1] = [np.nan, 0]  # a NaN makes a row non-zero
    if where == "query":
        index[4] = 1
        queries[2] = zero
        queries[1] = zero  # the first zero row is named
    with pytest.raises(Exception) as e:
        call(arrays=(index, queries, dist, idx), dist_params=(2, 0.0, 0))
    row = 4 if where == "index" else 1
    assert str(e.value) == f"knn_search: metric='cosine' but {where} row {row}" + COSINE_TAIL
    assert np.all(dist == F(9.5)) and np.all(idx == 77)


def test_minkowski_admits_p_below_one():
    index, queries, _, _ = make_arrays()
    d, i = search(index, queries, 2, 9, p=0.5)
    want_d, want_i = knn(9, queries, index, 2, F(0.5))
    np.testing.assert_array_equal(bits(d), bits(want_d))
    np.testing.assert_array_equal(i, want_i)


def test_reference_self_check():
    # the test's own reference against values worked out by hand
    q = np.array([[3, 4]], F)
    x = np.zeros((1, 2), F)
    assert pair_distances(0, q, x)[0, 0] == 25 and pair_distances(1, q, x)[0, 0] == 5
    assert pair_distances(9, q, x, F(2))[0, 0] == 5


def test_concurrent_calls_from_python_threads_give_the_serial_bits():
    # Entries release the interpreter lock, so several threads search (and nest their
    # parallel-for ranges in the one pool) at once.
    import threading

    rng = np.random.default_rng(11)
    index = rng.standard_normal((3000, 24)).astype(F)
    queries = [rng.standard_normal((257, 24)).astype(F) for _ in range(8)]

    def search(q):
        dist = np.zeros((len(q), 7), F)
        idx = np.zeros((len(q), 7), U)
        db.knn_search(index.ctypes.data, q.ctypes.data, dist.ctypes.data, idx.ctypes.data,
                      [len(index), len(q), 24, 7, 0, 0], (3, 2.0, 0))
        return dist, idx

    want = [search(q) for q in queries]
    got = [None] * len(queries)

    def worker(i):
        for _ in range(5):
            got[i] = search(queries[i])

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(queries))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for (wd, wi), (gd, gi) in zip(want, got):
        assert np.array_equal(wd.view(np.uint32), gd.view(np.uint32)) and np.array_equal(wi, gi)
