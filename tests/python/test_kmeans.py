import os
import re

import numpy as np
import pytest

import deruzo_base as db
from testutil import addr

NO_LABEL = 4294967295
METRIC_MSG = (
    "kmeans supports only the L2Expanded (0) and L2SqrtExpanded (1) distance metrics; got metric="
)


def blobs(per=50, centres=((0, 0), (30, 0), (0, 30), (30, 30)), seed=0, d=2):
    rng = np.random.default_rng(seed)
    rows, truth = [], []
    for c, centre in enumerate(centres):
        rows.append(rng.normal(size=(per, d)) + np.asarray(centre, dtype=np.float64))
        truth += [c] * per
    x = np.concatenate(rows).astype(np.float32)
    order = rng.permutation(len(x))
    return np.ascontiguousarray(x[order]), np.asarray(truth)[order]


def fit(x, k, *, n_weights=0, weights=None, max_iter=100, tol=1e-4, seed=0, n_init=1, init=1,
        metric=0, oversampling=None, centroids=None):
    n, d = x.shape
    c = np.zeros((k, d), np.float32) if centroids is None else centroids.copy()
    labels = np.full(n, 7, np.uint32)
    w = np.ones(1, np.float32) if weights is None else weights
    params = [n, d, k, n_weights, max_iter, tol, seed, n_init, init, metric]
    if oversampling is not None:
        params.append(oversampling)
    res = db.kmeans_fit(addr(x), addr(c), addr(labels), addr(w), params)
    return res, c, labels


@pytest.fixture
def threads(monkeypatch):
    def set_to(value):
        if value is None:
            monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
        else:
            monkeypatch.setenv("DERUZO_CPU_THREADS", value)
    return set_to


@pytest.fixture(autouse=True)
def no_trace(monkeypatch):
    monkeypatch.delenv("DERUZO_IDENTITY_TRACE", raising=False)


# ---- predict and transform -------------------------------------------------------------

def predict(x, c, metric=0):
    labels = np.full(len(x), 5, np.uint32)
    assert db.kmeans_predict(addr(x), addr(c), addr(labels), [len(x), x.shape[1], len(c), metric]) == len(x)
    return labels


def transform(x, c, metric=0):
    out = np.full((len(x), len(c)), -5, np.float32)
    assert db.kmeans_transform(addr(x), addr(c), addr(out), [len(x), x.shape[1], len(c), metric]) == len(x)
    return out


def test_transform_example():
    x = np.array([[1, 2, 3]], np.float32)
    c = np.array([[1, 2, 3], [1, 2, 5]], np.float32)
    assert transform(x, c, 0).tolist() == [[0.0, 4.0]]
    assert transform(x, c, 1).tolist() == [[0.0, 2.0]]
    assert np.signbit(transform(x, c, 0)[0, 0]) == False  # noqa: E712


@pytest.mark.parametrize("n,d,k", [(1, 1, 1), (200, 3, 7), (513, 17, 64), (300, 130, 9)])
def test_predict_is_the_argmin_of_transform(n, d, k, threads):
    rng = np.random.default_rng(n + d + k)
    x = rng.normal(size=(n, d)).astype(np.float32)
    c = rng.normal(size=(k, d)).astype(np.float32)
    x[::7] = c[rng.integers(0, k, size=len(x[::7]))]   # rows on a centroid
    if k > 3:
        c[3] = c[1]                                     # exact ties go to the lower index
    x[5 % n, 0] = np.nan
    dist = transform(x, c, 0)
    nan_rows = np.isnan(dist).all(axis=1)
    want = np.where(nan_rows, NO_LABEL, np.argmin(np.where(np.isnan(dist), np.inf, dist), axis=1))
    for t in ("1", "3", None):
        threads(t)
        assert np.array_equal(predict(x, c, 0), want)
        assert np.array_equal(predict(x, c, 1), want)
        assert np.array_equal(transform(x, c, 0).view(np.uint32), dist.view(np.uint32))
        root = transform(x, c, 1)
        assert np.array_equal(root.view(np.uint32), np.sqrt(dist).view(np.uint32))


def test_predict_ties_and_nan_rows():
    c = np.array([[0, 0], [1, 0], [5, 5], [-1, 0]], np.float32)
    x = np.array([[0, 1], [np.nan, 0], [0, 0]], np.float32)
    # Row 0 is at distance 2 from centroids 1 and 3 (and 1 from centroid 0); drop centroid 0.
    assert predict(x[:1], c[1:], 0).tolist() == [0]
    labels = predict(x, c)
    assert labels.tolist() == [0, NO_LABEL, 0]
    c2 = np.array([[9, 9], [1, 0], [5, 5], [-1, 0]], np.float32)
    assert predict(np.array([[0, 0]], np.float32), c2).tolist() == [1]


