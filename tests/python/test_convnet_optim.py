"""deruzo_convnet: resident buffers, SGD and Adam steps, seeded epoch orders and Adam tables."""
import math

import numpy as np
import pytest

import deruzo_convnet as m
from convnet_ref import QNAN, THREADS, addr, bits, flush32, refused, set_threads

F32 = np.float32


# ---- Resident buffers ----------------------------------------------------------------------------

def res_read(a, n):
    out = np.empty(n, np.float32)
    m.x_cnn_res_download(a, addr(out), n)
    return out


def test_alloc_zero_fills_and_free_refuses_dead_addresses():
    addrs = [m.x_cnn_res_alloc(n) for n in (0, -5, 1, 1000)]
    assert len(set(addrs)) == 4 and all(a != 0 for a in addrs)
    assert all(res_read(a, 1)[0] == 0 for a in addrs[:3])
    assert not np.any(res_read(addrs[3], 1000))
    for a in addrs:
        assert m.x_cnn_res_free(a) == 0
    refused(f"x_cnn res_free: {addrs[0]} is not a live resident buffer address", m.x_cnn_res_free, addrs[0])
    refused("x_cnn res_free: 4096 is not a live resident buffer address", m.x_cnn_res_free, 4096)
    refused("deruzo: null float32 buffer address", m.x_cnn_res_free, 0)


def test_upload_download_and_counts_below_one():
    r = m.x_cnn_res_alloc(4)
    src = np.array([1.0, -2.0, np.nan, 1e-40], np.float32)
    assert m.x_cnn_res_upload(r, addr(src), 4) == 4
    assert np.array_equal(bits(res_read(r, 4)), bits(src))
    assert m.x_cnn_res_upload(0, 0, 0) == 0 and m.x_cnn_res_download(0, 0, -1) == -1
    refused("deruzo: null float32 buffer address", m.x_cnn_res_upload, r, 0, 4)
    refused("deruzo: null float32 buffer address", m.x_cnn_res_download, r, 0, 4)
    refused("x_cnn res_upload: size product overflows int64", m.x_cnn_res_upload, r, addr(src), 2**62)
    m.x_cnn_res_free(r)


@pytest.mark.parametrize("row,want", [([1, 3, 3], 1), ([np.nan, 5], 0), ([1, np.nan, 9], 1), ([2, 1], 0),
                                      ([-np.inf, -1], 1)])
def test_argmax_rows(row, want):
    x = np.array([row], np.float32)
    out = np.full(1, -7, np.int32)
    assert m.x_cnn_res_argmax(addr(x), addr(out), [1, len(row)]) == 1
    assert out[0] == want


def test_argmax_edges():
    x = np.array([[5.0], [7.0]], np.float32)
    out = np.full(2, -7, np.int32)
    m.x_cnn_res_argmax(addr(x), addr(out), [2, 1])
    assert out.tolist() == [0, 0]
    assert m.x_cnn_res_argmax(0, 0, [0, 3]) == 0
    refused("deruzo: null float32 buffer address", m.x_cnn_res_argmax, 0, addr(out), [2, 1])
    refused("deruzo: null int32 buffer address", m.x_cnn_res_argmax, addr(x), 0, [2, 1])


def test_gather_single_and_pair_forms():
    src = np.arange(12, dtype=np.float32).reshape(4, 3)
    src2 = np.arange(8, dtype=np.float32).reshape(4, 2) + 100
    idx = np.array([2, 0], np.int32)
    dst = np.full((2, 3), -1.0, np.float32)
    assert m.x_cnn_res_gather(addr(dst), addr(src), addr(idx), [2, 3]) == 2
    assert np.array_equal(dst, src[[2, 0]])
    dst[:] = -1
    assert m.x_cnn_res_gather(addr(dst), addr(src), addr(idx), [2, 0]) == 2
    assert np.all(dst == -1)
    dst2 = np.full((2, 2), -1.0, np.float32)
    assert m.x_cnn_res_gather([addr(dst), addr(dst2)], [addr(src), addr(src2)], addr(idx), [2, 3, 2]) == 2
    assert np.array_equal(dst, src[[2, 0]]) and np.array_equal(dst2, src2[[2, 0]])
    refused("x_cnn res_gather: the pair form is [dst, dst2], [src, src2], [n, row, row2]", m.x_cnn_res_gather,
            [0, 0], [0, 0], 0, [2, 3])
    # A null second destination is refused after the first pair was copied.
    dst[:] = -1
    refused("deruzo: null float32 buffer address", m.x_cnn_res_gather, [addr(dst), 0], [addr(src), addr(src2)],
            addr(idx), [2, 3, 2])
    assert np.array_equal(dst, src[[2, 0]])


