"""Seeded draws, initialisers, truncated normal draws and epoch orders of deruzo_base."""
import math
import statistics

import numpy as np
import pytest

import deruzo_base as db
from testutil import addr as A, NULL, refusal as raises
from exact_ref import GAMMA, MASK, SplitMix, bits32, fma, mix, seed, uniform53


# ---------------------------------------------------------------- references

def ref_draw_without(n, k, s):
    g = SplitMix(s)
    perm = list(range(n))
    for j in range(k):
        r = j + g.next() % (n - j)
        perm[j], perm[r] = perm[r], perm[j]
    return sorted(perm[:k])


def ref_weighted_draw(weights, k, s):
    cum, acc = [], 0.0
    for w in weights:
        acc = acc + float(np.float32(w))
        cum.append(acc)
    total = cum[-1]
    g = SplitMix(s)
    out = []
    for _ in range(k):
        target = total * uniform53(g.next())
        lo, hi = 0, len(cum)
        while lo < hi:
            mid = (lo + hi) // 2
            if cum[mid] > target:
                hi = mid
            else:
                lo = mid + 1
        out.append(min(lo, len(cum) - 1))
    return out


def ref_weighted_pick(W, feature, k, state):
    n = W.shape[0]
    w = [float(W[i, feature]) for i in range(n)]
    taken = [False] * n
    g = SplitMix(state)
    for _ in range(k):
        elig = [i for i in range(n) if not taken[i] and w[i] > 0]
        if not elig:
            return None
        total = 0.0
        for i in elig:
            total += w[i]
        target = uniform53(g.next()) * total
        acc, pick = 0.0, elig[-1]
        for i in elig:
            acc += w[i]
            if acc > target:
                pick = i
                break
        taken[pick] = True
    return [i for i in range(n) if taken[i]], g.s


def ref_uniform(n, low, high, s, offset):
    out = []
    for i in range(n):
        z = mix((s + (offset + i + 1) * GAMMA) & MASK)
        out.append(bits32(np.float32(fma(high - low, uniform53(z), low))))
    return out


def ref_ocsvm(upper, nu, weighted):
    up = [float(np.float32(u)) for u in upper]
    if weighted:
        b = 0.0
        for u in up:
            b = fma(nu, u, b)
    else:
        b = nu * float(len(up))
    out = []
    for u in up:
        if b > 0:
            a = u
            if math.isnan(a) or b < a:
                a = b
            b = b - a
            out.append(bits32(np.float32(a)))
        else:
            out.append(0)
    return out


# ---------------------------------------------------------------- generator

def test_first_output_of_zero_seed():
    assert SplitMix(seed(0, 0)).next() == 0xE220A8397B1DCDAF
    # the same stream through the module: uniform_init's first value uses output 0
    out = np.zeros(1, np.float32)
    db.uniform_init_f32(A(out), 1, 0.0, 1.0, 0, 0, 0)
    assert out[0] == np.float32(uniform53(0xE220A8397B1DCDAF))


# ---------------------------------------------------------------- draw_rows_without_replacement_i32

@pytest.mark.parametrize("n,k,lo,hi", [
    (10, 3, 42, 0), (10, 0, 1, 1), (10, 10, 5, 0), (0, 0, 0, 0), (1, 1, 0, 0), (100, 37, 2**32 - 1, 2**32 - 1),
    (50, 20, -1, -1), (7, 3, 42, 1),
])
def test_draw_without_replacement_against_reference(n, k, lo, hi):
    out = np.full(max(k, 1) + 1, -7, np.int32)
    assert db.draw_rows_without_replacement_i32(n, k, lo, hi, A(out)) == 0
    assert out[:k].tolist() == ref_draw_without(n, k, seed(lo, hi))
    assert out[k] == -7


def test_draw_without_replacement_examples():
    out = np.zeros(3, np.int32)
    db.draw_rows_without_replacement_i32(10, 3, 42, 0, A(out))
    assert out.tolist() == [2, 3, 4]
    other = np.zeros(3, np.int32)
    db.draw_rows_without_replacement_i32(10, 3, 42, 1, A(other))
    assert other.tolist() != out.tolist()
    full = np.zeros(6, np.int32)
    db.draw_rows_without_replacement_i32(6, 6, 9, 9, A(full))
    assert full.tolist() == list(range(6))


