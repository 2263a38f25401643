"""Platt scaling, the portable binary64 exponential and logarithm, and the seeded row
permutation of the SVC probability path."""
import math
import struct

import numpy as np
import pytest

from testutil import refusal

import deruzo_supportvec as sv

M64 = (1 << 64) - 1


def addr(a):
    return a.ctypes.data


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def ulps(a, b):
    return abs(np.array([a]).view(np.int64)[0] - np.array([b]).view(np.int64)[0])


# ---- Platt ----------------------------------------------------------------------------------

def platt_numpy(dec, y):
    """The same Newton iteration with line search, in hardware float64."""
    dec = np.asarray(dec, np.float64)
    pos = y > 0
    prior1 = float(pos.sum())
    prior0 = len(dec) - prior1
    hi, lo = (prior1 + 1) / (prior1 + 2), 1 / (prior0 + 2)
    t = np.where(pos, hi, lo)

    def objective(A, B):
        p = dec * A + B
        return np.sum(np.where(p >= 0, t * p + np.log1p(np.exp(-np.abs(p))), (t - 1) * p + np.log1p(np.exp(-np.abs(p)))))

    A, B = 0.0, math.log((prior0 + 1) / (prior1 + 1))
    F = objective(A, B)
    for _ in range(100):
        p = dec * A + B
        e = np.exp(-np.abs(p))
        P = np.where(p >= 0, e / (1 + e), 1 / (1 + e))
        d2 = P * (1 - P)
        d1 = t - P
        H11, H22, H21 = 1e-12 + np.sum(dec * dec * d2), 1e-12 + np.sum(d2), np.sum(dec * d2)
        g1, g2 = np.sum(dec * d1), np.sum(d1)
        if abs(g1) < 1e-5 and abs(g2) < 1e-5:
            break
        det = H11 * H22 - H21 * H21
        dA = -(H22 * g1 - H21 * g2) / det
        dB = -(-H21 * g1 + H11 * g2) / det
        gd = g1 * dA + g2 * dB
        s = 1.0
        while s >= 1e-10:
            nF = objective(A + s * dA, B + s * dB)
            if nF < F + 1e-4 * s * gd:
                A, B, F = A + s * dA, B + s * dB, nF
                break
            s /= 2
        else:
            break
    return A, B


@pytest.mark.parametrize("n,seed,sep", [(50, 0, 1.0), (700, 1, 2.0), (300, 2, 0.2)])
def test_platt_matches_a_float64_newton(n, seed, sep):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 2, n).astype(np.float64)
    dec = (np.where(y > 0, sep, -sep) + rng.normal(0, 1, n)).astype(np.float64)
    out = np.zeros(2)
    assert sv.svc_platt_train(addr(dec), addr(y), addr(out), n) == n
    A, B = platt_numpy(dec, y)
    assert out[0] == pytest.approx(A, abs=1e-9) and out[1] == pytest.approx(B, abs=1e-9)
    assert out[0] < 0  # larger decision values are more likely positive


def test_platt_labels_and_all_positive():
    dec = np.array([1.0, -1.0, 2.0, 0.5])
    # +inf counts as positive; 0, -0, negatives and NaN as negative.
    y1 = np.array([np.inf, 0.0, 1.0, -0.0])
    y2 = np.array([1.0, np.nan, 1.0, -3.0])
    o1, o2 = np.zeros(2), np.zeros(2)
    sv.svc_platt_train(addr(dec), addr(y1), addr(o1), 4)
    sv.svc_platt_train(addr(dec), addr(y2), addr(o2), 4)
    assert o1.tobytes() == o2.tobytes()
    # All positive: the start is B = log(1 / (n + 1)) and a zero gradient in A stops at once
    # for zero decision values.
    z, ones = np.zeros(3), np.ones(3)
    o = np.zeros(2)
    sv.svc_platt_train(addr(z), addr(ones), addr(o), 3)
    assert o[0] == 0.0 and abs(o[1] - math.log(1 / 4)) < 1.0


def test_platt_refusals():
    d, y, o = np.zeros(2), np.ones(2), np.full(2, 7.0)
    assert refusal(sv.svc_platt_train, addr(d), addr(y), addr(o), 0) == "svc_platt_train: no decision values"
    assert refusal(sv.svc_platt_train, 0, 0, 0, -1) == "svc epilogue: negative size"
    for args in [(0, addr(y), addr(o)), (addr(d), 0, addr(o)), (addr(d), addr(y), 0)]:
        assert refusal(sv.svc_platt_train, *args, 2) == "deruzo: null float64 buffer address"
    assert np.all(o == 7)


# ---- portable exp and log ---------------------------------------------------------------------

def portable(values, which):
    src = np.array(values, np.float64)
    dst = np.zeros_like(src)
    assert sv.svc_portable_math(addr(src), addr(dst), len(src), which) == len(src)
    return dst


def test_exp_edges_and_accuracy():
    nan = struct.unpack("<d", struct.pack("<Q", 0x7FF4000000000123))[0]
    e = portable([nan, 709.79, -708.5, -np.inf, np.inf, 0.0, 1.0], 0)
    assert bits(e[0]) == 0x7FF4000000000123 or bits(e[0]) == 0x7FFC000000000123  # the same NaN
    assert e[1] == np.inf and e[4] == np.inf
    assert bits(e[2]) == 0 and bits(e[3]) == 0 and e[5] == 1.0
    x = np.random.default_rng(0).uniform(-700, 700, 20000)
    got = portable(x, 0)
    assert max(ulps(g, math.exp(v)) for g, v in zip(got, x)) <= 2


