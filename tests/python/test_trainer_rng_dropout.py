"""deruzo_trainer: counter-based random numbers, residual dropout and the checked GEMM."""
import numpy as np
import pytest

import deruzo_trainer as dt

M32 = np.uint64(0xFFFFFFFF)
SENT = np.float32(-3.5)


def a(x):
    return x.ctypes.data


def ftz(x):
    x = np.ascontiguousarray(x, np.float32).copy()
    b = x.view(np.uint32)
    b[(b & 0x7F800000) == 0] &= 0x80000000
    return x


def philox(block, stream, k0, k1):
    """Philox4x32-10 words of counters (block lo, block hi, stream, 0), rows of four uint32."""
    block = np.asarray(block, np.uint64)
    c = [block & M32, block >> np.uint64(32), np.full_like(block, stream), np.zeros_like(block)]
    k0, k1 = np.uint64(k0), np.uint64(k1)
    for r in range(10):
        if r:
            k0 = (k0 + np.uint64(0x9E3779B9)) & M32
            k1 = (k1 + np.uint64(0xBB67AE85)) & M32
        p0 = np.uint64(0xD2511F53) * c[0]
        p1 = np.uint64(0xCD9E8D57) * c[2]
        c = [(p1 >> np.uint64(32)) ^ c[1] ^ k0, p1 & M32, (p0 >> np.uint64(32)) ^ c[3] ^ k1, p0 & M32]
    return np.stack(c, axis=1)


def position_words(offset, n, stream, k0, k1):
    m = np.arange(n, dtype=np.uint64) + np.uint64(offset)
    w = philox(m >> np.uint64(2), stream, k0, k1)
    return w[np.arange(n), (m & np.uint64(3)).astype(np.int64)]


def uniforms(words):
    return (words >> np.uint64(8)).astype(np.float64) * 2.0**-24


def rng(n, offset=0, seeds=(7, 9), stream=3, kind=0, a_=0.0, b_=1.0, x=None):
    out = np.full(n, SENT, np.float32)
    inp = np.ones(n, np.float32) if x is None else np.ascontiguousarray(x, np.float32)
    assert dt.neural_rng([a(out), a(inp)], [n, offset, seeds[0], seeds[1], stream, kind, a_, b_]) == n
    return out


# ---- neural_rng ------------------------------------------------------------------------------

RNG_REFUSALS = [
    ([0, 0, 1, 1, 0, 0, 0.0, 1.0], "deruzo neural rng: n must be at least 1, got 0"),
    ([4, -1, 1, 1, 0, 0, 0.0, 1.0], "deruzo neural rng: offset must be >= 0, got -1"),
    ([4, 0, 1, 1, 0, 4, 0.0, 1.0], "deruzo neural rng: unknown kind 4"),
    ([4, 0, 1, 1, 0, -1, 0.0, 1.0], "deruzo neural rng: unknown kind -1"),
    ([4, 0, 1, 2**32, 0, 0, 0.0, 1.0], "deruzo neural rng: seed halves must be 32-bit unsigned"),
    ([4, 0, -1, 1, 0, 0, 0.0, 1.0], "deruzo neural rng: seed halves must be 32-bit unsigned"),
    ([4, 0, 1, 1, 2**32, 0, 0.0, 1.0], "deruzo neural rng: stream id must be 32-bit unsigned"),
    ([4, 0, 1, 1, 0, 0, float("nan"), 1.0], "deruzo neural rng: non-finite scalar parameter"),
    ([4, 0, 1, 1, 0, 1, 0.0, float("inf")], "deruzo neural rng: non-finite scalar parameter"),
    ([4, 0, 1, 1, 0, 0, 0.0, -1.0], "deruzo neural rng: uniform span must be >= 0"),
    ([4, 0, 1, 1, 0, 1, 0.0, -1e-3], "deruzo neural rng: normal sd must be >= 0"),
    ([4, 0, 1, 1, 0, 2, 1.0, 1.0], "deruzo neural rng: dropout p must be in [0, 1)"),
    ([4, 0, 1, 1, 0, 3, -0.1, 1.0], "deruzo neural rng: dropout p must be in [0, 1)"),
    ([4, 0, 1, 1, 0, 2, 0.5, 0.0], "deruzo neural rng: dropout scale must be > 0"),
    ([2**62, 0, 1, 1, 0, 0, 0.0, 1.0], "neural_rng: size product overflows int64"),
    ([4, 0, 1, 1, 0, 2, 0.5, 2.0], "deruzo neural rng: non-finite dropout input at 2"),
    ([4, 0, 1, 1], "neural_rng: params must contain 8 values, got 4"),
]


