"""deruzo_gmix and deruzo_gmixpred: the full-covariance Gaussian mixture fit, scoring,
BIC/AIC and sampling, against float64 numpy references."""
import numpy as np
import pytest

import deruzo_gmix as gm
import deruzo_gmixpred as gp
from gmix_reference import (F, Model, blobs, e_step, em, fit, m_step, philox, precision_chol, random_start,
                            score_all, uniform)
from test_gausspred import serial_blas  # noqa: F401 (autouse fixture)
from testutil import assert_arity_messages, refusal, results_per_worker_count

MODULES = [gm, gp]
SCORING = ["gmm_score_samples", "gmm_predict_proba", "gmm_predict", "gmm_score_bic_aic"]
COLLAPSE = ("GaussianMixture: fitting the mixture model failed because some components have ill-defined empirical "
            "covariance (for instance caused by singleton or collapsed samples). Try to decrease the number of "
            "components, increase reg_covar, or scale the input data. FAILED AT {}, COMPONENT {}, LAPACK info={}. "
            "reg_covar was {}. THE COMPONENT IS NOT RESET AND THE FIT IS NOT CONTINUED (DEVIATION 1723)")


def close(a, ref, rel):
    a, ref = np.asarray(a, np.float64), np.asarray(ref, np.float64)
    assert np.all(np.abs(a - ref) <= rel * (1 + np.abs(ref))), np.abs(a - ref).max()


@pytest.fixture(scope="module")
def fitted():
    x, _ = blobs(300, 3, 3, seed=4)
    m, _ = fit(gm, x, 3, tol=1e-4)
    return m, x


# ---- module layout and probes ------------------------------------------------------------

@pytest.mark.parametrize("mod, names, absent", [
    (gm, ["mixture_host_numeric_mode", "mixture_host_vendor", "mixture_host_column", "mixture_host_sabotage"],
     "mixture_infer_host_numeric_mode"),
    (gp, ["mixture_infer_host_numeric_mode", "mixture_infer_host_vendor", "mixture_infer_host_column",
          "mixture_infer_host_sabotage"], "gmm_fit"),
])
def test_probes(mod, names, absent):
    probes = names + ["mixture_vendor", "mixture_numeric_mode"]
    assert [getattr(mod, p)() for p in probes] == [1, "cpu", "cpu", False, "cpu", 1]
    for p in probes:
        assert_arity_messages(getattr(mod, p), 0)
    assert not hasattr(mod, absent) and not hasattr(gp, "mixture_host_numeric_mode")
    for name in SCORING:
        assert_arity_messages(getattr(mod, name), 2)
    assert_arity_messages(mod.gmm_sample, 3)
    if mod is gm:
        assert_arity_messages(gm.gmm_fit, 2)


# ---- gmm_fit refusals ---------------------------------------------------------------------

def fit_args(x, m, **over):
    p = dict(n=x.shape[0], d=x.shape[1], k=m.k, cov="full", tol=1e-3, reg=1e-6, max_iter=100, init="kmeans", seed=0)
    p.update(over)
    params = [p[key] for key in ("n", "d", "k", "cov", "tol", "reg", "max_iter", "init", "seed")]
    return m.fit_addrs(x), params


NOT4_COV = "is not one of scikit-learn's four ('full', 'tied', 'diag', 'spherical'). Only 'full' is implemented here"
NOT4_INIT = ("is not one of scikit-learn's four ('kmeans', 'k-means++', 'random', 'random_from_data'). 'kmeans' "
             "and 'random' are implemented here")
