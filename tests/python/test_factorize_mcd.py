"""deruzo_factorize: minimum covariance determinant (FastMCD) on data with far outliers, its
small, merged and full paths, refusals and reproducibility."""
import numpy as np
import pytest

import deruzo_factorize as fz
from testutil import addr as A, refusal as raises, results_per_worker_count

F = np.float32


def data(n, d=3, seed=0, outliers=0.1):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, d)) @ np.diag(np.arange(1, d + 1) * 0.5)
    bad = rng.choice(n, int(n * outliers), replace=False)
    X[bad] += 40 + 5 * rng.standard_normal((len(bad), d))
    return X.astype(F), np.sort(bad)


def plan(n, h):
    """A subset plan in the usual FastMCD proportions."""
    subsets = max(1, min(5, n // 300))
    rows = min(300, n // subsets)
    merged = min(1500, n)
    return [subsets, rows, max(1, rows * h // n), 4, merged, max(1, merged * h // n), 5]


def mcd(X, h, seed=5, params_tail=None):
    n, d = X.shape
    loc = np.full(d + 1, 7.0, F)
    cov = np.full(d * d + 1, 7.0, F)
    sup = np.full(n + 1, 7, np.int32)
    dist = np.full(n + 1, 7.0, F)
    tail = plan(n, h) if params_tail is None else params_tail
    assert fz.x_decomp_mcd(A(X), A(loc), A(cov), A(sup), A(dist), [n, d, h, seed] + tail) == n
    assert loc[-1] == 7.0 and cov[-1] == 7.0 and sup[-1] == 7 and dist[-1] == 7.0
    return loc[:-1], cov[:-1].reshape(d, d), sup[:-1], dist[:-1]


def check_support_estimate(X, loc, cov, sup, h):
    rows = np.flatnonzero(sup)
    assert set(np.unique(sup)) <= {0, 1}
    S = X[rows].astype(np.float64)
    assert np.allclose(loc, S.mean(0), rtol=1e-4, atol=1e-4)
    assert np.allclose(cov, np.cov(S.T, bias=True), rtol=1e-3, atol=1e-4)
    return rows


@pytest.mark.parametrize("n", [300, 1000, 2000])
def test_support_excludes_far_outliers(n, monkeypatch):
    X, bad = data(n)
    h = (n + 3 + 1) // 2
    runs = results_per_worker_count(monkeypatch, lambda: mcd(X, h))
    for r in runs[1:]:
        assert all(a.tobytes() == b.tobytes() for a, b in zip(r, runs[0]))
    loc, cov, sup, dist = runs[0]
    rows = check_support_estimate(X, loc, cov, sup, h)
    assert not set(rows) & set(bad)
    if n >= 1500 or n <= 500:
        assert len(rows) == h
        # Distances under the final estimate; outliers far away.
        P = np.linalg.pinv(cov.astype(np.float64))
        D = np.einsum("ij,jk,ik->i", X - loc, P, X - loc)
        assert np.allclose(dist, D, rtol=1e-3, atol=1e-3)
        assert dist[bad].min() > dist[rows].max()


@pytest.mark.parametrize("n", [500, 501, 1499, 1500])
def test_paths_at_the_thresholds(n):
    X, bad = data(n, seed=n)
    h = int(0.75 * n)
    loc, cov, sup, dist = mcd(X, h)
    rows = check_support_estimate(X, loc, cov, sup, h)
    assert not set(rows) & set(bad)
    if 501 <= n <= 1499:
        merged = min(1500, n)
        assert len(rows) == merged * h // n
    else:
        assert len(rows) == h
    # The same call repeats bit for bit; another seed draws differently (same support here).
    again = mcd(X, h)
    assert all(a.tobytes() == b.tobytes() for a, b in zip(again, (loc, cov, sup, dist)))


def test_merged_path_leaves_unseen_rows_zero():
    X, bad = data(900, seed=3)
    tail = [2, 300, 200, 3, 600, 450, 3]
    loc, cov, sup, dist = mcd(X, 700, params_tail=tail)
    assert (sup == 1).sum() == 450 and (dist == 0).sum() >= 300


def test_small_edges():
    X = np.array([[1.0, 2.0]], F)
    loc, cov, sup, dist = mcd(X, 1, params_tail=[0] * 7)
    assert loc.tolist() == [1.0, 2.0] and (cov == 0).all() and sup.tolist() == [1] and dist.tolist() == [0.0]
    X, _ = data(40, seed=9, outliers=0)
    loc, cov, sup, dist = mcd(X, 40, params_tail=[0] * 7)
    assert (sup == 1).all()
    assert np.allclose(loc, X.astype(np.float64).mean(0), atol=1e-5)
    Xe = np.tile(np.array([[3.0, -1.0, 2.0]], F), (20, 1))
    loc, cov, sup, dist = mcd(Xe, 12, params_tail=[0] * 7)
    assert (cov == 0).all() and (dist == 0).all() and sup.sum() == 12


def test_refusals_write_nothing():
    X, _ = data(600)
    n, d = X.shape
    outs = [np.full(d, 7.0, F), np.full(d * d, 7.0, F), np.full(n, 7, np.int32), np.full(n, 7.0, F)]
    addrs = [A(X)] + [A(o) for o in outs]

    def go(params, a=addrs):
        return raises(fz.x_decomp_mcd, *a, params)

    shape = "x_decomp: mcd needs n >= 1, d >= 2 and 1 <= h <= n"
    for p in ([0, 3, 1, 0], [n, 1, 300, 0], [n, 3, 0, 0], [n, 3, n + 1, 0], [2**31, 2, 5, 0], [2**62, 2, 5, 0]):
        assert go(p + [0] * 7) == shape
    good = [2, 300, 200, 3, 600, 450, 3]
    assert fz.x_decomp_mcd(*addrs, [500, d, 300, 1] + [0] * 7) == 500   # no plan needed at 500
    plan_msg = "x_decomp: mcd subset plan out of range"
    for i, v in [(0, 0), (1, 301), (4, 0), (4, 601), (6, 0), (2, 0), (2, 301), (3, 0), (5, 0), (5, 601),
                 (0, 2**40), (1, -3)]:
        bad = list(good)
        bad[i] = v
        assert go([n, d, 450, 1] + bad) == plan_msg, (i, v)
    for i in range(5):
        a = list(addrs)
        a[i] = 0
        assert go([n, d, 450, 1] + good, a) == ("x_decomp: null int32 buffer address" if i == 3
                                                  else "x_decomp: null float32 buffer address")
    assert raises(fz.x_decomp_mcd, *addrs, [n, d, 450, 1, 2]) == "list index out of range"
    Xn = X.copy()
    Xn[4, 1] = np.nan
    for o in outs:
        o[...] = 7
    msg = raises(fz.x_decomp_mcd, A(Xn), *[A(o) for o in outs], [n, d, 450, 1] + good)
    assert msg.startswith("x_decomp MinCovDet:") or msg.startswith("eigh:")
    assert all((o == 7).all() for o in outs)


# A pool of trial estimates past int64 bytes cannot be allocated: refused, not ended on.
@pytest.mark.parametrize("n_trials", [2**61 + 1, 2**62, 2**63 - 1])
def test_refuses_a_trial_pool_past_int64_bytes(n_trials):
    X, _ = data(600)
    n, d = X.shape
    outs = [np.full(d, 7.0, F), np.full(d * d, 7.0, F), np.full(n, 7, np.int32), np.full(n, 7.0, F)]
    plan_ = [2, 300, 200, n_trials, 600, 450, 3]
    assert raises(fz.x_decomp_mcd, A(X), *[A(o) for o in outs], [n, d, 450, 1] + plan_) == \
        "x_decomp: size product overflows int64"
    assert all((o == 7).all() for o in outs)


# ---------------------------------------------------------------- the schedule, in float64

def _draws(n, seed, stream):
    out = np.zeros(n, F)
    fz.x_decomp_rand(A(out), (n, seed, stream, 0))
    return out


def _estimate(X, S):
    cov = np.cov(X[S].T, bias=True)
    sign, logdet = np.linalg.slogdet(cov)
    return X[S].mean(0), cov, logdet if sign > 0 else -np.inf, S


def _c_step(X, h, n_iter, start):
    """Concentration steps from a draw vector or an (location, covariance) start."""
    def nearest(loc, cov):
        Xc = X - loc
        return np.einsum("ij,jk,ik->i", Xc, np.linalg.pinv(cov), Xc)

    key = nearest(*start) if isinstance(start, tuple) else start
    cur = _estimate(X, np.sort(np.argsort(key, kind="stable")[:h]))
    if cur[2] == -np.inf:
        return cur
    rem = n_iter
    while True:
        prev = cur
        cur = _estimate(X, np.sort(np.argsort(nearest(cur[0], cur[1]), kind="stable")[:h]))
        rem -= 1
        if not (cur[2] > -np.inf and cur[2] < prev[2] and rem > 0):
            break
    return cur if rem == 0 or cur[2] <= prev[2] else prev


def _best(cands, k):
    order = sorted(range(len(cands)), key=lambda i: (F(cands[i][2]), i))
    return [cands[i] for i in order[:k]]


def fast_mcd64(X, h, seed, tail):
    """The support FastMCD ends with: stage sizes, selections and random streams."""
    n = len(X)
    if n <= 500:
        C = _best([_c_step(X, h, 2, _draws(n, seed, 1001 + t)) for t in range(30)], 10)
        return set(_best([_c_step(X, h, 30, e[:2]) for e in C], 1)[0][3].tolist())
    n_sub, rows, h_sub, trials, n_merged, h_merged, keep = tail
    perm = np.argsort(_draws(n, seed, 1001), kind="stable")
    pool, used = [], 1
    for i in range(n_sub):
        sub = X[perm[i * rows:(i + 1) * rows]]
        pool += _best([_c_step(sub, h_sub, 2, _draws(rows, seed, 1001 + used + t)) for t in range(trials)], 10)
        used += trials
    sel = np.argsort(_draws(n, seed, 1001 + used), kind="stable")[:n_merged]
    M = _best([_c_step(X[sel], h_merged, 30, e[:2]) for e in pool], keep)
    if n < 1500:
        return set(sel[M[0][3]].tolist())
    return set(_best([_c_step(X, h, 30, e[:2]) for e in M], 1)[0][3].tolist())


@pytest.mark.parametrize("n,outliers,tail", [
    (240, 0.0, [0] * 7), (320, 0.05, [0] * 7),
    (700, 0.05, [2, 300, 180, 4, 700, 500, 3]), (900, 0.0, [2, 300, 200, 3, 600, 450, 3]),
    (1600, 0.05, [4, 300, 200, 3, 1200, 800, 5]),
])
def test_support_follows_the_schedule(n, outliers, tail):
    X, _ = data(n, seed=n, outliers=outliers)
    h = int(0.6 * n)
    sup = mcd(X, h, seed=9, params_tail=tail)[2]
    assert set(np.flatnonzero(sup).tolist()) == fast_mcd64(X.astype(np.float64), h, 9, tail)
