"""deruzo_featurize: label loading, column compaction, absolute correlations, weighted draws
and the code gather, against tables of cases and numpy re-implementations."""
import struct

import numpy as np
import pytest

from exact_ref import GAMMA, MASK, bits64
from featurize_ref import Program
from testutil import results_per_worker_count, worker_counts  # noqa: F401 (fixture)

QNAN = 0x7FC00000
NAN = float("nan")
INF = float("inf")


def u32(x):
    return int(np.float32(x).view(np.uint32))


def slots64(v):
    v &= MASK
    return np.array([v & 0xFFFFFFFF, v >> 32], np.uint32).view(np.float32)


def mix64(z):
    """SplitMix64 output mix over a uint64 array (wrap-around arithmetic)."""
    z = np.asarray(z, np.uint64)
    with np.errstate(over="ignore"):
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return z ^ (z >> np.uint64(31))


def uniform24(z):
    return (z >> np.uint64(40)).astype(np.float32) * np.float32(2.0 ** -24)


# ------------------------------------------------------------------ op 119

def i64_cells(v):
    return list(np.array([v], np.int64).view(np.uint32))


def f64_cells(v):
    return list(np.array([v], np.float64).view(np.uint32))


LABEL_CASES = [
    # (type, input cells, expected output bits)
    (1, [16777217], [QNAN]),
    (1, [16777216, 0, -3, -2147483648, 2147483647], [u32(16777216.0), 0, u32(-3.0), u32(-2147483648.0), QNAN]),
    (1, [-16777217, 2147483520], [QNAN, u32(2147483520.0)]),
    (2, [0xFFFFFFFF, 0xFFFFFF00, 7], [QNAN, u32(4294967040.0), u32(7.0)]),
    (3, i64_cells(-(2 ** 63)) + i64_cells(2 ** 63 - 1) + i64_cells(-5) + i64_cells(2 ** 40 + 2 ** 17),
     [u32(-(2.0 ** 63)), QNAN, u32(-5.0), u32(2.0 ** 40 + 2 ** 17)]),
    (3, i64_cells(2 ** 40 + 2 ** 16) + i64_cells(0), [QNAN, 0]),
    (4, f64_cells(0.1) + f64_cells(0.5) + f64_cells(1e-40) + f64_cells(-0.0) + f64_cells(-INF) + f64_cells(NAN),
     [QNAN, u32(0.5), QNAN, 0x80000000, 0xFF800000, QNAN]),
    (4, f64_cells(2.0 ** -126) + f64_cells(2.0 ** -127) + f64_cells(3.4028234663852886e38) + f64_cells(2.0 ** 128)
     + f64_cells(5e-324), [0x00800000, QNAN, 0x7F7FFFFF, QNAN, QNAN]),
    (0, [0xFFC12345, 0x00000001, 0x80000000, 0x7F800000, 0x3F800000, 0x7F800001],
     [QNAN, QNAN, 0x80000000, 0x7F800000, 0x3F800000, QNAN]),
    (5, [1, 2], [QNAN, QNAN]),
    (-1, [1], [QNAN]),
]


@pytest.mark.parametrize("code,cells,want", LABEL_CASES, ids=[f"type{c[0]}-{i}" for i, c in enumerate(LABEL_CASES)])
def test_label_loading_is_exact_or_nan(code, cells, want, worker_counts):
    n = len(want)
    arena = np.full(len(cells) + n + 1, -7.5, np.float32)
    arena.view(np.uint32)[:len(cells)] = np.array([c & 0xFFFFFFFF for c in cells], np.uint32)
    out = len(cells)
    Program().op(119, n, 0, code, out).run(arena)
    assert arena.view(np.uint32)[out:out + n].tolist() == want
    assert arena[out + n] == np.float32(-7.5)


# ------------------------------------------------------------------ op 208

def test_selective_write_edge_values():
    # mode 0 keeps +inf, -0.0 and subnormals and skips NaN; a nonzero mode lists rows above +0.
    col = np.array([1.0, NAN, INF, -0.0, 1e-40, -1.0, 0.0, -NAN], np.float32)
    L = col.size
    for mode, want in [(0, [u32(1.0), u32(INF), 0x80000000, u32(np.float32(1e-40))] + [u32(-1.0), 0]),
                       (3, [0, 2, 4])]:
        arena = np.full(L + 2 + L, -7.5, np.float32)
        arena[:L] = col
        arena.view(np.int32)[L] = 0
        Program().op(208, 1, 0, L, 1, L, 1, mode, L, L + 1).run(arena)
        got = arena.view(np.uint32)[L + 1:L + 1 + len(want)].tolist()
        assert got == want
        assert (arena[L + 1 + len(want):] == np.float32(-7.5)).all()


