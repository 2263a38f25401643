"""deruzo_proximity: k-nearest-neighbour selection and graph, local outlier factor and
nearest-neighbour imputation against float64 numpy references."""
import numpy as np
import pytest

import deruzo_proximity as xp
from testutil import addr, results_per_worker_count, worker_counts  # noqa: F401 (fixture)

F = np.float32
I32 = np.int32


def bits(a):
    return np.asarray(a, F).view(np.uint32)


def knn_sq(q, r, k, exclude=0, fn=xp.xn_knn_sq):
    dist, idx = np.full((len(q), k), 7.0, F), np.full((len(q), k), -7, I32)
    fn([addr(q), addr(r), addr(dist), addr(idx)], [len(q), len(r), q.shape[1], k, exclude], None)
    return dist, idx


def knn_select(dmat, k, exclude=0):
    n, m = dmat.shape
    dist, idx = np.full((n, k), 7.0, F), np.full((n, k), -7, I32)
    xp.xn_knn_select([addr(dmat), addr(dist), addr(idx)], [n, m, k, exclude], None)
    return dist, idx


def stable_knn(d64, k, exclude=False):
    """Brute force: stable argsort of each row, NaN and +inf never listed."""
    n = len(d64)
    dist, idx = np.full((n, k), np.inf), np.full((n, k), -1)
    for i in range(n):
        row = d64[i].copy()
        if exclude:
            row[i] = np.inf
        order = [j for j in np.argsort(row, kind="stable") if np.isfinite(row[j])][:k]
        dist[i, :len(order)], idx[i, :len(order)] = row[order], order
    return dist, idx


def sq64(q, r):
    return ((q.astype(float)[:, None] - r.astype(float)[None]) ** 2).sum(-1)


# ---- selection ---------------------------------------------------------------------------


@pytest.mark.parametrize("n,m,d,k,exclude", [(40, 300, 8, 5, 0), (64, 64, 3, 7, 1), (9, 4, 2, 6, 0),
                                            (130, 1000, 33, 10, 0)])
def test_knn_sq_matches_brute_force(n, m, d, k, exclude):
    rng = np.random.default_rng(n + m)
    # Reference rows on a coarse grid keep the distance gaps clear of float32 rounding.
    r = rng.integers(-20, 20, (m, d)).astype(F)
    q = r[:n].copy() if exclude else rng.integers(-20, 20, (n, d)).astype(F) + F(0.25)
    dist, idx = knn_sq(q, r, k, exclude)
    ref_d, ref_i = stable_knn(sq64(q, r), k, exclude=bool(exclude))
    assert (idx == ref_i).all()
    np.testing.assert_allclose(dist, ref_d, rtol=1e-6)
    tiled = knn_sq(q, r, k, exclude, fn=xp.xn_knn_sq_tiled)
    assert (bits(tiled[0]) == bits(dist)).all() and (tiled[1] == idx).all()


@pytest.mark.parametrize("scale,exclude", [(1.0, 1), (2.0**-66, 0)])
def test_knn_sq_gives_the_bits_of_the_distance_cells_and_selection(worker_counts, scale, exclude):
    # Past one group of query rows and one chunk of reference rows, with ragged tails; the
    # tiny scale keeps squares crossing into the subnormal range.
    rng = np.random.default_rng(17)
    n, m, d, k = 800, 2500, 40, 9
    r = (rng.integers(-3, 4, (m, d)) * scale).astype(F)
    q = r[:n].copy() if exclude else (rng.integers(-3, 4, (n, d)) * scale).astype(F)
    dmat = np.empty((n, m), F)
    xp.xn_sqdist([addr(q), addr(r), addr(dmat)], [n, m, d], None)
    ref_d, ref_i = knn_select(dmat, k, exclude)
    for fn in (xp.xn_knn_sq, xp.xn_knn_sq_tiled):
        dist, idx = knn_sq(q, r, k, exclude, fn=fn)
        assert (idx == ref_i).all() and (bits(dist) == bits(ref_d)).all()


