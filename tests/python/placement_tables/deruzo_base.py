MODULE = "deruzo_base"
# Sizes at which the searches and k-means split into tasks at 3 and 4 workers (queries,
# rows and blocks go to tasks from two on; k-means sums once rows x 2d pass 2 x 131072),
# long enough that the odd placement lies 1021 elements in. The other entries here are
# ORDERED, SMALL or UNSPLIT (below): their sizes only put the odd placement 1021 elements in.
_KNN = {"n_index": 700, "n_queries": 300, "d": 8, "k": 5, "n_outputs": 1, "n_classes": 3}
SIZES = {
    "knn_search": dict(_KNN),
    "knn_classify": dict(_KNN),
    "knn_regress": dict(_KNN),
    "knn_classify_neighbors": dict(_KNN),
    "knn_regress_neighbors": dict(_KNN),
    "kmeans_fit": {"n": 40000, "d": 4, "k": 3, "n_weights": 0},
    "kmeans_predict": {"n": 3000, "d": 4, "k": 4},
    "kmeans_transform": {"n": 3000, "d": 4, "k": 4},
    "radius_neighbors_count": {"n_index": 500, "n_queries": 300, "d": 3},
    # Offsets 5 apart: each of the identical queries finds the 5 identical index rows.
    "radius_neighbors_fill": {"n_index": 5, "n_queries": 600, "d": 2, "nnz": 3000},
    "rbc_knn_search": {"n_index": 700, "n_queries": 300, "d": 3, "k": 3},
    "knn_affinity_f32": {"n": 300, "k": 2, "nnz": 1200},
    "argmax_rows_f32": {"n_rows": 3000, "n_cols": 16},
    "argmax_rows_f64": {"n_rows": 3000, "n_cols": 16},
    "transpose_f32": {"rows": 300, "cols": 200},
    "cast_colmajor_f64_to_f32": {"rows": 300, "cols": 200},
    "row_means_f64": {"rows": 3000, "cols": 16},
    "row_stds_f64": {"rows": 3000, "cols": 16},
    "gather_i64": {"n_table": 50, "n": 3000},
    "gather_f64": {"n_table": 50, "n": 3000},
    "gather_i32": {"n_table": 50, "n": 3000},
    "gather_keep_neg_i32": {"n_table": 50, "n": 3000},
    "gather_rows_bytes": {"n_rows": 300, "n_take": 2000, "row_bytes": 6},
    "scatter_rows_bytes": {"n": 2000, "row_bytes": 5, "n_rows": 3000},
    "fold_ids": {"n": 3000, "n_classes": 3, "n_splits": 3},
    "unique_inverse": {"n": 3000},
    "bincount_i64": {"n": 3000, "k": 40},
    "first_seen_i32": {"n": 3000, "k": 40},
}
SKIP = {}
# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES.update({
    "kmeans_predict": {"n": 3000, "d": 4, "k": 16},
    "kmeans_transform": {"n": 3000, "d": 8, "k": 4},
    "probability_rows_f32": {"n_rows": 4, "n_cols": 12288},
})

# Buffers the call never reads or writes at the table's values (argument path -> why).
UNREAD = {
    "knn_affinity_f32": {(0, p): "a COO array: the dense mode of the table reads none" for p in (1, 2, 3)},
    "probability_rows_f32": {(1,): "the two-column output: written only for a binary input"},
}

# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {
    "bincount_i64": (
        "the value check and the count into the bins (src/bindings/deruzo_base/hotpath_helpers/labels.cpp) run on "
        "the calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "class_ratio_f64": (
        "the loop over the class counts (src/bindings/deruzo_base/array_helpers/row_stats.cpp) runs on the calling "
        "thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "compact_notnan_f32": (
        "the compaction (src/bindings/deruzo_base/hotpath_helpers/elementwise.cpp) runs on the calling thread: each "
        "kept value's place depends on those before it",
        "a prefix: each item's place or value depends on the items before it"),
    "draw_rows_without_replacement_i32": (
        "the partial Fisher-Yates shuffle (src/bindings/deruzo_base/hotpath_helpers/draws.cpp) runs on the calling "
        "thread: each draw steps the one generator",
        "one generator stream: each draw steps the generator the draws before it left"),
    "encode_labels_f32": (
        "the sorted class insertion and the coding loop (src/bindings/deruzo_base/hotpath_helpers/labels.cpp) run on "
        "the calling thread",
        "a sort or ordered merge: ties and equal keys keep their order of the walk"),
    "encode_labels_f64": (
        "the sorted class insertion and the coding loop (src/bindings/deruzo_base/hotpath_helpers/labels.cpp) run on "
        "the calling thread",
        "a sort or ordered merge: ties and equal keys keep their order of the walk"),
    "encode_labels_i32": (
        "the sorted class insertion and the coding loop (src/bindings/deruzo_base/hotpath_helpers/labels.cpp) run on "
        "the calling thread",
        "a sort or ordered merge: ties and equal keys keep their order of the walk"),
    "encode_labels_i64": (
        "the sorted class insertion and the coding loop (src/bindings/deruzo_base/hotpath_helpers/labels.cpp) run on "
        "the calling thread",
        "a sort or ordered merge: ties and equal keys keep their order of the walk"),
    "encode_labels_u32": (
        "the sorted class insertion and the coding loop (src/bindings/deruzo_base/hotpath_helpers/labels.cpp) run on "
        "the calling thread",
        "a sort or ordered merge: ties and equal keys keep their order of the walk"),
    "encode_labels_u8": (
        "the sorted class insertion and the coding loop (src/bindings/deruzo_base/hotpath_helpers/labels.cpp) run on "
        "the calling thread",
        "a sort or ordered merge: ties and equal keys keep their order of the walk"),
    "epoch_order_i32": (
        "the Fisher-Yates shuffle of fill_epoch_order (src/sequence/schedule.cpp) runs on the calling thread: each "
        "swap steps the one generator",
        "one generator stream: each draw steps the generator the draws before it left"),
    "first_seen_i32": (
        "the first-seen renumbering (src/bindings/deruzo_base/hotpath_helpers/labels.cpp) runs on the calling "
        "thread: a code's number depends on the codes before it",
        "a prefix: each item's place or value depends on the items before it"),
    "fold_ids": (
        "the plain and stratified fold loops (src/bindings/deruzo_base/hotpath_helpers/fold_ids.cpp) run on the "
        "calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "fsum_f64": (
        "the correctly rounded sum (src/bindings/deruzo_base/array_helpers/exact_sums.cpp) runs on the calling "
        "thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "group_fold_assign_i32": (
        "the group-to-fold loop (src/bindings/deruzo_base/hotpath_helpers/folds.cpp) runs on the calling thread: "
        "with no permutation each group goes to the fold lightest so far",
        "greedy: each item takes what the items before it left"),
    "ic_running_min_f32": (
        "the element loop of the running minimum (src/bindings/deruzo_base/hotpath_helpers/running_min.cpp) runs on "
        "the calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "ic_running_min_f64": (
        "the element loop of the running minimum (src/bindings/deruzo_base/hotpath_helpers/running_min.cpp) runs on "
        "the calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "lr_onecycle_exact_block": (
        "the step loop of src/bindings/deruzo_base/lr_table_helpers.cpp runs on the calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "lr_onecycle_fill": (
        "the step loop of src/bindings/deruzo_base/lr_table_helpers.cpp runs on the calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "lr_pow_values": (
        "the step loop of src/bindings/deruzo_base/lr_table_helpers.cpp runs on the calling thread",
        "the first failing item in order decides where it stops and what it refuses"),
    "lr_schedule_exact_block": (
        "the step loop of src/bindings/deruzo_base/lr_table_helpers.cpp runs on the calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "mask_from_indices_u8": (
        "the mask fill and distinct count (src/bindings/deruzo_base/hotpath_helpers/index_mask.cpp) run on the "
        "calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "mean_std_f32": (
        "the ascending sums of mean_std_f32 (src/bindings/deruzo_base/hotpath_helpers/row_stats.cpp) run on the "
        "calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "msel_group_fold_perm_i32": (
        "the fold dealing of host_group_fold_perm_i32 (src/core/msel_host.cpp) runs on the calling thread",
        "greedy: each item takes what the items before it left"),
    "msel_rebase_offsets_i32": (
        "the offset loop of host_rebase_offsets_i32 (src/core/msel_host.cpp) runs on the calling thread: each part "
        "starts where the last ended",
        "a prefix: each item's place or value depends on the items before it"),
    "msel_split_table_i32": (
        "the marking loop of host_split_table_i32 (src/core/msel_host.cpp) runs on the calling thread",
        "greedy: each item takes what the items before it left"),
    "nonzero_f32_fill": (
        "the row-major scan of nonzero_fill (src/core/dense_coo.cpp) runs on the calling thread: each entry's slot "
        "depends on those before it",
        "a prefix: each item's place or value depends on the items before it"),
    "nonzero_f64_fill": (
        "the row-major scan of nonzero_fill (src/core/dense_coo.cpp) runs on the calling thread: each entry's slot "
        "depends on those before it",
        "a prefix: each item's place or value depends on the items before it"),
    "normal_init_f32": (
        "the Box-Muller fill (src/bindings/deruzo_base/hotpath_helpers/init.cpp) runs on the calling thread",
        "one generator stream: each draw steps the generator the draws before it left"),
    "ocsvm_alpha_init_f32": (
        "the greedy budget loop (src/bindings/deruzo_base/hotpath_helpers/init.cpp) runs on the calling thread: each "
        "value takes what the ones before it left",
        "greedy: each item takes what the items before it left"),
    "scatter_rows_bytes": (
        "the row scatter in increasing i (src/bindings/deruzo_base/array_helpers/byte_rows.cpp) runs on the calling "
        "thread: a repeated index keeps the later row",
        "the last index wins: a repeated index keeps the later item"),
    "select_fold_i64": (
        "the split into selected and rest (src/bindings/deruzo_base/hotpath_helpers/fold_ids.cpp) runs on the "
        "calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "select_mask_u8_i64": (
        "the split into selected and rest (src/bindings/deruzo_base/hotpath_helpers/index_mask.cpp) runs on the "
        "calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "shard_topk_merge_f32": (
        "the per-query merge of the shard lists (src/bindings/deruzo_base/array_helpers/shard_topk.cpp) runs on the "
        "calling thread",
        "a sort or ordered merge: ties and equal keys keep their order of the walk"),
    "split_table_i32": (
        "the marking loop of split_table_i32 (src/bindings/deruzo_base/hotpath_helpers/folds.cpp) runs on the "
        "calling thread",
        "greedy: each item takes what the items before it left"),
    "strat_alloc_i64": (
        "the round-robin dealing of strat_alloc_i64 (src/bindings/deruzo_base/hotpath_helpers/folds.cpp) runs on the "
        "calling thread",
        "greedy: each item takes what the items before it left"),
    "strat_fold_assign_i32": (
        "the checks and the class-block assignment (src/bindings/deruzo_base/hotpath_helpers/folds.cpp) run on the "
        "calling thread",
        "greedy: each item takes what the items before it left"),
    "strat_group_assign_i32": (
        "the greedy group-to-fold loop (src/bindings/deruzo_base/hotpath_helpers/folds.cpp) runs on the calling "
        "thread: each group goes by the folds' counts so far",
        "greedy: each item takes what the items before it left"),
    "truncnorm_draws": (
        "the draw loop (src/bindings/deruzo_base/normal_dist_helpers.cpp) runs on the calling thread: each draw "
        "steps the one generator",
        "one generator stream: each draw steps the generator the draws before it left"),
    "uniform_init_f32": (
        "the element fill (src/bindings/deruzo_base/hotpath_helpers/init.cpp) runs on the calling thread",
        "one generator stream: each draw steps the generator the draws before it left"),
    "unique_inverse": (
        "the sort and inverse coding of host_unique_inverse (src/core/label_encode.cpp) run on the calling thread",
        "a sort or ordered merge: ties and equal keys keep their order of the walk"),
    "weighted_draw_rows_i32": (
        "the cumulative sums and the draws (src/bindings/deruzo_base/hotpath_helpers/draws.cpp) run on the calling "
        "thread: each draw steps the one generator",
        "one generator stream: each draw steps the generator the draws before it left"),
    "weighted_pick_i32": (
        "the one-by-one picks (src/bindings/deruzo_base/hotpath_helpers/draws.cpp) run on the calling thread: each "
        "pick excludes the ones before it",
        "greedy: each item takes what the items before it left"),
}
# Loops over independent items on the span runner, which keeps them on the calling thread
# below the size each row names: entry -> (the loop and its file, that size); SPLITS holds
# the sizes at it and just below it.
SMALL = {
    "argmax_rows_f32": (
        "the row loop of argmax_rows (src/bindings/host_helpers/row_stats.cpp), split over rows by core::span_split: "
        "one task at the table's sizes",
        "131072 cells"),
    "argmax_rows_f64": (
        "the row loop of argmax_rows (src/bindings/host_helpers/row_stats.cpp), split over rows by core::span_split: "
        "one task at the table's sizes",
        "131072 cells"),
    "cast_elements": (
        "the cast loop in groups of eight (src/bindings/hotpath_helpers/casts.cpp), split over whole groups by "
        "core::span_split, the stop found over the tasks before any store; for a same-type pair other than float32, "
        "a memmove split over the elements and weighed by its bytes: one task at the table's sizes",
        "16384 elements of a conversion (float32 to float32 too); a same-type copy from 131072 bytes: 16384 elements "
        "of 8 bytes, 32768 of 4 bytes, 65536 of 2 bytes, 131072 of 1 byte"),
    "cast_f64_to_f32": (
        "the cast loop in groups of eight (src/bindings/hotpath_helpers/casts.cpp), split over whole groups by "
        "core::span_split, the stop found over the tasks before any store: one task at the table's sizes",
        "16384 elements"),
    "gather_f64": (
        "the code check and gather of gather_codes (src/bindings/hotpath_helpers/gathers.cpp), each split over the "
        "codes by core::span_split: one task at the table's sizes",
        "65536 elements"),
    "gather_i32": (
        "the code check and gather of gather_codes (src/bindings/hotpath_helpers/gathers.cpp), each split over the "
        "codes by core::span_split: one task at the table's sizes",
        "65536 elements"),
    "gather_i64": (
        "the code check and gather of gather_codes (src/bindings/hotpath_helpers/gathers.cpp), each split over the "
        "codes by core::span_split: one task at the table's sizes",
        "65536 elements"),
}
# Sizes of each SMALL entry at the size its row names and just below it (buffers apart, at four
# workers): the span runner splits the loop at the first and keeps it on the calling thread at
# the second. The span runner splits a loop from a weight of 131072 (core::kSpanSplitWeight).
SPLITS = {
    "argmax_rows_f32": ({'n_rows': 32768, 'n_cols': 4}, {'n_rows': 32767, 'n_cols': 4}),
    "argmax_rows_f64": ({'n_rows': 32768, 'n_cols': 4}, {'n_rows': 32767, 'n_cols': 4}),
    "cast_elements": ({'n': 16384}, {'n': 16383}),
    "cast_f64_to_f32": ({'n': 16384}, {'n': 16383}),
    "gather_f64": ({'n': 65536}, {'n': 65535}),
    "gather_i32": ({'n': 65536}, {'n': 65535}),
    "gather_i64": ({'n': 65536}, {'n': 65535}),
}
# Loops that never split, at any size: entry -> the loop and its file. A row moves to SMALL
# with the span runner's size once a measurement (bench/placement_check.py) says where
# splitting pays.
UNSPLIT = {
    "adam_hyper_f64": (
        "the per-step loop of the Adam constants (src/bindings/deruzo_base/hotpath_helpers/adam.cpp) runs on the "
        "calling thread"),
    "arange_i64": (
        "the fill out[i] = start + i (src/bindings/deruzo_base/hotpath_helpers/index_mask.cpp) runs on the calling "
        "thread"),
    "cast_colmajor_f64_to_f32": (
        "the column-by-row copy of transpose_entry (src/bindings/deruzo_base/convert.cpp) runs on the calling "
        "thread"),
    "dot_rows_f32": (
        "the ascending row sum of dot_rows_f32 (src/bindings/deruzo_base/hotpath_helpers/row_stats.cpp) runs on the "
        "calling thread"),
    "equal_elements": (
        "the element compare loop (src/bindings/deruzo_base/hotpath_helpers/equality.cpp) runs on the calling "
        "thread"),
    "gather_keep_neg_i32": (
        "the index check and gather (src/bindings/hotpath_helpers/gathers.cpp) run on the calling thread"),
    "gather_rows_bytes": (
        "the row copy of gather_rows_bytes (src/bindings/deruzo_base/array_helpers/byte_rows.cpp) runs on the "
        "calling thread"),
    "knn_classify_neighbors": (
        "the vote over the given neighbour lists (src/core/knn_host_predict.cpp) runs on the calling thread"),
    "knn_regress_neighbors": (
        "the average over the given neighbour lists (src/core/knn_host_predict.cpp) runs on the calling thread"),
    "leave_range_i64": (
        "the index fill of leave_range_i64 (src/bindings/deruzo_base/hotpath_helpers/fold_ids.cpp) runs on the "
        "calling thread"),
    "lr_decide": "the step loop of src/bindings/deruzo_base/lr_table_helpers.cpp runs on the calling thread",
    "lr_schedule_values": "the step loop of src/bindings/deruzo_base/lr_table_helpers.cpp runs on the calling thread",
    "msel_proba_column": "the column copy of host_proba_column (src/core/msel_host.cpp) runs on the calling thread",
    "msel_read": "the copy of the store block (src/bindings/deruzo_base/msel_host.cpp) runs on the calling thread",
    "msel_take_rows": "the row copy of host_take_rows (src/core/msel_host.cpp) runs on the calling thread",
    "ragged_rows_bytes": (
        "the row copy of ragged_rows_bytes (src/bindings/deruzo_base/array_helpers/byte_rows.cpp) runs on the "
        "calling thread"),
    "row_means_f64": (
        "the row loop of the exact row sums (src/bindings/deruzo_base/array_helpers/exact_sums.cpp) runs on the "
        "calling thread"),
    "row_stds_f64": (
        "the row loop of the exact row sums (src/bindings/deruzo_base/array_helpers/exact_sums.cpp) runs on the "
        "calling thread"),
    "scale_shift_ftz_f32": (
        "the element loop (src/bindings/deruzo_base/hotpath_helpers/elementwise.cpp) runs on the calling thread"),
    "strided_copy_bytes": (
        "the multi-index copy of _strided_copy (src/bindings/deruzo_base/array_helpers/byte_rows.cpp) runs on the "
        "calling thread"),
    "threshold_labels_i64": (
        "the element loop of threshold_labels_i64 (src/bindings/deruzo_base/hotpath_helpers/labels.cpp) runs on the "
        "calling thread"),
    "transpose_f32": (
        "the column-by-row copy of transpose_entry (src/bindings/deruzo_base/convert.cpp) runs on the calling "
        "thread"),
}


