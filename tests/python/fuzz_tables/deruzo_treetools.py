"""Argument descriptions of deruzo_treetools for the entry fuzzer."""
import numpy as np

from fuzzlib import Addr, Built, Code, Const, Entry, Float, Int, Seq, Size

MODULE = "deruzo_treetools"

_KEEP = []


def _columns(module, sizes):
    """Addresses of k int64 columns of n words each."""
    cols = [np.arange(sizes["n"], dtype=np.int64) + j for j in range(sizes["k"])]
    _KEEP.extend(cols)
    return [c.ctypes.data for c in cols]


def _forest(module, sizes):
    """A flat forest whose first tree is a stump (later trees empty): five addresses."""
    arrays = [np.array([0] + [3] * sizes["n_trees"], np.int32), np.array([0, -1, -1], np.int32), np.zeros(3, np.float32),
              np.array([1, -1, -1], np.int32), np.arange(3 * sizes["num_outputs"], dtype=np.float32)]
    _KEEP.extend(arrays)
    return [a.ctypes.data for a in arrays]


def _dart_session(module, sizes):
    """An open squared-error session over kept arrays: N rows, F features, 1 class."""
    x = np.ones((sizes["N"], sizes["F"]), np.float32)
    y = np.zeros(sizes["N"], np.float32)
    base = np.zeros(1, np.float32)
    _KEEP.extend([x, y, base])
    return module.x_trees_dart_open(x.ctypes.data, y.ctypes.data, base.ctypes.data,
                                    [sizes["N"], sizes["F"], 1, 0, 4, 7])


def _dart_forest(module, sizes):
    """Four lists of T addresses: every tree single leaves of nc nodes (node 0 a leaf)."""
    cols = []
    for dtype, value in ((np.int32, 0), (np.float32, 0.0), (np.int32, -1), (np.float32, 0.5)):
        arrays = [np.full(sizes["nc"], value, dtype) for _ in range(sizes["T"])]
        _KEEP.extend(arrays)
        cols.append([arr.ctypes.data for arr in arrays])
    return cols


def _oob_bufs(module, sizes):
    n = sizes["n"]
    arrays = [np.ones(n), np.ones(n, np.int32), np.ones(n, np.float32), np.zeros(n), np.zeros(4),
              np.zeros(4, np.int32)]
    _KEEP.extend(arrays)
    return [a.ctypes.data for a in arrays]


def _probe(name):
    return Entry(name, [])


# Kernel SHAP settings of the schedule in _SCHEDULE, then the solve's outputs and logit flag.
_SCHEDULE = Seq((Addr("i64", "M//2+1", "values:0,12"), Addr("f64", "M//2", "values:0.043795620437956206"),
                 Addr("f64", "M//2", "values:0.5294117647058824,1.0")))
_KSHAP = dict(rows=2, B=3, M=6, samples=20, O=2)


def _kshap_settings(*tail):
    return Seq((Size("rows"), Size("B"), Size("M"), Int(12), Size("samples"), Int(1), Int(2), Int(2), Int(0), Int(7),
                Int(4583254534648432560)) + tail)


_PSHAP_VALUES = Seq((Int(2), Int(3), Int(4), Int(2), Int(0), Int(7), Int(1)))


