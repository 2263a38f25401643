"""Entry 8 (Bayesian Gaussian mixture) and entry 9 (mixture prediction) of the clustering
module against float64 references, their refusals and their worker-count independence."""
import numpy as np
import pytest

from bgmm_ref import bgmm_call, bgmm_ref, one_hot_rows, predict_ref, rand_resp
from clustering_ref import SplitMix64, call, outputs_for_worker_counts

ILL = ("Fitting the mixture model failed because some components have ill-defined empirical covariance (for "
       "instance caused by singleton or collapsed samples). Try to decrease the number of components, increase "
       "reg_covar, or scale the input data.")


def refusal(f, *a, **kw):
    with pytest.raises(Exception) as e:
        f(*a, **kw)
    return str(e.value)


def blobs(n_per, d, k, seed=0, spread=12.0):
    rng = np.random.default_rng(seed)
    centres = spread * np.eye(max(k, d))[:k, :d] * (1 + np.arange(k))[:, None]
    scales = rng.uniform(0.5, 1.5, (k, d))
    return np.concatenate([rng.normal(centres[j], scales[j], (n_per + 5 * j, d)) for j in range(k)]).astype(np.float32)


def close(got, ref, tol=1e-4):
    got, ref = np.asarray(got, np.float64), np.asarray(ref, np.float64)
    assert got.shape == ref.shape
    err = np.abs(got - ref) / (1 + np.abs(ref))
    assert err.max() <= tol, (err.max(), got, ref)


X3 = blobs(40, 2, 3, seed=3)


@pytest.mark.parametrize("cov_type", [0, 1, 2, 3])
@pytest.mark.parametrize("stick,plain", [(0, 0), (1, 0), (0, 1)])
def test_fit_matches_float64_em(cov_type, stick, plain):
    x, k, iters, seed = X3, 3, 12, 11
    f, (labels,), s = bgmm_call(x, k, cov_type=cov_type, stick=stick, plain=plain, max_iter=iters, tol=0.0, seed=seed)
    w, means, cov, bound = bgmm_ref(x, k, cov_type, stick, plain, iters, one_hot_rows(len(x), k, seed))
    close(f[0], w)
    close(f[1], means.ravel())
    close(f[2], cov.ravel())
    close([s[0]], [bound])
    assert s[1:3] == [iters, 0.0]
    assert len(f) == 16 and len(labels) == len(x)
    assert (len(f[5]) == 0) == bool(plain)
    d = x.shape[1]
    shaped = {0: k * d * d, 1: d * d, 2: k * d, 3: k}[cov_type]
    assert len(f[13]) == len(f[14]) == shaped and len(f[15]) == shaped // (k if cov_type != 1 else 1)
    # Entry 9 with the fitted model gives the fit's labels.
    y = np.concatenate([np.array(f[1]), np.array(f[3]), np.array(f[8])])
    assert list(call(9, x, y, [len(x), d, k])[1][0]) == list(labels)


def sorted_model(f, k, d):
    order = np.lexsort(np.array(f[1]).reshape(k, d).T[::-1])
    return np.array(f[0])[order], np.array(f[1]).reshape(k, d)[order]


@pytest.mark.parametrize("init", [0, 2])
def test_every_start_reaches_the_same_optimum(init):
    x, k, d = X3, 3, 2
    ref = bgmm_call(x, k, init=3, stick=0, tol=1e-8, max_iter=300)
    got = bgmm_call(x, k, init=init, stick=0, tol=1e-8, max_iter=300)
    for a, b in zip(sorted_model(got[0], k, d), sorted_model(ref[0], k, d)):
        close(a, b, 1e-3)
    close([got[2][0]], [ref[2][0]], 1e-5)
    assert got[2][2] == 1.0