def test_knn_select_ties_and_nonfinite_values():
    d = np.array([[2, 1, 1, 3]], F)
    assert knn_select(d, 2)[1].tolist() == [[1, 2]] and knn_select(d, 2)[0].tolist() == [[1, 1]]
    assert knn_select(d, 1)[1].tolist() == [[1]]
    # -0 and +0 tie: they keep their column order.
    z = np.array([[0.0, -0.0, 0.0]], F)
    assert knn_select(z, 3)[1].tolist() == [[0, 1, 2]]
    d = np.array([[np.nan, np.inf, 5.0, np.nan]], F)
    dist, idx = knn_select(d, 3)
    assert idx.tolist() == [[2, -1, -1]] and dist.tolist() == [[5.0, np.inf, np.inf]]
    rng = np.random.default_rng(1)
    d = rng.integers(0, 6, (30, 40)).astype(F)
    d[rng.random(d.shape) < 0.1] = np.nan
    for exclude in (0, 1):
        dist, idx = knn_select(d, 8, exclude)
        ref_d, ref_i = stable_knn(d.astype(float), 8, exclude=bool(exclude))
        assert (idx == ref_i).all() and (dist == ref_d).all()


def test_knn_edge_cases():
    q = np.array([[0.0, 0.0], [1.0, 1.0], [0.0, 0.0]], F)
    # Exclude: row i never lists itself; a duplicate row at distance 0 comes first.
    assert knn_sq(q, q, 2, exclude=1)[1].tolist() == [[2, 1], [0, 2], [0, 1]]
    # d = 0: every distance is +0, the first candidates in index order.
    z = np.zeros((2, 0), F)
    dist, idx = knn_sq(z, np.zeros((5, 0), F), 3, exclude=1)
    assert idx.tolist() == [[1, 2, 3], [0, 2, 3]] and (bits(dist) == 0).all()
    # m = 0: every slot is (+inf, -1).
    dist, idx = knn_sq(q, np.zeros((0, 2), F), 2)
    assert (idx == -1).all() and (dist == np.inf).all()
    # A NaN reference row is never listed.
    r = np.array([[np.nan, 0.0], [3.0, 3.0]], F)
    assert knn_sq(q[:1], r, 2)[1].tolist() == [[1, -1]]


def test_k_zero_writes_nothing():
    q = np.ones((3, 2), F)
    dist, idx = np.full(4, 7.0, F), np.full(4, -7, I32)
    for fn in (xp.xn_knn_sq, xp.xn_knn_sq_tiled):
        fn([addr(q), addr(q), addr(dist), addr(idx)], [3, 3, 2, 0, 0], None)
    xp.xn_knn_select([addr(q), addr(dist), addr(idx)], [3, 2, 0, 0], None)
    assert (dist == 7.0).all() and (idx == -7).all()


def test_knn_graph_matches_scatter():
    rng = np.random.default_rng(4)
    idx = rng.integers(-1, 12, (20, 5)).astype(I32)
    idx[0] = [3, -1, 3, -1, -1]
    conn = np.full((20, 12), 7.0, F)
    xp.xn_knn_graph([addr(idx), addr(conn)], [20, 12, 5], None)
    ref = np.zeros((20, 12))
    for i, row in enumerate(idx):
        ref[i, row[row >= 0]] = 1.0
    assert (conn == ref).all() and conn[0].tolist() == [0, 0, 0, 1] + [0] * 8


# ---- local outlier factor ----------------------------------------------------------------


def lof_calls(dist, idx, ref_dist, ref_lrd=None):
    n, k = idx.shape
    lrd = np.full(n, 7.0, F)
    xp.xn_lof_lrd([addr(dist), addr(idx), addr(ref_dist), addr(lrd)], [k, n, 0], None)
    score = np.full(n, 7.0, F)
    ref_lrd = lrd if ref_lrd is None else ref_lrd
    xp.xn_lof_score([addr(idx), addr(ref_lrd), addr(lrd), addr(score)], [k, n, 0], None)
    return lrd, score


def lof64(dist, idx, ref_dist, ref_lrd=None):
    k = idx.shape[1]
    reach = np.maximum(dist.astype(float), ref_dist.astype(float)[idx, k - 1])
    lrd = 1.0 / (reach.mean(1) + 1e-10)
    ref = lrd if ref_lrd is None else ref_lrd
    return lrd, -(ref[idx] / lrd[:, None]).mean(1)


