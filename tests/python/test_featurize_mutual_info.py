"""deruzo_featurize mutual information: scales and seeded noise against a float64 rebuild,
the k-NN terms against a brute-force estimator written here (float32 differences and tie
keys, float64 digamma), the reductions, contingency information and the k refusal."""
import math

import numpy as np
import pytest

from featurize_ref import Program
from scores_ref import digamma
from test_featurize_ops import NAN
from test_featurize_colstats import run_arena
from testutil import refusal

FLT_MAX = np.float32(3.4028235e38)
M64 = np.uint64(0xFFFFFFFFFFFFFFFF)


def splitmix(z):
    with np.errstate(over="ignore"):
        z = z + np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return z ^ (z >> np.uint64(31))


def normal_draws(seed, count):
    a = np.arange(count, dtype=np.uint64)
    with np.errstate(over="ignore"):
        k = (np.uint64(seed & 0xFFFFFFFF) << np.uint64(32)) + np.uint64(2) * a
        h0, h1 = splitmix(k), splitmix(k + np.uint64(1))
    u0 = ((h0 >> np.uint64(40)) + np.uint64(1)).astype(np.float64) / 2.0 ** 24
    u1 = (h1 >> np.uint64(40)).astype(np.float64) / 2.0 ** 24
    return np.sqrt(-2 * np.log(u0)) * np.cos(2 * np.pi * u1)


def pairs(v, e, i):
    """Distance pairs of every row from row i (float32 differences)."""
    with np.errstate(invalid="ignore"):
        d = (v - v[i]).astype(np.float32)
        de = (e - e[i]).astype(np.float32)
        return np.abs(d), np.where(d > 0, de, np.where(d < 0, -de, np.abs(de)))


def kth(D, E, k):
    if D.size < k:
        return FLT_MAX, FLT_MAX
    o = np.lexsort((E, D))  # NaN distances sort last and are never among the k
    j = o[k - 1]
    if np.isnan(D[j]):
        return FLT_MAX, FLT_MAX
    return D[j], E[j]


def within(d, e, R, T):
    tie = (e == 0) if (R == 0 and T == 0) else (e < T)
    return (d < R) | ((d == R) & tie)


def cc_terms(x, tx, y, ty, k):
    n = x.size
    out = np.empty(n)
    for i in range(n):
        dx, ex = pairs(x, tx, i)
        dy, ey = pairs(y, ty, i)
        with np.errstate(invalid="ignore"):
            take_y = (dy > dx) | ((dy == dx) & (ex < ey))
        D, E = np.where(take_y, dy, dx), np.where(take_y, ey, ex)
        keep = np.arange(n) != i
        R, T = kth(D[keep], E[keep], k)
        out[i] = digamma(within(dx, ex, R, T).sum()) + digamma(within(dy, ey, R, T).sum())
    return out


def cd_terms(x, tx, labels, counts, k):
    n = x.size
    cls = np.trunc(np.nan_to_num(labels, nan=-1)).astype(np.int64)
    N = np.where(cls >= 0, counts[np.maximum(cls, 0)], 0)
    out = np.zeros(n)
    for r in range(n):
        if N[r] < 2:
            continue
        kk = min(k, int(N[r]) - 1)
        d, e = pairs(x, tx, r)
        same = (cls == cls[r]) & (np.arange(n) != r)
        R, T = kth(d[same], e[same], kk)
        m = (within(d, e, R, T) & (N >= 2)).sum()
        out[r] = digamma(kk) - digamma(N[r]) - digamma(m)
    return out


def prepare(rng, rows, cols, levels=None):
    """X with different scales (or few levels, for exact ties)."""
    if levels:
        return rng.integers(0, levels, (rows, cols)).astype(np.float32)
    return (rng.standard_normal((rows, cols)) * rng.uniform(0.5, 20, cols)).astype(np.float32)


