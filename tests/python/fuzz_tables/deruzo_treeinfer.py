"""Argument descriptions of deruzo_treeinfer for the entry fuzzer."""
import numpy as np

from fuzzlib import Addr, Built, Code, Entry, Float, Int, Seq, Size

MODULE = "deruzo_treeinfer"

# Arrays made in the child that must outlive the calls.
_KEEP = []


def _grove(family):
    def make(module, sizes):
        n = sizes["n_nodes"]
        arrays = [np.array([0, n], np.int32), np.zeros(n, np.int32), np.zeros(n, np.float32),
                  np.full(n, -1, np.int32), np.full(n * sizes["num_outputs"], 0.5, np.float32)]
        _KEEP.extend(arrays)
        return module.forest_host_groves_prepare([a.ctypes.data for a in arrays],
                                                 [1, sizes["n_cols"], sizes["num_outputs"], n], family)
    return make


FOREST = dict(n_rows=70, n_cols=3, num_outputs=2, n_nodes=1, n_trees=1)
_FLAT_ADDRS = Seq((Addr("i32", "n_trees+1", "values:0,1"), Addr("i32", "n_nodes", "zeros"), Addr("f32", "n_nodes"),
                   Addr("i32", "n_nodes", "bits:ffffffff"), Addr("f32", "n_nodes*num_outputs", "uniform"),
                   Addr("f32", "n_rows*n_cols"), Addr("f32", "n_rows*num_outputs", out=True)))
_FLAT_PARAMS = Seq((Size("n_rows"), Size("n_cols"), Size("n_trees"), Size("num_outputs"), Size("n_nodes")))
_GROVE_ADDRS = Seq((Addr("i32", "n_trees+1", "values:0,1"), Addr("i32", "n_nodes", "zeros"), Addr("f32", "n_nodes"),
                    Addr("i32", "n_nodes", "bits:ffffffff"), Addr("f32", "n_nodes*num_outputs", "uniform")))


# One feature without borders and one oblivious tree of depth 0: a leaf of dim values. No
# border and no split is read: those arrays hold nothing.
GBDT = dict(n_rows=70, n_cols=1, dim=2, n_leaf_values=2, n_trees=1)
_GBDT_ADDRS = Seq((Addr("i32", "n_cols+1", "zeros"), Addr("f32", 0), Addr("i32", "n_cols", "zeros"),
                   Addr("i32", "n_cols", "zeros"), Addr("i32", "n_cols", "zeros"), Addr("i32", "n_trees+1", "zeros"),
                   Addr("i32", 0, "zeros"), Addr("i32", 0, "zeros"), Addr("i32", 0, "zeros"), Addr("i32", 0, "bits:00000001"),
                   Addr("i32", 0, "bits:00000001"), Addr("i32", "n_trees+1", "values:0,2"), Addr("f32", "n_leaf_values"),
                   Addr("f32", "n_rows*n_cols"), Addr("f32", "n_rows*dim", out=True)))
_GBDT_PARAMS = Seq((Size("n_rows"), Size("n_cols"), Size("n_trees"), Size("dim"), Code((0, 1)), Int(0), Size("n_leaf_values"),
                    Int(0)))


# No CTR tables: the raw columns pass through.
CTR = dict(n_rows=9, n_raw=2, n_cols=2, n_ctr_ints=0, n_ctr_floats=0, n_tensor_ints=0, n_tensor_priors=0, n_counts=0,
           n_borders=0)
_CTR_ADDRS = Seq((Addr("f32", "n_raw*n_rows"), Addr("i32", "n_ctr_ints"), Addr("f32", "n_ctr_floats"),
                  Addr("i32", "n_tensor_ints"), Addr("f32", "n_tensor_priors"), Addr("i32", "n_counts"),
                  Addr("i32", "n_cols+1", "zeros"), Addr("f32", "n_borders"), Addr("i32", "n_cols", "zeros"),
                  Addr("f32", "n_cols*n_rows", out=True)))
_CTR_PARAMS = Seq((Size("n_rows"), Size("n_raw"), Size("n_cols"), Int(0), Size("n_ctr_ints"), Size("n_ctr_floats"),
                   Int(0), Size("n_tensor_ints"), Size("n_tensor_priors"), Size("n_counts"), Size("n_borders")))

ENTRIES = [
    Entry("forest_host_numeric_mode", []),
    Entry("forest_host_vendor", []),
    Entry("forest_host_column", []),
    Entry("forest_host_sabotage", []),
    Entry("forest_host_rf_predict_proba", [_FLAT_ADDRS, _FLAT_PARAMS], dict(FOREST)),
    Entry("forest_host_rf_predict_reg", [_FLAT_ADDRS, _FLAT_PARAMS], dict(FOREST, num_outputs=1)),
    Entry("forest_host_et_predict", [_FLAT_ADDRS, _FLAT_PARAMS], dict(FOREST)),
    Entry("forest_host_groves_sabotage", []),
    Entry("forest_host_groves_prepare",
          [_GROVE_ADDRS, Seq((Size("n_trees"), Size("n_cols"), Size("num_outputs"), Size("n_nodes"))), Code((0, 1))],
          dict(FOREST)),
    Entry("forest_host_groves_predict",
          [Built(_grove(0)), Addr("f32", "n_rows*n_cols"), Addr("f32", "n_rows*num_outputs", out=True),
           Seq((Size("n_rows"), Size("n_cols"), Size("num_outputs"))), Code((0,))], dict(FOREST)),
    Entry("forest_host_groves_release", [Built(_grove(1)), Code((1,))], dict(FOREST)),
    Entry("forest_host_gbdt_predict", [_GBDT_ADDRS, _GBDT_PARAMS, Float(0.5)], dict(GBDT)),
    Entry("forest_host_gbdt_sigmoid", [Addr("f64", "n"), Addr("f64", "n", out=True), Size("n")], dict(n=9)),
    Entry("forest_host_gbdt_sigmoid_pair", [Addr("f64", "n"), Addr("f64", "2*n", out=True), Size("n")], dict(n=9)),
    Entry("forest_host_gbdt_expand_ctr", [_CTR_ADDRS, _CTR_PARAMS], dict(CTR)),
    Entry("forest_host_gbdt_ctr_sabotage", []),
    Entry("all_finite_f32", [Addr("f32", "n"), Size("n")], dict(n=9)),
    Entry("all_finite_f64", [Addr("f64", "n"), Size("n")], dict(n=9)),
    Entry("cast_f64_to_f32", [Addr("f64", "n"), Addr("f32", "n", out=True), Size("n")], dict(n=9)),
    Entry("argmax_rows_f32", [Addr("f32", "n_rows*n_cols"), Size("n_rows"), Size("n_cols"),
                              Addr("i64", "n_rows", out=True)], dict(n_rows=5, n_cols=3)),
    Entry("argmax_rows_f64", [Addr("f64", "n_rows*n_cols"), Size("n_rows"), Size("n_cols"),
                              Addr("i64", "n_rows", out=True)], dict(n_rows=5, n_cols=3)),
    Entry("gather_i64", [Addr("i64", "n_table"), Size("n_table"), Addr("i64", "n", "index:n_table"), Size("n"),
                         Addr("i64", "n", out=True)], dict(n_table=4, n=7)),
    Entry("gather_f64", [Addr("f64", "n_table"), Size("n_table"), Addr("i64", "n", "index:n_table"), Size("n"),
                         Addr("f64", "n", out=True)], dict(n_table=4, n=7)),
]
