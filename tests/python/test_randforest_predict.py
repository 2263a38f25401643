"""deruzo_randforest predictions: flat forests in caller memory and resident forests."""
import hashlib
import os
import subprocess
import sys

import numpy as np
import pytest

import deruzo_randforest as rf
import deruzo_treetools as tt
from rf_support import data, leaves, params
from testutil import laid_over, refusal, results_per_worker_count

HERE = os.path.dirname(__file__)


def flat(forest):
    """The five flat arrays of a six-item forest list."""
    return [np.array(forest[0], np.int32), np.array(forest[1], np.int32), np.array(forest[2], np.float32),
            np.array(forest[3], np.int32), np.array(forest[4], np.float32)]


X3, Y3 = data(400, 5, 3, seed=11)
FOREST3 = flat(rf.rf_classifier_fit(X3.ctypes.data, Y3.ctypes.data, params(400, 5, 3, n_trees=9), 0))
XR, YR = data(400, 5, 0, seed=12)
FORESTR = flat(rf.rf_regressor_fit(XR.ctypes.data, YR.ctypes.data, params(400, 5, n_trees=9), 2))


def numpy_mean(forest, rows, k):
    """float32 sums over trees in tree order, then the division by float32(n_trees)."""
    lists = [f.tolist() for f in forest[:4]]
    reached = leaves(lists, np.ascontiguousarray(rows.T))
    vals = forest[4].reshape(-1, k)
    acc = np.zeros((len(rows), k), np.float32)
    for t in range(len(reached)):
        acc = acc + vals[reached[t]]
    return acc / np.float32(len(reached))


def query_rows(seed, n=700):
    q = np.random.default_rng(seed).standard_normal((n, 5)).astype(np.float32)
    q[3, 1] = np.nan
    q[4, :] = np.inf
    return q


@pytest.mark.parametrize("name,forest,k", [("rf_predict_proba", FOREST3, 3), ("rf_predict_reg", FORESTR, 1)])
def test_flat_prediction_is_the_tree_order_float32_mean(name, forest, k):
    q = query_rows(1)
    out = np.full((len(q), k), -1.0, np.float32)
    fn = getattr(rf, name)
    assert fn(*[a.ctypes.data for a in forest], q.ctypes.data, out.ctypes.data, [len(q), 5, 9, k]) == len(q)
    assert np.array_equal(out.view(np.uint32), numpy_mean(forest, np.nan_to_num(q, nan=np.inf), k).view(np.uint32))


def flat_cases():
    addrs = [a.ctypes.data for a in FOREST3]
    bad_start = FOREST3[0].copy()
    bad_start[0] = 1
    few = FOREST3[0].copy()
    few[9] = 3
    q = np.zeros((5, 5), np.float32)
    out = np.zeros(15, np.float32)
    ok = addrs + [q.ctypes.data, out.ctypes.data]
    return [
        ("rf_predict_proba", ok[:7] + [[5, 5, 9]],
         "rf_predict_proba: params must hold [n_rows, n_cols, n_trees, num_outputs], got 3"),
        ("rf_predict_proba", ok[:7] + [[5, 5, 9, 1]], "rf_predict_proba: n_trees must be >= 1 and num_outputs >= 2"),
        ("rf_predict_reg", ok[:7] + [[5, 5, 9, 2]], "rf_predict_reg: n_trees must be >= 1 and num_outputs must be 1"),
        ("rf_predict_reg", ok[:7] + [[5, 5, 0, 1]], "rf_predict_reg: n_trees must be >= 1 and num_outputs must be 1"),
        ("rf_predict_proba", ok[:7] + [[-1, 5, 9, 3]], "rf_predict_proba: n_rows must be >= 0 and n_cols >= 1"),
        ("rf_predict_proba", ok[:7] + [[2 ** 62, 5, 9, 3]], "rf_predict_proba: size product overflows int64"),
        ("rf_predict_proba", [0] + ok[1:7] + [[5, 5, 9, 3]], "deruzo: null int32 buffer address"),
        ("rf_predict_proba", ok[:2] + [0] + ok[3:7] + [[5, 5, 9, 3]], "deruzo: null float32 buffer address"),
        ("rf_predict_proba", ok[:6] + [0, [5, 5, 9, 3]], "deruzo: null float32 buffer address"),
        ("rf_predict_proba", [bad_start.ctypes.data] + ok[1:7] + [[5, 5, 9, 3]],
         "rf_predict_proba: tree_offsets must start at 0 and hold at least one node per tree"),
        ("rf_predict_proba", [few.ctypes.data] + ok[1:7] + [[5, 5, 9, 3]],
         "rf_predict_proba: tree_offsets must start at 0 and hold at least one node per tree"),
        # More trees than an int32 node count can hold: refused without reading past the offsets.
        ("rf_predict_proba", ok[:7] + [[5, 5, 2 ** 31, 3]],
         "rf_predict_proba: tree_offsets must start at 0 and hold at least one node per tree"),
        ("rf_predict_proba", ok[:5] + [0, ok[6], [5, 5, 9, 3]], "deruzo: null float32 buffer address"),
        ("rf_predict_proba", ok[:7] + [[5, True, 9, 3]], "rf host: integers expected, not booleans"),
    ], (bad_start, few, q, out)


