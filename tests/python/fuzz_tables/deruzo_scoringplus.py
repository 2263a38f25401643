"""Argument descriptions of deruzo_scoringplus' entries for the entry fuzzer."""
from fuzzlib import Addr, Entry, Size

MODULE = "deruzo_scoringplus"
EXCEPTIONS = ("Exception",)

# Four records over an arena of 128 words: a stable argsort of 2 problems of 8 keys
# (ranks at 16), their percentiles (q at 32, results at 33, cumulative weights at 40), a
# grouping of 8 codes at 56 (bucket starts at 64, permutation at 70) and a permutation of
# 16 at 80. Repeated when n grows.
_PROGRAM = ("values:4,2,0,8,2,16,0,0,0,0,0,0,0,0,0,0,5,2,0,8,2,16,-1,32,1,33,40,0,0,0,0,0,"
            "0,1,56,8,3,64,70,0,0,0,0,0,0,0,0,0,10,1,16,80,5,0,0,0,0,0,0,0,0,0,0,0")

_PROBES = ["x_metrics_host_numeric_mode", "x_metrics_host_vendor", "x_metrics_host_column", "x_metrics_host_sabotage",
           "x_metrics_numeric_mode", "x_metrics_vendor", "x_metrics_py2dizu_core", "x_metrics_idn_fam2"]
# Epilogues that later families finish: every call declines.
_LATER = ["x_metrics_curve_roc", "x_metrics_expected_mi", "x_metrics_row_sum_range", "x_metrics_scatter_rows",
          "x_metrics_encode_small_i64", "x_metrics_first_rows", "x_metrics_ovo_pair", "x_metrics_expected_mi_tasks",
          "x_metrics_row_sum_range_tasks", "x_metrics_curve_pr", "x_metrics_curve_det", "x_metrics_ndcg_mean",
          "x_metrics_class_sums", "x_metrics_auc_xy", "x_metrics_mi_contingency", "x_metrics_contingency_stats",
          "x_metrics_centroids", "x_metrics_ch_extra", "x_metrics_db_score"]

ENTRIES = [Entry(name, []) for name in _PROBES] + [Entry(name, [], ok=False) for name in _LATER] + [
    # The arena's words are fuzzed: codes, sorted indices and bucket starts read back from it.
    Entry("x_metrics_run",
          [Addr("f32", "L", fill="index:8"), Size("L"), Addr("i32", "16*n", fill=_PROGRAM), Size("n")],
          {"L": 128, "n": 4}),
    # The program words themselves are fuzzed: random records of small words (ops 0 to 11,
    # so unknown and unbuilt ops too), one output descriptor covering the arena.
    Entry("x_metrics_run_out",
          [Addr("f32", "L", fill="index:8"), Size("L"), Addr("i32", "16*n", fill="index:12"), Size("n"),
           Addr("i32", "4*m", fill="values:0,64,1,0"), Size("m")],
          {"L": 64, "n": 3, "m": 1}, ok=False),
]