def _gather_places(item):
    """A typed gather's own placements of its output [4] and codes [2] (`item` bytes an
    element): the output one code in, a byte short of that, and half-way in, where each code a
    step reads after the first has been stored over; the codes one element and an odd byte
    into the output."""
    return {
        ((4,), (2,), "one element in"): item,
        ((4,), (2,), "a byte short of one element in"): item - 1,
        ((4,), (2,), "half-way"): lambda s: s["n"] // 2 * item,
        ((2,), (4,), "one element in"): item,
        ((2,), (4,), "an odd byte in"): item // 2 + 1,
    }


PLACES = {"gather_f64": _gather_places(8), "gather_i64": _gather_places(8), "gather_i32": _gather_places(4)}

# Sizes at which a copied caller buffer passes 2 MiB and the copy splits into block tasks: the
# apart call runs once at them, at four workers, and the row's loop must still stay on the
# calling thread.
LARGE = {"knn_classify_neighbors": {"n_index": 600000}, "knn_regress_neighbors": {"n_index": 600000}}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "cast_elements": {((2,), (0,), "start"): (
        "output [2] exactly over input [0]: row lanes of the footprint record CastFromFootprint "
        "(cast_from_footprint, src/bindings/hotpath_helpers/casts.hpp)")},
    "fsum_f64": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in fsum_f64_binding "
        "(src/bindings/deruzo_base/data.cpp)")},
    "gather_f64": {((4,), (2,), "start"): (
        "output [4] exactly over input [2]: element lanes of the footprint record GatherFootprint (gather_footprint, "
        "src/bindings/hotpath_helpers/gathers.hpp)")},
    "gather_i32": {((4,), (2,), "start"): (
        "output [4] exactly over input [2]: element lanes of the footprint record GatherFootprint (gather_footprint, "
        "src/bindings/hotpath_helpers/gathers.hpp)")},
    "gather_i64": {((4,), (2,), "start"): (
        "output [4] exactly over input [2]: element lanes of the footprint record GatherFootprint (gather_footprint, "
        "src/bindings/hotpath_helpers/gathers.hpp)")},
    "gather_keep_neg_i32": {((4,), (2,), "start"): (
        "output [4] exactly over input [2]: element lanes of the footprint record GatherFootprint (gather_footprint, "
        "src/bindings/hotpath_helpers/gathers.hpp)")},
    "kmeans_fit": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in kmeans_fit_binding "
        "(src/bindings/deruzo_base/kmeans.cpp)")},
    "kmeans_predict": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in predict_like "
        "(src/bindings/deruzo_base/kmeans.cpp)")},
    "kmeans_transform": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in predict_like "
        "(src/bindings/deruzo_base/kmeans.cpp)")},
    "knn_affinity_f32": {((0, 4), (0, 0), "start"): (
        "output [0][4] over input [0][0]: read first, call.reads_first() in knn_affinity_f32_binding "
        "(src/bindings/deruzo_base/convert.cpp)")},
    "knn_classify": {((3,), (0,), "start"): (
        "output [3] over input [0]: read first, call.reads_first() in classify_columns "
        "(src/bindings/deruzo_base/knn.cpp)")},
    "knn_classify_neighbors": {((3,), (0,), "start"): (
        "output [3] over input [0]: read first, call.reads_first() in classify_columns "
        "(src/bindings/deruzo_base/knn.cpp)")},
    "knn_regress": {((3,), (0,), "start"): (
        "output [3] over input [0]: read first, call.reads_first() in regress_columns "
        "(src/bindings/deruzo_base/knn.cpp)")},
    "knn_regress_neighbors": {((3,), (0,), "start"): (
        "output [3] over input [0]: read first, call.reads_first() in regress_columns "
        "(src/bindings/deruzo_base/knn.cpp)")},
    "knn_search": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in knn_search_binding "
        "(src/bindings/deruzo_base/knn.cpp)")},
    "mean_std_f32": {((3,), (0,), "start"): (
        "output [3] over input [0]: read first, call.reads_first() in mean_std_f32_binding "
        "(src/bindings/deruzo_base/data.cpp)")},
    "radius_neighbors_count": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in radius_neighbors_count_binding "
        "(src/bindings/deruzo_base/rbc.cpp)")},
    "radius_neighbors_fill": {((3,), (0,), "start"): (
        "output [3] over input [0]: read first, call.reads_first() in radius_neighbors_fill_binding "
        "(src/bindings/deruzo_base/rbc.cpp)")},
    "rbc_knn_search": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in rbc_knn_search_binding "
        "(src/bindings/deruzo_base/rbc.cpp)")},
    "row_stds_f64": {((4,), (3,), "start"): (
        "output [4] exactly over input [3]: element lanes of the footprint record RowStdsFootprint "
        "(row_stds_footprint, src/bindings/deruzo_base/array_helpers/exact_sums.hpp)")},
    "scale_shift_ftz_f32": {((5,), (0,), "start"): (
        "output [5] exactly over input [0]: element lanes of the footprint record ScaleShiftFootprint "
        "(scale_shift_footprint, src/bindings/deruzo_base/hotpath_helpers/elementwise.hpp)")},
    "threshold_labels_i64": {((7,), (0,), "start"): (
        "output [7] exactly over input [0]: element lanes of the footprint record ThresholdLabelsFootprint "
        "(threshold_labels_footprint, src/bindings/deruzo_base/hotpath_helpers/labels.hpp)")},
}