def test_subnormal_coordinates_act_as_zero():
    tiny = np.array([1e-40], np.float32)[0]
    x = np.array([[tiny, 1.0]], np.float32)
    c = np.array([[0.0, 1.0], [-tiny, 2.0]], np.float32)
    assert transform(x, c).tolist() == [[0.0, 1.0]]


@pytest.mark.parametrize("name,out_dtype,out_null_msg", [
    ("kmeans_predict", np.uint32, "deruzo: null uint32 buffer address"),
    ("kmeans_transform", np.float32, "deruzo: null float32 buffer address"),
])
def test_predict_transform_refusals(name, out_dtype, out_null_msg):
    fn = getattr(db, name)
    x = np.ones((3, 2), np.float32)
    c = np.ones((2, 2), np.float32)
    out = np.full(6, 3, out_dtype)
    before = out.copy()
    cases = [
        ((addr(x), addr(c), addr(out), [3, 2, 2]), f"{name}: params must hold 4 values, got 3"),
        ((addr(x), addr(c), addr(out), [3, 2, 2, 0, 1]), f"{name}: params must hold 4 values, got 5"),
        ((addr(x), addr(c), 0, [0, 2, 2, 0]), out_null_msg),
        ((addr(x), addr(c), addr(out), [0, 2, 2, 0]),
         f"{name} needs n_samples, n_features and n_clusters >= 1: got 0, 2, 2"),
        ((addr(x), addr(c), addr(out), [3, 2, 0, 0]),
         f"{name} needs n_samples, n_features and n_clusters >= 1: got 3, 2, 0"),
        ((addr(x), addr(c), addr(out), [3, 2, 2, 2]), METRIC_MSG + "2"),
        ((addr(x), addr(c), addr(out), [3, 2, 2, -1]), METRIC_MSG + "-1"),
        ((0, addr(c), addr(out), [3, 2, 2, 5]), "deruzo: null float32 buffer address"),
        ((addr(x), 0, addr(out), [3, 2, 2, 0]), "deruzo: null float32 buffer address"),
        ((addr(x), addr(c), addr(out), [True, 2, 2, 0]), "core host: integers expected, not booleans"),
        ((addr(x), addr(c), addr(out)), "TypeError: <dizu function>() missing 1 required positional argument"),
    ]
    for args, msg in cases:
        with pytest.raises(Exception) as e:
            fn(*args)
        assert type(e.value) is Exception and str(e.value) == msg
        assert np.array_equal(out, before)


# ---- fit ---------------------------------------------------------------------------------

def test_fit_result_and_optimum_on_blobs():
    x, truth = blobs()
    res, c, labels = fit(x, 4, n_init=3, init=1, seed=3)
    assert [type(v) for v in res] == [float, int, float, float]
    inertia, n_iter, fscale, wscale = res
    # The partition is the blobs', so the optimum is the sum of squared distances to the blob means.
    assert len({(t, l) for t, l in zip(truth, labels)}) == 4
    x64 = x.astype(np.float64)
    optimum = sum(((x64[truth == t] - x64[truth == t].mean(axis=0)) ** 2).sum() for t in range(4))
    # Expanded float32 distances (|x|^2 + |c|^2 - 2x.c) carry about 1e-4 of their norms.
    assert inertia == pytest.approx(optimum, rel=1e-4)
    means = np.array([x64[labels == j].mean(axis=0) for j in range(4)])
    assert np.allclose(c, means, atol=1e-4)
    assert 1 <= n_iter <= 100
    assert fscale == 2.0 ** int(np.log2(fscale)) and wscale == 2.0 ** int(np.log2(wscale))
    # Euclidean metric: the inertia sums distances, not squares.
    res1, _, labels1 = fit(x, 4, n_init=3, init=1, seed=3, metric=1)
    assert np.array_equal(labels1, labels)
    d = np.sqrt(((x64 - means[labels]) ** 2).sum(axis=1)).sum()
    assert res1[0] == pytest.approx(d, rel=1e-4)


INITS = [
    dict(init=0, oversampling=None),   # scalable k-means++ (10 params: oversampling 2.0)
    dict(init=0, oversampling=0.0),    # greedy k-means++
    dict(init=1, oversampling=None),   # random rows
    dict(init=2, oversampling=2.0),    # given centroids
    dict(init=9, oversampling=1.5),    # any other code: greedy
]


