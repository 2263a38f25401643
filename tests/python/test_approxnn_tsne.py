import math

import numpy as np
import pytest

import deruzo_approxnn as A
from approxnn_reference import F32, M64, NULL_F32, addr, mix64, refusal
from knn_reference import THREADS, threads  # noqa: F401 (threads: fixture)

CONSTANT = "deruzo TSNE: init='pca' gave a constant first component; pass init='random'"


def fit(x, params, given=None, null_out=None):
    n = x.shape[0]
    y = np.full((n, 2), -3, F32)
    kl = np.full(1, -3, F32)
    addrs = [addr(x), 0 if given is None else addr(given), addr(y), addr(kl)]
    if null_out is not None:
        addrs[null_out] = 0
    assert A.x_ann_tsne_fit(addrs, params) == n
    return y, kl[0]


def blobs(seed, n, d, centres=4, spread=8.0):
    rng = np.random.default_rng(seed)
    means = rng.standard_normal((centres, d)) * spread
    lab = rng.integers(0, centres, n)
    return (means[lab] + rng.standard_normal((n, d))).astype(F32), lab


# ---- references ---------------------------------------------------------------------------

def splitmix_layout(seed, n):
    out = np.empty(2 * n)
    state = seed & M64
    for i in range(2 * n):
        state = (state + 0x9E3779B97F4A7C15) & M64
        u = float(mix64(state) >> 11)
        out[i] = (u * 2.0 ** -53 - 0.5) * 0.0001  # u · 2^-53 is exact, so the fused form rounds once
    return out.astype(F32).reshape(n, 2)


def joint_p(x, perplexity):
    """P in float64: exact k-NN (ties by index), a tight precision search, symmetrised."""
    n = x.shape[0]
    k = min(int(np.float32(3.0) * np.float32(perplexity)) + 1, n - 1)
    d2 = ((x[:, None, :].astype(np.float64) - x[None].astype(np.float64)) ** 2).sum(-1)
    target = math.log(perplexity)
    pc = np.zeros((n, n))
    for i in range(n):
        order = [c for c in np.lexsort((np.arange(n), d2[i])) if c != i][:k]
        d = d2[i, order]
        lo, hi, beta = 0.0, np.inf, 1.0
        for _ in range(200):
            w = np.exp(-beta * d)
            s = w.sum()
            p = w / s
            h = math.log(s) + beta * (p * d).sum()
            if abs(h - target) < 1e-12:
                break
            if h > target:
                lo = beta
                beta = beta * 2 if hi == np.inf else (beta + hi) / 2
            else:
                hi = beta
                beta = (beta + lo) / 2
        pc[i, order] = p
    p = pc + pc.T
    return p / p.sum()


def q_matrix(y):
    y = y.astype(np.float64)
    q = 1.0 / (1.0 + ((y[:, None] - y[None]) ** 2).sum(-1))
    np.fill_diagonal(q, 0.0)
    return q


def kl_ref(p, y):
    q = q_matrix(y)
    qn = q / q.sum()
    mask = p > 0
    return (p[mask] * np.log(np.maximum(p[mask], 2.0 ** -23) / np.maximum(qn[mask], 2.0 ** -23))).sum()


def grad_ref(p, y):
    q = q_matrix(y)
    diff = y.astype(np.float64)[:, None] - y.astype(np.float64)[None]
    return 4 * ((p * q)[:, :, None] * diff).sum(1) - 4 * ((q * q)[:, :, None] * diff).sum(1) / q.sum()


# ---- initial layouts ----------------------------------------------------------------------

@pytest.mark.parametrize("seed", [0, 5, 2**40 + 3])
def test_random_layout_is_splitmix64(seed):
    x, _ = blobs(1, 30, 3)
    y, _ = fit(x, [30, 3, 1, 0, 5.0, 12.0, 0.0, 1, seed & 0xFFFFFFFF, seed >> 32])
    assert np.array_equal(y, splitmix_layout(seed, 30))


def test_projection_layout_scales_by_the_first_column():
    x, _ = blobs(2, 40, 3)
    proj = np.random.default_rng(3).standard_normal((40, 2)).astype(F32) * 3
    y, _ = fit(x, [40, 3, 1, 0, 5.0, 12.0, 0.0, 2], given=proj)
    c = proj[:, 0].astype(np.float64)
    mean = math.fsum(c) / 40
    s = np.float32(math.sqrt(math.fsum((c - mean) * (c - mean)) / 40))
    assert np.array_equal(y, (proj / s) * np.float32(0.0001))
    y0, _ = fit(x, [40, 3, 1, 0, 5.0, 12.0, 0.0, 0], given=proj)
    assert np.array_equal(y0, proj)  # mode 0 starts from the given layout; no step at learning rate 0


# ---- refusals -----------------------------------------------------------------------------

