"""deruzo_featurize: the iterative imputer's imputation of a target column (clipped
predictions, truncated-normal posterior draws) and the round's change and stop."""
from statistics import NormalDist

import numpy as np
import pytest

from exact_ref import GAMMA, MASK, mix
from featurize_ref import Program
from testutil import results_per_worker_count, worker_counts  # noqa: F401 (fixture)

F = np.float32
FILL = F(-7.5)
INF = float("inf")
NAN = float("nan")


class Cells:
    """X (n × d), mask, coefficients, intercept, bounds, means, Σ, alpha, flags, seed, stop."""

    def __init__(self, n, d):
        self.n, self.d = n, d
        sizes = dict(X=n * d, M=n * d, coef=d, b0=1, bounds=2 * d, mu=d, sig=d * d, alpha=1, flags=d,
                     seed=2, stop=1)
        off = 0
        for name, size in sizes.items():
            setattr(self, name, off)
            off += size
        self.size = off

    def words(self, t, stop=True):
        return [self.X, 0, self.d, self.M, t, self.coef, self.b0, self.bounds, self.stop if stop else -1]

    def post_words(self, t, stop=True, flags=False, seed=None):
        return self.words(t, stop) + [self.mu, self.sig, self.alpha, self.flags + 1 if flags else 0, self.seed]


def make_cells(n, d, t, seed=0, lo=-INF, hi=INF):
    rng = np.random.default_rng(seed)
    C = Cells(n, d)
    a = np.zeros(C.size, np.float32)
    X = rng.standard_normal((n, d)).astype(np.float32)
    Mk = (rng.random((n, d)) < 0.3).astype(np.float32)
    a[C.X:C.X + n * d] = X.ravel()
    a[C.M:C.M + n * d] = Mk.ravel()
    coef = rng.standard_normal(d).astype(np.float32)
    coef[t] = 0
    a[C.coef:C.coef + d] = coef
    a[C.b0] = 0.25
    a[C.bounds:C.bounds + 2 * d] = np.tile([lo, hi], d).astype(np.float32)
    a[C.mu:C.mu + d] = X.mean(axis=0)
    A = rng.standard_normal((d - 1, d - 1)) * 0.1
    a[C.sig:C.sig + (d - 1) ** 2] = (A @ A.T).astype(np.float32).ravel()
    a[C.alpha] = 4.0
    return C, a


def predict64(a, C, t):
    X = a[C.X:C.X + C.n * C.d].reshape(C.n, C.d).astype(np.float64)
    c = a[C.coef:C.coef + C.d].astype(np.float64)
    return float(a[C.b0]) + X @ c  # c[t] = 0


PRED_CASES = [(-INF, INF), (-0.5, 0.5), (0.0, INF)]


@pytest.mark.parametrize("lo,hi", PRED_CASES)
def test_predictions_clip_and_match_float64(lo, hi, monkeypatch):
    n, d, t = 3000, 6, 2

    def run():
        C, a = make_cells(n, d, t, 1, lo, hi)
        Program().op(57, n, *C.words(t)).run(a)
        return C, a

    results = results_per_worker_count(monkeypatch, run)
    C, a = results[0]
    C0, a0 = make_cells(n, d, t, 1, lo, hi)
    miss = a0[C.M:C.M + n * d].reshape(n, d)[:, t] != 0
    got = a[C.X:C.X + n * d].reshape(n, d)[:, t]
    before = a0[C.X:C.X + n * d].reshape(n, d)[:, t]
    want = np.clip(predict64(a0, C, t), lo, hi)
    assert np.abs(got[miss] - want[miss]).max() <= 1e-5 * max(1.0, np.abs(want).max())
    assert (got[~miss].view(np.uint32) == before[~miss].view(np.uint32)).all()
    assert got[miss].min() >= lo and got[miss].max() <= hi
    for _, other in results[1:]:
        assert other.tobytes() == a.tobytes()


def test_prediction_guards():
    n, d, t = 4, 3, 0
    C, a = make_cells(n, d, t)
    a[C.M:C.M + n * d] = 0.0
    a[C.M + 0 * d + t] = F(1e-40)   # subnormal mask: observed
    a[C.M + 1 * d + t] = NAN        # NaN mask: missing
    before = a.copy()
    Program().op(57, n, *C.words(t)).run(a)
    X = a[C.X:C.X + n * d].reshape(n, d)
    assert X[0, t] == before[C.X + 0 * d + t] and X[2, t] == before[C.X + 2 * d + t]
    assert X[1, t] != before[C.X + 1 * d + t]
    b = before.copy()
    b[C.stop] = 1.0
    Program().op(57, n, *C.words(t)).run(b)
    Program().op(100, n, *C.post_words(t)).run(b)
    assert b.tobytes() != before.tobytes() and (b[C.X:C.X + n * d] == before[C.X:C.X + n * d]).all()
    # no stop slot (p8 < 0): the set stop cell is not read
    Program().op(57, n, *C.words(t, stop=False)).run(b)
    assert b[C.X + 1 * d + t] == X[1, t]


