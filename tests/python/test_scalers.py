"""deruzo_scalers: standard and min-max scaler fits and transforms."""
import numpy as np
import pytest

import deruzo_scalers as sc
from fold_reference import tree_sum
from knn_reference import flush
from testutil import addr as A, refusal as raises, worker_counts

F, U = np.float32, np.uint32
NULL = "preprocessing: null Float32 pointer"
BOOL = "preprocessing host: integers expected, not booleans"
SDIM = "StandardScaler: positive dimensions with n*d<=Int32.max required"
MDIM = "MinMaxScaler: positive dimensions with n*d<=Int32.max required"
RANGE = "MinMaxScaler: finite increasing Float32 feature range required"
SNONF = "StandardScaler: nonfinite input or Float32 arithmetic overflow"
MNONF = "MinMaxScaler: nonfinite input or Float32 arithmetic overflow"


def ref_standard_fit(x, centre, scale):
    n, d = x.shape
    nf = flush(F(n))[()]
    out = np.zeros(3 * d, F)
    out[2 * d:] = 1
    if not (centre or scale):
        return out
    with np.errstate(all="ignore"):
        for j in range(d):
            col = flush(x[:, j])
            const = not np.any(col != col[0])
            mean = col[0] if const else flush(tree_sum(col) / nf)[()]
            out[j] = mean
            if scale:
                dev = flush(col - mean)
                sq = np.zeros(n, F) if const else flush(dev * dev)
                var = flush(tree_sum(sq) / nf)[()]
                out[d + j] = var
                out[2 * d + j] = 1 if var == 0 else flush(np.sqrt(var))[()]
    return out


def total_order_key(v):
    b = np.asarray(v, F).view(U).astype(np.uint64)
    return np.where(b >> 31, (~b) & 0xFFFFFFFF, b | 0x80000000)


def ref_minmax_fit(x, low, high):
    n, d = x.shape
    low, high = F(low), F(high)
    span = flush(flush(high) - flush(low))[()]
    out = np.zeros(5 * d, F)
    with np.errstate(all="ignore"):
        for j in range(d):
            k = total_order_key(x[:, j])
            mn, mx = x[np.argmin(k), j], x[np.argmax(k), j]
            rng = flush(flush(mx) - flush(mn))[()]
            div = F(1) if rng < F(1.1920929e-06) else rng
            s = flush(span / div)[()]
            out[[j, d + j, 2 * d + j, 3 * d + j, 4 * d + j]] = [mn, mx, rng, s, flush(flush(low) - flush(flush(mn) * s))]
    return out


def ref_standard_transform(x, means, scales, inverse, centre, scale):
    v = x.copy()
    m, s = flush(means), flush(scales)
    with np.errstate(all="ignore"):
        if not inverse:
            if centre:
                v = flush(flush(v) - m)
            if scale:
                v = flush(flush(v) / s)
        else:
            if scale:
                v = flush(flush(v) * s)
            if centre:
                v = flush(flush(v) + m)
    return v


def ref_minmax_transform(x, scales, offsets, inverse, clip, low, high):
    low, high = F(low), F(high)
    with np.errstate(all="ignore"):
        if inverse:
            return flush(flush(flush(x) - flush(offsets)) / flush(scales))
        v = flush(flush(offsets) + flush(flush(x) * flush(scales)))
        if clip:
            v = np.where(low > v, low, v)
            v = np.where(high < v, high, v)
        return v.astype(F)


def same_bits(a, b):
    return np.array_equal(np.asarray(a, F).view(U), np.asarray(b, F).view(U))


def fit_standard(x, centre=1, scale=1):
    n, d = x.shape
    out = np.full(3 * d, -7, F)
    assert sc.standard_fit(A(x), A(out), [n, d, centre, scale]) == 3 * d
    return out


def fit_minmax(x, low=0.0, high=1.0):
    n, d = x.shape
    out = np.full(5 * d, -7, F)
    assert sc.minmax_fit(A(x), A(out), [n, d, low, high]) == 5 * d
    return out


def matrix(n, seed):
    """Columns: normal, constant 0.1, +-0 zeros, subnormals with normals, a tiny spread,
    large offsets; 11 columns so a group of eight has a tail."""
    rng = np.random.default_rng(seed)
    x = (rng.standard_normal((n, 11)) * 3 + 1).astype(F)
    x[:, 1] = F(0.1)
    x[:, 2] = np.where(rng.random(n) < 0.5, F(0.0), F(-0.0))
    x[::2, 3] = F(1e-40)
    x[:, 4] = (F(1) + rng.integers(0, 2, n) * F(1e-15 / 1)).astype(F)
    x[:, 5] = (1e-16 * rng.standard_normal(n)).astype(F)
    x[:, 6] += F(1e6)
    return x