def test_lof_matches_float64_and_ranks_planted_outliers_lowest():
    rng = np.random.default_rng(6)
    x = rng.standard_normal((300, 3)).astype(F)
    x[:4] += F(8.0)  # far from the cloud and from each other
    x[:4] *= np.array([[1, -1, 1], [-1, 1, 1], [1, 1, -1], [-1, -1, -1]], F)
    k = 10
    dist, idx = knn_sq(x, x, k, exclude=1)
    dist = np.sqrt(dist).astype(F)
    lrd, score = lof_calls(dist, idx, dist)
    ref_lrd, ref_score = lof64(dist, idx, dist)
    np.testing.assert_allclose(lrd, ref_lrd, rtol=1e-5)
    np.testing.assert_allclose(score, ref_score, rtol=1e-5)
    assert set(np.argsort(score)[:4]) == {0, 1, 2, 3}
    # New rows scored against the fitted densities.
    new = np.array([[0.0, 0.0, 0.0], [20.0, 20.0, 20.0]], F)
    nd, ni = knn_sq(new, x, k)
    nd = np.sqrt(nd).astype(F)
    new_lrd, new_score = lof_calls(nd, ni, dist, ref_lrd=lrd)
    ref_lrd, ref_score = lof64(nd, ni, dist, ref_lrd=lrd.astype(float))
    np.testing.assert_allclose(new_score, ref_score, rtol=1e-5)
    assert new_score[1] < -2 < new_score[0]


def test_lof_edge_cases():
    idx = np.array([[1, 2], [0, 2], [0, 1]], I32)
    zeros = np.zeros((3, 2), F)
    lrd, score = lof_calls(zeros, idx, zeros)
    # Duplicates: the mean reach is 0, so the density is 1 / 1e-10 in float32, not +inf.
    assert (lrd == F(1) / np.array([0x2EDBE6FF], np.uint32).view(F)[0]).all()
    assert (score == -1.0).all()
    # k = 0: 0 / 0.
    lrd, score = np.full(1, 7.0, F), np.full(1, 7.0, F)
    xp.xn_lof_lrd([addr(zeros), addr(idx), addr(zeros), addr(lrd)], [0, 1, 0], None)
    xp.xn_lof_score([addr(idx), addr(lrd), addr(lrd), addr(score)], [0, 1, 0], None)
    assert np.isnan(lrd[0]) and np.isnan(score[0])


# ---- imputation --------------------------------------------------------------------------


def impute(x, f, k, weights, cells=None, fn=None):
    n, d = x.shape
    out = np.full(x.shape, 7.0, F)
    if cells is None:
        xp.xn_knn_impute([addr(x), addr(f), addr(out)], [n, len(f), d, k, weights], None)
    else:
        cells = np.asarray(cells, I32)
        (fn or xp.xn_knn_impute_cells)([addr(cells), addr(x), addr(f), addr(out)],
                                       [n, len(f), d, k, weights, len(cells)], None)
    return out


def impute64(x, f, k, weights):
    """The imputation rule in float64: NaN-aware distances scaled by d / present, k nearest
    donors with the column (stable), uniform or inverse-distance weights, else the mean."""
    n, d = x.shape
    out = x.astype(float).copy()
    for i, c in zip(*np.nonzero(np.isnan(x))):
        cand = []
        for r in range(len(f)):
            if np.isnan(f[r, c]):
                continue
            ok = ~np.isnan(x[i]) & ~np.isnan(f[r])
            if ok.sum() == 0:
                continue
            cand.append((np.sqrt(((x[i, ok].astype(float) - f[r, ok]) ** 2).sum() / ok.sum() * d), r))
        cand = sorted(cand, key=lambda t: t[0])[:k]
        if cand:
            dist = np.array([t[0] for t in cand])
            vals = np.array([f[t[1], c] for t in cand], float)
            if weights == 1:
                w = (dist == 0).astype(float) if (dist == 0).any() else 1 / dist
            else:
                w = np.ones(len(cand))
            out[i, c] = (w * vals).sum() / w.sum()
        else:
            col = f[:, c][~np.isnan(f[:, c])]
            out[i, c] = col.astype(float).mean() if len(col) else 0.0
    return out


