"""Placement sizes of the deruzo_proximity entries that run on the calling thread at any size
(ORDERED and UNSPLIT, each with the loop that runs there). Their sizes only put the odd offset (1021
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

# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {
    "x_neighbors_kfeat_pcs_draw_idn": (
        "the draw loop of op_kfeat_pcs_draw (src/x_neighbors/kfeat_rng.cpp) runs on the calling thread",
        "one generator stream: each draw steps the generator the draws before it left"),
    "x_neighbors_kfeat_schi2_fit_idn": (
        "the draw loops and the skew loop of op_kfeat_schi2_fit (src/x_neighbors/kfeat_rng.cpp) run on the calling "
        "thread",
        "one generator stream: each draw steps the generator the draws before it left"),
    "x_neighbors_ocsvm_alpha_init": (
        "the block loop of op_ocsvm_alpha_init (src/x_neighbors/ocsvm_host.cpp) runs on the calling thread: each "
        "coefficient takes what the weights before it leave of nu times the total",
        "greedy: each item takes what the items before it left"),
    "x_neighbors_unit_ff": (
        "the weight total and the division loop of op_unit_ff (src/x_neighbors/ocsvm_host.cpp) run on the calling "
        "thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "xn_absdiff_sum": (
        "the block loop of absdiff_sum_item (src/x_neighbors/items.cpp) runs on the calling thread: its 2048-blocks "
        "join 256 lanes in block order",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "xn_nan_cells": (
        "the cell scan of nan_cells_host (src/x_neighbors/nan_cells.cpp) runs on the calling thread: a cell's slot "
        "in the list is the count of NaN cells before it",
        "a prefix: each item's place or value depends on the items before it"),
    "xn_group_mean": (
        "the row loop of group_mean and its class sums (src/x_neighbors/centroid.cpp) run on the calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "xn_nc_med_std": (
        "the bitonic network of nc_med_std (src/x_neighbors/centroid.cpp, src/x_neighbors/bitonic.hpp) runs on the "
        "calling thread",
        "a sort or ordered merge: ties and equal keys keep their order of the walk"),
    "xn_ocsvm": (
        "the SMO steps of op_ocsvm (src/x_neighbors/ocsvm_host.cpp) run on the calling thread: each step picks its "
        "pair from the gradient the last one left",
        "steps in order: each step starts from the state the one before left"),
    "xn_lp_iterate_knn": (
        "the passes of iterate and their products by knn_product (src/x_neighbors/lp_knn.cpp) run on the calling "
        "thread: each pass reads the one before",
        "steps in order: each step starts from the state the one before left"),
    "xn_p2v_class_counts": (
        "the counting loop of class_counts (src/x_neighbors/p2v.cpp) runs on the calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "xn_p2v_const_cols": (
        "the cell scan of const_cols (src/x_neighbors/p2v.cpp) runs on the calling thread and stops at the first "
        "cell unlike its column's first",
        "the first failing item in order decides where it stops and what it refuses"),
    "xn_p2v_relabel": (
        "the three passes of relabel (src/x_neighbors/p2v.cpp) run on the calling thread: the codes follow the order "
        "of first appearance",
        "a prefix: each item's place or value depends on the items before it"),
    "xn_p2v_row_sort": (
        "the bitonic network (bitonic::run, src/x_neighbors/bitonic.hpp) and the gather of op_p2v_row_sort "
        "(src/x_neighbors/p2v.cpp) run on the calling thread",
        "a sort or ordered merge: ties and equal keys keep their order of the walk"),
    "xn_pos_compact": (
        "the compaction loop of pos_compact (src/x_neighbors/p2v.cpp) runs on the calling thread: an entry's slot is "
        "the count of positives before it",
        "a prefix: each item's place or value depends on the items before it"),
}
# Loops that never split, at any size: entry -> the loop and its file. A row moves to SMALL
# with the span runner's size once a measurement (bench/placement_check.py) says where
# splitting pays.
UNSPLIT = {
    "xn_knn_sq_tiled": (
        "the tile search of knn_tiles::knn_sq_rows (src/x_neighbors/knn_tiles.cpp), which op_knn_sq_tiled "
        "(src/x_neighbors/host_ops.cpp) calls once over every query row, runs on the calling thread"),
    "xn_pcs_resident": "the row loop of op_pcs_resident (src/x_neighbors/kapprox_host.cpp) runs on the calling thread",
    "xn_graph_symmetry": (
        "the cell scan of graph_symmetry_binding (src/bindings/deruzo_proximity/graph_steps.cpp) runs on the calling "
        "thread"),
    "xn_lp_knn_graph": "the two row loops of op_lp_knn_graph (src/x_neighbors/lp_knn.cpp) run on the calling thread",
    "xn_lp_knn_product": "the row loop of knn_product (src/x_neighbors/lp_knn.cpp) runs on the calling thread",
}

SKIP = {}
