"""Kernel SHAP and Permutation SHAP building blocks of deruzo_treetools: the schedule, the
coalitions and synthetic rows, block means, the solve and the Permutation SHAP values, each
against a plain Python re-computation bit for bit; explanations of a linear model; batching
and worker-count invariance; the refusal orders, with nothing written on refusal."""
import math

import numpy as np
import pytest

import agnostic_reference as ref
import deruzo_treetools as tt
from testutil import refusal, results_per_worker_count

SENTINEL = -7.0


def addr(a):
    return a.ctypes.data


class Schedule:
    """The three schedule arrays and the summary of M features and a budget."""

    def __init__(self, M, budget):
        R = M // 2
        self.M = M
        self.offsets = np.full(R + 1, -7, np.int64)
        self.weights = np.full(max(R, 1), SENTINEL)
        self.dist = np.full(max(R, 1), SENTINEL)
        self.summary = np.full(6, -7, np.int64)
        self.n_full = tt.x_trees_kshap_schedule(self.addrs(), addr(self.summary), [M, budget])

    def addrs(self):
        return [addr(self.offsets), addr(self.weights), addr(self.dist)]

    def settings(self, rows, B, first_row=0, seed=11, samples=None, fixed=None):
        s = self.summary
        return [rows, B, self.M, s[1] if fixed is None else fixed, s[0] if samples is None else samples, s[2], s[4],
                s[3], first_row, seed, int(s[5])]

    def coalitions(self, settings):
        rows, _, M, fixed, samples, n_full, n_sizes, U, first_row, seed, bits = settings
        w = np.array([bits], np.int64).view(np.float64)[0]
        return ref.masks(self.offsets.tolist(), self.weights.tolist(), self.dist.tolist(), rows, M, samples, fixed,
                         n_full, U, n_sizes, seed, first_row, float(w))


def synth(sched, x, bg, settings):
    rows, B, M, samples = settings[0], settings[1], settings[2], settings[4]
    out = np.full((rows * samples * B, M), SENTINEL, np.float32)
    assert tt.x_trees_kshap_synth(addr(x), addr(bg), sched.addrs(), addr(out), settings) == rows
    return out


def solve(sched, outputs, fx, base, settings, logit=0):
    rows, M, O = settings[0], settings[2], fx.shape[1]
    phi = np.full((rows, M, O), SENTINEL)
    assert tt.x_trees_kshap_solve(addr(outputs), addr(fx), addr(base), sched.addrs(), addr(phi),
                                  list(settings) + [O, logit]) == rows
    return phi


def bits(a):
    return np.ascontiguousarray(a).view(np.uint64 if a.dtype == np.float64 else np.uint32)


# ---- schedule ----

@pytest.mark.parametrize("M,budget", [(4, 14), (4, 10), (2, 2), (2, 1), (2, 0), (4, 100), (5, 12), (7, 40), (7, 200),
                                      (10, 300), (16, 2048), (16, 64), (31, 5000), (3, 1)])
