"""Program ops 0 to 6 and 8 to 10 of deruzo_scoringplus against numpy and plain float32 /
float64 references, and the same arena bits for every worker count."""
import math

import numpy as np
import pytest

from xmetrics_ref import (Arena, arena_bits_per_worker_count, fl, hash_keys, pairsum, rec, stable_float_order,
                          weighted_percentile64)

SIZES = [1, 2, 16, 17, 33, 1024, 1025, 4097]
# Sorts from 65536 keys a problem take radix passes instead of merges.
SORT_SIZES = SIZES + [65536, 70001]


def specials(rng, n):
    """Normals with NaN, both zeros and subnormals mixed in."""
    v = rng.standard_normal(n).astype(np.float32)
    pick = rng.integers(0, 12, n)
    v[pick == 0] = np.nan
    v[pick == 1] = -0.0
    v[pick == 2] = 0.0
    v[pick == 3] = np.float32(1e-40)
    v[pick == 4] = np.float32(-3e-42)
    v[pick == 5] = np.round(v[pick == 5])
    return v


# ---- grouping and grouped sums ------------------------------------------------------------

@pytest.mark.parametrize("n", SIZES)
def test_grouping_is_a_stable_argsort_and_bincount(n):
    rng = np.random.default_rng(n)
    k = 7
    codes = rng.integers(-2, k + 2, n).astype(np.int32)
    a = Arena()
    c, B, P = a.take(n), a.take(k + 1), a.take(n)
    a.build(-5.0)
    a.i[c:c + n] = codes
    a.run(rec(0, 1, c, n, k, B, P))
    valid = (codes >= 0) & (codes < k)
    counts = np.bincount(codes[valid], minlength=k)
    assert (a.i[B:B + k + 1] == np.concatenate([[0], np.cumsum(counts)])).all()
    total = int(valid.sum())
    order = np.argsort(np.where(valid, codes, k + 5), kind="stable")[:total]
    assert (a.i[P:P + total] == order).all()
    assert (a.f[P + total:P + n] == -5.0).all()  # positions past the counted rows untouched


@pytest.mark.parametrize("records,want", [
    # k = 0 writes only B[0] = 0
    ([rec(0, 1, 0, 4, 0, 10, 20)], {10: 0, 11: -9, 20: -9}),
    # an argsort of one key per problem writes rank 0 for every problem; n <= 0 writes nothing
    ([rec(4, 3, 0, 1, 1, 10)], {10: 0, 11: 0, 12: 0, 13: -9}),
    ([rec(4, 3, 0, 0, 1, 10)], {10: -9}),
    ([rec(4, 3, 0, -2, 1, 10)], {10: -9}),
])
def test_direct_form_edges(records, want):
    a = Arena(32).build()
    a.i[:] = -9
    a.i[0:4] = [1, 0, 1, 0]
    a.run(*records)
    assert {k: int(a.i[k]) for k in want} == want


@pytest.mark.parametrize("n", [1, 31, 32, 97, 1025, 4097])
def test_grouped_sums_bit_for_bit_and_near_float64(n):
    rng = np.random.default_rng(n + 1)
    k, K = 4, 3
    codes = rng.integers(0, k, n).astype(np.int32)
    vals = (rng.random((n, K)) * 10 + 0.5).astype(np.float32)
    w = (rng.random(n) + 0.25).astype(np.float32)
    a = Arena()
    c, V, W, B, P, out, cnt = a.take(n), a.take(n * K), a.take(n), a.take(k + 1), a.take(n), a.take(k * K), a.take(k)
    a.build()
    a.i[c:c + n] = codes
    a.f[V:V + n * K] = vals.ravel()
    a.f[W:W + n] = w
    a.run(rec(0, 1, c, n, k, B, P), rec(1, k * K, B, P, V, K, W, out, K), rec(1, k, B, P, -1, 0, -1, cnt, 1))
    got = a.f[out:out + k * K].reshape(k, K)
    for g in range(k):
        rows = np.flatnonzero(codes == g)
        assert a.f[cnt + g] == len(rows)
        for j in range(K):
            terms = [np.float32(fl(vals[r, j]) * fl(w[r])) for r in rows]
            assert got[g, j].view(np.uint32) == pairsum(terms).view(np.uint32)
            ref = float(np.sum(vals[rows, j].astype(np.float64) * w[rows].astype(np.float64)))
            assert got[g, j] == pytest.approx(ref, rel=1e-5, abs=0 if rows.size else 1e-30)