def test_scales_and_noise_against_float64(monkeypatch):
    rng = np.random.default_rng(1)
    rows, cols, seed = 500, 5, 0xDEADBEEF
    X = prepare(rng, rows, cols)
    X[:, 3] = 7.0    # constant: scale 1
    X[:, 4] = 0.0    # all zero: amplitude 1, values are the noise itself
    st, sc, am, v1, t1, v2 = X.size, X.size + 6 * cols, X.size + 7 * cols, X.size + 8 * cols, X.size * 2 + 8 * cols, \
        X.size * 3 + 8 * cols
    prog = (Program().op(1, cols, 0, rows, cols, st)
            .op(66, cols, 0, rows, cols, st, sc, am)
            .op(67, X.size, 0, 0, cols, sc, am, seed - 2 ** 32, v1, t1 + 1)
            .op(67, X.size, 0, 0, cols, sc, am, seed - 2 ** 32, v2, 0))
    a = run_arena(monkeypatch, v2 + X.size, [(0, X)], prog)
    X64 = X.astype(np.float64)
    sd = np.sqrt(X64.var(0))
    s = np.where(sd < 1.1920929e-6, 1.0, sd)
    amp = np.maximum(np.abs(X64 / s).mean(0), 1.0)
    np.testing.assert_allclose(a[sc:sc + cols], s, rtol=1e-6)
    np.testing.assert_allclose(a[am:am + cols], amp, rtol=1e-6)
    g = normal_draws(seed, X.size).reshape(rows, cols)
    q = X64 / a[sc:sc + cols]
    assert a[v1:v1 + X.size].tobytes() == (X / a[sc:sc + cols]).astype(np.float32).tobytes()
    np.testing.assert_allclose(a[t1:t1 + X.size].reshape(rows, cols), g * amp, rtol=1e-6, atol=3e-6 * amp.max())
    noisy = q + g * amp * 1e-10
    np.testing.assert_allclose(a[v2:v2 + X.size].reshape(rows, cols)[:, :4], noisy[:, :4], rtol=1e-6)
    np.testing.assert_allclose(a[v2:v2 + X.size].reshape(rows, cols)[:, 4], noisy[:, 4], rtol=1e-5, atol=1e-16)
    # Another seed word changes every draw.
    b = np.zeros_like(a)
    b[:X.size] = X.ravel()
    Program().op(1, cols, 0, rows, cols, st).op(66, cols, 0, rows, cols, st, sc, am) \
        .op(67, X.size, 0, 0, cols, sc, am, seed - 2 ** 32 + 1, v1, t1 + 1).run(b)
    assert (b[t1:t1 + X.size] != a[t1:t1 + X.size]).all()


def noisy_chain(X, seed=5):
    """Ops 1, 66, 67 with tie keys: (program, offsets of the values and tie keys, arena size)."""
    rows, cols = X.shape
    st = X.size
    sc, am, val = st + 6 * cols, st + 7 * cols, st + 8 * cols
    tie = val + X.size
    prog = (Program().op(1, cols, 0, rows, cols, st).op(66, cols, 0, rows, cols, st, sc, am)
            .op(67, X.size, 0, 0, cols, sc, am, seed, val, tie + 1))
    return prog, val, tie, tie + X.size


@pytest.mark.parametrize("rows,levels,k,ties", [(300, None, 3, True), (200, 4, 3, True), (150, 3, 5, False),
                                                (60, None, 1, True), (7, None, 9, True)])
