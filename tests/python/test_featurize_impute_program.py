"""deruzo_featurize: whole iterative-imputation rounds as one op program (copy, per-target
means, centred Gram, sub-Gram, eigen-decomposition, Bayesian ridge, prediction or posterior
draw, row changes, convergence stop; the indicator and gather of listed features) against
the same rounds in float64 numpy."""
from statistics import NormalDist

import numpy as np
import pytest

from exact_ref import GAMMA, MASK, mix
from featurize_ref import Program
from test_featurize_impute_fit import br_ref
from testutil import results_per_worker_count

F = np.float32
INF = float("inf")
LISTED = [3, 0, 3, 1]
SEED = 0x00C0FFEE12345678


class Arena:
    """Cell offsets of an n × d imputation over `rounds` rounds."""

    def __init__(self, n, d):
        self.n, self.d = n, d
        off = 0

        def take(size):
            nonlocal off
            start = off
            off += size
            return start

        nd = n * d
        self.X, self.Xp, self.M, self.raw = take(nd), take(nd), take(nd), take(nd)
        self.mu, self.cnt, self.stop = take(d), take(1), take(1)
        self.G, self.S, self.lam, self.V, self.w = take(d * d), take(d * d), take(d), take(d * d), take(d)
        self.coef, self.b0, self.al, self.sig = take(d), take(1), take(2), take(d * d)
        self.bounds, self.seed, self.rows, self.tol, self.cnt_r = take(2 * d), take(2), take(n), take(1), take(1)
        self.list, self.ind, self.got = take(len(LISTED)), take(n * len(LISTED)), take(n * len(LISTED))
        self.size = off

    def program(self, rounds, sample):
        n, d = self.n, self.d
        a = d - 1
        p = Program()
        L = len(LISTED)
        p.op(61, n * L, self.raw, 0, d, self.list, L, self.got)
        p.op(60, n * L, self.raw, 0, d, self.list, L, self.ind)
        for _ in range(rounds):
            p.op(58, n * d, self.X, self.Xp, self.stop)
            for j in range(d):
                p.op(53, d, self.X, n, d, self.M, j, self.mu, self.cnt, self.stop)
                p.op(54, d * d, self.X, n, d, self.M, j, self.mu, self.G, self.stop)
                p.op(55, 1, self.G, d, j, self.S, self.stop, 0)
                p.op(18, 1, self.S, a, a * a, self.lam, self.V, 0)
                p.op(56, 1, self.G, d, j, self.lam, self.V, self.mu, self.cnt, self.coef, self.b0, self.stop,
                     self.w, 0, self.al + 1)
                if sample:
                    p.op(99, a * a, self.lam, self.V, a, self.al, self.sig, self.stop)
                    p.op(100, n, self.X, 0, d, self.M, j, self.coef, self.b0, self.bounds, self.stop, self.mu,
                         self.sig, self.al, 0, self.seed)
                else:
                    p.op(57, n, self.X, 0, d, self.M, j, self.coef, self.b0, self.bounds, self.stop)
            p.op(107, n, self.X, self.Xp, d, self.rows, self.stop)
            p.op(59, 1, self.X, self.Xp, n * d, self.tol, self.stop, self.cnt_r, d, self.rows + 1)
        return p


def data(n, d, seed):
    """Correlated features, about 12 % missing per column, missing entries at the column mean.
    The predictors stay well conditioned: with near-collinear ones, float32 moments alone
    move the coefficients past 1e-4."""
    rng = np.random.default_rng(seed)
    A = 0.5 * rng.standard_normal((d, d)) / np.sqrt(d) + np.eye(d)
    X = rng.standard_normal((n, d)) @ A + rng.uniform(-3, 3, d)
    Mk = rng.random((n, d)) < 0.12
    raw = np.where(Mk, np.nan, X).astype(np.float32)
    X0 = np.where(Mk, np.nanmean(raw, axis=0), raw).astype(np.float32)
    bounds = np.tile([-INF, INF], (d, 1))
    bounds[1] = np.percentile(X[:, 1], [10, 90])   # predictions of feature 1 get clipped
    return X0, Mk, raw, bounds.astype(np.float32)


def draw64(x, preds, mu, coef, b0, Sig, alpha, lo, hi, row):
    """One missing row's truncated-normal draw in float64, the uniform from the row's hash."""
    mean = b0 + x @ coef
    if lo > mean or mean > hi:
        return min(hi, max(lo, mean))
    delta = x[preds] - mu[preds]
    v = 1.0 / alpha + delta @ Sig @ delta
    if not v > 0:
        return mean
    sigma = np.sqrt(v)
    hi_word, lo_word = SEED >> 32, SEED & 0xFFFFFFFF
    seed = ((hi_word << 32) + (lo_word - (1 << 32) if lo_word >> 31 else lo_word)) & MASK
    K = mix((seed + GAMMA) & MASK)
    u = float(F(F(mix((K + int(row) + GAMMA) & MASK) >> 40) + F(0.5))) * 2.0 ** -24
    N = NormalDist()
    Pa, Pb = N.cdf((lo - mean) / sigma), N.cdf((hi - mean) / sigma)
    p = Pa + u * (Pb - Pa)
    if p <= 0:
        return lo
    if p >= 1:
        return hi
    return min(hi, max(lo, mean + sigma * N.inv_cdf(p)))