@pytest.mark.parametrize("params,msg", RNG_REFUSALS)
def test_neural_rng_refusals_leave_output_untouched(params, msg):
    out = np.full(4, SENT, np.float32)
    inp = np.array([1, 2, np.inf, np.nan], np.float32)
    with pytest.raises(Exception, match="^" + __import__("re").escape(msg) + "$"):
        dt.neural_rng([a(out), a(inp)], params)
    assert (out == SENT).all()


def test_neural_rng_address_slots():
    out = np.zeros(4, np.float32)
    with pytest.raises(Exception, match="^neural_rng: null buffer address at slot 1$"):
        dt.neural_rng([a(out), 0], [4, 0, 1, 1, 0, 0, 0.0, 1.0])
    with pytest.raises(Exception, match="^neural_rng: addresses must contain 2 entries, got 1$"):
        dt.neural_rng([a(out)], [4, 0, 1, 1, 0, 0, 0.0, 1.0])
    # 2^32 - 1 is a valid seed half; a float n truncates.
    o = np.full(5, SENT, np.float32)
    assert dt.neural_rng([a(o), a(o)], [4.7, 0, 2**32 - 1, 2**32 - 1, 2**32 - 1, 0, 0.0, 1.0]) == 4
    assert o[4] == SENT and (o[:4] != SENT).all()


@pytest.mark.parametrize("seeds,stream", [((0, 0), 0), ((7, 9), 3), ((2**32 - 1, 12345), 2**32 - 1)])
def test_uniform_words_match_philox(seeds, stream):
    n = 1000
    words = position_words(0, n, stream, *seeds)
    u = uniforms(words)
    assert np.array_equal(rng(n, 0, seeds, stream, 0, 0.0, 1.0), u.astype(np.float32))
    # a = 0: one rounding of u * b, exact against float64.
    assert np.array_equal(rng(n, 0, seeds, stream, 0, 0.0, 3.0), (u * 3.0).astype(np.float32))
    # Otherwise one fused rounding: within one ulp of float64.
    got = rng(n, 0, seeds, stream, 0, -2.5, 3.0).astype(np.float64)
    want = -2.5 + 3.0 * u
    assert (np.abs(got - want) <= np.spacing(np.abs(want).astype(np.float32)).astype(np.float64)).all()


def box_muller(offset, n, stream, k0, k1):
    m = np.arange(n, dtype=np.uint64) + np.uint64(offset)
    w = philox(m >> np.uint64(1), stream, k0, k1)
    odd = (m & np.uint64(1)).astype(bool)
    wr = np.where(odd, w[:, 2], w[:, 0])
    wa = np.where(odd, w[:, 3], w[:, 1])
    u1 = ((wr >> np.uint64(8)) + np.uint64(1)).astype(np.float64) * 2.0**-24
    u2 = uniforms(wa)
    return np.sqrt(-2.0 * np.log(u1)) * np.cos(2 * np.pi * u2)


def test_normals_follow_box_muller_on_the_same_words():
    n = 1 << 16
    got = rng(n, 11, (5, 6), 2, 1, 0.0, 1.0).astype(np.float64)
    assert np.abs(got - box_muller(11, n, 2, 5, 6)).max() <= 4e-6
    scaled = rng(n, 11, (5, 6), 2, 1, 1.5, 2.0).astype(np.float64)
    assert np.allclose(scaled, 1.5 + 2.0 * got, rtol=0, atol=1e-5)


