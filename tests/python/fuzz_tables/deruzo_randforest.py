"""Argument descriptions of deruzo_randforest for the entry fuzzer."""
import numpy as np

from fuzzlib import Addr, Built, Code, Entry, Float, Int, Seq, Size

MODULE = "deruzo_randforest"
EXCEPTIONS = ("Exception",)

_KEEP = []

FIT = dict(n_rows=40, n_cols=3, n_classes=2)
LIMITS = {"n_rows": 2 ** 31 - 1, "n_cols": 2 ** 31 - 1}


def _params(classifier):
    classes = Size("n_classes", cap=64) if classifier else Int(0)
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
]