@pytest.mark.parametrize("call,text", [
    (lambda d, s, i: m.x_cnn_res_gather(d, s, i, [2, -3]), "x_cnn res_gather: row must be non-negative, got -3"),
    (lambda d, s, i: m.x_cnn_res_gather([d, d], [s, s], i, [2, 3, -3]),
     "x_cnn res_gather: row2 must be non-negative, got -3"),
    (lambda d, s, i: m.x_cnn_res_gather(d, s, 0, [2, 3]), "deruzo: null int32 buffer address"),
])
def test_gather_refusals(call, text):
    src = np.ones(12, np.float32)
    dst = np.full(6, 5.0, np.float32)
    idx = np.zeros(2, np.int32)
    refused(text, call, addr(dst), addr(src), addr(idx))
    if "row2" not in text:
        assert np.all(dst == 5.0)


# ---- SGD and Adam --------------------------------------------------------------------------------

def store(v):
    v = np.array(v, np.float32)
    v[np.isnan(v)] = np.uint32(QNAN).view(np.float32)
    return v


def sgd_ref(p, g, buf, h):
    lr, mom, wd, damp, nest, first = (F32(x) for x in h)
    f = flush32
    p, g = f(p), f(g)
    with np.errstate(all="ignore"):
        d = g if wd == 0 else f(g + f(wd * p))
        buf = buf.copy()
        if mom != 0:
            if damp != 0 and first != 0:
                b = d
            else:
                a = d if damp == 0 else f(f(F32(1) - damp) * d)
                b = f(a + f(mom * f(buf)))
            buf = store(b)
            d = f(d + f(mom * b)) if nest != 0 else b
        return store(f(p - f(lr * d))), buf


def adam_ref(p, g, st, h):
    n = p.size
    ss, omb1, beta2, omb2, eps, bc2, wd, dec, decay = (F32(x) for x in h)
    f = flush32
    p, g = f(p), f(g)
    with np.errstate(all="ignore"):
        gp = f(g + f(wd * p)) if (dec == 0 and wd != 0) else g
        if dec != 0 and wd != 0:
            p = f(p * decay)
        mm, v = f(st[:n]), f(st[n:])
        m2 = f(mm + f(omb1 * f(gp - mm)))
        v2 = f(f(omb2 * f(gp * gp)) + f(beta2 * v))
        r = f(np.sqrt(v2))
        den = f(eps + f(r / f(bc2)))
        u = f(ss * f(m2 / den))
        return store(f(p - u)), np.concatenate([store(m2), store(v2)])


SGD_HYPERS = [[0.1, 0.0, 0.0], [0.1, 0.9, 0.0], [0.05, 0.9, 0.01, 0.5, 0.0, 1.0], [0.05, 0.9, 0.01, 0.5, 0.0, 0.0],
              [0.05, 0.9, 0.0, 0.0, 1.0], [0.2, 0.5, 0.1, 0.25, 1.0, 0.0]]


def tensors(n, seed):
    rng = np.random.default_rng(seed)
    p = rng.standard_normal(n).astype(np.float32)
    g = rng.standard_normal(n).astype(np.float32)
    s = np.abs(rng.standard_normal(2 * n)).astype(np.float32)
    p[:4] = [np.nan, 1e-40, np.inf, -0.0]
    g[4:8] = [-1e-41, np.nan, 3e38, 0.0]
    return p, g, s


