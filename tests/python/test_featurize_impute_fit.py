"""deruzo_featurize: the iterative imputer's fit of one target column (means, centred Gram,
sub-Gram, Bayesian ridge by evidence updates, posterior covariance) against float64 numpy
and float32 replicas of the fixed operation order."""
import numpy as np
import pytest

from featurize_ref import Program
from testutil import results_per_worker_count, worker_counts  # noqa: F401 (fixture)

F = np.float32
FILL = F(-7.5)
TINY = np.finfo(np.float32).tiny


def observed(mask_col):
    """Rows whose mask cell is clear: not NaN and zero once flushed."""
    return ~(np.isnan(mask_col) | (np.abs(mask_col) >= TINY))


class Layout:
    """Arena cells for one target column's fit over an n × d matrix."""

    def __init__(self, n, d):
        self.n, self.d = n, d
        k = d  # room for any predictor count
        off = 0

        def take(size):
            nonlocal off
            start = off
            off += size
            return start

        self.X, self.M = take(n * d), take(n * d)
        self.mu, self.cnt, self.stop = take(d), take(1), take(1)
        self.G, self.S = take(d * d), take(k * k)
        self.lam, self.V, self.w = take(k), take(k * k), take(k)
        self.coef, self.b0, self.al = take(d), take(1), take(2)
        self.sigma, self.flags = take(k * k), take(d)
        self.size = off

    def arena(self, X, Mask):
        a = np.full(self.size, FILL, np.float32)
        a[self.X:self.X + X.size] = X.ravel()
        a[self.M:self.M + Mask.size] = Mask.ravel()
        a[self.stop] = 0.0
        return a


def fit_program(L, t, flags=False, eig=None):
    n, d = L.n, L.d
    f1 = L.flags + 1 if flags else 0
    p = (Program().op(53, d, L.X, n, d, L.M, t, L.mu, L.cnt, L.stop)
         .op(54, d * d, L.X, n, d, L.M, t, L.mu, L.G)
         .op(55, 1, L.G, d, t, L.S, L.stop, f1))
    return p


def br_program(L, t, flags=False):
    f1 = L.flags + 1 if flags else 0
    return Program().op(56, 1, L.G, L.d, t, L.lam, L.V, L.mu, L.cnt, L.coef, L.b0, L.stop, L.w, f1, L.al + 1)


def eigen_into(a, L, k):
    S = a[L.S:L.S + k * k].reshape(k, k).astype(np.float64)
    lam, V = np.linalg.eigh(S)
    a[L.lam:L.lam + k] = lam.astype(np.float32)
    a[L.V:L.V + k * k] = V.astype(np.float32).ravel()


def run_fit(X, Mask, t, sigma=False):
    n, d = X.shape
    L = Layout(n, d)
    a = L.arena(X, Mask)
    fit_program(L, t).run(a)
    k = d - 1
    eigen_into(a, L, k)
    br_program(L, t).run(a)
    if sigma:
        Program().op(99, k * k, L.lam, L.V, k, L.al, L.sigma, L.stop).run(a)
    return a, L


# ------------------------------------------------------------------ ops 53, 54, 55