@pytest.mark.parametrize("L,d,B,mode", [(1000, 3, 64, 0), (1000, 3, 64, 1), (777, 2, 100, 1), (5, 2, 8, 0)])
def test_selective_write_matches_flatnonzero(L, d, B, mode, monkeypatch):
    rng = np.random.default_rng(L + d + B)
    X = rng.standard_normal((L, d)).astype(np.float32)
    X[rng.random((L, d)) < 0.2] = np.nan
    X[rng.random((L, d)) < 0.1] = 0.0
    K = -(-L // B)
    # starts from numpy: each chunk begins after the earlier chunks' selections of its column
    sel = ~np.isnan(X) if mode == 0 else (X.view(np.int32) > 0) & ~np.isnan(X)
    counts = np.array([[sel[k * B:(k + 1) * B, c].sum() for k in range(K)] for c in range(d)], np.int32)
    starts = np.concatenate([np.zeros((d, 1), np.int64), np.cumsum(counts, axis=1)[:, :-1]], axis=1)
    base = L * d
    out = base + d * K

    def run():
        arena = np.full(out + d * L, -7.5, np.float32)
        arena[:base] = X.ravel()
        arena.view(np.int32)[base:out] = starts.ravel().astype(np.int32)
        Program().op(208, d * K, 0, L, d, B, K, mode, base, out).run(arena)
        return arena[out:].copy()

    results = results_per_worker_count(monkeypatch, run)
    for c in range(d):
        idx = np.flatnonzero(sel[:, c])
        area = results[0][c * L:(c + 1) * L]
        if mode == 0:
            assert area.view(np.uint32)[:idx.size].tolist() == X[idx, c].view(np.uint32).tolist()
        else:
            assert area.view(np.int32)[:idx.size].tolist() == idx.tolist()
        assert (area[idx.size:] == np.float32(-7.5)).all()
    for other in results[1:]:
        assert other.tobytes() == results[0].tobytes()


# ------------------------------------------------------------------ op 211

def abscorr(M):
    m = M.shape[0]
    out = np.zeros((m, m), np.float32)
    for r in range(m):
        for c in range(m):
            out[r, c] = abscorr_cell(M, r, c)
    return out


def abscorr_cell(M, r, c):
    if r == c:
        return np.float32(0.0)
    a, b = M[r, r], M[c, c]
    if not (a > 0 and b > 0):
        return np.float32(1e-6)
    prod = np.float32(a * b)
    if not prod > 0:
        return np.float32(1e-6)
    q = np.float32(M[r, c] / np.sqrt(prod))
    if np.isnan(q):
        return np.float32(1e-6)
    return max(min(abs(q), np.float32(1.0)), np.float32(1e-6))


def run_abscorr(M):
    m = M.shape[0]
    arena = np.full(2 * m * m, -7.5, np.float32)
    arena[:m * m] = M.ravel()
    Program().op(211, m * m, 0, m, m * m).run(arena)
    return arena[m * m:].reshape(m, m)


ABSCORR_CASES = [
    ("identity", np.eye(3, dtype=np.float32), np.array([[0, 1e-6, 1e-6], [1e-6, 0, 1e-6], [1e-6, 1e-6, 0]])),
    ("cell above the geometric mean clips to 1", np.array([[1, -5], [-5, 4]], np.float32), np.array([[0, 1], [1, 0]])),
    ("zero and negative variances", np.array([[0, 1, 1], [1, -1, 1], [1, 1, 1]], np.float32), np.full((3, 3), 1e-6) - np.eye(3) * 1e-6),
    ("NaN cell", np.array([[1, NAN], [NAN, 1]], np.float32), np.array([[0, 1e-6], [1e-6, 0]])),
    ("product underflows", np.array([[1e-30, 1e-31], [1e-31, 1e-20]], np.float32), np.array([[0, 1e-6], [1e-6, 0]])),
    # 1e-20·1e-20 is a subnormal float32: the IEEE root keeps it (with the product's lost bits)
    ("subnormal product", np.array([[1e-20, 5e-21], [5e-21, 1e-20]], np.float32), np.array([[0, 0.5], [0.5, 0]])),
]


@pytest.mark.parametrize("M,want", [c[1:] for c in ABSCORR_CASES], ids=[c[0] for c in ABSCORR_CASES])
def test_abscorr_cases(M, want):
    got = run_abscorr(M)
    want = np.asarray(want, np.float32)
    np.testing.assert_array_equal(np.diag(got).view(np.uint32), 0)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=0)
    assert got.view(np.uint32).tolist() == abscorr(M).view(np.uint32).tolist()