def test_draw_without_replacement_checks():
    msg = "draw_rows_without_replacement_i32: 0 <= k <= n"
    for n, k in [(3, 4), (3, -1), (-1, -2)]:
        assert raises(db.draw_rows_without_replacement_i32, n, k, 0, 0, 0) == msg
    assert raises(db.draw_rows_without_replacement_i32, 3, 1, 0, 0, 0) == NULL
    # seed_hi is converted before seed_lo
    assert "'a'" in raises(db.draw_rows_without_replacement_i32, 3, 1, "b", "a", 0)


# ---------------------------------------------------------------- weighted_draw_rows_i32

@pytest.mark.parametrize("weights,k,lo,hi", [
    ([1, 2, 3, 4], 5, 7, 0), ([0, 1, 0], 20, 3, 0), ([0, 0, 0], 4, 3, 0), ([5.5], 3, 1, 2),
    (list(np.linspace(0, 3, 17)), 40, 11, 12), ([1e-30, 1e30, 1e-30, 1.0], 10, 2, 0), ([-1, 2, np.nan, 1], 12, 5, 0),
])
def test_weighted_draw_against_reference(weights, k, lo, hi):
    w = np.array(weights, np.float32)
    out = np.full(k, -7, np.int32)
    assert db.weighted_draw_rows_i32(A(w), len(w), k, lo, hi, A(out)) == 0
    assert out.tolist() == ref_weighted_draw(w, k, seed(lo, hi))


def test_weighted_draw_examples_and_checks():
    w = np.array([1, 2, 3, 4], np.float32)
    out = np.zeros(5, np.int32)
    db.weighted_draw_rows_i32(A(w), 4, 5, 7, 0, A(out))
    assert out.tolist() == [2, 0, 3, 2, 2]
    z = np.array([0, 1, 0], np.float32)
    db.weighted_draw_rows_i32(A(z), 3, 5, 1, 0, A(out))
    assert out.tolist() == [1] * 5
    zero = np.zeros(3, np.float32)
    db.weighted_draw_rows_i32(A(zero), 3, 5, 1, 0, A(out))
    assert out.tolist() == [2] * 5
    msg = "weighted_draw_rows_i32: n >= 1, k >= 0"
    assert raises(db.weighted_draw_rows_i32, A(w), 0, 1, 0, 0, A(out)) == msg
    assert raises(db.weighted_draw_rows_i32, A(w), 4, -1, 0, 0, A(out)) == msg
    assert raises(db.weighted_draw_rows_i32, 0, 4, 1, 0, 0, A(out)) == NULL
    assert raises(db.weighted_draw_rows_i32, A(w), 4, 1, 0, 0, 0) == NULL
    assert db.weighted_draw_rows_i32(A(w), 4, 0, 0, 0, A(out)) == 0


# ---------------------------------------------------------------- weighted_pick_i32

W3 = np.array([[0, 1, 2], [1, 0, 3], [2, 3, 0]], np.float32)


def test_weighted_pick_example():
    state = np.zeros(1, np.uint64)
    out = np.full(2, -7, np.int32)
    assert db.weighted_pick_i32(A(W3), 3, 0, 1, A(state), A(out)) == 1
    assert out.tolist() == [2, -7]
    assert int(state[0]) == GAMMA
    assert uniform53(SplitMix(0).next()) == pytest.approx(0.8833, abs=1e-4)


@pytest.mark.parametrize("seed_", range(6))
def test_weighted_pick_against_reference(seed_):
    rng = np.random.default_rng(seed_)
    n = int(rng.integers(2, 12))
    W = rng.random((n, n)).astype(np.float32)
    W[rng.random((n, n)) < 0.3] = 0
    feature = int(rng.integers(0, n))
    elig = int((W[:, feature] > 0).sum())
    k = int(rng.integers(0, elig + 1))
    st0 = int(rng.integers(0, 2**63)) * 2 + 1
    state = np.array([st0], np.uint64)
    out = np.full(n, -7, np.int32)
    assert db.weighted_pick_i32(A(W), n, feature, k, A(state), A(out)) == k
    picks, st = ref_weighted_pick(W, feature, k, st0)
    assert out[:k].tolist() == picks and int(state[0]) == st


