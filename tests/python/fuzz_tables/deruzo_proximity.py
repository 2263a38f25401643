"""Argument descriptions of deruzo_proximity's entries for the entry fuzzer.

Every compute entry takes three sequences (addrs, sizes, floats). Neighbour lists of the
graph and outlier steps and the imputation cell lists are trusted contents: they use
never-mutated fills that stay valid for any sizes."""
import numpy as np

from fuzzlib import Addr, Built, Code, Const, Entry, Float, Int, Seq, Size

MODULE = "deruzo_proximity"
EXCEPTIONS = ("Exception",)

I31 = 2**31 - 1
PROBES = ["x_neighbors_host_numeric_mode", "x_neighbors_host_vendor", "x_neighbors_host_column",
          "x_neighbors_host_sabotage", "x_neighbors_classical_graph_normalization", "x_neighbors_numeric_mode",
          "x_neighbors_py2dizu_off", "x_neighbors_vendor", "x_neighbors_lp_fast_resident",
          "x_neighbors_purity_flags", "x_neighbors_kpca_resident"]
KINDS = Code((2, 0, 1, 3, 4, 5, 6, 7, 9))


def f32(count, **kw):
    return Addr("f32", count, **kw)


def out(count, dtype="f32"):
    return Addr(dtype, count, out=True)


def pair(name):
    return Entry(name, [Seq((f32("n*d"), f32("m*d"), out("n*m"))), Seq((Size("n"), Size("m"), Size("d"))), Const(None)],
                 {"n": 5, "m": 7, "d": 3})


def knn_sq(name):
    return Entry(name, [Seq((f32("n*d"), f32("m*d"), out("n*k"), out("n*k", "i32"))),
                        Seq((Size("n"), Size("m"), Size("d"), Size("k"), Code((0, 1)))), Const(None)],
                 {"n": 6, "m": 9, "d": 4, "k": 3}, limits={"m": I31})


def impute_cells(name):
    return Entry(name, [Seq((Addr("i32", "c", fill="values:0"), f32("n*d"), f32("m*d"), out("n*d"))),
                        Seq((Size("n"), Size("m"), Size("d"), Size("k", cap=4096), Code((0, 1)), Size("c"))),
                        Const(None)],
                 {"n": 4, "m": 6, "d": 3, "k": 2, "c": 3})


ENTRIES = [Entry(p, []) for p in PROBES] + [
    pair("xn_sqdist"),
    pair("xn_nan_sqdist"),
    pair("xn_l1dist"),
    Entry("xn_matmul", [Seq((f32("n*k"), f32("k*m"), out("n*m"))), Seq((Size("n"), Size("k"), Size("m"))), Const(None)],
          {"n": 5, "k": 4, "m": 6}),
    Entry("xn_absdiff_sum", [Seq((f32("N"), f32("N"), out(1))), Seq((Size("N"),)), Const(None)], {"N": 3000}),
    Entry("xn_nan_cells", [Seq((f32("r*c"), out("r*c", "i32"), out("c", "i32"), out(1, "i32"))),
                           Seq((Size("r"), Size("c"))), Const(None)],
          {"r": 6, "c": 4}, limits={"r*c": I31}),
    Entry("xn_kernel", [Seq((f32("n*d"), f32("m*d"), out("n*m"))),
                        Seq((Size("n"), Size("m"), Size("d"), KINDS, Int(3, cap=64))), Seq((Float(0.5), Float(1.0)))],
          {"n": 5, "m": 6, "d": 3}),
    Entry("xn_kernel_matmul", [Seq((f32("n*d"), f32("m*d"), f32("m*c"), out("n*c"))),
                               Seq((Size("n"), Size("m"), Size("d"), Size("c"), KINDS, Int(2, cap=64))),
                               Seq((Float(0.5), Float(1.0)))],
          {"n": 5, "m": 6, "d": 3, "c": 2}),
    Entry("xn_unary", [Seq((f32("n"), out("n"))), Seq((Size("n"), Code(tuple(range(9))))), Seq((Float(0.5), Float(0.25)))],
          {"n": 20}),
    knn_sq("xn_knn_sq"),
    knn_sq("xn_knn_sq_tiled"),
    Entry("xn_knn_select", [Seq((f32("n*m"), out("n*k"), out("n*k", "i32"))),
                            Seq((Size("n"), Size("m"), Size("k"), Code((0, 1)))), Const(None)],
          {"n": 5, "m": 8, "k": 3}, limits={"m": I31}),
    Entry("xn_knn_graph", [Seq((Addr("i32", "n*k", fill="values:-1"), out("n*m"))),
                           Seq((Size("n"), Size("m"), Size("k"))), Const(None)],
          {"n": 5, "m": 4, "k": 3}),
    Entry("xn_lof_lrd", [Seq((f32("n*k", fill="uniform"), Addr("i32", "n*k", fill="values:0"), f32("n*k", fill="uniform"),
                              out("n"))), Seq((Size("k"), Size("n"), Int(0))), Const(None)],
          {"n": 5, "k": 3}),
    Entry("xn_lof_score", [Seq((Addr("i32", "n*k", fill="values:0"), f32("n", fill="uniform"), f32("n", fill="uniform"),
                                out("n"))), Seq((Size("k"), Size("n"), Int(0))), Const(None)],
          {"n": 5, "k": 3}),
    Entry("xn_knn_impute", [Seq((f32("n*d"), f32("m*d"), out("n*d"))),
                            Seq((Size("n"), Size("m"), Size("d"), Size("k", cap=4096), Code((0, 1)))), Const(None)],
          {"n": 4, "m": 6, "d": 3, "k": 2}),
    impute_cells("xn_knn_impute_cells"),
    impute_cells("xn_knn_impute_tiled"),
]

