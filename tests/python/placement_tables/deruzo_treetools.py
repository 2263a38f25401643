MODULE = "deruzo_treetools"
# Sizes for an entry's placements where the fuzz table's are too small to split into several
# tasks at 3 workers. The Kernel SHAP schedule arrays of the fuzz table fix M = 6 and 20
# samples; rows, background rows and outputs are free.
SIZES = {
    "x_trees_block_mean": {"blocks": 64, "nb": 64, "width": 16},
    "x_trees_kshap_synth": {"rows": 200, "B": 40},
    "x_trees_kshap_solve": {"rows": 200, "B": 40, "O": 2},
    "x_trees_pshap_synth": {"rows": 100, "B": 40, "M": 4, "P": 2},
    "x_trees_pshap_values": {"rows": 100, "B": 40, "M": 4, "P": 2, "O": 2},
    # The table's forest is one stump: the cover pass splits over (tree, row) items.
    "x_trees_tree_shap_prepare": {"n_rows": 30000, "n_features": 2},
    "x_trees_tree_shap": {"n_rows": 4000, "n_features": 2},
    # Serial walks: enough rows that later rows walk by what earlier rows stored over the
    # node arrays (their child links and split columns are laid under every output).
    "x_trees_forest_auxiliary": {"n_rows": 64},
    "x_trees_onehot_leaves": {"n_rows": 64},
}
# Loops in order on the calling thread at any size: each row walks by what earlier rows
# stored, or the folds are dealt class by class.
SERIAL = {name: "one pass in order on the calling thread" for name in (
    "x_trees_forest_auxiliary", "x_trees_onehot_leaves", "x_trees_device_folds")}
