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