N = dict(n=9)
ENTRIES = [
    _probe("x_trees_host_numeric_mode"), _probe("x_trees_host_vendor"), _probe("x_trees_host_column"),
    _probe("x_trees_host_sabotage"), _probe("x_trees_numeric_mode"), _probe("x_trees_vendor"),
    # The offsets are the caller's to vouch for; the walk checks the node values as it reads
    # them, so outputs are laid over those too.
    Entry("x_trees_forest_auxiliary", [Seq((Addr("i32", "n_trees+1", "values:0,3,3"), Addr("i32", 3, "checked:0,-1,-1"),
                                            Addr("f32", 3, "zeros"), Addr("i32", 3, "checked:1,-1,-1"),
                                            Addr("f32", "3*num_outputs", "range:0,1"))),
                                       Addr("f32", "n_rows*n_features"),
                                       Addr("i32", "n_rows*n_trees", out=True, nullable=True),
                                       Addr("f32", "n_rows*n_trees*num_outputs", out=True, nullable=True),
                                       Addr("f32", "n_rows*num_outputs", out=True, nullable=True),
                                       Seq((Size("n_rows"), Size("n_features"), Size("n_trees"), Size("num_outputs"),
                                            Int(1)))],
          dict(n_rows=5, n_features=2, num_outputs=2, n_trees=1)),
    Entry("x_trees_sample_indices", [Addr("i32", "n_draw", out=True),
                                     Seq((Size("n_pool", cap=1 << 20, try_huge=True), Size("n_draw"), Int(0), Int(7), Int(1)))],
          dict(n_pool=20, n_draw=9)),
    Entry("x_trees_weighted_sample", [Addr("f64", "n", "uniform"), Addr("i32", "n_draw", out=True),
                                      Seq((Size("n"), Size("n_draw"), Int(3), Int(0)))], dict(n=300, n_draw=9)),
    Entry("x_trees_transpose_f64", [Addr("f64", "rows*cols"), Addr("f64", "rows*cols", out=True),
                                    Seq((Size("rows"), Size("cols")))], dict(rows=3, cols=4)),
    Entry("x_trees_bag_rows", [Addr("i32", "n", out=True), Seq((Size("n"), Int(1), Int(2), Float(0.5)))], N),
    Entry("x_trees_unseen_rows", [Addr("i32", "n_bag", "index:n_rows"), Addr("i32", "n_rows", out=True),
                                  Seq((Size("n_bag"), Size("n_rows")))], dict(n_bag=4, n_rows=9)),
    Entry("x_trees_gather_f32", [Addr("f32", "src_rows*src_cols"), Addr("i32", "n_rows", "index:src_rows"),
                                 Addr("i32", "n_cols", "index:src_cols"), Addr("f32", "n_rows*n_cols", out=True),
                                 Seq((Size("src_rows"), Size("src_cols"), Size("n_rows"), Size("n_cols")))],
          dict(src_rows=5, src_cols=4, n_rows=3, n_cols=2)),
    Entry("x_trees_gather_i32", [Addr("i32", "src_n"), Addr("i32", "n", "index:src_n"), Addr("i32", "n", out=True),
                                 Seq((Size("src_n"), Size("n")))], dict(src_n=5, n=7)),
    Entry("x_trees_accumulate", [Addr("f64", "n", out=True), Addr("f32", "n"), Seq((Size("n"), Float(0.5)))], N),
    Entry("x_trees_accumulate_onehot", [Addr("f64", "n*k", out=True), Addr("i32", "n", "index:k"),
                                        Seq((Size("n"), Size("k"), Float(1.0), Float(0.0)))], dict(n=5, k=3)),
    Entry("x_trees_accumulate_cols", [Addr("f64", "n*acc_width", out=True), Addr("f32", "n*m"),
                                      Addr("i32", "m", "index:acc_width"),
                                      Seq((Size("n"), Size("acc_width"), Size("m"), Float(0.5)))],
          dict(n=4, acc_width=3, m=2)),
    Entry("x_trees_accumulate_rows", [Addr("f64", "acc_rows*width", out=True), Addr("f64", "n*width"),
                                      Addr("i32", "n", "index:acc_rows"),
                                      Seq((Size("acc_rows"), Size("width"), Size("n")))],
          dict(acc_rows=3, width=2, n=5)),
    Entry("x_trees_argmax_rows", [Addr("f64", "n_rows*n_cols"), Addr("i32", "n_rows", out=True),
                                  Seq((Size("n_rows"), Size("n_cols")))], dict(n_rows=4, n_cols=3)),
    Entry("x_trees_argmax_rows_f32", [Addr("f32", "n_rows*n_cols"), Addr("i32", "n_rows", out=True),
                                      Seq((Size("n_rows"), Size("n_cols")))], dict(n_rows=4, n_cols=3)),
    Entry("x_trees_scale", [Addr("f64", "n", out=True), Seq((Size("n"), Float(3.0)))], N),
    Entry("x_trees_softmax_rows", [Addr("f64", "n_rows*n_cols", out=True), Seq((Size("n_rows"), Size("n_cols")))],
          dict(n_rows=4, n_cols=3)),
    Entry("x_trees_scale_to_f32", [Addr("f64", "n"), Addr("f32", "n", out=True), Seq((Size("n"), Float(2.0)))], N),
    Entry("x_trees_put_f32", [Addr("f32", "offset+n", out=True), Addr("f32", "n"), Seq((Size("offset"), Size("n")))],
          dict(offset=2, n=5)),
    Entry("x_trees_exact_sum_f32", [Addr("f32", "n"), Seq((Size("n"),))], N),
    # Mode 2 first: the baseline writes the whole output (both halves of every row).
    Entry("x_trees_margin2", [Addr("f64", "2*n"), Addr("f64", "2*n", out=True), Seq((Size("n"), Code((2, 0, 1))))], N),
    Entry("x_trees_samme_step", [Addr("f64", "n", "uniform", out=True), Addr("i32", "n", "index:3"),
                                 Addr("i32", "n", "index:3"), Addr("f64", 4, out=True),
                                 Seq((Size("n"), Int(3), Float(0.5), Int(0)))], dict(n=300)),
    Entry("x_trees_r2_step", [Addr("f64", "n", "uniform", out=True), Addr("f32", "n"), Addr("f32", "n"),
                              Addr("f64", 4, out=True), Seq((Size("n"), Int(1), Float(0.5), Int(0)))], dict(n=300)),
    Entry("x_trees_weighted_median", [Addr("f32", "E*n"), Addr("f64", "E", "uniform"), Addr("f32", "n", out=True),
                                      Seq((Size("n"), Size("E")))], dict(n=6, E=4)),
    Entry("x_trees_apply", [Addr("i32", "t1+1", "values:0,3"), Addr("i32", 3, "zeros"), Addr("f32", 3),
                            Addr("i32", 3, "values:1,-1,-1"), Addr("f32", "n_rows*n_cols"),
                            Addr("i32", "n_rows*t1", out=True), Seq((Size("n_rows"), Size("n_cols"), Int(0), Size("t1")))],
          dict(n_rows=5, n_cols=2, t1=1)),
    Entry("x_trees_gradients", [Addr("f64", "k*n"), Addr("f32", "n", "index:3"), Addr("f64", "k*n", out=True),
                                Addr("f64", "k*n", out=True), Addr("f32", "k*n", out=True),
                                Seq((Size("n"), Int(2), Size("k")))], dict(n=9, k=3)),
    Entry("x_trees_leaf_newton", [Addr("i32", "n_rows", "index:n_nodes"), Addr("f64", "n_rows"), Addr("f64", "n_rows",
                                                                                                       "uniform"),
                                  Addr("f32", "n_nodes", out=True),
                                  Seq((Size("n_rows"), Size("n_nodes"), Float(1.0), Float(0.1), Float(2.0)))],
          dict(n_rows=300, n_nodes=5)),
    Entry("x_trees_leaf_newton_rows", [Addr("i32", "n_rows", "index:n_nodes"), Addr("i32", "m", "index:n_rows"),
                                       Addr("f64", "n_rows"), Addr("f64", "n_rows", "uniform"),
                                       Addr("f32", "n_nodes", out=True),
                                       Seq((Size("n_rows"), Size("m"), Size("n_nodes"), Float(1.0), Float(0.1),
                                            Float(2.0)))], dict(n_rows=30, m=20, n_nodes=5)),
    Entry("x_trees_tree_score_add", [Addr("i32", "n", "values:0,1,2,3"), Addr("f32", 4), Addr("f64", "n", out=True),
                                     Seq((Size("n"), Float(0.1)))], N),
    Entry("x_trees_uniform", [Addr("f64", "n", out=True), Seq((Size("n"), Int(1), Int(2)))], N),
    Entry("x_trees_onehot_leaves", [Addr("i32", "n_rows*n_trees", "values:1,2"), Addr("i32", "n_trees+1", "values:0"),
                                    Addr("i32", 3, "checked:-1,0,2"), Addr("f64", "n_rows*n_cols", out=True),
                                    Seq((Size("n_rows"), Size("n_trees"), Size("n_cols")))],
          dict(n_rows=4, n_trees=1, n_cols=3)),
    Entry("x_trees_transpose_f32", [Addr("f32", "rows*cols"), Addr("f32", "rows*cols", out=True),
                                    Seq((Size("rows"), Size("cols")))], dict(rows=3, cols=4)),
    Entry("x_trees_check_weights_f32", [Addr("f32", "n", "uniform"), Seq((Size("n"),))], N),
    Entry("x_trees_mul_f32", [Addr("f32", "n"), Addr("f32", "n"), Addr("f32", "n", out=True), Seq((Size("n"),))], N),
    Entry("x_trees_log64", [Float(2.0)]),
    Entry("x_trees_normalize_rows", [Addr("f64", "n_rows*n_cols", out=True), Seq((Size("n_rows"), Size("n_cols")))],
          dict(n_rows=4, n_cols=3)),
    Entry("x_trees_logit", [Addr("f64", "n", "uniform", out=True), Seq((Size("n"),))], N),
    Entry("x_trees_scatter", [Addr("f64", "dst_rows*dst_width", out=True), Addr("f32", "n*width"),
                              Addr("i32", "n", "index:dst_rows"),
                              Seq((Size("dst_rows"), Size("dst_width"), Size("n"), Size("width"), Int(1)))],
          dict(dst_rows=4, dst_width=5, n=3, width=2)),
    Entry("x_trees_platt_fit", [Addr("f64", "n"), Addr("i32", "n", "index:2"), Addr("f64", 2, out=True),
                                Seq((Size("n"),))], dict(n=40)),
    Entry("x_trees_platt_apply", [Addr("f64", "n"), Addr("f64", "n", out=True), Seq((Size("n"), Float(0.5), Float(0.1)))],
          N),
    Entry("x_trees_isotonic_fit", [Addr("f64", "n"), Addr("f64", "n"), Addr("f64", "n", out=True),
                                   Addr("f64", "n", out=True), Seq((Size("n"),))], N),
    Entry("x_trees_isotonic_predict", [Addr("f64", "k", "sorted"), Addr("f64", "k"), Addr("f64", "m"),
                                       Addr("f64", "m", out=True), Seq((Size("k"), Size("m")))], dict(k=4, m=6)),
    Entry("x_trees_platt_apply_strided", [Addr("f64", "len"), Addr("f64", "len", out=True),
                                          Seq((Size("n"), Float(0.5), Float(0.1), Size("len"), Int(2), Int(1),
                                               Size("len"), Int(2), Int(0)))], dict(n=4, len=9)),
    Entry("x_trees_isotonic_predict_strided", [Addr("f64", "k", "sorted"), Addr("f64", "k"), Addr("f64", "len"),
                                               Addr("f64", "len", out=True),
                                               Seq((Size("k"), Size("m"), Size("len"), Int(2), Int(1), Size("len"),
                                                    Int(2), Int(0)))], dict(k=4, m=4, len=9)),
    Entry("x_trees_complement_pairs", [Addr("f64", "2*n", "uniform", out=True), Seq((Size("n"),))], N),
    Entry("x_trees_indicator_codes", [Addr("i32", "n", "index:3"), Addr("i32", "n", out=True),
                                      Addr("f64", "n", out=True, nullable=True), Seq((Size("n"), Int(1)))], N),
    Entry("x_trees_column_f64", [Addr("f64", "n*width"), Addr("f64", "n", out=True),
                                 Seq((Size("n"), Size("width"), Int(1)))], dict(n=4, width=3)),
    _probe("x_trees_fast_switches"),
    Entry("x_trees_device_folds", [Addr("i32", "n", "labels:n_classes"), Addr("i32", "n_splits*n", out=True),
                                   Addr("i32", "n_splits+1", out=True),
                                   Seq((Size("n"), Size("n_splits"), Size("n_classes")))],
          dict(n=12, n_splits=3, n_classes=2)),
    Entry("x_trees_stack_w64", [Built(_columns), Addr("i64", "n*k", out=True), Seq((Size("n"),))], dict(n=4, k=3)),
    Entry("x_trees_binary_proba", [Addr("f32", "n", "uniform"), Addr("f64", "2*n", out=True), Seq((Size("n"),))], N),
    _probe("x_trees_py2dizu"),
    Entry("x_trees_exact_sum", [Addr("f32", "n"), Addr("f64", "n+1", out=True), Addr("i32", 7, out=True),
                                Seq((Size("n"), Int(1)))], N),
    Entry("x_trees_count_rows", [Addr("i32", "n_rows", out=True), Addr("i32", "m", "index:n_rows"),
                                 Seq((Size("n_rows"), Size("m")))], dict(n_rows=5, m=8)),
    Entry("x_trees_count_equal", [Addr("i32", "n", "index:2"), Addr("i32", "n", "index:2"), Seq((Size("n"),))], N),
    Entry("x_trees_oob_r2", [Built(_oob_bufs, count=("n", "n", "n", "n", 4, 4)), Seq((Size("n"),))], N),
    Entry("x_trees_class_counts", [Addr("f32", "n", "zeros"), Addr("i32", "k", out=True), Seq((Size("n"), Size("k")))],
          dict(n=6, k=3)),
    Entry("x_trees_class_priors", [Addr("i32", "k", "index:4"), Addr("f64", "k", out=True),
                                   Seq((Size("n"), Size("k")))], dict(n=6, k=3)),
    Entry("x_trees_dart_thresholds", [Addr("f64", "count", "uniform"), Addr("f64", "count*k"),
                                      Addr("f32", "count*k", out=True), Addr("u64", "count", out=True),
                                      Addr("f64", 1, "bits:3ff0000000000000"),
                                      Seq((Size("count"), Size("k"), Int(0), Int(0))), Float(0.1)],
          dict(count=5, k=2)),
    Entry("x_trees_dart_rescale", [Addr("f64", "count+1", "uniform", out=True), Addr("f64", "(count+1)*k", out=True),
                                   Addr("i32", "count", "index:2"), Addr("f64", 1, "bits:3ff0000000000000", out=True),
                                   Seq((Size("count"), Size("k"), Int(0), Int(0))), Float(0.1)], dict(count=5, k=2)),
    Entry("x_trees_code_counts", [Addr("i32", "n", "index:k"), Addr("i32", "k", out=True),
                                  Seq((Size("n"), Size("k")))], dict(n=6, k=3)),
    Entry("x_trees_class_rows", [Addr("i32", "n", "index:k"), Addr("f32", "k"), Addr("f32", "n", out=True),
                                 Seq((Size("n"), Size("k")))], dict(n=6, k=3)),
    Entry("x_trees_remap_cols", [Addr("i32", "n", "index:m", out=True), Addr("i32", "m"), Seq((Size("n"), Size("m")))],
          dict(n=6, m=3)),
    Entry("x_trees_positive_codes", [Addr("f64", "n"), Addr("i32", "n", out=True), Seq((Size("n"),))], N),
    Entry("x_trees_spread_leaves", [Addr("f32", "n_nodes"), Addr("i32", "n_trees+1", "values:0,3"),
                                    Addr("f32", "n_nodes*k", out=True), Seq((Size("n_nodes"), Size("n_trees"), Size("k")))],
          dict(n_nodes=3, n_trees=1, k=2)),
    Entry("x_trees_leaf_numbering", [Addr("i32", "n", "values:1,-1,-1"), Addr("i32", "n", out=True),
                                     Seq((Size("n"),))], dict(n=3)),
    Entry("x_trees_tree_shape", [Addr("i32", "n", "values:1,-1,-1"), Addr("i32", 2, out=True), Seq((Size("n"),))],
          dict(n=3)),
    # Model-agnostic explainers. The schedule arrays hold the schedule of M = 6 with budget 30
    # (12 coalitions enumerated, 8 drawn over two sizes): contents the entries check as settings.
    Entry("x_trees_block_mean", [Addr("f32", "blocks*nb*width"), Addr("f64", "blocks*width", out=True),
                                 Seq((Size("blocks"), Size("nb"), Size("width")))], dict(blocks=3, nb=4, width=2)),
    Entry("x_trees_kshap_schedule", [Seq((Addr("i64", "M//2+1", out=True), Addr("f64", "M//2", out=True),
                                          Addr("f64", "M//2", out=True))), Addr("i64", 6, out=True),
                                     Seq((Size("M", cap=4096, try_huge=True), Int(30)))], dict(M=6)),
    Entry("x_trees_kshap_synth", [Addr("f32", "rows*M"), Addr("f32", "B*M"), _SCHEDULE,
                                  Addr("f32", "rows*samples*B*M", out=True), _kshap_settings()], _KSHAP),
    _probe("x_trees_agn_pool_release"),
    Entry("x_trees_kshap_solve", [Addr("f32", "rows*samples*B*O"), Addr("f32", "rows*O"), Addr("f64", "O"), _SCHEDULE,
                                  Addr("f64", "rows*M*O", out=True), _kshap_settings(Size("O"), Code((0, 1)))], _KSHAP),
    Entry("x_trees_kshap_means", [Int(0), Int(0), Seq((Int(2), Int(3), Int(0), Int(1), Int(0)))], ok=False),
    Entry("x_trees_kshap_solve_ey", [Int(0)] * 5 + [_kshap_settings(Int(1), Int(0))], _KSHAP, ok=False),
    Entry("x_trees_pshap_synth", [Addr("f32", "rows*M"), Addr("f32", "B*M"), Addr("f32", "rows*P*(2*M+1)*B*M", out=True),
                                  Seq((Size("rows"), Size("B"), Size("M"), Size("P"), Int(0), Int(7)))],
          dict(rows=2, B=3, M=4, P=2)),
    Entry("x_trees_pshap_values", [Addr("f32", "rows*P*(2*M+1)*B*O"), Addr("f64", "rows*M*O", out=True),
                                   Seq((Size("rows"), Size("B"), Size("M"), Size("P"), Int(0), Int(7), Size("O")))],
          dict(rows=2, B=3, M=4, P=2, O=2)),
    Entry("x_trees_agn_model_load", [Const((0, 0, 0, 0, 0)), Const(None), Seq((Int(0),) * 6)], ok=False),
    _probe("x_trees_agn_model_release"),
    Entry("x_trees_kshap_solve_model", [Int(0)] * 5 + [_kshap_settings(Int(1), Int(0))], _KSHAP, ok=False),
    Entry("x_trees_pshap_values_model", [Int(0), Int(0), _PSHAP_VALUES], ok=False),
    _probe("x_trees_pshap_linear_ok"),
    Entry("x_trees_pshap_values_linear", [Int(0)] * 4 + [Seq(_PSHAP_VALUES.items + (Code((0, 1, 2)),))], ok=False),
    Entry("x_trees_pshap_dsynth", [Int(0)] * 4 + [Seq((Int(2), Int(3), Int(4), Int(0), Int(0), Int(7)))], ok=False),
    Entry("x_trees_pshap_dvalues", [Int(0)] * 5 + [_PSHAP_VALUES], ok=False),
    Entry("x_trees_normalized_weights", [Addr("f32", "n", "uniform"), Addr("f64", "n", out=True), Seq((Size("n"),))], N),
    Entry("x_trees_iota_i32", [Addr("i32", "n", out=True), Seq((Size("n"),))], N),
    Entry("x_trees_fill_class_major_f64", [Addr("f64", "k"), Addr("f64", "n*k", out=True), Seq((Size("n"), Size("k")))],
          dict(n=4, k=3)),
    Entry("x_trees_dart_predict", [Addr("f32", "rows*F"), Built(_dart_forest, count=("nc",) * 12),
                                   Seq((Size("nc"), Size("nc"), Size("nc"))),
                                   Seq((Float(0.5), Float(1.0), Float(2.0))), Seq((Float(0.0),)),
                                   Addr("f64", "rows", out=True), Seq((Size("rows"), Size("F"), Int(1)))],
          dict(rows=6, F=2, T=3, nc=1)),
    Entry("x_trees_dart_open", [Addr("f32", "N*F"), Addr("f32", "N"), Addr("f32", 1),
                                Seq((Size("N", cap=4096, try_huge=True), Size("F"), Int(1, cap=16), Int(0), Int(4, cap=64),
                                     Int(7, cap=65535)))], dict(N=10, F=2)),
    Entry("x_trees_dart_step", [Built(_dart_session), Addr("f32", 4), Addr("u64", 4, "zeros"), Addr("i32", 4, out=True),
                                Addr("i32", 1, out=True), Seq(()), Seq((Int(4), Int(1), Int(2), Int(0)))],
          dict(N=10, F=2)),
    Entry("x_trees_dart_add", [Built(_dart_session), Addr("i32", "o+T", "values:0"), Addr("f32", "o+T", "values:0.5"),
                               Addr("i32", "o+T", "values:1,-1,-1"), Addr("f32", "T", out=True),
                               Addr("i32", "N", "index:N"),
                               Seq((Int(0), Int(0), Size("o"), Size("T"), Float(0.5), Float(0.0), Float(1.0), Float(0.0),
                                    Float(0.0), Size("N")))], dict(N=10, F=2, T=3, o=0)),
    Entry("x_trees_dart_close", [Built(_dart_session), Addr("i32", 1, out=True)], dict(N=10, F=2)),
    _probe("x_trees_dart_idn"),
    # Tree SHAP: preparation, values and the cache (whose creation always refuses).
    _probe("x_trees_tree_shap_cache_enabled"),
    Entry("x_trees_tree_shap_prepare",
          [Built(_forest, count=("n_trees+1", 3, 3, 3, "3*num_outputs")), Addr("f32", "n_trees"),
           Addr("f32", "n_rows*n_features"), Addr("i32", "n_nodes", out=True), Addr("f32", "num_outputs", out=True),
           Addr("i32", 3, out=True),
           Seq((Size("n_rows"), Size("n_features"), Size("n_trees"), Size("num_outputs"), Size("n_nodes")))],
          dict(n_rows=6, n_features=2, n_trees=1, num_outputs=2, n_nodes=3), limits={"n_rows": 2**24 - 1}),
    Entry("x_trees_tree_shap",
          [Built(_forest, count=("n_trees+1", 3, 3, 3, "3*num_outputs")), Addr("f32", "n_trees"),
           Addr("i32", "n_nodes", "values:6,3,3"), Addr("f32", "n_rows*n_features"),
           Addr("f32", "n_rows*n_features*num_outputs", out=True),
           Seq((Size("n_rows"), Size("n_features"), Size("n_trees"), Size("num_outputs"), Size("n_nodes"), Int(1),
                Code((8, 16, 32, 64, 128, 256))))],
          dict(n_rows=5, n_features=2, n_trees=1, num_outputs=2, n_nodes=3)),
    Entry("x_trees_tree_shap_cache_create", [Int(0), Int(0), Int(0), Int(0)], ok=False),
    Entry("x_trees_tree_shap_cache_values",
          [Int(1), Addr("f32", "n_rows"), Addr("f32", "n_rows", out=True), Seq((Size("n_rows"), Int(1), Code((8, 256))))],
          dict(n_rows=2), ok=False),
    Entry("x_trees_tree_shap_cache_release", [Int(1)], ok=False),
]
