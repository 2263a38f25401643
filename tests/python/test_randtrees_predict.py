"""deruzo_randtrees after the fit: export handles and layouts, et_predict against a numpy
walk, resident forests and the separation of this module's registries."""
import os
import subprocess
import sys

import numpy as np
import pytest

import deruzo_randtrees as et
from et_support import col_major, data, flat, params, predict, worker_counts
from testutil import laid_over, results_per_worker_count

HERE = os.path.dirname(os.path.abspath(__file__))

HANDLES_SCRIPT = r"""
import sys
sys.path.insert(0, %r)
import numpy as np
import deruzo_randforest as rf
import deruzo_randtrees as et
from et_support import col_major, data, params
x, y = data(50, 3, 2)
xc = col_major(x)
fit = lambda: et.et_classifier_fit_export(xc.ctypes.data, y.ctypes.data, params(50, 3, 2, n_estimators=2))[0]
a, b = fit(), fit()
et.forest_export_release(a)
try:
    et.forest_export_legacy(a)
except Exception as e:
    released = str(e)
c = fit()
# The random-forest module numbers its own resident forests from 1 as well.
off = np.array([0, 1], np.int32); col = np.zeros(1, np.int32); thr = np.zeros(1, np.float32)
left = np.full(1, -1, np.int32); leaf = np.ones(2, np.float32)
args = [v.ctypes.data for v in (off, col, thr, left, leaf)]
rh = rf.forest_prepare_gpu(*args, [3, 1, 2])
try:
    et.forest_release_gpu(rh)
except Exception as e:
    foreign = str(e)
eh = et.forest_prepare_gpu(*args, [3, 1, 2])
print(a, b, c, released, "|", foreign, "|", rh, eh)
"""


def test_handles_count_from_one_and_registries_are_the_module_own():
    run = subprocess.run([sys.executable, "-c", HANDLES_SCRIPT % HERE], capture_output=True, text=True, check=True,
                         env=dict(os.environ))
    assert run.stdout.split() [:3] == ["1", "2", "3"]
    assert "unknown or released fitted forest export handle" in run.stdout
    assert run.stdout.strip().endswith("| unknown or released resident forest handle | 1 1")


@pytest.fixture(scope="module")
def kept():
    x, y = data(500, 6, 3, seed=12)
    xc = col_major(x)
    rec = et.et_classifier_fit_export(xc.ctypes.data, y.ctypes.data,
                                      params(500, 6, 3, n_estimators=5, bootstrap=1, max_samples=700))
    yield rec, x
    et.forest_export_release(rec[0])


def test_export_equals_legacy(kept):
    rec, _ = kept
    h, n_trees, n_nodes, k, meta = rec
    legacy = et.forest_export_legacy(h)
    assert legacy[5] == meta and meta[:2] == [n_trees, k] and meta[5] == 700
    assert len(legacy[1]) == n_nodes and legacy[0][-1] == n_nodes
    for _ in range(2):
        bufs = [np.zeros(n_trees + 1, np.int32), np.zeros(n_nodes, np.int32), np.zeros(n_nodes, np.float32),
                np.zeros(n_nodes, np.int32), np.zeros(n_nodes * k, np.float32)]
        assert et.forest_export(h, *[b.ctypes.data for b in bufs], [n_trees, n_nodes, k]) is None
        for got, want in zip(bufs, flat(legacy)):
            assert got.tobytes() == want.tobytes()
    assert et.forest_export_legacy(h) == legacy


@pytest.mark.parametrize("kind", ["c", "r"])
def test_et_predict_equals_numpy_walk_bit_for_bit(kind, monkeypatch):
    n, d = 700, 5
    x, y = data(n, d, 4 if kind == "c" else 0, seed=21)
    name = "et_classifier_fit" if kind == "c" else "et_regressor_fit"
    xc = col_major(x)
    forest = getattr(et, name)(xc.ctypes.data, y.ctypes.data,
                               params(n, d, 4 if kind == "c" else 0, n_estimators=9, max_depth=6))
    k = forest[5][1]
    arrays = flat(forest)
    rows, _ = data(300, d, 0, seed=22)
    rows[::7, 2] = np.nan
    want = predict(arrays, rows, k)
    for _ in worker_counts(monkeypatch):
        out = np.full((300, k), -1, np.float32)
        assert et.et_predict(*[a.ctypes.data for a in arrays], rows.ctypes.data, out.ctypes.data, [300, d, 9, k]) == 300
        assert out.tobytes() == want.tobytes()


@pytest.fixture(scope="module")
def grown():
    """Fully grown trees (hundreds of nodes, deep paths) of a classifier and a regressor."""
    out = {}
    for kind, k in (("c", 3), ("r", 0)):
        x, y = data(2000, 6, k, seed=31)
        name = "et_classifier_fit" if kind == "c" else "et_regressor_fit"
        xc = col_major(x)
        forest = getattr(et, name)(xc.ctypes.data, y.ctypes.data, params(2000, 6, k, n_estimators=11, max_depth=1000))
        out[kind] = (flat(forest), forest[5][1])
    return out