FIT_REFUSALS = [
    ("addrs6", lambda a, p: (a[:6], p), "gmm_fit: addrs must contain 7 addresses (x, weights_out, means_out, "
     "covariances_out, precisions_chol_out, log_det_chol_out, scalars_out), got 6"),
    ("params10", lambda a, p: (a, p + [0]), "gmm_fit: params must contain 9 values (n, d, n_components, "
     "covariance_type, tol, reg_covar, max_iter, init_params, random_state), got 10"),
    ("null_means", lambda a, p: (a[:2] + [0] + a[3:], p), "deruzo: null float32 buffer address"),
    ("null_scalars", lambda a, p: (a[:6] + [0], p), "deruzo: null float64 buffer address"),
    ("bad_int", lambda a, p: (a, ["x"] + p[1:]), "invalid literal for int() with base 10: 'x'"),
    ("diag", lambda a, p: (a, p[:3] + ["diag"] + p[4:]), "GaussianMixture: covariance_type='diag' is NOT "
     "IMPLEMENTED. Only 'full' is implemented here; mixture/NOT_IMPLEMENTED.tsv carries it"),
    ("FULL", lambda a, p: (a, p[:3] + ["FULL"] + p[4:]), "GaussianMixture: covariance_type='FULL' " + NOT4_COV),
    ("kmeans++", lambda a, p: (a, p[:7] + ["k-means++", 0]), "GaussianMixture: init_params='k-means++' is NOT "
     "IMPLEMENTED. 'kmeans' and 'random' are implemented here; mixture/NOT_IMPLEMENTED.tsv carries it"),
    ("init_other", lambda a, p: (a, p[:7] + [None, 0]), "GaussianMixture: init_params='None' " + NOT4_INIT),
    ("null_x_after_names", lambda a, p: ([0] + a[1:], p), "deruzo: null float32 buffer address"),
    ("negative_n", lambda a, p: (a, [-1] + p[1:]), "GaussianMixture: X must have at least one row, got -1"),
    ("no_columns", lambda a, p: (a, p[:1] + [0] + p[2:]), "GaussianMixture: X must have at least one column, got 0"),
    ("k0", lambda a, p: (a, p[:2] + [0] + p[3:]), "GaussianMixture: n_components must be at least 1, got 0"),
    ("k_gt_n", lambda a, p: (a, p[:2] + [13] + p[3:]), "GaussianMixture: n_components=13 exceeds n_samples=12. "
     "Every component would need at least one point to have a covariance at all, so the fit is guaranteed to "
     "collapse (DEVIATION 1723)"),
    ("max_iter", lambda a, p: (a, p[:6] + [-1] + p[7:]), "GaussianMixture: max_iter must be at least 0, got -1"),
    ("tol_nan", lambda a, p: (a, p[:4] + [float("nan")] + p[5:]), "GaussianMixture: tol is NaN; refused by name"),
    ("tol_neg", lambda a, p: (a, p[:4] + [-1.0] + p[5:]),
     "GaussianMixture: tol must be non-negative, got 0xbf800000"),
    ("reg_nan", lambda a, p: (a, p[:5] + [float("nan")] + p[6:]),
     "GaussianMixture: reg_covar is NaN; refused by name"),
    ("reg_neg", lambda a, p: (a, p[:5] + [-2.0] + p[6:]),
     "GaussianMixture: reg_covar must be non-negative, got 0xc0000000"),
    ("reg_inf", lambda a, p: (a, p[:5] + [float("inf")] + p[6:]), "GaussianMixture: reg_covar is +inf; refused by name"),
    ("tol_inf", lambda a, p: (a, p[:4] + [1e300] + p[5:]), "GaussianMixture: tol is +inf; refused by name"),
    ("size_overflow", lambda a, p: (a, [2 ** 62, 4] + p[2:]), "gmm_fit: size product overflows int64"),
    ("kdd_overflow", lambda a, p: (a, [1, 2 ** 31, 2 ** 3] + p[3:]), "gmm_fit: size product overflows int64"),
    ("rows_past_bytes", lambda a, p: (a, [2 ** 61 + 1] + p[1:]), "gmm_fit: size product overflows int64"),
    ("reg_past_float32", lambda a, p: (a, p[:5] + [1e39] + p[6:]), "GaussianMixture: reg_covar is +inf; refused by name"),
]


@pytest.mark.parametrize("mutate, message", [c[1:] for c in FIT_REFUSALS], ids=[c[0] for c in FIT_REFUSALS])
def test_fit_refusals(mutate, message):
    x = blobs(12, 2, 2)[0]
    m = Model(2, 2, fill=-3.0)
    before = m.snapshot()
    a, p = fit_args(x, m)
    assert refusal(gm.gmm_fit, *mutate(a, p)) == message
    assert m.snapshot() == before


@pytest.mark.parametrize("bad, message", [
    (float("nan"), "GaussianMixture: X contains NaN at row 2 column 1; refused by name before any upload "
                   "(DEVIATION 1738)"),
    (float("-inf"), "GaussianMixture: X contains an infinity at row 2 column 1 (0xff800000); refused by name before "
                    "any upload (DEVIATION 1738)"),
])
def test_fit_refuses_non_finite_data(bad, message):
    x = blobs(6, 3, 2)[0]
    x.reshape(-1)[7] = bad
    m = Model(2, 3, fill=-3.0)
    assert refusal(gm.gmm_fit, *fit_args(x, m)) == message
    assert np.all(m.weights == -3.0)


