"""deruzo_proximity: the chi-squared feature maps, the polynomial count sketch and the seeded
draws of their parameters, against float64 numpy formulas, np.fft and a numpy SplitMix64."""
import numpy as np
import pytest

import deruzo_proximity as xp
from testutil import addr, refusal, results_per_worker_count

F = np.float32
U64 = np.uint64
PI = F(np.pi)


def bits(a):
    return np.asarray(a, F).view(np.uint32)


def achi2(X, s, L):
    n, d = X.shape
    out = np.full((n, d * (2 * s - 1)), 7.0, F)
    xp.xn_achi2([addr(X), addr(out)], [n, d, s], [L])
    return out


def skew_weights(U):
    U = np.asarray(U, F)
    W = np.full(U.shape, 7.0, F)
    xp.xn_skew_weights([addr(U), addr(W)], [U.size], None)
    return W


def skew_transform(X, W, off):
    n, d = X.shape
    m = off.size
    out = np.full((n, m), 7.0, F)
    xp.xn_skew_transform([addr(X), addr(W), addr(off), addr(out)], [n, d, m], None)
    return out


def pcs(X, H, S, D, K, gamma=0.5, coef0=1.0, fn="xn_pcs"):
    n, d = X.shape
    f = H.shape[1] if H.ndim == 2 else 0
    out = np.full((n, D), 7.0, F)
    getattr(xp, fn)([addr(X), addr(H), addr(S), addr(out)], [n, d, f, D, K], [gamma, coef0])
    return out


def pcs_stages(X, H, S, D, K, gamma=0.5, coef0=1.0):
    n, d = X.shape
    f = H.shape[1]
    sk = np.full((n, K, D), 7.0, F)
    xp.xn_pcs_sketch([addr(X), addr(H), addr(S), addr(sk)], [n, d, f, D, K], [gamma, coef0])
    P = np.full((n, D), 7.0, F)
    xp.xn_pcs_copy0([addr(sk), addr(P)], [n, D, K], None)
    for k in range(1, K):
        Q = np.full((n, D), 7.0, F)
        xp.xn_pcs_conv([addr(P), addr(sk), addr(Q)], [n, D, K, k], None)
        P = Q
    return sk, P


def pcs_draw(seed, D, N):
    b, s = np.full(N, 7, np.int32), np.full(N, 7, np.int32)
    assert xp.x_neighbors_kfeat_pcs_draw_idn([seed, D, N], addr(b), addr(s)) == 0
    return b, s


def schi2_fit(seed, d, m):
    W, off = np.full((d, m), 7.0, F), np.full(m, 7.0, F)
    assert xp.x_neighbors_kfeat_schi2_fit_idn([seed, d, m], addr(W), addr(off)) == 0
    return W, off


# ---- additive and skewed chi-squared ----------------------------------------------------


def achi2_64(X, s, L):
    x = X.astype(np.float64)
    blocks = [np.sqrt(x * L)]
    for j in range(1, s):
        f = np.sqrt(2 * x * L / np.cosh(np.pi * j * L))
        blocks += [f * np.cos(j * L * np.log(x)), f * np.sin(j * L * np.log(x))]
    return np.concatenate(blocks, axis=1), np.concatenate([blocks[0]] + [np.sqrt(2 * x * L)] * (2 * s - 2), axis=1)


@pytest.mark.parametrize("s,L", [(1, 0.5), (2, 0.5), (3, 0.4), (5, 0.7)])
def test_achi2_matches_float64(s, L):
    X = np.random.default_rng(s).uniform(0.01, 4, (30, 7)).astype(F)
    got = achi2(X, s, L)
    want, scale = achi2_64(X, s, L)
    assert (np.abs(got - want) <= 1e-5 * scale + 1e-7).all()