def test_weighted_pick_exhaustion_leaves_state_and_out():
    state = np.array([12345], np.uint64)
    out = np.full(3, -7, np.int32)
    got = raises(db.weighted_pick_i32, A(W3), 3, 0, 3, A(state), A(out))
    assert got == "weighted_pick_i32: no feature left to draw"
    assert int(state[0]) == 12345 and out.tolist() == [-7] * 3
    nan_w = np.array([[np.nan, 0], [0, 0]], np.float32)
    assert raises(db.weighted_pick_i32, A(nan_w), 2, 0, 1, A(state), A(out)) == \
        "weighted_pick_i32: no feature left to draw"
    assert db.weighted_pick_i32(A(W3), 3, 0, 0, A(state), A(out)) == 0
    assert int(state[0]) == 12345


def test_weighted_pick_chained_calls_advance_two_steps():
    state = np.array([77], np.uint64)
    out = np.zeros(1, np.int32)
    db.weighted_pick_i32(A(W3), 3, 1, 1, A(state), A(out))
    db.weighted_pick_i32(A(W3), 3, 1, 1, A(state), A(out))
    assert int(state[0]) == (77 + 2 * GAMMA) & MASK


def test_weighted_pick_checks():
    state = np.zeros(1, np.uint64)
    out = np.zeros(3, np.int32)
    msg = "weighted_pick_i32: bad sizes"
    for nf, f, k in [(3, 3, 1), (3, -1, 1), (3, 0, -1), (0, 0, 0)]:
        assert raises(db.weighted_pick_i32, A(W3), nf, f, k, A(state), A(out)) == msg
    assert raises(db.weighted_pick_i32, 0, 3, 0, 1, A(state), A(out)) == NULL
    assert raises(db.weighted_pick_i32, A(W3), 3, 0, 1, 0, A(out)) == NULL
    assert raises(db.weighted_pick_i32, A(W3), 3, 0, 1, A(state), 0) == NULL
    assert raises(db.weighted_pick_i32, A(W3), 2**62, 0, 1, A(state), A(out)) == \
        "weighted_pick_i32: size product overflows int64"


# ---------------------------------------------------------------- uniform_init_f32

def test_uniform_example():
    out = np.zeros(3, np.float32)
    assert db.uniform_init_f32(A(out), 3, -1.0, 1.0, 0, 0, 0) == 0
    assert out.tolist() == [0.7666215896606445, -0.1369440108537674, -0.9471324682235718]


@pytest.mark.parametrize("n,low,high,lo,hi,offset", [
    (20, -1.0, 1.0, 5, 6, 0), (9, 0.0, 1e-3, 2**32 - 1, 0, 123), (9, 3.0, -2.0, 1, 1, -5),
    (5, 1e30, 1e31, 7, 0, 2**62), (4, 2.5, 2.5, 3, 3, 0), (6, -1e-40, 1e-40, 8, 8, 8),
])
def test_uniform_against_reference(n, low, high, lo, hi, offset):
    out = np.zeros(n, np.float32)
    db.uniform_init_f32(A(out), n, low, high, lo, hi, offset)
    assert out.view(np.uint32).tolist() == ref_uniform(n, low, high, seed(lo, hi), offset)


@pytest.mark.parametrize("fn", ["uniform_init_f32", "normal_init_f32"])
def test_random_init_offsets_split_a_fill(fn):
    f = getattr(db, fn)
    whole = np.zeros(10, np.float32)
    f(A(whole), 10, 0.5, 2.0, 17, 3, 40)
    parts = np.zeros(10, np.float32)
    f(A(parts), 4, 0.5, 2.0, 17, 3, 40)
    f(parts[4:].ctypes.data, 6, 0.5, 2.0, 17, 3, 44)
    assert (whole.view(np.uint32) == parts.view(np.uint32)).all()
    last = np.zeros(1, np.float32)
    f(A(last), 1, 0.5, 2.0, 17, 3, 49)
    assert last.view(np.uint32)[0] == whole.view(np.uint32)[9]