def seed_cells(seed):
    """High word first, then the low word."""
    return np.array([(seed >> 32) & 0xFFFFFFFF, seed & 0xFFFFFFFF], np.uint32).view(np.float32)


def effective_seed(hi, lo):
    """The seed op 100 reads: high word first, the low word sign-extended."""
    return ((hi << 32) + (lo - (1 << 32) if lo >> 31 else lo)) & MASK


def post_ref(a, C, t, S, row):
    """Op 100 for one missing row in float64 with the uint64 draw and NormalDist."""
    d = C.d
    x = a[C.X + row * d:C.X + (row + 1) * d].astype(np.float64)
    mu = float(predict64(a, C, t)[row])
    preds = [j for j in range(d) if j != t]
    k = len(preds)
    Sig = a[C.sig:C.sig + k * k].reshape(k, k).astype(np.float64)
    delta = x[preds] - a[C.mu:C.mu + d].astype(np.float64)[preds]
    v = delta @ Sig @ delta + 1.0 / float(a[C.alpha])
    sigma = np.sqrt(v)
    lo, hi = float(a[C.bounds + 2 * t]), float(a[C.bounds + 2 * t + 1])
    if lo > mu or mu > hi:
        return min(hi, max(lo, mu))
    row = int(row)
    K = mix((S + GAMMA) & MASK)
    r = mix((K + row + GAMMA) & MASK) >> 40
    u = float(F(F(r) + F(0.5))) * 2.0 ** -24
    N = NormalDist()
    Pa, Pb = N.cdf((lo - mu) / sigma), N.cdf((hi - mu) / sigma)
    p = Pa + u * (Pb - Pa)
    if p <= 0:
        return lo
    if p >= 1:
        return hi
    return min(hi, max(lo, mu + sigma * N.inv_cdf(p)))


@pytest.mark.parametrize("seed,lo,hi", [(0x0123456789ABCDEF, -INF, INF), (0xFFFFFFFF80000001, -1.0, 1.5),
                                        (7, 0.0, 0.5)])
def test_posterior_draws_match_float64_and_uint64_stream(seed, lo, hi, monkeypatch):
    n, d, t = 2000, 5, 1

    def run():
        C, a = make_cells(n, d, t, 2, lo, hi)
        a[C.seed:C.seed + 2] = seed_cells(seed)
        Program().op(100, n, *C.post_words(t)).run(a)
        return C, a

    results = results_per_worker_count(monkeypatch, run)
    C, a = results[0]
    C0, a0 = make_cells(n, d, t, 2, lo, hi)
    a0[C.seed:C.seed + 2] = seed_cells(seed)
    miss = np.flatnonzero(a0[C.M:C.M + n * d].reshape(n, d)[:, t] != 0)
    got = a[C.X:C.X + n * d].reshape(n, d)[:, t]
    want = np.array([post_ref(a0, C, t, effective_seed(seed >> 32, seed & 0xFFFFFFFF), r) for r in miss])
    # the inverse distribution magnifies float32 rounding near the tails
    err = np.abs(got[miss] - want)
    assert np.median(err) <= 1e-5 and (err <= 2e-3).all()
    assert got[miss].min() >= lo and got[miss].max() <= hi
    for _, other in results[1:]:
        assert other.tobytes() == a.tobytes()


def test_posterior_seed_low_word_is_sign_extended():
    # low word 0x80000000 with high word h equals seed (h << 32) - 2^31 read the usual way
    n, d, t = 200, 3, 0
    C, a = make_cells(n, d, t, 3)
    b = a.copy()
    a[C.seed:C.seed + 2] = np.array([5, 0x80000000], np.uint32).view(np.float32)
    Program().op(100, n, *C.post_words(t)).run(a)
    X0 = a[C.X:C.X + n * d].reshape(n, d)[:, t]
    miss = np.flatnonzero(b[C.M:C.M + n * d].reshape(n, d)[:, t] != 0)
    want = [post_ref(b, C, t, (5 << 32) - (1 << 31), r) for r in miss]
    unsigned = [post_ref(b, C, t, (5 << 32) + (1 << 31), r) for r in miss]
    assert np.abs(X0[miss] - want).max() <= 2e-3
    assert np.abs(X0[miss] - unsigned).max() > 1e-2