def test_continuous_pairs_against_brute_force(rows, levels, k, ties, monkeypatch):
    rng = np.random.default_rng(rows + k)
    cols = 3
    Z = prepare(rng, rows, cols + 1, levels)
    Z[:, 1] = Z[:, 0] + Z[:, 1] * 0.1  # strong dependence on the target column 0
    prog, val, tie, end = noisy_chain(Z)
    a = run_arena(monkeypatch, end, [(0, Z)], prog)
    V = a[val:val + Z.size].reshape(rows, cols + 1)
    TV = a[tie:tie + Z.size].reshape(rows, cols + 1) if ties else np.zeros_like(V)
    # Target: the scaled column 0 with its tie keys; features: all columns (column 0 too).
    X, TX = V.copy(), TV.copy()
    y, ty = np.ascontiguousarray(V[:, 0]), np.ascontiguousarray(TV[:, 0])
    xo, txo, yo, tyo, oo = 0, X.size, 2 * X.size, 2 * X.size + rows, 2 * X.size + 2 * rows
    red = oo + X.size
    prog = (Program().op(68, 0, xo, rows, cols + 1, yo, k, oo, txo + 1 if ties else 0, tyo + 1 if ties else 0)
            .op(70, cols + 1, oo, rows, cols + 1, 0, k, 0, red))
    got = run_arena(monkeypatch, red + cols + 1, [(xo, X), (txo, TX), (yo, y), (tyo, ty)], prog)
    terms = got[oo:oo + X.size].reshape(rows, cols + 1)
    for c in range(cols + 1):
        ref = cc_terms(X[:, c], TX[:, c], y, ty, k)
        np.testing.assert_allclose(terms[:, c], ref, atol=1e-5)
        est = max(0.0, digamma(rows) + digamma(k) - ref.mean())
        np.testing.assert_allclose(got[red + c], est, atol=1e-4)
    if rows > k:
        assert got[red + 1] > got[red + 2] - 1e-3  # the dependent column scores at least as high


def test_continuous_pairs_unit_path_columns(monkeypatch):
    """A NaN target sends every column to the per-row scan; an infinity only its column."""
    rng = np.random.default_rng(9)
    rows, cols, k = 80, 3, 3
    X = rng.standard_normal((rows, cols)).astype(np.float32)
    y = (X[:, 0] + rng.standard_normal(rows)).astype(np.float32)
    X[5, 2] = np.inf
    for target in (y, np.where(np.arange(rows) == 7, np.float32(NAN), y).astype(np.float32)):
        yo, oo = X.size, X.size + rows
        got = run_arena(monkeypatch, oo + X.size, [(0, X), (yo, target)],
                        Program().op(68, 1, 0, rows, cols, yo, k, oo, 0, 0))
        terms = got[oo:].reshape(rows, cols)
        zero = np.zeros(rows, np.float32)
        for c in range(cols):
            np.testing.assert_allclose(terms[:, c], cc_terms(X[:, c], zero, target, zero, k), atol=1e-5)


@pytest.mark.parametrize("rows,levels,k,ties", [(300, None, 3, True), (200, 3, 3, True), (120, 4, 2, False),
                                                (40, None, 8, True)])
def test_continuous_discrete_against_brute_force(rows, levels, k, ties, monkeypatch):
    rng = np.random.default_rng(rows * 7 + k)
    cols, C = 3, 5
    labels = rng.integers(0, C - 1, rows).astype(np.float32) + rng.choice(np.float32([0, 0.9]), rows)
    labels[3] = C - 1  # a class of one row
    Z = prepare(rng, rows, cols, levels)
    Z[:, 0] = labels.astype(np.int64) * 2.0 + Z[:, 0] * 0.1
    prog, val, tie, end = noisy_chain(Z)
    a = run_arena(monkeypatch, end, [(0, Z)], prog)
    X = a[val:val + Z.size].reshape(rows, cols)
    TX = a[tie:tie + Z.size].reshape(rows, cols) if ties else np.zeros_like(X)
    counts = np.bincount(labels.astype(np.int64), minlength=C).astype(np.float32)
    # Op 69: the feature columns against the labels; op 94: column 0 against label columns.
    L2 = np.stack([labels, np.float32(C - 1) - labels], 1).astype(np.float32)
    counts2 = np.stack([counts, counts[::-1]]).astype(np.float32)
    xo, txo, lo, co = 0, X.size, 2 * X.size, 2 * X.size + rows
    l2o, c2o = co + C, co + C + 2 * rows
    vo, tvo = c2o + 2 * C, c2o + 2 * C + rows
    o69, o94 = tvo + rows, tvo + rows + X.size
    r69, r94 = o94 + 2 * rows, o94 + 2 * rows + cols
    v, tv = np.ascontiguousarray(X[:, 0]), np.ascontiguousarray(TX[:, 0])
    prog = (Program().op(69, 0, xo, rows, cols, lo, co, k, o69, txo + 1 if ties else 0)
            .op(94, 5, vo, rows, 2, l2o, c2o, C, k, o94, tvo + 1 if ties else 0)
            .op(70, cols, o69, rows, cols, 3, 0, 0, r69, co, C)
            .op(70, 2, o94, rows, 2, 2, 0, 0, r94, c2o, C))
    got = run_arena(monkeypatch, r94 + 2, [(xo, X), (txo, TX), (lo, labels), (co, counts), (l2o, L2), (c2o, counts2),
                                           (vo, v), (tvo, tv)], prog)
    h = counts[counts >= 2].sum()
    t69 = got[o69:o69 + X.size].reshape(rows, cols)
    for c in range(cols):
        ref = cd_terms(X[:, c], TX[:, c], labels, counts, k)
        np.testing.assert_allclose(t69[:, c], ref, atol=1e-5)
        np.testing.assert_allclose(got[r69 + c], max(0.0, digamma(h) + ref.sum() / h), atol=1e-4)
    t94 = got[o94:o94 + 2 * rows].reshape(rows, 2)
    for c in range(2):
        ref = cd_terms(v, tv, L2[:, c], counts2[c], k)
        np.testing.assert_allclose(t94[:, c], ref, atol=1e-5)
        h2 = counts2[c][counts2[c] >= 2].sum()
        np.testing.assert_allclose(got[r94 + c], max(0.0, digamma(h2) + ref.sum() / h2), atol=1e-4)
    if ties:  # (exact ties without tie keys defeat the estimator, as they do in float64)
        assert got[r69] > 0.1  # the class-dependent column carries information