@pytest.mark.parametrize("fn,name", [(db.uniform_init_f32, "uniform_init_f32"), (db.normal_init_f32, "normal_init_f32")])
def test_random_init_checks(fn, name):
    assert raises(fn, 0, -1, 0.0, 1.0, 0, 0, 0) == f"{name}: n must be non-negative"
    # n = 0 converts nothing else
    assert fn(0, 0, "x", "y", "z", "w", "v") == 0
    assert raises(fn, 0, 1, 0.0, 1.0, 0, 0, 0) == NULL
    assert "could not convert" in raises(fn, 0, 1, "x", 1.0, 0, 0, 0)


# ---------------------------------------------------------------- normal_init_f32

def test_normal_example():
    out = np.zeros(3, np.float32)
    assert db.normal_init_f32(A(out), 3, 0.0, 1.0, 0, 0, 0) == 0
    assert out.tolist() == [-1.8839083909988403, 0.22760792076587677, -0.22143790125846863]


@pytest.mark.parametrize("lo,hi,offset,mean,std", [(1, 2, 0, 0.0, 1.0), (99, 0, 1000, 5.0, 0.25), (3, 3, -7, -2.0, 3.0)])
def test_normal_close_to_box_muller(lo, hi, offset, mean, std):
    n = 200
    out = np.zeros(n, np.float32)
    db.normal_init_f32(A(out), n, mean, std, lo, hi, offset)
    s = seed(lo, hi)
    for i in range(n):
        g = offset + i
        zr = mix((s + (2 * g + 1) * GAMMA) & MASK)
        za = mix((s + (2 * g + 2) * GAMMA) & MASK)
        theta = float(np.float32(uniform53(za) * 6.283185307179586))
        r = math.sqrt(-2.0 * math.log(1.0 - uniform53(zr)))
        want = mean + std * math.cos(theta) * r
        assert abs(float(out[i]) - want) <= 4e-6 * (abs(mean) + std * (r + 1))


def test_normal_std_zero_gives_mean():
    out = np.zeros(5, np.float32)
    db.normal_init_f32(A(out), 5, 0.1, 0.0, 4, 4, 0)
    assert (out == np.float32(0.1)).all()


# ---------------------------------------------------------------- ocsvm_alpha_init_f32

@pytest.mark.parametrize("upper,nu,weighted", [
    ([1, 1, 1, 1], 0.5, 0), ([1, 1, 1, 1], 0.3, 0), ([2, 1, 1], 0.5, 1), ([1, np.nan, 1, 1], 0.6, 0),
    ([0.3, 0.7, 0.2, 0.9, 0.4], 0.45, 1), ([1, 1], -0.5, 0), ([-1, 2, 3], 0.9, 0), ([0.1] * 7, 0.77, 1),
])
def test_ocsvm_against_reference(upper, nu, weighted):
    up = np.array(upper, np.float32)
    out = np.full(len(up), -7, np.float32)
    assert db.ocsvm_alpha_init_f32(A(up), len(up), nu, weighted, A(out)) == 0
    assert out.view(np.uint32).tolist() == ref_ocsvm(up, nu, weighted)


def test_ocsvm_examples_and_checks():
    up = np.ones(4, np.float32)
    out = np.zeros(4, np.float32)
    db.ocsvm_alpha_init_f32(A(up), 4, 0.5, 0, A(out))
    assert out.tolist() == [1, 1, 0, 0]
    db.ocsvm_alpha_init_f32(A(up), 4, 0.3, 0, A(out))
    assert out.tolist() == [1, np.float32(0.2), 0, 0]
    b = np.array([2, 1, 1], np.float32)
    db.ocsvm_alpha_init_f32(A(b), 3, 0.5, 7, A(out))
    assert out[:3].tolist() == [2, 0, 0]
    assert raises(db.ocsvm_alpha_init_f32, A(up), -1, 0.5, 0, A(out)) == "ocsvm_alpha_init_f32: m >= 0"
    # m = 0 still checks every argument
    assert raises(db.ocsvm_alpha_init_f32, 0, 0, 0.5, 0, A(out)) == NULL
    assert raises(db.ocsvm_alpha_init_f32, A(up), 0, 0.5, 0, 0) == NULL
    assert "int()" in raises(db.ocsvm_alpha_init_f32, A(up), 0, 0.5, "w", A(out))
    assert db.ocsvm_alpha_init_f32(A(up), 0, 0.5, 0, A(out)) == 0


