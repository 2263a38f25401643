"""deruzo_scoring: UMAP fit (plain, full, supervised, from a given start) and transform."""
import math

import numpy as np
import pytest

import deruzo_scoring as ms
import umap_reference as ref
from testutil import addr as A, refusal as raises, results_per_worker_count

F = np.float32
NULL_F32 = "deruzo: null float32 buffer address"
SENTINEL = F(7.25)


def blobs(n_per=100, d=10, k=3, seed=0, spread=1.0):
    rng = np.random.default_rng(seed)
    centres = rng.normal(0, 10, (k, d))
    labels = np.repeat(np.arange(k), n_per)
    x = (centres[labels] + rng.normal(0, spread, (k * n_per, d))).astype(F)
    return x, labels


def fit(x, nc=2, nn=15, epochs=0, seed=0, extra=None):
    n, d = x.shape
    out = np.full((n, nc), SENTINEL, F)
    params = [n, d, nn, nc, epochs, 0.1, 1.0, 1.0, 1.0, seed] + (extra or [])
    assert ms.umap_fit_transform(A(x), A(out), params) == nc
    return out


def ex_params(n, d, nn=15, nc=2, epochs=0, seed=0, lr=1.0, rs=1.0, nsr=5, metric=-1, p=2.0, a=0.0, b=0.0,
              kind=0, tdim=1, tnn=0, tw=0.5, min_dist=0.1, spread=1.0, mix=1.0, lc=1.0):
    return [n, d, nn, nc, epochs, min_dist, spread, mix, lc, seed, lr, rs, nsr, metric, p, a, b, kind, tdim, tnn, tw]


def fit_ex(x, params, init=None, target=None, nc=None):
    n = x.shape[0]
    nc = params[3] if nc is None else nc
    out = np.full((n, nc), SENTINEL, F)
    addrs = [A(x), A(out), 0 if init is None else A(init), 0 if target is None else A(target)]
    assert ms.umap_fit_transform_ex(addrs, params) == nc
    return out


def transform(x_train, e_train, q, params):
    nc = e_train.shape[1]
    out = np.full((q.shape[0], nc), SENTINEL, F)
    assert ms.umap_transform([A(x_train), A(e_train), A(q), A(out)], params) == nc
    return out


def tr_params(n_train, n_query, d, nn=15, nc=2, epochs=0, seed=0, tail=()):
    return [n_train, n_query, d, nn, nc, epochs, 0.1, 1.0, 1.0, 1.0, seed, *tail]


def centre_distances(e, labels):
    centres = np.array([e[labels == c].mean(0) for c in np.unique(labels)])
    return ((e[:, None, :] - centres[None]) ** 2).sum(-1)


# ---------------------------------------------------------------- refusals

X12 = np.random.default_rng(1).normal(size=(12, 3)).astype(F)
PLAIN = [12, 3, 4, 2, 5, 0.1, 1.0, 1.0, 1.0, 0]


def plain_with(**changes):
    p = list(PLAIN)
    for slot, v in changes.items():
        p[int(slot[1:])] = v
    return p


PLAIN_CASES = [
    (PLAIN[:-1] + [0, 1.0], "umap_fit_transform: params must contain 13 values, got 11"),
    (PLAIN + [1.0, 1.0], "umap_fit_transform: params must contain 13 values, got 12"),
    (plain_with(s2=True), "metrics host: integers expected, not booleans"),
    (plain_with(s9=False), "metrics host: integers expected, not booleans"),
    (plain_with(s1=0), "UMAP requires positive features and a nonnegative seed"),
    (plain_with(s9=-1), "UMAP requires positive features and a nonnegative seed"),
    (plain_with(s2=1), "UMAP n_neighbors must be in [2, n_samples]"),
    (plain_with(s3=1), "UMAP requires 2D/3D output and enough samples for spectral init"),
    (plain_with(s3=4), "UMAP requires 2D/3D output and enough samples for spectral init"),
    (plain_with(s0=9, s3=3), "UMAP requires 2D/3D output and enough samples for spectral init"),
    (PLAIN + [0.0, 1.0, 5], "UMAP learning_rate must be positive and finite"),
    (PLAIN + [1.0, 1.0, 2 ** 31], "UMAP negative_sample_rate must fit a nonnegative Int32"),
]


@pytest.mark.parametrize("params,message", PLAIN_CASES)
def test_plain_fit_refusals_leave_the_output(params, message):
    out = np.full((12, 4), SENTINEL, F)
    assert raises(ms.umap_fit_transform, A(X12), A(out), params) == message
    assert (out == SENTINEL).all()


