"""Placement sizes of the deruzo_proximity entries that run on the calling thread at any size
(SERIAL, each with the loop that runs there). Their sizes only put the odd offset (1021
elements) inside their inputs and give an output over an input many elements to clobber.
xn_p2v_fill and xn_p2v_iota read no buffer."""

MODULE = "deruzo_proximity"

SIZES = {
    "xn_absdiff_sum": {"N": 9000},
    "xn_nan_cells": {"r": 200, "c": 30},
    "xn_knn_sq_tiled": {"n": 300, "m": 200, "d": 6, "k": 5},
    "x_neighbors_ocsvm_alpha_init": {"n": 500},
    "x_neighbors_unit_ff": {"n": 500},
    "xn_pcs_resident": {"n": 300, "d": 6, "f": 7, "D": 32, "K": 3},
    "xn_group_mean": {"n": 2000, "d": 8, "k": 3},
    "xn_p2v_class_counts": {"n": 5000, "k": 8},
    "xn_p2v_const_cols": {"n": 1000, "d": 5},
    "xn_p2v_relabel": {"n": 2000},
    "xn_p2v_row_sort": {"m": 50, "e": 3000, "P": 4096},
    "xn_pos_compact": {"n": 3000},
    "xn_ocsvm": {"n": 300},
    "xn_lp_knn_graph": {"n": 500, "r": 500, "k": 4},
    "xn_lp_knn_product": {"n": 500, "r": 600, "k": 4, "c": 3},
    "xn_lp_iterate_knn": {"n": 1000, "k": 4, "c": 3},
    "xn_graph_symmetry": {"n": 300},
}

_X = "src/x_neighbors"
SERIAL = {
    "x_neighbors_kfeat_pcs_draw_idn": f"the draw loop of op_kfeat_pcs_draw ({_X}/kfeat_rng.cpp) runs on the calling"
                                      " thread",
    "x_neighbors_kfeat_schi2_fit_idn": f"the draw loops and the skew loop of op_kfeat_schi2_fit ({_X}/kfeat_rng.cpp)"
                                       " run on the calling thread",
    "x_neighbors_ocsvm_alpha_init": f"the block loop of op_ocsvm_alpha_init ({_X}/ocsvm_host.cpp) runs on the"
                                    " calling thread: each coefficient takes what the weights before it leave"
                                    " of nu times the total",
    "x_neighbors_unit_ff": f"the weight total and the division loop of op_unit_ff ({_X}/ocsvm_host.cpp) run on the"
                           " calling thread",
    "xn_absdiff_sum": f"the block loop of absdiff_sum_item ({_X}/items.cpp) runs on the calling thread: its"
                      " 2048-blocks join 256 lanes in block order",
    "xn_nan_cells": f"the cell scan of nan_cells_host ({_X}/nan_cells.cpp) runs on the calling thread: a cell's"
                    " slot in the list is the count of NaN cells before it",
    "xn_knn_sq_tiled": f"the pass loop of knn_sq_rows under op_knn_sq_tiled ({_X}/host_ops.cpp), 64 query rows a"
                       " pass, runs on the calling thread",
    "xn_pcs_resident": f"the row loop of op_pcs_resident ({_X}/kapprox_host.cpp) runs on the calling thread",
    "xn_graph_symmetry": "the cell scan of graph_symmetry_binding (src/bindings/deruzo_proximity/graph_steps.cpp)"
                         " runs on the calling thread",
    "xn_group_mean": f"the row loop of group_mean and its class sums ({_X}/centroid.cpp) run on the calling thread",
    "xn_nc_med_std": f"the bitonic network of nc_med_std ({_X}/centroid.cpp, {_X}/bitonic.hpp) runs on the"
                     " calling thread",
    "xn_ocsvm": f"the SMO steps of op_ocsvm ({_X}/ocsvm_host.cpp) run on the calling thread: each step picks its"
                " pair from the gradient the last one left",
    "xn_lp_knn_graph": f"the two row loops of op_lp_knn_graph ({_X}/lp_knn.cpp) run on the calling thread",
    "xn_lp_knn_product": f"the row loop of knn_product ({_X}/lp_knn.cpp) runs on the calling thread",
    "xn_lp_iterate_knn": f"the passes of iterate and their products by knn_product ({_X}/lp_knn.cpp) run on the"
                         " calling thread: each pass reads the one before",
    "xn_p2v_class_counts": f"the counting loop of class_counts ({_X}/p2v.cpp) runs on the calling thread",
    "xn_p2v_const_cols": f"the cell scan of const_cols ({_X}/p2v.cpp) runs on the calling thread and stops at the"
                         " first cell unlike its column's first",
    "xn_p2v_relabel": f"the three passes of relabel ({_X}/p2v.cpp) run on the calling thread: the codes follow the"
                      " order of first appearance",
    "xn_p2v_row_sort": f"the bitonic network (bitonic::run, {_X}/bitonic.hpp) and the gather of op_p2v_row_sort"
                       f" ({_X}/p2v.cpp) run on the calling thread",
    "xn_pos_compact": f"the compaction loop of pos_compact ({_X}/p2v.cpp) runs on the calling thread: an entry's"
                      " slot is the count of positives before it",
}

SKIP = {}