def test_normal_moments():
    z = rng(1 << 20, 0, (1, 2), 0, 1, 0.0, 1.0).astype(np.float64)
    assert abs(z.mean()) < 5e-3 and abs(z.var() - 1.0) < 5e-3
    assert np.isfinite(z).all()


@pytest.mark.parametrize("kind", [0, 1, 2, 3])
@pytest.mark.parametrize("o1,n1,o2,n2", [(0, 64, 5, 40), (2**31 - 2, 8, 2**31 + 2, 4), (0, 8, 4, 4)])
def test_slices_agree_on_common_positions(kind, o1, n1, o2, n2):
    x = np.arange(1, 70, dtype=np.float32)
    a_, b_ = (0.5, 2.0) if kind >= 2 else (0.25, 1.5)
    long = rng(n1, o1, (3, 4), 1, kind, a_, b_, x[:n1])
    short = rng(n2, o2, (3, 4), 1, kind, a_, b_, x[o2 - o1:o2 - o1 + n2])
    assert np.array_equal(long[o2 - o1:o2 - o1 + n2], short)


def test_positions_past_two_to_the_31_are_their_own():
    o = 2**31 + 2
    want = uniforms(position_words(o, 4, 1, 3, 4)).astype(np.float32)
    assert np.array_equal(rng(4, o, (3, 4), 1, 0, 0.0, 1.0), want)
    assert not np.array_equal(rng(4, 2, (3, 4), 1, 0, 0.0, 1.0), want)


def test_dropout_kinds():
    n = 3000
    x = np.random.default_rng(0).standard_normal(n).astype(np.float32)
    x[5] = np.float32(1e-40)
    u = uniforms(position_words(9, n, 4, 8, 1))
    two = rng(n, 9, (8, 1), 4, 2, 0.3, 1.25, x)
    assert np.array_equal(two, rng(n, 9, (8, 1), 4, 3, 0.3, 1.25, x))
    keep = u >= np.float32(0.3)
    want = np.where(keep, ftz(np.float32(1.25) * ftz(x)), np.float32(0))
    assert np.array_equal(two, want)
    assert 0.25 < 1 - keep.mean() < 0.35
    # p = 0 keeps everything.
    assert np.array_equal(rng(n, 0, (8, 1), 4, 2, 0.0, 2.0, x), ftz(np.float32(2.0) * ftz(x)))


def test_span_zero_writes_the_flushed_low_end():
    assert np.array_equal(rng(9, 0, (1, 1), 0, 0, 1e-40, 0.0), np.zeros(9, np.float32))
    assert (rng(9, 0, (1, 1), 0, 0, -0.0, 0.0).view(np.uint32) == 0).all()
    assert (rng(9, 0, (1, 1), 0, 0, 2.5, -0.0) == np.float32(2.5)).all()
    assert (rng(9, 0, (1, 1), 0, 1, 2.5, 0.0) == np.float32(2.5)).all()


# ---- residual dropout --------------------------------------------------------------------------


def rd(x, r, params, out=None):
    out = np.full(len(x), SENT, np.float32) if out is None else out
    k = dt.residual_dropout(a(x), a(r), a(out), params)
    return k, out


def rd_back(g, params):
    dx = np.full(len(g), SENT, np.float32)
    dr = np.full(len(g), SENT, np.float32)
    k = dt.residual_dropout_backward(a(g), a(dx), a(dr), params)
    return k, dx, dr


