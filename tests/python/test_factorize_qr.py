"""deruzo_factorize: Jacobi eigen-decomposition and SVD, the QR forms, the tall-skinny QR
with its kept factorization, and the Lanczos steps, against numpy float64."""
import threading

import numpy as np
import pytest

import child_bits
import deruzo_factorize as fz
from knn_reference import THREADS, threads  # noqa: F401  (fixture)
from testutil import addr as A, refusal as raises, results_per_worker_count, use_worker_count

F = np.float32
U = np.uint32
KEPT = "x_decomp tsqr: no kept factorization of this shape (tsqr_r with keep first)"
WIDE = ("qr: needs at least as many rows as columns, got 3 x 10. The route for a wide matrix is an LQ "
        "factorization of the transpose, which this tree does not carry (DEVIATION 593, "
        "decomposition/impl/linalg/detail/svd_full). REFUSED BY NAME rather than transposed silently, because "
        "the singular values of the transpose are the same and the VECTORS are not")


def nonconv(n):
    return (f"eigh: the round-robin Jacobi did not converge in 60 sweeps at n = {n}. An unconverged "
            "decomposition is not returned as if it were one (DEVIATION 590).")


def same_bits(runs):
    for r in runs[1:]:
        for x, y in zip(r, runs[0]):
            np.testing.assert_array_equal(np.asarray(x).view(U), np.asarray(y).view(U))


def sym(n, seed):
    m = np.random.default_rng(seed).standard_normal((n, n))
    return (m + m.T).astype(F)


def sign_rule(v):
    """Each column's first entry of largest magnitude made non-negative."""
    v = v.copy()
    idx = np.abs(v).argmax(0)
    v[:, v[idx, np.arange(v.shape[1])] < 0] *= -1
    return v


def eigh(a, uplo=None):
    n = a.shape[0]
    w, v = np.full(n, 7.0, F), np.full((n, n), 7.0, F)
    p = [n] if uplo is None else [n, uplo]
    assert fz.x_decomp_eigh(A(a), A(w), A(v), p) == n
    return w, v


# ---- eigh ----

@pytest.mark.parametrize("n,uplo", [(1, None), (5, 0), (33, 1), (33, 2), (70, None)])
def test_eigh_against_numpy(n, uplo):
    a = sym(n, n)
    if uplo:  # the other triangle is garbage that must not be read
        a[np.triu_indices(n, 1) if uplo == 1 else np.tril_indices(n, -1)] = 1e3
    full = np.tril(a) + np.tril(a, -1).T if uplo == 1 else np.triu(a) + np.triu(a, 1).T if uplo == 2 else a
    w, v = eigh(a, uplo)
    we, ve = np.linalg.eigh(full.astype(np.float64))
    assert np.abs(w - we).max() < 2e-5 * max(1, np.abs(we).max())
    assert (np.diff(w) >= 0).all()
    np.testing.assert_allclose(v, sign_rule(ve), atol=2e-4 * n)
    assert (v[np.abs(v).argmax(0), np.arange(n)] >= 0).all()


def test_eigh_ordering_and_scaling():
    w, v = eigh(np.diag([3.0, -1.0, 2.0]).astype(F))
    assert w.tolist() == [-1, 2, 3] and v.tolist() == [[0, 0, 1], [1, 0, 0], [0, 1, 0]]
    w, v = eigh(np.full((4, 4), 0.0, F) + 0 * np.eye(4, dtype=F))
    assert (w == 0).all() and (v == np.eye(4)[::-1]).all()      # ties: larger index first
    a = sym(6, 1)
    w0, v0 = eigh(a)
    for k in (-70, 70):                                          # scaled in and back exactly
        w1, v1 = eigh((a * F(2.0 ** k)).astype(F))
        np.testing.assert_array_equal(w1, (w0 * np.float64(2.0 ** k)).astype(F))
        np.testing.assert_array_equal(v1, v0)