# ---------------------------------------------------------------- truncnorm_draws

def run_truncnorm(mu, sigma, bounds, state):
    m = np.array(mu, np.float64)
    s = np.array(sigma, np.float64)
    out = np.full(len(m), -7.0)
    r = db.truncnorm_draws(A(m), A(s), len(m), bounds, state, A(out))
    return r, out


def test_truncnorm_example():
    r, out = run_truncnorm([0, 0], [1, 1], (-np.inf, np.inf), [0, 0])
    assert r == [1013904242, 4271175722]
    assert out.tolist() == [1.1917013116694632, -0.17248532921813475]


def test_truncnorm_chained_calls_equal_one():
    r, whole = run_truncnorm([0.5, -1.0], [2.0, 0.3], (-1.5, 2.0), [3, 4])
    r1, first = run_truncnorm([0.5], [2.0], (-1.5, 2.0), [3, 4])
    r2, second = run_truncnorm([-1.0], [0.3], (-1.5, 2.0), r1)
    assert r2 == r and [first[0], second[0]] == whole.tolist()


def test_truncnorm_fixed_values_consume_no_step():
    r, out = run_truncnorm([-5, 5, 0, 0, 1.0], [1, 1, 0, -1, np.nan], (-1.0, 1.0), [7, 8])
    assert r == [7, 8]
    assert out.tolist() == [-1.0, 1.0, 0.0, 0.0, 1.0]
    # a mean exactly on a bound is drawn; a NaN mean draws and gives NaN
    r, out = run_truncnorm([-1.0, 1.0, np.nan], [1, 1, 1], (-1.0, 1.0), [0, 0])
    assert r == [((3 * GAMMA) & MASK) >> 32, (3 * GAMMA) & 0xFFFFFFFF]
    assert -1.0 <= out[0] <= 1.0 and -1.0 <= out[1] <= 1.0 and math.isnan(out[2])


def inv_cdf(p):
    return statistics.NormalDist().inv_cdf(p)


# (mu - lo) / sigma and (hi - mu) / sigma span every range of the error function
@pytest.mark.parametrize("lo,hi", [
    (-0.5, np.inf), (-1.5, np.inf), (-3.0, np.inf), (-9.0, np.inf), (0.2, np.inf), (-30.0, np.inf),
    (-np.inf, 0.3), (-np.inf, 1.5), (-np.inf, 4.0), (-np.inf, 12.0), (-0.2, 0.4), (0.25, 0.26), (-60.0, 60.0),
])
def test_truncnorm_close_to_inversion(lo, hi):
    n = 64
    mu, sg = 0.25, 1.5
    r, out = run_truncnorm([mu] * n, [sg] * n, (lo, hi), [123, 456])
    g = SplitMix((123 << 32) | 456)
    for i in range(n):
        u = (float(g.next() >> 11) + 0.5) * 2.0**-53
        a = 0.0 if lo == -np.inf else 0.5 * math.erfc(-(lo - mu) / sg / math.sqrt(2))
        b = 1.0 if hi == np.inf else 0.5 * math.erfc(-(hi - mu) / sg / math.sqrt(2))
        p = a + u * (b - a)
        want = min(max(inv_cdf(p) * sg + mu, lo), hi)
        assert out[i] == pytest.approx(want, rel=1e-9, abs=1e-12)
        assert lo <= out[i] <= hi
    assert r == [g.s >> 32, g.s & 0xFFFFFFFF]


