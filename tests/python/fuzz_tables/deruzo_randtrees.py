"""Argument descriptions of deruzo_randtrees for the entry fuzzer."""
import numpy as np

from fuzzlib import Addr, Built, Code, Entry, Float, Int, Seq, Size

MODULE = "deruzo_randtrees"
EXCEPTIONS = ("Exception",)

_KEEP = []

FIT = dict(n_rows=40, n_cols=3, n_classes=3)
LIMITS = {"n_rows": 2 ** 31 - 1, "n_cols": 2 ** 31 - 1}


def _params(classifier):
    classes = Size("n_classes", cap=32) if classifier else Int(0)
    # Tree count and rows drawn per tree size the working memory of a fit.
    return Seq((Size("n_rows"), Size("n_cols"), classes, Int(3, cap=64), Int(-1, cap=4096), Int(2), Int(1),
                Float(0.0), Int(-1), Float(0.0), Float(0.0), Code((1, 0)), Code((0,)), Int(7), Code((0,)),
                Float(0.0), Code((0,)), Code((0,)), Int(0, cap=4096), Int(-1, cap=4096), Float(1.0),
                Code((0, 1)) if classifier else Code((2, 4, 5, 6))))


_X = Addr("f32", "n_rows*n_cols")
_CLS = [_X, Addr("f32", "n_rows", "labels:n_classes"), _params(True)]
_REG = [_X, Addr("f32", "n_rows", "uniform"), _params(False)]

# An exported regression forest of stumps: n_trees trees of one node each.
EXPORT = dict(n_trees=2, n_nodes=2, k=1)


def _handle(module, sizes):
    x = np.linspace(0, 1, 8, dtype=np.float32)
    y = np.ones(8, np.float32)
    _KEEP.extend((x, y))
    p = [8, 1, 0, 2, 0, 2, 1, 0.0, -3, 0.0, 0.0, 0, 0, 1, 0, 0.0, 0, 0, 0, -1, 1.0, 2]
    return module.et_regressor_fit_export(x.ctypes.data, y.ctypes.data, p)[0]


_EXPORT_OUT = [Addr("i32", "n_trees+1", out=True), Addr("i32", "n_nodes", out=True), Addr("f32", "n_nodes", out=True),
               Addr("i32", "n_nodes", out=True), Addr("f32", "n_nodes*k", out=True)]

# A flat forest of n_trees stumps (one leaf each), so n_nodes = n_trees.
FLAT = dict(n_rows=30, n_cols=3, n_trees=3, k=2)
_FOREST = [Addr("i32", "n_trees+1", "range:0,1"), Addr("i32", "n_trees", "index:n_cols"), Addr("f32", "n_trees"),
           Addr("i32", "n_trees", "bits:ffffffff"), Addr("f32", "n_trees*k", "uniform")]
FLAT_LIMITS = {"n_trees": 2 ** 31 - 1}


def _resident(module, sizes):
    n, k, cols = (min(sizes[key], 64) for key in ("n_trees", "k", "n_cols"))
    arrays = [np.arange(n + 1, dtype=np.int32), np.zeros(n, np.int32), np.zeros(n, np.float32),
              np.full(n, -1, np.int32), np.full(n * k, 0.5, np.float32)]
    _KEEP.extend(arrays)
    return module.forest_prepare_gpu(*[a.ctypes.data for a in arrays], [cols, n, k])


ENTRIES = [
    Entry("trees_host_numeric_mode", []),
    Entry("trees_host_vendor", []),
    Entry("trees_host_column", []),
    Entry("trees_host_sabotage", []),
    Entry("trees_vendor", []),
    Entry("trees_numeric_mode", []),
    Entry("et_classifier_fit", _CLS, dict(FIT), limits=LIMITS),
    Entry("et_classifier_fit_export", _CLS, dict(FIT), limits=LIMITS),
    Entry("et_classifier_fit_rowmajor", _CLS, dict(FIT), limits=LIMITS),
    Entry("et_classifier_fit_rowmajor_export", _CLS, dict(FIT), limits=LIMITS),
    Entry("et_regressor_fit", _REG, dict(FIT), limits=LIMITS),
    Entry("et_regressor_fit_export", _REG, dict(FIT), limits=LIMITS),
    Entry("et_regressor_fit_rowmajor", _REG, dict(FIT), limits=LIMITS),
    Entry("et_regressor_fit_rowmajor_export", _REG, dict(FIT), limits=LIMITS),
    Entry("forest_export", [Built(_handle)] + _EXPORT_OUT + [Seq((Size("n_trees"), Size("n_nodes"), Size("k")))],
          dict(EXPORT)),
    Entry("forest_export_legacy", [Built(_handle)]),
    Entry("forest_export_release", [Built(_handle)]),
    Entry("et_classifier_fit_shard", _CLS + [Int(3)], dict(FIT), limits=LIMITS),
    Entry("et_regressor_fit_shard", _REG + [Int(3)], dict(FIT), limits=LIMITS),
    Entry("et_predict", _FOREST + [Addr("f32", "n_rows*n_cols"), Addr("f32", "n_rows*k", out=True),
                                   Seq((Size("n_rows"), Size("n_cols"), Size("n_trees"), Size("k", cap=64, try_huge=True)))],
          dict(FLAT), limits=FLAT_LIMITS),
    Entry("forest_prepare_gpu", _FOREST + [Seq((Size("n_cols"), Size("n_trees"), Size("k", cap=64, try_huge=True)))],
          dict(FLAT)),
    Entry("forest_predict_resident_reuse_gpu",
          [Built(_resident), Addr("f32", "n_rows*n_cols"), Addr("f32", "n_rows*k", out=True),
           Seq((Size("n_rows"), Size("n_cols"), Size("k")))], dict(FLAT)),
    Entry("forest_release_gpu", [Built(_resident)], dict(FLAT)),
]