def test_continuous_discrete_declined_column(monkeypatch):
    """A NaN label or a non-finite value sends the column to the per-row term."""
    rng = np.random.default_rng(4)
    rows, cols, k = 60, 2, 3
    X = rng.standard_normal((rows, cols)).astype(np.float32)
    X[10, 1] = -np.inf
    labels = rng.integers(0, 3, rows).astype(np.float32)
    counts = np.bincount(labels.astype(int), minlength=3).astype(np.float32)
    for lab in (labels, np.where(np.arange(rows) == 4, np.float32(NAN), labels).astype(np.float32)):
        cnt = counts.copy()
        if np.isnan(lab).any():
            cnt[int(labels[4])] -= 1
        lo, co, oo = X.size, X.size + rows, X.size + rows + 3
        got = run_arena(monkeypatch, oo + X.size, [(0, X), (lo, lab), (co, cnt)],
                        Program().op(69, 0, 0, rows, cols, lo, co, k, oo, 0))
        t = got[oo:].reshape(rows, cols)
        for c in range(cols):
            np.testing.assert_allclose(t[:, c], cd_terms(X[:, c], np.zeros(rows, np.float32), lab, cnt, k), atol=1e-5)


def contingency_mi(x, y):
    n = x.size
    mi = 0.0
    for a in np.unique(x):
        for b in np.unique(y):
            c = ((x == a) & (y == b)).sum()
            if c:
                mi += c / n * math.log(c * n / ((x == a).sum() * (y == b).sum()))
    return max(mi, 0.0)


def test_discrete_pairs(monkeypatch):
    rng = np.random.default_rng(2)
    rows = 1000
    y = rng.integers(0, 3, rows)
    cols = [y % 2, (y + rng.integers(0, 2, rows)) % 4, rng.integers(0, 5, rows), np.zeros(rows, np.int64)]
    mx = [2, 4, 5, 1]
    X = np.stack(cols, 1).astype(np.float32)
    d = len(cols)
    stride = 5 * 3 + 5 + 3  # the widest column's table and margins
    yo, mo, ws, oo = X.size, X.size + rows, X.size + rows + d, X.size + rows + d + d * stride
    got = run_arena(monkeypatch, oo + d, [(0, X), (yo, y.astype(np.float32)), (mo, np.float32(mx))],
                    Program().op(95, d, 0, rows, d, yo, 3, mo, ws, stride, oo))
    for c in range(d):
        np.testing.assert_allclose(got[oo + c], contingency_mi(X[:, c], y), atol=1e-5)
    assert got[oo + 3] == 0
    w = got[ws:ws + stride].view(np.int32)
    assert w[:6].tolist() == np.bincount(X[:, 0].astype(int) * 3 + y, minlength=6).tolist()