CASES, KEEP = flat_cases()


@pytest.mark.parametrize("name,args,message", CASES)
def test_flat_refusals_leave_the_output(name, args, message):
    KEEP[3][:] = 7.0
    assert refusal(getattr(rf, name), *args) == message
    assert (KEEP[3] == 7.0).all()


def test_flat_walk_errors_and_empty_rows():
    addrs = [a.ctypes.data for a in FOREST3]
    out = np.full(3, 7.0, np.float32)
    assert rf.rf_predict_proba(*addrs, 0, out.ctypes.data, [0, 5, 9, 3]) == 0
    # A column past n_cols is found by the per-node check, nothing written.
    q = np.zeros((1, 2), np.float32)
    msg = refusal(rf.rf_predict_proba, *addrs, q.ctypes.data, out.ctypes.data, [1, 2, 9, 3])
    assert msg.startswith("forest host: node ") and (out == 7.0).all()
    leaf = [np.array([0, 1], np.int32), np.zeros(1, np.int32), np.zeros(1, np.float32), np.array([-1], np.int32),
            np.array([0.25, 0.75], np.float32)]
    q = np.random.default_rng(0).standard_normal((4, 3)).astype(np.float32)
    out = np.zeros((4, 2), np.float32)
    rf.rf_predict_proba(*[a.ctypes.data for a in leaf], q.ctypes.data, out.ctypes.data, [4, 3, 1, 2])
    assert out.tolist() == [[0.25, 0.75]] * 4


# --- resident forests -------------------------------------------------------------------

def test_resident_prediction_agrees_with_float64_mean():
    h = rf.forest_prepare_gpu(*[a.ctypes.data for a in FOREST3], [5, 9, 3])
    q = query_rows(2)[5:]
    out = np.zeros((len(q), 3), np.float32)
    assert rf.forest_predict_resident_reuse_gpu(h, q.ctypes.data, out.ctypes.data, [len(q), 5, 3]) == len(q)
    lists = [f.tolist() for f in FOREST3[:4]]
    reached = leaves(lists, np.ascontiguousarray(q.T))
    want = FOREST3[4].reshape(-1, 3).astype(np.float64)[reached].mean(0)
    np.testing.assert_allclose(out, want.astype(np.float32), rtol=2e-7, atol=1e-7)
    # Numeric strings, truncated floats and booleans convert as int() does.
    assert rf.forest_predict_resident_reuse_gpu(float(h), q.ctypes.data, out.ctypes.data, ["7", 5.9, 3]) == 7
    assert rf.forest_predict_resident_reuse_gpu(h, q.ctypes.data, out.ctypes.data, [True, 5, 3.9]) == 1
    before = out.copy()
    assert rf.forest_predict_resident_reuse_gpu(h, q.ctypes.data, out.ctypes.data, [0, 5, 3]) == 0
    assert np.array_equal(out, before)
    bad = q.copy()
    bad[2, 1] = np.nan
    assert refusal(rf.forest_predict_resident_reuse_gpu, h, bad.ctypes.data, out.ctypes.data, [len(q), 5, 3]) == \
        "forest inference prototype requires finite Float32 values"
    rf.forest_release_gpu(h)