# Kernel PCA, the eigen-decomposition, the one-class SVM and the kernel approximations.
# Bucket and sign tables are trusted contents (never-mutated fills); the solver's update
# cap, the sketch's buckets and degree and the eigen-decomposition's order are capped
# since work grows with them.


def pcs_whole(name, out_count):
    return Entry(name, [Seq((f32("n*d"), Addr("i32", "K*f", fill="values:0"), Addr("i32", "K*f", fill="values:1"),
                             out(out_count))),
                        Seq((Size("n"), Size("d"), Size("f"), Size("D", cap=4096), Size("K", cap=8))),
                        Seq((Float(0.5), Float(1.0)))],
                 {"n": 4, "d": 3, "f": 4, "D": 8, "K": 3})


ENTRIES += [
    Entry("xn_kpca_center", [Seq((f32("R*C"), f32("C"), f32("R"), f32(1), out("R*C"))), Seq((Size("R"), Size("C"))),
                             Const(None)], {"R": 5, "C": 4}),
    Entry("xn_scale_div", [Seq((f32("N"), out("N"))), Seq((Size("N"),)), Seq((Float(3.0),))], {"N": 9}),
    Entry("xn_svd_flip", [Seq((f32("m*k"),)), Seq((Size("m"), Size("k"))), Const(None)], {"m": 6, "k": 3}),
    Entry("xn_kpca_alpha_scale", [Seq((f32("R*C"), f32("C", fill="uniform"), out("R*C"))),
                                  Seq((Size("R"), Size("C"), Code((0, 1)))), Const(None)], {"R": 5, "C": 3}),
    Entry("xn_kpca_transform", [Seq((f32("nq*d"), f32("nf*d"), f32("nf"), f32(1), f32("nf*k"), out("nq*k"))),
                                Seq((Size("nq"), Size("nf"), Size("d"), Size("k"), Code((2, 0, 1, 3, 4, 5, 6, 7, 9, 100)),
                                     Int(3, cap=64))),
                                Seq((Float(0.5), Float(1.0), Float(6.0)))],
          {"nq": 5, "nf": 6, "d": 6, "k": 2}),
    Entry("xn_eigh", [Seq((f32("n*n", fill="values:1"), out("n"), out("n*n"))), Seq((Size("n", cap=64),)), Const(None)], {"n": 5}),
    Entry("xn_ocsvm", [Seq((f32("n*n", fill="uniform"), f32("n", fill="ones"), f32("n", fill="uniform"), out(1),
                            out(1, "i32"))), Seq((Size("n", cap=512), Int(100, cap=10000))), Seq((Float(1e-3),))],
          {"n": 6}),
    Entry("x_neighbors_ocsvm_alpha_init", [Seq((f32("n", fill="ones"), out("n"))), Seq((Size("n"),)), Seq((Float(0.3),))],
          {"n": 7}),
    Entry("x_neighbors_unit_ff", [Seq((f32("n", fill="uniform"), out("n"), out(2, "i32"))), Seq((Size("n"),)),
                                  Const(None)], {"n": 7}),
    Entry("xn_achi2", [Seq((f32("n*d", fill="uniform"), out("n*d*(2*s-1)"))), Seq((Size("n"), Size("d"), Size("s", cap=64))),
                       Seq((Float(0.5),))], {"n": 4, "d": 3, "s": 3}),
    Entry("xn_skew_weights", [Seq((f32("n", fill="uniform"), out("n"))), Seq((Size("n"),)), Const(None)], {"n": 9}),
    Entry("xn_skew_transform", [Seq((f32("n*d"), f32("d*m"), f32("m"), out("n*m"))), Seq((Size("n"), Size("d"), Size("m"))),
                                Const(None)], {"n": 4, "d": 3, "m": 5}),
    pcs_whole("xn_pcs", "n*D"),
    pcs_whole("xn_pcs_resident", "n*D"),
    pcs_whole("xn_pcs_sketch", "n*K*D"),
    Entry("xn_pcs_copy0", [Seq((f32("n*K*D"), out("n*D"))), Seq((Size("n"), Size("D"), Size("K"))), Const(None)],
          {"n": 4, "D": 8, "K": 3}),
    Entry("xn_pcs_conv", [Seq((f32("n*D"), f32("n*K*D"), out("n*D"))),
                          Seq((Size("n"), Size("D", cap=4096), Size("K"), Int(1))), Const(None)],
          {"n": 4, "D": 8, "K": 3}),
    Entry("x_neighbors_kfeat_pcs_draw_idn", [Seq((Int(7), Size("D", cap=1 << 20), Size("N", cap=1 << 20))),
                                             Addr("i32", "N", out=True), Addr("i32", "N", out=True)],
          {"D": 5, "N": 6}),
    Entry("x_neighbors_kfeat_schi2_fit_idn", [Seq((Int(7), Size("d", cap=1 << 10), Size("m", cap=1 << 10))),
                                              Addr("f32", "d*m", out=True), Addr("f32", "m", out=True)],
          {"d": 5, "m": 6}),
]


