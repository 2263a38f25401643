"""deruzo_randtrees: registered names, probes, arity, and every refusal the module can reach
(exact texts, the earliest rule winning, nothing kept or written)."""
import numpy as np
import pytest

import deruzo_randtrees as et
from et_support import data, col_major, flat, params

NAMES = ["trees_host_numeric_mode", "trees_host_vendor", "trees_host_column", "trees_host_sabotage",
         "trees_vendor", "trees_numeric_mode", "et_classifier_fit", "et_classifier_fit_export",
         "et_classifier_fit_rowmajor", "et_classifier_fit_rowmajor_export", "et_regressor_fit",
         "et_regressor_fit_export", "et_regressor_fit_rowmajor", "et_regressor_fit_rowmajor_export",
         "forest_export", "forest_export_legacy", "forest_export_release", "et_classifier_fit_shard",
         "et_regressor_fit_shard", "et_predict", "forest_prepare_gpu", "forest_predict_resident_reuse_gpu",
         "forest_release_gpu"]
ARITY = [0, 0, 0, 0, 0, 0, 3, 3, 3, 3, 3, 3, 3, 3, 7, 1, 1, 4, 4, 8, 6, 4, 1]
PROBES = {"trees_host_numeric_mode": 1, "trees_host_vendor": "cpu", "trees_host_column": "cpu",
          "trees_host_sabotage": False, "trees_vendor": "cpu", "trees_numeric_mode": 1}


def refusal(fn, *args):
    with pytest.raises(Exception) as info:
        fn(*args)
    assert type(info.value) is Exception
    return str(info.value)


def test_names_in_registration_order():
    assert [n for n in et.__dict__ if not n.startswith("__")] == NAMES


@pytest.mark.parametrize("name", list(PROBES))
def test_probes(name):
    got = getattr(et, name)()
    assert got == PROBES[name] and type(got) is type(PROBES[name])


@pytest.mark.parametrize("name,arity", list(zip(NAMES, ARITY)))
def test_arity_is_checked_before_any_argument(name, arity):
    got = refusal(getattr(et, name), *([True] * (arity + 1)))
    noun = "argument" if arity == 1 else "arguments"
    assert got == f"TypeError: <dizu function>() takes {arity} positional {noun} but {arity + 1} were given"


# --- fit refusals --------------------------------------------------------------------------

N, D = 24, 3
X, YC = data(N, D, 3, seed=1)
_, YR = data(N, D, 0, seed=1)
XC = col_major(X)
CLS = "et_classifier_fit"
REG = "et_regressor_fit"
DEV = (": device (slot 20) must be 1, the value the wrapper sends; the host binding fits the same forest the "
       "GPU fits")
BOOL = "trees host: integers expected, not booleans"


def cp(**kw):
    return params(N, D, 3, **kw)


def rp(**kw):
    return params(N, D, 0, **kw)


def with_slot(p, i, v):
    p = list(p)
    p[i] = v
    return p