# The array, draw, class, boosting, calibration, exact-sum and DART entries and the Kernel
# SHAP schedule: every loop they run is a plain loop on the calling thread at any size (the
# kernels of src/xtrees/ops.hpp are "Serial, in index order"); none goes through the
# parallel-for (none ran a pool task at DERUZO_CPU_THREADS=4 with ~1M-element buffers).
_A = "src/bindings/deruzo_treetools/arrays.cpp"
_B = "src/bindings/deruzo_treetools/boost.cpp"
_C = "src/bindings/deruzo_treetools/classes.cpp"
_K = "src/bindings/deruzo_treetools/calibration.cpp"
_D = "src/bindings/deruzo_treetools/dart.cpp"
_O = "src/xtrees/ops.cpp"
_H = "src/xtrees/dart_host.cpp"
_G = "src/xtrees/glue_device.cpp"
SERIAL.update({name: f"{loop} runs on the calling thread" for name, loop in {
    "x_trees_transpose_f64": f"the row-by-column copy of transpose ({_A})",
    "x_trees_transpose_f32": f"the row-by-column copy of transpose ({_A})",
    "x_trees_put_f32": f"the element copy loop ({_A})",
    "x_trees_column_f64": f"the strided column copy loop ({_A})",
    "x_trees_iota_i32": f"the element loop ({_A})",
    "x_trees_scale": f"the element loop ({_A})",
    "x_trees_scale_to_f32": f"the element loop ({_A})",
    "x_trees_mul_f32": f"the element loop ({_A})",
    "x_trees_accumulate": f"the element loop ({_A})",
    "x_trees_gather_f32": f"the row and column checks, then the row-by-column gather of gather_f32 ({_O})",
    "x_trees_gather_i32": f"the element loop of gather_i32, checked as it writes ({_O})",
    "x_trees_scatter": f"the row loop of scatter ({_O})",
    "x_trees_stack_w64": f"the column-by-row loop of stack_w64 ({_O})",
    "x_trees_remap_cols": f"the check loop, then the in-place remap loop of remap_cols ({_O})",
    "x_trees_accumulate_cols": f"the column check, then the row loop of accumulate_cols ({_O})",
    "x_trees_accumulate_rows": f"the row loop of accumulate_rows, checked as it adds, rows repeating in order ({_O})",
    "x_trees_accumulate_onehot": f"the row loop of accumulate_onehot, checked as it adds ({_O})",
    "x_trees_sample_indices": f"the draw loop, or the radix select and ordered compaction, of sample_indices ({_O})",
    "x_trees_uniform": f"the draw loop of uniform ({_O})",
    "x_trees_bag_rows": f"the compaction of kept rows in bag_rows, each slot after the ones before ({_O})",
    "x_trees_unseen_rows": f"the mask, then the compaction of unseen rows in unseen_rows ({_O})",
    "x_trees_weighted_sample": f"the blocked prefix sums and the bisection draws of weighted_sample ({_O})",
    "x_trees_samme_step": f"the 256-row blocked sums (folded pairwise) and the reweighting of samme_step ({_O})",
    "x_trees_r2_step": f"the maximum, the 256-row blocked sums and the reweighting of r2_step ({_O})",
    "x_trees_margin2": f"the row loop of margin2 ({_O})",
    "x_trees_normalized_weights": f"the check, the 256-row blocked sum and the quotient loop of normalized_weights ({_O})",
    "x_trees_gradients": f"the row loop of gradients ({_O})",
    "x_trees_leaf_newton": f"the node check, the blocked (G, H) sums of leaf_sums and the node loop ({_O})",
    "x_trees_leaf_newton_rows": f"the row check, the blocked (G, H) sums of leaf_sums and the node loop ({_O})",
    "x_trees_apply": f"the tree-by-row walks of apply_trees ({_O})",
    "x_trees_tree_shape": f"the depth pass of tree_shape, a child's depth from its parent's ({_O})",
    "x_trees_leaf_numbering": f"the running leaf count of the numbering loop ({_B})",
    "x_trees_spread_leaves": f"the tree-by-node loop of spread_leaves ({_O})",
    "x_trees_tree_score_add": f"the element loop ({_B})",
    "x_trees_weighted_median": f"the sample loop of weighted_median ({_O})",
    "x_trees_class_counts": f"the counting loop of class_counts, checked as it counts ({_O})",
    "x_trees_code_counts": f"the counting loop of code_counts_host, checked as it counts ({_G})",
    "x_trees_class_rows": f"the code check, then the copy loop of class_rows_host ({_G})",
    "x_trees_class_priors": f"the class loop ({_C})",
    "x_trees_indicator_codes": f"the element loop ({_C})",
    "x_trees_positive_codes": f"the element loop ({_C})",
    "x_trees_complement_pairs": f"the pair loop ({_C})",
    "x_trees_binary_proba": f"the pair loop ({_C})",
    "x_trees_fill_class_major_f64": f"the class-by-row fill loop ({_C})",
    "x_trees_logit": f"the element loop ({_C})",
    "x_trees_argmax_rows": f"the row loop of argmax_rows ({_C})",
    "x_trees_argmax_rows_f32": f"the row loop of argmax_rows ({_C})",
    "x_trees_softmax_rows": f"the row loop of softmax_rows ({_O})",
    "x_trees_normalize_rows": f"the row loop of normalize_rows ({_O})",
    "x_trees_platt_fit": f"the Newton iterations of platt_fit, each step from the one before ({_O})",
    "x_trees_platt_apply": f"the element loop of platt_apply ({_K})",
    "x_trees_platt_apply_strided": f"the strided element loop of platt_apply ({_K})",
    "x_trees_isotonic_fit": f"the merge sort, segmented scans and pooling rounds of isotonic_fit ({_O})",
    "x_trees_isotonic_predict": f"the element loop of isotonic_predict_strided ({_O})",
    "x_trees_isotonic_predict_strided": f"the strided element loop of isotonic_predict_strided ({_O})",
    "x_trees_count_rows": f"the row check, then the counting loop of count_rows_host (src/xtrees/oob.cpp)",
    "x_trees_exact_sum": "the exact limb sum and the quotient loop of exact_sum_host (src/xtrees/exact_sum.cpp)",
    "x_trees_kshap_schedule": ("the size-by-size loop of kshap_schedule, each size's budget from the ones before "
                               "(src/xtrees/agnostic_host.cpp)"),
    "x_trees_dart_thresholds": f"the threshold and narrowing loops ({_D})",
    "x_trees_dart_rescale": f"the mask count and the in-order rescale of the weight sum ({_D})",
    "x_trees_dart_close": f"the one read of the session's walk flag ({_D})",
    "x_trees_dart_predict": f"the row loop of dart_predict, trees added in order in software binary64 ({_H})",
    "x_trees_dart_step": f"the row loop of dart_step ({_H})",
    "x_trees_dart_add": f"the row walks, 8192-row blocked sums and score update of dart_add ({_H})",
}.items()})
# Its values would split (src/xtrees/shap_host.cpp), but no cache entry can exist: the cache
# creation always refuses, so every call refuses at the handle before any loop.
SERIAL["x_trees_tree_shap_cache_values"] = ("no loop runs: x_trees_tree_shap_cache_create always refuses "
                                            "(src/bindings/deruzo_treetools/tree_shap.cpp), so the handle is unknown")
# Placements left out, by entry: (output argument path, input argument path) -> why.
SKIP = {}