def test_eigh_and_svd_are_the_same_at_every_worker_count(monkeypatch):
    # Large enough that the ordering, the sign rule and the transposes run in several tasks;
    # repeated diagonal values keep their tie order (larger index first) in every split.
    n = 400
    a = sym(n, 3)
    d = np.diag(np.repeat(np.arange(n // 4, dtype=F), 4)[np.random.default_rng(5).permutation(n)])

    def run():
        w, v = eigh(a)
        dw, dv = eigh(d)
        s, sv = svd(a)
        return [x.view(U).copy() for x in (w, v, dw, dv, s, sv)]

    runs = results_per_worker_count(monkeypatch, run)
    for got in runs[1:]:
        for x, y in zip(got, runs[0]):
            np.testing.assert_array_equal(x, y)
    w, v = runs[0][0].view(F), runs[0][1].view(F)
    assert np.abs(a.astype(np.float64) @ v - v * w).max() < 1e-3 * np.abs(w).max()
    dw, dv = runs[0][2].view(F), runs[0][3].view(F)
    assert (np.diff(dw) >= 0).all()
    for j in range(0, n, 4):  # each tie's unit vectors, larger source index first
        rows = np.abs(dv[:, j:j + 4]).argmax(0)
        assert (np.diff(rows) < 0).all()
        assert (np.diag(d)[rows] == dw[j:j + 4]).all()


@pytest.mark.parametrize("n, workers", [(300, "32"), (301, "32"), (700, "7"), (701, "16")])
def test_svd_sweeps_cut_into_other_pieces(monkeypatch, n, workers):
    # One worker cuts the 150 slots of order 300 into 9 pieces, 32 workers into 8 on 8
    # tasks, each advanced 8 rounds at a time; the odd orders have their phantom slot at a
    # piece's edge. At 7 workers each task holds several pieces, at 16 one each.
    a = np.random.default_rng(n).standard_normal((n, n)).astype(F)
    runs = []
    for t in ("1", workers):
        use_worker_count(monkeypatch, t)
        runs.append([x.view(U).copy() for x in svd(a)])
    for x, y in zip(runs[1], runs[0]):
        np.testing.assert_array_equal(x, y)


def test_svd_calls_at_once_share_the_workers(monkeypatch):
    # Four calls at once leave each fewer workers than tasks, so pieces run on other tasks
    # than their own; every call still gives its one-worker bits.
    mats = [np.random.default_rng(k).standard_normal((600, 600)).astype(F) for k in range(4)]
    use_worker_count(monkeypatch, "1")
    want = [[x.view(U).copy() for x in svd(a)] for a in mats]
    use_worker_count(monkeypatch, "16")
    got = [None] * len(mats)

    def call(k):
        got[k] = [x.view(U).copy() for x in svd(mats[k])]

    ts = [threading.Thread(target=call, args=(k,)) for k in range(len(mats))]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    for g, w in zip(got, want):
        for x, y in zip(g, w):
            np.testing.assert_array_equal(x, y)


def test_eigh_refusals_and_failures():
    a = sym(4, 2)
    a[1, 2] = a[2, 1] = np.nan
    w, v = np.full(4, 7.0, F), np.full((4, 4), 7.0, F)
    assert raises(fz.x_decomp_eigh, A(a), A(w), A(v), [4]) == nonconv(4)
    assert (w == 7).all() and (v == 7).all()
    assert raises(fz.x_decomp_eigh, 8, 8, 8, [0]) == "x_decomp: eigh needs n >= 1"
    assert raises(fz.x_decomp_eigh, 8, 8, 8, [2, 3]) == "x_decomp: eigh uplo is 0, 1 (L) or 2 (U)"
    assert raises(fz.x_decomp_eigh, 8, 8, 8, [46341]) == \
        "eigh: n must be in [1, 46340] so n * n cells stay addressable, got 46341"


def test_eigh_batch_matches_single_calls_and_stops_at_a_failure(threads):
    n, count = 6, 300
    mats = np.stack([sym(n, s) for s in range(count)])
    runs = []
    for t in THREADS:
        threads(t)
        w, v = np.zeros((count, n), F), np.zeros((count, n, n), F)
        assert fz.x_decomp_eigh_batch(A(mats), A(w), A(v), [count, n]) == count
        runs.append((w, v))
    same_bits(runs)
    for k in (0, 7, 299):
        w1, v1 = eigh(mats[k])
        np.testing.assert_array_equal(runs[0][0][k], w1)
        np.testing.assert_array_equal(runs[0][1][k], v1)
    mats[2, 0, 0] = np.inf
    w, v = np.full((count, n), 7.0, F), np.full((count, n, n), 7.0, F)
    assert raises(fz.x_decomp_eigh_batch, A(mats), A(w), A(v), [count, n]) == nonconv(n)
    np.testing.assert_array_equal(w[:2], runs[0][0][:2])
    assert (w[2:] == 7).all() and (v[2:] == 7).all()
    assert fz.x_decomp_eigh_batch(0 + 8, 8, 8, [0, 3]) == 0
    assert raises(fz.x_decomp_eigh_batch, 8, 8, 8, [1, 0]) == "x_decomp: eigh_batch needs n >= 1, batch >= 0"
    assert raises(fz.x_decomp_eigh_batch, 8, 8, 8, [2**31 - 1, 2**31 - 1]) == \
        "x_decomp: eigh_batch exceeds the Int32 index bound"


# ---- svd and the R factor ----

def svd(a):
    m, n = a.shape
    s, v = np.full(n, 7.0, F), np.full((n, n), 7.0, F)
    assert fz.x_decomp_svd(A(a), A(s), A(v), [m, n]) == n
    return s, v


@pytest.mark.parametrize("m,n", [(1, 1), (9, 9), (300, 17), (2000, 60), (700, 333), (400, 400)])
def test_svd_against_numpy(m, n, threads):
    a = np.random.default_rng(m).standard_normal((m, n)).astype(F)
    runs = []
    for t in THREADS:                       # the R step runs row slices in tasks
        threads(t)
        runs.append(svd(a))
    same_bits(runs)
    s, v = runs[0]
    ref = np.linalg.svd(a.astype(np.float64), compute_uv=False)
    np.testing.assert_allclose(np.sort(s)[::-1], ref, rtol=1e-4, atol=1e-5 * ref[0])
    np.testing.assert_allclose(v.T.astype(np.float64) @ v, np.eye(n), atol=1e-5 * n)
    # Column i of v is the right singular vector of s[i]: |A v_i| = s_i.
    np.testing.assert_allclose(np.linalg.norm(a.astype(np.float64) @ v, axis=0), s, rtol=1e-4, atol=1e-4)


def test_svd_edge_cases():
    s, v = svd(np.diag([1.0, 3.0]).astype(F))
    assert s.tolist() == [1, 3] and v.tolist() == [[1, 0], [0, 1]]    # column order, unsorted
    a = np.random.default_rng(3).standard_normal((20, 4)).astype(F)
    s0, v0 = svd(a)
    s1, v1 = svd((a * F(2.0 ** -84)).astype(F))
    np.testing.assert_array_equal(s1, (s0 * 2.0 ** -84).astype(F))
    np.testing.assert_array_equal(v1, v0)
    a[:, 2] = 0
    s, _ = svd(a)
    assert s[2] == 0
    assert raises(fz.x_decomp_svd, 8, 8, 8, [3, 4]) == "x_decomp: svd needs m >= n >= 1 (a tall matrix)"


@pytest.mark.parametrize("m,n", [(7, 1), (39, 5), (40, 5), (5 * 256, 5), (700, 3), (300, 130), (300, 144), (260, 256)])
def test_qr_r_slices(m, n, threads):
    """m < 8n: one slice; 8n: two; 256n: 64 slices, run in tasks. One slice of 130 columns
    is factored in rows copied onto lines, of 144 in place when its rows start on lines, of
    256 in rows a line longer."""
    a = np.random.default_rng(m).standard_normal((m, n)).astype(F)
    runs = []
    for t in THREADS:
        threads(t)
        r = np.full((n, n), 7.0, F)
        assert fz.x_decomp_qr_r(A(a), A(r), [m, n]) == n
        runs.append((r,))
    same_bits(runs)
    r = runs[0][0]
    assert (np.tril(r, -1) == 0).all()
    np.testing.assert_allclose(np.abs(r), np.abs(np.linalg.qr(a.astype(np.float64), mode="r")), atol=2e-5 * m)


def test_qr_r_refusals():
    assert raises(fz.x_decomp_qr_r, 8, 8, [3, 4]) == "x_decomp: qr_r needs m >= n >= 1"
    assert raises(fz.x_decomp_qr_r, 8, 8, [46341, 46341]) == \
        "qr: n_cols must be in [1, 46340] so n_cols * n_cols cells stay addressable, got 46341"


# ---- non-finite inputs: one set of bits at every worker count ----

NAN_PAYLOAD, NEG_NAN = np.array([0x7FC12345, 0xFFC00001], U).view(F)


def nonfinite_inputs(m, n):
    """A NaN column with a payload, NaNs of both signs in one column, a -NaN entry, an inf
    entry and a -inf row."""
    def spoiled(f):
        a = np.random.default_rng(m + n).standard_normal((m, n)).astype(F)
        f(a)
        return a
    return [spoiled(lambda a: a.__setitem__((slice(None), 5), NAN_PAYLOAD)),
            spoiled(lambda a: (a.__setitem__((slice(0, None, 2), 9), NAN_PAYLOAD),
                               a.__setitem__((slice(1, None, 2), 9), NEG_NAN))),
            spoiled(lambda a: a.__setitem__((m // 2, n // 3), -np.nan)),
            spoiled(lambda a: a.__setitem__((m // 2, n // 3), np.inf)),
            spoiled(lambda a: a.__setitem__((m - 1, slice(None)), -np.inf))]


# 8192 x 128 stacks 16 slice factors, which take the row parts; 4096 x 128 stacks 8, which
# take the column blocks; 600 x 600 is one slice, in column blocks from eight workers. Finite
# entries near 1e30 overflow the squared norms into NaNs as well.
def nonfinite_qr_r():
    out = []
    for m, n in ((8192, 128), (4096, 128), (600, 600)):
        huge = (np.random.default_rng(m).standard_normal((m, n)) * 1e30).astype(F)
        for a in nonfinite_inputs(m, n) + [huge]:
            r = np.full((n, n), 7.0, F)
            assert fz.x_decomp_qr_r(A(a), A(r), [m, n]) == n
            out.append(r.tobytes())
    return b"".join(out)


def nonfinite_svd():
    out = []
    for m, n in ((8192, 128), (600, 600)):
        for a in nonfinite_inputs(m, n):
            out += [x.tobytes() for x in svd(a)]
    return b"".join(out)


def nonfinite_orth_diag():
    out = []
    for a in nonfinite_inputs(8192, 128)[::2]:
        d = np.zeros(128, F)
        assert fz.x_decomp_orth_diag(A(a), A(d), [8192, 128]) == 128
        out += [a.tobytes(), d.tobytes()]
    return b"".join(out)


@pytest.mark.parametrize("entry", ["qr_r", "svd", "orth_diag"])
def test_nonfinite_inputs_give_the_same_bits_at_every_worker_count(entry):
    # Children started at 1 and 3 workers, the default count and held to three CPUs.
    runs = child_bits.runs(__name__, "nonfinite_" + entry, pinned=True)
    assert len({r.digest for r in runs.values()}) == 1, runs


# ---- orthonormalisation ----

def test_orth_routes():
    rng = np.random.default_rng(5)
    x0 = rng.standard_normal((10, 3)).astype(F)
    x0[:, 2] = x0[:, 0]
    for entry in ("ts", "passes"):
        x = x0.copy()
        if entry == "ts":
            assert fz.x_decomp_orth(A(x), [10, 3]) == 3
        else:
            d = np.zeros(3, F)
            assert fz.x_decomp_orth_diag(A(x), A(d), [10, 3]) == 3
            assert d[2] == 0 and d[0] != 0
        assert (x[:, 2] == 0).all()
        np.testing.assert_allclose(x[:, :2].T @ x[:, :2], np.eye(2), atol=1e-6)
        # Same span as the input's independent columns.
        proj = x[:, :2] @ (x[:, :2].T @ x0[:, :2])
        np.testing.assert_allclose(proj, x0[:, :2], atol=1e-5)
    q = np.linalg.qr(rng.standard_normal((50, 4)))[0].astype(F)
    d = np.zeros(4, F)
    fz.x_decomp_orth_diag(A(q), A(d), [50, 4])
    np.testing.assert_allclose(np.abs(d), 1, atol=1e-6)
    w = rng.standard_normal((3, 10)).astype(F)
    assert raises(fz.x_decomp_orth, A(w), [3, 10]) == WIDE
    d = np.zeros(10, F)
    w0 = w.copy()
    assert raises(fz.x_decomp_orth_diag, A(w), A(d), [3, 10]) == WIDE
    assert (d == 1).all() and (w == w0).all()


# ---- explicit Householder QR ----

# 700 x 700: blocks of columns on more tasks than its reflector chain alone would take.
@pytest.mark.parametrize("m,n", [(1, 4), (3, 5), (513, 6), (514, 6), (1026, 40), (700, 700)])
def test_geqrf_orgqr(m, n, threads):
    a0 = np.random.default_rng(m).standard_normal((m, n)).astype(F)
    k = min(m, n)
    runs = []
    for t in THREADS:
        threads(t)
        a, tau, q = a0.copy(), np.full(k, 7.0, F), np.full((m, k), 7.0, F)
        assert fz.x_decomp_geqrf(A(a), A(tau), [m, n]) == k
        assert fz.x_decomp_orgqr(A(a), A(tau), A(q), [m, n, k, k]) == k
        runs.append((a, tau, q))
    same_bits(runs)
    a, tau, q = runs[0]
    if m == 1:
        assert (a == a0).all()
    below = min(m - 1, n)                  # reflectors with rows under the diagonal
    assert ((tau[:below] >= 1) & (tau[:below] < 2)).all() and (tau[below:] == 0).all()
    np.testing.assert_allclose(q.astype(np.float64) @ np.triu(a[:k]), a0, atol=1e-5 * m)
    np.testing.assert_allclose(q.T.astype(np.float64) @ q, np.eye(k), atol=1e-6 * m)


@pytest.mark.parametrize("m,n", [(6000, 33), (20000, 40), (4100, 512)])
def test_geqrf_tall_rows_and_column_blocks(m, n, threads):
    # Tall shapes take the row-slice × column-block route: the same bits at every worker
    # count, and a factorisation of the input.
    a0 = np.random.default_rng(n).standard_normal((m, n)).astype(F)
    a0[::5, 7] = 0                          # sparse column, exact zeros below some pivots
    runs = []
    for t in THREADS:
        threads(t)
        a, tau = a0.copy(), np.full(n, 7.0, F)
        assert fz.x_decomp_geqrf(A(a), A(tau), [m, n]) == n
        runs.append((a, tau))
    same_bits(runs)
    a, tau = runs[0]
    q = np.full((m, n), 7.0, F)
    assert fz.x_decomp_orgqr(A(a), A(tau), A(q), [m, n, n, n]) == n
    assert ((tau >= 1) & (tau < 2)).all()
    np.testing.assert_allclose(q.astype(np.float64) @ np.triu(a[:n]), a0, atol=2e-5 * np.sqrt(m))
    r = np.linalg.qr(a0.astype(np.float64), mode="r")
    np.testing.assert_allclose(np.abs(np.diag(a)), np.abs(np.diag(r)), rtol=1e-4)


def test_geqrf_special_columns_and_refusals():
    a = np.array([[-2.0, 1], [0, 1], [0, 1]], F)     # nothing below the diagonal: kept, sign included
    tau = np.zeros(2, F)
    fz.x_decomp_geqrf(A(a), A(tau), [3, 2])
    assert tau[0] == 0 and a[0, 0] == -2
    big = np.array([[3e30], [4e30]], F)                # scaled norm: no overflow
    fz.x_decomp_geqrf(A(big), A(tau), [2, 1])
    assert big[0, 0] == F(-5e30)
    q = np.full((4, 2), 7.0, F)
    fz.x_decomp_orgqr(A(a), A(tau), A(q), [4, 1, 0, 2])
    assert (q == np.eye(4, 2)).all()
    msg = "x_decomp: orgqr needs 1 <= qc <= m and kk <= min(m, n)"
    for p in ([4, 2, 0, 5], [4, 2, 3, 2], [4, 2, 0, 0]):
        assert raises(fz.x_decomp_orgqr, 8, 8, 8, p) == msg
    assert raises(fz.x_decomp_geqrf, 8, 8, [0, 3]) == "x_decomp: geqrf needs m, n >= 1"


# ---- tall-skinny QR ----

def tsqr_r(a, rhs, keep):
    m, d = a.shape
    nrhs = rhs.shape[1]
    r = np.full((d + nrhs, d + nrhs), 7.0, F)
    assert fz.x_decomp_tsqr_r(A(a), A(rhs), A(r), [m, d, nrhs, keep]) == d + nrhs
    return r


def tsqr_q(c, m):
    q = np.full((m, c.shape[1]), 7.0, F)
    assert fz.x_decomp_tsqr_q(A(c), A(q), [m, c.shape[0], c.shape[1]]) == c.shape[1]
    return q


@pytest.mark.parametrize("m,d,nrhs", [(100, 1, 0), (4096, 16, 1), (6143, 30, 3), (6144, 33, 0), (600, 40, 40)])
def test_tsqr_factor_and_apply(m, d, nrhs, threads):
    rng = np.random.default_rng(m + d)
    a, rhs = rng.standard_normal((m, d)).astype(F), rng.standard_normal((m, max(nrhs, 1))).astype(F)
    c = d + nrhs
    full = np.hstack([a, rhs[:, :nrhs]]).astype(np.float64)
    runs = []
    for t in THREADS:
        threads(t)
        r = tsqr_r(a, rhs[:, :nrhs] if nrhs else a[:, :0], 1)
        runs.append((r, tsqr_q(np.eye(c, dtype=F), m)))
    same_bits(runs)
    r, q = runs[0]
    assert (np.tril(r, -1) == 0).all()
    np.testing.assert_allclose(np.abs(r), np.abs(np.linalg.qr(full, mode="r")), atol=3e-6 * m ** 0.5 * c)
    np.testing.assert_allclose(q.astype(np.float64) @ r, full, atol=3e-6 * m ** 0.5 * c)
    np.testing.assert_allclose(q.T.astype(np.float64) @ q, np.eye(c), atol=2e-6 * c)


def test_tsqr_store_keeps_one_factorization_for_one_use():
    rng = np.random.default_rng(9)
    a = rng.standard_normal((50, 4)).astype(F)
    eye = np.eye(4, dtype=F)
    r = tsqr_r(a, a[:, :0], 0)
    assert raises(fz.x_decomp_tsqr_q, A(eye), A(a), [50, 4, 4]) == KEPT       # keep off: nothing kept
    tsqr_r(a, a[:, :0], 1)
    q1 = tsqr_q(eye, 50)
    np.testing.assert_allclose(q1 @ r, a, atol=1e-5)
    assert raises(fz.x_decomp_tsqr_q, A(eye), A(a), [50, 4, 4]) == KEPT       # used once
    tsqr_r(a, a[:, :0], 1)
    assert raises(fz.x_decomp_tsqr_q, A(eye), A(a), [49, 4, 4]) == KEPT       # another shape drops it
    assert raises(fz.x_decomp_tsqr_q, A(eye), A(a), [50, 4, 4]) == KEPT
    tsqr_r(a, a[:, :0], 1)
    assert fz.x_decomp_tsqr_q(A(eye), A(eye), [50, 4, 0]) == 0                 # release
    assert raises(fz.x_decomp_tsqr_q, A(eye), A(a), [50, 4, 4]) == KEPT
    tsqr_r(a, a[:, :0], 1)
    y = rng.standard_normal(50).astype(F)
    r2, xm, ym = np.zeros((5, 5), F), np.zeros(4, F), np.zeros(1)
    fz.x_decomp_ols_tsqr_r(A(a), A(y), A(r2), A(xm), A(ym), [50, 4])         # drops what was kept
    assert raises(fz.x_decomp_tsqr_q, A(eye), A(a), [50, 4, 4]) == KEPT


def test_tsqr_refusals():
    bound = "x_decomp: tsqr_r needs 1 <= d, d + nrhs <= 512 and m >= d + nrhs"
    for p in ([600, 500, 13, 0], [600, 0, 3, 0], [12, 10, 3, 0]):
        assert raises(fz.x_decomp_tsqr_r, 8, 8, 8, p) == bound
    assert raises(fz.x_decomp_tsqr_r, 8, 8, 8, [2**22, 512, 0, 0]) == "x_decomp: tsqr_r exceeds the Int32 index bound"
    assert raises(fz.x_decomp_tsqr_q, 8, 8, [2**22, 4, 512]) == "x_decomp: tsqr_q exceeds the Int32 index bound"
    assert raises(fz.x_decomp_ols_tsqr_r, 8, 8, 8, 8, 8, [4, 4]) == \
        "x_decomp: ols_tsqr_r needs 1 <= d, d + 1 <= 512 and m >= d + 1"
    assert raises(fz.x_decomp_ols_tsqr_r, 8, 8, 8, 8, 8, [2**22, 511]) == \
        "x_decomp: ols_tsqr_r exceeds the Int32 index bound"
    assert raises(fz.x_decomp_ols_tsqr_r, 8, 8, 8, 8, 0, [9, 4]) == "x_decomp: null float64 buffer address"


def test_ols_tsqr_r_affine_target():
    rng = np.random.default_rng(4)
    m, d = 5000, 6
    x = (rng.standard_normal((m, d)) + 3).astype(F)
    y = (x.astype(np.float64) @ np.arange(1, d + 1) + 2.5).astype(F)
    r, xm, ym = np.zeros((d + 1, d + 1), F), np.zeros(d, F), np.zeros(1)
    assert fz.x_decomp_ols_tsqr_r(A(x), A(y), A(r), A(xm), A(ym), [m, d]) == d + 1
    np.testing.assert_array_equal(xm, (x.astype(np.float64).sum(0) / m).astype(F))
    assert ym[0] == pytest.approx(y.astype(np.float64).mean(), rel=1e-12)
    assert abs(r[d, d]) < 1e-3 * np.abs(r).max()
    coef = np.linalg.solve(r[:d, :d].astype(np.float64), r[:d, d])
    np.testing.assert_allclose(coef, np.arange(1, d + 1), rtol=1e-3)


def test_store_under_two_threads():
    """orth and tsqr pairs on different shapes from two Python threads: no crash, and orth
    gives the single-threaded bits."""
    rng = np.random.default_rng(8)
    x0 = rng.standard_normal((3000, 7)).astype(F)
    want = x0.copy()
    fz.x_decomp_orth(A(want), [3000, 7])
    b = rng.standard_normal((5000, 5)).astype(F)
    errors = []

    def orth_loop():
        for _ in range(40):
            x = x0.copy()
            fz.x_decomp_orth(A(x), [3000, 7])
            if not np.array_equal(x.view(U), want.view(U)):
                errors.append("orth bits")

    def pair_loop():
        eye = np.eye(5, dtype=F)
        for _ in range(40):
            r, q = np.zeros((5, 5), F), np.zeros((5000, 5), F)
            fz.x_decomp_tsqr_r(A(b), A(b), A(r), [5000, 5, 0, 1])
            try:
                fz.x_decomp_tsqr_q(A(eye), A(q), [5000, 5, 5])
            except Exception as e:      # the other thread may have dropped it: the message only
                if str(e) != KEPT:
                    errors.append(str(e))

    ts = [threading.Thread(target=orth_loop), threading.Thread(target=pair_loop)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert errors == []


# ---- Lanczos ----

def lanczos_ref(a, q0, k):
    """Float64 Lanczos with the same two classical Gram-Schmidt passes."""
    n = a.shape[0]
    q = np.zeros((k + 1, n))
    q[0] = q0
    al, be = np.zeros(k), np.zeros(k)
    for j in range(k):
        w = a @ q[j]
        for _ in range(2):
            h = q[: j + 1] @ w
            w = w - q[: j + 1].T @ h
            al[j] += h[j]
        be[j] = np.linalg.norm(w)
        q[j + 1] = w / be[j]
    return q, al, be


def lanczos(a, q, t, n, k0, k1, kmax):
    return fz.x_decomp_lanczos(A(a), A(q), A(t), [n, k0, k1, kmax])


@pytest.mark.parametrize("n,kmax", [(50, 8), (600, 12)])
def test_lanczos_against_float64_and_split_ranges(n, kmax, threads):
    a = sym(n, n) / np.float32(n ** 0.5)
    q0 = np.random.default_rng(1).standard_normal(n)
    q0 /= np.linalg.norm(q0)
    runs = []
    for t in THREADS:
        threads(t)
        for split in ([0, kmax], [0, 1, 5, kmax]):
            q, tt = np.zeros((kmax + 1, n), F), np.full(2 * kmax, 7.0, F)
            q[0] = q0
            for k0, k1 in zip(split, split[1:]):
                assert lanczos(a, q, tt, n, k0, k1, kmax) == k1 - k0
            runs.append((q, tt))
    same_bits(runs)
    q, tt = runs[0]
    qr, al, be = lanczos_ref(a.astype(np.float64), q0, kmax)
    np.testing.assert_allclose(tt[:kmax], al, atol=1e-4)
    np.testing.assert_allclose(tt[kmax:], be, atol=1e-4)
    np.testing.assert_allclose(q, qr, atol=1e-4)


def test_lanczos_edge_cases():
    q, t = np.zeros((4, 3), F), np.full(6, 7.0, F)
    q[0, 0] = 1
    assert lanczos(np.eye(3, dtype=F), q, t, 3, 0, 3, 3) == 3          # immediate breakdown
    assert t.tolist() == [1, 0, 0, 0, 0, 0] and (q[1:] == 0).all()
    q, t = np.zeros((2, 2), F), np.zeros(2, F)
    q[0] = F(2 ** -0.5)
    lanczos(np.diag([1.0, 3.0]).astype(F), q, t, 2, 0, 1, 1)
    np.testing.assert_allclose(t, [2, 1], rtol=1e-6)
    np.testing.assert_allclose(q[1], [-(2 ** -0.5), 2 ** -0.5], rtol=1e-6)
    assert fz.x_decomp_lanczos(0, 0, 0, [10, 2, 2, 5]) == 0
    assert raises(fz.x_decomp_lanczos, 0, 8, 8, [10, 0, 1, 5]) == "x_decomp: null float32 buffer address"
    for p in ([10, 0, 5, 4], [0, 0, 0, 0], [10, 3, 2, 5], [2**30, 0, 1, 1]):
        assert raises(fz.x_decomp_lanczos, 8, 8, 8, p) == "x_decomp: lanczos steps out of range"