def test_abscorr_matches_float64_and_reference(monkeypatch):
    rng = np.random.default_rng(5)
    Z = rng.standard_normal((400, 24))
    Z[:, 3] = Z[:, 2] * 2.0 + 1e-3 * Z[:, 3]
    C = np.cov(Z, rowvar=False)
    M = C.astype(np.float32)
    results = results_per_worker_count(monkeypatch, lambda: run_abscorr(M))
    sd = np.sqrt(np.diag(C))
    want = np.clip(np.abs(C / np.outer(sd, sd)), 1e-6, 1.0)
    np.fill_diagonal(want, 0.0)
    np.testing.assert_allclose(results[0], want, rtol=0, atol=1e-6)
    assert results[0].view(np.uint32).tolist() == abscorr(M).view(np.uint32).tolist()
    for other in results[1:]:
        assert other.tobytes() == results[0].tobytes()


# ------------------------------------------------------------------ op 232

def wdraw_reference(w, key, D):
    """Op 232 over the weights w (no subnormals), draws 0..D-1, in numpy uint64/float32."""
    n = w.size
    B = -(-n // 2048)
    pos = np.where(w > 0, w, np.float32(0)).astype(np.float32)
    padded = np.zeros(B * 2048, np.float32)
    padded[:n] = pos
    inblock = np.cumsum(padded.reshape(B, 2048), axis=1, dtype=np.float32)  # sequential
    bw = inblock[:, -1].copy()
    cum = np.cumsum(bw, dtype=np.float32)
    d = np.arange(D, dtype=np.uint64)
    with np.errstate(over="ignore"):
        s = np.uint64(key) + d * np.uint64((2 * GAMMA) & MASK)
        u1 = uniform24(mix64(s + np.uint64(GAMMA)))
        u2 = uniform24(mix64(s + np.uint64((2 * GAMMA) & MASK)))
    t1 = (u1 * cum[-1]).astype(np.float32)
    b = np.searchsorted(cum, t1, side="right")
    pos_blocks = np.flatnonzero(bw[1:] > 0) + 1
    fallback = pos_blocks[-1] if pos_blocks.size else 0
    b = np.where(b == B, fallback, b)
    t2 = (u2 * bw[b]).astype(np.float32)
    out = np.empty(D, np.int64)
    for k in range(D):
        acc = inblock[b[k]]
        hit = np.flatnonzero(acc > t2[k])
        if hit.size:
            out[k] = b[k] * 2048 + hit[0]
        else:
            rows = np.flatnonzero(pos[b[k] * 2048:(b[k] + 1) * 2048] > 0)
            out[k] = b[k] * 2048 + (rows[-1] if rows.size else 0)
    return out, bw, cum


def wdraw_program(n, D):
    """230 (block weights) -> 231 (running totals) -> 232 over weights at 2; key at 0."""
    B = -(-n // 2048)
    bw, cum = 2 + n, 2 + n + B
    out = cum + B
    p = (Program().op(230, B, 2, n, bw).op(231, 1, bw, B, cum)
         .op(232, D, 2, n, bw, cum, B, 0, out))
    return p, out, out + D


def run_wdraw(w, key, D):
    p, out, size = wdraw_program(w.size, D)
    arena = np.zeros(size, np.float32)
    arena[:2] = slots64(key)
    arena[2:2 + w.size] = w
    p.run(arena)
    return arena[out:out + D].view(np.int32).copy()


@pytest.mark.parametrize("n,key", [(5000, 7), (2048, 0xFFFFFFFFFFFFFFFF), (2500, 0x123456789ABCDEF), (100000, 99)])
def test_weighted_draws_match_uint64_reference(n, key, monkeypatch):
    rng = np.random.default_rng(n)
    w = rng.random(n).astype(np.float32)
    w[rng.random(n) < 0.2] = 0.0
    w[rng.random(n) < 0.05] = -1.0
    w[rng.random(n) < 0.05] = np.nan
    D = 3000
    results = results_per_worker_count(monkeypatch, lambda: run_wdraw(w, key, D))
    want, _, _ = wdraw_reference(w, key, D)
    assert results[0].tolist() == want.tolist()
    assert (w[results[0]] > 0).all()
    for other in results[1:]:
        assert other.tolist() == results[0].tolist()


WDRAW_CASES = [
    # every weight 0: the fallback block 0 and row 0
    ("all zero", np.zeros(3000, np.float32), lambda got: (got == 0).all()),
    # only block 1 (rows 2048..2499 of 2500) has weight
    ("second block only", np.where(np.arange(2500) >= 2048, 1.0, 0.0).astype(np.float32),
     lambda got: ((got >= 2048) & (got < 2500)).all()),
    ("one row", np.where(np.arange(4100) == 4099, 2.0, 0.0).astype(np.float32), lambda got: (got == 4099).all()),
]


@pytest.mark.parametrize("w,check", [c[1:] for c in WDRAW_CASES], ids=[c[0] for c in WDRAW_CASES])
def test_weighted_draw_cases(w, check):
    got = run_wdraw(w, 3, 500)
    assert check(got)
    assert got.tolist() == wdraw_reference(w, 3, 500)[0].tolist()


def test_weighted_draw_at_an_exact_cumulative_weight_takes_the_next_block():
    # Cumulative weights [u1, 1]: t1 = u1·1 equals block 0's cumulative weight exactly, and
    # the search needs a strictly larger one.
    key = 11
    u1 = uniform24(mix64(np.uint64(key) + np.uint64(GAMMA)))[()]
    n = 2 * 2048
    bw, cum, out = 2 + n, 2 + n + 2, 2 + n + 4
    arena = np.zeros(out + 1, np.float32)
    arena[:2] = slots64(key)
    arena[2 + 7] = 1.0
    arena[2 + 2048 + 5] = 1.0
    arena[bw:bw + 2] = [u1, np.float32(1.0) - u1]
    arena[cum:cum + 2] = [u1, 1.0]
    Program().op(232, 1, 2, n, bw, cum, 2, 0, out).run(arena)
    assert arena[out:out + 1].view(np.int32).tolist() == [2048 + 5]


def test_weighted_draw_frequencies_follow_the_weights():
    rng = np.random.default_rng(17)
    n, D = 6000, 1_000_000
    w = rng.integers(0, 5, n).astype(np.float32)
    got = run_wdraw(w, 0xC0FFEE, D)
    freq = np.bincount(got, minlength=n)
    p = w / w.sum(dtype=np.float64)
    sd = np.sqrt(D * p * (1 - p))
    assert (np.abs(freq - D * p) <= 4 * sd + 1e-9).mean() > 0.999
    assert freq[w == 0].sum() == 0


# ------------------------------------------------------------------ op 234

def wpick_reference(W, sel, m, key, c):
    """Op 234 for every item: W is the flat weight table, sel the item selectors."""
    outs = []
    for a, s in enumerate(sel):
        wts = [np.float32(W[s + j * c]) for j in range(c)]
        mark = [False] * c
        picks = 0
        for i in range(m):
            z = mix64(np.uint64((key + GAMMA * (a * m + i + 1)) & MASK))
            u = uniform24(z)[()]
            live = [j for j in range(c) if wts[j] > 0 and not mark[j]]
            if not live:
                continue
            T = np.float32(0)
            for j in live:
                T = np.float32(T + wts[j])
            target = np.float32(u * T)
            cum, pick = np.float32(0), live[-1]
            for j in live:
                cum = np.float32(cum + wts[j])
                if target < cum:
                    pick = j
                    break
            mark[pick] = True
            picks += 1
        outs.append(([j for j in range(c) if mark[j]], picks, mark))
    return outs


def run_wpick(W, sel, c, m, key):
    nitems = len(sel)
    wsize = W.size
    selo, marks = 2 + wsize, 2 + wsize + nitems
    out = marks + nitems * c
    arena = np.full(out + nitems * (m + 1), -7.5, np.float32)
    arena[:2] = slots64(key)
    arena[2:2 + wsize] = W
    arena.view(np.int32)[selo:selo + nitems] = sel
    Program().op(234, nitems, 2, c, selo, m, 0, marks, out).run(arena)
    return arena[marks:out].reshape(nitems, c), arena[out:].reshape(nitems, m + 1)


@pytest.mark.parametrize("c,m,key", [(6, 3, 5), (10, 10, 0xFEDCBA9876543210), (4, 7, 1), (1, 1, 2), (9, 0, 3)])
def test_weighted_picks_match_reference(c, m, key, monkeypatch):
    rng = np.random.default_rng(c * 10 + m)
    rows = 40
    W = rng.random(rows * c).astype(np.float32)
    W[rng.random(W.size) < 0.3] = 0.0
    W[rng.random(W.size) < 0.05] = np.nan
    sel = rng.integers(0, c, 300).astype(np.int32)  # item selectors pick a column offset
    results = results_per_worker_count(monkeypatch, lambda: run_wpick(W, sel, c, m, key))
    marks, out = results[0]
    for a, (picked, picks, mark) in enumerate(wpick_reference(W, sel, m, key, c)):
        assert out[a, :len(picked)].view(np.int32).tolist() == picked
        assert out[a, m:m + 1].view(np.int32).tolist() == [picks]
        assert (out[a, len(picked):m] == np.float32(-7.5)).all()
        assert marks[a].tolist() == [1.0 if x else 0.0 for x in mark]
        assert picks == len(picked)
    for other in results[1:]:
        assert all(o.tobytes() == r.tobytes() for o, r in zip(other, results[0]))


def test_weighted_picks_take_every_positive_candidate_when_m_exceeds_them():
    W = np.zeros(36, np.float32)
    W[0::6] = [0.0, 2.0, -1.0, 1.0, np.nan, 3.0]  # candidate j of selector 0 at j·c
    marks, out = run_wpick(W, np.array([0], np.int32), 6, 5, 9)
    assert out[0, :3].view(np.int32).tolist() == [1, 3, 5]
    assert out[0, 5:6].view(np.int32).tolist() == [3]
    assert (out[0, 3:5] == np.float32(-7.5)).all()


# ------------------------------------------------------------------ op 241

GATHER_CASES = [
    # (code, widen, want 64-bit value, status)
    (2.0, 0, -2 & MASK, 0.0),        # table[2] = -2.7 truncates toward zero
    (2.0, 1, bits64(np.float32(-2.7)), 0.0),
    (0.0, 1, bits64(float(np.float32(1e-40))), 0.0),   # subnormal widened exactly
    (1.0, 1, 0x7FF8000000000000, 0.0),  # any NaN widens to the default NaN
    (1.0, 0, 1 << 63, 0.0),             # NaN truncates to INT64_MIN
    (-0.0, 0, 0, 0.0),
    (1e-45, 0, 0, 0.0),                 # a subnormal code flushes to 0
    (3.0, 0, 0, -1.0),
    (-1.0, 0, 0, -1.0),
    (1.5, 1, 0, -1.0),
    (NAN, 0, 0, -1.0),
    (INF, 0, 0, -1.0),
]


def test_code_gather_cases(worker_counts):
    table = np.array([1e-40, np.frombuffer(struct.pack("<I", 0xFFC00001), np.float32)[0], -2.7], np.float32)
    n = len(GATHER_CASES)
    codes = np.array([c[0] for c in GATHER_CASES], np.float32)
    for widen in (0, 1):
        arena = np.full(3 + n + 3 * n, -7.5, np.float32)
        arena[:3] = table
        arena[3:3 + n] = codes
        out, status = 3 + n, 3 + 3 * n
        Program().op(241, n, 3, 3, 0, widen, out, status).run(arena)
        got = arena[out:out + 2 * n].view(np.uint32).astype(np.uint64)
        got = (got[0::2] | (got[1::2] << np.uint64(32))).tolist()
        for k, (code, w, want, st) in enumerate(GATHER_CASES):
            if w != widen and st == 0.0:
                continue
            assert got[k] == want, (code, widen)
            assert arena[status + k] == np.float32(st), (code, widen)


def test_code_gather_is_integral_against_numpy():
    rng = np.random.default_rng(2)
    T = 1000
    table = (rng.standard_normal(T) * 1e6).astype(np.float32)
    codes = rng.integers(-5, T + 5, 20000).astype(np.float32)
    codes[::7] += 0.25
    arena = np.zeros(T + 20000 * 4, np.float32)
    arena[:T] = table
    arena[T:T + 20000] = codes
    out, status = T + 20000, T + 60000
    Program().op(241, 20000, T, T, 0, 0, out, status).run(arena)
    valid = (codes >= 0) & (codes < T) & (codes == np.trunc(codes))
    want = np.where(valid, np.trunc(table[np.where(valid, codes, 0).astype(np.int64)]).astype(np.int64), 0)
    assert (arena[out:out + 40000].view(np.int64) == want).all()
    assert (arena[status:status + 20000] == np.where(valid, 0.0, -1.0)).all()