def gram_ref32(X, Mask, t, mu):
    """Op 54's fixed order in float32 scalars (512-row blocks, 256 slots, pairwise fold)."""
    n, d = X.shape
    G = np.zeros((d, d), np.float32)
    train = observed(Mask[:, t])
    nb = max(1, -(-n // 512))
    for lo in range(d):
        for hi in range(lo, d):
            slots = np.zeros(256, np.float32)
            for b in range(nb):
                rows = np.flatnonzero(train[b * 512:(b + 1) * 512]) + b * 512
                e = (X[rows, lo] - mu[lo]) * (X[rows, hi] - mu[hi])
                part = F(0)
                for v in e.astype(np.float32):
                    part = F(part + v)
                slots[b % 256] = F(part + slots[b % 256])
            h = 128
            while h:
                slots[:h] = slots[:h] + slots[h:2 * h]
                h //= 2
            G[lo, hi] = G[hi, lo] = slots[0]
    return G


@pytest.mark.parametrize("n", [0, 1, 513, 131073])
def test_means_and_gram_match_float64(n, monkeypatch):
    rng = np.random.default_rng(n)
    d, t = 4, 1
    X = (rng.standard_normal((n, d)) * [1, 3, 0.5, 10] + [0, 5, -2, 100]).astype(np.float32)
    Mask = (rng.random((n, d)) < 0.1).astype(np.float32)
    if n:
        Mask[0, t] = np.nan          # NaN counts as missing
        Mask[-1, t] = F(1e-40)       # a subnormal counts as observed
    L = Layout(n, d)

    def run():
        a = L.arena(X, Mask)
        fit_program(L, t).run(a)
        return a

    results = results_per_worker_count(monkeypatch, run)
    a = results[0]
    train = observed(Mask[:, t])
    Xt = X[train].astype(np.float64)
    assert a[L.cnt] == train.sum()
    mu = a[L.mu:L.mu + d]
    G = a[L.G:L.G + d * d].reshape(d, d)
    if train.sum():
        mu64 = Xt.mean(axis=0)
        G64 = (Xt - mu64).T @ (Xt - mu64)
        assert np.abs(mu - mu64).max() <= 1e-5 * np.abs(mu64).max()
        assert np.abs(G - G64).max() <= 1e-5 * np.abs(G64).max()
    else:
        assert mu.tolist() == [0.0] * d and G.tolist() == [[0.0] * d] * d
    assert (G.view(np.uint32) == G.T.view(np.uint32)).all()
    if n <= 513:
        assert G.view(np.uint32).tolist() == gram_ref32(X, Mask, t, mu).view(np.uint32).tolist()
    for other in results[1:]:
        assert other.tobytes() == a.tobytes()


def test_target_missing_everywhere_gives_zero_count_means_and_gram():
    X = np.arange(12, dtype=np.float32).reshape(4, 3)
    Mask = np.zeros((4, 3), np.float32)
    Mask[:, 2] = 1.0
    L = Layout(4, 3)
    a = L.arena(X, Mask)
    fit_program(L, 2).run(a)
    assert a[L.cnt] == 0 and (a[L.mu:L.mu + 3] == 0).all() and (a[L.G:L.G + 9] == 0).all()


def test_stop_slot_guards_means_and_sub_gram_but_not_gram():
    X = np.arange(12, dtype=np.float32).reshape(4, 3)
    L = Layout(4, 3)
    a = L.arena(X, np.zeros((4, 3), np.float32))
    a[L.mu:L.mu + 3] = [1.0, 2.0, 3.0]
    a[L.stop] = np.nan
    fit_program(L, 0).run(a)
    assert a[L.mu:L.mu + 3].tolist() == [1.0, 2.0, 3.0] and a[L.cnt] == FILL
    assert (a[L.S:L.S + 9] == FILL).all()
    assert (a[L.G:L.G + 9] != FILL).all()


SUB_CASES = [
    # (t, flags or None, packed columns)
    (1, None, [0, 2, 3]),
    (7, None, [0, 1, 2, 3]),            # a target outside [0, d) packs every column
    (1, [0, 1, 0, 1], [1, 3]),          # flags including the target pack it too
    (2, [np.nan, 0, 1e-40, 2], [0, 3]),  # NaN is set, a subnormal is not
]


@pytest.mark.parametrize("t,flags,cols", SUB_CASES)
def test_sub_gram_packs_the_predictors(t, flags, cols):
    d = 4
    L = Layout(1, d)
    a = L.arena(np.zeros(d, np.float32), np.zeros(d, np.float32))
    src = np.arange(d * d, dtype=np.float32).reshape(d, d) + 0.5
    src[0, 0] = F(1e-40)
    a[L.G:L.G + d * d] = src.ravel()
    if flags is not None:
        a[L.flags:L.flags + d] = np.array(flags, np.float32)
    Program().op(55, 3, L.G, d, t, L.S, L.stop, L.flags + 1 if flags is not None else 0).run(a)
    k = len(cols)
    want = src[np.ix_(cols, cols)].copy()
    want[want == F(1e-40)] = 0.0
    assert a[L.S:L.S + k * k].tolist() == want.ravel().tolist()
    assert a[L.S + k * k] == FILL


# ------------------------------------------------------------------ ops 56, 99

def br_ref(G, mu, nf, t, lam, V, dtype, preds=None):
    """Op 56's evidence updates in `dtype` scalars, the stated order (flushes irrelevant
    for the normal data used here)."""
    T = dtype
    d = G.shape[0]
    preds = [j for j in range(d) if j != t] if preds is None else preds
    k = len(preds)
    G = G.astype(T)
    V = V.astype(T)
    e = np.maximum(T(0), lam.astype(T))
    Gtt, nf = G[t, t], T(nf)
    w = np.array([sum((V[r, i] * G[preds[r], t] for r in range(k)), T(0)) for i in range(k)], T)
    var = T(Gtt / nf) if nf > 0 else T(0)
    alpha = T(T(1) / T(var + T(2.0 ** -52)))
    lam_ = T(1)
    coef = np.zeros(d, T)
    two = T(2e-6) if T is np.float32 else 2e-6

    def solve():
        ratio = T(lam_ / alpha)
        norm = delta = T(0)
        for r in range(k):
            c = T(0)
            for i in range(k):
                c = T(c + T(T(V[r, i] * w[i]) / T(ratio + e[i])))
            delta = T(delta + abs(T(c - coef[preds[r]])))
            coef[preds[r]] = c
            norm = T(norm + T(c * c))
        return norm, delta

    updates = 0
    for counter in range(301, 0, -1):
        norm, delta = solve()
        if counter == 1:
            break
        c = coef[preds]
        Gp = G[np.ix_(preds, preds)]
        s1 = sum((T(c[r] * G[preds[r], t]) for r in range(k)), T(0))
        s3 = T(0)
        for r in range(k):
            s2 = sum((T(Gp[r, l] * c[l]) for l in range(k)), T(0))
            s3 = T(s3 + T(c[r] * s2))
        rss = T(T(Gtt - T(s1 + s1)) + s3)
        gamma = T(0)
        for i in range(k):
            ae = T(alpha * e[i])
            gamma = T(gamma + T(ae / T(lam_ + ae)))
        lam_, alpha = T(T(gamma + two) / T(norm + two)), T(T(T(nf - gamma) + two) / T(max(T(0), rss) + two))
        updates += 1
        if counter == 301 or not delta < T(0.001):
            continue
        solve()
        break
    b0 = T(mu[t])
    for j in preds:
        b0 = T(b0 - T(T(mu[j]) * coef[j]))
    return coef, b0, alpha, lam_, updates


def regression_data(n, d, t, seed):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, d))
    beta = rng.standard_normal(d)
    beta[t] = 0
    X[:, t] = X @ beta + 0.3 * rng.standard_normal(n) + 2.0
    X = X.astype(np.float32)
    Mask = (rng.random((n, d)) < 0.1).astype(np.float32)
    return X, Mask