RD_PARAM_REFUSALS = [
    ([4, 0, 1, 1, 0], "residual_dropout params must be [n,offset,seed_lo,seed_hi,stream,p]"),
    ([2**31, 0, 1, 1, 0, 0.1], "residual_dropout element range exceeds native Philox coordinates"),
    ([-1, 0, 1, 1, 0, 0.1], "residual_dropout element range exceeds native Philox coordinates"),
    ([4, -1, 1, 1, 0, 0.1], "residual_dropout element range exceeds native Philox coordinates"),
    ([4, 2**63 - 3, 1, 1, 0, 0.1], "residual_dropout element range exceeds native Philox coordinates"),
    ([4, 0, 2**32, 1, 0, 0.1], "residual_dropout seed words and stream must be uint32"),
    ([4, 0, 1, 1, -1, 0.1], "residual_dropout seed words and stream must be uint32"),
    ([4, 0, 1, 1, 0, float("nan")], "residual_dropout p must be finite and in [0,1)"),
    ([4, 0, 1, 1, 0, -0.25], "residual_dropout p must be finite and in [0,1)"),
    ([4, 0, 1, 1, 0, 1.0], "residual_dropout p must be finite and in [0,1)"),
    ([0, 0, 1, 1, 0, 1.0], "residual_dropout p must be finite and in [0,1)"),
]


@pytest.mark.parametrize("params,msg", RD_PARAM_REFUSALS)
@pytest.mark.parametrize("backward", [False, True])
def test_residual_dropout_parameter_refusals(params, msg, backward):
    x = np.ones(4, np.float32)
    o1, o2 = np.full(4, SENT, np.float32), np.full(4, SENT, np.float32)
    f = dt.residual_dropout_backward if backward else dt.residual_dropout
    with pytest.raises(Exception, match="^" + __import__("re").escape(msg) + "$"):
        f(a(x), a(o1), a(o2), params)
    assert (o1 == SENT).all() and (o2 == SENT).all()


def test_residual_dropout_address_refusals():
    buf = np.zeros(64, np.float32)
    base = a(buf)
    P = [4, 0, 1, 1, 0, 0.2]
    fwd = [
        ((0, base + 16, base + 32), "residual_dropout refuses null borrowed buffers"),
        ((base, base + 16, 0), "residual_dropout refuses null borrowed buffers"),
        ((base, base + 64, base + 12), "residual_dropout outputs must be disjoint from inputs"),
        ((base, 0, base + 32), "residual_dropout residual/output must be nonnull and disjoint"),
        ((base, base + 20, base + 32), "residual_dropout residual/output must be nonnull and disjoint"),
    ]
    for (x, r, o), msg in fwd:
        with pytest.raises(Exception, match="^" + __import__("re").escape(msg) + "$"):
            dt.residual_dropout(x, r, o, P)
    back = [
        ((0, base + 16, base + 32), "residual_dropout refuses null borrowed buffers"),
        ((base, base + 8, base + 32), "residual_dropout outputs must be disjoint from inputs"),
        ((base, base + 16, 0), "residual_dropout backward outputs must be nonnull and disjoint"),
        ((base, base + 16, base + 12), "residual_dropout backward outputs must be nonnull and disjoint"),
        ((base, base + 32, base + 44), "residual_dropout backward outputs must be nonnull and disjoint"),
    ]
    for (g, dx, dr), msg in back:
        with pytest.raises(Exception, match="^" + __import__("re").escape(msg) + "$"):
            dt.residual_dropout_backward(g, dx, dr, P)
    assert (buf == 0).all()
    # n = 0 checks no address; x and residual may coincide; adjacent ranges are disjoint.
    assert dt.residual_dropout(0, 0, 0, [0, 0, 1, 1, 0, 0.2]) == 0
    assert dt.residual_dropout(base, base, base + 16, P) == 4


@pytest.mark.parametrize("x,r,msg", [
    ([1, np.nan, 1, 1], [1, 1, np.inf, 1], "residual_dropout refuses nonfinite input"),
    ([1, 1, 1, 1], [1, np.inf, 1, 1], "residual_dropout refuses nonfinite residual"),
    ([3e38, 3e38, 3e38, 3e38], [3.4e38, 3.4e38, 3.4e38, 3.4e38], "residual_dropout produced a nonfinite output"),
])
def test_residual_dropout_value_refusals(x, r, msg):
    x, r = np.array(x, np.float32), np.array(r, np.float32)
    with pytest.raises(Exception, match="^" + msg + "$"):
        rd(x, r, [4, 0, 1, 1, 0, 0.0])
    out = np.full(4, SENT, np.float32)
    with pytest.raises(Exception):
        rd(x, r, [4, 0, 1, 1, 0, 0.0], out)
    assert (out == SENT).all()