def test_achi2_edges():
    X = np.array([[0.0, -0.0, 1e-40, -1.0, 2.0]], F)
    got = achi2(X, 3, 0.5).reshape(5, 5).T  # columns: feature, rows: blocks
    assert (bits(got[:3]) == 0).all()
    assert np.isnan(got[3]).all() and np.isfinite(got[4]).all()
    out = np.full(4, 7.0, F)
    xp.xn_achi2([addr(X), addr(out)], [0, 5, 2], [0.5])
    xp.xn_achi2([addr(X), addr(out)], [1, 0, 2], [0.5])
    assert (out == 7.0).all()
    assert refusal(xp.xn_achi2, [addr(X), addr(out)], [1, 5, 0], [0.5]) == "xn_achi2: s must be at least 1, got 0"
    assert (out == 7.0).all()


def test_skew_weights_and_transform_match_float64():
    rng = np.random.default_rng(2)
    U = rng.uniform(0.01, 1.55, 500).astype(F)
    np.testing.assert_allclose(skew_weights(U), np.log(np.tan(U.astype(np.float64))) / np.pi, rtol=1e-5, atol=1e-6)
    W = skew_weights(np.array([0.0, np.inf, np.nan], F))
    assert W[0] == -np.inf and np.isnan(W[1:]).all()
    X, Wt = rng.uniform(-1, 1, (20, 6)).astype(F), rng.standard_normal((6, 9)).astype(F)
    off = rng.uniform(0, 2 * np.pi, 9).astype(F)
    arg = X.astype(np.float64) @ Wt + off
    want = np.sqrt(2 / 9) * np.cos(arg)
    assert (np.abs(skew_transform(X, Wt, off) - want) <= 1e-5 * (1 + np.abs(arg))).all()


def test_skew_transform_factor_and_empty_rows():
    off = np.array([0.0, 1.0], F)
    X = np.zeros((3, 0), F)
    W = np.zeros((0, 2), F)
    out = skew_transform(X, W, off)
    assert out[0, 0] == 1.0 and (out == out[0]).all()  # m = 2: the factor is exactly 1
    out1 = skew_transform(X, W[:, :1].copy(), off[:1].copy())
    assert (bits(out1) == bits(F(1.41421354))).all()


# ---- polynomial count sketch -------------------------------------------------------------


def sketch64(X, H, S, D, gamma, coef0):
    n, d = X.shape
    K, f = H.shape
    xs = np.concatenate([X.astype(np.float64) * np.sqrt(gamma), np.full((n, f - d), np.sqrt(coef0))], axis=1)
    out = np.zeros((n, K, D))
    for k in range(K):
        for col in range(f):
            out[:, k, H[k, col]] += np.where(S[k, col] < 0, -1, 1) * xs[:, col]
    return out


def pcs64(X, H, S, D, gamma, coef0):
    sk = sketch64(X, H, S, D, gamma, coef0)
    prod = np.prod(np.fft.rfft(sk, axis=2), axis=1)
    scale = np.fft.irfft(np.prod(np.abs(np.fft.rfft(np.abs(sk), axis=2)), axis=1), n=D, axis=1)
    return np.fft.irfft(prod, n=D, axis=1), np.abs(scale).max(axis=1, keepdims=True)


def tables(rng, K, f, D):
    return rng.integers(0, D, (K, f)).astype(np.int32), rng.choice([-1, 1], (K, f)).astype(np.int32)


@pytest.mark.parametrize("n,d,D,K", [(5, 4, 16, 2), (30, 10, 64, 3), (3, 33, 129, 4), (7, 3, 1, 3)])
def test_pcs_matches_fft(n, d, D, K):
    rng = np.random.default_rng(D + K)
    X = rng.standard_normal((n, d)).astype(F)
    H, S = tables(rng, K, d + 1, D)
    got = pcs(X, H, S, D, K)
    want, scale = pcs64(X, H, S, D, 0.5, 1.0)
    assert (np.abs(got - want) <= 1e-5 * scale + 1e-7).all()