@pytest.mark.parametrize("n,d,t", [(2000, 5, 2), (5000, 8, 0), (300, 3, 2)])
def test_bayesian_ridge_matches_float64_and_float32_order(n, d, t, monkeypatch):
    X, Mask = regression_data(n, d, t, n + d)
    results = results_per_worker_count(monkeypatch, lambda: run_fit(X, Mask, t, sigma=True))
    a, L = results[0]
    k = d - 1
    G = a[L.G:L.G + d * d].reshape(d, d)
    mu = a[L.mu:L.mu + d]
    lam = a[L.lam:L.lam + k]
    V = a[L.V:L.V + k * k].reshape(k, k)
    coef, b0, alpha, lambda_ = a[L.coef:L.coef + d], a[L.b0], a[L.al], a[L.al + 1]
    # float64 evidence updates on the same moments and eigenvectors
    c64, b64, al64, la64, _ = br_ref(G.astype(np.float64), mu.astype(np.float64), a[L.cnt], t,
                                     lam.astype(np.float64), V.astype(np.float64), np.float64)
    rel = lambda x, y: abs(float(x) - float(y)) / max(abs(float(y)), 1e-30)  # noqa: E731
    assert max(abs(coef - c64)) <= 1e-4 * max(abs(c64))
    assert rel(b0, b64) <= 1e-4 and rel(alpha, al64) <= 1e-4 and rel(lambda_, la64) <= 1e-4
    # the fixed float32 order, bit for bit
    c32, b32, al32, la32, _ = br_ref(G, mu, a[L.cnt], t, lam, V, np.float32)
    assert coef.view(np.uint32).tolist() == c32.view(np.uint32).tolist()
    assert [F(b0), F(alpha), F(lambda_)] == [b32, al32, la32]
    assert coef[t] == 0.0
    # posterior covariance against float64, symmetric bit for bit
    Sig = a[L.sigma:L.sigma + k * k].reshape(k, k)
    e = np.maximum(0.0, lam.astype(np.float64))
    V64 = V.astype(np.float64)
    Sig64 = (V64 / (e + float(lambda_) / float(alpha))) @ V64.T / float(alpha)
    assert np.abs(Sig - Sig64).max() <= 1e-4 * np.abs(Sig64).max()
    assert (Sig.view(np.uint32) == Sig.T.view(np.uint32)).all()
    for other, _ in results[1:]:
        assert other.tobytes() == a.tobytes()