def test_log_edges_and_accuracy():
    r = portable([0.0, -0.0, -1.0, np.inf, 1.0, 5e-324], 1)
    assert r[0] == -np.inf and r[1] == -np.inf and bits(r[2]) == 0x7FF8000000000000
    assert r[3] == np.inf and r[4] == 0.0
    x = np.exp(np.random.default_rng(1).uniform(-700, 700, 20000))
    got = portable(x, 1)
    assert max(ulps(g, math.log(v)) for g, v in zip(got, x)) <= 2


def test_portable_math_in_place_and_empty():
    a = np.array([0.5, 2.0])
    sv.svc_portable_math(addr(a), addr(a), 2, 1)
    assert a[1] == pytest.approx(math.log(2.0), rel=1e-15)
    assert sv.svc_portable_math(0, 0, 0, "not read") == 0
    assert refusal(sv.svc_portable_math, 0, addr(a), 2, 0) == "deruzo: null float64 buffer address"
    assert refusal(sv.svc_portable_math, 0, 0, -2, 0) == "svc epilogue: negative size"


# ---- permutation ----------------------------------------------------------------------------

def mix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def shuffle_reference(n, seed):
    bound = n if n >= 2 else 1
    w = max((bound - 1).bit_length(), 8)
    L, R = w // 2, w - w // 2
    state = (mix((seed + 0x9E3779B97F4A7C15) & M64) & 0xFFFFFFFF) % 2147483647 or 1

    def draw():
        nonlocal state
        while True:
            state = state * 48271 % 2147483647
            if state <= 0x7FFF0000:
                return (state - 1) & 0xFFFF

    keys = []
    for _ in range(24):
        hi = draw()
        keys.append((hi << 16) | draw())

    def F(t):
        left, right = t >> R, t & ((1 << R) - 1)
        for key in keys:
            prod = (left * 0xD2B74407B1CE6E93) & M64
            new_left = ((prod >> 32) ^ key ^ right) & ((1 << L) - 1)
            new_right = (((prod << (R - L)) & 0xFFFFFFFF) | (right >> L)) & ((1 << R) - 1)
            left, right = new_left, new_right
        return (left << R) | right

    out = []
    for i in range(n):
        t = F(i)
        while t >= bound:
            t = F(t)
        out.append(t)
    return out


def perm(n, lo, hi):
    out = np.full(max(n, 1), -1, np.int32)
    assert sv.svc_splitmix_perm(addr(out), n, lo, hi) == n
    return out[:n].tolist()


@pytest.mark.parametrize("n,lo,hi", [(1, 5, 0), (10, 3, 0), (256, 2 ** 32 - 1, 7), (257, 0, 2 ** 31), (5000, 42, 9)])
def test_permutation_matches_the_reference(n, lo, hi):
    p = perm(n, lo, hi)
    assert sorted(p) == list(range(n))
    assert p == shuffle_reference(n, ((hi << 32) + (lo & 0xFFFFFFFF)) & M64)


def test_permutation_seed_forms_and_refusals():
    assert perm(100, 9, 0) == perm(100, 9 + 2 ** 32, 0) == shuffle_reference(100, 9)
    assert perm(100, 9, 0) != perm(100, 10, 0)
    assert sv.svc_splitmix_perm(0, 0, "x", "y") == 0
    out = np.zeros(1, np.int32)
    assert refusal(sv.svc_splitmix_perm, addr(out), 2 ** 31, 0, 0) == "svc_splitmix_perm: n exceeds int32"
    assert refusal(sv.svc_splitmix_perm, addr(out), 1, -1, 0) == "svc epilogue: negative size"
    assert refusal(sv.svc_splitmix_perm, 0, 3, 0, 0) == "deruzo: null int32 buffer address"


# Counts that no buffer could hold are refused before anything is read or written; each
# once ended the process or read far past the caller's buffers.
_F64 = np.zeros(64)
_OUT64 = np.full(64, 7.0)
_SUP = np.zeros(4, np.int32)
_DUAL = np.ones(4, np.float32)
_OUT32 = np.full(64, 7, np.int32)
_OUTF = np.full(64, 7.0, np.float32)


def _ovo(k, n, m, cap):
    return ([addr(_SUP)], [addr(_DUAL)], [k, n, 1, 0, 1, m], [addr(_OUT32), addr(_OUT32), addr(_OUTF), cap])


@pytest.mark.parametrize("n", [2 ** 61 + 1, 2 ** 62, 2 ** 63 - 1])
@pytest.mark.parametrize("name, args", [
    ("svc_platt_train", lambda n: (addr(_F64), addr(_F64), addr(_OUT64), n)),
    ("svc_portable_math", lambda n: (addr(_F64), addr(_OUT64), n, 0)),
    ("scale_gamma_limbs", lambda n: (addr(_OUT32), n, addr(_OUT64))),
    ("svc_ovo_layout", lambda n: _ovo(n, 10, 4, 4)),
    ("svc_ovo_layout", lambda n: _ovo(3, 10, 4, n)),
    ("svc_dual_gemv", lambda n: (addr(_OUTF), addr(_OUTF), [0, n, 1], addr(_OUTF))),
])
def test_counts_past_any_buffer(name, args, n):
    assert refusal(getattr(sv, name), *args(n)) == f"{name}: size product overflows int64"
    assert np.all(_OUT64 == 7.0) and np.all(_OUT32 == 7) and np.all(_OUTF == 7.0)
