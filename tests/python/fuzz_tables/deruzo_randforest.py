"""Argument descriptions of deruzo_randforest for the entry fuzzer."""
import numpy as np

from fuzzlib import Addr, Built, Code, Entry, Float, Int, Seq, Size

MODULE = "deruzo_randforest"
EXCEPTIONS = ("Exception",)

_KEEP = []

FIT = dict(n_rows=40, n_cols=3, n_classes=2)
LIMITS = {"n_rows": 2 ** 31 - 1, "n_cols": 2 ** 31 - 1}


def _params(classifier):
    # A class count sizes the split histograms and leaf vectors; 2^61 and beyond must be
    # refused before the first tree is grown.
    classes = Size("n_classes", cap=64, try_huge=True) if classifier else Int(0)
    return Seq((Size("n_rows"), Size("n_cols"), classes, Int(3, cap=64), Int(4, cap=4096), Int(-1), Float(1.0),
                Int(8, cap=1024), Int(1), Int(2), Float(0.0), Code((1, 0)), Float(1.0), Int(7), Int(4), Int(8)))


_X = Addr("f32", "n_rows*n_cols")
_CODES = Addr("i32", "n_rows", "labels:n_classes")
_TARGETS = Addr("f32", "n_rows", "uniform")
_WEIGHTS = Addr("f32", "n_rows", "uniform", nullable=True)
_CLS = [_X, _CODES, _params(True), Code((0, 1))]
_REG = [_X, _TARGETS, _params(False), Code((2, 4, 5, 6))]
_OOB_CLS = [Addr("f64", "n_rows*n_classes", out=True, nullable=True), Addr("f64", 1, out=True, nullable=True)]
_OOB_REG = [Addr("f64", "n_rows", out=True, nullable=True), Addr("f64", 1, out=True, nullable=True)]
_IMP = Addr("f32", "n_cols", out=True, nullable=True)

# An exported regression forest of stumps: n_trees trees of one node each.
EXPORT = dict(n_trees=2, n_nodes=2, k=1)


def _handle(module, sizes):
    x = np.linspace(0, 1, 8, dtype=np.float32)
    y = np.ones(8, np.float32)
    _KEEP.extend((x, y))
    p = [8, 1, 0, 2, 0, -1, 1.0, 4, 1, 2, 0.0, 0, 1.0, 1, 1, 1]
    return module.rf_regressor_fit_export(x.ctypes.data, y.ctypes.data, p, 2)[0]


_EXPORT_OUT = [Addr("i32", "n_trees+1", out=True), Addr("i32", "n_nodes", out=True), Addr("f32", "n_nodes", out=True),
               Addr("i32", "n_nodes", out=True), Addr("f32", "n_nodes*k", out=True)]

# A flat forest of n_trees stumps (one leaf each), so n_nodes = n_trees.
FLAT = dict(n_rows=30, n_cols=3, n_trees=3, k=2)
_FOREST = [Addr("i32", "n_trees+1", "range:0,1"), Addr("i32", "n_trees", "index:n_cols"), Addr("f32", "n_trees"),
           Addr("i32", "n_trees", "bits:ffffffff"), Addr("f32", "n_trees*k", "uniform")]
_FLAT_TAIL = [Addr("f32", "n_rows*n_cols"), Addr("f32", "n_rows*k", out=True),
              Seq((Size("n_rows"), Size("n_cols"), Size("n_trees"), Size("k", cap=64, try_huge=True)))]
FLAT_LIMITS = {"n_trees": 2 ** 31 - 1}


def _small(sizes, *keys):
    """The sizes a handle is built for, clamped: a handle made for mutated sizes only has to
    differ from them, not to hold them."""
    return [min(sizes[k], 64) for k in keys]


def _resident(module, sizes):
    n, k, cols = _small(sizes, "n_trees", "k", "n_cols")
    arrays = [np.arange(n + 1, dtype=np.int32), np.zeros(n, np.int32), np.zeros(n, np.float32),
              np.full(n, -1, np.int32), np.full(n * k, 0.5, np.float32)]
    _KEEP.extend(arrays)
    return module.forest_prepare_gpu(*[a.ctypes.data for a in arrays], [cols, n, k])


def _session_of(rows_key):
    def make(module, sizes):
        rows, cols = _small(sizes, rows_key, "n_cols")
        x = np.random.default_rng(1).standard_normal(rows * cols).astype(np.float32)
        _KEEP.append(x)
        return module.rf_data_session_open(x.ctypes.data, [rows, cols, 0, 0])
    return make


def _dart(module, sizes):
    import deruzo_treetools as tt
    rows, cols = _small(sizes, "d_rows", "d_cols")
    x = np.random.default_rng(2).standard_normal((rows, cols)).astype(np.float32)
    y = np.random.default_rng(3).standard_normal(rows).astype(np.float32)
    base = np.zeros(1, np.float32)
    _KEEP.extend((x, y, base))
    return tt.x_trees_dart_open(x.ctypes.data, y.ctypes.data, base.ctypes.data, [rows, cols, 1, 0, 4, 7])