FIT_CASES = [
    # (estimator, params, y, message)
    ("c", cp()[:21], YC, "et_classifier_fit: params must hold 22 values, got 21"),
    ("r", rp() + [0], YR, "et_regressor_fit: params must hold 22 values, got 23"),
    ("r", with_slot(rp(device=0.0), 2, 3), YR, "et_regressor_fit: n_classes (slot 2) must be 0"),
    ("c", cp(device=1.5), YC, CLS + DEV),
    ("r", rp(device=2), YR, REG + DEV),
    ("c", cp(bootstrap=True), YC, BOOL),
    ("c", cp(oob_score=np.bool_(False)), YC, BOOL),
    ("c", cp(criterion=2, n_estimators=0), YC,
     "et_classifier_fit: criterion (slot 21) must be GINI (0) or ENTROPY (1); got 2"),
    ("r", rp(criterion=3), YR,
     "et_regressor_fit: criterion (slot 21) must be MSE (2), POISSON (4), GAMMA (5) or INVERSE_GAUSSIAN (6); got 3"),
    ("c", with_slot(cp(n_estimators=2**32 + 1), 0, 0), YC, "et_classifier_fit: n_rows and n_features must be >= 1"),
    ("c", cp(n_estimators=2**32 + 1), YC, "et_classifier_fit: params slot 3 must fit int32, got 4294967297"),
    ("r", with_slot(rp(max_depth=-2**31 - 1), 1, 2**31), YR,
     "et_regressor_fit: params slot 1 must fit int32, got 2147483648"),
    ("r", rp(max_depth=-2**31 - 1), YR, "et_regressor_fit: params slot 4 must fit int32, got -2147483649"),
    ("c", cp(bootstrap=1, max_samples=2**31), YC, "et_classifier_fit: params slot 18 must fit int32, got 2147483648"),
    ("c", cp(max_leaf_nodes=2**40), YC, "et_classifier_fit: params slot 19 must fit int32, got 1099511627776"),
    ("c", cp(min_weight_fraction_leaf=1e-300, monotonic_cst=1), YC,
     "min_weight_fraction_leaf is not implemented: it is a fraction of the total SAMPLE WEIGHT, and sample_weight "
     "is unimplemented (see NOT_IMPLEMENTED.tsv and DEVIATION 144, whose exact integer comparison assumes "
     "unweighted counts). Only the default 0.0 is accepted."),
    ("c", cp(monotonic_cst=7, class_weight=1), YC,
     "monotonic_cst is not implemented: sklearn enforces it as a fourth rejection branch in the split search "
     "(_splitter.pyx:679-689) and cuML has no counterpart at all. DEVIATION 154."),
    ("r", rp(class_weight=1, oob_score=1), YR,
     "class_weight is not implemented: it becomes a per-sample weight, and sample_weight is unimplemented. See "
     "NOT_IMPLEMENTED.tsv."),
    ("c", cp(oob_score=1, bootstrap=1), YC,
     "oob_score=True is not implemented: out-of-bag scoring needs the per-tree bootstrap MASK (cuML "
     "RowSampler::store_bootstrap_mask, randomforest.cuh:170-183), which neither this lane nor ensemble/ carries. "
     "The bootstrap itself IS implemented (DEVIATION 460); only its complement set is not."),
    ("c", cp(max_samples=-1), YC,
     "max_samples applies only when bootstrap=True; sklearn itself raises for this combination "
     "(_forest.py:411-416)."),
    ("r", rp(max_samples=-1, bootstrap=1), YR,
     "max_samples must resolve to a count >= 1 (sklearn's _get_n_samples_bootstrap); got -1"),
    ("c", cp(warm_start=1, ccp_alpha=float("nan")), YC,
     "warm_start=True is not implemented: there is no incremental fit here, and accepting it would silently refit "
     "from scratch."),
    ("r", rp(ccp_alpha=float("nan")), YR,
     "ccp_alpha is not implemented: cost-complexity pruning is a post-processing pass over a fitted tree that "
     "neither cuML nor this implementation implements. Only the default 0.0 is accepted."),
    ("c", cp(n_estimators=0, max_features=-4), YC, "n_estimators must be >= 1; got 0"),
    ("c", cp(max_features=0, max_features_fraction=1.5), YC, "max_features as a fraction must be in (0, 1]; got 1.5"),
    ("c", cp(max_features=0, max_features_fraction=float("nan")), YC,
     "max_features as a fraction must be in (0, 1]; got nan"),
    ("c", cp(max_features=5), YC, "max_features=5 exceeds n_features=3"),
    ("r", rp(max_features=-4), YR, "unknown max_features spec -4"),
    ("c", cp(max_depth=0, min_samples_leaf=0), YC, "Invalid value for min_samples_leaf 0. Should be >= 1."),
    ("c", cp(min_samples_split=1), YC, "Invalid value for min_samples_split: 1. Should be >= 2."),
    ("c", cp(max_leaf_nodes=1), YC,
     "Invalid max_leaf_nodes 1. Should be -1 (sklearn's None) or >= 2, which is sklearn's own bound: a one-leaf "
     "tree is a tree that was never split and the best-first builder cannot express it."),
    ("c", cp(), np.where(np.arange(N) == 5, 3.0, YC).astype(np.float32),
     "label 3.0 at row 5 truncates to class id 3, which is outside [0, 3). The device score kernel would index "
     "its shared accumulator out of bounds; refused by name."),
    ("c", cp(), np.where(np.arange(N) == 2, -1.0, YC).astype(np.float32),
     "label -1.0 at row 2 truncates to class id -1, which is outside [0, 3). The device score kernel would index "
     "its shared accumulator out of bounds; refused by name."),
    ("c", cp(), np.where(np.arange(N) == 4, np.nan, YC).astype(np.float32),
     "label nan at row 4 truncates to class id -9223372036854775808, which is outside [0, 3). The device score "
     "kernel would index its shared accumulator out of bounds; refused by name."),
    ("c", with_slot(cp(), 2, 33), YC,
     "the device score kernel is built for at most 32 classes; got 33 (DEVIATION 172: shared sizing is comptime "
     "here)"),
    ("r", rp(), np.where(np.arange(N) == 3, np.inf, YR).astype(np.float32),
     "quantize_labels_host: the label at row 3 is not finite"),
    ("r", rp(), np.where(np.arange(N) == 3, np.nan, YR).astype(np.float32),
     "quantize_labels_host: the label at row 3 is not finite"),
]