def test_grouped_sum_edge_groups():
    # Codes outside [0, k) are skipped; an empty group sums to +0.0 and counts 0; a NaN
    # weight spoils its own group only; a subnormal value contributes a signed zero.
    a = Arena()
    n, k = 6, 3
    c, V, W, B, P, out, cnt = a.take(n), a.take(n), a.take(n), a.take(k + 1), a.take(n), a.take(k), a.take(k)
    a.build()
    a.i[c:c + n] = [0, 2, -1, 0, 2, 9]
    a.f[V:V + n] = [1.0, 2.0, 5.0, np.float32(1e-40), 3.0, 7.0]
    a.f[W:W + n] = [1.0, np.nan, 1.0, 1.0, 1.0, 1.0]
    a.run(rec(0, 1, c, n, k, B, P), rec(1, k, B, P, V, 1, W, out, 1), rec(1, k, B, P, -1, 0, -1, cnt, 1))
    assert a.f[out] == 1.0 and np.isnan(a.f[out + 2])
    assert a.f[out + 1].view(np.uint32) == 0 and a.f[cnt + 1] == 0.0
    assert list(a.f[cnt:cnt + k]) == [2.0, 0.0, 2.0]


@pytest.mark.parametrize("mode", [0, 1, 2])
def test_pair_codes(mode):
    rng = np.random.default_rng(mode)
    n, k = 50, 5
    x = rng.integers(-1, k + 1, n).astype(np.int32)
    y = np.where(rng.random(n) < 0.5, x, rng.integers(-1, k + 1, n)).astype(np.int32)
    a = Arena()
    pa, pb, out = a.take(n), a.take(n), a.take(n)
    a.build(9.0)
    a.i[pa:pa + n], a.i[pb:pb + n] = x, y
    a.run(rec(2, n, pa, pb, out, k, mode))
    valid = (x >= 0) & (x < k) & (y >= 0) & (y < k)
    want = {0: np.where(valid, x * k + y, -1), 1: np.where(valid & (x == y), x, -1), 2: np.zeros(n)}[mode]
    assert (a.i[out:out + n] == want).all()


def test_pair_codes_wrap_as_32_bit():
    a = Arena()
    pa, pb, out = a.take(1), a.take(1), a.take(1)
    a.build()
    k = 70000
    a.i[pa], a.i[pb] = 69999, 5
    a.run(rec(2, 1, pa, pb, out, k, 0))
    assert a.i[out] == np.int32(np.uint32((69999 * k + 5) & 0xFFFFFFFF).view(np.int32))


def error_ref(kind, y, yh, param):
    y, yh = float(y), float(yh)
    d = y - yh
    if kind == 0:
        return d * d
    if kind == 1:
        return abs(d)
    if kind == 2:
        return (math.log1p(y) - math.log1p(yh)) ** 2
    if kind == 3:
        return abs(yh - y) / max(abs(y), 2.0 ** -52)
    if kind == 4:
        return d * param if d >= 0 else d * (param - 1)
    p = param
    if p == 0:
        return d * d
    if p == 1:
        return 2 * ((y * math.log(y / yh) if y else 0.0) - y + yh)
    if p == 2:
        return 2 * (math.log(yh / y) + y / yh - 1)
    return 2 * (max(y, 0) ** (2 - p) / ((1 - p) * (2 - p)) - y * yh ** (1 - p) / (1 - p) + yh ** (2 - p) / (2 - p))


@pytest.mark.parametrize("kind,param", [(0, 0), (1, 0), (2, 0), (3, 0), (4, 0.3), (5, 0.0), (5, 1.0), (5, 2.0),
                                        (5, 1.5), (5, 3.0), (7, 0)])
@pytest.mark.parametrize("broadcast", [0, 1])
def test_error_terms_against_float64(kind, param, broadcast):
    rng = np.random.default_rng(kind)
    n, width = 40, 4
    y = (rng.random(n) * 3 + 0.1).astype(np.float32)
    if kind == 3 or (kind == 5 and param in (0.0, 1.0)):
        y[3] = 0.0  # the 2^-52 floor of kind 3; the y = 0 branch of the Poisson deviance
    yh = (rng.random(n) * 3 + 0.1).astype(np.float32)
    a = Arena()
    T, Pr, out, prm = a.take(n), a.take(n), a.take(n), a.take(1)
    a.build()
    a.f[T:T + n], a.f[Pr:Pr + n], a.f[prm] = y, yh, param
    a.run(rec(3, n, T, Pr, out, width, kind, prm, broadcast))
    for i in range(n):
        j = i % width if broadcast == 1 else i
        want = (float(y[i]) - float(yh[j])) if kind == 7 else error_ref(kind, y[i], yh[j], float(np.float32(param)))
        assert a.f[out + i] == pytest.approx(want, rel=2e-5, abs=1e-6), (i, kind, param)