SESSION_ROWS = dict(FIT, s_rows=20)
DART = dict(FIT, d_rows=30, d_cols=4)

ENTRIES = [
    Entry("rf_host_numeric_mode", []),
    Entry("rf_host_vendor", []),
    Entry("rf_host_column", []),
    Entry("rf_host_sabotage", []),
    Entry("rf_vendor", []),
    Entry("rf_numeric_mode", []),
    Entry("rf_classifier_fit_aux_export", _CLS + [_WEIGHTS] + _OOB_CLS + [_IMP], dict(FIT), limits=LIMITS),
    Entry("rf_regressor_fit_aux_export", _REG + _OOB_REG + [_IMP], dict(FIT), limits=LIMITS),
    Entry("rf_classifier_fit_oob_export", _CLS + [_WEIGHTS] + _OOB_CLS, dict(FIT), limits=LIMITS),
    Entry("rf_regressor_fit_oob_export", _REG + _OOB_REG, dict(FIT), limits=LIMITS),
    Entry("rf_classifier_fit", _CLS, dict(FIT), limits=LIMITS),
    Entry("rf_classifier_fit_export", _CLS, dict(FIT), limits=LIMITS),
    Entry("rf_regressor_fit", _REG, dict(FIT), limits=LIMITS),
    Entry("rf_regressor_fit_export", _REG, dict(FIT), limits=LIMITS),
    Entry("rf_classifier_fit_shard", _CLS + [Int(3), _WEIGHTS], dict(FIT), limits=LIMITS),
    Entry("rf_regressor_fit_shard", _REG + [Int(3)], dict(FIT), limits=LIMITS),
    Entry("forest_export", [Built(_handle)] + _EXPORT_OUT + [Seq((Size("n_trees"), Size("n_nodes"), Size("k")))],
          dict(EXPORT)),
    Entry("forest_export_legacy", [Built(_handle)]),
    Entry("forest_export_release", [Built(_handle)]),
    Entry("rf_classifier_fit_weighted", _CLS + [Addr("f32", "n_rows", "uniform")], dict(FIT), limits=LIMITS),
    Entry("rf_classifier_fit_weighted_export", _CLS + [Addr("f32", "n_rows", "uniform")], dict(FIT), limits=LIMITS),
    Entry("rf_classifier_fit_rowmajor", _CLS, dict(FIT), limits=LIMITS),
    Entry("rf_classifier_fit_rowmajor_export", _CLS, dict(FIT), limits=LIMITS),
    Entry("rf_regressor_fit_rowmajor", _REG, dict(FIT), limits=LIMITS),
    Entry("rf_regressor_fit_rowmajor_export", _REG, dict(FIT), limits=LIMITS),
    Entry("rf_predict_proba", _FOREST + _FLAT_TAIL, dict(FLAT), limits=FLAT_LIMITS),
    Entry("rf_predict_reg", _FOREST + _FLAT_TAIL, dict(FLAT, k=1), limits=FLAT_LIMITS),
    Entry("forest_prepare_gpu", _FOREST + [Seq((Size("n_cols"), Size("n_trees"), Size("k", cap=64, try_huge=True)))], dict(FLAT)),
    Entry("forest_predict_resident_reuse_gpu",
          [Built(_resident), Addr("f32", "n_rows*n_cols"), Addr("f32", "n_rows*k", out=True),
           Seq((Size("n_rows"), Size("n_cols"), Size("k")))], dict(FLAT)),
    Entry("forest_release_gpu", [Built(_resident)], dict(FLAT)),
    Entry("rf_data_session_open", [_X, Seq((Size("n_rows"), Size("n_cols"), Code((0, 1)), Int(0)))], dict(FIT),
          limits=LIMITS),
    Entry("rf_data_session_close", [Built(_session_of("n_rows"))], dict(FIT)),
    Entry("rf_regressor_fit_session_export", [Built(_session_of("n_rows"))] + _REG[1:], dict(FIT), limits=LIMITS),
    Entry("rf_regressor_fit_session_rows_export",
          [Built(_session_of("s_rows")), Addr("i32", "n_rows", "index:s_rows")] + _REG[1:], dict(SESSION_ROWS),
          limits=LIMITS),
    Entry("rf_regressor_fit_dart_export",
          [Built(_dart), Code((0,)), Addr("i32", "n_rows", "index:d_rows", nullable=True),
           Addr("i32", "n_cols", "index:d_cols", nullable=True)] + _REG[2:], dict(DART), limits=LIMITS),
    Entry("rf_classifier_fit_weighted_session_export",
          [Built(_session_of("n_rows"))] + _CLS[1:] + [Addr("f32", "n_rows", "uniform")], dict(FIT), limits=LIMITS),
]