def test_plain_fit_null_addresses():
    out = np.full((12, 2), SENTINEL, F)
    assert raises(ms.umap_fit_transform, 0, A(out), PLAIN) == NULL_F32
    assert raises(ms.umap_fit_transform, A(X12), 0, PLAIN) == NULL_F32
    assert (out == SENTINEL).all()


def ex_with(**changes):
    p = ex_params(12, 3, nn=4, epochs=5)
    for slot, v in changes.items():
        p[int(slot[1:])] = v
    return p


EX_CASES = [
    # The record's rules, in the validation's order.
    (ex_with(s0=1), "UMAP requires at least two samples"),
    (ex_with(s3=0), "UMAP n_components must be positive"),
    (ex_with(s8=-1e-45), "UMAP local_connectivity must be finite and >= 0"),
    (ex_with(s7=math.inf), "UMAP set_op_mix_ratio must be finite"),
    (ex_with(s5=math.nan), "UMAP min_dist and spread must be finite"),
    (ex_with(s7=1.5), "UMAP set_op_mix_ratio must be in [0, 1]"),
    (ex_with(s5=2.0), "UMAP requires 0 <= min_dist <= spread"),
    (ex_with(s6=0.0, s5=0.0), "UMAP requires 0 <= min_dist <= spread"),
    (ex_with(s10=-0.0), "UMAP learning_rate must be positive and finite"),
    (ex_with(s11=-1.0), "UMAP repulsion_strength must be nonnegative and finite"),
    (ex_with(s12=-1), "UMAP negative_sample_rate must fit a nonnegative Int32"),
    (ex_with(s4=-1), "UMAP n_epochs must be non-negative"),
    (ex_with(s13=4), "UMAP metric must be euclidean, sqeuclidean, cosine, manhattan, chebyshev or minkowski"),
    (ex_with(s13=9, s14=math.inf), "UMAP minkowski p must be positive and finite"),
    (ex_with(s15=1.5), "UMAP a and b must both be given (positive) or both be fitted"),
    # The entry's own rules.
    (ex_with(s3=33), "UMAP supports 1 to 32 output dimensions"),
    (ex_with(s0=9, s3=3, s2=4), "UMAP has too few samples for spectral init"),
    (ex_with(s17=3), "UMAP supervised target is malformed"),
    (ex_with(s17=-1), "UMAP supervised target is malformed"),
    (ex_with(s17=1), "UMAP supervised target is malformed"),  # no target address
    (ex_with(s19=-1), "UMAP target_n_neighbors or target_weight is out of range"),
    (ex_with(s19=13), "UMAP target_n_neighbors or target_weight is out of range"),
    (ex_with(s20=1.00000006), "UMAP target_n_neighbors or target_weight is out of range"),
    (ex_with(s20=-1e-45), "UMAP target_n_neighbors or target_weight is out of range"),
    (ex_with(s20=math.nan), "UMAP target_n_neighbors or target_weight is out of range"),
    (ex_with(s17=True), "metrics host: integers expected, not booleans"),
    (ex_with(s1=-2), "UMAP requires positive features and a nonnegative seed"),
    (ex_with()[:20], "umap_fit_transform_ex: params must contain 21 values, got 20"),
]


@pytest.mark.parametrize("params,message", EX_CASES)
def test_full_fit_refusals_leave_the_output(params, message):
    out = np.full((12, 40), SENTINEL, F)
    assert raises(ms.umap_fit_transform_ex, [A(X12), A(out), 0, 0], params) == message
    assert (out == SENTINEL).all()


def test_full_fit_address_refusals():
    out = np.full((12, 2), SENTINEL, F)
    p = ex_with()
    assert raises(ms.umap_fit_transform_ex, [A(X12), A(out), 0], p) == (
        "umap_fit_transform_ex addresses: params must contain 4 values, got 3")
    assert raises(ms.umap_fit_transform_ex, [0, A(out), 0, 0], p) == NULL_F32
    assert raises(ms.umap_fit_transform_ex, [A(X12), 0, 0, 0], p) == NULL_F32
    start = np.zeros((12, 2), F)
    start[5, 1] = np.nan
    assert raises(ms.umap_fit_transform_ex, [A(X12), A(out), A(start), 0], p) == "UMAP initial embedding must be finite"
    labels = np.zeros(12, F)
    assert raises(ms.umap_fit_transform_ex, [A(X12), A(out), 0, A(labels)], ex_with(s17=2, s18=0)) == (
        "UMAP supervised target is malformed")
    assert (out == SENTINEL).all()


