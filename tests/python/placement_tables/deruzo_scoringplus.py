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
