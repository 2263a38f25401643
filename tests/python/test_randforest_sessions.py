"""deruzo_randforest fits that take X another way: row-major, from a data session, from
chosen rows of a session, and from a DART session of deruzo_treetools."""
import numpy as np
import pytest

import deruzo_randforest as rf
import deruzo_treetools as tt
from rf_support import data, params
from testutil import refusal


def legacy(result):
    """The lists of an export, released after reading."""
    lists = rf.forest_export_legacy(result[0])
    rf.forest_export_release(result[0])
    return lists


XC, YC = data(250, 4, 3, seed=21)
XR, YR = data(250, 4, 0, seed=22)


def open_session(x_cm, layout=0):
    return rf.rf_data_session_open(x_cm.ctypes.data, [x_cm.shape[1], x_cm.shape[0], layout, 0])


@pytest.mark.parametrize("classifier", [True, False])
def test_row_major_fit_is_the_fit_of_the_transposed_buffer(classifier):
    x, y, k, crit = (XC, YC, 3, 1) if classifier else (XR, YR, 0, 4)
    kind = "rf_classifier_fit" if classifier else "rf_regressor_fit"
    rows = np.ascontiguousarray(x.T)
    want = getattr(rf, kind)(x.ctypes.data, y.ctypes.data, params(250, 4, k), crit)
    assert getattr(rf, kind + "_rowmajor")(rows.ctypes.data, y.ctypes.data, params(250, 4, k), crit) == want
    assert legacy(getattr(rf, kind + "_rowmajor_export")(rows.ctypes.data, y.ctypes.data, params(250, 4, k), crit)) == want


def test_session_fits_equal_the_column_major_fits():
    for layout, buf in ((0, XR), (1, np.ascontiguousarray(XR.T)), (-1, np.ascontiguousarray(XR.T))):
        h = rf.rf_data_session_open(buf.ctypes.data, [250, 4, layout, 0])
        want = rf.rf_regressor_fit(XR.ctypes.data, YR.ctypes.data, params(250, 4), 2)
        got = rf.rf_regressor_fit_session_export(h, YR.ctypes.data, params(250, 4), 2)
        assert legacy(got) == want
        assert legacy(rf.rf_regressor_fit_session_export(h, YR.ctypes.data, params(250, 4), 2)) == want
        rf.rf_data_session_close(h)
    h = open_session(XR)
    ids = np.array([5, 5, 9, 0, 249, 5] + list(range(100, 200)), np.int32)
    g = np.ascontiguousarray(XR[:, ids])
    yg = np.random.default_rng(1).uniform(1, 2, len(ids)).astype(np.float32)
    want = rf.rf_regressor_fit(g.ctypes.data, yg.ctypes.data, params(len(ids), 4), 2)
    got = rf.rf_regressor_fit_session_rows_export(h, ids.ctypes.data, yg.ctypes.data, params(len(ids), 4), 2)
    assert legacy(got) == want
    rf.rf_data_session_close(h)
    h = open_session(XC)
    w = np.linspace(0.1, 3, 250).astype(np.float32)
    want = rf.rf_classifier_fit_weighted(XC.ctypes.data, YC.ctypes.data, params(250, 4, 3), 0, w.ctypes.data)
    assert legacy(rf.rf_classifier_fit_weighted_session_export(h, YC.ctypes.data, params(250, 4, 3), 0,
                                                               w.ctypes.data)) == want
    ones = np.ones(250, np.float32)
    assert legacy(rf.rf_classifier_fit_weighted_session_export(h, YC.ctypes.data, params(250, 4, 3), 0,
                                                               ones.ctypes.data)) == \
        rf.rf_classifier_fit(XC.ctypes.data, YC.ctypes.data, params(250, 4, 3), 0)
    rf.rf_data_session_close(h)


def test_open_stores_the_column_major_copy_and_handles_advance():
    rows = np.arange(1, 7, dtype=np.float32)
    y = np.array([1.0, 2.0], np.float32)
    a = rf.rf_data_session_open(rows.ctypes.data, [2, 3, 1, 0])
    cm = np.array([1, 4, 2, 5, 3, 6], np.float32)
    p = params(2, 3, n_bins=2, bootstrap=0)
    assert legacy(rf.rf_regressor_fit_session_export(a, y.ctypes.data, p, 2)) == rf.rf_regressor_fit(
        cm.ctypes.data, y.ctypes.data, p, 2)
    bad = cm.copy()
    bad[4] = np.nan
    assert refusal(rf.rf_data_session_open, bad.ctypes.data, [2, 3, 0, 0]).startswith(
        "rf_data_session_open: X contains NaN; the forest has no missing-value arm")
    b = rf.rf_data_session_open(cm.ctypes.data, [2, 3, 0, 0])
    assert b == a + 1
    rf.rf_data_session_close(a)
    assert refusal(rf.rf_data_session_close, a) == "unknown or closed forest data session handle"
    assert rf.rf_data_session_open(cm.ctypes.data, [2, 3, 0, 0]) == b + 1
    assert legacy(rf.rf_regressor_fit_session_export(b, y.ctypes.data, p, 2))[5] == [4, 1]