def test_kmeans_start_refusals_pass_unchanged():
    x = np.full((2, 1), 3e38, F)
    assert refusal(gm.gmm_fit, *fit_args(x, Model(1, 1), k=1)) == (
        "kmeans: feature 0 has a non-finite value or a column magnitude past float32 range; refused by name")


@pytest.mark.parametrize("init, records", [("kmeans", True), ("random", False)])
def test_only_the_kmeans_start_writes_the_identity_trace(tmp_path, monkeypatch, init, records):
    trace = tmp_path / "trace.txt"
    monkeypatch.setenv("DERUZO_IDENTITY_TRACE", str(trace))
    fit(gm, blobs(40, 2, 2)[0], 2, init=init, max_iter=2)
    assert trace.exists() == records
    if records:
        lines = trace.read_text().splitlines()
        assert "# format: deruzo-identity-trace v1" in lines and any("\tfit.labels\t" in t for t in lines)


@pytest.mark.parametrize("init, reg, message", [
    ("random", 0.0, COLLAPSE.format("initialization", 0, 1, "0x00000000")),
    ("kmeans", -0.0, COLLAPSE.format("initialization", 0, 1, "0x80000000")),
])
def test_collapse_is_refused(init, reg, message):
    x = np.zeros((5, 1), F)
    m = Model(1, 1, fill=-3.0)
    assert refusal(gm.gmm_fit, *fit_args(x, m, k=1, reg=reg, init=init)) == message
    assert np.all(m.covariances == -3.0)


def test_collapse_in_an_em_iteration_names_it():
    # A singleton component passes the first factorisation by rounding only; EM then
    # shrinks its covariance to a singular one, and the fit stops instead of resetting it.
    x = np.array([[0, 0], [1, 0], [0, 1], [9, 9]], F)
    m = Model(2, 2, fill=-3.0)
    msg = refusal(gm.gmm_fit, *fit_args(x, m, k=2, reg=0.0, init="random"))
    assert msg.startswith(COLLAPSE.split("FAILED AT")[0] + "FAILED AT EM iteration ")
    assert msg.endswith(". reg_covar was 0x00000000. THE COMPONENT IS NOT RESET AND THE FIT IS NOT CONTINUED "
                        "(DEVIATION 1723)")
    assert m.snapshot() == Model(2, 2, fill=-3.0).snapshot()


# ---- the fit against float64 EM -----------------------------------------------------------

@pytest.mark.parametrize("d, n", [(3, 40), (256, 600), (257, 600)])
def test_initial_m_step_and_factors(d, n):
    rng = np.random.default_rng(d)
    x = (rng.normal(0, 1, (n, d)) * rng.uniform(0.5, 2, d)).astype(F)
    m, n_iter = fit(gm, x, 2, max_iter=0, init="random", seed=11, reg=1e-3)
    assert n_iter == 0 and list(m.scalars) == [0.0, 0.0, -np.inf]
    w, mu, cov = m_step(x, random_start(n, 2, 11), 1e-3, True)
    prec, ld = precision_chol(cov)
    close(m.weights, w, 1e-6)
    close(m.means, mu, 2e-5)
    close(m.covariances, cov, 2e-5)
    close(m.precisions_chol, prec, 2e-4)
    close(m.log_det_chol, ld, 1e-4)
    assert np.all(np.tril(m.precisions_chol[:, :, :], -1) == 0)


def test_random_start_em_matches_float64():
    x, _ = blobs(400, 4, 3, seed=7)
    m, n_iter = fit(gm, x, 3, tol=0.0, max_iter=6, init="random", seed=2 ** 40 + 3)
    assert n_iter == 6 and list(m.scalars[:2]) == [6.0, 0.0]
    w, mu, cov, prec, ld, it, lb = em(x, random_start(400, 3, 2 ** 40 + 3), 1e-6, 6)
    close(m.weights, w, 1e-4)
    close(m.means, mu, 1e-4)
    close(m.covariances, cov, 1e-4)
    close(m.scalars[2], lb, 1e-5)