@pytest.mark.parametrize("plain", [0, 1])
def test_random_start_matches_float64_em(plain):
    # Random responsibilities start every component near the data mean; the first restart
    # draws from the seed, the second from seed + n·K steps.
    x, k, iters, seed = X3, 3, 15, 5
    n = len(x)
    f, _, s = bgmm_call(x, k, init=1, plain=plain, max_iter=iters, tol=0.0, seed=seed, stick=0)
    w, means, cov, bound = bgmm_ref(x, k, 0, 0, plain, iters, rand_resp(n, k, seed))
    close(f[0], w)
    close(f[1], means.ravel())
    close([s[0]], [bound])
    if plain:
        close(f[0], [1 / 3] * 3, 0.05)  # maximum likelihood splits the three blobs


def warm_inputs(f, k, d):
    """y of a warm start from the lists of a fit."""
    return np.concatenate([np.array(f[11]), np.array(f[4]), np.array(f[5]), np.array(f[6]), np.array(f[1]),
                           np.array(f[7]), np.array(f[2]), np.array(f[3])])


def test_warm_start_converges_to_the_fit():
    x, k, d = X3, 3, 2
    full = bgmm_call(x, k, tol=1e-8, max_iter=500)
    part = bgmm_call(x, k, tol=0.0, max_iter=5)
    warm = bgmm_call(x, k, tol=1e-8, max_iter=500, y=warm_inputs(part[0], k, d), previous=part[2][0], n_init=0)
    for i in (0, 1, 2):
        close(warm[0][i], full[0][i], 1e-4)
    close([warm[2][0]], [full[2][0]], 1e-6)
    assert warm[2][2] == 1.0


@pytest.mark.parametrize("form", [1, 2, 3, 4])
def test_given_initial_values_apply(form):
    x, k, d = X3, 3, 2
    weights = np.array([0.2, 0.3, 0.5])
    means = np.array([[1.0, 2.0], [-3.0, 0.5], [4.0, -1.0]])
    full = np.array([[[2.0, 0.5], [0.5, 1.0]], [[1.0, -0.2], [-0.2, 3.0]], [[0.5, 0.0], [0.0, 0.25]]])
    given, prec = {1: (full, full), 2: (full[0], np.stack([full[0]] * k)),
                   3: (np.array([[2.0, 1.0], [0.5, 4.0], [1.0, 1.0]]), None),
                   4: (np.array([2.0, 0.5, 1.5]), None)}[form]
    if form == 3:
        prec = np.stack([np.diag(v) for v in given])
    if form == 4:
        prec = np.stack([np.eye(d) * v for v in given])
    y = np.concatenate([weights, means.ravel(), np.asarray(given).ravel()])
    f, _, s = bgmm_call(x, k, stick=0, max_iter=0, y=y, extra=[1, 1, form])
    close(f[0], weights / weights.sum(), 1e-6)
    close(f[1], means.ravel(), 1e-6)
    close(f[2], np.linalg.inv(prec).ravel(), 1e-5)
    u = np.array(f[3]).reshape(k, d, d)
    close(np.einsum("kij,klj->kil", u, u).ravel(), prec.ravel(), 1e-5)
    assert s[:3] == [0.0, 0.0, 0.0]


def test_resolved_priors():
    f, _, s = bgmm_call(X3, 4, max_iter=2, priors=(-1.0, float("nan"), -1.0))
    assert s[3:] == [0.25, 1.0, 2.0]


@pytest.mark.parametrize("m0", [1.0, 1e-40])  # a subnormal prior is echoed, not flushed
def test_given_priors_are_used_as_given(m0):
    # Given mean prior and spherical covariance prior form 3.
    n, d = X3.shape
    y = np.array([m0, -1.0, 0.5], np.float32)
    r = call(8, X3, y, [n, d, 2, 1, 2, 1, 3, 7, 1, 3], [1.0, 1.0, 3.5, 1e-6, 1e-3])
    assert np.array_equal(np.array(r[0][9], np.float32).view(np.uint32), y[:2].view(np.uint32))
    assert list(r[0][10]) == [0.5, 0, 0, 0.5]
    assert r[2][3:] == [1.0, 1.0, 3.5]


def fit_ints(n=120, d=2, k=3):
    return [n, d, k, 1, 10, 1, 3, 7, 0, 0]