def session_cases():
    x = XR
    h = open_session(x)
    ids = np.array([0, 250], np.int32)
    w = np.ones(250, np.float32)
    nan_w = w.copy()
    nan_w[3] = np.nan
    y = YR.ctypes.data
    return h, [
        (rf.rf_data_session_open, (x.ctypes.data, [250, 4, 0]), "rf_data_session_open: params must hold 4 values"),
        (rf.rf_data_session_open, (0, [0, 4, 0, 0]), "rf_data_session_open: invalid shape"),
        (rf.rf_data_session_open, (0, [250, 4, 0, 1]),
         "rf_data_session_open: shared quantile tables are a FAST option; an IDENTICAL member draws its own sample"),
        (rf.rf_data_session_open, (0, [250, 4, 0, 0]), "deruzo: null float32 buffer address"),
        (rf.rf_data_session_open, (x.ctypes.data, [250, 4, True, 0]), "rf host: integers expected, not booleans"),
        (rf.rf_data_session_open, (x.ctypes.data, [2 ** 31, 4, 0, 0]),
         "rf_data_session_open: n_rows and n_cols must be below 2^31"),
        (rf.rf_regressor_fit_session_export, (h, y, params(250, 4)[:15], 2),
         "rf_regressor_fit_session: params must hold 16 values, got 15"),
        (rf.rf_regressor_fit_session_export, (h, y, params(250, 4, 3), 2),
         "rf_regressor_fit_session: n_classes (slot 2) must be 0"),
        (rf.rf_regressor_fit_session_export, (h, y, params(250, 4), 0),
         "rf_regressor_fit_session: split criterion 0 has no arm in this objective's GainPerSplit (objectives, "
         "DEVIATION 407); accepted: MSE/POISSON/GAMMA/INVERSE_GAUSSIAN"),
        (rf.rf_regressor_fit_session_export, (h, y, params(250, 5), 2),
         "rf_regressor_fit_session: params name 250 x 5, the session holds 250 x 4"),
        (rf.rf_regressor_fit_session_export, (h + 1000, y, params(250, 4), 2),
         "unknown or closed forest data session handle"),
        (rf.rf_regressor_fit_session_rows_export, (h + 1000, ids.ctypes.data, y, params(0, 4), 2),
         "rf_regressor_fit_session_rows: no rows"),
        (rf.rf_regressor_fit_session_rows_export, (h, 0, y, params(2, 4), 2), "deruzo: null int32 buffer address"),
        (rf.rf_regressor_fit_session_rows_export, (h, ids.ctypes.data, y, params(2, 3), 2),
         "rf_regressor_fit_session_rows: the session holds another column count"),
        (rf.rf_regressor_fit_session_rows_export, (h, ids.ctypes.data, y, params(2, 4), 2),
         "rf_regressor_fit_session_rows: a row id is outside the session's X"),
        (rf.rf_classifier_fit_weighted_session_export, (h, y, params(250, 4, 1), 0, w.ctypes.data),
         "rf_classifier_fit_weighted_session: n_classes must be >= 2"),
        (rf.rf_classifier_fit_weighted_session_export, (h, y, params(250, 4, 3), 0, 0),
         "weighted RF requires a nonzero Float32 weight pointer"),
        (rf.rf_classifier_fit_weighted_session_export, (h, y, params(0, 4, 3), 0, w.ctypes.data),
         "class weights must have positive total"),
        (rf.rf_classifier_fit_weighted_session_export, (h, y, params(250, 4, 3), 0, nan_w.ctypes.data),
         "class weights must be finite and nonnegative"),
        (rf.rf_regressor_fit_rowmajor, (XR.ctypes.data, y, params(250, 4, 2), 2),
         "rf_regressor_fit: n_classes (slot 2) must be 0"),
        (rf.rf_classifier_fit_rowmajor_export, (XC.ctypes.data, YC.ctypes.data, params(0, 4, 1), 0),
         "rf_classifier_fit: n_classes must be >= 2"),
        (rf.rf_classifier_fit_rowmajor, (XC.ctypes.data, YC.ctypes.data, params(250, 0, 3), 0),
         "rf_classifier_fit: n_rows and n_cols must be >= 1"),
        (rf.rf_regressor_fit_rowmajor_export, (0, y, params(250, 4), 2), "deruzo: null float32 buffer address"),
    ], (ids, w, nan_w)


SESSION_H, SESSION_CASES, SESSION_KEEP = session_cases()


@pytest.mark.parametrize("fn,args,message", SESSION_CASES)
def test_session_and_row_major_refusals(fn, args, message):
    assert refusal(fn, *args) == message


# --- DART sessions ---------------------------------------------------------------------------