# Nearest-centroid statistics, shrinkage and decision; labels and offsets are checked
# contents (offsets 0, 1, .., k: one row per class at the baseline).
def rows_op(name, out_count, dtype="f32"):
    return Entry(name, [Seq((f32("n*d"), out(out_count, dtype))), Seq((Size("n"), Size("d"))), Const(None)],
                 {"n": 5, "d": 4})


def shrink(name, first):
    return Entry(name, [Seq((f32(first), f32("k*d"), f32("k", fill="uniform"), f32("d", fill="uniform"), out("k*d"),
                             out("k*d"))), Seq((Size("n"), Size("d"), Size("k"), Code((1, 0)))),
                        Seq((Float(0.1), Float(0.5)))],
                 {"n": 6, "d": 3, "k": 2})


def transpose(name, dtype):
    return Entry(name, [Seq((Addr(dtype, "r*c"), out("r*c", dtype))), Seq((Size("r"), Size("c"))), Const(None)],
                 {"r": 3, "c": 4})


ENTRIES += [
    Entry("xn_nc_stats", [Seq((f32("n*d"), Addr("i32", "n", fill="labels:k"), f32(1), out("k*d"), out("d"), out("d"))),
                          Seq((Size("n"), Size("d"), Size("k"))), Const(None)], {"n": 6, "d": 3, "k": 3}),
    Entry("xn_nc_std", [Seq((f32("n*d"), Addr("i32", "n", fill="labels:k"), f32("k*d"), out("d"))),
                        Seq((Size("n"), Size("d"), Size("k"))), Const(None)], {"n": 6, "d": 3, "k": 3}),
    Entry("xn_nc_median", [Seq((f32("n*d"), Addr("i32", "n", fill="sorted"), Addr("i32", "k+1", fill="sorted"),
                                out("k*d"))), Seq((Size("n"), Size("d"), Size("k"), Int(4), Int(3))), Const(None)],
          {"n": 4, "d": 3, "k": 4}, limits={"n": I31}),
    Entry("xn_nc_med_std", [Seq((f32("m"), out(2))), Seq((Size("m"), Size("P", cap=4096), Int(3))), Const(None)],
          {"m": 3, "P": 4}),
    Entry("xn_group_mean", [Seq((f32("n*d"), Addr("i32", "n", fill="labels:k"), out("k*d"))),
                            Seq((Size("n"), Size("d"), Size("k"))), Const(None)], {"n": 6, "d": 3, "k": 2}),
    Entry("xn_variance", [Seq((f32("n"), out(1))), Seq((Size("n"),)), Const(None)], {"n": 3000}),
    shrink("xn_nc_shrink", "n*d"),
    shrink("xn_nc_shrink_d", "d"),
    Entry("xn_nc_decision", [Seq((f32("m*d"), f32("k*d"), f32("d", fill="uniform"), f32("k", fill="uniform"),
                                  out("m*k"))), Seq((Size("m"), Size("d"), Size("k"))), Const(None)],
          {"m": 5, "d": 3, "k": 4}),
    rows_op("xn_softmax", "n*d"),
    rows_op("xn_log_softmax", "n*d"),
    rows_op("xn_row_normalize", "n*d"),
    rows_op("xn_row_argmax", "n", "i32"),
    rows_op("xn_row_all_zero", "n", "i32"),
    rows_op("xn_rowsum", "n"),
    rows_op("xn_colsum", "d"),
    # Row numbers have no upper bound to check against (the third size is unused): trusted.
    Entry("xn_take_rows", [Seq((f32("5*d"), Addr("i32", "m", fill="values:0,2,4,1"), out("m*d"))),
                           Seq((Size("m"), Size("d"), Int(5))), Const(None)], {"m": 4, "d": 3}),
    Entry("xn_take_cols", [Seq((f32("n*d"), Addr("i32", "m", fill="index:d"), out("n*m"))),
                           Seq((Size("n"), Size("d"), Size("m"))), Const(None)], {"n": 4, "d": 5, "m": 3}),
    Entry("xn_p2v_class_counts", [Seq((Addr("i32", "n", fill="labels:k"), out("k"), out(1, "i32"))),
                                  Seq((Size("n"), Size("k"))), Const(None)], {"n": 7, "k": 3}),
    Entry("xn_p2v_const_cols", [Seq((f32("n*d"), out(1, "i32"))), Seq((Size("n"), Size("d"))), Const(None)],
          {"n": 4, "d": 3}),
    Entry("xn_p2v_lp_labels", [Seq((Addr("i32", "n", fill="labels:c"), out("n*c"), out("n*c"), out("n", "i32"))),
                               Seq((Size("n"), Size("c"), Int(1))), Seq((Float(0.5),))], {"n": 5, "c": 3}),
    Entry("xn_p2v_nan_indicator", [Seq((f32("n*d"), f32("n*g"), Addr("i32", "h", fill="index:d"), out("n*(g+h)"))),
                                   Seq((Size("n"), Size("d"), Size("g"), Size("h"))), Const(None)],
          {"n": 4, "d": 5, "g": 2, "h": 3}),
    Entry("xn_p2v_mask_value", [Seq((f32("n"), out("n"))), Seq((Size("n"),)), Seq((Float(0.0),))], {"n": 9}),
    Entry("xn_p2v_sign_label", [Seq((f32("n"), out("n", "i32"))), Seq((Size("n"), Code((0, 1, 2)))),
                                Seq((Float(0.0),))], {"n": 9}),
    Entry("xn_p2v_zero_cols", [Seq((f32("n*d"), Addr("i32", "d", fill="index:2"), out("n*d"))),
                               Seq((Size("n"), Size("d"))), Const(None)], {"n": 4, "d": 3}),
    Entry("xn_p2v_relabel", [Seq((Addr("i32", "n", fill="labels:n"), out("n", "i32"), out(2, "i32"))),
                             Seq((Size("n"),)), Const(None)], {"n": 8}, limits={"n": I31}),
    Entry("xn_p2v_fill", [Seq((out("n"),)), Seq((Size("n"),)), Seq((Float(2.5),))], {"n": 9}),
    Entry("xn_p2v_iota", [Seq((out("n", "i32"),)), Seq((Size("n"),)), Const(None)], {"n": 9}),
    Entry("xn_p2v_negate", [Seq((f32("n"), out("n"))), Seq((Size("n"),)), Const(None)], {"n": 9}),
    transpose("xn_p2v_transpose", "f32"),
    transpose("xn_p2v_transpose_i", "i32"),
    Entry("xn_p2v_row_sort", [Seq((Addr("i32", "m", fill="sorted"), Addr("i32", "e"), f32("e"), out("e", "i32"),
                                   out("e"))), Seq((Size("m"), Size("e"), Size("P", cap=4096), Int(6))), Const(None)],
          {"m": 3, "e": 5, "P": 8}, limits={"e": I31}),
    Entry("xn_pos_compact", [Seq((f32("n"), out("n", "i32"), out("n"), out(1, "i32"))), Seq((Size("n"),)),
                             Const(None)], {"n": 9}, limits={"n": I31}),
]