@pytest.mark.parametrize("kind,p,y,message", FIT_CASES)
@pytest.mark.parametrize("variant", ["", "_export", "_rowmajor", "_rowmajor_export"])
def test_fit_refusals(kind, p, y, message, variant):
    fn = getattr(et, (CLS if kind == "c" else REG) + variant)
    xa = X if "rowmajor" in variant else XC
    assert refusal(fn, xa.ctypes.data, y.ctypes.data, p) == message


def test_fit_refusals_of_the_addresses_and_the_shard_range():
    p = cp()
    assert refusal(et.et_classifier_fit, 0, YC.ctypes.data, p) == "deruzo: null float32 buffer address"
    assert refusal(et.et_regressor_fit, XC.ctypes.data, 0, rp()) == "deruzo: null float32 buffer address"
    assert refusal(et.et_classifier_fit, True, YC.ctypes.data, p) == BOOL
    assert refusal(et.et_classifier_fit_shard, XC.ctypes.data, YC.ctypes.data, p, False) == BOOL
    ten = cp(n_estimators=10)
    assert refusal(et.et_classifier_fit_shard, XC.ctypes.data, YC.ctypes.data, ten, 2**31 - 10) == \
        "invalid global tree range"
    assert refusal(et.et_regressor_fit_shard, XC.ctypes.data, YR.ctypes.data, rp(), -1) == "invalid global tree range"
    nine = et.et_classifier_fit_shard(XC.ctypes.data, YC.ctypes.data, cp(n_estimators=9), 2**31 - 10)
    assert len(nine[0]) == 10


def test_refused_export_fits_keep_nothing():
    first = et.et_regressor_fit_export(XC.ctypes.data, YR.ctypes.data, rp())[0]
    for p in (rp(ccp_alpha=1.0), rp(max_features=9), rp(device=0)):
        refusal(et.et_regressor_fit_export, XC.ctypes.data, YR.ctypes.data, p)
    assert et.et_regressor_fit_export(XC.ctypes.data, YR.ctypes.data, rp())[0] == first + 1


# --- export, prediction and resident refusals ------------------------------------------------

@pytest.fixture(scope="module")
def kept():
    rec = et.et_classifier_fit_export(XC.ctypes.data, YC.ctypes.data, cp())
    yield rec
    et.forest_export_release(rec[0])


def buffers(rec, extra=0):
    _, n_trees, n_nodes, k, _ = rec
    return [np.full(n_trees + 1 + extra, -7, np.int32), np.full(n_nodes + extra, -7, np.int32),
            np.full(n_nodes + extra, -7, np.float32), np.full(n_nodes + extra, -7, np.int32),
            np.full((n_nodes + extra) * k, -7, np.float32)]


def test_forest_export_refusals_write_nothing(kept):
    h, n_trees, n_nodes, k, _ = kept
    bufs = buffers(kept, extra=1)
    addr = [b.ctypes.data for b in bufs]
    cases = [
        ((h, *addr, [n_trees, n_nodes]), "forest_export requires trees, nodes, outputs capacities"),
        ((h, *addr, [n_trees, n_nodes + 1, k]), "fitted forest export destination sizes differ from owned model"),
        ((h, *addr, [n_trees, n_nodes, k - 1]), "fitted forest export destination sizes differ from owned model"),
        ((h + 10**6, *addr, [n_trees, n_nodes, k]), "unknown or released fitted forest export handle"),
        ((h, addr[0], addr[1] + 2, *addr[2:], [n_trees, n_nodes, k]), "invalid fitted forest export destination pointer"),
        ((h, *addr[:4], 0, [n_trees, n_nodes, k]), "invalid fitted forest export destination pointer"),
        ((True, *addr, [n_trees, n_nodes, k]), BOOL),
    ]
    for args, message in cases:
        assert refusal(et.forest_export, *args) == message
    assert all((b.view(np.int32) == np.array(-7, b.dtype).view(np.int32)).all() for b in bufs)
    assert refusal(et.forest_export_legacy, h + 10**6) == "unknown or released fitted forest export handle"
    assert refusal(et.forest_export_release, h + 10**6) == "unknown or released fitted forest export handle"