# ---- sorting and permutations -------------------------------------------------------------

@pytest.mark.parametrize("n", SORT_SIZES)
def test_argsort_is_a_stable_lexsort(n):
    rng = np.random.default_rng(n + 2)
    h = 3
    keys = specials(rng, n * h).reshape(n, h)
    a = Arena()
    K, out = a.take(n * h), a.take(n * h)
    a.build()
    a.f[K:K + n * h] = keys.ravel()
    a.run(rec(4, h, K, n, h, out))
    for i in range(h):
        assert (a.i[out + i * n:out + (i + 1) * n] == stable_float_order(keys[:, i])).all()


def test_argsort_worked_order():
    s = np.float32(1e-45)
    a = Arena()
    K, out = a.take(6), a.take(6)
    a.build()
    a.f[K:K + 6] = [3, np.nan, -0.0, 0.0, s, -s]
    a.run(rec(4, 1, K, 6, 1, out))
    assert list(a.i[out:out + 6]) == [2, 5, 3, 4, 0, 1]


@pytest.mark.parametrize("n", SORT_SIZES)
@pytest.mark.parametrize("seed", [(5, 0), (-3, 77), (123456, -1)])
def test_permutation_is_a_hash_argsort(n, seed):
    a = Arena()
    out = a.take(n)
    a.build()
    a.run(rec(10, 1, n, out, seed[0], seed[1]))
    want = np.argsort(hash_keys(n, *seed), kind="stable")
    assert (a.i[out:out + n] == want).all()
    if seed[0] < 0:  # a negative low word sets the upper seed bits: the high word is ignored
        b = Arena()
        o2 = b.take(n)
        b.build()
        b.run(rec(10, 1, n, o2, seed[0], seed[1] + 1))
        assert (b.i[o2:o2 + n] == a.i[out:out + n]).all()


# ---- weighted percentiles -----------------------------------------------------------------

def percentile_program(a, n, h, keys, weights, q, average):
    K, idx, W, Q, out, cum = a.take(n * h), a.take(n * h), a.take(n), a.take(1), a.take(h), a.take(n * h)
    a.build()
    a.f[K:K + n * h] = keys.ravel()
    if weights is not None:
        a.f[W:W + n] = weights
    a.f[Q] = q
    a.run(rec(4, h, K, n, h, idx), rec(5, h, K, n, h, idx, W if weights is not None else -1, Q, average, out, cum))
    return idx, out, cum


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("q,average", [(50.0, 1), (50.0, 0), (10.0, 1), (0.0, 0), (100.0, 1), (73.0, 1)])
def test_weighted_percentile_against_float64(n, q, average):
    rng = np.random.default_rng(n + 3)
    h = 2
    keys = rng.standard_normal((n, h)).astype(np.float32)
    w = rng.integers(0, 4, n).astype(np.float32)  # small integers: float32 cumulative sums stay exact
    w[0] = 1.0
    a = Arena()
    idx, out, cum = percentile_program(a, n, h, keys, w, q, average)
    for i in range(h):
        order = a.i[idx + i * n:idx + (i + 1) * n]
        want = weighted_percentile64(keys[order, i], w[order], q, average)
        assert a.f[out + i] == pytest.approx(want, rel=1e-6)
        assert (a.f[cum + i * n:cum + (i + 1) * n] == np.cumsum(w[order])).all()


@pytest.mark.parametrize("n", [1, 2, 5, 1024, 4097])
def test_unit_weight_median_is_numpys(n):
    rng = np.random.default_rng(n)
    keys = rng.standard_normal((n, 1)).astype(np.float32)
    a = Arena()
    _, out, _ = percentile_program(a, n, 1, keys, None, 50.0, 1)
    assert a.f[out] == np.median(keys[:, 0])