def rounds64(X0, Mk, bounds, rounds, sample, tol):
    """The imputation rounds in float64: Gauss-Seidel over the targets, each fitted on its
    observed rows by the same evidence updates; returns X, the round count and the stop."""
    X = X0.astype(np.float64)
    n, d = X.shape
    done = 0
    for _ in range(rounds):
        prev = X.copy()
        for j in range(d):
            train = ~Mk[:, j]
            mu = X[train].mean(axis=0)
            C = X[train] - mu
            G = C.T @ C
            preds = [c for c in range(d) if c != j]
            lam, V = np.linalg.eigh(G[np.ix_(preds, preds)])
            coef, b0, alpha, lambda_, _ = br_ref(G, mu, train.sum(), j, lam, V, np.float64)
            lo, hi = (float(b) for b in bounds[j])
            miss = np.flatnonzero(Mk[:, j])
            if sample:
                e = np.maximum(0.0, lam)
                Sig = (V / (e + lambda_ / alpha)) @ V.T / alpha
                X[miss, j] = [draw64(X[r], preds, mu, coef, b0, Sig, alpha, lo, hi, r) for r in miss]
            else:
                X[miss, j] = np.clip(b0 + X[miss] @ coef, lo, hi)
        done += 1
        if tol > np.abs(X - prev).sum(axis=1).max():
            return X, done, True
    return X, done, False


CASES = [
    # (n, d, posterior draws); d = 26 takes the round-robin eigen-solver (25 predictors)
    (3000, 6, False),
    (3000, 6, True),
    (2500, 26, False),
]


@pytest.mark.parametrize("n,d,sample", CASES)
def test_rounds_match_float64_and_stop_on_tolerance(n, d, sample, monkeypatch):
    X0, Mk, raw, bounds = data(n, d, n + d)
    if sample:
        # Posterior draws keep the rows moving: two rounds, a zero tolerance never stops.
        layout_rounds, tol, expect = 2, 0.0, (2, False)
    else:
        # The stop comes at the round whose largest row change lies farthest below those of
        # every earlier round, the tolerance midway in ratio; the rounds after it do nothing.
        layout_rounds = 6
        steps = [rounds64(X0, Mk, bounds, r, sample, 0.0)[0] for r in range(layout_rounds)]
        changes = [np.abs(steps[r] - steps[r - 1]).sum(axis=1).max() for r in range(1, layout_rounds)]
        gap, last = max((min(changes[:r]) / changes[r], r + 1) for r in range(1, len(changes)))
        assert gap > 2
        tol = float(np.sqrt(min(changes[:last - 1]) * changes[last - 1]))
        expect = (last, True)
    want, done, stopped = rounds64(X0, Mk, bounds, layout_rounds, sample, tol)
    assert (done, stopped) == expect

    A = Arena(n, d)

    def run():
        a = np.zeros(A.size, np.float32)
        a[A.X:A.X + n * d] = X0.ravel()
        a[A.M:A.M + n * d] = Mk.astype(np.float32).ravel()
        a[A.raw:A.raw + n * d] = raw.ravel()
        a[A.bounds:A.bounds + 2 * d] = bounds.ravel()
        a[A.seed:A.seed + 2] = np.array([SEED >> 32, SEED & 0xFFFFFFFF], np.uint32).view(np.float32)
        a[A.tol] = tol
        a[A.list:A.list + len(LISTED)] = LISTED
        A.program(layout_rounds, sample).run(a)
        return a

    results = results_per_worker_count(monkeypatch, run)
    a = results[0]
    X = a[A.X:A.X + n * d].reshape(n, d)
    assert (a[A.cnt_r], a[A.stop]) == (float(expect[0]), 1.0 if expect[1] else 0.0)
    scale = np.abs(want).max(axis=0)
    assert (np.abs(X - want).max(axis=0) <= 1e-4 * scale).all()
    assert (X[~Mk].view(np.uint32) == X0[~Mk].view(np.uint32)).all()
    lo, hi = bounds[1]
    assert lo <= X[Mk[:, 1], 1].min() and X[Mk[:, 1], 1].max() <= hi
    # the listed features of the raw matrix and their missing-value indicator
    got = a[A.got:A.got + n * len(LISTED)].reshape(n, len(LISTED))
    assert got.view(np.uint32).tobytes() == raw[:, LISTED].view(np.uint32).tobytes()
    ind = a[A.ind:A.ind + n * len(LISTED)].reshape(n, len(LISTED))
    assert (ind == np.isnan(raw[:, LISTED])).all()
    for other in results[1:]:
        assert other.tobytes() == a.tobytes()