@pytest.mark.parametrize("cfg", INITS, ids=lambda c: f"init{c['init']}-os{c['oversampling']}")
def test_fit_is_the_same_for_every_worker_count(cfg, threads):
    rng = np.random.default_rng(1)
    x = (rng.normal(size=(20000, 6)) + rng.integers(0, 5, size=(20000, 1)) * 3).astype(np.float32)
    w = (0.5 + rng.random(20000)).astype(np.float32)
    start = x[:: 20000 // 8][:8].copy()
    runs = []
    for t in ("1", "3", None):
        threads(t)
        res, c, labels = fit(x, 8, n_weights=20000, weights=w, max_iter=20, seed=42, n_init=2,
                             init=cfg["init"], oversampling=cfg["oversampling"], centroids=start)
        runs.append((res, c.tobytes(), labels.tobytes()))
    assert runs[0] == runs[1] == runs[2]


def test_given_centroids_are_read_only_for_init_2():
    x, _ = blobs(per=20, seed=4)
    poisoned = np.full((4, 2), np.nan, np.float32)
    res, c, _ = fit(x, 4, init=1, centroids=poisoned)
    assert np.isfinite(c).all() and res[0] < 1e308
    with pytest.raises(Exception) as e:
        fit(x, 4, init=2, centroids=poisoned)
    assert str(e.value).startswith("kmeans host: row 0 has no nearest centroid (label 4294967295 of 4)")


def test_fit_refusals_write_nothing():
    x = np.ones((4, 3), np.float32)
    x[1, 0] = 2
    c = np.full((5, 3), 9, np.float32)
    labels = np.full(4, 9, np.uint32)
    w = np.ones(4, np.float32)
    cases = [
        ((addr(x), addr(c), addr(labels), addr(w), [4, 3, 2, 0, 10, 1e-4, 0, 1, 1]),
         "kmeans_fit: params must hold 10 or 11 values, got 9"),
        ((True, addr(c), addr(labels), addr(w), [4, 3, 2, 0, 10, 1e-4, 0, 1, 1, 0, 2.0, 1]),
         "kmeans_fit: params must hold 10 or 11 values, got 12"),
        ((addr(x), addr(c), 0, addr(w), [0, 3, 2, 0, 10, 1e-4, 0, 1, 1, 0]), "deruzo: null uint32 buffer address"),
        ((addr(x), addr(c), addr(labels), addr(w), [0, 3, 2, 0, 10, 1e-4, 0, 1, 1, 0]),
         "kmeans_fit needs n_samples, n_features and n_clusters >= 1: got 0, 3, 2"),
        ((addr(x), addr(c), addr(labels), addr(w), [4, 3, 5, 0, 10, 1e-4, 0, 1, 1, 0]),
         "kmeans_fit cannot form more clusters than samples: 5 > 4"),
        ((addr(x), addr(c), addr(labels), addr(w), [4, 3, 2, 3, 10, 1e-4, 0, 1, 1, 0]),
         "kmeans_fit needs n_weights == 0 (unit weights) or == n_samples: got 3 for 4 samples"),
        ((addr(x), addr(c), addr(labels), addr(w), [4, 3, 2, 0, 10, 0.0, 0, 1, 1, 0]), "invalid parameter (tol<=0)"),
        ((addr(x), addr(c), addr(labels), addr(w), [4, 3, 2, 0, 10, 1e-4, 0, 1, 1, 0, -1.0]),
         "invalid parameter (oversampling_factor<0)"),
        ((addr(x), addr(c), addr(labels), addr(w), [4, 3, 2, 0, 10, 1e-4, 0, 1, 1, 3]), METRIC_MSG + "3"),
        ((addr(x), 0, addr(labels), addr(w), [4, 3, 2, 0, 10, 1e-4, 0, 1, 0, 0]),
         "deruzo: null float32 buffer address"),
        ((addr(x), 0, addr(labels), addr(w), [4, 3, 2, 0, 10, 1e-4, 0, 1, 2, 0]),
         "deruzo: null float32 buffer address"),
        ((0, addr(c), addr(labels), addr(w), [4, 3, 2, 0, 10, 1e-4, 0, 1, 1, 0]),
         "deruzo: null float32 buffer address"),
        ((addr(x), addr(c), addr(labels), 0, [4, 3, 2, 4, 10, 1e-4, 0, 1, 1, 0]),
         "deruzo: null float32 buffer address"),
        ((addr(x), addr(c), addr(labels), addr(w), [4, 3, 2, 0, 10, 1e-4, False, 1, 1, 0]),
         "core host: integers expected, not booleans"),
    ]
    for args, msg in cases:
        with pytest.raises(Exception) as e:
            db.kmeans_fit(*args)
        assert type(e.value) is Exception and str(e.value) == msg, msg
        assert (c == 9).all() and (labels == 9).all()
    with pytest.raises(Exception):
        db.kmeans_fit(addr(x), addr(c), addr(labels), addr(w), [4, 3, 2, 0, 10, None, 0, 1, 1, 0])
    assert (c == 9).all() and (labels == 9).all()


@pytest.mark.parametrize("column", [0, 2])
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_fit_refuses_non_finite_features(column, bad):
    x = np.ones((6, 3), np.float32)
    x[4, column] = bad
    with pytest.raises(Exception) as e:
        fit(x, 2)
    assert str(e.value) == (f"kmeans: feature {column} has a non-finite value or a column magnitude past "
                            "float32 range; refused by name")


def test_fit_refuses_a_column_whose_magnitudes_overflow():
    x = np.ones((4, 2), np.float32)
    x[:, 1] = [3e38, -3e38, 1, 1]
    with pytest.raises(Exception) as e:
        fit(x, 2)
    assert str(e.value).startswith("kmeans: feature 1 has a non-finite value")


def test_fit_refuses_scales_past_float32_by_name():
    x = np.array([[1e-35], [2e-35], [-1e-36]], np.float32)
    labels = np.full(3, 9, np.uint32)
    c = np.full((2, 1), 9, np.float32)
    w = np.ones(3, np.float32)
    with pytest.raises(Exception) as e:
        db.kmeans_fit(addr(x), addr(c), addr(labels), addr(w), [3, 1, 2, 0, 10, 1e-4, 0, 1, 1, 0])
    assert re.fullmatch(r"kmeans: feature scale \S+ is past float32 range \(every magnitude is below about "
                        r"3e-30\); refused by name", str(e.value)), str(e.value)
    assert (c == 9).all() and (labels == 9).all()


def test_fit_scales():
    x = np.array([[3.0]], np.float32)
    res, c, labels = fit(x, 1, init=1)
    assert res == [0.0, 1, 2.0 ** 28, 2.0 ** 29]  # the first shift is 0
    assert c.tolist() == [[3.0]] and labels.tolist() == [0]
    # Weights lower the feature scale to the weighted magnitudes and plan the weight scale.
    x2 = np.array([[1.0], [1.0]], np.float32)
    w = np.array([100.0, 100.0], np.float32)
    res2, _, _ = fit(x2, 1, n_weights=2, weights=w, init=1)
    assert res2[2:] == [2.0 ** 22, 2.0 ** 22]


def test_fit_without_restarts_writes_zeros():
    x, _ = blobs(per=10)
    res, c, labels = fit(x, 4, n_init=0, init=1)
    assert res == [1e308, 0, res[2], res[3]]
    assert (c == 0).all() and (labels == 0).all()


def test_null_centroid_address_fails_after_the_fit():
    x, _ = blobs(per=10)
    labels = np.full(len(x), 9, np.uint32)
    w = np.ones(1, np.float32)
    with pytest.raises(Exception) as e:
        db.kmeans_fit(addr(x), 0, addr(labels), addr(w), [len(x), 2, 4, 0, 10, 1e-4, 0, 1, 0, 0])
    assert str(e.value) == "deruzo: null float32 buffer address"
    assert (labels == 9).all()


def test_labels_match_the_kept_centroids_after_restarts():
    x, _ = blobs(per=30, seed=8)
    for init in (0, 1):
        _, c, labels = fit(x, 4, n_init=3, init=init, max_iter=2, seed=5)
        assert np.array_equal(labels, predict(x, c))


# ---- identity trace ----------------------------------------------------------------------

def fnv1a(a):
    h = 0xcbf29ce484222325
    for b in np.ascontiguousarray(a).view(np.uint8).tobytes():
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


def row_norms(x):
    # d <= 128: every lane holds one square, so the halving fold of the squares is the norm.
    n, d = x.shape
    lanes = np.zeros((n, 128), np.float32)
    lanes[:, :d] = x * x
    s = 64
    while s >= 1:
        lanes[:, :s] = lanes[:, :s] + lanes[:, s:2 * s]
        s //= 2
    return lanes[:, 0].copy()


def read_trace(path):
    lines = open(path).read().split("\n")
    assert lines[-1] == ""
    return lines[:-1]


def test_trace_file_records(tmp_path, monkeypatch):
    x, _ = blobs(per=15, seed=2)
    start = np.array([[1, 1], [29, 1], [1, 29], [29, 29]], np.float32)
    path = tmp_path / "new" / "dir" / "trace.txt"
    monkeypatch.setenv("DERUZO_IDENTITY_TRACE", str(path))
    res, c, labels = fit(x, 4, init=2, n_init=5, seed=-1, max_iter=50, centroids=start)
    lines = read_trace(path)
    assert lines[0] == "# kmeans n=60 d=2 k=4 metric=0 seed=18446744073709551615 n_init=5 max_iter=50"
    assert lines[1] == "# format: deruzo-identity-trace v1"
    records = [line.split("\t") for line in lines[2:]]
    for i, r in enumerate(records):
        assert len(r) == 5 and r[0] == str(i) and re.fullmatch(r"[0-9a-f]{16}", r[4])
    tags = [r[1] for r in records]
    n_iter = res[1]
    want = ["fit.x_norm", "restart00.init.centroids"]
    for it in range(1, n_iter + 1):
        p = f"restart00.iter{it:02d}."
        want += [p + t for t in ("centroid_norm", "labels", "min_dist", "sums_i32", "weight_i32",
                                 "new_centroids", "shift")]
    want += ["restart00.final.labels", "restart00.final.centroids", "restart00.final.inertia",
             "fit.centroids", "fit.labels"]
    assert tags == want
    by_tag = {r[1]: r for r in records}
    assert by_tag["fit.x_norm"][2:] == ["f32", "60", fnv1a(row_norms(x))]
    assert by_tag["restart00.init.centroids"][2:] == ["f32", "8", fnv1a(start)]
    assert by_tag["fit.centroids"][2:] == ["f32", "8", fnv1a(c)]
    assert by_tag["fit.labels"][2:] == ["u32", "60", fnv1a(labels)]
    assert by_tag["restart00.final.inertia"][2:] == ["f32", "1", fnv1a(np.array([res[0]], np.float32))]
    assert by_tag[f"restart00.iter{n_iter:02d}.weight_i32"][2] == "i32"
    # A second fit appends its own format line and starts again at 0.
    fit(x, 4, init=2, max_iter=1, centroids=start)
    lines2 = read_trace(path)
    assert lines2[:len(lines)] == lines
    assert lines2[len(lines)] == "# kmeans n=60 d=2 k=4 metric=0 seed=0 n_init=1 max_iter=1"
    assert lines2[len(lines) + 1] == "# format: deruzo-identity-trace v1"
    assert lines2[len(lines) + 2].startswith("0\tfit.x_norm\tf32\t60\t")


def test_trace_restarts_follow_n_init_not_init(tmp_path, monkeypatch):
    x, _ = blobs(per=15, seed=3)
    path = tmp_path / "t.txt"
    monkeypatch.setenv("DERUZO_IDENTITY_TRACE", str(path))
    fit(x, 4, n_init=4, init=1, seed=9, max_iter=3)
    text = open(path).read()
    assert "n_init=4 max_iter=3" in text.split("\n")[0]
    assert sorted(set(re.findall(r"\trestart(\d\d)\.init\.centroids\t", text))) == ["00", "01", "02", "03"]


@pytest.mark.parametrize("value", [None, ""])
def test_no_trace_without_a_path(tmp_path, monkeypatch, value):
    if value is not None:
        monkeypatch.setenv("DERUZO_IDENTITY_TRACE", value)
    monkeypatch.chdir(tmp_path)
    x, _ = blobs(per=5)
    fit(x, 2)
    assert list(tmp_path.iterdir()) == []


def test_trace_path_that_cannot_be_opened(tmp_path, monkeypatch):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    path = blocker / "sub" / "t.txt"
    monkeypatch.setenv("DERUZO_IDENTITY_TRACE", str(path))
    x, _ = blobs(per=5)
    c = np.full((2, 2), 9, np.float32)
    labels = np.full(len(x), 9, np.uint32)
    w = np.ones(1, np.float32)
    with pytest.raises(Exception) as e:
        db.kmeans_fit(addr(x), addr(c), addr(labels), addr(w), [len(x), 2, 2, 0, 10, 1e-4, 0, 1, 1, 0])
    assert str(e.value).startswith(f"Failed to open file '{path}'")
    assert (c == 9).all() and (labels == 9).all()