def test_pcs_paths_agree_bit_for_bit():
    rng = np.random.default_rng(9)
    X = rng.standard_normal((40, 12)).astype(F)
    X[0, 0] = 1e-39
    for D, K in [(50, 1), (37, 3), (64, 5)]:
        H, S = tables(rng, K, 13, D)
        whole = pcs(X, H, S, D, K)
        assert (bits(pcs(X, H, S, D, K, fn="xn_pcs_resident")) == bits(whole)).all()
        sk, P = pcs_stages(X, H, S, D, K)
        assert (bits(P) == bits(whole)).all()
        if K == 1:
            assert (bits(sk[:, 0]) == bits(whole)).all()


def test_pcs_edges():
    X = np.array([[1.5, 2.0]], F)
    H = np.array([[3, 3, 0]], np.int32)
    S = np.array([[1, -1, 1]], np.int32)
    X[0, 1] = 1.5
    out = pcs(X, H, S, 4, 1, gamma=1.0, coef0=0.0)
    assert bits(out[0, 3]) == 0 and bits(out[0, 0]) == 0  # cancelling pair; √0 constant
    assert (bits(pcs(X, H, S, 4, 0)) == 0).all()  # K = 0: zeros
    buf = np.full(8, 7.0, F)
    a = addr(buf)
    for fn in ("xn_pcs", "xn_pcs_resident", "xn_pcs_sketch"):
        msg = refusal(getattr(xp, fn), [a] * 4, [1, 2, 3, 0, 2], [0.5, 1.0])
        assert msg == f"{fn}: D must be at least 1 when rows are sketched, got 0"
    assert refusal(xp.xn_pcs_copy0, [a, a], [1, 4, 0], None) == "xn_pcs_copy0: K must be at least 1, got 0"
    assert refusal(xp.xn_pcs_conv, [a] * 3, [1, 2, 3, 3], None) == "xn_pcs_conv: k must be below K, got k=3, K=3"
    assert (buf == 7.0).all()
    xp.xn_pcs([a] * 4, [0, 2, 3, 0, 2], [0.5, 1.0])  # no rows: nothing to sketch
    assert (buf == 7.0).all()


# ---- seeded draws -------------------------------------------------------------------------

M64 = (1 << 64) - 1


def mix(z):
    z = ((z ^ (z >> U64(30))) * U64(0xBF58476D1CE4E5B9))
    z = ((z ^ (z >> U64(27))) * U64(0x94D049BB133111EB))
    return z ^ (z >> U64(31))


def stream(key, seed, N):
    with np.errstate(over="ignore"):
        base = mix(np.array([key ^ (seed & 0xFFFFFFFF)], U64))[0]
        i = np.arange(1, N + 1, dtype=U64)
        return mix(base + i * U64(0x9E3779B97F4A7C15))


def uniform(z):
    return (((z >> U64(40)) | U64(1)).astype(np.float64) * 2.0**-24).astype(F)