@pytest.mark.parametrize("weights", [0, 1])
def test_imputation_matches_float64(weights):
    rng = np.random.default_rng(weights)
    f = rng.standard_normal((120, 6)).astype(F)
    f[rng.random(f.shape) < 0.15] = np.nan
    f[:, 5] = np.nan  # no donor has this column: the mean of nothing, +0
    x = rng.standard_normal((40, 6)).astype(F)
    x[rng.random(x.shape) < 0.3] = np.nan
    x[3] = np.nan  # no present coordinate: column means
    got = impute(x, f, 5, weights)
    np.testing.assert_allclose(got, impute64(x, f, 5, weights), rtol=1e-5, atol=1e-6)
    present = ~np.isnan(x)
    assert (bits(got[present]) == bits(x[present])).all()
    assert (bits(got[np.isnan(x[:, 5]), 5]) == 0).all()
    # The cell form on the listed cells equals the full form; other cells stay untouched.
    cells = np.flatnonzero(np.isnan(x.ravel()))[::2]
    for fn in (xp.xn_knn_impute_cells, xp.xn_knn_impute_tiled):
        part = impute(x, f, 5, weights, cells=cells, fn=fn)
        assert (bits(part.ravel()[cells]) == bits(got.ravel()[cells])).all()
        rest = np.setdiff1d(np.arange(x.size), cells)
        assert (part.ravel()[rest] == 7.0).all()


def test_imputation_edge_cases():
    nan = np.nan
    f = np.array([[0.0, 2.0], [0.0, 4.0], [5.0, 6.0]], F)
    x = np.array([[0.0, nan]], F)
    # Two donors at distance 0 share the inverse-distance weight: (2 + 4) / 2.
    assert impute(x, f, 3, 1)[0, 1] == 3.0
    f3 = np.array([[0.0, 1.0], [0.0, 2.0], [0.0, 6.0]], F)
    assert impute(x, f3, 3, 0)[0, 1] == 3.0
    # Equal distances with room for one donor: the smaller row index wins.
    assert impute(np.array([[1.0, nan]], F), np.array([[0.0, 8.0], [2.0, 9.0]], F), 1, 0)[0, 1] == 8.0
    # One shared coordinate of difference 2, d = 4: distance sqrt((4 / 1) · 4) = 4, weight 1/4.
    x4 = np.array([[2.0, nan, nan, nan]], F)
    f4 = np.array([[0.0, 1.0, nan, nan], [nan, 3.0, 0.0, 0.0]], F)
    assert impute(x4, f4, 2, 1)[0, 1] == 1.0
    # m = 0: every missing cell becomes +0; k = 0 admits no donor: the column mean.
    assert bits(impute(x, np.zeros((0, 2), F), 3, 0))[0, 1] == 0
    assert impute(x, f, 0, 0)[0, 1] == 4.0
    assert impute(x, f, 0, 0, cells=[1])[0, 1] == 4.0


# ---- worker counts -----------------------------------------------------------------------


def test_bits_do_not_depend_on_worker_count_or_serial_switch(monkeypatch):
    rng = np.random.default_rng(12)
    q, r = rng.standard_normal((70, 5)).astype(F), rng.standard_normal((300, 5)).astype(F)
    x = q.copy()
    x[rng.random(x.shape) < 0.2] = np.nan
    dmat = rng.standard_normal((70, 90)).astype(F)

    def run():
        dist, idx = knn_sq(q, r, 6)
        ref_dist, ref_idx = knn_sq(r, r, 6, exclude=1)
        ref_lrd, ref_score = lof_calls(ref_dist, ref_idx, ref_dist)
        lrd, score = lof_calls(dist, idx, ref_dist, ref_lrd=ref_lrd)
        outs = [dist, idx, ref_lrd, ref_score, lrd, score, *knn_select(dmat, 5), impute(x, r, 4, 1),
                impute(x, r, 4, 0)]
        return [np.asarray(o).tobytes() for o in outs]

    runs = results_per_worker_count(monkeypatch, run)
    monkeypatch.setenv("DERUZO_XN_HOST_SERIAL", "1")
    runs.append(run())
    assert all(run_ == runs[0] for run_ in runs[1:])