def test_full_fit_admits_what_the_plain_one_refuses():
    rng = np.random.default_rng(3)
    x9 = rng.normal(size=(9, 3)).astype(F)
    start = rng.normal(size=(9, 3)).astype(F)
    out = fit_ex(x9, ex_params(9, 3, nn=4, nc=3, epochs=5), init=start)
    assert np.isfinite(out).all()
    x = rng.normal(size=(12, 3)).astype(F)
    for nc in (1, 4):
        assert np.isfinite(fit_ex(x, ex_params(12, 3, nn=4, nc=nc, epochs=5))).all()
    # target_weight -1e-46 rounds to -0; target_kind 0 ignores the target address and size.
    assert np.isfinite(fit_ex(x, ex_params(12, 3, nn=4, epochs=5, tw=-1e-46, kind=1), target=np.zeros(12, F))).all()
    assert np.isfinite(fit_ex(x, ex_params(12, 3, nn=4, epochs=5, tdim=-5), target=np.zeros(1, F))).all()


X_TRAIN = np.random.default_rng(2).normal(size=(20, 3)).astype(F)
E_TRAIN = np.random.default_rng(4).normal(size=(20, 2)).astype(F)
Q = np.random.default_rng(5).normal(size=(4, 3)).astype(F)


def tr_with(base=None, **changes):
    p = list(base or tr_params(20, 4, 3, nn=5, epochs=3))
    for slot, v in changes.items():
        p[int(slot[1:])] = v
    return p


TR_CASES = [
    (tr_with()[:10], "umap_transform parameters: params must contain 14 values, got 10"),
    (tr_with() + [1.0], "umap_transform parameters: params must contain 14 values, got 12"),
    (tr_with() + [1.0, 1.0, 5, -1, 2.0, 0.0], "umap_transform parameters: params must contain 14 values, got 17"),
    (tr_with(s0=1), "UMAP transform requires positive dimensions and a nonnegative seed"),
    (tr_with(s1=0), "UMAP transform requires positive dimensions and a nonnegative seed"),
    (tr_with(s2=0), "UMAP transform requires positive dimensions and a nonnegative seed"),
    (tr_with(s10=-1), "UMAP transform requires positive dimensions and a nonnegative seed"),
    (tr_with(s3=True), "metrics host: integers expected, not booleans"),
    (tr_with(s3=21), "UMAP n_neighbors must be in [2, n_samples]"),
    (tr_with(s4=0), "UMAP n_components must be positive"),
    (tr_with(s4=33), "UMAP transform supports 1 to 32 output dimensions"),
    (tr_with() + [0.0, 1.0, 5], "UMAP learning_rate must be positive and finite"),
    (tr_with() + [1.0, 1.0, 5, 5, 2.0, 0.0, 0.0], "UMAP metric must be euclidean, sqeuclidean, cosine, manhattan, "
                                                  "chebyshev or minkowski"),
    (tr_with() + [1.0, 1.0, 5, -1, 2.0, 1.0, 0.0], "UMAP a and b must both be given (positive) or both be fitted"),
]


@pytest.mark.parametrize("params,message", TR_CASES)
def test_transform_refusals_leave_the_output(params, message):
    out = np.full((4, 40), SENTINEL, F)
    assert raises(ms.umap_transform, [A(X_TRAIN), A(E_TRAIN), A(Q), A(out)], params) == message
    assert (out == SENTINEL).all()


@pytest.mark.parametrize("where,message", [
    (0, "UMAP transform training input must be finite"),
    (2, "UMAP transform queries must be finite"),
    (1, "UMAP transform training embedding must be finite"),
])
def test_transform_non_finite_inputs(where, message):
    arrays = [X_TRAIN.copy(), E_TRAIN.copy(), Q.copy()]
    arrays[where][1, 1] = np.inf
    out = np.full((4, 2), SENTINEL, F)
    assert raises(ms.umap_transform, [A(arrays[0]), A(arrays[1]), A(arrays[2]), A(out)], tr_with()) == message
    assert (out == SENTINEL).all()