@pytest.mark.parametrize("hyper", SGD_HYPERS)
def test_sgd_bit_for_bit(hyper):
    p, g, s = tensors(64, 1)
    buf = s[:64].copy()
    want_p, want_b = sgd_ref(p, g, buf, (hyper + [0.0] * 6)[:6])
    assert m.x_cnn_sgd(addr(p), addr(g), addr(buf), [64, 3], hyper) == 64
    assert np.array_equal(bits(p), bits(want_p))
    assert np.array_equal(bits(buf), bits(want_b))


def test_sgd_without_momentum_leaves_buffer():
    p, g, _ = tensors(8, 2)
    buf = np.full(8, 0xFFC12345, np.uint32).view(np.float32)
    m.x_cnn_sgd(addr(p), addr(g), addr(buf), [8], [0.1, 0.0, 0.0, 0.5, 1.0, 1.0])
    assert np.all(bits(buf) == 0xFFC12345)
    p = np.array([np.inf], np.float32)
    g = np.array([1.0], np.float32)
    m.x_cnn_sgd(addr(p), addr(g), addr(buf), [1], [0.1, 0.0, 0.0])
    assert p[0] == np.inf


ADAM_ROWS = [
    [0.01, 0.1, 0.999, 0.001, 1e-8, 0.0316227749, 0.01, 1.0, 0.99999],
    [0.01, 0.1, 0.999, 0.001, 1e-8, 0.0316227749, 0.01, 0.0, 0.5],
    [0.001, 0.1, 0.999, 0.001, 1e-8, 1.0, 0.0, 1.0, 0.5],
]


@pytest.mark.parametrize("row", ADAM_ROWS)
def test_adam_bit_for_bit_and_near_float64(row):
    p, g, s = tensors(50, 3)
    want_p, want_s = adam_ref(p, g, s, row)
    pc, sc = p.copy(), s.copy()
    assert m.x_cnn_adam(addr(pc), addr(g), addr(sc), [50], row) == 50
    assert np.array_equal(bits(pc), bits(want_p)) and np.array_equal(bits(sc), bits(want_s))
    # float64 on the finite, normal part
    ok = np.isfinite(p) & np.isfinite(g) & (np.abs(g) < 1e30) & (np.abs(p) > 1e-30) & (np.abs(g) > 1e-30)
    ss, omb1, b2, omb2, eps, bc2, wd, dec, decay = (float(F32(x)) for x in row)
    P, G, M, V = (a.astype(np.float64) for a in (p, g, s[:50], s[50:]))
    if dec == 0 and wd != 0:
        G = G + wd * P
    if dec != 0 and wd != 0:
        P = P * decay
    M2 = M + omb1 * (G - M)
    V2 = omb2 * G * G + b2 * V
    P2 = P - ss * M2 / (eps + np.sqrt(V2) / bc2)
    assert np.allclose(pc[ok], P2[ok], rtol=1e-6, atol=1e-7)


def test_adam_nan_is_stored_quiet_and_zero_v_divides_by_eps():
    p = np.array([np.float32(np.uint32(0xFFC12345).view(np.float32)), 1.0], np.float32)
    g = np.array([1.0, 0.0], np.float32)
    st = np.zeros(4, np.float32)
    m.x_cnn_adam(addr(p), addr(g), addr(st), [2], [1.0, 0.5, 0.5, 0.5, 0.25, 1.0, 0.0, 0.0, 1.0])
    assert bits(p)[0] == QNAN
    assert p[1] == 1.0 and st[3] == 0.0


