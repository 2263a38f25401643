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

# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {
    "x_metrics_row_sum_range": (
        "the row loop of row_sum_range and its fsum (src/x_metrics/epilogue_helpers.cpp) run on the calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "x_metrics_row_sum_range_tasks": (
        "the row loop of row_sum_range_tasks, a running sum with its two-sum check "
        "(src/x_metrics/epilogue_helpers.cpp), runs on the calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "x_metrics_scatter_rows": (
        "the index check and the row copies of scatter_rows (src/x_metrics/epilogue_helpers.cpp), in index order, "
        "run on the calling thread",
        "the last index wins: a repeated index keeps the later item"),
    "x_metrics_class_sums": (
        "the row loop of class_sums (src/x_metrics/epilogue_helpers.cpp), adding in row order, runs on the calling "
        "thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "x_metrics_encode_small_i64": (
        "the range scan, the code table and the code loop of encode_small_i64 (src/x_metrics/epilogue_helpers.cpp) "
        "run on the calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "x_metrics_first_rows": (
        "the first-row scan of first_rows_i32 (src/x_metrics/epilogue_helpers.cpp) runs on the calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "x_metrics_ovo_pair": (
        "the row loop of ovo_pair (src/x_metrics/epilogue_helpers.cpp), packing the chosen rows in order, runs on "
        "the calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "x_metrics_centroids": (
        "the centroid loop of _cents and centroids_f32 (src/x_metrics/epilogue_helpers.cpp) runs on the calling "
        "thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "x_metrics_curve_roc": (
        "the keep scan and the point loop of roc_arrays (src/x_metrics/epilogue.cpp) run on the calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "x_metrics_curve_pr": (
        "the keep scan of _pr_keep and the point loop of pr_arrays (src/x_metrics/epilogue.cpp) run on the calling "
        "thread",
        "a prefix: each item's place or value depends on the items before it"),
    "x_metrics_curve_det": (
        "the keep scan, the two bisections and the point loop of det_arrays (src/x_metrics/epilogue.cpp) run on the "
        "calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "x_metrics_contingency_stats": (
        "the cell, sum and pair-count loops of contingency_stats (src/x_metrics/epilogue_contingency.cpp) run on the "
        "calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
}
# Loops over independent items left on the calling thread: entry -> (the loop and its
# file, the size below which a dispatch costs more than the loop).
SMALL = {}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "x_metrics_centroids": {((5,), (0,), "start"): (
        "output [5] over input [0]: read first, call.reads_first() in x_metrics_centroids_binding "
        "(src/bindings/deruzo_scoringplus/helpers.cpp)")},
    "x_metrics_row_sum_range": {((3,), (0,), "start"): (
        "output [3] over input [0]: read first, call.reads_first() in row_sum_common "
        "(src/bindings/deruzo_scoringplus/helpers.cpp)")},
    "x_metrics_row_sum_range_tasks": {
        ((3,), (0,), "start"): (
            "output [3] over input [0]: read first, call.reads_first() in row_sum_common "
            "(src/bindings/deruzo_scoringplus/helpers.cpp)")},
}
