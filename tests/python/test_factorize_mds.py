"""deruzo_factorize: metric and non-metric multidimensional scaling (SMACOF)."""
import math

import numpy as np
import pytest

import deruzo_factorize as fz
from knn_reference import THREADS, threads  # noqa: F401  (fixture)
from test_factorize_mds_disp import disp_ref
from testutil import addr as A, refusal as raises

F32 = np.float32
SHAPE = "x_decomp: mds shape out of range"


def problem(n, k=2, starts=1, seed=0):
    rng = np.random.default_rng(seed)
    pts = rng.standard_normal((n, 3))
    d = np.sqrt(((pts[:, None] - pts[None]) ** 2).sum(-1)).astype(F32)
    x0 = rng.standard_normal((n * starts, k)).astype(F32)
    return d, x0


def mds(d, x0, k, max_iter, metric=1, normalized=0, eps=float("nan")):
    n = len(d)
    out = np.full((n, k), 7, F32)
    stress, n_iter = fz.x_decomp_mds_fit(A(d), A(x0), A(out), [n, k, len(x0) // n, max_iter, metric, normalized], [eps])
    return out, stress, n_iter


def pdist(x):
    x = np.asarray(x, np.float64)
    return np.sqrt(np.maximum(((x[:, None] - x[None]) ** 2).sum(-1), 0))


def smacof_ref(d, x, iters, metric):
    """Float64 SMACOF in the same steps."""
    n = len(d)
    x = x.astype(np.float64)
    dist = pdist(x)
    for it in range(1, iters + 1):
        if metric:
            dhat = d.astype(np.float64)
        else:
            dhat = np.triu(d, 1).astype(np.float64) if it == 1 else disp_ref(d, dist)
            dhat = dhat * np.sqrt(n * (n - 1) / 2 / (dhat ** 2).sum())
            dhat = dhat + dhat.T
        ratio = dhat / np.where(dist > 0, dist, 1e-5)
        b = -ratio
        b[np.diag_indices(n)] += ratio.sum(1)
        x = b @ x / n
        dist = pdist(x)
    return x, 0.5 * ((dist - dhat) ** 2).sum()


@pytest.mark.parametrize("metric", [1, 0])
def test_twenty_iterations_match_numpy_smacof(metric):
    d, x0 = problem(30, seed=metric)
    out, stress, n_iter = mds(d, x0, 2, 20, metric)
    ref, ref_stress = smacof_ref(d, x0, 20, metric)
    assert n_iter == 20
    np.testing.assert_allclose(out, ref, rtol=2e-3, atol=2e-3 * np.abs(ref).max())
    assert stress == pytest.approx(ref_stress, rel=2e-3)
    if metric:     # the stress recomputed from the returned configuration
        assert stress == pytest.approx(0.5 * ((pdist(out) - d) ** 2).sum(), rel=1e-4)


def test_normalized_stress_and_stop_rule():
    d, x0 = problem(25, seed=4)
    out, raw, n_iter = mds(d, x0, 2, 300, eps=1e-4)
    assert 2 <= n_iter < 300
    out2, norm, n_iter2 = mds(d, x0, 2, 300, normalized=1, eps=1e-4)
    np.testing.assert_array_equal(out, out2)
    assert n_iter2 == n_iter
    assert norm == pytest.approx(math.sqrt(raw / (0.5 * (pdist(out) ** 2).sum())), rel=1e-4)


def test_best_start_rule(threads):
    d, x0 = problem(20, starts=4, seed=6)
    x0[3 * 20:] = x0[20:40]                      # starts 1 and 3 tie: the earlier one wins
    singles = [mds(d, x0[s * 20:(s + 1) * 20], 2, 15) for s in range(4)]
    best = min(range(4), key=lambda s: (singles[s][1], s))
    runs = []
    for t in THREADS:
        threads(t)
        out, stress, n_iter = mds(d, x0, 2, 15)
        runs.append(out.view(np.uint32).copy())
        assert stress == singles[best][1] and n_iter == 15
    assert all((r == runs[0]).all() for r in runs)
    np.testing.assert_array_equal(out, singles[best][0])
    out, stress, n_iter = mds(d, x0, 2, 0, normalized=1)  # no iteration: start 0 unchanged
    np.testing.assert_array_equal(out, x0[:20])
    assert (stress, n_iter) == (0.0, 0)


def test_nan_stress_of_the_first_start_is_kept():
    d, x0 = problem(6, starts=3, seed=2)
    d[2, 2] = np.nan                             # every start ends with a NaN stress
    out, stress, _ = mds(d, x0, 2, 5)
    assert math.isnan(stress)
    np.testing.assert_array_equal(out, mds(d, x0[:6], 2, 5)[0])
    assert not np.array_equal(out, mds(d, x0[6:12], 2, 5)[0])


def test_refusals_leave_out_untouched():
    d, x0 = problem(5)
    out = np.full((5, 2), 7, F32)
    for params in ([0, 2, 1, 5, 1, 0], [5, 2, 0, 5, 1, 0], [46341, 1, 1, 5, 1, 0], [1000, 2**21, 2, 5, 1, 0], [1, 2**30, 2, 5, 1, 0]):
        assert raises(fz.x_decomp_mds_fit, A(d), A(x0), A(out), params, [0.0]) == SHAPE
    assert raises(fz.x_decomp_mds_fit, A(d), 0, A(out), [5, 2, 1, 5, 1, 0], [0.0]) == \
        "x_decomp: null float32 buffer address"
    d[1, 3] = np.nan
    assert raises(fz.x_decomp_mds_fit, A(d), A(x0), A(out), [5, 2, 1, 5, 0, 0], [0.0]) == \
        "x_decomp: a NaN has no order (refused)"
    assert (out == 7).all()
    assert fz.x_decomp_mds_fit(A(d), A(x0), A(out), [5, 0, 1, 5, 1, 0], [0.0])[1] == 5
