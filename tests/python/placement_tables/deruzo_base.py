MODULE = "deruzo_base"
# Sizes at which the entries' loops split into tasks at 3 workers (queries, rows and
# blocks go to tasks from two on; k-means sums once rows x 2d pass 2 x 131072; the row
# argmax once rows x columns pass 32768), long enough that the odd placement lies 1021
# elements in.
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
