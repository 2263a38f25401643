"""Placement sizes of deruzo_proximity's label, row, graph, feature-map, Gaussian-process,
Louvain and one-class SVM entries.

Their item loops split at any count of two or more; the sizes below give every task a share
of thousands of elements and put the odd offset (1021 elements) inside each large input.
The component rounds split at 131072 units of work (about 2·edges), the PageRank vertex
loop at n² >= 65536; the CSR fills give one stored entry per row, so those graphs are long.
xn_louvain_csr keeps the fuzz table's six vertices: its column fill pairs 0-1, 2-3, 4-5 and
is symmetric for those alone."""

MODULE = "deruzo_proximity"

SIZES = {
    # labels, masks and conversions
    "xn_p2v_class_counts": {"n": 5000, "k": 8},
    "xn_p2v_const_cols": {"n": 1000, "d": 5},
    "xn_p2v_lp_labels": {"n": 2000, "c": 4},
    "xn_p2v_nan_indicator": {"n": 1000, "d": 8, "g": 3, "h": 5},
    "xn_p2v_mask_value": {"n": 5000},
    "xn_p2v_sign_label": {"n": 5000},
    "xn_p2v_zero_cols": {"n": 1000, "d": 6},
    "xn_p2v_relabel": {"n": 5000},
    "xn_p2v_fill": {"n": 5000},
    "xn_p2v_iota": {"n": 5000},
    "xn_p2v_negate": {"n": 5000},
    "xn_p2v_transpose": {"r": 100, "c": 70},
    "xn_p2v_transpose_i": {"r": 100, "c": 70},
    "xn_p2v_row_sort": {"m": 50, "e": 3000, "P": 4096},
    "xn_pos_compact": {"n": 5000},
    # rows
    "xn_softmax": {"n": 500, "d": 24},
    "xn_log_softmax": {"n": 500, "d": 24},
    "xn_row_normalize": {"n": 500, "d": 24},
    "xn_row_argmax": {"n": 500, "d": 24},
    "xn_row_all_zero": {"n": 500, "d": 24},
    "xn_rowsum": {"n": 500, "d": 24},
    "xn_colsum": {"n": 200, "d": 60},
    "xn_take_rows": {"m": 2000, "d": 24},
    "xn_take_cols": {"n": 500, "d": 30, "m": 20},
    # single graph steps
    "xn_ls_laplacian": {"n": 300},
    "xn_ls_laplacian_deg": {"n": 300},
    "xn_col_degree": {"n": 300},
    "xn_graph_symmetry": {"n": 300},
    "xn_cc_step": {"n": 300},
    "xn_lp_clamp": {"n": 2000, "c": 4},
    "xn_ls_clamp": {"m": 5000},
    "xn_pagerank_step": {"n": 300},
    # graph algorithms
    "xn_pr_csr": {"n": 50000, "e": 50000},
    "xn_pr_iterate_sparse": {"n": 300},
    "xn_pr_iterate": {"n": 600},
    "xn_cc_iterate": {"n": 300},
    "xn_cc_iterate_csr": {"n": 40000, "e": 40000},
    "xn_lp_knn_graph": {"n": 2000, "r": 2000, "k": 6},
    "xn_lp_knn_product": {"n": 2000, "r": 1500, "k": 6, "c": 4},
    "xn_lp_iterate": {"n": 200, "c": 4},
    "xn_lp_iterate_knn": {"n": 2000, "k": 6, "c": 4},
    "xn_louvain": {"n": 300},
    # feature maps
    "xn_achi2": {"n": 200, "d": 8, "s": 3},
    "xn_skew_weights": {"n": 5000},
    "xn_skew_transform": {"n": 200, "d": 8, "m": 40},
    "xn_pcs": {"n": 400, "d": 6, "f": 8, "D": 64, "K": 3},
    "xn_pcs_resident": {"n": 400, "d": 6, "f": 8, "D": 64, "K": 3},
    "xn_pcs_sketch": {"n": 400, "d": 6, "f": 8, "D": 64, "K": 3},
    "xn_pcs_copy0": {"n": 400, "D": 64, "K": 3},
    "xn_pcs_conv": {"n": 200, "D": 64, "K": 3},
    # Gaussian process and one-class SVM
    "xn_svgp_fit_ff": {"n": 600, "m": 32, "d": 4},
    "xn_svgp_predict": {"nt": 600, "m": 32, "d": 4},
    "xn_svgp_var": {"n": 600, "m": 32},
    "xn_ocsvm": {"n": 300},
    "x_neighbors_ocsvm_alpha_init": {"n": 5000},
    "x_neighbors_unit_ff": {"n": 5000},
}

SKIP = {}