@pytest.mark.parametrize("at", [0, 4 * 1021, 4 * 2500])
def test_resident_output_over_the_rows_gives_the_bits_of_one_worker(monkeypatch, at):
    """The output laid over the rows (at their start, an odd count in, inside): the call runs as
    one worker, so no row task reads rows that another one stores."""
    h = rf.forest_prepare_gpu(*[a.ctypes.data for a in FOREST3], [5, 9, 3])
    q0 = np.random.default_rng(3).standard_normal((2000, 5)).astype(np.float32)

    def run():
        q, out = laid_over(q0, (len(q0), 3), np.float32, at)
        assert rf.forest_predict_resident_reuse_gpu(h, q.ctypes.data, out.ctypes.data, [len(q0), 5, 3]) == len(q0)
        return out.copy()

    runs = results_per_worker_count(monkeypatch, run)
    assert all(np.array_equal(r.view(np.uint32), runs[0].view(np.uint32)) for r in runs[1:])
    rf.forest_release_gpu(h)


NAN_THRESHOLDS = FOREST3[2].copy()
NAN_THRESHOLDS[0] = np.nan


def resident_cases():
    a = [f.ctypes.data for f in FOREST3]
    empty = FOREST3[0].copy()
    empty[9] = 0
    q = np.zeros((2, 5), np.float32)
    out = np.zeros(6, np.float32)
    prep = [
        ((*a, [5, 9]), "forest_prepare_gpu requires features, trees, outputs"),
        ((*a, [5, 0, 3]), "invalid resident forest dimensions"),
        ((*a, [5, 2 ** 31 - 1, 3]), "invalid resident forest dimensions"),
        ((*a, [0, 9, 3]), "invalid resident forest dimensions"),
        ((a[0], a[1], 0, a[3], a[4], [5, 9, 3]), "null resident forest Float32 pointer"),
        ((a[0], a[1], a[2], 0, a[4], [5, 9, 3]), "null resident forest Int32 pointer"),
        ((empty.ctypes.data, *a[1:], [5, 9, 3]), "invalid resident forest node count"),
        ((*a, [5, 9, 2 ** 30]), "invalid resident forest node count"),
        ((a[0], a[1], NAN_THRESHOLDS.ctypes.data, a[3], a[4], [5, 9, 3]),
         "forest inference prototype requires finite Float32 values"),
    ]
    pred = [
        ((q.ctypes.data, out.ctypes.data, [2, 5]), "resident prediction requires rows, features, outputs"),
        ((q.ctypes.data, out.ctypes.data, [-1, 5, 3]), "invalid resident prediction dimensions"),
        ((q.ctypes.data, out.ctypes.data, [2 ** 29, 5, 3]), "resident prediction dimensions exceed Int32"),
        ((0, out.ctypes.data, [2, 5, 3]), "null resident forest Float32 pointer"),
        ((q.ctypes.data, out.ctypes.data, [2, 4, 3]), "resident forest dimensions differ from prepared snapshot"),
    ]
    return prep, pred, (empty, q, out)


PREP, PRED, RKEEP = resident_cases()


@pytest.mark.parametrize("args,message", PREP)
def test_prepare_refusals(args, message):
    assert refusal(rf.forest_prepare_gpu, *args) == message


@pytest.mark.parametrize("args,message", PRED)
def test_resident_predict_refusals(args, message):
    h = rf.forest_prepare_gpu(*[a.ctypes.data for a in FOREST3], [5, 9, 3])
    RKEEP[2][:] = 7.0
    assert refusal(rf.forest_predict_resident_reuse_gpu, h, *args) == message
    assert (RKEEP[2] == 7.0).all()
    rf.forest_release_gpu(h)
    assert refusal(rf.forest_release_gpu, h) == "unknown or released resident forest handle"
    assert refusal(rf.forest_predict_resident_reuse_gpu, h, RKEEP[1].ctypes.data, RKEEP[2].ctypes.data, [2, 5, 3]) == \
        "unknown or released resident forest handle"


