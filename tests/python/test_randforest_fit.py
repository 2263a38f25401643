"""deruzo_randforest column-major fits: refusals, reproducibility, exact leaves and splits,
out-of-bag scores, importance and the export registry."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import deruzo_randforest as rf
from rf_support import data, leaves, params

HERE = os.path.dirname(__file__)


def refusal(fn, *args):
    with pytest.raises(Exception) as info:
        fn(*args)
    assert type(info.value) is Exception
    return str(info.value)


def fit(kind, x, y, p, crit, *extra):
    return getattr(rf, kind)(x.ctypes.data, y.ctypes.data, p, crit, *extra)


CLS_X, CLS_Y = data(300, 4, 3, seed=1)
REG_X, REG_Y = data(300, 4, 0, seed=2)


# --- refusals -------------------------------------------------------------------------

def entry_cases():
    p = params(300, 4, 3)
    r = params(300, 4)
    big = 2 ** 31
    return [
        ("rf_regressor_fit_shard", [REG_X, REG_Y, r[:15], 2, 0], "rf_regressor_fit: params must hold 16 values, got 15"),
        ("rf_regressor_fit", [REG_X, REG_Y, params(0, 4, 3), 2], "rf_regressor_fit: n_classes (slot 2) must be 0"),
        ("rf_classifier_fit", [CLS_X, CLS_Y, params(300, 4, 1), 0], "rf_classifier_fit: n_classes must be >= 2"),
        ("rf_classifier_fit_export", [CLS_X, CLS_Y, params(300, 0, 3), 0],
         "rf_classifier_fit: n_rows and n_cols must be >= 1"),
        ("rf_regressor_fit", [REG_X, REG_Y, params(big, 4), 2], "rf_regressor_fit: n_rows and n_cols must be below 2^31"),
        ("rf_regressor_fit", [REG_X, REG_Y, params(big - 1, big - 1), 2], "rf_regressor_fit: size product overflows int64"),
        ("rf_classifier_fit", [CLS_X, CLS_Y, p, -1],
         "rf_classifier_fit: split criterion -1 has no arm in this objective's GainPerSplit (objectives, "
         "DEVIATION 407); accepted: GINI/ENTROPY"),
        ("rf_regressor_fit", [REG_X, REG_Y, r, 3],
         "rf_regressor_fit: split criterion 3 has no arm in this objective's GainPerSplit (objectives, "
         "DEVIATION 407); accepted: MSE/POISSON/GAMMA/INVERSE_GAUSSIAN"),
        ("rf_classifier_fit", [CLS_X, CLS_Y, p, True], "rf host: integers expected, not booleans"),
        ("rf_classifier_fit", [CLS_X, CLS_Y, p[:11] + [True] + p[12:], 0], "rf host: integers expected, not booleans"),
        ("rf_classifier_fit", [CLS_X, CLS_Y, p[:3] + [1.5] + p[4:], 0],
         "'float' object cannot be interpreted as an integer"),
        ("rf_classifier_fit_weighted", [CLS_X, CLS_Y, p, 0, 0], "weighted RF requires a nonzero Float32 weight pointer"),
        ("rf_regressor_fit_oob_export", [REG_X, REG_Y, r, 2, 8, 0], "RF OOB requires nonzero output and score addresses"),
        ("rf_regressor_fit_oob_export", [REG_X, REG_Y, params(300, 4, bootstrap=0), 2, 8, 8],
         "RF OOB requires bootstrap, score storage, and an unsharded forest"),
        ("rf_regressor_fit_aux_export", [REG_X, REG_Y, r, 2, 8, 0, 0], "RF OOB output and score must be requested together"),
        ("rf_classifier_fit_aux_export", [CLS_X, CLS_Y, p, 0, 0, 0, 8, 0],
         "RF OOB output and score must be requested together"),
        ("rf_regressor_fit_shard", [REG_X, REG_Y, r, 2, -1], "invalid global tree range"),
        ("rf_regressor_fit_shard", [REG_X, REG_Y, r, 2, 2 ** 63 - 1], "invalid global tree range"),
        ("rf_classifier_fit_shard", [CLS_X, CLS_Y, params(300, 4, 3, n_trees=2 ** 31 - 1), 0, 1, 0],
         "invalid global tree range"),
    ]


@pytest.mark.parametrize("name,args,message", entry_cases())
def test_entry_refusals(name, args, message):
    args = [a.ctypes.data if isinstance(a, np.ndarray) else a for a in args]
    assert refusal(getattr(rf, name), *args) == message


@pytest.mark.parametrize("n_classes", [2 ** 62, 2 ** 61 + 1, 2 ** 63 - 1])
@pytest.mark.parametrize("name", ["rf_classifier_fit", "rf_classifier_fit_weighted"])
def test_class_counts_past_any_histogram_are_refused(name, n_classes):
    # n_classes times the bins of a split histogram (and the nodes of a tree) wraps int64:
    # the split search once overflowed and threw out of a worker thread.
    x, y = data(24, 3, 2, seed=3)
    w = np.ones(24, np.float32)
    p = [24, 3, n_classes, 3, 4, -1, 1.0, 16, 1, 2, 0.0, 1, 1.0, 7, 1, 4]
    extra = [w.ctypes.data] if name.endswith("weighted") else []
    assert refusal(getattr(rf, name), x.ctypes.data, y.ctypes.data, p, 0, *extra) == \
        "rf_classifier_fit: size product overflows int64"


def test_arity_names_the_difference():
    assert refusal(rf.rf_regressor_fit, 1, 2, 3) == "TypeError: <dizu function>() missing 1 required positional argument"


@pytest.mark.parametrize("change,message", [
    (dict(max_depth=-1), "Invalid max depth -1"),
    (dict(max_leaves=0), "Invalid max leaves 0"),
    (dict(max_leaves=-2), "Invalid max leaves -2"),
    (dict(max_features=0.0), "max_features value 0.0 outside permitted (0, 1] range"),
    (dict(max_features=1.0000001), "max_features value 1.0000001 outside permitted (0, 1] range"),
    (dict(max_features=float("nan")), "max_features value nan outside permitted (0, 1] range"),
    (dict(n_bins=0), "Invalid max_n_bins 0"),
    (dict(n_bins=1025), "max_n_bins should not be larger than 1024"),
    (dict(min_samples_leaf=0), "Invalid value for min_samples_leaf 0. Should be >= 1."),
    (dict(min_samples_split=1), "Invalid value for min_samples_split: 1. Should be >= 2."),
    (dict(n_trees=2 ** 32), "Invalid n_trees 0"),
    (dict(max_samples=0.0, bootstrap=0), "max_samples value 0.0 outside permitted (0, 1] range"),
    (dict(n_streams=0), "Invalid n_streams 0"),
    (dict(max_batch_size=0), "rf host: max_batch_size must be >= 1"),
    (dict(max_samples=0.001), "max_samples 0.001 x n_rows 300 rounds to 0 sampled rows; a tree needs at least one"),
])
def test_driver_refusals_in_order(change, message):
    out = np.full(300 * 3, 7.0)
    p = params(300, 4, 3, **change)
    assert refusal(rf.rf_classifier_fit_aux_export, CLS_X.ctypes.data, CLS_Y.ctypes.data, p, 0, 0,
                   out.ctypes.data if p[11] else 0, out[:1].ctypes.data if p[11] else 0, 0) == message
    assert (out == 7.0).all()


def test_data_refusals():
    bad_codes = CLS_Y.copy()
    bad_codes[5] = 3
    assert refusal(fit, "rf_classifier_fit", CLS_X, bad_codes, params(300, 4, 3), 0) == \
        "rf host: class codes must lie in [0, n_classes)"
    x = CLS_X.copy()
    x[2, 17] = -np.nan
    assert refusal(fit, "rf_classifier_fit", x, CLS_Y, params(300, 4, 3), 0).startswith("X contains NaN; the forest")
    y = REG_Y.copy()
    y[3] = np.inf
    assert refusal(fit, "rf_regressor_fit", REG_X, y, params(300, 4), 2) == "rf host: regression targets must be finite"
    assert refusal(rf.rf_classifier_fit, CLS_X.ctypes.data, 0, params(300, 4, 3), 0) == "deruzo: null int32 buffer address"
    assert refusal(rf.rf_regressor_fit, REG_X.ctypes.data, 0, params(300, 4), 2) == "deruzo: null float32 buffer address"
    for w, message in [([1.0] * 299 + [np.nan], "class weights must be finite and nonnegative"),
                       ([1.0] * 299 + [-1.0], "class weights must be finite and nonnegative"),
                       ([0.0] * 300, "class weights must have positive total")]:
        w = np.array(w, np.float32)
        assert refusal(fit, "rf_classifier_fit_weighted", CLS_X, CLS_Y, params(300, 4, 3), 0, w.ctypes.data) == message


def test_infinities_pass_and_subnormals_fit_as_zeros():
    x = CLS_X.copy()
    x[0, :3] = [np.inf, -np.inf, np.inf]
    fit("rf_classifier_fit", x, CLS_Y, params(300, 4, 3), 0)
    tiny = np.float32(1e-40)
    a = CLS_X.copy()
    a[1, ::2] = tiny
    b = CLS_X.copy()
    b[1, ::2] = 0.0
    assert fit("rf_classifier_fit", a, CLS_Y, params(300, 4, 3), 0) == fit("rf_classifier_fit", b, CLS_Y,
                                                                          params(300, 4, 3), 0)


def test_warnings_on_stdout(capfd):
    x, y = data(3, 2, 2, seed=3)
    y[:] = [0, 1, 0]
    forest = fit("rf_classifier_fit", x, y, params(3, 2, 2, n_bins=8, bootstrap=0, max_samples=0.5), 0)
    out = capfd.readouterr().out
    assert out == ("WARN: The number of bins, `n_bins` is greater than the number of samples used for training. "
                   "Changing `n_bins` to number of training samples.\n"
                   "WARN: If bootstrap sampling is disabled, max_samples value is ignored and whole dataset is "
                   "used for building each tree\n")
    assert forest[5] == [4, 2]
    fit("rf_classifier_fit", x, y, params(3, 2, 2, n_bins=3, bootstrap=0), 0)
    assert capfd.readouterr().out == ""


# --- reproducibility ------------------------------------------------------------------

def test_shards_batches_and_unit_weights_give_the_same_trees():
    whole = fit("rf_classifier_fit", CLS_X, CLS_Y, params(300, 4, 3, n_trees=10), 0)
    a = fit("rf_classifier_fit_shard", CLS_X, CLS_Y, params(300, 4, 3, n_trees=5), 0, 0, 0)
    b = fit("rf_classifier_fit_shard", CLS_X, CLS_Y, params(300, 4, 3, n_trees=5), 0, 5, 0)
    nodes = a[0][-1]
    assert whole[0] == a[0] + [nodes + o for o in b[0][1:]]
    for i in (1, 2, 3, 4):
        assert whole[i] == a[i] + b[i]
    for kind, y, n_classes, crit in (("rf_classifier_fit", CLS_Y, 3, 0), ("rf_regressor_fit", REG_Y, 0, 2)):
        x = CLS_X if n_classes else REG_X
        one = fit(kind, x, y, params(300, 4, n_classes, max_batch_size=1), crit)
        assert one == fit(kind, x, y, params(300, 4, n_classes, max_batch_size=4096), crit)
    ones = np.ones(300, np.float32)
    for boot in (0, 1):
        p = params(300, 4, 3, bootstrap=boot)
        assert fit("rf_classifier_fit_weighted", CLS_X, CLS_Y, p, 0, ones.ctypes.data) == fit(
            "rf_classifier_fit", CLS_X, CLS_Y, p, 0)


def test_weights_change_the_forest_and_minus_zero_passes():
    w = np.ones(300, np.float32)
    w[:100] = 3.0
    w[7] = -0.0
    for boot in (0, 1):
        p = params(300, 4, 3, bootstrap=boot)
        assert fit("rf_classifier_fit_weighted", CLS_X, CLS_Y, p, 0, w.ctypes.data) != fit(
            "rf_classifier_fit", CLS_X, CLS_Y, p, 0)


WORKER_SCRIPT = r"""
import sys, hashlib, numpy as np
sys.path.insert(0, %r)
import deruzo_randforest as rf
from rf_support import data, params
h = hashlib.sha256()
for n_classes, crit, w in ((3, 1, False), (3, 0, True), (0, 2, False), (0, 4, False)):
    x, y = data(2000, 6, n_classes, seed=5)
    p = params(2000, 6, n_classes, n_trees=7, max_features=0.5, max_depth=8)
    if n_classes:
        wt = np.linspace(0.5, 2.0, 2000).astype(np.float32)
        out = np.zeros(2000 * 3); score = np.zeros(1); imp = np.zeros(6, np.float32)
        h.update(repr(rf.rf_classifier_fit_aux_export(x.ctypes.data, y.ctypes.data, p, crit,
                 wt.ctypes.data if w else 0, out.ctypes.data, score.ctypes.data, imp.ctypes.data)[1:]).encode())
        h.update(out.tobytes() + score.tobytes() + imp.tobytes())
        h.update(repr(rf.rf_classifier_fit(x.ctypes.data, y.ctypes.data, p, crit)).encode())
    else:
        h.update(repr(rf.rf_regressor_fit(x.ctypes.data, y.ctypes.data, p, crit)).encode())