# The sparse variational GP: the fit's solve costs O(m³) and m² of scratch, hence the cap.
ENTRIES += [
    Entry("xn_svgp_fit_ff", [Seq((f32("n*d"), f32("m*d"), f32("n"), out("m"), out("m*m"), out("m"), out("m*m"), out(2))),
                             Seq((Size("n"), Size("m", cap=64), Size("d"))),
                             Seq((Float(0.5), Float(1.0), Float(0.2), Float(1e-3), Float(1.0)))],
          {"n": 20, "m": 4, "d": 3}),
    Entry("xn_svgp_predict", [Seq((f32("nt*d"), f32("m*d"), f32("m"), f32("m*m"), out("nt"), out("nt"))),
                              Seq((Size("nt"), Size("m"), Size("d"))), Seq((Float(0.5), Float(1.0), Float(1.0)))],
          {"nt": 9, "m": 4, "d": 3}),
    Entry("xn_svgp_var", [Seq((f32("n*m"), f32("m*m"), out("n"))), Seq((Size("n"), Size("m"))), Seq((Float(1.0),))],
          {"n": 7, "m": 5}),
]


# Components and label propagation. CSR row pointers and neighbour lists are checked by the
# entries (mutated fills); pass counts bound the work, so they are capped.
_kept = []


