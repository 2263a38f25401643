"""deruzo_models: registration table, probes, arity texts and the argument conversions."""
import operator

import numpy as np
import pytest

import deruzo_base as db
import deruzo_models as dm
from testutil import assert_arity_messages, refusal

# The whole registration table in order, with arities.
TABLE = [
    ("estimators_host_numeric_mode", 0), ("py2dizu_rows", 4), ("py2dizu_linear_flags", 0),
    ("estimators_host_vendor", 0), ("estimators_host_column", 0), ("estimators_host_sabotage", 0),
    ("estimators_vendor", 0), ("estimators_numeric_mode", 0), ("kde_score_samples", 7), ("pca_fit", 7),
    ("pca_fit_full", 7), ("tsvd_fit", 4), ("tsvd_explained", 5), ("tsvd_fit_explained", 6), ("ols_fit", 4),
    ("lm_col_sums", 3), ("lm_classical_stats", 0), ("lm_col_sums_pair", 5), ("lm_means_finish", 5),
    ("lm_intercept", 4), ("pca_rank_finish", 4), ("lm_center", 4), ("lm_scale_rows", 4), ("ridge_fit", 4),
    ("linear_gram_fit", 6), ("linear_gram_solve_default", 0), ("dbscan_fit", 4), ("dbscan_fit_core", 5),
    ("dbscan_core_arrays", 4), ("estimators_py2dizu_cluster", 0), ("labeled_reference_predict", 2),
    ("qn_fit", 5), ("ols_predict", 4), ("tsvd_transform", 4), ("pca_transform", 5), ("pca_whiten_transform", 6),
    ("pca_whiten_inverse_transform", 6), ("inverse_transform", 5), ("qn_decision_function", 4),
    ("qn_predict_binary", 4), ("qn_sigmoid", 3), ("qn_softmax", 3), ("standard_transform", 5),
    ("minmax_transform", 5), ("cd_predict", 4), ("kernel_ridge_predict", 2), ("nystroem_transform", 2),
    ("rbf_sampler_transform", 2),
]
ARITY = dict(TABLE)
REGISTERED = [n for n in dm.__dict__ if not n.startswith("__")]

# Entries that must be present in this build.
BUILT = {
    "estimators_host_numeric_mode", "py2dizu_linear_flags", "estimators_host_vendor", "estimators_host_column",
    "estimators_host_sabotage", "estimators_vendor", "estimators_numeric_mode", "lm_classical_stats",
    "linear_gram_solve_default", "estimators_py2dizu_cluster", "pca_fit", "pca_fit_full", "tsvd_fit",
    "tsvd_explained", "tsvd_fit_explained", "pca_rank_finish", "ols_fit", "ridge_fit", "ols_predict",
    "tsvd_transform", "pca_transform", "pca_whiten_transform", "pca_whiten_inverse_transform", "inverse_transform",
    "qn_fit", "qn_decision_function", "qn_predict_binary", "qn_sigmoid", "qn_softmax",
    "labeled_reference_predict", "cd_predict", "kernel_ridge_predict", "nystroem_transform", "rbf_sampler_transform",
    "py2dizu_rows", "linear_gram_fit", "lm_col_sums", "lm_col_sums_pair", "lm_means_finish", "lm_intercept",
    "lm_center", "lm_scale_rows", "kde_score_samples", "dbscan_fit", "dbscan_fit_core", "dbscan_core_arrays",
    "standard_transform", "minmax_transform",
}

PROBES = [
    ("estimators_host_numeric_mode", 1), ("estimators_host_vendor", "cpu"), ("estimators_host_column", "cpu"),
    ("estimators_host_sabotage", False), ("estimators_vendor", "cpu"), ("estimators_numeric_mode", 1),
    ("lm_classical_stats", 0), ("linear_gram_solve_default", True), ("estimators_py2dizu_cluster", 1),
    ("py2dizu_linear_flags", 3),
]


def test_registered_names_follow_the_table_order():
    assert REGISTERED == [n for n, _ in TABLE]
    assert set(REGISTERED) == BUILT
    order = [n for n, _ in TABLE]
    assert REGISTERED == sorted(REGISTERED, key=order.index)
    assert dm.__doc__ is None


@pytest.mark.parametrize("name,want", PROBES)
def test_probes_repeatedly(name, want):
    for _ in range(2):
        got = getattr(dm, name)()
        assert got == want and type(got) is type(want)


@pytest.mark.parametrize("name", REGISTERED)
def test_arity_messages(name):
    assert_arity_messages(getattr(dm, name), ARITY[name])


def test_keywords_are_refused_by_the_interpreter():
    with pytest.raises(TypeError):
        dm.estimators_vendor(x=1)