def test_bayesian_ridge_without_predictors():
    n, d, t = 50, 3, 1
    X, Mask = regression_data(n, d, t, 1)
    L = Layout(n, d)
    a = L.arena(X, Mask)
    a[L.flags:L.flags + d] = 0.0
    fit_program(L, t, flags=True).run(a)
    a[L.coef:L.coef + d] = 9.0
    br_program(L, t, flags=True).run(a)
    nf, Gtt = a[L.cnt], a[L.G + t * d + t]
    assert a[L.coef:L.coef + d].tolist() == [0.0] * d
    assert a[L.b0] == a[L.mu + t]
    assert a[L.al + 1] == 1.0
    assert a[L.al] == F(F(nf + F(2e-6)) / F(Gtt + F(2e-6)))


def test_bayesian_ridge_nan_eigenvalue_runs_every_update():
    # A NaN eigenvalue makes delta NaN, which never counts as converged: 300 updates run.
    n, d, t = 400, 3, 0
    X, Mask = regression_data(n, d, t, 2)
    L = Layout(n, d)
    a = L.arena(X, Mask)
    fit_program(L, t).run(a)
    eigen_into(a, L, d - 1)
    a[L.lam] = np.nan
    br_program(L, t).run(a)
    G = a[L.G:L.G + d * d].reshape(d, d)
    *_, updates = br_ref(G, a[L.mu:L.mu + d], a[L.cnt], t, a[L.lam:L.lam + d - 1],
                         a[L.V:L.V + 4].reshape(2, 2), np.float32)
    assert updates == 300
    assert np.isnan(a[L.coef:L.coef + d][[1, 2]]).all()


def test_bayesian_ridge_converged_data_stops_early_and_stores_nothing_when_asked():
    X, Mask = regression_data(3000, 4, 3, 3)
    a, L = run_fit(X, Mask, 3)
    G = a[L.G:L.G + 16].reshape(4, 4)
    *_, updates = br_ref(G, a[L.mu:L.mu + 4], a[L.cnt], 3, a[L.lam:L.lam + 3], a[L.V:L.V + 9].reshape(3, 3),
                         np.float32)
    assert 2 <= updates < 300
    # p12 = 0: alpha and lambda not stored; stop set: nothing written
    b = L.arena(X, Mask)
    fit_program(L, 3).run(b)
    eigen_into(b, L, 3)
    Program().op(56, 1, L.G, 4, 3, L.lam, L.V, L.mu, L.cnt, L.coef, L.b0, L.stop, L.w, 0, 0).run(b)
    assert b[L.al] == FILL and b[L.al + 1] == FILL and b[L.b0] == a[L.b0]
    c = b.copy()
    c[L.stop] = 1.0
    c[L.coef:L.coef + 4] = FILL
    before = c.copy()
    br_program(L, 3).run(c)
    Program().op(99, 9, L.lam, L.V, 3, L.al, L.sigma, L.stop).run(c)
    assert c.tobytes() == before.tobytes()


def test_single_entry_gram_takes_the_item_form_with_the_same_bits():
    # d = 1 is one work item (the item form); d = 3 runs ranges of entries.
    rng = np.random.default_rng(9)
    for d in (1, 3):
        X = (rng.standard_normal((1500, d)) * 7 + 3).astype(np.float32)
        Mask = (rng.random((1500, d)) < 0.2).astype(np.float32)
        L = Layout(1500, d)
        a = L.arena(X, Mask)
        fit_program(L, 0).run(a)
        G = a[L.G:L.G + d * d].reshape(d, d)
        want = gram_ref32(X, Mask, 0, a[L.mu:L.mu + d])
        assert G.view(np.uint32).tolist() == want.view(np.uint32).tolist()