def test_schedule_equals_float_recomputation(M, budget):
    s = Schedule(M, budget)
    offsets, weights, dist, summary, n_full = ref.schedule(M, budget)
    assert s.n_full == n_full
    assert s.offsets.tolist() == [-7 if v is None else v for v in offsets]
    assert bits(s.weights[:M // 2]).tolist() == bits(np.array([SENTINEL if v is None else v for v in weights])).tolist()
    assert bits(s.dist[:M // 2]).tolist() == bits(np.array([SENTINEL if v is None else v for v in dist])).tolist()
    assert s.summary[:5].tolist() == summary[:5]
    assert s.summary[5:].view(np.float64)[0] == summary[5]


@pytest.mark.parametrize("M,budget,offsets,summary,weights,dist", [
    (4, 14, [0, 8, 14], [14, 14, 2, 1, 0, 0.0], [1 / 11, 1 / 22], None),
    (4, 10, None, [10, 0, 0, 1, 2, 0.1], None, [4 / 7, 1.0]),
    (2, 2, [0, 2], [2, 2, 1, 0, 0, 0.0], [0.5], None),
    (2, 1, None, [1, 0, 0, 0, 1, 1.0], None, [1.0]),
    (2, 0, None, [0, 0, 0, 0, 0, 0.0], None, None),
])
def test_schedule_examples(M, budget, offsets, summary, weights, dist):
    s = Schedule(M, budget)
    assert s.n_full == summary[2]
    if offsets:
        assert s.offsets.tolist() == offsets
    assert s.summary[:5].tolist() == summary[:5]
    assert s.summary[5:].view(np.float64)[0] == pytest.approx(summary[5], rel=1e-15)
    if weights:
        assert s.weights.tolist() == pytest.approx(weights, rel=1e-15)
    assert s.dist.tolist() == (pytest.approx(dist, rel=1e-15) if dist else [SENTINEL] * len(s.dist))


# ---- coalitions and synthetic rows ----

def mask_rows(sched, settings):
    """The coalition masks read back through synth: explained row ones, background zeros."""
    rows, B, M = settings[0], settings[1], settings[2]
    out = synth(sched, np.ones((rows, M), np.float32), np.zeros((B, M), np.float32), settings)
    return out.reshape(rows * settings[4], B, M)[:, 0, :].astype(int)


def test_enumerated_listing_m4():
    s = Schedule(4, 14)
    got = [set(np.flatnonzero(z)) for z in mask_rows(s, s.settings(1, 1))]
    assert got == [{0}, {1, 2, 3}, {1}, {0, 2, 3}, {2}, {0, 1, 3}, {3}, {0, 1, 2},
                   {0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}]


@pytest.mark.parametrize("M,budget,seed,first_row", [(7, 40, 11, 0), (9, 77, -5, 123), (16, 301, 2**62, 7),
                                                     (2, 1, 3, 0), (3, 5, 0, 0), (6, 30, 1, 2**63 - 2)])
def test_masks_equal_splitmix_reimplementation(M, budget, seed, first_row):
    s = Schedule(M, budget)
    settings = s.settings(3, 1, first_row=first_row, seed=seed)
    got = mask_rows(s, settings)
    want = s.coalitions(settings)
    assert got.tolist() == [z for z, _ in want]
    fixed, samples = settings[3], settings[4]
    for r in range(3):
        for q in range(0, samples - fixed - 1, 2):
            c = r * samples + fixed + q
            assert (got[c] + got[c + 1]).tolist() == [1] * M  # sampled pairs are complements


def test_synthetic_rows_copy_bits():
    rng = np.random.default_rng(1)
    s = Schedule(6, 30)
    settings = s.settings(2, 3)
    x = rng.standard_normal((2, 6)).astype(np.float32)
    x[0, 1] = -0.0
    x[1, 2] = np.float32(1e-40)
    bg = rng.standard_normal((3, 6)).astype(np.float32)
    out = synth(s, x, bg, settings).reshape(2, settings[4], 3, 6)
    for r, c_rows in enumerate(out):
        for c, per_bg in enumerate(c_rows):
            z, _ = s.coalitions(settings)[r * settings[4] + c]
            for k in range(3):
                want = np.where(np.array(z) == 1, x[r], bg[k])
                assert bits(per_bg[k]).tolist() == bits(want).tolist()


def test_synth_and_solve_split_rows_equal_one_call():
    rng = np.random.default_rng(2)
    M, B, O = 6, 3, 2
    s = Schedule(M, 25)
    x = rng.standard_normal((10, M)).astype(np.float32)
    bg = rng.standard_normal((B, M)).astype(np.float32)
    whole = synth(s, x, bg, s.settings(10, B))
    parts = [synth(s, x[a:b], bg, s.settings(b - a, B, first_row=a)) for a, b in ((0, 5), (5, 10))]
    assert bits(whole).tolist() == bits(np.concatenate(parts)).tolist()
    outputs = rng.standard_normal((len(whole), O)).astype(np.float32)
    fx = rng.standard_normal((10, O)).astype(np.float32)
    base = np.array([0.25, -1.5])
    phi = solve(s, outputs, fx, base, s.settings(10, B))
    half = len(whole) // 2
    split = [solve(s, outputs[:half].copy(), fx[:5].copy(), base, s.settings(5, B)),
             solve(s, outputs[half:].copy(), fx[5:].copy(), base, s.settings(5, B, first_row=5))]
    assert bits(phi).tolist() == bits(np.concatenate(split)).tolist()


@pytest.mark.parametrize("rows,samples", [(0, 14), (2, 0)])
def test_synth_without_coalitions_writes_nothing(rows, samples):
    s = Schedule(4, 14)
    x, out = np.ones((2, 4), np.float32), np.full(8, SENTINEL, np.float32)
    settings = s.settings(rows, 1, samples=samples, fixed=min(samples, 14))
    assert tt.x_trees_kshap_synth(addr(x), addr(x), s.addrs(), addr(out), settings) == rows
    assert out.tolist() == [SENTINEL] * 8


def test_seed_changes_sampled_coalitions():
    s = Schedule(12, 200)
    a = mask_rows(s, s.settings(1, 1, seed=1))
    b = mask_rows(s, s.settings(1, 1, seed=2))
    fixed = int(s.summary[1])
    assert (a[:fixed] == b[:fixed]).all() and not (a[fixed:] == b[fixed:]).all()


# ---- block means ----

def block_data(kind, shape, rng):
    """Values whose running sums are all exact (narrow exponent spans), or are not."""
    g = rng.standard_normal(shape)
    if kind == "wide":
        return (g * 10.0 ** rng.integers(-30, 30, shape)).astype(np.float32)
    if kind.startswith("span"):  # magnitudes 2^0 .. 2^span with full mantissas
        span = int(kind[4:])
        return (np.sign(g) * (1 + rng.random(shape)) * 2.0 ** rng.choice([0, span], shape)).astype(np.float32)
    if kind == "tiny":  # subnormals, zeros of both signs, the smallest normals
        v = (g * 2.0 ** -130).astype(np.float32)
        v.flat[::3] = -0.0
        v.flat[1::5] = np.float32(2.0 ** -126)
        return v
    return g.astype(np.float32)


@pytest.mark.parametrize("kind", ["normal", "wide", "span22", "span23", "span24", "tiny"])
@pytest.mark.parametrize("blocks,nb,width", [(1, 1, 1), (3, 50, 4), (7, 3, 1), (2, 9, 33), (2, 64, 3)])
def test_block_mean_equals_float_loop(kind, blocks, nb, width):
    rng = np.random.default_rng(blocks * 100 + nb)
    src = block_data(kind, (blocks, nb, width), rng)
    dst = np.full((blocks, width), SENTINEL)
    assert tt.x_trees_block_mean(addr(src), addr(dst), [blocks, nb, width]) == blocks
    assert bits(dst).tolist() == bits(ref.block_mean(src, nb)).tolist()


def test_block_mean_non_finite():
    src = np.array([[1.0, np.inf], [2.0, -np.inf], [np.nan, 1.0], [1.0, 2.0]], np.float32).reshape(2, 2, 2)
    dst = np.zeros((2, 2))
    tt.x_trees_block_mean(addr(src), addr(dst), [2, 2, 2])
    assert dst[0, 0] == 1.5 and bits(dst)[0, 1] == bits(dst)[1, 0] == 0x7FF8000000000000 and dst[1, 1] == 1.5


def test_block_mean_edges():
    assert tt.x_trees_block_mean(0, 0, [0, 5, 3]) == 0  # nothing read
    dst = np.full(3, SENTINEL)
    assert tt.x_trees_block_mean(addr(dst), addr(dst), [2, 1, 0]) == 2
    assert dst.tolist() == [SENTINEL] * 3
    assert refusal(tt.x_trees_block_mean, 0, 0, [0, 0, 3]) == "x_trees_block_mean: nb must be >= 1"


# ---- solve ----

@pytest.mark.parametrize("M,budget,B,O,rows,seed", [(4, 14, 2, 1, 2, 1), (6, 25, 3, 2, 3, 5), (9, 60, 2, 3, 2, 9),
                                                     (7, 1000, 1, 1, 2, 3), (5, 7, 4, 2, 3, 4), (2, 1, 2, 1, 2, 0)])
def test_solve_equals_float_loop(M, budget, B, O, rows, seed):
    rng = np.random.default_rng(seed)
    s = Schedule(M, budget)
    settings = s.settings(rows, B, seed=seed)
    n = rows * settings[4] * B
    outputs = rng.standard_normal((n, O)).astype(np.float32)
    fx = rng.standard_normal((rows, O)).astype(np.float32)
    fx[0, 0] = -0.0
    base = rng.standard_normal(O)
    got = solve(s, outputs, fx, base, settings)
    want = ref.kshap_solve(s.coalitions(settings), outputs, fx, base, rows, M, B, O, settings[4])
    assert bits(got).tolist() == bits(want).tolist()


@pytest.mark.parametrize("weight", [math.inf, -math.inf, math.nan, 1e308, 5e-324])
def test_solve_with_extreme_weights_equals_float_loop(weight):
    rng = np.random.default_rng(6)
    s = Schedule(6, 30)
    s.weights[0] = weight
    settings = s.settings(2, 2)
    outputs = rng.standard_normal((2 * settings[4] * 2, 1)).astype(np.float32)
    fx, base = rng.standard_normal((2, 1)).astype(np.float32), np.array([0.5])
    got = solve(s, outputs, fx, base, settings)
    want = ref.kshap_solve(s.coalitions(settings), outputs, fx, base, 2, 6, 2, 1, settings[4])
    assert np.array_equal(np.isnan(got), np.isnan(want))
    assert bits(np.where(np.isnan(got), 0, got)).tolist() == bits(np.where(np.isnan(want), 0, want)).tolist()


def test_solve_logit_link():
    rng = np.random.default_rng(3)
    s = Schedule(6, 30)
    settings = s.settings(2, 3)
    outputs = rng.uniform(0.05, 0.95, (2 * settings[4] * 3, 1)).astype(np.float32)
    fx = np.array([[0.7], [0.2]], np.float32)
    base = np.array([0.1])
    got = solve(s, outputs, fx, base, settings, logit=1)
    want = ref.kshap_solve(s.coalitions(settings), outputs, fx, base, 2, 6, 3, 1, settings[4], logit=True)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-13)
    # M = 1 shows the link alone: phi = logit(f(x)) - base, within an ulp of math.log.
    one = Schedule.__new__(Schedule)
    one.M, one.offsets, one.weights, one.dist = 1, np.zeros(1, np.int64), np.zeros(1), np.zeros(1)
    fx1 = np.array([[0.5, 0.0, 0.9, 1.0, 0.25]], np.float32)
    phi = solve(one, np.zeros(1, np.float32), fx1, np.zeros(5), [1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0], logit=1)[0, 0]
    assert phi[0] == 0.0 and phi[1] == -math.inf and phi[3] == math.inf
    for v, got1 in ((0.9, phi[2]), (0.25, phi[4])):
        q = float(np.float32(v)) / (1.0 - float(np.float32(v)))
        assert abs(got1 - math.log(q)) <= math.ulp(math.log(q))


def test_solve_m1_and_no_samples():
    fx = np.array([[2.5, -1.0], [0.5, 4.0]], np.float32)
    base = np.array([1.0, 2.0])
    one = Schedule.__new__(Schedule)
    one.M, one.offsets, one.weights, one.dist = 1, np.zeros(1, np.int64), np.zeros(1), np.zeros(1)
    phi = solve(one, np.zeros(1, np.float32), fx, base, [2, 3, 1, 0, 0, 0, 0, 0, 0, 1, 0])
    assert phi[:, 0, :].tolist() == [[1.5, -3.0], [-0.5, 2.0]]
    s = Schedule(5, 40)
    phi = solve(s, np.zeros(1, np.float32), fx, base, s.settings(2, 3, samples=0, fixed=0))
    assert bits(phi[:, :4, :]).tolist() == [[[0, 0]] * 4] * 2
    assert phi[:, 4, :].tolist() == [[1.5, -3.0], [-0.5, 2.0]]


def test_solve_singular_direction_gets_zero():
    # M = 3, the first two coalitions {0} and {1, 2}: feature 1 always equals the last one.
    s = Schedule(3, 6)
    settings = s.settings(1, 1, samples=2, fixed=2)
    outputs = np.array([[0.75], [0.5]], np.float32)
    fx, base = np.array([[1.0]], np.float32), np.array([0.25])
    phi = solve(s, outputs, fx, base, settings)[0, :, 0]
    assert bits(phi)[1] == 0
    want = ref.kshap_solve(s.coalitions(settings), outputs, fx, base, 1, 3, 1, 1, 2)[0, :, 0]
    assert bits(phi).tolist() == bits(want).tolist()
    assert phi[0] + phi[1] + phi[2] == pytest.approx(0.75)


# ---- explanations of a linear model ----

def linear_case(M, rows=4, B=5, seed=0):
    rng = np.random.default_rng(seed)
    w = rng.uniform(-2, 2, M)
    x = rng.standard_normal((rows, M)).astype(np.float32)
    bg = rng.standard_normal((B, M)).astype(np.float32)
    model = lambda z: (z.astype(np.float64) @ w + 0.5).astype(np.float32)[:, None]
    want = w * (x.astype(np.float64) - bg.astype(np.float64).mean(axis=0))
    return x, bg, model, want


@pytest.mark.parametrize("M", [2, 3, 5, 8])
def test_kernel_shap_of_linear_model(M):
    x, bg, model, want = linear_case(M)
    s = Schedule(M, 1 << 20)
    assert s.n_full == M // 2  # every coalition enumerated
    settings = s.settings(len(x), len(bg))
    out = model(synth(s, x, bg, settings))
    base = np.array([float(model(bg).astype(np.float64).mean())])
    phi = solve(s, out, model(x), base, settings)[:, :, 0]
    np.testing.assert_allclose(phi, want, rtol=1e-5, atol=1e-5 * np.abs(want).max())


def pshap(x, bg, P, model, O=1, first_row=0, seed=5):
    rows, M = x.shape
    B = len(bg)
    out = np.full((rows * P * (2 * M + 1) * B, M), SENTINEL, np.float32)
    assert tt.x_trees_pshap_synth(addr(x), addr(bg), addr(out), [rows, B, M, P, first_row, seed]) == rows
    y = model(out)
    phi = np.full((rows, M, O), SENTINEL)
    assert tt.x_trees_pshap_values(addr(y), addr(phi), [rows, B, M, P, first_row, seed, O]) == rows
    return out, y, phi


@pytest.mark.parametrize("M,P", [(1, 1), (2, 1), (4, 3), (7, 10)])
def test_permutation_shap_of_linear_model(M, P):
    x, bg, model, want = linear_case(M, seed=M)
    _, _, phi = pshap(x, bg, P, model)
    np.testing.assert_allclose(phi[:, :, 0], want, rtol=1e-5, atol=1e-5 * np.abs(want).max())


# ---- Permutation SHAP ----

# The last case's global rows pass the top of int64 and wrap, as the hash does.
@pytest.mark.parametrize("M,P,B,O,first_row,seed", [(1, 1, 2, 1, 0, 0), (3, 2, 3, 2, 4, -9), (6, 4, 2, 3, 100, 2**63 - 1),
                                                    (5, 2, 2, 1, 2**63 - 2, 3)])
def test_permutation_shap_equals_float_loop(M, P, B, O, first_row, seed):
    rng = np.random.default_rng(M + P)
    rows = 2
    x = rng.standard_normal((rows, M)).astype(np.float32)
    bg = rng.standard_normal((B, M)).astype(np.float32)
    out, y, phi = pshap(x, bg, P, lambda z: rng.standard_normal((len(z), O)).astype(np.float32), O, first_row, seed)
    S = 2 * M + 1
    steps = out.reshape(rows * P, S, B, M)
    for u in range(rows * P):
        perm = ref.pshap_perm(u, M, P, seed, first_row)
        pos = np.argsort(perm)
        for st in range(S):
            on = pos < st if st <= M else pos >= st - M
            want = np.where(on, x[u // P], bg)
            assert bits(steps[u, st]).tolist() == bits(want.astype(np.float32)).tolist()
    assert bits(phi).tolist() == bits(ref.pshap_values(y, rows, B, M, O, P, seed, first_row)).tolist()


def test_permutation_shap_split_rows_and_seed():
    rng = np.random.default_rng(8)
    M, P, B = 5, 3, 2
    x = rng.standard_normal((10, M)).astype(np.float32)
    bg = rng.standard_normal((B, M)).astype(np.float32)
    model = lambda z: np.sin(z.astype(np.float64) @ np.arange(1, M + 1)).astype(np.float32)[:, None]
    out, _, phi = pshap(x, bg, P, model)
    halves = [pshap(x[a:b].copy(), bg, P, model, first_row=a) for a, b in ((0, 5), (5, 10))]
    assert bits(out).tolist() == bits(np.concatenate([h[0] for h in halves])).tolist()
    assert bits(phi).tolist() == bits(np.concatenate([h[2] for h in halves])).tolist()
    other, _, _ = pshap(x, bg, P, model, seed=6)
    assert not np.array_equal(other, out)


def test_permutation_shap_edges():
    x = np.ones((2, 3), np.float32)
    out = np.full(4, SENTINEL, np.float32)
    assert tt.x_trees_pshap_synth(addr(x), addr(x), addr(out), [2, 1, 3, 0, 0, 1]) == 2  # P = 0 writes nothing
    assert tt.x_trees_pshap_synth(0, 0, 0, [0, 1, 3, 2, 0, 1]) == 0
    assert tt.x_trees_pshap_values(0, 0, [0, 1, 3, 2, 0, 1, 1]) == 0
    assert out.tolist() == [SENTINEL] * 4
    # M = 1, P = 1: phi = ((m1 - m0) + (m1 - m2)) / 2 over the step means.
    y = np.array([[1.0], [3.0], [4.0], [8.0], [0.5], [1.5]], np.float32)
    phi = np.zeros(1)
    tt.x_trees_pshap_values(addr(y), addr(phi), [1, 2, 1, 1, 0, 3, 1])
    assert phi[0] == ((6.0 - 2.0) + (6.0 - 1.0)) / 2


# ---- worker counts ----

def test_bits_identical_for_worker_counts(monkeypatch):
    rng = np.random.default_rng(4)
    M, B, O, rows = 10, 8, 2, 24
    s = Schedule(M, 300)
    settings = s.settings(rows, B, seed=3)
    x = rng.standard_normal((rows, M)).astype(np.float32)
    bg = rng.standard_normal((B, M)).astype(np.float32)
    n = rows * settings[4] * B
    outputs = rng.standard_normal((n, O)).astype(np.float32)
    fx = rng.standard_normal((rows, O)).astype(np.float32)
    base = np.array([0.5, -0.5])
    src = rng.standard_normal((64, 50, 40)).astype(np.float32)
    y = rng.standard_normal((rows * 4 * (2 * M + 1) * B, O)).astype(np.float32)

    def run():
        got = [synth(s, x, bg, settings), solve(s, outputs, fx, base, settings)]
        dst = np.zeros((64, 40))
        tt.x_trees_block_mean(addr(src), addr(dst), [64, 50, 40])
        out = np.zeros((rows * 4 * (2 * M + 1) * B, M), np.float32)
        tt.x_trees_pshap_synth(addr(x), addr(bg), addr(out), [rows, B, M, 4, 0, 1])
        phi = np.zeros((rows, M, O))
        tt.x_trees_pshap_values(addr(y), addr(phi), [rows, B, M, 4, 0, 1, O])
        return [bits(a).tobytes() for a in got + [dst, out, phi]]

    first, *others = results_per_worker_count(monkeypatch, run)
    assert all(o == first for o in others)
