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
    # Loops on the span runner, at the size of their SMALL rows: two tasks at four workers.
    "x_trees_scale": {"n": 131072},
    "x_trees_scale_to_f32": {"n": 131072},
    "x_trees_mul_f32": {"n": 131072},
    "x_trees_accumulate": {"n": 131072},
    "x_trees_logit": {"n": 131072},
    "x_trees_indicator_codes": {"n": 131072},
    "x_trees_positive_codes": {"n": 131072},
    "x_trees_complement_pairs": {"n": 131072},
    "x_trees_binary_proba": {"n": 131072},
    "x_trees_fill_class_major_f64": {"n": 65536, "k": 2},
    "x_trees_argmax_rows": {"n_rows": 65536, "n_cols": 2},
    "x_trees_argmax_rows_f32": {"n_rows": 65536, "n_cols": 2},
    "x_trees_class_priors": {"k": 131072},
    "x_trees_transpose_f64": {"rows": 65536, "cols": 2},
    "x_trees_transpose_f32": {"rows": 65536, "cols": 2},
    "x_trees_put_f32": {"n": 131072},
    "x_trees_column_f64": {"n": 131072},
    "x_trees_iota_i32": {"n": 131072},
    "x_trees_gather_f32": {"n_rows": 65536, "n_cols": 2},
    "x_trees_stack_w64": {"n": 65536, "k": 2},
    "x_trees_remap_cols": {"n": 131072},
    "x_trees_class_rows": {"n": 131072},
    "x_trees_margin2": {"n": 131072},
    "x_trees_gradients": {"n": 65536, "k": 2},
    "x_trees_softmax_rows": {"n_rows": 65536, "n_cols": 2},
    "x_trees_normalize_rows": {"n_rows": 65536, "n_cols": 2},
    "x_trees_platt_apply": {"n": 131072},
    "x_trees_platt_apply_strided": {"n": 131072, "len": 262145},
    "x_trees_isotonic_predict": {"m": 131072},
    "x_trees_isotonic_predict_strided": {"m": 131072, "len": 262145},
}
# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {
    "x_trees_onehot_leaves": (
        "the row-by-tree loop of onehot_leaves (src/xtrees/ops.cpp), each leaf column checked as it is used",
        "the first failing item in order decides where it stops and what it refuses"),
    "x_trees_device_folds": (
        "the class-by-class dealing of _host_folds (src/bindings/deruzo_treetools/draws.cpp)",
        "the folds are dealt class by class: each class's rows go to the folds the classes before it left"),
    "x_trees_gather_i32": (
        "the element loop of gather_i32, checked as it writes (src/xtrees/ops.cpp) runs on the calling thread",
        "the first failing item in order decides where it stops and what it refuses"),
    "x_trees_scatter": (
        "the row loop of scatter (src/xtrees/ops.cpp) runs on the calling thread",
        "the last index wins: a repeated index keeps the later item"),
    "x_trees_accumulate_cols": (
        "the column check, then the row loop of accumulate_cols (src/xtrees/ops.cpp) runs on the calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "x_trees_accumulate_rows": (
        "the row loop of accumulate_rows, checked as it adds, rows repeating in order (src/xtrees/ops.cpp) runs on "
        "the calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "x_trees_accumulate_onehot": (
        "the row loop of accumulate_onehot, checked as it adds (src/xtrees/ops.cpp) runs on the calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "x_trees_sample_indices": (
        "the draw loop, or the radix select and ordered compaction, of sample_indices (src/xtrees/ops.cpp) runs on "
        "the calling thread",
        "one generator stream: each draw steps the generator the draws before it left"),
    "x_trees_uniform": (
        "the draw loop of uniform (src/xtrees/ops.cpp) runs on the calling thread",
        "one generator stream: each draw steps the generator the draws before it left"),
    "x_trees_bag_rows": (
        "the compaction of kept rows in bag_rows, each slot after the ones before (src/xtrees/ops.cpp) runs on the "
        "calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "x_trees_unseen_rows": (
        "the mask, then the compaction of unseen rows in unseen_rows (src/xtrees/ops.cpp) runs on the calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "x_trees_weighted_sample": (
        "the blocked prefix sums and the bisection draws of weighted_sample (src/xtrees/ops.cpp) runs on the calling "
        "thread",
        "one generator stream: each draw steps the generator the draws before it left"),
    "x_trees_samme_step": (
        "the 256-row blocked sums (folded pairwise) and the reweighting of samme_step (src/xtrees/ops.cpp) runs on "
        "the calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "x_trees_r2_step": (
        "the maximum, the 256-row blocked sums and the reweighting of r2_step (src/xtrees/ops.cpp) runs on the "
        "calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "x_trees_normalized_weights": (
        "the check, the 256-row blocked sum and the quotient loop of normalized_weights (src/xtrees/ops.cpp) runs on "
        "the calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "x_trees_leaf_newton": (
        "the node check, the blocked (G, H) sums of leaf_sums and the node loop (src/xtrees/ops.cpp) runs on the "
        "calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "x_trees_leaf_newton_rows": (
        "the row check, the blocked (G, H) sums of leaf_sums and the node loop (src/xtrees/ops.cpp) runs on the "
        "calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "x_trees_tree_shape": (
        "the depth pass of tree_shape, a child's depth from its parent's (src/xtrees/ops.cpp) runs on the calling "
        "thread",
        "a prefix: each item's place or value depends on the items before it"),
    "x_trees_leaf_numbering": (
        "the running leaf count of the numbering loop (src/bindings/deruzo_treetools/boost.cpp) runs on the calling "
        "thread",
        "a prefix: each item's place or value depends on the items before it"),
    "x_trees_spread_leaves": (
        "the tree-by-node loop of spread_leaves (src/xtrees/ops.cpp) runs on the calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "x_trees_weighted_median": (
        "the sample loop of weighted_median (src/xtrees/ops.cpp) runs on the calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "x_trees_class_counts": (
        "the counting loop of class_counts, checked as it counts (src/xtrees/ops.cpp) runs on the calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "x_trees_code_counts": (
        "the counting loop of code_counts_host, checked as it counts (src/xtrees/glue_device.cpp) runs on the "
        "calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "x_trees_platt_fit": (
        "the Newton iterations of platt_fit, each step from the one before (src/xtrees/ops.cpp) runs on the calling "
        "thread",
        "steps in order: each step starts from the state the one before left"),
    "x_trees_isotonic_fit": (
        "the merge sort, segmented scans and pooling rounds of isotonic_fit (src/xtrees/ops.cpp) runs on the calling "
        "thread",
        "a prefix: each item's place or value depends on the items before it"),
    "x_trees_count_rows": (
        "the row check, then the counting loop of count_rows_host (src/xtrees/oob.cpp) runs on the calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "x_trees_exact_sum": (
        "the exact limb sum and the quotient loop of exact_sum_host (src/xtrees/exact_sum.cpp) runs on the calling "
        "thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "x_trees_kshap_schedule": (
        "the size-by-size loop of kshap_schedule, each size's budget from the ones before "
        "(src/xtrees/agnostic_host.cpp) runs on the calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "x_trees_dart_thresholds": (
        "the threshold and narrowing loops (src/bindings/deruzo_treetools/dart.cpp) runs on the calling thread",
        "steps in order: each step starts from the state the one before left"),
    "x_trees_dart_rescale": (
        "the mask count and the in-order rescale of the weight sum (src/bindings/deruzo_treetools/dart.cpp) runs on "
        "the calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "x_trees_dart_close": (
        "the one read of the session's walk flag (src/bindings/deruzo_treetools/dart.cpp) runs on the calling thread",
        "no loop over the items: one read of the session's state"),
    "x_trees_dart_step": (
        "the row loop of dart_step (src/xtrees/dart_host.cpp) runs on the calling thread",
        "steps in order: each step starts from the state the one before left"),
    "x_trees_dart_add": (
        "the row walks, 8192-row blocked sums and score update of dart_add (src/xtrees/dart_host.cpp) runs on the "
        "calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "x_trees_tree_shap_cache_values": (
        "no loop runs: x_trees_tree_shap_cache_create always refuses (src/bindings/deruzo_treetools/tree_shap.cpp), "
        "so the handle is unknown",
        "no loop over the items: the call refuses before any"),
}
# Loops over independent items on the span runner, which keeps them on the calling thread
# below the size each row names: entry -> (the loop and its file, that size); SPLITS holds
# the sizes at it and just below it.
SMALL = {
    "x_trees_transpose_f64": (
        "the row-by-column copy of transpose (src/xtrees/ops.cpp), split over rows by their cells by "
        "core::span_split: two tasks at four workers at the table's sizes",
        "131072 cells"),
    "x_trees_transpose_f32": (
        "the row-by-column copy of transpose (src/xtrees/ops.cpp), split over rows by their cells by "
        "core::span_split: two tasks at four workers at the table's sizes",
        "131072 cells"),
    "x_trees_put_f32": (
        "the element copy loop of put_f32 (src/xtrees/ops.cpp), split over the elements by core::span_split: "
        "two tasks at four workers at the table's sizes",
        "131072 elements"),
    "x_trees_column_f64": (
        "the strided column copy of column_f64 (src/xtrees/ops.cpp), split over the elements by "
        "core::span_split: two tasks at four workers at the table's sizes",
        "131072 elements"),
    "x_trees_iota_i32": (
        "the element loop of iota_i32 (src/xtrees/ops.cpp), split over the elements by core::span_split: two "
        "tasks at four workers at the table's sizes",
        "131072 elements"),
    "x_trees_scale": (
        "the element loop of scale (src/xtrees/ops.cpp), split over the elements by core::span_split: two "
        "tasks at four workers at the table's sizes",
        "131072 elements"),
    "x_trees_scale_to_f32": (
        "the element loop of scale_to_f32 (src/xtrees/ops.cpp), split over the elements by core::span_split: "
        "two tasks at four workers at the table's sizes",
        "131072 elements"),
    "x_trees_mul_f32": (
        "the element loop of mul_f32 (src/xtrees/ops.cpp), split over the elements by core::span_split: two "
        "tasks at four workers at the table's sizes",
        "131072 elements"),
    "x_trees_accumulate": (
        "the element loop of accumulate (src/xtrees/ops.cpp), split over the elements by core::span_split: "
        "two tasks at four workers at the table's sizes",
        "131072 elements"),
    "x_trees_gather_f32": (
        "the row and column checks, then the row-by-column gather of gather_f32 (src/xtrees/ops.cpp), split "
        "over rows by their cells by core::span_split: two tasks at four workers at the table's sizes",
        "131072 cells"),
    "x_trees_stack_w64": (
        "the column-by-row loop of stack_w64 (src/xtrees/ops.cpp), split over rows by their cells by "
        "core::span_split: two tasks at four workers at the table's sizes",
        "131072 cells"),
    "x_trees_margin2": (
        "the row loop of margin2 (src/xtrees/ops.cpp), split over rows by core::span_split: two tasks at four "
        "workers at the table's sizes",
        "131072 rows"),
    "x_trees_gradients": (
        "the row loop of gradients (src/xtrees/ops.cpp), split over rows by core::span_split: two tasks at "
        "four workers at the table's sizes",
        "131072 cells"),
    "x_trees_class_rows": (
        "the code check, then the copy loop of class_rows_host (src/xtrees/glue_device.cpp), split over the "
        "elements by core::span_split: two tasks at four workers at the table's sizes",
        "131072 elements"),
    "x_trees_indicator_codes": (
        "the element loop of indicator_codes (src/xtrees/ops.cpp), split over the elements by "
        "core::span_split: two tasks at four workers at the table's sizes",
        "131072 elements"),
    "x_trees_positive_codes": (
        "the element loop of positive_codes (src/xtrees/ops.cpp), split over the elements by "
        "core::span_split: two tasks at four workers at the table's sizes",
        "131072 elements"),
    "x_trees_complement_pairs": (
        "the pair loop of complement_pairs (src/xtrees/ops.cpp), split over the pairs by core::span_split: "
        "two tasks at four workers at the table's sizes",
        "131072 pairs"),
    "x_trees_binary_proba": (
        "the pair loop of binary_proba (src/xtrees/ops.cpp), split over the pairs by core::span_split: two "
        "tasks at four workers at the table's sizes",
        "131072 pairs"),
    "x_trees_fill_class_major_f64": (
        "the class-by-row fill of fill_class_major (src/xtrees/ops.cpp), split over rows by their cells by "
        "core::span_split: two tasks at four workers at the table's sizes",
        "131072 cells"),
    "x_trees_class_priors": (
        "the class loop of class_priors (src/xtrees/ops.cpp), split over the classes by core::span_split: two "
        "tasks at four workers at the table's sizes",
        "131072 classes"),
    "x_trees_logit": (
        "the element loop of logit (src/xtrees/ops.cpp), split over the elements by core::span_split: two "
        "tasks at four workers at the table's sizes",
        "131072 elements"),
    "x_trees_argmax_rows": (
        "the row loop of argmax_rows (src/xtrees/ops.cpp), split over rows by their cells by "
        "core::span_split: two tasks at four workers at the table's sizes",
        "131072 cells"),
    "x_trees_argmax_rows_f32": (
        "the row loop of argmax_rows (src/xtrees/ops.cpp), split over rows by their cells by "
        "core::span_split: two tasks at four workers at the table's sizes",
        "131072 cells"),
    "x_trees_softmax_rows": (
        "the row loop of softmax_rows (src/xtrees/ops.cpp), split over rows by core::span_split: two tasks at "
        "four workers at the table's sizes",
        "131072 cells"),
    "x_trees_normalize_rows": (
        "the row loop of normalize_rows (src/xtrees/ops.cpp), split over rows by core::span_split: two tasks "
        "at four workers at the table's sizes",
        "131072 cells"),
    "x_trees_platt_apply": (
        "the element loop of platt_apply (src/xtrees/ops.cpp), split over the values by core::span_split: two "
        "tasks at four workers at the table's sizes",
        "131072 elements"),
    "x_trees_platt_apply_strided": (
        "the strided element loop of platt_apply (src/xtrees/ops.cpp), split over the values by "
        "core::span_split: two tasks at four workers at the table's sizes",
        "131072 elements"),
    "x_trees_isotonic_predict": (
        "the element loop of isotonic_predict_strided (src/xtrees/ops.cpp), split over the values by "
        "core::span_split: two tasks at four workers at the table's sizes",
        "131072 elements"),
    "x_trees_isotonic_predict_strided": (
        "the strided element loop of isotonic_predict_strided (src/xtrees/ops.cpp), split over the values by "
        "core::span_split: two tasks at four workers at the table's sizes",
        "131072 elements"),
    "x_trees_remap_cols": (
        "the check loop, then the in-place remap loop of remap_cols (src/xtrees/ops.cpp), split over the "
        "elements by core::span_split: two tasks at four workers at the table's sizes",
        "131072 elements"),
}
# Sizes of each SMALL entry at the size its row names and just below it (buffers apart, at four
# workers): the span runner splits the loop at the first and keeps it on the calling thread at
# the second. The span runner splits a loop from a weight of 131072 (core::kSpanSplitWeight).
SPLITS = {
    "x_trees_margin2": ({'n': 131072}, {'n': 131071}),
    "x_trees_gradients": ({'n': 32768, 'k': 4}, {'n': 32767, 'k': 4}),
    "x_trees_softmax_rows": ({'n_rows': 32768, 'n_cols': 4}, {'n_rows': 32767, 'n_cols': 4}),
    "x_trees_normalize_rows": ({'n_rows': 32768, 'n_cols': 4}, {'n_rows': 32767, 'n_cols': 4}),
    "x_trees_platt_apply": ({'n': 131072}, {'n': 131071}),
    "x_trees_platt_apply_strided": ({'n': 131072, 'len': 262145}, {'n': 131071, 'len': 262143}),
    "x_trees_isotonic_predict": ({'m': 131072}, {'m': 131071}),
    "x_trees_isotonic_predict_strided": ({'m': 131072, 'len': 262145}, {'m': 131071, 'len': 262143}),
    "x_trees_scale": ({"n": 131072}, {"n": 131071}),
    "x_trees_scale_to_f32": ({"n": 131072}, {"n": 131071}),
    "x_trees_mul_f32": ({"n": 131072}, {"n": 131071}),
    "x_trees_accumulate": ({"n": 131072}, {"n": 131071}),
    "x_trees_logit": ({"n": 131072}, {"n": 131071}),
    "x_trees_indicator_codes": ({"n": 131072}, {"n": 131071}),
    "x_trees_positive_codes": ({"n": 131072}, {"n": 131071}),
    "x_trees_complement_pairs": ({"n": 131072}, {"n": 131071}),
    "x_trees_binary_proba": ({"n": 131072}, {"n": 131071}),
    "x_trees_put_f32": ({"n": 131072}, {"n": 131071}),
    "x_trees_column_f64": ({"n": 131072}, {"n": 131071}),
    "x_trees_iota_i32": ({"n": 131072}, {"n": 131071}),
    "x_trees_remap_cols": ({"n": 131072}, {"n": 131071}),
    "x_trees_class_rows": ({"n": 131072}, {"n": 131071}),
    "x_trees_fill_class_major_f64": ({"n": 65536, "k": 2}, {"n": 65535, "k": 2}),
    "x_trees_stack_w64": ({"n": 65536, "k": 2}, {"n": 65535, "k": 2}),
    "x_trees_argmax_rows": ({"n_rows": 65536, "n_cols": 2}, {"n_rows": 65535, "n_cols": 2}),
    "x_trees_argmax_rows_f32": ({"n_rows": 65536, "n_cols": 2}, {"n_rows": 65535, "n_cols": 2}),
    "x_trees_gather_f32": ({"n_rows": 65536, "n_cols": 2}, {"n_rows": 65535, "n_cols": 2}),
    "x_trees_class_priors": ({"k": 131072}, {"k": 131071}),
    "x_trees_transpose_f64": ({"rows": 65536, "cols": 2}, {"rows": 65535, "cols": 2}),
    "x_trees_transpose_f32": ({"rows": 65536, "cols": 2}, {"rows": 65535, "cols": 2}),
}
# Loops that never split, at any size: entry -> the loop and its file. A row moves to SMALL
# with the span runner's size once a measurement (bench/placement_check.py) says where
# splitting pays.
UNSPLIT = {
    "x_trees_forest_auxiliary": (
        "the row-by-tree walks and the tree-ordered means of forest_auxiliary_host "
        "(src/core/forest_auxiliary_units.cpp)"),
    "x_trees_apply": "the tree-by-row walks of apply_trees (src/xtrees/ops.cpp) runs on the calling thread",
    "x_trees_tree_score_add": "the element loop (src/bindings/deruzo_treetools/boost.cpp) runs on the calling thread",
    "x_trees_dart_predict": (
        "the row loop of dart_predict, trees added in order in software binary64 (src/xtrees/dart_host.cpp) runs on "
        "the calling thread"),
}
# Placements left out, by entry: (output argument path, input argument path) -> why.
SKIP = {}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "x_trees_class_rows": {((2,), (0,), "start"): (
        "output [2] exactly over input [0]: element lanes of the footprint record ClassRowsHostFootprint "
        "(class_rows_host_footprint, src/xtrees/glue_device.hpp)")},
    "x_trees_dart_add": {((4,), (5,), "start"): (
        "output [4] over input [5]: read first, call.reads_first() in dart_add_binding "
        "(src/bindings/deruzo_treetools/dart.cpp)")},
    "x_trees_dart_step": {((3,), (1,), "start"): (
        "output [3] over input [1]: read first, call.reads_first() in dart_step_binding "
        "(src/bindings/deruzo_treetools/dart.cpp)")},
    "x_trees_device_folds": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in device_folds_binding "
        "(src/bindings/deruzo_treetools/draws.cpp)")},
    "x_trees_gather_i32": {((2,), (1,), "start"): (
        "output [2] exactly over input [1]: element lanes of the footprint record GatherI32Footprint "
        "(gather_i32_footprint, src/xtrees/ops.hpp)")},
    "x_trees_indicator_codes": {((1,), (0,), "start"): (
        "output [1] exactly over input [0]: element lanes of the footprint record IndicatorCodesFootprint "
        "(indicator_codes_footprint, src/xtrees/ops.hpp)")},
    "x_trees_isotonic_fit": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in isotonic_fit_binding "
        "(src/bindings/deruzo_treetools/calibration.cpp)")},
    "x_trees_isotonic_predict": {((3,), (2,), "start"): (
        "output [3] exactly over input [2]: element lanes of the footprint record IsotonicPredictStridedFootprint "
        "(isotonic_predict_strided_footprint, src/xtrees/ops.hpp)")},
    "x_trees_leaf_newton": {((3,), (0,), "start"): (
        "output [3] over input [0]: read first, call.reads_first() in leaf_newton_binding "
        "(src/bindings/deruzo_treetools/boost.cpp)")},
    "x_trees_leaf_newton_rows": {((4,), (0,), "start"): (
        "output [4] over input [0]: read first, call.reads_first() in leaf_newton_rows_binding "
        "(src/bindings/deruzo_treetools/boost.cpp)")},
    "x_trees_mul_f32": {((2,), (0,), "start"): (
        "output [2] exactly over input [0]: element lanes of the footprint record MulF32Footprint "
        "(mul_f32_footprint, src/xtrees/ops.hpp)")},
    "x_trees_platt_apply": {((1,), (0,), "start"): (
        "output [1] exactly over input [0]: element lanes of the footprint record PlattApplyFootprint "
        "(platt_apply_footprint, src/xtrees/ops.hpp)")},
    "x_trees_platt_fit": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in platt_fit_binding "
        "(src/bindings/deruzo_treetools/calibration.cpp)")},
    "x_trees_unseen_rows": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in unseen_rows_binding "
        "(src/bindings/deruzo_treetools/draws.cpp)")},
}