FLOATS = [-1.0, -1.0, -1.0, 1e-6, 1e-3]


@pytest.mark.parametrize("x_len,y_len,ints,floats,message", [
    (240, 0, fit_ints()[:9], FLOATS, "x_cluster entry 8: ints must hold at least 10 values, got 9"),
    (240, 0, fit_ints(), FLOATS[:4], "x_cluster entry 8: floats must hold at least 5 values, got 4"),
    (240, 0, fit_ints(-1), FLOATS, "x_cluster entry 8: sizes must be non-negative, got n=-1, d=2, k=3"),
    (240, 0, fit_ints() + [0, 0, 0, 0, 0, 7], FLOATS, "x_cluster entry 8: initial precisions form must be 0 to 4, got 7"),
    (240, 0, fit_ints(d=2 ** 32, k=2 ** 31), FLOATS, "x_cluster entry 8: size product overflows int64"),
    (239, 0, fit_ints(), FLOATS, "x_cluster entry 8: x holds 239 values, 240 needed"),
    (240, 5, fit_ints()[:8] + [1, 1], FLOATS, "x_cluster entry 8: y holds 5 values, 6 needed"),
    (240, 0, fit_ints() + [0, 1], FLOATS, "x_cluster entry 8: floats must hold at least 6 values, got 5"),
    (240, 0, fit_ints(d=3, n=80), [-1, -1, 2.0, 1e-6, 1e-3],
     "The parameter 'degrees_of_freedom_prior' should be greater than 2, but got 2.0."),
    (240, 0, fit_ints(n=3, d=2, k=5), [-1, -1, 1.0, 1e-6, 1e-3],
     "The parameter 'degrees_of_freedom_prior' should be greater than 1, but got 1.0."),
    (240, 0, fit_ints(n=3, d=2, k=5), FLOATS, "Expected n_samples >= n_components but got n_components = 5, n_samples = 3"),
    (240, 0, fit_ints(k=0), FLOATS, "Expected n_samples >= n_components but got n_components = 0, n_samples = 120"),
    (240, 0, fit_ints()[:5] + [0] + fit_ints()[6:], FLOATS, "x_cluster entry 8: n_init must be >= 1 without a warm state, got 0"),
    # The order: contract row, degrees of freedom, size, n_init.
    (240, 0, fit_ints(d=3, n=80) + [0, 0, 0, 0, 0, 5], [-1, -1, 2.0, 1e-6, 1e-3],
     "x_cluster entry 8: initial precisions form must be 0 to 4, got 5"),
    (240, 0, fit_ints(n=3, k=5)[:5] + [0] + fit_ints()[6:], FLOATS,
     "Expected n_samples >= n_components but got n_components = 5, n_samples = 3"),
    (2, 0, [2], [], "x_cluster entry 9: ints must hold at least 3 values, got 1"),
    (2, 5, [1, 2, 2], [], "x_cluster entry 9: y holds 5 values, 14 needed"),
    (1, 14, [1, 2, 2], [], "x_cluster entry 9: x holds 1 values, 2 needed"),
])
def test_refusals(x_len, y_len, ints, floats, message):
    x = np.zeros(max(x_len, 1), np.float32)
    y = np.zeros(max(y_len, 1), np.float32)
    got = refusal(lambda: __import__("deruzo_clustering").x_cluster_call(
        8 if len(floats) else 9, x.ctypes.data, x_len, y.ctypes.data, y_len, ints, floats))
    assert got == message


@pytest.mark.parametrize("code", [-1, 4, 2 ** 62, -2 ** 62, -2 ** 63, 2 ** 63 - 1])
def test_any_other_covariance_code_is_spherical(code):
    # Every code outside 0..3 takes the spherical updates (with the full prior of the data).
    got, want = (bgmm_call(X3, 3, cov_type=c, max_iter=3) for c in (code, 5))
    assert [bytes(a) for a in got[0]] == [bytes(a) for a in want[0]] and got[2] == want[2]


