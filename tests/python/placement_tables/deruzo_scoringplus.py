MODULE = "deruzo_scoringplus"
# The epilogue helpers run on the calling thread: lists long enough that the odd placement
# lies 1021 elements in.
SIZES = {
    "x_metrics_scatter_rows": {"n": 2100, "m": 2500, "b": 8},
    "x_metrics_encode_small_i64": {"n": 2100, "m": 6},
    "x_metrics_class_sums": {"n": 2100, "k": 3},
    "x_metrics_first_rows": {"n": 2100, "k": 3},
    "x_metrics_ovo_pair": {"n": 2100, "k": 3, "q": 2100},
}
SKIP = {}

# Entries that run on the calling thread at any size: the epilogue helpers, curves and
# contingency statistics are plain loops; none of their files calls the parallel-for.
_H = "src/x_metrics/epilogue_helpers.cpp"
_E = "src/x_metrics/epilogue.cpp"
SERIAL = {
    "x_metrics_row_sum_range": f"the row loop of row_sum_range and its fsum ({_H}) run on the calling thread",
    "x_metrics_row_sum_range_tasks": f"the row loop of row_sum_range_tasks, a running sum with its two-sum check"
                                     f" ({_H}), runs on the calling thread",
    "x_metrics_scatter_rows": f"the index check and the row copies of scatter_rows ({_H}), in index order,"
                              " run on the calling thread",
    "x_metrics_class_sums": f"the row loop of class_sums ({_H}), adding in row order, runs on the calling thread",
    "x_metrics_encode_small_i64": f"the range scan, the code table and the code loop of encode_small_i64 ({_H})"
                                  " run on the calling thread",
    "x_metrics_first_rows": f"the first-row scan of first_rows_i32 ({_H}) runs on the calling thread",
    "x_metrics_ovo_pair": f"the row loop of ovo_pair ({_H}), packing the chosen rows in order, runs on the"
                          " calling thread",
    "x_metrics_centroids": f"the centroid loop of _cents and centroids_f32 ({_H}) runs on the calling thread",
    "x_metrics_curve_roc": f"the keep scan and the point loop of roc_arrays ({_E}) run on the calling thread",
    "x_metrics_curve_pr": f"the keep scan of _pr_keep and the point loop of pr_arrays ({_E}) run on the calling"
                          " thread",
    "x_metrics_curve_det": f"the keep scan, the two bisections and the point loop of det_arrays ({_E}) run on the"
                           " calling thread",
    "x_metrics_contingency_stats": "the cell, sum and pair-count loops of contingency_stats"
                                   " (src/x_metrics/epilogue_contingency.cpp) run on the calling thread",
}