def test_both_modules_share_one_process():
    assert db.core_host_vendor() == dm.estimators_host_vendor() == "cpu"
    x = np.arange(6, dtype=np.float32).reshape(3, 2)
    coef = np.array([1.0, 2.0], np.float32)
    out = np.zeros(3, np.float32)
    assert dm.ols_predict(x.ctypes.data, coef.ctypes.data, out.ctypes.data, [3, 2, 0.0]) == 0
    assert out.tolist() == [2.0, 8.0, 14.0]


def _index_error(value):
    try:
        operator.index(value)
    except TypeError as e:
        return str(e)


def _predict_rows(n_rows):
    x = np.ones((4, 2), np.float32)
    coef = np.ones(2, np.float32)
    out = np.zeros(4, np.float32)
    dm.ols_predict(x.ctypes.data, coef.ctypes.data, out.ctypes.data, [n_rows, 2, 0.5])
    return out


BOOL_TEXT = "estimators host: integers expected, not booleans"


@pytest.mark.parametrize("value,want", [
    (np.int64(3), [2.5, 2.5, 2.5, 0.0]), (np.uint8(1), [2.5, 0.0, 0.0, 0.0]),
    (True, BOOL_TEXT), (False, BOOL_TEXT), (np.bool_(True), BOOL_TEXT),
    (3.0, _index_error(3.0)), ("3", _index_error("3")),
    (2 ** 63, "int too big to convert"),
])
def test_index_conversion(value, want):
    if isinstance(want, list):
        assert _predict_rows(value).tolist() == want
    else:
        assert refusal(_predict_rows, value) == want


@pytest.mark.parametrize("n_rows,text", [(0, "0"), (-3, "-3")])
def test_positive_counts(n_rows, text):
    assert refusal(_predict_rows, n_rows) == f"estimators host: n_rows must be at least 1, got {text}"


def test_a_boolean_address_is_refused():
    x = np.ones((1, 2), np.float32)
    assert refusal(dm.ols_predict, True, x.ctypes.data, x.ctypes.data, [1, 2, 0.0]) == BOOL_TEXT


# Row (or column) counts whose buffers could not be sized, with one or three features: each
# entry must refuse before reading (ols_predict and qn_decision_function once read past the
# caller's buffers) or allocating, and write nothing.
HUGE_ROWS = [2 ** 61 + 1, 2 ** 62, 2 ** 63 - 1]
_QN = [2, 0.0, 1.0, 1e-4, 0.0, 20, 10, 5, 1, 1, 0, 0]


def _sized_calls(n, d):
    x = np.ones(128, np.float32)
    out = np.full(64, 7.0, np.float32)
    labels = np.full(64, 7, np.int32)
    a = x.ctypes.data
    calls = [
        ("ols_fit", (a, a, out.ctypes.data, [n, d])),
        ("ridge_fit", (a, a, out.ctypes.data, [n, d, 0.5])),
        ("ols_predict", (a, a, out.ctypes.data, [n, d, 0.25])),
        ("dbscan_fit", (a, labels.ctypes.data, 0, [n, d, 1.5, 3, 0, 0, 0, 0])),
        ("qn_fit", (a, np.zeros(64, np.float32).ctypes.data, out.ctypes.data, out.ctypes.data, [n, d] + _QN)),
        ("qn_decision_function", (a, a, out.ctypes.data, [n, d, 1, 1])),
        ("qn_decision_function", (a, a, out.ctypes.data, [n, d, 1, 3])),
        ("lm_means_finish", (a, out.ctypes.data, out.ctypes.data, [n, 24, 0], 3.0)),
        ("lm_intercept", (a, a, [n], 0.5)),
        ("pca_rank_finish", (a, a, [n, -1], 0.9)),
        ("kde_score_samples", (a, a, a, out.ctypes.data, [n, 4, d, 0.8, 1, 0], "gaussian", "euclidean")),
        ("py2dizu_rows", (1, a, out.ctypes.data, [n, 2])),
        # n is the L-BFGS history here: that many pairs of coefficient vectors
        ("qn_fit", (a, np.zeros(24, np.float32).ctypes.data, out.ctypes.data, out.ctypes.data,
                    [24, d] + _QN[:7] + [n] + _QN[8:])),
    ]
    return calls, (x, out, labels)


@pytest.mark.parametrize("n", HUGE_ROWS)
@pytest.mark.parametrize("d", [1, 3])
def test_rows_past_any_buffer_are_refused(n, d):
    calls, (_, out, labels) = _sized_calls(n, d)
    for name, args in calls:
        assert refusal(getattr(dm, name), *args) == f"{name}: size product overflows int64"
    assert np.all(out == 7.0) and np.all(labels == 7)
