"""Argument descriptions of deruzo_treeinfer for the entry fuzzer."""
import numpy as np

from fuzzlib import Addr, Built, Code, Entry, Int, Seq, Size

MODULE = "deruzo_treeinfer"

# Arrays made in the child that must outlive the calls.
_KEEP = []


def _offsets(module, sizes):
    """tree_offsets of one tree holding every node: [0, n_nodes]."""
    a = np.array([0, sizes["n_nodes"]], np.int32)
    _KEEP.append(a)
    return a.ctypes.data


def _grove(family):
    def make(module, sizes):
        n = sizes["n_nodes"]
        arrays = [np.array([0, n], np.int32), np.zeros(n, np.int32), np.zeros(n, np.float32),
                  np.full(n, -1, np.int32), np.full(n * sizes["num_outputs"], 0.5, np.float32)]
        _KEEP.extend(arrays)
        return module.forest_host_groves_prepare([a.ctypes.data for a in arrays],
                                                 [1, sizes["n_cols"], sizes["num_outputs"], n], family)
    return make


FOREST = dict(n_rows=70, n_cols=3, num_outputs=2, n_nodes=1)
_FLAT_ADDRS = Seq((Built(_offsets), Addr("i32", "n_nodes", "zeros"), Addr("f32", "n_nodes"),
                   Addr("i32", "n_nodes", "bits:ffffffff"), Addr("f32", "n_nodes*num_outputs", "uniform"),
                   Addr("f32", "n_rows*n_cols"), Addr("f32", "n_rows*num_outputs", out=True)))
_FLAT_PARAMS = Seq((Size("n_rows"), Size("n_cols"), Int(1), Size("num_outputs"), Size("n_nodes")))
_GROVE_ADDRS = Seq((Built(_offsets), Addr("i32", "n_nodes", "zeros"), Addr("f32", "n_nodes"),
                    Addr("i32", "n_nodes", "bits:ffffffff"), Addr("f32", "n_nodes*num_outputs", "uniform")))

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
          [_GROVE_ADDRS, Seq((Int(1), Size("n_cols"), Size("num_outputs"), Size("n_nodes"))), Code((0, 1))],
          dict(FOREST)),
    Entry("forest_host_groves_predict",
          [Built(_grove(0)), Addr("f32", "n_rows*n_cols"), Addr("f32", "n_rows*num_outputs", out=True),
           Seq((Size("n_rows"), Size("n_cols"), Size("num_outputs"))), Code((0,))], dict(FOREST)),
    Entry("forest_host_groves_release", [Built(_grove(1)), Code((1,))], dict(FOREST)),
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
