
import numpy as np
import pytest

import deruzo_base as db
from testutil import addr as A


def reference(n, k, rows):
    """rows[i]: list of (column, distance). Returns (affinity, status)."""
    marks = np.zeros((n, n), np.int8)
    for i in range(n):
        cands = rows[i]
        if any(np.isnan(d) or d < 0 for _, d in cands):
            return None, (1, i, len(cands))
        if len(cands) < k:
            return None, (2, i, len(cands))
        for c, _ in sorted(cands, key=lambda cd: (float(cd[1]) + 0.0, cd[0]))[:k]:
            marks[i, c] = 1
    s = marks + marks.T
    return np.where(s == 2, 1.0, np.where(s == 1, 0.5, 0.0)).astype(np.float32), (0, 0, 0)


def run_dense(D, k):
    n = D.shape[0]
    D = np.ascontiguousarray(D, np.float32)
    aff = np.full((n, n), -9, np.float32)
    status = np.full(3, -9, np.int32)
    assert db.knn_affinity_f32([A(D), 0, 0, 0, A(aff), A(status)], [n, k, 0, 0]) == 0
    return aff, tuple(status)


def run_coo(n, k, r, c, d):
    r, c, d = (np.ascontiguousarray(x, t) for x, t in ((r, np.int32), (c, np.int32), (d, np.float32)))
    aff = np.full((n, n), -9, np.float32)
    status = np.full(3, -9, np.int32)
    assert db.knn_affinity_f32([0, A(r), A(c), A(d), A(aff), A(status)], [n, k, len(r), 1]) == 0
    return aff, tuple(status)


def test_line_example():
    D = np.array([[0, 1, 3], [1, 0, 2], [3, 2, 0]], np.float32)
    aff, status = run_dense(D, 2)
    assert status == (0, 0, 0)
    assert aff.tolist() == [[1, 1, 0], [1, 1, 0.5], [0, 0.5, 1]]


@pytest.mark.parametrize("threads", ["1", "3", ""])
def test_dense_random_matches_reference_at_any_worker_count(threads, monkeypatch):
    monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    rng = np.random.default_rng(5)
    n = 57
    D = rng.integers(0, 6, (n, n)).astype(np.float32)  # many ties
    D[3, 7] = -0.0
    D[9, 1] = np.inf
    for k in (0, 1, 4, n):
        aff, status = run_dense(D, k)
        want, want_status = reference(n, k, [[(j, D[i, j]) for j in range(n)] for i in range(n)])
        assert status == want_status
        assert np.array_equal(aff, want)


def test_dense_status_cases_leave_affinity_untouched():
    D = np.zeros((4, 4), np.float32) + np.eye(4, dtype=np.float32)
    D[2, 1] = np.nan
    D[3, 0] = -1
    aff, status = run_dense(D, 1)
    assert status == (1, 2, 4) and (aff == -9).all()
    aff, status = run_dense(np.ones((3, 3), np.float32), 4)
    assert status == (2, 0, 3) and (aff == -9).all()


def test_dense_identity_when_each_point_marks_itself():
    D = np.ones((5, 5), np.float32) - np.eye(5, dtype=np.float32)
    aff, status = run_dense(D, 1)
    assert status == (0, 0, 0) and np.array_equal(aff, np.eye(5, dtype=np.float32))


def test_coo_matches_reference_with_duplicates_and_input_order():
    rng = np.random.default_rng(9)
    n, nnz = 11, 90
    r = rng.integers(0, n, nnz)
    c = rng.integers(0, n, nnz)
    d = rng.integers(0, 4, nnz).astype(np.float32)
    for k in (0, 1, 2, 3):
        rows = [[(int(c[e]), d[e]) for e in range(nnz) if r[e] == i] for i in range(n)]
        aff, status = run_coo(n, k, r, c, d)
        want, want_status = reference(n, k, rows)
        assert status == want_status
        if want is not None:
            assert np.array_equal(aff, want)


def test_coo_edges():
    aff = np.full((2, 2), -9, np.float32)
    status = np.full(3, -9, np.int32)
    # nnz = 0: the entry addresses are not read at all (None would fail int()).
    assert db.knn_affinity_f32([None, None, None, None, A(aff), A(status)], [2, 1, 0, 1]) == 0
    assert tuple(status) == (2, 0, 0)
    assert db.knn_affinity_f32([None, None, None, None, A(aff), A(status)], [2, 0, 0, 1]) == 0
    assert tuple(status) == (0, 0, 0) and (aff == 0).all()
    # Row 4 has 3 entries and k = 5; lower rows are served.
    r = [0] * 5 + [1] * 5 + [2] * 5 + [3] * 5 + [4] * 3
    c = list(range(5)) * 4 + [0, 1, 2]
    _, status2 = run_coo(5, 5, r, c, np.ones(len(r)))
    assert status2 == (2, 4, 3)