def test_kmeans_fit_converges_to_the_float64_optimum():
    x, labels = blobs(600, 3, 3, seed=5)
    m, n_iter = fit(gm, x, 3, tol=1e-6, max_iter=300)
    assert m.scalars[1] == 1.0 and m.scalars[0] == n_iter < 300
    w, mu, cov, *_ = em(x, np.eye(3)[labels], 1e-6, 500, tol=1e-13)
    order = [int(np.argmin(((mu - c) ** 2).sum(1))) for c in m.means]
    assert sorted(order) == [0, 1, 2]
    close(m.weights, w[order], 1e-4)
    close(m.means, mu[order], 1e-4)
    close(m.covariances, cov[order], 1e-4)


def test_tol_zero_runs_max_iter_and_one_iteration_never_converges():
    x, _ = blobs(60, 2, 2)
    for tol in (0, 1e-300):  # 1e-300 rounds to a float32 zero
        assert fit(gm, x, 2, tol=tol, max_iter=3)[1] == 3
    m, n_iter = fit(gm, x, 2, tol=1e30, max_iter=1)
    assert n_iter == 1 and m.scalars[1] == 0.0 and np.isfinite(m.scalars[2])
    m2, n2 = fit(gm, x, 2, tol=1e30, max_iter=5)
    assert n2 == 2 and m2.scalars[1] == 1.0


# ---- scoring ------------------------------------------------------------------------------

def test_scoring_against_numpy(fitted):
    m, x = fitted
    xs = blobs(500, 3, 3, seed=9)[0]
    labels, proba, scores, bic = score_all(gm, m, xs)
    wlp, lpn, lr = e_step(xs, *(a.astype(np.float64) for a in (m.weights, m.means, m.precisions_chol,
                                                               m.log_det_chol)))
    close(scores, lpn, 1e-5)
    close(proba, np.exp(lr), 1e-5)
    top2 = np.sort(wlp, 1)[:, -2:]
    clear = top2[:, 1] - top2[:, 0] > 1e-4
    assert np.array_equal(labels[clear], wlp.argmax(1)[clear])
    n, k, d = len(xs), 3, 3
    p = k - 1 + k * d + k * d * (d + 1) // 2
    mean = lpn.mean()
    close(bic, [mean, -2 * mean * n + np.log(n) * p, -2 * mean * n + 2 * p], 1e-5)


def test_scoring_edge_values():
    # One component: probability exactly 1; n = 1 makes BIC equal -2 * score; a zero weight
    # gives a zero probability and never wins.
    m = Model(2, 2)
    m.weights[:] = [1.0, 0.0]
    m.means[:] = [[0, 0], [5, 5]]
    m.precisions_chol[:] = np.eye(2)
    m.log_det_chol[:] = 0
    x = np.array([[5, 5]], F)
    labels, proba, scores, bic = score_all(gm, m, x)
    assert labels[0] == 0 and list(proba[0]) == [1.0, 0.0]
    assert bic[0] == scores[0] and bic[1] == np.float32(-2 * scores[0])
    assert bic[2] == np.float32(np.float32(2 * 11) - 2 * scores[0])


def test_predict_ties_keep_the_lowest_column():
    m = Model(4, 1)
    m.weights[:] = [0.1, 0.3, 0.1, 0.3]
    m.means[:] = 0
    m.precisions_chol[:] = 1
    m.log_det_chol[:] = 0
    x = np.zeros((3, 1), F)
    assert list(score_all(gm, m, x)[0]) == [1, 1, 1]


SCORE_REFUSALS = [
    ("addrs6", lambda a, p: (a[:6], p[:5]), "{}: addrs must contain 7 addresses (weights, means, covariances, "
     "precisions_chol, log_det_chol, x, out), got 6"),
    ("params5", lambda a, p: (a, p[:5]), "{}: params must contain 6 values (k, d, n_iter, converged, lower_bound, n), "
     "got 5"),
    ("null_weights", lambda a, p: ([0] + a[1:], p), "deruzo: null float32 buffer address"),
    ("null_x", lambda a, p: (a[:5] + [0, a[6]], p), "deruzo: null float32 buffer address"),
    ("null_out", lambda a, p: (a[:6] + [0], p), "{out}"),
    ("k0", lambda a, p: (a, [0] + p[1:]), "{}: the model has no components (k=0); refused by name"),
    ("k_negative_d_negative", lambda a, p: (a, [-2, -3] + p[2:]),
     "{}: the model has no components (k=-2); refused by name"),
    ("n0", lambda a, p: (a, p[:5] + [0]), "GaussianMixture: X must have at least one row, got 0"),
    ("d0", lambda a, p: (a, [3, 0] + p[2:]), "GaussianMixture: X must have at least one column, got 0"),
    ("overflow", lambda a, p: (a, p[:5] + [2 ** 62]), "{}: size product overflows int64"),
    ("rows_past_bytes", lambda a, p: (a, p[:5] + [2 ** 61 + 1]), "{}: size product overflows int64"),
    # n * d and k * d * d fit, the n x k scores do not.
    ("rows_times_components", lambda a, p: (a, [2 ** 32, 1] + p[2:5] + [2 ** 32]), "{}: size product overflows int64"),
    ("bad_k", lambda a, p: (a, [None] + p[1:]),
     "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"),
]
OUT_NULL = {"gmm_predict": "int32", "gmm_predict_proba": "float32", "gmm_score_samples": "float32",
            "gmm_score_bic_aic": "float64"}