POST_EDGE = [
    # (alpha, bounds, what the missing entries must hold)
    ("mu below lo stores lo", 4.0, (50.0, 60.0), "lo"),
    ("mu above hi stores hi", 4.0, (-60.0, -50.0), "hi"),
    ("v = 0 stores mu", INF, (-INF, INF), "mu"),         # Σ = 0 and 1/alpha = 0
    ("v negative stores mu", -1.0, (-INF, INF), "mu"),   # sigma NaN
]


@pytest.mark.parametrize("alpha,bounds,kind", [c[1:] for c in POST_EDGE], ids=[c[0] for c in POST_EDGE])
def test_posterior_edge_cases(alpha, bounds, kind):
    n, d, t = 50, 3, 2
    C, a = make_cells(n, d, t, 4, *bounds)
    a[C.alpha] = alpha
    a[C.sig:C.sig + 4] = 0.0
    ref = a.copy()
    Program().op(57, n, *C.words(t)).run(ref)    # the clipped prediction
    Program().op(100, n, *C.post_words(t)).run(a)
    miss = a[C.M:C.M + n * d].reshape(n, d)[:, t] != 0
    got = a[C.X:C.X + n * d].reshape(n, d)[:, t][miss]
    if kind == "lo":
        assert (got == F(bounds[0])).all()
    elif kind == "hi":
        assert (got == F(bounds[1])).all()
    else:
        assert got.tobytes() == ref[C.X:C.X + n * d].reshape(n, d)[:, t][miss].tobytes()


# ------------------------------------------------------------------ ops 107, 59

def conv_cells(A, B, tol, counter=0.0, stop=0.0):
    n = A.size
    a = np.zeros(2 * n + 3 + A.shape[0], np.float32)
    a[:n], a[n:2 * n] = A.ravel(), B.ravel()
    a[2 * n], a[2 * n + 1], a[2 * n + 2] = tol, stop, counter
    return a


def test_row_changes_match_numpy(monkeypatch):
    rng = np.random.default_rng(107)
    A = rng.standard_normal((5000, 7)).astype(np.float32)
    B = A + (rng.standard_normal(A.shape) * (rng.random(A.shape) < 0.2)).astype(np.float32)
    B[3] = A[3]
    n = A.size
    out = 2 * n + 3

    def run():
        a = conv_cells(A, B, 0.0)
        Program().op(107, A.shape[0], 0, n, 7, out, 2 * n + 1).run(a)
        return a[out:].copy()

    results = results_per_worker_count(monkeypatch, run)
    want = np.abs(A.astype(np.float64) - B).sum(axis=1)
    assert np.abs(results[0] - want).max() <= 1e-5 * want.max()
    assert results[0][3] == 0.0
    for other in results[1:]:
        assert other.tobytes() == results[0].tobytes()


CONV_CASES = [
    # (row changes, tolerance, stops)
    ([0.5, 2.0, 1.0], 3.0, True),
    ([0.5, 2.0, 1.0], 2.0, False),      # equal to the largest change: strict test
    ([NAN, NAN, NAN], 1e-9, True),       # NaN changes never become the largest
    ([0.0, 0.0, 0.0], 0.0, False),
]


@pytest.mark.parametrize("rows,tol,stops", CONV_CASES)
@pytest.mark.parametrize("precomputed", [False, True])
def test_convergence_cases(rows, tol, stops, precomputed):
    # A row change r is built as A = [r], B = [0] for the computing form.
    R = len(rows)
    A = np.array(rows, np.float32).reshape(R, 1)
    B = np.zeros((R, 1), np.float32)
    a = conv_cells(A, B, tol, counter=2.0)
    n = R
    tol_s, stop_s, cnt_s, rows_s = 2 * n, 2 * n + 1, 2 * n + 2, 2 * n + 3
    a[rows_s:rows_s + R] = rows
    Program().op(59, 4, 0, n, R, tol_s, stop_s, cnt_s, 1, rows_s + 1 if precomputed else 0).run(a)
    assert a[cnt_s] == 3.0            # counted once although issued with 4 items
    assert a[stop_s] == (1.0 if stops else 0.0)
    # once stopped, nothing changes
    if stops:
        before = a.copy()
        Program().op(59, 1, 0, n, R, tol_s, stop_s, cnt_s, 1, 0).op(107, R, 0, n, 1, rows_s, stop_s).run(a)
        assert a.tobytes() == before.tobytes()


def test_convergence_reads_row_changes_from_offset_zero():
    a = np.array([0.25, 0.75, 1.0, 0.0, 0.0], np.float32)  # rows at 0..1, tol, stop, counter
    Program().op(59, 1, 0, 0, 2, 2, 3, 4, 1, 1).run(a)
    assert a[3] == 1.0 and a[4] == 1.0