def test_percentile_worked_cases():
    # weights [1, 0, 1] in rank order, q = 50: the zero-weight rank is skipped.
    a = Arena()
    _, out, _ = percentile_program(a, 3, 1, np.array([[1.0], [2.0], [3.0]], np.float32),
                                   np.array([1, 0, 1], np.float32), 50.0, 1)
    assert a.f[out] == 2.0
    # all weights zero: +0.0 and the zero-total marker in cum[0]
    b = Arena()
    _, out, cum = percentile_program(b, 3, 1, np.array([[1.0], [2.0], [3.0]], np.float32),
                                     np.zeros(3, np.float32), 50.0, 1)
    assert b.f[out].view(np.uint32) == 0 and b.i[cum] == -1
    # n = 1 with averaging: flush(flush(v + v) * 0.5) overflows for huge v
    c = Arena()
    _, out, _ = percentile_program(c, 1, 1, np.array([[3e38]], np.float32), None, 100.0, 1)
    assert np.isinf(c.f[out])


# ---- column maxima ------------------------------------------------------------------------

@pytest.mark.parametrize("n", SIZES)
def test_column_maxima(n):
    rng = np.random.default_rng(n + 4)
    h = 3
    x = specials(rng, n * h).reshape(n, h)
    a = Arena()
    X, out = a.take(n * h), a.take(h)
    a.build()
    a.f[X:X + n * h] = x.ravel()
    a.run(rec(6, h, X, n, h, out))
    for i in range(h):
        col = fl(x[:, i])
        m = col[0]
        for v in col[1:]:
            if v > m:
                m = v
        assert a.f[out + i].view(np.uint32) == np.float32(m).view(np.uint32)
        if not np.isnan(col[0]) and (~np.isnan(col)).any():
            assert a.f[out + i] == np.nanmax(col)


# ---- per-row terms ------------------------------------------------------------------------

def ranking_ref(kind, s, t, d, k, y):
    n = len(s)
    s64 = [float(v) for v in s]
    rel = [bool(v != 0) for v in t]
    if kind == 0:
        count = sum(1 for j in range(n) if s64[j] > s64[y] or (s64[j] == s64[y] and j > y))
        return 1.0 if count < k else 0.0
    if kind == 1:
        return sum(((1.0 if j == y else 0.0) - s64[j]) ** 2 for j in range(n))
    if kind == 2:
        p = min(max(s64[y], 2.0 ** -23), float(np.float32(0.99999988)))
        return -math.log(p)
    if kind == 3:
        z = s64[0] if y == 1 else -s64[0]
        return max(1 - z, 0.0)
    if kind == 4:
        m = max(s64[j] for j in range(n) if j != y) if n > 1 else 0.0
        return max(1 - (s64[y] - m), 0.0)
    if kind == 5:
        levels = sorted(set(s64), reverse=True)
        rank, total = 0, 0.0
        for lv in levels:
            members = [j for j in range(n) if s64[j] == lv]
            avg = sum(float(t[j]) for j in members) / len(members)
            D = sum(float(d[r]) for r in range(rank, rank + len(members)) if k < 1 or r < k)
            total += D * avg
            rank += len(members)
        return total
    if kind == 6:
        rs = [s64[j] for j in range(n) if rel[j]]
        return float(sum(1 for v in s64 if v >= min(rs))) if rs else 0.0
    c = sum(rel)
    if kind == 7:
        if c in (0, n):
            return 1.0
        terms = []
        for j in range(n):
            if rel[j]:
                rank = sum(1 for m in range(n) if s64[m] >= s64[j])
                L = sum(1 for m in range(n) if s64[m] >= s64[j] and rel[m])
                terms.append(L / rank)
        return sum(terms) / c
    if kind == 8:
        if c in (0, n):
            return 0.0
        pairs = sum(1 for j in range(n) if rel[j] for m in range(n) if not rel[m] and s64[m] >= s64[j])
        return pairs / (c * (n - c))
    depth = k if 1 <= k < n else n
    order = sorted(range(n), key=lambda j: (s64[j], j), reverse=True)[:depth]
    return sum(float(t[j]) * float(d[r]) for r, j in enumerate(order))