HANDLES = r"""
import sys, numpy as np
sys.path.insert(0, %r)
import deruzo_randforest as rf
from rf_support import data, params
x, y = data(60, 2, 2, seed=1)
f = rf.rf_classifier_fit(x.ctypes.data, y.ctypes.data, params(60, 2, 2, n_trees=2), 0)
arrays = [np.array(f[i], dt) for i, dt in enumerate((np.int32, np.int32, np.float32, np.int32, np.float32))]
p = lambda: rf.forest_prepare_gpu(*[a.ctypes.data for a in arrays], [2, 2, 2])
a, b = p(), p()
rf.forest_release_gpu(a)
arrays[2][0] = np.nan  # a refused prepare issues no handle
try:
    p()
except Exception:
    pass
arrays[2][0] = 0.0
print(a, b, p())
s = lambda: rf.rf_data_session_open(x.ctypes.data, [60, 2, 0, 0])
a, b = s(), s()
rf.rf_data_session_close(a)
print(a, b, s())
"""


def test_resident_handles_in_a_fresh_process():
    run = subprocess.run([sys.executable, "-c", HANDLES % HERE], capture_output=True, text=True, check=True)
    assert run.stdout.split() == ["1", "2", "3"] * 2


def worker_run():
    """Digest of a row-major fit, session, rows-session and DART fits and both predictions."""
    x, y = data(3000, 6, 3, seed=4)
    xt = np.ascontiguousarray(x.T)  # kept alive: the call reads it by address
    f = rf.rf_classifier_fit_rowmajor(xt.ctypes.data, y.ctypes.data,
                                      params(3000, 6, 3, n_trees=5), 1)
    h = hashlib.sha256(repr(f).encode())
    xr, yr = data(3000, 6, 0, seed=5)
    s = rf.rf_data_session_open(xr.ctypes.data, [3000, 6, 0, 0])
    ids = np.arange(0, 3000, 2, dtype=np.int32)
    base = np.zeros(1, np.float32)
    xd = np.ascontiguousarray(xr.T)
    d = tt.x_trees_dart_open(xd.ctypes.data, yr.ctypes.data, base.ctypes.data, [3000, 6, 1, 0, 2, 3])
    flag, z = np.zeros(1, np.int32), np.zeros(1, np.float32)
    tt.x_trees_dart_step(d, z.ctypes.data, z.ctypes.data, flag.ctypes.data, flag.ctypes.data, [], [0, 0, 0, 0])
    for e in (rf.rf_regressor_fit_session_export(s, yr.ctypes.data, params(3000, 6, n_trees=5), 2),
              rf.rf_regressor_fit_session_rows_export(s, ids.ctypes.data, yr.ctypes.data,
                                                      params(1500, 6, n_trees=5), 2),
              rf.rf_regressor_fit_dart_export(d, 0, 0, 0, params(3000, 6, n_trees=5), 2)):
        h.update(repr(rf.forest_export_legacy(e[0])).encode())
        rf.forest_export_release(e[0])
    tt.x_trees_dart_close(d, flag.ctypes.data)
    rf.rf_data_session_close(s)
    arrays = flat(f)
    q = np.random.default_rng(2).standard_normal((20000, 6)).astype(np.float32)
    out = np.zeros((20000, 3), np.float32)
    rf.rf_predict_proba(*[a.ctypes.data for a in arrays], q.ctypes.data, out.ctypes.data, [20000, 6, 5, 3])
    h.update(out.tobytes())
    g = rf.forest_prepare_gpu(*[a.ctypes.data for a in arrays], [6, 5, 3])
    rf.forest_predict_resident_reuse_gpu(g, q.ctypes.data, out.ctypes.data, [20000, 6, 3])
    rf.forest_release_gpu(g)
    h.update(out.tobytes())
    return h.hexdigest()


def test_same_bits_for_every_worker_count(monkeypatch):
    assert len(set(results_per_worker_count(monkeypatch, worker_run))) == 1