def test_et_predict_refusals(kept):
    arrays = flat(et.forest_export_legacy(kept[0]))
    a = [x.ctypes.data for x in arrays]
    rows = X.copy()
    out = np.full((N, 3), -7, np.float32)
    n_trees = kept[1]
    good = [N, D, n_trees, 3]
    cases = [
        ((*a, rows.ctypes.data, out.ctypes.data, good[:3]),
         "et_predict: params must hold [n_rows, n_features, n_trees, num_outputs], got 3"),
        ((*a, rows.ctypes.data, out.ctypes.data, good + [1]),
         "et_predict: params must hold [n_rows, n_features, n_trees, num_outputs], got 5"),
        ((*a, rows.ctypes.data, out.ctypes.data, [N, D, 0, 3]), "et_predict: n_trees and num_outputs must be >= 1"),
        ((*a, rows.ctypes.data, out.ctypes.data, [-1, 0, 0, 3]), "et_predict: n_trees and num_outputs must be >= 1"),
        ((*a, rows.ctypes.data, out.ctypes.data, [-1, D, n_trees, 3]),
         "et_predict: n_rows must be >= 0 and n_features >= 1"),
        ((*a, rows.ctypes.data, out.ctypes.data, [N, D, 2**31, 3]), "et_predict: n_trees and num_outputs must be below 2^31"),
        ((*a, rows.ctypes.data, out.ctypes.data, [N, D, n_trees, 2**31]),
         "et_predict: n_trees and num_outputs must be below 2^31"),
        ((*a, rows.ctypes.data, out.ctypes.data, [2**61, 4, n_trees, 3]), "et_predict: size product overflows int64"),
        ((*a, rows.ctypes.data, out.ctypes.data, [2**40, 1, n_trees, 2**30]), "et_predict: size product overflows int64"),
        ((0, *a[1:], rows.ctypes.data, out.ctypes.data, good), "deruzo: null int32 buffer address"),
        ((*a[:2], 0, *a[3:], rows.ctypes.data, out.ctypes.data, good), "deruzo: null float32 buffer address"),
        ((*a[:3], 0, a[4], rows.ctypes.data, out.ctypes.data, good), "deruzo: null int32 buffer address"),
        ((*a[:4], 0, rows.ctypes.data, out.ctypes.data, good), "deruzo: null float32 buffer address"),
        ((*a, rows.ctypes.data, 0, good), "deruzo: null float32 buffer address"),
        ((*a, 0, out.ctypes.data, good), "deruzo: null float32 buffer address"),
    ]
    for args, message in cases:
        assert refusal(et.et_predict, *args) == message
    bad = arrays[0].copy()
    bad[0] = 1
    assert refusal(et.et_predict, bad.ctypes.data, *a[1:], rows.ctypes.data, out.ctypes.data, good) == \
        "et_predict: tree_offsets must start at 0 and hold at least one node per tree"
    short = arrays[0].copy()
    short[n_trees] = n_trees - 1
    assert refusal(et.et_predict, short.ctypes.data, *a[1:], rows.ctypes.data, out.ctypes.data, good) == \
        "et_predict: tree_offsets must start at 0 and hold at least one node per tree"
    assert (out == -7).all()
    assert et.et_predict(*a, 0, out.ctypes.data, [0, D, n_trees, 3]) == 0
    assert (out == -7).all()


def test_resident_refusals(kept):
    arrays = flat(et.forest_export_legacy(kept[0]))
    a = [x.ctypes.data for x in arrays]
    h = et.forest_prepare_gpu(*a, [D, kept[1], 3])
    rows, out = X.copy(), np.full((N, 3), -7, np.float32)
    cases = [
        ((h, rows.ctypes.data, out.ctypes.data, [N, D]), "resident prediction requires rows, features, outputs"),
        ((h, rows.ctypes.data, out.ctypes.data, [10, 0, 1]), "invalid resident prediction dimensions"),
        ((h, rows.ctypes.data, out.ctypes.data, [2**30, 4, 3]), "resident prediction dimensions exceed Int32"),
        ((h, 0, out.ctypes.data, [N, D, 3]), "null resident forest Float32 pointer"),
        ((h, rows.ctypes.data, out.ctypes.data, [0, D, 2]), "resident forest dimensions differ from prepared snapshot"),
        ((h + 1000, rows.ctypes.data, out.ctypes.data, [N, D, 3]), "unknown or released resident forest handle"),
    ]
    for args, message in cases:
        assert refusal(et.forest_predict_resident_reuse_gpu, *args) == message
    assert (out == -7).all()
    assert et.forest_predict_resident_reuse_gpu(h, rows.ctypes.data, out.ctypes.data, [0, D, 3]) == 0
    assert (out == -7).all()
    assert refusal(et.forest_prepare_gpu, *a, [D, kept[1]]) == "forest_prepare_gpu requires features, trees, outputs"
    assert refusal(et.forest_prepare_gpu, *a, [0, kept[1], 3]) == "invalid resident forest dimensions"
    assert refusal(et.forest_prepare_gpu, 0, *a[1:], [D, kept[1], 3]) == "null resident forest Int32 pointer"
    assert refusal(et.forest_prepare_gpu, *a[:4], 0, [D, kept[1], 3]) == "null resident forest Float32 pointer"
    et.forest_release_gpu(h)
    assert refusal(et.forest_release_gpu, h) == "unknown or released resident forest handle"