def test_refusals_in_order():
    x, _ = blobs(4, 20, 3)
    given = np.ones((20, 2), F32)
    out = np.full((20, 2), -3, F32)
    kl = np.full(1, -3, F32)

    def call(params, xa=None, ga=None, oa=None, ka=None):
        return refusal(A.x_ann_tsne_fit, [addr(x) if xa is None else xa, addr(given) if ga is None else ga,
                                          addr(out) if oa is None else oa, addr(kl) if ka is None else ka], params)
    ok = [20, 3, 10, 5, 5.0, 12.0, 100.0, 1, 0, 0]
    cases = [
        (dict(params=ok[:6]), "list index out of range"),
        (dict(params=ok[:4] + ["x", 12.0, 1.0]), "must be real number, not str"),
        (dict(params=ok, xa=0), NULL_F32),
        (dict(params=[-2] + ok[1:]), "deruzo: negative float32 copy length"),
        (dict(params=ok[:7] + [0], ga=0), NULL_F32),
        (dict(params=ok[:7] + [3]), "deruzo TSNE: unknown init mode 3"),
        (dict(params=ok[:7] + [2]), CONSTANT),
        (dict(params=[1, 3] + ok[2:]), "TSNE: at least two rows and one feature required"),
        (dict(params=[20, 0] + ok[2:]), "TSNE: at least two rows and one feature required"),
        (dict(params=ok[:4] + [20.0] + ok[5:]), "TSNE: perplexity must be in (0, n_samples)"),
        (dict(params=ok[:4] + [float("nan")] + ok[5:]), "TSNE: perplexity must be in (0, n_samples)"),
        (dict(params=[20, 3, 0, 0] + ok[4:]), "TSNE: need max_iter >= 1 and 0 <= exploration steps <= max_iter"),
        (dict(params=[20, 3, 10, 11] + ok[4:]), "TSNE: need max_iter >= 1 and 0 <= exploration steps <= max_iter"),
        (dict(params=ok, oa=0), NULL_F32),
        (dict(params=ok, ka=0), NULL_F32),
    ]
    for kw, message in cases:
        got = call(**kw)
        assert got == message or (message.startswith("must") and got.endswith(message)), (kw, got)
        assert np.all(out == -3) and np.all(kl == -3)  # a refused output slot leaves the other unwritten too


def test_nan_first_column_is_constant():
    x, _ = blobs(5, 10, 2)
    proj = np.ones((10, 2), F32)
    proj[3, 0] = np.nan
    y, kl = np.zeros((10, 2), F32), np.zeros(1, F32)
    assert refusal(A.x_ann_tsne_fit, [addr(x), addr(proj), addr(y), addr(kl)],
                   [10, 2, 1, 0, 3.0, 12.0, 1.0, 2]) == CONSTANT


def test_joint_probabilities_past_int32_offsets_are_refused_before_any_work():
    x = np.zeros((50_000, 1), F32)
    y, kl = np.zeros((50_000, 2), F32), np.zeros(1, F32)
    msg = refusal(A.x_ann_tsne_fit, [addr(x), 0, addr(y), addr(kl)], [50_000, 1, 1, 0, 20000.0, 12.0, 1.0, 1])
    assert msg == ("TSNE: the joint probabilities would hold 2499950000 entries, past the int32 offsets; "
                   "lower the perplexity")


# ---- the fit ------------------------------------------------------------------------------

@pytest.mark.parametrize("n,perplexity", [(60, 5.0), (45, 30.0), (2, 1.0)])
def test_divergence_of_the_start_equals_float64(n, perplexity):
    x, _ = blobs(6, n, 4, spread=2.0)
    start = np.random.default_rng(7).standard_normal((n, 2)).astype(F32)
    y, kl = fit(x, [n, 4, 1, 0, perplexity, 12.0, 0.0, 0], given=start)
    assert np.array_equal(y, start)
    ref = kl_ref(joint_p(x, perplexity), start)
    assert abs(kl - ref) <= 1e-4 * (1 + abs(ref))


@pytest.mark.parametrize("exploration,factor", [(0, 12.0), (1, 4.0)])
def test_one_step_moves_by_the_gradient(exploration, factor):
    n = 50
    x, _ = blobs(8, n, 5, spread=2.0)
    start = np.random.default_rng(9).standard_normal((n, 2)).astype(F32)
    y, _ = fit(x, [n, 5, 1, exploration, 8.0, factor, 1.0, 0], given=start)
    p = joint_p(x, 8.0)
    # Exaggeration scales the attraction only.
    g = grad_ref(p * (factor if exploration else 1.0), start)
    step = y.astype(np.float64) - start.astype(np.float64)
    assert np.all(np.abs(step + 0.8 * g) <= 1e-4 * (1 + np.abs(0.8 * g)))


def test_fit_keeps_separated_blobs_apart():
    x, lab = blobs(10, 300, 10)
    y, kl = fit(x, [300, 10, 300, 100, 20.0, 12.0, 100.0, 1, 3, 0])
    d = ((y[:, None].astype(np.float64) - y[None]) ** 2).sum(-1)
    np.fill_diagonal(d, np.inf)
    assert np.mean(lab[d.argmin(1)] == lab) >= 0.95
    assert np.isfinite(kl) and kl > 0


def test_bits_do_not_depend_on_worker_count(threads):
    x, _ = blobs(11, 700, 8)
    seen = []
    for t in THREADS:
        threads(t)
        y, kl = fit(x, [700, 8, 12, 5, 15.0, 12.0, 150.0, 1, 1, 0])
        seen.append(y.tobytes() + np.float32(kl).tobytes())
    assert seen[0] == seen[1] == seen[2]