@pytest.mark.parametrize("mod", MODULES, ids=["gmix", "gmixpred"])
@pytest.mark.parametrize("name", SCORING)
@pytest.mark.parametrize("mutate, message", [c[1:] for c in SCORE_REFUSALS], ids=[c[0] for c in SCORE_REFUSALS])
def test_scoring_refusals(fitted, mod, name, mutate, message):
    m, x = fitted
    out = np.full(4 * len(x) * 3, 77, np.int32)
    a, p = m.addrs(x, out), m.params(len(x))
    p[2:5] = ["anything", object(), None]
    a[2] = 0
    want = message.format(name, out=f"deruzo: null {OUT_NULL[name]} buffer address")
    assert refusal(getattr(mod, name), *mutate(a, p)) == want
    assert np.all(out == 77)


def test_scoring_refuses_non_finite_rows(fitted):
    m, _ = fitted
    x = np.zeros((2, 3), F)
    x[0, 0] = np.inf
    out = np.zeros(2, F)
    assert refusal(gm.gmm_score_samples, m.addrs(x, out), m.params(2)) == (
        "GaussianMixture: X contains an infinity at row 0 column 0 (0x7f800000); refused by name before any upload "
        "(DEVIATION 1738)")


# ---- sampling -----------------------------------------------------------------------------

def sample(mod, m, n_samples, seed_lo, seed_hi=0):
    x = np.full((max(n_samples, 1), m.d), np.nan, F)
    labels = np.full(max(n_samples, 1), -1, np.int32)
    got = mod.gmm_sample(m.addrs(x, labels), m.params(0), [n_samples, seed_lo, seed_hi])
    return got, x, labels