@pytest.mark.parametrize("n_rows", [1, 15, 16, 17, 64, 65, 2049])
@pytest.mark.parametrize("kind", ["c", "r"])
def test_et_predict_of_grown_trees_at_block_edges(grown, kind, n_rows, monkeypatch):
    arrays, k = grown[kind]
    rows, _ = data(n_rows, 6, 0, seed=n_rows)
    rows[::5, 1] = np.nan
    rows[1::5, 3] = arrays[2][np.arange(len(rows[1::5])) % len(arrays[2])]  # values on thresholds: ties go left
    want = predict(arrays, rows, k)
    for _ in worker_counts(monkeypatch):
        out = np.full((n_rows, k), -1, np.float32)
        et.et_predict(*[a.ctypes.data for a in arrays], rows.ctypes.data, out.ctypes.data, [n_rows, 6, 11, k])
        assert out.tobytes() == want.tobytes()


def test_et_predict_of_trees_past_the_cache_over_several_blocks(monkeypatch):
    """Trees of more than 32768 records, in records lists past 2 MiB (huge pages), walk as a group
    that every block of rows takes in turn: rows over many such blocks give the plain walk's bits."""
    n, d = 24000, 4
    x, y = data(n, d, 0, seed=41)
    xc = col_major(x)  # held: the fit reads it by address
    forest = et.et_regressor_fit(xc.ctypes.data, y.ctypes.data, params(n, d, 0, n_estimators=6, max_depth=1000))
    k = forest[5][1]
    arrays = flat(forest)
    tree_nodes = len(arrays[1]) // 6
    assert tree_nodes > 32768 and len(arrays[1]) * 8 > 2 << 20
    n_rows = 5 * tree_nodes
    rows, _ = data(n_rows, d, 0, seed=42)
    want = predict(arrays, rows, k)
    for _ in worker_counts(monkeypatch):
        out = np.full((n_rows, k), -1, np.float32)
        et.et_predict(*[a.ctypes.data for a in arrays], rows.ctypes.data, out.ctypes.data, [n_rows, d, 6, k])
        assert out.tobytes() == want.tobytes()


def test_tie_goes_left_nan_and_subnormal_go_right():
    arrays = (np.array([0, 3], np.int32), np.array([0, 0, 0], np.int32), np.array([0.0, 0, 0], np.float32),
              np.array([1, -1, -1], np.int32), np.array([0, 1, 2], np.float32))
    rows = np.array([[0.0], [-0.0], [np.nan], [1e-45], [-1e-45], [1.0]], np.float32)
    want = np.array([[1], [1], [2], [2], [1], [2]], np.float32)
    out = np.zeros((6, 1), np.float32)
    et.et_predict(*[a.ctypes.data for a in arrays], rows.ctypes.data, out.ctypes.data, [6, 1, 1, 1])
    np.testing.assert_array_equal(out, want)
    h = et.forest_prepare_gpu(*[a.ctypes.data for a in arrays], [1, 1, 1])
    finite = np.delete(rows, 2, axis=0)
    out = np.zeros((5, 1), np.float32)
    assert et.forest_predict_resident_reuse_gpu(h, finite.ctypes.data, out.ctypes.data, [5, 1, 1]) == 5
    np.testing.assert_array_equal(out, np.delete(want, 2, axis=0))
    et.forest_release_gpu(h)


@pytest.mark.parametrize("at", [0, 4 * 1021, 4 * 1500])
def test_resident_output_over_the_rows_gives_the_bits_of_one_worker(kept, monkeypatch, at):
    """The output laid over the rows (at their start, an odd count in, inside): the call runs as
    one worker, so no row task reads rows that another one stores."""
    rec, x0 = kept
    arrays = flat(et.forest_export_legacy(rec[0]))
    h = et.forest_prepare_gpu(*[a.ctypes.data for a in arrays], [6, rec[1], 3])

    def run():
        x, out = laid_over(x0, (500, 3), np.float32, at)
        assert et.forest_predict_resident_reuse_gpu(h, x.ctypes.data, out.ctypes.data, [500, 6, 3]) == 500
        return out.copy()

    runs = results_per_worker_count(monkeypatch, run)
    assert all(np.array_equal(r.view(np.uint32), runs[0].view(np.uint32)) for r in runs[1:])
    et.forest_release_gpu(h)


def test_resident_forest_predicts_like_et_predict(kept):
    rec, x = kept
    arrays = flat(et.forest_export_legacy(rec[0]))
    h = et.forest_prepare_gpu(*[a.ctypes.data for a in arrays], [6, rec[1], 3])
    assert et.forest_prepare_gpu(*[a.ctypes.data for a in arrays], [6, rec[1], 3]) == h + 1
    out = np.zeros((500, 3), np.float32)
    assert et.forest_predict_resident_reuse_gpu(h, x.ctypes.data, out.ctypes.data, [500, 6, 3]) == 500
    np.testing.assert_allclose(out, predict(arrays, x, 3), rtol=1e-6, atol=1e-7)
    et.forest_release_gpu(h)
    et.forest_release_gpu(h + 1)