def test_optimizer_list_form_and_partial_updates():
    p1, g1, s1 = tensors(8, 4)
    p2, g2, s2 = tensors(9, 5)
    h = [0.1, 0.9, 0.0]
    w1, b1 = sgd_ref(p1, g1, s1[:8].copy(), h + [0, 0, 0])
    w2, b2 = sgd_ref(p2, g2, s2[:9].copy(), h + [0, 0, 0])
    b1_, b2_ = s1[:8].copy(), s2[:9].copy()
    assert m.x_cnn_sgd_r([addr(p1), addr(p2)], [addr(g1), addr(g2)], [addr(b1_), addr(b2_)], [8, 9], h) == 2
    assert np.array_equal(bits(p1), bits(w1)) and np.array_equal(bits(p2), bits(w2))
    # A null address of the second tensor is refused after the first was updated.
    q1, q2 = p1.copy(), p2.copy()
    refused("x_cnn: null float32 buffer address", m.x_cnn_sgd, [addr(q1), addr(q2)], [addr(g1), 0],
            [addr(b1_), addr(b2_)], [8, 9], h)
    assert not np.array_equal(bits(q1), bits(p1)) and np.array_equal(bits(q2), bits(p2))
    assert m.x_cnn_adam([], [], [], [], ADAM_ROWS[0]) == 0


@pytest.mark.parametrize("call,text", [
    (lambda a: m.x_cnn_sgd(a, a, a, [4], [0.1, 0.9]),
     "x_cnn sgd: hyper is [lr, momentum, weight_decay(, dampening, nesterov, first)]"),
    (lambda a: m.x_cnn_sgd(0, 0, 0, [0], [0.1] * 7),
     "x_cnn sgd: hyper is [lr, momentum, weight_decay(, dampening, nesterov, first)]"),
    (lambda a: m.x_cnn_adam(a, a, a, [4], [0.1] * 8), "x_cnn adam: hyper has 9 entries"),
    (lambda a: m.x_cnn_adam_r(a, a, a, [4], [0.1] * 10), "x_cnn adam: hyper has 9 entries"),
    (lambda a: m.x_cnn_sgd(a, a, a, [0], [0.1, 0.0, 0.0]), "x_cnn: a positive element count is required"),
    (lambda a: m.x_cnn_sgd(a, a, 0, [4], [0.1, 0.0, 0.0]), "x_cnn: null float32 buffer address"),
    (lambda a: m.x_cnn_sgd([a, a], [a], [a, a], [2, 2], [0.1, 0.0, 0.0]),
     "x_cnn optimizer: one handle per parameter in each list and one count each"),
    (lambda a: m.x_cnn_adam([a], [a], [a], [0], ADAM_ROWS[0]), "x_cnn: a positive element count is required"),
    (lambda a: m.x_cnn_adam(a, a, a, [2**62], ADAM_ROWS[0]), "x_cnn adam: size product overflows int64"),
])
def test_optimizer_refusals_change_nothing(call, text):
    buf = np.full(16, 5.0, np.float32)
    refused(text, call, addr(buf))
    assert np.all(buf == 5.0)


@pytest.mark.parametrize("t", THREADS)
def test_optimizers_workers(monkeypatch, t):
    n = 100003
    p, g, s = tensors(n, 6)
    want_p, want_s = adam_ref(p, g, s, ADAM_ROWS[0])
    set_threads(monkeypatch, t)
    m.x_cnn_adam(addr(p), addr(g), addr(s), [n], ADAM_ROWS[0])
    assert np.array_equal(bits(p), bits(want_p)) and np.array_equal(bits(s), bits(want_s))


# ---- Epoch orders and Adam tables ----------------------------------------------------------------

def rows(n, epoch, shuffle, lo, hi):
    out = np.full(n, -1, np.int32)
    assert m.x_cnn_epoch_rows(addr(out), [n, epoch, shuffle, lo, hi]) == n
    return out


def test_epoch_rows_examples():
    assert rows(10, 0, 1, 42, 0).tolist() == [8, 0, 2, 9, 5, 1, 4, 3, 7, 6]
    assert rows(10, 1, 1, 42, 0).tolist() == [5, 8, 4, 3, 9, 6, 1, 0, 2, 7]
    assert rows(10, 0, 0, 42, 0).tolist() == list(range(10))
    assert rows(1, 3, 1, 7, 7).tolist() == [0]
    assert np.array_equal(rows(1000, 2, 1, 5, 1), rows(1000, 2, 1, 2**32 + 5, 0))


