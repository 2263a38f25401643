"""deruzo_models: kde_score_samples."""
import math

import numpy as np
import pytest

import deruzo_models as dm
from knn_reference import THREADS, bits, threads  # noqa: F401 (fixture)
from testutil import refusal

F = np.float32
NULL32 = "deruzo: null float32 buffer address"
KERNELS = ["gaussian", "tophat", "epanechnikov", "exponential", "linear", "cosine"]
METRICS = ["euclidean", "l2", "sqeuclidean", "l1", "cityblock", "manhattan", "chebyshev", "cosine", "minkowski"]


def score(train, query, kernel, metric, h, weights=None, total=None, out=None):
    n, d = train.shape
    q = query.shape[0]
    out = np.full(q, 7.0, F) if out is None else out
    w = 0 if weights is None else weights.ctypes.data
    params = [n, q, d, h, 0 if weights is None else 1] + ([] if total is None else [total])
    r = dm.kde_score_samples(train.ctypes.data, query.ctypes.data, w, out.ctypes.data, params, kernel, metric)
    return r, out


def distances(train, query, metric):
    A, B = query.astype(float), train.astype(float)
    diff = A[:, None] - B[None]
    if metric in ("euclidean", "l2", "minkowski"):
        return np.sqrt((diff ** 2).sum(-1))
    if metric == "sqeuclidean":
        return (diff ** 2).sum(-1)
    if metric in ("l1", "cityblock", "manhattan"):
        return np.abs(diff).sum(-1)
    if metric == "chebyshev":
        return np.abs(diff).max(-1)
    an, bn = np.linalg.norm(A, axis=1), np.linalg.norm(B, axis=1)
    return 1 - (A @ B.T) / np.outer(an, bn)


def log_norm(kernel, d, h):
    log_v = (d / 2) * math.log(math.pi) - math.lgamma(d / 2 + 1)
    log_a = math.log(2) + (d / 2) * math.log(math.pi) - math.lgamma(d / 2)
    if kernel == "gaussian":
        c = (d / 2) * math.log(2 * math.pi)
    elif kernel == "tophat":
        c = log_v
    elif kernel == "epanechnikov":
        c = log_v + math.log(2 / (d + 2))
    elif kernel == "exponential":
        c = math.lgamma(d) + log_a
    elif kernel == "linear":
        c = log_v - math.log(d + 1)
    else:
        r = np.linspace(0, 1, 200_001)
        f = r ** (d - 1) * np.cos(np.pi * r / 2)
        c = log_a + math.log(np.sum((f[1:] + f[:-1]) / 2) * (r[1] - r[0]))
    return c + d * math.log(h)


def reference(train, query, kernel, metric, h, weights=None):
    r = distances(train, query, metric)
    u = r / h
    with np.errstate(divide="ignore"):
        k = {"gaussian": -0.5 * u * u, "tophat": np.where(u < 1, 0.0, -np.inf),
             "epanechnikov": np.log(np.clip(1 - u * u, 0, None)), "exponential": -u,
             "linear": np.log(np.clip(1 - u, 0, None)),
             "cosine": np.log(np.clip(np.cos(np.pi * u / 2), 0, None))}[kernel]
        w = np.ones(train.shape[0]) if weights is None else weights.astype(float)
        k = np.where(u < 1, k, -np.inf) if kernel not in ("gaussian", "exponential") else k
        k = k + np.log(w)[None, :]
    m = k.max(1, keepdims=True)
    return (m[:, 0] + np.log(np.exp(k - m).sum(1))) - math.log(w.sum()) - log_norm(kernel, train.shape[1], h)


def fixture(seed=0, n=60, q=25, d=3):
    rng = np.random.default_rng(seed)
    train = rng.standard_normal((n, d)).astype(F)
    # every query sits near a training row, so every kernel has support
    query = (train[rng.integers(0, n, q)] + 0.05 * rng.standard_normal((q, d))).astype(F)
    return train, query


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("metric", METRICS)
def test_agrees_with_a_float64_log_density(kernel, metric):
    train, query = fixture(KERNELS.index(kernel))
    h = {"cosine": 0.6, "sqeuclidean": 3.0}.get(metric, 1.5)
    weights = np.random.default_rng(1).uniform(0.5, 2.0, train.shape[0]).astype(F)
    for w in (None, weights):
        n, out = score(train, query, kernel, metric, h, w)
        want = reference(train, query, kernel, metric, h, w)
        assert n == len(query)
        assert np.all(np.abs(out - want) <= 1e-4 * (1 + np.abs(want))), (np.abs(out - want).max())


def test_exact_values():
    z = np.zeros((1, 1), F)
    _, out = score(z, z, "gaussian", "euclidean", 1.0)
    assert bits(out)[0] == bits(F(-0.9189385))
    # no weights and three rows give log 3, as do weights (1, 1, 1)
    t = np.zeros((3, 1), F)
    _, a = score(t, z, "gaussian", "euclidean", 1.0)
    _, b = score(t, z, "gaussian", "euclidean", 1.0, np.ones(3, F))
    assert bits(a) == bits(b)


def test_tophat_outside_the_support_stays_finite():
    train = np.zeros((2, 2), F)
    query = np.array([[5.0, 5.0]], F)
    _, out = score(train, query, "tophat", "euclidean", 1.0)
    assert np.isfinite(out[0]) and out[0] < -3e38