# ---------------------------------------------------------------- module entry

def test_registered_names_and_probes():
    names = [k for k, v in vars(sc).items() if callable(v)]
    assert names == ["preprocessing_host_numeric_mode", "preprocessing_host_vendor", "preprocessing_host_column",
                     "preprocessing_host_sabotage", "standard_fit", "standard_transform", "minmax_fit",
                     "minmax_transform", "preprocessing_numeric_mode", "preprocessing_vendor"]
    assert sc.preprocessing_host_numeric_mode() == 1 and sc.preprocessing_numeric_mode() == 1
    assert sc.preprocessing_host_vendor() == sc.preprocessing_vendor() == sc.preprocessing_host_column() == "cpu"
    assert sc.preprocessing_host_sabotage() is False
    assert raises(sc.standard_fit, 1, 2) == "TypeError: <dizu function>() missing 1 required positional argument"
    assert raises(sc.preprocessing_vendor, 1) == \
        "TypeError: <dizu function>() takes 0 positional arguments but 1 were given"


# ---------------------------------------------------------------- fits

@pytest.mark.parametrize("n", [1, 255, 256, 257, 100_000])
def test_standard_fit_bits(worker_counts, n):
    x = matrix(n, n)
    for centre, scale in ((1, 1), (0, 1), (1, 0), (0, 0)):
        assert same_bits(fit_standard(x, centre, scale), ref_standard_fit(x, centre, scale)), (centre, scale)


@pytest.mark.parametrize("n", [1, 255, 257, 100_000])
def test_minmax_fit_bits(worker_counts, n):
    x = matrix(n, n + 1)
    for low, high in ((0.0, 1.0), (-3.0, 0.5)):
        assert same_bits(fit_minmax(x, low, high), ref_minmax_fit(x, low, high))


def test_fit_statistics_against_float64():
    rng = np.random.default_rng(3)
    x = (rng.standard_normal((5000, 20)) * 10 + 3).astype(F)
    st = fit_standard(x)
    x64 = x.astype(np.float64)
    assert np.allclose(st[:20], x64.mean(0), rtol=1e-5, atol=1e-5)
    assert np.allclose(st[20:40], x64.var(0), rtol=1e-5)
    assert np.allclose(st[40:], np.sqrt(x64.var(0)), rtol=1e-5)
    mm = fit_minmax(x)
    assert np.array_equal(mm[:20], x.min(0)) and np.array_equal(mm[20:40], x.max(0))


def test_fit_edge_values():
    x = np.array([[0.1, 0.0, 5.0, 0.0, 1e-40], [0.1, -0.0, 5.0, 2e-15, 0.5], [0.1, 0.0, 5.0, 4e-15, 2.0]], F)
    st = fit_standard(x)
    assert st[0] == F(0.1) and st[5] == 0 and st[10] == 1          # constant column: exact mean
    assert st[1] == 0 and not np.signbit(st[1]) and st[11] == 1     # first row's zero
    assert 0 < st[8] < 2.0 ** -96 and st[13] == F(np.sqrt(np.float64(st[8])))
    one = fit_standard(x[:1])
    assert list(one[5:10]) == [0] * 5 and list(one[10:]) == [1] * 5
    mm = fit_minmax(x)
    assert mm[2] == 5 and mm[12] == 0 and mm[17] == 1 and mm[22] == -5   # constant column maps to low
    assert mm[4] == F(1e-40) and mm[24] == 0.0                           # subnormal min enters as zero
    z = fit_minmax(np.array([[0.0], [-0.0]], F))
    assert np.signbit(z[0]) and not np.signbit(z[1])
    tiny = fit_minmax(np.array([[0.0], [1e-7]], F))
    assert tiny[2] == F(1e-7) and tiny[3] == 1


# ---------------------------------------------------------------- transforms

@pytest.mark.parametrize("n,d", [(1, 3), (7, 11), (3000, 16)])
def test_transforms_bits(worker_counts, n, d):
    rng = np.random.default_rng(n * d)
    x = (rng.standard_normal((n, d)) * 4).astype(F)
    x[0, 0] = F(1e-40)
    means = rng.standard_normal(d).astype(F)
    scales = (rng.random(d) + 0.5).astype(F)
    offsets = rng.standard_normal(d).astype(F)
    out = np.full((n, d), -7, F)
    for inverse in (0, 1):
        for centre, scale in ((1, 1), (1, 0), (0, 1), (0, 0)):
            assert sc.standard_transform(A(x), A(means), A(scales), A(out), [n, d, inverse, centre, scale]) == n * d
            assert same_bits(out, ref_standard_transform(x, means, scales, inverse, centre, scale))
        for clip in (0, 1):
            assert sc.minmax_transform(A(x), A(scales), A(offsets), A(out), [n, d, inverse, clip, -1.0, 1.0]) == n * d
            assert same_bits(out, ref_minmax_transform(x, scales, offsets, inverse, clip, -1.0, 1.0))