def test_truncnorm_reading_rules():
    x = np.zeros(1)
    # n <= 0: state items come back split as a 64-bit word; no address is read
    assert db.truncnorm_draws(0, 0, 0, (0, 1), [5, 6], 0) == [5, 6]
    assert db.truncnorm_draws(0, 0, -3, (0, 1), [0, -1], 0) == [0xFFFFFFFF, 0xFFFFFFFF]
    for z in range(3):
        a = [A(x)] * 3
        a[z] = 0
        assert raises(db.truncnorm_draws, a[0], a[1], 1, (0, 1), [0, 0], a[2]) == NULL
    assert "index out of range" in raises(db.truncnorm_draws, A(x), A(x), 1, (0,), [0, 0], A(x))
    assert "index out of range" in raises(db.truncnorm_draws, A(x), A(x), 1, (0, 1), [0], A(x))
    assert "could not convert" in raises(db.truncnorm_draws, A(x), A(x), 1, ("a", 1), [0, 0], A(x))
    # float() and int() conversions: numeric strings, bools and truncated floats are read
    m = np.array([0.0])
    s = np.array([1.0])
    out = np.zeros(1)
    assert db.truncnorm_draws(A(m), A(s), True, ("-0.5", "0.5"), [0.9, "0"], A(out)) == \
        [GAMMA >> 32, GAMMA & 0xFFFFFFFF]
    assert -0.5 <= out[0] <= 0.5


# ---------------------------------------------------------------- epoch_order_i32

def ref_epoch(n, shuffle, state):
    order = list(range(n))
    g = SplitMix(state)
    if shuffle and n >= 2:
        for k in range(n, 1, -1):
            j = g.next() % k
            order[k - 1], order[j] = order[j], order[k - 1]
    return order, g.s


@pytest.mark.parametrize("n,shuffle,state", [(1, 1, 5), (2, 1, 0), (10, 1, 2**64 - 1), (10, 0, 99), (33, -4, 7)])
def test_epoch_order_against_reference(n, shuffle, state):
    out = np.full(n, -7, np.int32)
    st = np.array([state], np.uint64)
    assert db.epoch_order_i32(A(out), n, shuffle, A(st)) == 0
    order, s = ref_epoch(n, shuffle, state)
    assert out.tolist() == order and int(st[0]) == s


def test_epoch_order_checks():
    st = np.zeros(1, np.uint64)
    assert raises(db.epoch_order_i32, A(st), 0, 1, A(st)) == "epoch_order_i32: n must be positive"
    assert raises(db.epoch_order_i32, 0, 1, 1, A(st)) == NULL
    assert raises(db.epoch_order_i32, A(st), 1, 1, 0) == NULL


# ---------------------------------------------------------------- extent products

STATE = np.zeros(1, np.uint64)


@pytest.mark.parametrize("name,args", [
    ("draw_rows_without_replacement_i32", (2**62, 2**62, 0, 0, 1)),
    ("weighted_draw_rows_i32", (1, 2**62, 1, 0, 0, 1)),
    ("weighted_draw_rows_i32", (1, 1, 2**62, 0, 0, 1)),
    ("uniform_init_f32", (1, 2**62, 0.0, 1.0, 0, 0, 0)),
    ("normal_init_f32", (1, 2**62, 0.0, 1.0, 0, 0, 0)),
    ("ocsvm_alpha_init_f32", (1, 2**62, 0.5, 0, 1)),
    ("truncnorm_draws", (1, 1, 2**61, [0.0, 1.0], [0, 0], 1)),
    ("epoch_order_i32", (1, 2**62, 0, A(STATE))),
])
def test_extent_overflow_is_refused(name, args):
    # the buffers at address 1 are never touched: a read or write there would crash
    assert raises(getattr(db, name), *args) == f"{name}: size product overflows int64"


# ---------------------------------------------------------------- arity

@pytest.mark.parametrize("name,arity", [
    ("draw_rows_without_replacement_i32", 5), ("weighted_draw_rows_i32", 6), ("weighted_pick_i32", 6),
    ("uniform_init_f32", 7), ("normal_init_f32", 7), ("ocsvm_alpha_init_f32", 5), ("truncnorm_draws", 6),
    ("epoch_order_i32", 4),
])
def test_arity(name, arity):
    fn = getattr(db, name)
    assert raises(fn, *([0] * (arity - 2))) == \
        "TypeError: <dizu function>() missing 2 required positional arguments"
    assert raises(fn, *([0] * (arity + 1))) == \
        f"TypeError: <dizu function>() takes {arity} positional arguments but {arity + 1} were given"
