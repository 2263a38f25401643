MODULE = "deruzo_base"
# Sizes at which the searches and k-means split into tasks at 3 and 4 workers (queries,
# rows and blocks go to tasks from two on; k-means sums once rows x 2d pass 2 x 131072),
# long enough that the odd placement lies 1021 elements in. The other entries here are
# SERIAL (below): their sizes only put the odd placement 1021 elements in.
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

# Entries whose every loop runs on the calling thread at any size: none reaches
# core::host_parallelize (the only way onto the worker pool), so no size splits them.
_HP = "src/bindings/deruzo_base/hotpath_helpers/"
_AH = "src/bindings/deruzo_base/array_helpers/"
_LR = "the step loop of src/bindings/deruzo_base/lr_table_helpers.cpp runs on the calling thread"
_MSEL = "(src/core/msel_host.cpp) runs on the calling thread"
SERIAL = {
    "adam_hyper_f64": f"the per-step loop of the Adam constants ({_HP}adam.cpp) runs on the calling thread",
    "arange_i64": f"the fill out[i] = start + i ({_HP}index_mask.cpp) runs on the calling thread",
    "argmax_rows_f32": "the row loop of argmax_rows (src/bindings/host_helpers/row_stats.cpp) runs on the calling thread",
    "argmax_rows_f64": "the row loop of argmax_rows (src/bindings/host_helpers/row_stats.cpp) runs on the calling thread",
    "bincount_i64": f"the value check and the count into the bins ({_HP}labels.cpp) run on the calling thread",
    "cast_colmajor_f64_to_f32": "the column-by-row copy of transpose_entry (src/bindings/deruzo_base/convert.cpp)"
                                " runs on the calling thread",
    "cast_elements": "the cast loop in groups of eight (src/bindings/hotpath_helpers/casts.cpp) runs on the calling"
                     " thread: the first group that does not fit ends it",
    "cast_f64_to_f32": "the cast loop in groups of eight (src/bindings/hotpath_helpers/casts.cpp) runs on the calling"
                       " thread",
    "class_ratio_f64": f"the loop over the class counts ({_AH}row_stats.cpp) runs on the calling thread",
    "compact_notnan_f32": f"the compaction ({_HP}elementwise.cpp) runs on the calling thread: each kept value's"
                          " place depends on those before it",
    "dot_rows_f32": f"the ascending row sum of dot_rows_f32 ({_HP}row_stats.cpp) runs on the calling thread",
    "draw_rows_without_replacement_i32": f"the partial Fisher-Yates shuffle ({_HP}draws.cpp) runs on the calling"
                                         " thread: each draw steps the one generator",
    "encode_labels_f32": f"the sorted class insertion and the coding loop ({_HP}labels.cpp) run on the calling thread",
    "encode_labels_f64": f"the sorted class insertion and the coding loop ({_HP}labels.cpp) run on the calling thread",
    "encode_labels_i32": f"the sorted class insertion and the coding loop ({_HP}labels.cpp) run on the calling thread",
    "encode_labels_i64": f"the sorted class insertion and the coding loop ({_HP}labels.cpp) run on the calling thread",
    "encode_labels_u32": f"the sorted class insertion and the coding loop ({_HP}labels.cpp) run on the calling thread",
    "encode_labels_u8": f"the sorted class insertion and the coding loop ({_HP}labels.cpp) run on the calling thread",
    "epoch_order_i32": "the Fisher-Yates shuffle of fill_epoch_order (src/sequence/schedule.cpp) runs on the calling"
                       " thread: each swap steps the one generator",
    "equal_elements": f"the element compare loop ({_HP}equality.cpp) runs on the calling thread",
    "first_seen_i32": f"the first-seen renumbering ({_HP}labels.cpp) runs on the calling thread: a code's number"
                      " depends on the codes before it",
    "fold_ids": f"the plain and stratified fold loops ({_HP}fold_ids.cpp) run on the calling thread",
    "fsum_f64": f"the correctly rounded sum ({_AH}exact_sums.cpp) runs on the calling thread",
    "gather_f64": "the code check and gather of gather_codes (src/bindings/hotpath_helpers/gathers.cpp) run on the"
                  " calling thread",
    "gather_i32": "the code check and gather of gather_codes (src/bindings/hotpath_helpers/gathers.cpp) run on the"
                  " calling thread",
    "gather_i64": "the code check and gather of gather_codes (src/bindings/hotpath_helpers/gathers.cpp) run on the"
                  " calling thread",
    "gather_keep_neg_i32": "the index check and gather (src/bindings/hotpath_helpers/gathers.cpp) run on the calling"
                           " thread",
    "gather_rows_bytes": f"the row copy of gather_rows_bytes ({_AH}byte_rows.cpp) runs on the calling thread",
    "group_fold_assign_i32": f"the group-to-fold loop ({_HP}folds.cpp) runs on the calling thread: with no"
                             " permutation each group goes to the fold lightest so far",
    "ic_running_min_f32": f"the element loop of the running minimum ({_HP}running_min.cpp) runs on the calling thread",
    "ic_running_min_f64": f"the element loop of the running minimum ({_HP}running_min.cpp) runs on the calling thread",
    "knn_classify_neighbors": "the vote over the given neighbour lists (src/core/knn_host_predict.cpp) runs on the"
                              " calling thread",
    "knn_regress_neighbors": "the average over the given neighbour lists (src/core/knn_host_predict.cpp) runs on the"
                             " calling thread",
    "leave_range_i64": f"the index fill of leave_range_i64 ({_HP}fold_ids.cpp) runs on the calling thread",
    "lr_decide": _LR,
    "lr_onecycle_exact_block": _LR,
    "lr_onecycle_fill": _LR,
    "lr_pow_values": _LR,
    "lr_schedule_exact_block": _LR,
    "lr_schedule_values": _LR,
    "mask_from_indices_u8": f"the mask fill and distinct count ({_HP}index_mask.cpp) run on the calling thread",
    "mean_std_f32": f"the ascending sums of mean_std_f32 ({_HP}row_stats.cpp) run on the calling thread",
    "msel_group_fold_perm_i32": f"the fold dealing of host_group_fold_perm_i32 {_MSEL}",
    "msel_proba_column": f"the column copy of host_proba_column {_MSEL}",
    "msel_read": "the copy of the store block (src/bindings/deruzo_base/msel_host.cpp) runs on the calling thread",
    "msel_rebase_offsets_i32": f"the offset loop of host_rebase_offsets_i32 {_MSEL}: each part starts where the"
                               " last ended",
    "msel_split_table_i32": f"the marking loop of host_split_table_i32 {_MSEL}",
    "msel_take_rows": f"the row copy of host_take_rows {_MSEL}",
    "nonzero_f32_fill": "the row-major scan of nonzero_fill (src/core/dense_coo.cpp) runs on the calling thread: each"
                        " entry's slot depends on those before it",
    "nonzero_f64_fill": "the row-major scan of nonzero_fill (src/core/dense_coo.cpp) runs on the calling thread: each"
                        " entry's slot depends on those before it",
    "normal_init_f32": f"the Box-Muller fill ({_HP}init.cpp) runs on the calling thread",
    "ocsvm_alpha_init_f32": f"the greedy budget loop ({_HP}init.cpp) runs on the calling thread: each value takes"
                            " what the ones before it left",
    "ragged_rows_bytes": f"the row copy of ragged_rows_bytes ({_AH}byte_rows.cpp) runs on the calling thread",
    "row_means_f64": f"the row loop of the exact row sums ({_AH}exact_sums.cpp) runs on the calling thread",
    "row_stds_f64": f"the row loop of the exact row sums ({_AH}exact_sums.cpp) runs on the calling thread",
    "scale_shift_ftz_f32": f"the element loop ({_HP}elementwise.cpp) runs on the calling thread",
    "scatter_rows_bytes": f"the row scatter in increasing i ({_AH}byte_rows.cpp) runs on the calling thread: a"
                          " repeated index keeps the later row",
    "select_fold_i64": f"the split into selected and rest ({_HP}fold_ids.cpp) runs on the calling thread",
    "select_mask_u8_i64": f"the split into selected and rest ({_HP}index_mask.cpp) runs on the calling thread",
    "shard_topk_merge_f32": f"the per-query merge of the shard lists ({_AH}shard_topk.cpp) runs on the calling thread",
    "split_table_i32": f"the marking loop of split_table_i32 ({_HP}folds.cpp) runs on the calling thread",
    "strat_alloc_i64": f"the round-robin dealing of strat_alloc_i64 ({_HP}folds.cpp) runs on the calling thread",
    "strat_fold_assign_i32": f"the checks and the class-block assignment ({_HP}folds.cpp) run on the calling thread",
    "strat_group_assign_i32": f"the greedy group-to-fold loop ({_HP}folds.cpp) runs on the calling thread: each group"
                              " goes by the folds' counts so far",
    "strided_copy_bytes": f"the multi-index copy of _strided_copy ({_AH}byte_rows.cpp) runs on the calling thread",
    "threshold_labels_i64": f"the element loop of threshold_labels_i64 ({_HP}labels.cpp) runs on the calling thread",
    "transpose_f32": "the column-by-row copy of transpose_entry (src/bindings/deruzo_base/convert.cpp) runs on the"
                     " calling thread",
    "truncnorm_draws": "the draw loop (src/bindings/deruzo_base/normal_dist_helpers.cpp) runs on the calling thread:"
                       " each draw steps the one generator",
    "uniform_init_f32": f"the element fill ({_HP}init.cpp) runs on the calling thread",
    "unique_inverse": "the sort and inverse coding of host_unique_inverse (src/core/label_encode.cpp) run on the"
                      " calling thread",
    "weighted_draw_rows_i32": f"the cumulative sums and the draws ({_HP}draws.cpp) run on the calling thread: each"
                              " draw steps the one generator",
    "weighted_pick_i32": f"the one-by-one picks ({_HP}draws.cpp) run on the calling thread: each pick excludes the"
                         " ones before it",
}