def test_transform_address_refusals_and_integer_slots():
    out = np.full((4, 2), SENTINEL, F)
    assert raises(ms.umap_transform, [A(X_TRAIN), A(E_TRAIN), A(Q)], tr_with()) == (
        "umap_transform addresses: params must contain 4 values, got 3")
    for i in range(4):
        addrs = [A(X_TRAIN), A(E_TRAIN), A(Q), A(out)]
        addrs[i] = 0
        assert raises(ms.umap_transform, addrs, tr_with()) == NULL_F32
    assert (out == SENTINEL).all()
    # Slot 14 goes through int(): True is metric 1 (Euclidean), the default's bits.
    tail = [1.0, 1.0, 5]
    euclid = transform(X_TRAIN, E_TRAIN, Q, tr_with() + tail + [1, 2.0, 0.0, 0.0])
    assert np.array_equal(transform(X_TRAIN, E_TRAIN, Q, tr_with() + tail + [True, 2.0, 0.0, 0.0]), euclid)
    assert np.array_equal(transform(X_TRAIN, E_TRAIN, Q, tr_with()), euclid)


def test_size_products_past_int64_are_refused():
    big = 2 ** 62
    out = np.full((12, 2), SENTINEL, F)
    assert raises(ms.umap_fit_transform_ex, [A(X12), A(out), 0, A(X12)],
                  ex_params(12, big, nn=4, epochs=5)) == "umap_fit_transform_ex: size product overflows int64"
    assert raises(ms.umap_fit_transform_ex, [A(X12), A(out), 0, A(X12)],
                  ex_params(12, 3, nn=4, epochs=5, kind=2, tdim=big)) == (
        "umap_fit_transform_ex: size product overflows int64")
    assert raises(ms.umap_fit_transform, A(X12), A(out), plain_with(s1=big)) == (
        "umap_fit_transform: size product overflows int64")
    assert raises(ms.umap_transform, [A(X_TRAIN), A(E_TRAIN), A(Q), A(out)], tr_with(s1=big)) == (
        "umap_transform: size product overflows int64")
    assert (out == SENTINEL).all()


# ---------------------------------------------------------------- curve fit

@pytest.mark.parametrize("min_dist,spread,a,b", [(0.1, 1.0, 1.5769, 0.8951), (0.0, 1.0, 1.9328, 0.7905)])
def test_curve_fit_matches_float64_levenberg_marquardt(min_dist, spread, a, b):
    ra, rb = ref.curve_fit(min_dist, spread)
    assert ra == pytest.approx(a, abs=5e-5) and rb == pytest.approx(b, abs=5e-5)
    # The transform with the fitted curve equals the one given the reference's a and b:
    # the module's fit rounds to the same float32 values.
    base = [20, 4, 3, 5, 2, 3, min_dist, spread, 1.0, 1.0, 0, 1.0, 1.0, 5]
    fitted = transform(X_TRAIN, E_TRAIN, Q, base + [-1, 2.0, 0.0, 0.0])
    given = transform(X_TRAIN, E_TRAIN, Q, base + [-1, 2.0, float(F(ra)), float(F(rb))])
    assert np.array_equal(fitted, given)
    assert abs(float(F(ra)) - ra) <= 1e-6 * ra and abs(float(F(rb)) - rb) <= 1e-6 * rb


# ---------------------------------------------------------------- layout against float64

@pytest.mark.parametrize("epochs", [1, 2])
def test_layout_epochs_match_float64(epochs):
    rng = np.random.default_rng(11)
    x = rng.normal(size=(40, 4)).astype(F)
    start = rng.uniform(-3, 3, size=(40, 2)).astype(F)
    a, b = 1.5769, 0.8951
    # The intersection (mix 0) gives rate 1 exactly to mutual nearest neighbours, whatever
    # the last bit of the other memberships: the sampled edges are the same in both.
    out = fit_ex(x, ex_params(40, 4, nn=6, epochs=epochs, seed=2 ** 40 + 9, a=a, b=b, mix=0.0), init=start)
    W, _, _ = ref.fuzzy_graph(x, 6, mix=0.0)
    want = ref.layout(start, W, epochs, float(F(a)), float(F(b)), seed=2 ** 40 + 9)
    np.testing.assert_allclose(out, want, rtol=2e-4, atol=2e-4)
    assert not np.array_equal(out, start)


# ---------------------------------------------------------------- end to end

def test_three_blobs_embed_apart_and_transform_back():
    x, labels = blobs()
    e = fit(x, seed=1)
    tw = ms.trustworthiness(A(x), A(e), [300, 10, 2, 5, 64])
    assert tw >= 0.9
    assert (centre_distances(e, labels).argmin(1) == labels).all()
    q = transform(x, e, x, tr_params(300, 300, 10))
    centres = np.array([e[labels == c].mean(0) for c in range(3)])
    assert (((q[:, None, :] - centres[None]) ** 2).sum(-1).argmin(1) == labels).all()
    one_by_one = np.concatenate([transform(x, e, x[i:i + 1].copy(), tr_params(300, 1, 10)) for i in range(0, 300, 37)])
    assert np.array_equal(one_by_one, q[::37])