def test_both_flags_zero_copies_bits_and_round_trip():
    x = np.array([[1e-40, -0.0, 3.5]], F)
    out = np.zeros_like(x)
    sc.standard_transform(A(x), A(np.full(3, np.nan, F)), A(np.ones(3, F)), A(out), [1, 3, 0, 0, 0])
    assert same_bits(out, x)
    rng = np.random.default_rng(9)
    x = rng.standard_normal((100, 4)).astype(F)
    mm = fit_minmax(x, -2.0, 2.0)
    fwd, back = np.zeros_like(x), np.zeros_like(x)
    scales, offsets = mm[12:16].copy(), mm[16:20].copy()
    sc.minmax_transform(A(x), A(scales), A(offsets), A(fwd), [100, 4, 0, 1, -2.0, 2.0])
    assert fwd.min() >= -2 and fwd.max() <= 2
    sc.minmax_transform(A(fwd), A(scales), A(offsets), A(back), [100, 4, 1, 0, -2.0, 2.0])
    assert np.allclose(back, x, atol=1e-5)


# ---------------------------------------------------------------- refusals

X4 = np.arange(8, dtype=F).reshape(4, 2)
ONES = np.ones(2, F)


def call(name, x=X4, v1=ONES, v2=ONES, out="buf", params=None):
    buf = np.full(10, 7, F)
    o = A(buf) if out == "buf" else out
    xa = A(x) if isinstance(x, np.ndarray) else x
    fn = getattr(sc, name)
    if name.endswith("fit"):
        msg = raises(fn, xa, o, params)
    else:
        msg = raises(fn, xa, A(v1) if isinstance(v1, np.ndarray) else v1, A(v2), o, params)
    assert (buf == 7).all()
    return msg


@pytest.mark.parametrize("name,params,msg", [
    ("standard_fit", [4, 2, 1], "standard_fit: requires 4 parameters"),
    ("standard_transform", [4, 2, 0, 1], "standard_transform: requires 5 parameters"),
    ("minmax_fit", [4, 2, 0.0], "minmax_fit: requires 4 parameters"),
    ("minmax_transform", [4, 2, 0, 0, 0.0], "minmax_transform: requires 6 parameters"),
    ("standard_fit", [4, True, 1, 1], BOOL),
    ("standard_fit", [4, np.bool_(False), 1, 1], BOOL),
    ("standard_fit", [4, 2.0, 1, 1], "'float' object cannot be interpreted as an integer"),
    ("minmax_fit", [4, 2, "a", 1.0], "must be real number, not str"),
    ("standard_fit", [0, 2, 1, 1], SDIM),
    ("standard_fit", [4, 0, 1, 1], SDIM),
    ("standard_fit", [2 ** 31, 1, 1, 1], SDIM),
    ("standard_fit", [65536, 32768, 1, 1], SDIM),
    ("standard_fit", [4, 2, 2, 1], "StandardScaler: flags must be 0 or 1"),
    ("standard_fit", [4, 2, 1, -1], "StandardScaler: flags must be 0 or 1"),
    ("standard_fit", [0, 2, 2, 1], SDIM),
    ("standard_transform", [4, 2, 0, 3, 1], "StandardScaler: flags must be 0 or 1"),
    ("standard_transform", [4, 2, 2, 1, 1], "StandardScaler: invalid transform parameters"),
    ("minmax_fit", [4, 0, 0.0, 1.0], MDIM),
    ("minmax_fit", [4, 2, 0.0, 0.0], RANGE),
    ("minmax_fit", [4, 2, 1.0, 0.0], RANGE),
    ("minmax_fit", [4, 2, float("nan"), 1.0], RANGE),
    ("minmax_fit", [4, 2, 0.0, float("inf")], RANGE),
    ("minmax_fit", [4, 2, 1.0, 1.00000001], RANGE),
    ("minmax_transform", [4, 2, 0, 0, 1.0, 0.0], RANGE),
    ("minmax_transform", [4, 2, 0, 2, 0.0, 1.0], "MinMaxScaler: invalid transform parameters"),
    ("minmax_transform", [4, 2, -1, 0, 0.0, 1.0], "MinMaxScaler: invalid transform parameters"),
])
def test_parameter_refusals(name, params, msg):
    assert call(name, params=params) == msg


def test_dimension_limit_passes_validation():
    # n*d = 2147483647 passes the dimension test: the (null) X address is refused next.
    assert call("standard_fit", x=0, params=[2147483647, 1, 1, 1]) == NULL
    assert call("minmax_fit", x=0, params=[1, 2147483647, 0.0, 1.0]) == NULL