def dart_session(n=300, f=6, classes=1):
    rng = np.random.default_rng(9)
    x = rng.standard_normal((n, f)).astype(np.float32)
    y = (x[:, 0] * 2 + x[:, 1] ** 2).astype(np.float32)
    base = np.array([0.5], np.float32)
    h = tt.x_trees_dart_open(x.ctypes.data, y.ctypes.data, base.ctypes.data, [n, f, classes, 0, 2, 3])
    flag = np.zeros(1, np.int32)
    z = np.zeros(1, np.float32)
    tt.x_trees_dart_step(h, z.ctypes.data, z.ctypes.data, flag.ctypes.data, flag.ctypes.data, [], [0, 0, 0, 0])
    return h, x, y, base, (flag, z)


def test_dart_fit_is_the_fit_of_the_gathered_matrix_and_gradient():
    h, x, y, base, keep = dart_session()
    rows = np.array([3, 3, 3] + list(range(10, 290)), np.int32)
    cols = np.array([5, 0, 2], np.int32)
    g = np.ascontiguousarray(x[rows][:, cols].T)
    t = -(base[0] - y[rows])
    p = params(len(rows), 3)
    want = rf.rf_regressor_fit(g.ctypes.data, t.ctypes.data, p, 2)
    first = legacy(rf.rf_regressor_fit_dart_export(h, 0, rows.ctypes.data, cols.ctypes.data, p, 2))
    assert first == want
    assert legacy(rf.rf_regressor_fit_dart_export(h, 0, rows.ctypes.data, cols.ctypes.data, p, 2)) == want
    whole = legacy(rf.rf_regressor_fit_dart_export(h, 0, 0, 0, params(300, 6), 2))
    xt = np.ascontiguousarray(x.T)
    t_all = -(base[0] - y)
    assert whole == rf.rf_regressor_fit(xt.ctypes.data, t_all.ctypes.data, params(300, 6), 2)
    # A tree added and a step taken change the gradients, so the forest changes.
    feat, thr, left = np.array([0, 0, 0], np.int32), np.zeros(3, np.float32), np.array([1, -1, -1], np.int32)
    out = np.zeros(3, np.float32)
    bag = np.zeros(1, np.int32)
    tt.x_trees_dart_add(h, feat.ctypes.data, thr.ctypes.data, left.ctypes.data, out.ctypes.data, bag.ctypes.data,
                        [0, 0, 0, 3, 0.5, 0.0, 1.0, 0.0, 0.0, 0])
    c = np.array([0.5], np.float32)
    th = np.array([0], np.uint64)
    mask = np.zeros(1, np.int32)
    tt.x_trees_dart_step(h, c.ctypes.data, th.ctypes.data, mask.ctypes.data, keep[0].ctypes.data, [], [1, 1, 2, 0])
    after = legacy(rf.rf_regressor_fit_dart_export(h, 0, rows.ctypes.data, cols.ctypes.data, p, 2))
    assert after != first
    tt.x_trees_dart_close(h, keep[0].ctypes.data)
    assert refusal(rf.rf_regressor_fit_dart_export, h, 0, 0, 0, params(300, 6), 2) == \
        "x_trees dart: unknown or closed session handle"


def test_dart_refusals():
    h, x, y, base, keep = dart_session(50, 8)
    bad_rows = np.array([49, 50], np.int32)
    bad_cols = np.array([1, 8], np.int32)
    cols = np.zeros(9, np.int32)
    for args, message in [
        ((h, 1, 0, 0, params(49, 8)), "rf_regressor_fit_dart: class out of range"),
        ((h, -1, 0, 0, params(50, 8)), "rf_regressor_fit_dart: class out of range"),
        ((h, 0, 0, 0, params(0, 8)), "rf_regressor_fit_dart: invalid shape"),
        ((h, 0, 0, 0, params(49, 8)), "rf_regressor_fit_dart: params name a shape the DART session does not hold"),
        ((h, 0, 0, 0, params(50, 9)), "rf_regressor_fit_dart: params name a shape the DART session does not hold"),
        ((h, 0, 0, cols.ctypes.data, params(50, 9)), "rf_regressor_fit_dart: more columns than X holds"),
        ((h, 0, bad_rows.ctypes.data, 0, params(2, 8)), "rf_regressor_fit_dart: a row id is outside the DART session's X"),
        ((h, 0, 0, bad_cols.ctypes.data, params(50, 2)),
         "rf_regressor_fit_dart: a column id is outside the DART session's X"),
        ((h, 0, 0, 0, params(50, 8, 2)), "rf_regressor_fit_dart: n_classes (slot 2) must be 0"),
        ((h + 1000, 0, 0, 0, params(50, 8)), "x_trees dart: unknown or closed session handle"),
    ]:
        assert refusal(rf.rf_regressor_fit_dart_export, *args, 2) == message
    tt.x_trees_dart_close(h, keep[0].ctypes.data)