@pytest.mark.parametrize("kind", range(10))
@pytest.mark.parametrize("n,k", [(1, 1), (4, 2), (7, 0), (40, 3), (40, 100)])
def test_row_terms_against_float64(kind, n, k):
    rng = np.random.default_rng(kind * 100 + n)
    rows = 12
    s = np.round(rng.random((rows, n)) * 8).astype(np.float32) / 8  # ties on purpose
    if kind == 2:
        s = (rng.random((rows, n)) * 0.98 + 0.01).astype(np.float32)
    truth = (rng.random((rows, n)) < 0.4).astype(np.float32) * rng.integers(1, 4, (rows, n)).astype(np.float32)
    truth[0] = 0
    y = rng.integers(0, n, rows).astype(np.int32)
    if kind == 3:
        y = rng.integers(0, 2, rows).astype(np.int32)
    d = (1.0 / np.log2(np.arange(n) + 2)).astype(np.float32)
    a = Arena()
    S, Tr, out, D = a.take(rows * n), a.take(rows * n), a.take(rows), a.take(n)
    a.build(-7.0)
    a.f[S:S + rows * n] = s.ravel()
    if kind <= 4:
        a.i[Tr:Tr + rows] = y
    else:
        a.f[Tr:Tr + rows * n] = truth.ravel()
    a.f[D:D + n] = d
    a.run(rec(8, rows, S, n, Tr, out, kind, k, D))
    for i in range(rows):
        want = ranking_ref(kind, s[i], truth[i], d, k, int(y[i]))
        assert a.f[out + i] == pytest.approx(want, rel=1e-5, abs=1e-6), (kind, i)


def test_row_term_worked_cases():
    a = Arena()
    S, Y, out = a.take(6), a.take(2), a.take(2)
    a.build()
    a.f[S:S + 6] = [0.5, 0.5, 0.2, 0.5, 0.5, 0.2]
    a.i[Y:Y + 2] = [0, 1]
    a.run(rec(8, 2, S, 3, Y, out, 0, 1))
    assert list(a.f[out:out + 2]) == [0.0, 1.0]
    # an unknown kind leaves the outputs alone
    a.f[out:out + 2] = 5.0
    a.run(rec(8, 2, S, 3, Y, out, 10, 1))
    assert list(a.f[out:out + 2]) == [5.0, 5.0]


@pytest.mark.parametrize("root", [0, 1])
def test_centroid_distances(root):
    rng = np.random.default_rng(root)
    rows, n, k = 30, 5, 3
    x = rng.standard_normal((rows, n)).astype(np.float32)
    cent = rng.standard_normal((k, n)).astype(np.float32)
    c = rng.integers(0, k, rows).astype(np.int32)
    x[0] = cent[c[0]]
    a = Arena()
    X, C, Ce, out = a.take(rows * n), a.take(rows), a.take(k * n), a.take(rows)
    a.build()
    a.f[X:X + rows * n], a.i[C:C + rows], a.f[Ce:Ce + k * n] = x.ravel(), c, cent.ravel()
    a.run(rec(9, rows, X, n, C, Ce, out, root))
    want = ((x.astype(np.float64) - cent[c].astype(np.float64)) ** 2).sum(axis=1)
    if root:
        want = np.sqrt(want)
    np.testing.assert_allclose(a.f[out:out + rows], want, rtol=2e-6, atol=1e-7)
    assert a.f[out].view(np.uint32) == 0


# ---- worker counts ------------------------------------------------------------------------

def full_program_arena(n=20000):
    """Every built op, large enough that expanded tasks split over several workers."""
    rng = np.random.default_rng(9)
    k, K, h = 50, 2, 2
    a = Arena()
    c, V, W, B, P, gs = a.take(n), a.take(n * K), a.take(n), a.take(k + 1), a.take(n), a.take(k * K)
    keys, idx, q, pout, cum = a.take(n * h), a.take(n * h), a.take(1), a.take(h), a.take(n * h)
    cm, perm, pc, et, rows_out = a.take(h), a.take(n), a.take(n), a.take(n), a.take(n // 10)
    a.build()
    a.i[c:c + n] = rng.integers(0, k, n)
    a.f[V:V + n * K] = specials(rng, n * K)
    a.f[W:W + n] = rng.random(n).astype(np.float32)
    a.f[keys:keys + n * h] = specials(rng, n * h)
    a.f[q] = 40.0
    recs = [rec(0, 1, c, n, k, B, P), rec(1, k * K, B, P, V, K, W, gs, K), rec(4, h, keys, n, h, idx),
            rec(5, h, keys, n, h, idx, W, q, 1, pout, cum), rec(6, h, keys, n, h, cm), rec(10, 1, n, perm, 4, 2),
            rec(2, n, c, c, pc, k, 0), rec(3, n, V, W, et, 0, 1, 0, 0), rec(8, n // 10, V, 10, W, rows_out, 7),
            rec(9, n // 20, V, 2, c, V, rows_out, 1)]
    return a, recs


def test_same_bits_for_every_worker_count(monkeypatch):
    results = arena_bits_per_worker_count(monkeypatch, full_program_arena)
    assert results[0] == results[1] == results[2]
