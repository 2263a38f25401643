"""Placement sizes of deruzo_proximity: large enough that the item loops split at 4 workers,
the blocked paths (64-row distance tiles, query passes, the GEMM engine's task split) run
whole tiles, and the thresholded loops (component rounds, the graph executor, the row
blocks of the class statistics) pass their task thresholds. The entries that run on the
calling thread are in deruzo_proximity__rows.py, in ORDERED and UNSPLIT with their reasons."""
MODULE = "deruzo_proximity"

SIZES = {
    # Distances and products: whole rows of tiles, and more than 2^19 multiply-adds.
    "xn_sqdist": {"n": 300, "m": 130, "d": 12},
    "xn_nan_sqdist": {"n": 120, "m": 70, "d": 6},
    "xn_l1dist": {"n": 120, "m": 70, "d": 6},
    "xn_matmul": {"n": 300, "k": 64, "m": 300},
    "xn_kernel": {"n": 300, "m": 130, "d": 12},
    "xn_kernel_matmul": {"n": 2000, "m": 300, "d": 6, "c": 8},
    "xn_unary": {"n": 5000},
    # Neighbours: passes of 64 query rows over several tasks.
    "xn_knn_sq": {"n": 300, "m": 200, "d": 6, "k": 5},
    "xn_knn_select": {"n": 300, "m": 200, "k": 5},
    "xn_knn_graph": {"n": 300, "m": 200, "k": 5},
    "xn_lof_lrd": {"n": 3000, "k": 8},
    "xn_lof_score": {"n": 3000, "k": 8},
    "xn_knn_impute": {"n": 200, "m": 300, "d": 6, "k": 4},
    "xn_knn_impute_cells": {"n": 200, "m": 300, "d": 6, "k": 4, "c": 600},
    "xn_knn_impute_tiled": {"n": 200, "m": 300, "d": 6, "k": 4, "c": 600},
    # Kernel PCA, the kernel maps and the sketches.
    "xn_kpca_center": {"R": 300, "C": 200},
    "xn_scale_div": {"N": 5000},
    "xn_kpca_alpha_scale": {"R": 300, "C": 200},
    "xn_kpca_transform": {"nq": 2000, "nf": 300, "d": 6, "k": 8},
    # n past 147: the sign flip of the eigenvectors' n columns, 3·n units each, passes
    # 2·32768 and splits; the Jacobi rounds split from n = 160, the copy into V past 256.
    "xn_eigh": {"n": 148},
    "xn_achi2": {"n": 300, "d": 8, "s": 3},
    "xn_skew_weights": {"n": 5000},
    "xn_skew_transform": {"n": 300, "d": 8, "m": 40},
    "xn_pcs": {"n": 300, "d": 6, "f": 7, "D": 32, "K": 3},
    "xn_pcs_sketch": {"n": 300, "d": 6, "f": 7, "D": 32, "K": 3},
    "xn_pcs_copy0": {"n": 300, "D": 32, "K": 3},
    "xn_pcs_conv": {"n": 300, "D": 32, "K": 3},
    # Class statistics: more than two row blocks of 16384.
    "xn_nc_stats": {"n": 40000, "d": 3, "k": 3},
    "xn_nc_std": {"n": 2000, "d": 16, "k": 3},
    "xn_nc_median": {"d": 16},
    "xn_variance": {"n": 10000},
    "xn_nc_shrink": {"n": 500, "d": 16, "k": 4},
    "xn_nc_shrink_d": {"n": 500, "d": 16, "k": 4},
    "xn_nc_decision": {"m": 300, "d": 8, "k": 7},
    "xn_softmax": {"n": 500, "d": 16},
    "xn_log_softmax": {"n": 500, "d": 16},
    "xn_row_normalize": {"n": 500, "d": 16},
    "xn_row_argmax": {"n": 500, "d": 16},
    "xn_row_all_zero": {"n": 500, "d": 16},
    "xn_rowsum": {"n": 500, "d": 16},
    "xn_colsum": {"n": 500, "d": 16},
    "xn_take_rows": {"m": 400, "d": 8},
    "xn_take_cols": {"n": 400, "d": 12, "m": 8},
    "xn_p2v_lp_labels": {"n": 2000, "c": 3},
    "xn_p2v_nan_indicator": {"n": 1000, "d": 5, "g": 2, "h": 3},
    "xn_p2v_mask_value": {"n": 5000},
    "xn_p2v_sign_label": {"n": 5000},
    "xn_p2v_zero_cols": {"n": 1000, "d": 3},
    "xn_p2v_negate": {"n": 5000},
    "xn_p2v_transpose": {"r": 60, "c": 70},
    "xn_p2v_transpose_i": {"r": 60, "c": 70},
    # The sparse GP: blocks of kernel rows and rows of variances over several tasks.
    "xn_svgp_fit_ff": {"n": 3000, "m": 32, "d": 3},
    "xn_svgp_predict": {"nt": 2000, "m": 32, "d": 3},
    "xn_svgp_var": {"n": 500, "m": 20},
    # Graphs: past the component rounds' and the graph executor's task thresholds.
    "xn_cc_iterate": {"n": 300},
    "xn_cc_iterate_csr": {"n": 30000, "e": 30000},
    "xn_lp_iterate": {"n": 1000, "c": 3},
    "xn_pr_iterate": {"n": 400},
    "xn_pr_csr": {"n": 5000, "e": 5000},
    "xn_ls_laplacian": {"n": 300},
    "xn_ls_laplacian_deg": {"n": 300},
    "xn_col_degree": {"n": 300},
    "xn_cc_step": {"n": 300},
    "xn_lp_clamp": {"n": 1000, "c": 3},
    "xn_ls_clamp": {"m": 5000},
    "xn_pagerank_step": {"n": 300},
    "xn_louvain": {"n": 400},
    # A ring of n vertices has e = 2n entries; the merge passes of the aggregation's key sort
    # (16 units an entry) pass parallel_work's 2·32768 units from e = 4096 on.
    "xn_louvain_csr": {"n": 4000, "e": 8000},
    "xn_pr_iterate_sparse": {"n": 400},
}