@pytest.mark.parametrize("name", ["standard_fit", "standard_transform", "minmax_fit", "minmax_transform"])
def test_null_addresses(name):
    params = {"standard_fit": [4, 2, 1, 1], "standard_transform": [4, 2, 0, 1, 1],
              "minmax_fit": [4, 2, 0.0, 1.0], "minmax_transform": [4, 2, 0, 0, 0.0, 1.0]}[name]
    assert call(name, x=0, params=params) == NULL
    assert call(name, out=0, params=params) == NULL
    assert call(name, x=True, params=params) == BOOL
    if name.endswith("transform"):
        assert call(name, v1=0, params=params) == NULL


def with_value(a, i, v):
    b = a.copy()
    b.flat[i] = v
    return b


@pytest.mark.parametrize("case,msg", [
    (dict(name="standard_fit", x=with_value(X4, 3, np.inf), params=[4, 2, 1, 1]), SNONF),
    (dict(name="minmax_fit", x=with_value(X4, 0, np.nan), params=[4, 2, 0.0, 1.0]), MNONF),
    (dict(name="standard_transform", v1=np.array([np.nan, 0], F), params=[4, 2, 0, 1, 1]), SNONF),
    (dict(name="standard_transform", v2=np.array([1, np.inf], F), params=[4, 2, 0, 1, 1]), SNONF),
    (dict(name="standard_transform", v2=np.array([1, 0], F), params=[4, 2, 0, 1, 1]),
     "StandardScaler: scale must be positive"),
    (dict(name="standard_transform", v2=np.array([1, -0.0], F), params=[4, 2, 1, 0, 1]),
     "StandardScaler: scale must be positive"),
    (dict(name="minmax_transform", v1=np.array([1, -1], F), params=[4, 2, 0, 0, 0.0, 1.0]),
     "MinMaxScaler: scale must be positive"),
    (dict(name="minmax_transform", v2=np.array([1, np.inf], F), params=[4, 2, 0, 0, 0.0, 1.0]), MNONF),
    (dict(name="minmax_transform", v1=np.array([3e38, 1], F), params=[4, 2, 0, 0, 0.0, 1.0]), MNONF),  # after kernel
    (dict(name="standard_fit", x=np.array([[3e38], [2e38], [3e38]], F), params=[3, 1, 1, 1]), SNONF),               # sum overflow
    # constant columns keep their first value as the mean, but their sums overflow all the same
    (dict(name="standard_fit", x=np.full((5, 3), 3e38, F), params=[5, 3, 1, 1]), SNONF),
    (dict(name="standard_fit", x=np.full((5, 3), -3e38, F), params=[5, 3, 1, 0]), SNONF),
    (dict(name="standard_fit", x=np.full((5, 3), 3e38, F), params=[5, 3, 0, 1]), SNONF),
    (dict(name="minmax_fit", x=np.array([[-3e38], [3e38]], F), params=[2, 1, 0.0, 1.0]), MNONF),      # range overflow
    (dict(name="minmax_fit", x=np.array([[0.0], [1e10]], F), params=[2, 1, 0.0, 1e-30]),
     "MinMaxScaler: Float32 scale underflow"),
])
def test_data_refusals(case, msg):
    assert call(**case) == msg


def test_transform_accepts_unread_nan_vectors():
    out = np.zeros((4, 2), F)
    nan2 = np.full(2, np.nan, F)
    assert sc.standard_transform(A(X4), A(nan2), A(ONES), A(out), [4, 2, 0, 0, 1]) == 8
    assert sc.standard_transform(A(X4), A(ONES), A(nan2), A(out), [4, 2, 0, 1, 0]) == 8


def test_clip_and_overflow():
    x = np.array([[100.0], [-100.0]], F)
    s, o = np.ones(1, F), np.zeros(1, F)
    out = np.zeros(2, F)
    sc.minmax_transform(A(x), A(s), A(o), A(out), [2, 1, 0, 1, 0.0, 1.0])
    assert list(out) == [1.0, 0.0]
    sc.minmax_transform(A(x), A(s), A(o), A(out), [2, 1, 0, 0, 0.0, 1.0])
    assert list(out) == [100.0, -100.0]
    big = np.array([[3e38]], F)
    assert raises(sc.minmax_transform, A(big), A(np.full(1, 10, F)), A(o), A(out), [1, 1, 0, 0, 0.0, 1.0]) == MNONF
    sc.minmax_transform(A(big), A(np.full(1, 10, F)), A(o), A(out), [1, 1, 0, 1, 0.0, 1.0])
    assert out[0] == 1.0