def test_discrete_pairs_ln2():
    a = np.zeros(64, np.float32)
    a[:8] = a[10:18] = (0, 1, 0, 1, 1, 0, 1, 0)
    a[20] = 2
    Program().op(95, 1, 0, 8, 1, 10, 2, 20, 22, 8, 40).run(a)
    assert abs(a[40] - np.float32(math.log(2))) <= 2e-7


def test_discrete_pairs_codes_outside():
    """Rows with a code outside [0, mx) or [0, my), NaN included, add to no count."""
    a = np.zeros(80, np.float32)
    a[:9] = (0, 1, 0, 1, 0, 1, 9, NAN, 1)
    a[10:19] = (0, 1, 0, 1, 0, 1, 0, 0, -1)
    a[20] = 2
    a[30:38] = -3.0  # cells past the workspace keep their bits
    Program().op(95, 1, 0, 9, 1, 10, 2, 20, 22, 8, 40).run(a)
    assert a[22:30].view(np.int32).tolist() == [3, 0, 0, 3, 3, 3, 3, 3]
    assert (a[30:38] == -3).all()


REDUCE = [
    # mode 0 whose mean term exceeds psi(n) + psi(k)
    ("mode 0 clipped", (70, 1, 0, 2, 1, 0, 1, 0, 10), [50.0, 50.0], 0.0),
    ("mode 1 h = 0", (70, 1, 0, 2, 1, 1, 0, 0, 10), [-1.0, 2.0], 0.0),
    ("mode 2 table 1, 5, 7", (70, 1, 0, 2, 1, 2, 0, 0, 10, 20, 3), [1.0, 2.0], float(digamma(12) + 3 / 12)),
    ("mode 3 no table", (70, 1, 0, 2, 1, 3, 0, 0, 10, 20, 0), [1.0, 2.0], 0.0),
    ("negative mode acts as 1", (70, 1, 0, 2, 1, -4, 0, 4, 10), [1.0, 2.0], float(digamma(4) + 3 / 4)),
    ("k from the record below -2^24", (70, 1, 0, 2, 1, 0, -2 ** 31, 0, 10), [1.0, 2.0], 0.0),
]


@pytest.mark.parametrize("rec,terms,want", [c[1:] for c in REDUCE], ids=[c[0] for c in REDUCE])
def test_reduce_cases(rec, terms, want):
    a = np.zeros(32, np.float32)
    a[:2] = terms
    a[20:23] = (1, 5, 7)
    Program().op(*rec).run(a)
    np.testing.assert_allclose(a[10], want, atol=1e-6)


@pytest.mark.parametrize("op,slot", [(68, 4), (69, 5), (94, 6)])
@pytest.mark.parametrize("k", [0, 33, 40, -1])
def test_neighbour_count_refused(op, slot, k):
    a = np.full(64, 3.0, np.float32)
    params = [0, 4, 1, 10, 1, 20, 30, 40, 0]
    params[slot] = k
    prog = Program().op(1, 1, 0, 4, 1, 50).op(op, 1, *params)
    assert refusal(prog.run, a) == f"x_prep: op {op} needs a neighbour count in [1, 32], got {k}"
    assert (a == 3).all()


@pytest.mark.parametrize("op", [68, 69, 94])
@pytest.mark.parametrize("rows,cols", [(0, 2), (4, 0)])
def test_empty_shapes_write_nothing(op, rows, cols):
    a = np.full(64, 3.0, np.float32)
    params = {68: (0, rows, cols, 10, 1, 20, 0, 0), 69: (0, rows, cols, 10, 30, 1, 20, 0),
              94: (0, rows, cols, 10, 30, 1, 1, 20, 0)}[op]
    Program().op(op, 5, *params).run(a)
    assert (a == 3).all()