def test_three_dimensional_output_and_spectral_sign():
    x, labels = blobs(n_per=40, seed=4)
    e = fit(x, nc=3, nn=10, seed=1)
    assert e.shape == (120, 3) and np.isfinite(e).all()
    assert (centre_distances(e, labels).argmin(1) == labels).all()


def _pull(e, labels):
    """Mean distance to the own label's centre over the mean distance between centres."""
    centres = np.array([e[labels == c].mean(0) for c in range(labels.max() + 1)])
    within = np.sqrt(centre_distances(e, labels)[np.arange(len(e)), labels]).mean()
    between = np.mean([np.linalg.norm(centres[i] - centres[j]) for i in range(len(centres)) for j in range(i)])
    return within / between


def test_targets_pull_labelled_points_together():
    rng = np.random.default_rng(8)
    x = rng.normal(size=(150, 6)).astype(F)  # one cloud: no structure of its own
    labels = np.repeat(np.arange(3), 50)
    start = rng.normal(size=(150, 2)).astype(F)
    plain = fit_ex(x, ex_params(150, 6, epochs=100), init=start)
    cat = fit_ex(x, ex_params(150, 6, epochs=100, kind=1, tw=0.9), init=start, target=labels.astype(F))
    metric = fit_ex(x, ex_params(150, 6, epochs=100, kind=2, tw=0.9), init=start,
                    target=(labels * 10.0).astype(F).reshape(150, 1))
    assert _pull(cat, labels) < 0.5 * _pull(plain, labels)
    assert _pull(metric, labels) < 0.5 * _pull(plain, labels)
    # Unknown labels (-1) are admitted.
    partial = labels.astype(F)
    partial[::5] = -1
    assert np.isfinite(fit_ex(x, ex_params(150, 6, epochs=20, kind=1), init=start, target=partial)).all()


@pytest.mark.parametrize("epochs,expected_fit", [(0, 200), (3, 3)])
def test_given_start_and_epoch_defaults(epochs, expected_fit):
    x, _ = blobs(n_per=20, seed=6)
    start = np.random.default_rng(6).normal(size=(60, 2)).astype(F)
    base = fit_ex(x, ex_params(60, 10, nn=8, epochs=epochs, seed=3), init=start)
    assert np.array_equal(base, fit_ex(x, ex_params(60, 10, nn=8, epochs=expected_fit, seed=3), init=start))
    other_seed = fit_ex(x, ex_params(60, 10, nn=8, epochs=epochs, seed=4), init=start)
    assert not np.array_equal(base, other_seed)


# ---------------------------------------------------------------- worker counts

def test_fit_and_transform_bits_do_not_depend_on_worker_count(monkeypatch):
    x, labels = blobs(n_per=150, d=8, seed=9)  # 450 rows: the sigma search runs in tasks

    def run():
        e = fit(x, nn=10, epochs=30)
        full = fit_ex(x, ex_params(450, 8, nn=10, epochs=20, kind=2, tw=0.3),
                      target=labels.astype(F).reshape(450, 1))
        q = transform(x, e, x[::3].copy(), tr_params(450, 150, 8, nn=10, epochs=30))
        return e, full, q

    results = results_per_worker_count(monkeypatch, run)
    for other in results[1:]:
        for got, want in zip(other, results[0]):
            assert np.array_equal(got, want)


@pytest.mark.parametrize("epochs,same_as", [(0, 300), (1, 5), (3, 5), (6, 8), (200, 198)])
def test_transform_refinement_epochs(epochs, same_as):
    # Refinement runs max(n_epochs // 3, 1) epochs, 100 for n_epochs = 0.
    x, _ = blobs(n_per=20, d=4, seed=12)
    e = np.random.default_rng(12).normal(size=(60, 2)).astype(F)
    q = x[::7].copy()
    got = transform(x, e, q, tr_params(60, len(q), 4, nn=6, epochs=epochs))
    assert np.array_equal(got, transform(x, e, q, tr_params(60, len(q), 4, nn=6, epochs=same_as)))
    assert not np.array_equal(got, transform(x, e, q, tr_params(60, len(q), 4, nn=6, epochs=same_as + 3)))