def numpy_sample(m, n_samples, seed):
    k, d = m.k, m.d
    i = np.arange(n_samples, dtype=np.uint64)
    u = uniform(philox(i, i >> np.uint64(32), 0, 0x434f4d50, seed)[0]).astype(F)
    cum = np.cumsum(m.weights.astype(F)).astype(F)
    comp = np.array([next((j for j in range(k - 1) if v < cum[j]), k - 1) for v in u])
    labels = np.repeat(np.arange(k), np.bincount(comp, minlength=k))
    pairs = np.arange((d + 1) // 2, dtype=np.uint64)
    w = philox(i[:, None], i[:, None] >> np.uint64(32), pairs[None, :], 0x53414d50, seed)
    u1 = uniform(w[0])
    u1[u1 == 0] = 2.0 ** -24
    theta = (uniform(w[1]).astype(F) * F(6.2831855)).astype(np.float64)
    rho = np.sqrt(-2 * np.log(u1))
    z = np.stack([rho * np.cos(theta), rho * np.sin(theta)], 2).reshape(n_samples, -1)[:, :d]
    x = np.empty((n_samples, d))
    for r in range(n_samples):
        p = m.precisions_chol[labels[r]].astype(np.float64)
        x[r] = m.means[labels[r]] + np.linalg.solve(p.T, z[r])
    return labels, x


@pytest.mark.parametrize("d", [1, 3, 4])
def test_sampling_matches_numpy(fitted, d):
    fm, _ = fitted
    m = Model(3, d)
    m.weights[:] = [0.5, 0.2, 0.3]
    m.means[:] = fm.means[:, :1] if d == 1 else np.resize(fm.means, (3, d))
    rng = np.random.default_rng(d)
    for j in range(3):
        a = rng.normal(0, 1, (d, d))
        m.precisions_chol[j] = np.linalg.cholesky(np.linalg.inv(a @ a.T + d * np.eye(d))).T
    got, x, labels = sample(gm, m, 300, 12345, 7)
    assert got == 300
    ref_labels, ref_x = numpy_sample(m, 300, (7 << 32) | 12345)
    assert np.array_equal(labels, ref_labels)
    close(x, ref_x, 2e-5)


def test_sampling_seed_rules_and_component_choice():
    m = Model(2, 2)
    m.weights[:] = [0.25, 0.25]
    m.means[:] = [[0, 0], [100, 100]]
    m.precisions_chol[:] = np.eye(2)
    _, a, la = sample(gm, m, 64, 5, 1)
    _, b, lb = sample(gm, m, 64, 5, 2)
    assert not np.array_equal(a, b)
    _, c, lc = sample(gm, m, 64, -1, 123)
    _, e, le = sample(gm, m, 64, -1, 0)
    assert np.array_equal(c, e) and np.array_equal(lc, le)
    u = uniform(philox(np.arange(64, dtype=np.uint64), 0, 0, 0x434f4d50, (1 << 32) | 5)[0])
    assert np.array_equal(la, np.sort((u >= 0.25).astype(np.int32)))
    assert np.all(np.diff(la) >= 0)


def test_sampling_d0_writes_only_labels():
    m = Model(1, 0)
    m.weights[:] = 3.0
    got, x, labels = sample(gm, m, 5, 1)
    assert got == 5 and list(labels) == [0] * 5


SAMPLE_REFUSALS = [
    ("lengths", lambda a, p, s: (a, p[:5], s), "gmm_sample: needs 7 addresses, 6 params and 3 sample_params, got 7, 5, 3"),
    ("null_weights", lambda a, p, s: ([0] + a[1:], p, s), "deruzo: null float32 buffer address"),
    ("null_samples", lambda a, p, s: (a[:5] + [0, a[6]], p, s), "deruzo: null float32 buffer address"),
    ("null_labels", lambda a, p, s: (a[:6] + [0], p, s), "deruzo: null int32 buffer address"),
    ("k0", lambda a, p, s: (a, [0] + p[1:], [0] + s[1:]), "GaussianMixture.sample: the model has no components"),
    ("n0", lambda a, p, s: (a, p, [0] + s[1:]), "GaussianMixture.sample: Invalid value for 'n_samples': 0 . The "
     "sampling requires at least one sample."),
    ("d_negative", lambda a, p, s: (a, [-2, -3] + p[2:], s), "gmm_sample: d must be non-negative, got -3"),
    ("overflow", lambda a, p, s: (a, p, [2 ** 62] + s[1:]), "gmm_sample: size product overflows int64"),
    ("labels_overflow", lambda a, p, s: (a, p[:1] + [0] + p[2:], [2 ** 61 + 1] + s[1:]),
     "gmm_sample: size product overflows int64"),
]


@pytest.mark.parametrize("mod", MODULES, ids=["gmix", "gmixpred"])
@pytest.mark.parametrize("mutate, message", [c[1:] for c in SAMPLE_REFUSALS], ids=[c[0] for c in SAMPLE_REFUSALS])
def test_sampling_refusals(fitted, mod, mutate, message):
    m, _ = fitted
    x = np.full((4, 3), 5, F)
    labels = np.full(4, 5, np.int32)
    assert refusal(mod.gmm_sample, *mutate(m.addrs(x, labels), m.params(0), [4, 1, 0])) == message
    assert np.all(x == 5) and np.all(labels == 5)


# ---- both modules, every worker count -----------------------------------------------------

def everything(mod, m, x):
    outs = score_all(mod, m, x)
    _, s, lab = sample(mod, m, 50, 9, 1)
    return b"".join(o.tobytes() for o in outs) + s.tobytes() + lab.tobytes()


def test_pred_module_and_worker_counts_give_the_same_bits(monkeypatch):
    x, _ = blobs(3000, 5, 4, seed=3)

    def run():
        fits = [fit(gm, x, 4, init=init, max_iter=5, tol=0)[0] for init in ("kmeans", "random")]
        return [f.snapshot() + everything(mod, f, x) for f in fits for mod in MODULES]

    results = results_per_worker_count(monkeypatch, run)
    assert results[0] == results[1] == results[2]
    # Per start: the inference module gives the fit module's bits.
    assert results[0][0] == results[0][1] and results[0][2] == results[0][3]