def _ring_columns(module, sizes):
    """The address of e columns of a ring over n vertices, two a row in ascending order (row r
    holds r - 1 and r + 1 modulo n), e.g. 1,5, 0,2, 1,3, 2,4, 3,5, 0,4 at n = 6: with the row
    pointers 0, 2, .., 2n, a symmetric graph with strictly ascending rows for any n >= 3 and
    e = 2n. Other sizes get columns inside [0, n) all the same, for the entry to judge."""
    n, e = sizes.get("n"), sizes.get("e")
    n = n if isinstance(n, int) and n >= 1 else 1
    e = e if isinstance(e, int) and e >= 0 else 0
    k = np.arange(max(e, 1), dtype=np.int64)
    before, after = (k // 2 - 1) % n, (k // 2 + 1) % n
    cols = np.where(k % 2 == 0, np.minimum(before, after), np.maximum(before, after)).astype(np.int32)
    del _kept[:-3]          # a call runs right after its columns are made: keep the last few
    _kept.append(cols)
    return cols.ctypes.data


ENTRIES += [
    Entry("xn_cc_iterate", [Seq((f32("n*n"), Addr("i32", "n", fill="index:n"), out(1, "u32"))), Seq((Size("n"),)),
                            Const(None)], {"n": 6}, limits={"n": I31}),
    Entry("xn_cc_iterate_csr", [Seq((Addr("i32", "n+1", fill="sorted"), Addr("i32", "e", fill="index:n"),
                                     Addr("i32", "n", fill="index:n"), out(1, "u32"))),
                                Seq((Size("n"), Size("e"))), Const(None)], {"n": 6, "e": 6}, limits={"n": I31}),
    Entry("xn_lp_knn_graph", [Seq((Addr("i32", "n*k", fill="index:r"), out("n*k", "i32"), out("n*k"))),
                              Seq((Size("n"), Size("r"), Size("k"), Code((0, 1, 2, 3)))), Const(None)],
          {"n": 5, "r": 5, "k": 3}),
    Entry("xn_lp_knn_product", [Seq((Addr("i32", "n*k", fill="index:r"), f32("n*k"), f32("r*c"), out("n*c"))),
                                Seq((Size("n"), Size("r"), Size("k"), Size("c"))), Const(None)],
          {"n": 4, "r": 6, "k": 3, "c": 2}),
    Entry("xn_lp_iterate", [Seq((f32("n*n", fill="uniform"), f32("n*c", fill="uniform"), f32("n*c", fill="uniform"),
                                 Addr("i32", "n", fill="index:2"), out(2, "i32"))),
                            Seq((Size("n"), Size("c"), Int(5, cap=64), Code((0, 1)), Int(0x3EB0C6F7), Int(0))),
                            Seq((Float(0.5),))], {"n": 5, "c": 3}),
    Entry("xn_lp_iterate_knn", [Seq((Addr("i32", "n*k", fill="index:n"), f32("n*k", fill="uniform"),
                                     f32("n*c", fill="uniform"), f32("n*c", fill="uniform"),
                                     Addr("i32", "n", fill="index:2"), out(2, "i32"))),
                                Seq((Size("n"), Size("k"), Size("c"), Int(5, cap=64), Code((0, 1)), Int(0x3EB0C6F7),
                                     Int(0))), Seq((Float(0.5),))], {"n": 5, "k": 3, "c": 3}),
    Entry("xn_pr_iterate", [Seq((f32("n*n", fill="uniform"), f32("n", fill="uniform"), f32("n", fill="uniform"),
                                 f32("n", fill="uniform"), Addr("i32", "n", fill="index:2"), out(2, "i32"))),
                            Seq((Size("n"), Int(5, cap=64), Int(0x3EB0C6F7), Int(0))), Seq((Float(0.85),))],
          {"n": 6}),
    # Row pointers and columns are checked contents (mutated); the weights are read as given.
    Entry("xn_pr_csr", [Seq((Addr("i32", "n+1", fill="sorted"), Addr("i32", "e", fill="perm:e"), f32("e"),
                             f32("n", fill="uniform"), f32("n", fill="uniform"), f32("n", fill="uniform"),
                             out(2, "i32"))),
                        Seq((Size("n"), Size("e"), Code((1, 0)), Int(5, cap=64), Int(0x3EB0C6F7), Int(0),
                             Code((0, 1)), Code((1, 0)), Code((1, 0)), Code((1, 0)))), Seq((Float(0.85),))],
          {"n": 6, "e": 6}, limits={"n": I31}),
    Entry("xn_ls_laplacian", [Seq((f32("n*n", fill="uniform"), out("n*n"))), Seq((Size("n"),)), Const(None)], {"n": 6}),
    Entry("xn_ls_laplacian_deg", [Seq((f32("n*n", fill="uniform"), f32("n", fill="uniform"), out("n*n"))),
                                  Seq((Size("n"),)), Const(None)], {"n": 6}),
    Entry("xn_col_degree", [Seq((f32("n*n", fill="uniform"), out("n"))), Seq((Size("n"),)), Const(None)], {"n": 6}),
    Entry("xn_graph_symmetry", [Seq((f32("n*n", fill="uniform"), out(2, "i32"))), Seq((Size("n"),)), Const(None)],
          {"n": 6}),
    Entry("xn_cc_step", [Seq((f32("n*n", fill="uniform"), Addr("i32", "n", fill="index:n"), out("n", "i32"))),
                         Seq((Size("n"),)), Const(None)], {"n": 6}),
    Entry("xn_lp_clamp", [Seq((f32("n*c", fill="uniform"), f32("n*c", fill="uniform"), Addr("i32", "n", fill="index:2"),
                               out("n*c"))), Seq((Size("n"), Size("c"))), Const(None)], {"n": 6, "c": 3}),
    Entry("xn_ls_clamp", [Seq((f32("m"), f32("m"), out("m"))), Seq((Size("m"),)), Seq((Float(0.5),))], {"m": 8}),
    Entry("xn_pagerank_step", [Seq((f32("n*n", fill="uniform"), f32("n", fill="uniform"), f32("n", fill="uniform"),
                                    f32("n", fill="uniform"), Addr("i32", "n", fill="index:2"), out("n"))),
                               Seq((Size("n"),)), Seq((Float(0.85),))], {"n": 6}),
    Entry("xn_louvain", [Seq((f32("n*n", fill="uniform"), out("n", "i32"), out(2))),
                         Seq((Size("n"), Int(0, cap=64))), Seq((Float(1.0), Float(1e-7)))], {"n": 6}, limits={"n": I31}),
    # A ring of n vertices: row pointers 0, 2, 4, .. (two neighbours a vertex) and the ring's
    # columns, made for the sizes, with unit weights; a valid undirected graph when e = 2n.
    Entry("xn_louvain_csr", [Seq((Addr("i32", "n+1", fill="range:0,2"), Built(_ring_columns, count="e"),
                                  f32("e", fill="ones"), out("n", "i32"), out(2))),
                             Seq((Size("n"), Size("e"), Code((1, 0)), Int(0, cap=64))), Seq((Float(1.0), Float(1e-7)))],
          {"n": 6, "e": 12}, limits={"n": I31}),
    Entry("xn_pr_iterate_sparse", [Seq((f32("n*n"), f32("n", fill="uniform"), f32("n", fill="uniform"),
                                        f32("n", fill="uniform"), out(2, "i32"))),
                                   Seq((Size("n"), Int(5, cap=64), Int(0x3EB0C6F7), Int(0), Code((0, 1)))),
                                   Seq((Float(0.85),))], {"n": 6}, limits={"n": I31}),
]