def test_residual_dropout_backward_value_refusals():
    g = np.array([1, 2, np.inf, 4], np.float32)
    with pytest.raises(Exception, match="^residual_dropout refuses nonfinite input$"):
        rd_back(g, [4, 0, 1, 1, 0, 0.5])
    g = np.full(4, 3e38, np.float32)
    dx, dr = np.full(4, SENT, np.float32), np.full(4, SENT, np.float32)
    with pytest.raises(Exception, match="^residual_dropout produced a nonfinite output$"):
        dt.residual_dropout_backward(a(g), a(dx), a(dr), [4, 0, 1, 1, 0, 0.5])
    assert (dx == SENT).all() and (dr == SENT).all()


@pytest.mark.parametrize("p", [0.0, 1e-45, 0.1, 0.5, 0.9])
@pytest.mark.parametrize("offset", [0, 5, 2**40])
def test_residual_dropout_against_float64(p, offset):
    n = 2001
    g0 = np.random.default_rng(1)
    x = g0.standard_normal(n).astype(np.float32)
    r = g0.standard_normal(n).astype(np.float32)
    g = g0.standard_normal(n).astype(np.float32)
    x[3], r[4], g[6] = 1e-40, -1e-41, 1e-42
    params = [n, offset, 11, 12, 13, p]
    pf = ftz(np.array([p], np.float32))[0]
    keep = uniforms(position_words(offset, n, 13, 11, 12)) >= pf
    scale = np.float32(1) / ftz(np.array([np.float32(1) - pf], np.float32))[0]
    k, y = rd(x, r, params)
    assert k == n
    want = ftz(ftz(r) + np.where(keep, ftz(scale * ftz(x)), np.float32(0)))
    assert np.array_equal(y, want)
    y64 = r.astype(np.float64) + np.where(keep, x.astype(np.float64) / (1 - np.float64(pf)), 0)
    assert np.allclose(y, y64, rtol=1e-5, atol=1e-6)
    k, dx, dr = rd_back(g, params)
    assert np.array_equal(dx, np.where(keep, ftz(scale * ftz(g)), np.float32(0)))
    assert np.array_equal(dr.view(np.uint32), g.view(np.uint32))
    # The forward's dropped elements are the backward's +0 (g's only zero is its flushed
    # subnormal).
    assert np.array_equal(dx.view(np.uint32) == 0, ~keep | (ftz(g) == 0))
    assert np.array_equal(y == ftz(r), ~keep | (ftz(x) == 0))
    if p in (0.1, 0.5, 0.9):
        mask = rng(n, offset, (11, 12), 13, 2, p, 1.0, np.ones(n, np.float32))
        assert np.array_equal(mask != 0, keep)
    if p in (0.0, 1e-45):
        assert keep.all()


def test_residual_dropout_in_place_residual():
    x = np.arange(1, 9, dtype=np.float32)
    k, y = rd(x, x, [8, 0, 1, 2, 3, 0.5])
    k2, y2 = rd(x, x.copy(), [8, 0, 1, 2, 3, 0.5])
    assert np.array_equal(y, y2)


# ---- neural_gemm --------------------------------------------------------------------------------


def gemm_operands(m, n, k, op, seed=0):
    g = np.random.default_rng(seed)
    A = g.standard_normal((k, m) if op == 2 else (m, k)).astype(np.float32)
    B = g.standard_normal((n, k) if op == 1 else (k, n)).astype(np.float32)
    return A, B


def gemm_want(A, B, op):
    A64, B64 = A.astype(np.float64), B.astype(np.float64)
    if op == 1:
        return A64 @ B64.T
    return A64.T @ B64 if op == 2 else A64 @ B64