@pytest.mark.parametrize("n", [1, 2, 3, 1000, 2**20 + 1])
def test_epoch_rows_are_permutations(n):
    assert np.array_equal(np.sort(rows(n, 4, 1, 123, 456)), np.arange(n))


@pytest.mark.parametrize("params,text", [([0, 0, 1, 0, 0], "x_cnn epoch rows: 1 <= n < 2^31 - 1"),
                                         ([2**31 - 1], "x_cnn epoch rows: 1 <= n < 2^31 - 1"),
                                         ([5, 0, 1], "list index out of range")])
def test_epoch_rows_refusals(params, text):
    out = np.full(5, -1, np.int32)
    refused(text, m.x_cnn_epoch_rows, addr(out), params)
    refused("x_cnn: null int32 buffer address", m.x_cnn_epoch_rows, 0, [5, 0, 1, 0, 0])
    assert np.all(out == -1)


FP = [0.001, 0.9, 0.999, 1e-8, 0.01, 1]


def adam_table(step0, nsteps, fparams=FP):
    out = np.full(9 * max(nsteps, 1), -1.0)
    assert m.x_cnn_adam_hyper_d(addr(out), [step0, nsteps], fparams) == nsteps
    return out[:9 * nsteps].reshape(nsteps, 9).astype(np.float32)


def test_adam_table_words():
    t = adam_table(1, 2)
    assert [int(v) for v in bits(t[0])] == [0x3C23D70A, 0x3DCCCCCD, 0x3F7FBE77, 0x3A83126F, 0x322BCC77, 0x3D0186E2,
                                            0x3C23D70A, 0x3F800000, 0x3F7FFF58]
    assert t[1, 0] == F32(0.00526315812) and t[1, 5] == F32(0.0447101779)
    assert np.array_equal(bits(np.delete(t[1], [0, 5])), bits(np.delete(t[0], [0, 5])))
    t = adam_table(1000, 1)
    assert t[0, 0] == F32(0.00100000005) and t[0, 5] == F32(0.795175791)
    t = adam_table(3, 1, [0.001, 0.9, 0.999, 1e-8, 0.0, 0.0])
    assert t[0, 6] == 0 and t[0, 7] == 0 and t[0, 8] == 1.0


def ulps(a, b):
    return abs(int(np.float32(a).view(np.int32)) - int(np.float32(b).view(np.int32)))


@pytest.mark.parametrize("t", [1, 2, 3, 10, 77, 1000, 4097, 65536, 999_999, 1_000_000])
def test_adam_table_within_one_ulp_of_float64(t):
    row = adam_table(t, 1)[0]
    lr, b1, b2, wd = 0.001, 0.9, 0.999, 0.01
    assert ulps(row[0], lr / (1 - b1 ** t)) <= 1
    assert ulps(row[5], math.sqrt(1 - b2 ** t)) <= 1
    assert ulps(row[8], 1 - lr * wd) <= 1 and ulps(row[1], 1 - b1) <= 1 and ulps(row[3], 1 - b2) <= 1


@pytest.mark.parametrize("params,fparams,text", [
    ([0, 3], FP, "x_cnn adam hyper: step0 >= 1, nsteps >= 0"),
    ([1, -1], FP, "x_cnn adam hyper: step0 >= 1, nsteps >= 0"),
    ([1, 2], FP[:5], "x_cnn adam hyper: fparams is [lr, beta1, beta2, eps, weight_decay, decoupled]"),
    ([2**31 - 1, 2], FP, "x_cnn adam hyper: step numbers must stay below 2^31"),
])
def test_adam_table_refusals(params, fparams, text):
    out = np.full(18, -1.0)
    refused(text, m.x_cnn_adam_hyper_d, addr(out), params, fparams)
    assert np.all(out == -1.0)
    refused("deruzo: null float64 buffer address", m.x_cnn_adam_hyper_d, 0, [1, 0], FP)
    assert m.x_cnn_adam_hyper_d(addr(out), [2**31 - 1, 1], FP) == 1