big = np.random.default_rng(1).standard_normal((3, 600000)).astype(np.float32)
yb = (big[0] > 0).astype(np.int32)
h.update(repr(rf.rf_classifier_fit(big.ctypes.data, yb.ctypes.data, params(600000, 3, 2, n_trees=3, max_depth=3), 0)).encode())
print(h.hexdigest())
"""


def test_same_forest_for_every_worker_count():
    digests = set()
    for threads in ("1", "3", None):
        env = dict(os.environ)
        env.pop("DERUZO_CPU_THREADS", None)
        if threads:
            env["DERUZO_CPU_THREADS"] = threads
        run = subprocess.run([sys.executable, "-c", WORKER_SCRIPT % HERE], env=env, capture_output=True, text=True,
                             check=True)
        digests.add(run.stdout)
    assert len(digests) == 1


# --- exact results against numpy ------------------------------------------------------

def quantile_edges(col, n_bins):
    """Edges when every row is sampled (n_rows <= 4 * n_bins)."""
    m = len(col)
    s = np.sort(col)
    pos = [min(max(((2 * b + 2) * m + n_bins) // (2 * n_bins) - 1, 0), m - 1) for b in range(n_bins)]
    return np.unique(s[pos])


def impurity(y, criterion):
    y = y.astype(np.float64)
    if criterion in (0, 1):
        p = np.bincount(y.astype(int), minlength=2) / len(y)
        if criterion == 0:
            return 1.0 - (p * p).sum()
        p = p[p > 0]
        return -(p * np.log2(p)).sum()
    mu = y.mean()
    if criterion == 2:
        return ((y - mu) ** 2).mean()
    if criterion == 4:
        return (y * np.log(y / mu) - y + mu).mean()
    if criterion == 5:
        return (np.log(mu / y) + y / mu - 1).mean()
    return ((y - mu) ** 2 / (y * mu * mu)).mean()


@pytest.mark.parametrize("criterion", [0, 1, 2, 4, 5, 6])
def test_depth_one_split_is_the_brute_force_best(criterion):
    rng = np.random.default_rng(criterion)
    n, d, bins = 64, 3, 16
    x = rng.standard_normal((d, n)).astype(np.float32)
    informative = criterion % 3
    hi = x[informative] > np.float32(0.3)
    if criterion < 2:
        y = hi.astype(np.int32)
        y[:3] ^= 1
    else:
        y = np.where(hi, 5.0, 1.0).astype(np.float32) + rng.uniform(0, 0.2, n).astype(np.float32)
    best = (-np.inf, None, None)
    for f in range(d):
        for e in quantile_edges(x[f], bins):
            left = x[f] <= e
            if left.all() or not left.any():
                continue
            g = impurity(y, criterion) - (left.mean() * impurity(y[left], criterion) +
                                          (~left).mean() * impurity(y[~left], criterion))
            if g > best[0]:
                best = (g, f, e)
    kind = "rf_classifier_fit" if criterion < 2 else "rf_regressor_fit"
    forest = fit(kind, x, y, params(n, d, 2 if criterion < 2 else 0, n_trees=1, max_depth=1, n_bins=bins,
                                    bootstrap=0), criterion)
    assert forest[3][0] == 1
    assert (forest[1][0], np.float32(forest[2][0])) == (best[1], best[2])


@pytest.mark.parametrize("kind,n_classes,crit", [("rf_classifier_fit", 3, 0), ("rf_regressor_fit", 0, 2)])
def test_leaf_values_are_the_rows_reaching_them(kind, n_classes, crit):
    x, y = (CLS_X, CLS_Y) if n_classes else (REG_X, REG_Y)
    forest = fit(kind, x, y, params(300, 4, n_classes, n_trees=3, bootstrap=0, max_depth=5), crit)
    k = max(n_classes, 1)
    values = np.array(forest[4], np.float32).reshape(-1, k)
    reached = leaves(forest, x)
    for t in range(3):
        for g in np.unique(reached[t]):
            rows = reached[t] == g
            if n_classes:
                counts = np.bincount(y[rows], minlength=k).astype(np.float32)
                assert (values[g] == counts / np.float32(counts.sum())).all()
            else:
                assert values[g][0] == pytest.approx(y[rows].astype(np.float64).mean(), rel=1e-6)


def test_bootstrap_repeats_of_a_dominant_target_stay_in_range():
    rng = np.random.default_rng(4)
    n = 2000
    x = rng.standard_normal((2, n)).astype(np.float32)
    y = rng.uniform(1, 2, n).astype(np.float32)
    y[17] = 1e6
    forest = fit("rf_regressor_fit", x, y, params(n, 2, n_trees=24, max_depth=4, min_samples_leaf=20), 2)
    left = np.array(forest[3])
    vals = np.array(forest[4], np.float32)[left == -1]
    assert (vals >= y.min()).all() and (vals <= y.max()).all()


# --- out of bag and importance ---------------------------------------------------------

def test_out_of_bag_scores_match_numpy():
    out = np.full(300 * 3, 9.0)
    score = np.zeros(1)
    rf.rf_classifier_fit_oob_export(CLS_X.ctypes.data, CLS_Y.ctypes.data, params(300, 4, 3, n_trees=6), 0, 0,
                                    out.ctypes.data, score.ctypes.data)
    o = out.reshape(300, 3)
    oob = o.sum(1) > 0
    assert 0 < oob.sum() < 300 and (o[~oob] == 0).all()
    assert score[0] == np.float64(np.count_nonzero(o[oob].argmax(1) == CLS_Y[oob])) / oob.sum()

    y = REG_Y
    assert y.min() > 0
    out = np.zeros(300)
    rf.rf_regressor_fit_oob_export(REG_X.ctypes.data, y.ctypes.data, params(300, 4, n_trees=6), 2,
                                   out.ctypes.data, score.ctypes.data)
    oob = out > 0
    yo = y[oob].astype(np.float64)
    mean = math.fsum(yo) / len(yo)
    tot = math.fsum((v - mean) * (v - mean) for v in yo)
    res = math.fsum((v - p) * (v - p) for v, p in zip(yo, out[oob]))
    assert score[0] == 1.0 - res / tot


def test_importance_goes_to_the_only_informative_feature():
    rng = np.random.default_rng(8)
    x = rng.standard_normal((3, 400)).astype(np.float32)
    x[1] = rng.integers(0, 2, 400)
    y = x[1].astype(np.int32)
    imp = np.full(3, 5.0, np.float32)
    rf.rf_classifier_fit_aux_export(x.ctypes.data, y.ctypes.data, params(400, 3, 2, n_trees=5), 0, 0, 0, 0,
                                    imp.ctypes.data)
    assert imp.tolist() == [0.0, 1.0, 0.0]
    imp = np.zeros(4, np.float32)
    rf.rf_regressor_fit_aux_export(REG_X.ctypes.data, REG_Y.ctypes.data, params(300, 4), 2, 0, 0, imp.ctypes.data)
    assert abs(math.fsum(imp.astype(np.float64)) - 1.0) < 1e-6 and imp.argmax() == 0


# --- export registry --------------------------------------------------------------------

def test_export_matches_the_lists_and_refuses_before_writing():
    lists = fit("rf_regressor_fit", REG_X, REG_Y, params(300, 4, n_trees=3), 2)
    h, n_trees, n_nodes, k, meta = fit("rf_regressor_fit_export", REG_X, REG_Y, params(300, 4, n_trees=3), 2)
    assert (n_trees, n_nodes, k, meta) == (3, len(lists[1]), 1, [3, 1])
    assert rf.forest_export_legacy(h) == lists
    bufs = [np.full(n_trees + 1, -7, np.int32), np.full(n_nodes, -7, np.int32), np.full(n_nodes, -7, np.float32),
            np.full(n_nodes, -7, np.int32), np.full(n_nodes, -7, np.float32)]
    addrs = [b.ctypes.data for b in bufs]
    for args, message in [
        ((h, *addrs, [3, n_nodes]), "forest_export requires trees, nodes, outputs capacities"),
        ((h, *addrs, [4, n_nodes, 1]), "fitted forest export destination sizes differ from owned model"),
        ((h + 1000, *addrs, [3, n_nodes, 1]), "unknown or released fitted forest export handle"),
        ((h, addrs[0] + 2, *addrs[1:], [3, n_nodes, 1]), "invalid fitted forest export destination pointer"),
        ((h, *addrs[:4], 0, [3, n_nodes, 1]), "invalid fitted forest export destination pointer"),
        ((True, *addrs, [3, n_nodes, 1]), "rf host: integers expected, not booleans"),
    ]:
        assert refusal(rf.forest_export, *args) == message
    assert all((b == -7).all() for b in bufs)
    assert refusal(rf.forest_export, h, *addrs, 5).startswith("object of type 'int' has no len()")
    rf.forest_export(h, *addrs, (3, n_nodes, 1))
    assert [b.tolist() for b in bufs] == [lists[0], lists[1], np.float32(lists[2]).tolist(), lists[3],
                                          np.float32(lists[4]).tolist()]
    assert rf.forest_export_release(h) is None
    for call in (lambda: rf.forest_export_release(h), lambda: rf.forest_export_legacy(h),
                 lambda: rf.forest_export(h, *addrs, [3, n_nodes, 1])):
        assert refusal(call) == "unknown or released fitted forest export handle"


HANDLES = r"""
import sys, numpy as np
sys.path.insert(0, %r)
import deruzo_randforest as rf
from rf_support import data, params
x, y = data(50, 2, 2, seed=1)
p = params(50, 2, 2, n_trees=2)
f = lambda: rf.rf_classifier_fit_export(x.ctypes.data, y.ctypes.data, p, 0)[0]
a, b = f(), f()
rf.forest_export_release(a)
print(a, b, f())
"""


def test_handles_count_from_one_and_are_never_reused():
    run = subprocess.run([sys.executable, "-c", HANDLES % HERE], capture_output=True, text=True, check=True)
    assert run.stdout.split() == ["1", "2", "3"]