@pytest.mark.parametrize(
    "addrs,params,msg",
    [
        ([1] * 5, [1, 1, 0, 0], "knn_affinity_f32: needs 6 addresses and 4 parameters"),
        ([1] * 6, [1, 1, 0], "knn_affinity_f32: needs 6 addresses and 4 parameters"),
        ([1] * 6, [0, 1, 0, 0], "knn_affinity_f32: n must be positive, k and nnz non-negative"),
        ([1] * 6, [2, -1, 0, 0], "knn_affinity_f32: n must be positive, k and nnz non-negative"),
        ([1] * 6, [2, 1, -1, 1], "knn_affinity_f32: n must be positive, k and nnz non-negative"),
        ([1, 1, 1, 1, 0, 1], [2, 1, 0, 0], "deruzo: null float32 buffer address"),
        ([1, 1, 1, 1, 1, 0], [2, 1, 0, 0], "deruzo: null int32 buffer address"),
        ([0, 1, 1, 1, 1, 1], [2, 1, 0, 0], "deruzo: null float32 buffer address"),
        ([1, 0, 1, 1, 1, 1], [2, 1, 3, 1], "deruzo: null int32 buffer address"),
        ([1, 1, 0, 1, 1, 1], [2, 1, 3, 1], "deruzo: null int32 buffer address"),
        ([1, 1, 1, 0, 1, 1], [2, 1, 3, 1], "deruzo: null float32 buffer address"),
    ],
)
def test_refusals(addrs, params, msg):
    with pytest.raises(Exception) as e:
        db.knn_affinity_f32(addrs, params)
    assert type(e.value) is Exception and str(e.value) == msg


@pytest.mark.parametrize("bad", [(3, 0), (-1, 0), (0, 3), (0, -1)])
def test_coo_entry_outside_graph_writes_nothing(bad):
    r = np.array([0, bad[0]], np.int32)
    c = np.array([1, bad[1]], np.int32)
    d = np.ones(2, np.float32)
    aff = np.full((3, 3), -9, np.float32)
    status = np.full(3, -9, np.int32)
    with pytest.raises(Exception) as e:
        db.knn_affinity_f32([0, A(r), A(c), A(d), A(aff), A(status)], [3, 1, 2, 1])
    assert str(e.value) == "knn_affinity_f32: a COO entry lies outside the square graph"
    assert (status == -9).all() and (aff == -9).all()


def test_integer_constructor_rule():
    D = np.array([[0, 1], [1, 0]], np.float32)
    aff = np.zeros((2, 2), np.float32)
    status = np.zeros(3, np.int32)
    # True counts as 1 and 2.9 as 2.
    db.knn_affinity_f32([A(D), 0, 0, 0, A(aff), A(status)], [2, True, 0, 0])
    assert aff.tolist() == [[1, 0], [0, 1]]
    db.knn_affinity_f32([A(D), 0, 0, 0, A(aff), A(status)], [2.9, 2.9, 0, 0])
    assert aff.tolist() == [[1, 1], [1, 1]]


# An entry list of nnz values (int32 rows and columns, float32 distances) past int64 bytes
# cannot exist, in either mode: refused before anything is read or written.
@pytest.mark.parametrize("k,nnz,coo", [(2**62 + 1, 2**62 + 1, 0), (8, 2**61 + 1, 0), (4, 2**62, 0), (2, 2**62, 1)])
def test_refuses_an_entry_count_past_int64_bytes(k, nnz, coo):
    n = 5
    D = np.ones((n, n), np.float32)
    r, c, d = np.zeros(6, np.int32), np.zeros(6, np.int32), np.ones(6, np.float32)
    aff = np.full((n, n), -9, np.float32)
    status = np.full(3, -9, np.int32)
    with pytest.raises(Exception) as e:
        db.knn_affinity_f32([A(D), A(r), A(c), A(d), A(aff), A(status)], [n, k, nnz, coo])
    assert type(e.value) is Exception and str(e.value) == "knn_affinity_f32: size product overflows int64"
    assert (aff == -9).all() and (status == -9).all()