@pytest.mark.parametrize("seed,D,N", [(0, 16, 50), (12345, 1000, 3000), (-7, 1, 20), (2**40 + 3, 2**24, 64)])
def test_pcs_draws_equal_numpy_splitmix(seed, D, N):
    b, s = pcs_draw(seed, D, N)
    z = stream(0x4B46454354524E47, seed, N)
    assert (b == (((z >> U64(32)) * U64(D)) >> U64(32)).astype(np.int32)).all()
    assert (s == np.where((z >> U64(31)) & U64(1), 1, -1)).all()
    if D == 1:
        assert (b == 0).all() and len(set(s)) == 2
    b2, s2 = pcs_draw(seed + 2**32, D, N)
    assert (b2 == b).all() and (s2 == s).all()
    b3, s3 = pcs_draw(seed, D, N // 2)
    assert (b3 == b[:N // 2]).all() and (s3 == s[:N // 2]).all()


@pytest.mark.parametrize("seed,d,m", [(1, 3, 5), (99, 20, 64), (-1, 1, 1)])
def test_schi2_fit_equals_numpy_splitmix(seed, d, m):
    W, off = schi2_fit(seed, d, m)
    U = uniform(stream(0x4B46454154524E47, seed, d * m))
    scaled = U * F(np.float32(1.57079637))
    assert (bits(W.ravel()) == bits(skew_weights(scaled))).all()
    assert (bits(off) == bits(uniform(stream(0x4B46454054524E47, seed, m)) * F(6.28318548))).all()
    assert np.isfinite(W).all()
    W2, off2 = schi2_fit(seed, d + 1, m + 3)
    assert (bits(off2[:m]) == bits(off)).all()
    assert (bits(W2.ravel()[:d * m]) == bits(W.ravel())).all()
    Wb, _ = schi2_fit(seed + 2**32, d, m)
    assert (bits(Wb) == bits(W)).all()


@pytest.mark.parametrize("name,sizes,second,message", [
    ("pcs_draw", [1, 0, 5], 0, "x_neighbors_kfeat_pcs_draw_idn: sizes must be positive"),
    ("pcs_draw", [1, 5, 0], 8, "x_neighbors_kfeat_pcs_draw_idn: sizes must be positive"),
    ("pcs_draw", [1, 2**31, 1], 8, "x_neighbors_kfeat_pcs_draw_idn: more than 2^31 - 1 draws"),
    ("pcs_draw", [1, 2**40, 2**40], 8, "x_neighbors_kfeat_pcs_draw_idn: more than 2^31 - 1 draws"),
    ("pcs_draw", [1, 4, 4], 0, "x_neighbors_kfeat_pcs_draw_idn: null buffer address"),
    ("schi2_fit", [1, 65536, 32768], 8, "x_neighbors_kfeat_schi2_fit_idn: more than 2^31 - 1 draws"),
    ("schi2_fit", [1, -3, 2], 8, "x_neighbors_kfeat_schi2_fit_idn: sizes must be positive"),
    ("schi2_fit", [1, 3, 2], 0, "x_neighbors_kfeat_schi2_fit_idn: null buffer address"),
])
def test_draw_refusals(name, sizes, second, message):
    buf = np.full(8, 7.0, F)
    fn = xp.x_neighbors_kfeat_pcs_draw_idn if name == "pcs_draw" else xp.x_neighbors_kfeat_schi2_fit_idn
    third = addr(buf)
    assert refusal(fn, sizes, addr(buf) if second else 0, third) == message
    assert (buf == 7.0).all()


def test_schi2_fit_accepts_just_under_2_31_draws_by_its_check():
    # (65536, 32767) passes the count check; a zero address then reports the next refusal.
    assert refusal(xp.x_neighbors_kfeat_schi2_fit_idn, [1, 65536, 32767], 0, 8) == (
        "x_neighbors_kfeat_schi2_fit_idn: null buffer address")


# ---- worker counts -------------------------------------------------------------------------


def test_bits_do_not_depend_on_worker_count_or_serial_switch(monkeypatch):
    rng = np.random.default_rng(13)
    X = rng.uniform(0, 3, (60, 9)).astype(F)
    H, S = tables(rng, 3, 10, 40)
    W = rng.standard_normal((9, 11)).astype(F)
    off = rng.uniform(0, 6, 11).astype(F)

    def run():
        outs = [achi2(X, 3, 0.5), skew_weights(X.ravel() / 2), skew_transform(X, W, off), pcs(X, H, S, 40, 3),
                pcs_stages(X, H, S, 40, 3)[1]]
        return [bits(o).tobytes() for o in outs]

    runs = results_per_worker_count(monkeypatch, run)
    monkeypatch.setenv("DERUZO_XN_HOST_SERIAL", "1")
    runs.append(run())
    assert all(r == runs[0] for r in runs[1:])