def test_degrees_of_freedom_passes_above_d_minus_one():
    x = blobs(30, 3, 2, seed=5)
    assert bgmm_call(x, 2, max_iter=3, priors=(-1.0, -1.0, 2.5))[2][5] == 2.5


@pytest.mark.parametrize("plain", [0, 1])
def test_collapsed_component_is_ill_defined(plain):
    x = np.zeros((6, 1), np.float32)
    assert refusal(bgmm_call, x, 2, reg=0.0, plain=plain, max_iter=5) == ILL


def test_predict_matches_float64():
    rng = np.random.default_rng(2)
    n, d, k = 203, 5, 4
    x = rng.normal(0, 2, (n, d)).astype(np.float32)
    means = rng.normal(0, 2, (k, d)).astype(np.float32)
    factors = rng.normal(0, 0.5, (k, d, d)).astype(np.float32)
    for j in range(k):
        factors[j][np.diag_indices(d)] = np.abs(factors[j][np.diag_indices(d)]) + 0.5
    consts = rng.normal(0, 1, k).astype(np.float32)
    y = np.concatenate([means.ravel(), factors.ravel(), consts])
    (lr, lse, pr), (labels,), (score,) = call(9, x, y, [n, d, k, 3])
    rlr, rlse, rlab, rpr = predict_ref(x, means.astype(np.float64), factors.astype(np.float64), consts)
    close(lr, rlr.ravel(), 1e-5)
    close(lse, rlse, 1e-5)
    close(pr, rpr.ravel(), 1e-5)
    assert abs(score - rlse.sum()) <= 1e-5 * (1 + abs(rlse.sum()))
    top = np.sort(rlr, 1)
    clear = top[:, -1] - top[:, -2] > 1e-4
    assert (np.array(labels)[clear] == rlab[clear]).all()


def test_predict_shapes_and_edges():
    x = np.array([[0.0, 0.0], [1.0, 1.0]], np.float32)
    r = call(9, x, np.zeros(0, np.float32) if False else None, [2, 2, 0])
    assert len(r[0]) == 2 and len(r[1]) == 1 and r[2] == []
    assert list(r[1][0]) == [0, 0] and list(r[0][1]) == [-np.inf, -np.inf]
    # Two components of equal log-responsibility: the lower index wins.
    y = np.concatenate([np.zeros(4), np.tile(np.eye(2).ravel(), 2), [0.0, 0.0]]).astype(np.float32)
    assert list(call(9, x, y, [2, 2, 2])[1][0]) == [0, 0]


def test_worker_counts_give_the_same_bits():
    child = """
import hashlib, numpy as np
from test_clustering_bgmm import blobs
from bgmm_ref import bgmm_call
# Sizes past the parallel thresholds of the row operations and of the step items.
for ct, init, n_per, d, k in ((0, 1, 5000, 8, 4), (1, 2, 1000, 8, 8), (3, 0, 1000, 8, 8), (0, 3, 300, 20, 10)):
    x = blobs(n_per, d, k, seed=9)
    f, i, s = bgmm_call(x, k, cov_type=ct, init=init, max_iter=4, tol=0.0)
    h = hashlib.sha256()
    for a in list(f) + list(i):
        h.update(bytes(a))
    print(h.hexdigest(), s)
"""
    outs = outputs_for_worker_counts(child)
    assert outs[0] == outs[1] == outs[2]


def test_kmeans_start_writes_trace(tmp_path, monkeypatch):
    path = tmp_path / "trace.tsv"
    monkeypatch.setenv("DERUZO_IDENTITY_TRACE", str(path))
    bgmm_call(X3, 3, init=0, max_iter=2)
    monkeypatch.delenv("DERUZO_IDENTITY_TRACE")
    runs = [line for line in path.read_text().splitlines() if line.startswith("# kmeans ")]
    # One k-means run, seeded by the first draw shifted right by one bit.
    assert len(runs) == 1 and f" seed={SplitMix64(7).next() >> 1} " in runs[0]