def test_same_bits_for_every_worker_count_and_the_total(threads):
    train, query = fixture(5, n=300, q=97, d=5)
    for kernel, metric in [("gaussian", "sqeuclidean"), ("epanechnikov", "manhattan"), ("cosine", "chebyshev"),
                           ("exponential", "minkowski"), ("linear", "cosine")]:
        runs = []
        for t in THREADS:
            threads(t)
            runs.append(bits(score(train, query, kernel, metric, 2.0)[1]).tobytes())
        assert runs[0] == runs[1] == runs[2]
    total, out = score(train, query, "gaussian", "euclidean", 1.0, total=1)
    assert type(total) is float and abs(total - float(out.astype(float).sum())) < 1e-3 * abs(total)
    n, _ = score(train, query, "gaussian", "euclidean", 1.0, total=0)
    assert n == 97


LONG_METRIC = ("kde: metric='hamming' is in cuML's pairwise_distances table but is NOT IMPLEMENTED "
               "(kde/NOT_IMPLEMENTED.tsv); implemented: euclidean, l2, sqeuclidean, l1, cityblock, manhattan, "
               "chebyshev, cosine, minkowski")


@pytest.mark.parametrize("change,want", [
    ({"params": [4, 2, 2, 1.0]}, "kde_score_samples: params must contain 5 or 6 values, got 4"),
    ({"train": 0}, NULL32), ({"query": 0}, NULL32), ({"out": 0}, NULL32),
    ({"params": [4, 2, 2, 1.0, 1], "w": 0}, NULL32),
    ({"kernel": "Gaussian"}, "invalid kernel: 'Gaussian'"),
    ({"metric": "hamming"}, LONG_METRIC),
    ({"metric": "L2"}, "Unknown metric: L2"),
    ({"params": [4, 2, 2, float("nan"), 0]}, "bandwidth must be positive"),
    ({"params": [4, 2, 2, 1e-20, 0]}, "bandwidth=1e-20 is below 2^-63: h*h underflows float32 (DEVIATION 604)"),
    ({"params": [0, 2, 2, 1.0, 0]}, "kde: X must have at least one row (n_train)"),
    ({"params": [4, 2, 0, 1.0, 0]}, "kde: X must have at least one column (n_features)"),
    ({"params": [4, 2, 2, 1.0, 1], "wv": [1, np.inf, 1, 1]},
     "sample_weight[1]=inf is subnormal or infinite: log(w) is not finite in float32 (DEVIATION 604)"),
    ({"params": [4, 2, 2, 1.0, 1], "wv": [np.inf, 0, 1, 1]},
     "sample_weight[0]=inf is subnormal or infinite: log(w) is not finite in float32 (DEVIATION 604)"),
    ({"params": [4, 2, 2, 1.0, 1], "wv": [1, 0, 1, 1]}, "sample_weight must have positive values"),
    ({"params": [4, 0, 2, 1.0, 0]}, "kde: X must have at least one row (n_query)"),
    ({"tv": (1, 0, np.nan)}, "kde: train contains NaN at row 1, column 0 (DEVIATION 604)"),
    ({"qv": (1, 1, -np.inf)}, "kde: query contains infinity at row 1, column 1 (DEVIATION 604)"),
    ({"metric": "cosine", "tv": (2, slice(None), -0.0)},
     "kde: metric='cosine' but train row 2 is all zeros; cosine distance divides by ||x|| and is undefined at the "
     "origin (DEVIATION 553)"),
    ({"metric": "sqeuclidean", "tv": (3, 0, 2.0 ** 63)},
     "kde: metric='sqeuclidean' needs |train| < 2^63/sqrt(2) so the expanded identity cannot form inf - inf; row 3, "
     "column 0 is 9.223372e+18 (DEVIATION 604)"),
    ({"params": [4, 2, True, 1.0, 0]}, "estimators host: integers expected, not booleans"),
])
def test_refusals_in_order(change, want):
    train = np.ones((4, 2), F)
    query = np.ones((2, 2), F)
    if "tv" in change:
        r, c, v = change["tv"]
        train[r, c] = v
    if "qv" in change:
        r, c, v = change["qv"]
        query[r, c] = v
    out = np.full(2, 7.0, F)
    wv = np.array(change.get("wv", [1, 1, 1, 1]), F)
    args = {"train": train.ctypes.data, "query": query.ctypes.data, "w": wv.ctypes.data, "out": out.ctypes.data}
    args.update({k: v for k, v in change.items() if k in args})
    params = change.get("params", [4, 2, 2, 1.0, 0])
    assert refusal(dm.kde_score_samples, args["train"], args["query"], args["w"], args["out"], params,
                   change.get("kernel", "gaussian"), change.get("metric", "euclidean")) == want
    assert np.all(out == 7.0)


def test_unread_weight_slot_accepts_any_object():
    z = np.zeros((1, 1), F)
    out = np.zeros(1, F)
    assert dm.kde_score_samples(z.ctypes.data, z.ctypes.data, None, out.ctypes.data, [1, 1, 1, 1.0, 0],
                                "gaussian", "l2") == 1
