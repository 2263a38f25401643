"""deruzo_models: the scaler transforms it registers beside the scaler module."""
import numpy as np
import pytest

import deruzo_models as dm
import deruzo_scalers as ds
from knn_reference import THREADS, bits, flush, threads  # noqa: F401 (fixture)
from testutil import refusal

F = np.float32


def data():
    rng = np.random.default_rng(3)
    x = rng.standard_normal((301, 7)).astype(F)
    x[::5, 2] = F(1e-40)
    mean = rng.standard_normal(7).astype(F)
    scale = (rng.random(7) + 0.5).astype(F)
    return x, mean, scale


@pytest.mark.parametrize("t", THREADS)
def test_standard_and_minmax_equal_numpy_with_flushes(threads, t):
    threads(t)
    x, mean, scale = data()
    n, d = x.shape
    out = np.full_like(x, 7.0)
    assert dm.standard_transform(x.ctypes.data, mean.ctypes.data, scale.ctypes.data, out.ctypes.data,
                                 [n, d, 0, 1, 1]) == n * d
    want = flush(flush(flush(x) - flush(mean)) / flush(scale))
    assert np.array_equal(bits(out), bits(want))
    assert dm.minmax_transform(x.ctypes.data, scale.ctypes.data, mean.ctypes.data, out.ctypes.data,
                               [n, d, 0, 0, 0.0, 1.0]) == n * d
    want = flush(flush(flush(flush(x) * flush(scale)) + flush(mean)))
    assert np.array_equal(bits(out), bits(want))


def test_same_results_as_the_scaler_module_and_in_place():
    x, mean, scale = data()
    n, d = x.shape
    a, b = np.zeros_like(x), x.copy()
    ds.standard_transform(x.ctypes.data, mean.ctypes.data, scale.ctypes.data, a.ctypes.data, [n, d, 1, 1, 1])
    dm.standard_transform(b.ctypes.data, mean.ctypes.data, scale.ctypes.data, b.ctypes.data, [n, d, 1, 1, 1])
    assert np.array_equal(bits(a), bits(b))


def test_refusals_use_this_modules_boolean_text():
    x, mean, scale = data()
    out = np.full(4, 7.0, F)
    a = x.ctypes.data
    assert refusal(dm.standard_transform, a, a, a, out.ctypes.data, [2, 2, 0, True, 1]) == (
        "estimators host: integers expected, not booleans")
    assert refusal(dm.standard_transform, a, a, a, out.ctypes.data, [2, 2, 0, 2, 1]) == (
        "StandardScaler: flags must be 0 or 1")
    assert refusal(dm.standard_transform, a, a, a, out.ctypes.data, [2, 2]) == "standard_transform: requires 5 parameters"
    assert refusal(dm.minmax_transform, a, a, a, out.ctypes.data, [2, 2, 0, 0, 1.0, 1.0]) == (
        "MinMaxScaler: finite increasing Float32 feature range required")
    assert refusal(dm.minmax_transform, 0, a, a, out.ctypes.data, [2, 2, 0, 0, 0.0, 1.0]) == (
        "preprocessing: null Float32 pointer")
    assert np.all(out == 7.0)