SKIP = {}

# Buffers the call never reads, or reads only in part, at the table's values (path -> why).
UNREAD = {
    "xn_nc_stats": {(0, 2): "unused by the call"},
    "xn_pr_csr": {(0, 4): "the personalisation: the table sets the uniform flag", (0, 5): "the dangling weights: the table sets the uniform flag"},
    "xn_lof_lrd": {(0, 2): "the reference densities: no row count comes with them; the rows the indices reach are listed"},
    "xn_lof_score": {(0, 1): "the reference densities: no row count comes with them; the rows the indices reach are listed"},
    # Where the output lies below X, one row of X already gives the verdict: the indices are
    # not scanned, so the listing's extent rides on where the allocator put the two blocks.
    "xn_take_rows": {(0, 0): "X: no row count comes with it; the rows the indices reach are listed, one where Y lies below it"},
}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "xn_absdiff_sum": {((0, 2), (0, 0), "start"): (
        "output [0][2] over input [0][0]: read first, call.reads_first() in absdiff_sum_binding "
        "(src/bindings/deruzo_proximity/distances.cpp)")},
    "xn_cc_iterate": {((0, 2), (0, 0), "start"): (
        "output [0][2] over input [0][0]: read first, call.reads_first() in cc_iterate_binding "
        "(src/bindings/deruzo_proximity/graphs.cpp)")},
    "xn_cc_iterate_csr": {((0, 3), (0, 0), "start"): (
        "output [0][3] over input [0][0]: read first, call.reads_first() in cc_iterate_csr_binding "
        "(src/bindings/deruzo_proximity/graphs.cpp)")},
    "xn_graph_symmetry": {((0, 1), (0, 0), "start"): (
        "output [0][1] over input [0][0]: read first, call.reads_first() in graph_symmetry_binding "
        "(src/bindings/deruzo_proximity/graph_steps.cpp)")},
    "xn_kpca_alpha_scale": {((0, 2), (0, 0), "start"): (
        "output [0][2] exactly over input [0][0]: element lanes of the footprint record KpcaAlphaScaleFootprint "
        "(kpca_alpha_scale_footprint, src/x_neighbors/kpca_host.hpp)")},
    "xn_kpca_center": {((0, 4), (0, 0), "start"): (
        "output [0][4] exactly over input [0][0]: element lanes of the footprint record KpcaCenterFootprint "
        "(kpca_center_footprint, src/x_neighbors/kpca_host.hpp)")},
    "xn_lof_score": {((0, 3), (0, 2), "start"): (
        "output [0][3] exactly over input [0][2]: element lanes of the footprint record LofScoreFootprint "
        "(lof_score_footprint, src/x_neighbors/host_ops.hpp)")},
    "xn_log_softmax": {((0, 1), (0, 0), "start"): (
        "output [0][1] exactly over input [0][0]: row lanes of the footprint record RowsFootprint "
        "(row_map_footprint, src/x_neighbors/row_ops.hpp)")},
    "xn_louvain": {((0, 1), (0, 0), "start"): (
        "output [0][1] over input [0][0]: read first, call.reads_first() in louvain_binding "
        "(src/bindings/deruzo_proximity/louvain.cpp)")},
    "xn_louvain_csr": {((0, 3), (0, 0), "start"): (
        "output [0][3] over input [0][0]: read first, call.reads_first() in louvain_csr_binding "
        "(src/bindings/deruzo_proximity/louvain.cpp)")},
    "xn_lp_clamp": {((0, 3), (0, 0), "start"): (
        "output [0][3] exactly over input [0][0]: row lanes of the footprint record LpClampFootprint "
        "(lp_clamp_footprint, src/x_neighbors/graph_steps.hpp)")},
    "xn_lp_iterate": {((0, 4), (0, 0), "start"): (
        "output [0][4] over input [0][0]: read first, call.reads_first() in lp_iterate_binding "
        "(src/bindings/deruzo_proximity/graphs.cpp)")},
    "xn_lp_iterate_knn": {((0, 5), (0, 0), "start"): (
        "output [0][5] over input [0][0]: read first, call.reads_first() in lp_iterate_knn_binding "
        "(src/bindings/deruzo_proximity/graphs.cpp)")},
    "xn_ls_clamp": {((0, 2), (0, 0), "start"): (
        "output [0][2] exactly over input [0][0]: element lanes of the footprint record LsClampFootprint "
        "(ls_clamp_footprint, src/x_neighbors/graph_steps.hpp)")},
    "xn_ls_laplacian": {((0, 1), (0, 0), "start"): (
        "output [0][1] exactly over input [0][0]: element lanes of the footprint record LsLaplacianFootprint "
        "(ls_laplacian_footprint, src/x_neighbors/graph_steps.hpp)")},
    "xn_ls_laplacian_deg": {((0, 2), (0, 0), "start"): (
        "output [0][2] exactly over input [0][0]: element lanes of the footprint record LsLaplacianDegFootprint "
        "(ls_laplacian_deg_footprint, src/x_neighbors/graph_steps.hpp)")},
    "xn_nc_med_std": {((0, 1), (0, 0), "start"): (
        "output [0][1] over input [0][0]: read first, call.reads_first() in nc_med_std_binding "
        "(src/bindings/deruzo_proximity/centroid.cpp)")},
    "xn_nc_shrink": {((0, 4), (0, 1), "start"): (
        "output [0][4] exactly over input [0][1]: element lanes of the footprint record NcShrinkFootprint "
        "(nc_shrink_footprint, src/x_neighbors/centroid.hpp)")},
    "xn_nc_shrink_d": {((0, 4), (0, 1), "start"): (
        "output [0][4] exactly over input [0][1]: element lanes of the footprint record NcShrinkFootprint "
        "(nc_shrink_footprint, src/x_neighbors/centroid.hpp)")},
    "xn_p2v_const_cols": {((0, 1), (0, 0), "start"): (
        "output [0][1] over input [0][0]: read first, call.reads_first() in p2v_const_cols_binding "
        "(src/bindings/deruzo_proximity/p2v.cpp)")},
    "xn_p2v_mask_value": {((0, 1), (0, 0), "start"): (
        "output [0][1] exactly over input [0][0]: element lanes of the footprint record P2vMapFootprint "
        "(p2v_map_footprint, src/x_neighbors/p2v.hpp)")},
    "xn_p2v_negate": {((0, 1), (0, 0), "start"): (
        "output [0][1] exactly over input [0][0]: element lanes of the footprint record P2vMapFootprint "
        "(p2v_map_footprint, src/x_neighbors/p2v.hpp)")},
    "xn_p2v_sign_label": {((0, 1), (0, 0), "start"): (
        "output [0][1] exactly over input [0][0]: element lanes of the footprint record P2vMapFootprint "
        "(p2v_map_footprint, src/x_neighbors/p2v.hpp)")},
    "xn_p2v_zero_cols": {((0, 2), (0, 0), "start"): (
        "output [0][2] exactly over input [0][0]: element lanes of the footprint record P2vZeroColsFootprint "
        "(p2v_zero_cols_footprint, src/x_neighbors/p2v.hpp)")},
    "xn_pagerank_step": {((0, 5), (0, 2), "start"): (
        "output [0][5] exactly over input [0][2]: element lanes of the footprint record PagerankStepFootprint "
        "(pagerank_step_footprint, src/x_neighbors/graph_steps.hpp)")},
    "xn_pr_csr": {((0, 6), (0, 0), "start"): (
        "output [0][6] over input [0][0]: read first, call.reads_first() in pr_csr_binding "
        "(src/bindings/deruzo_proximity/graphs.cpp)")},
    "xn_pr_iterate": {((0, 5), (0, 0), "start"): (
        "output [0][5] over input [0][0]: read first, call.reads_first() in pr_iterate_binding "
        "(src/bindings/deruzo_proximity/graphs.cpp)")},
    "xn_pr_iterate_sparse": {
        ((0, 4), (0, 0), "start"): (
            "output [0][4] over input [0][0]: read first, call.reads_first() in pr_iterate_sparse_binding "
            "(src/bindings/deruzo_proximity/graphs.cpp)")},
    "xn_row_normalize": {((0, 1), (0, 0), "start"): (
        "output [0][1] exactly over input [0][0]: row lanes of the footprint record RowsFootprint "
        "(row_map_footprint, src/x_neighbors/row_ops.hpp)")},
    "xn_scale_div": {((0, 1), (0, 0), "start"): (
        "output [0][1] exactly over input [0][0]: element lanes of the footprint record ScaleDivFootprint "
        "(scale_div_footprint, src/x_neighbors/kpca_host.hpp)")},
    "xn_skew_weights": {((0, 1), (0, 0), "start"): (
        "output [0][1] exactly over input [0][0]: element lanes of the footprint record SkewWeightsFootprint "
        "(skew_weights_footprint, src/x_neighbors/kapprox_host.hpp)")},
    "xn_softmax": {((0, 1), (0, 0), "start"): (
        "output [0][1] exactly over input [0][0]: row lanes of the footprint record RowsFootprint "
        "(row_map_footprint, src/x_neighbors/row_ops.hpp)")},
    "xn_unary": {((0, 1), (0, 0), "start"): (
        "output [0][1] exactly over input [0][0]: element lanes of the footprint record UnaryFootprint "
        "(unary_footprint, src/x_neighbors/host_ops.hpp)")},
}