@pytest.mark.parametrize("op", [0, 1, 2])
@pytest.mark.parametrize("m,n,k", [(1, 1, 1), (3, 7, 5), (17, 33, 65), (130, 70, 300)])
def test_neural_gemm_against_float64(op, m, n, k):
    A, B = gemm_operands(m, n, k, op)
    C = np.full(m * n, SENT, np.float32)
    assert dt.neural_gemm(a(A), a(B), a(C), [m, n, k, op]) == m * n
    want = gemm_want(A, B, op)
    scale = np.abs(A).max() * np.abs(B).max() * k
    assert np.abs(C.reshape(m, n) - want).max() <= 1e-5 * scale


GEMM_REFUSALS = [
    ([2, 2, 2], "neural_gemm params must be [m,n,k,op]"),
    ([2, 2, 2, 0, 0], "neural_gemm params must be [m,n,k,op]"),
    ([0, 2, 2, 0], "neural_gemm requires positive matrix dimensions"),
    ([-1, 2, 2, 0], "negative neural GEMM dimension"),
    ([2, 2, 2, 3], "neural GEMM supports NN, NT and TN"),
    ([2, 2, 2, -1], "neural GEMM supports NN, NT and TN"),
    ([2**31, 1, 1, 0], "neural GEMM dimension exceeds Int32"),
    ([46341, 46341, 1, 0], "neural GEMM linear index exceeds Int32"),
]


@pytest.mark.parametrize("params,msg", GEMM_REFUSALS)
def test_neural_gemm_shape_refusals(params, msg):
    A = np.ones(4, np.float32)
    C = np.full(4, SENT, np.float32)
    with pytest.raises(Exception, match="^" + msg.replace("[", r"\[").replace("]", r"\]") + "$"):
        dt.neural_gemm(a(A), a(A), a(C), params)
    assert (C == SENT).all()


def test_neural_gemm_address_and_value_refusals():
    buf = np.ones(64, np.float32)
    base = a(buf)
    with pytest.raises(Exception, match="^neural_gemm refuses null borrowed buffers$"):
        dt.neural_gemm(base, base, 0, [2, 2, 2, 0])
    for c in (base, base - 15, base + 12):
        with pytest.raises(Exception, match="^neural_gemm output must not overlap an input$"):
            dt.neural_gemm(base, base + 64, c, [2, 2, 2, 0])
    assert (buf == 1).all()
    # C starting right after A (and B coinciding with A) is accepted.
    assert dt.neural_gemm(base, base, base + 16, [2, 2, 2, 0]) == 4
    assert (buf[4:8] == 2).all()
    A = np.array([1, np.inf, 1, 1], np.float32)
    C = np.full(4, SENT, np.float32)
    with pytest.raises(Exception, match="^SmallMLPTrainer GEMM refuses nonfinite inputs$"):
        dt.neural_gemm(a(A), a(np.ones(4, np.float32)), a(C), [2, 2, 2, 0])
    assert (C == SENT).all()
    big = np.full(4, 3e38, np.float32)
    with pytest.raises(Exception, match="^SmallMLPTrainer GEMM returned a nonfinite result$"):
        dt.neural_gemm(a(big), a(big), a(C), [2, 2, 2, 0])
    assert np.isinf(C).all()


# ---- worker counts -------------------------------------------------------------------------------


def all_outputs():
    n = 70000
    x = np.random.default_rng(3).standard_normal(n).astype(np.float32)
    outs = [rng(n, 7, (1, 2), 3, k, *((0.3, 1.5) if k >= 2 else (0.5, 2.0)), x) for k in range(4)]
    outs.append(rd(x, x[::-1].copy(), [n, 3, 4, 5, 6, 0.25])[1])
    A, B = gemm_operands(150, 90, 200, 1, seed=4)
    C = np.zeros(150 * 90, np.float32)
    dt.neural_gemm(a(A), a(B), a(C), [150, 90, 200, 1])
    outs.append(C)
    return [o.tobytes() for o in outs]


@pytest.mark.parametrize("threads", ["1", "3", None])
def test_bits_do_not_depend_on_workers(monkeypatch, threads):
    monkeypatch.setenv("DERUZO_CPU_THREADS", "1")
    base = all_outputs()
    if threads is None:
        monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    else:
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    assert all_outputs() == base
