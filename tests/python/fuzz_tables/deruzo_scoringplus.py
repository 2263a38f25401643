"""Argument descriptions of deruzo_scoringplus' entries for the entry fuzzer."""
from fuzzlib import Addr, Bool, Const, Entry, Float, Int, Seq, Size

MODULE = "deruzo_scoringplus"
EXCEPTIONS = ("Exception",)

# Records over an arena of 512 words: a stable argsort of 2 problems of 8 keys
# (ranks at 16), their percentiles (q at 32, results at 33, cumulative weights at 40), a
# grouping of 8 codes at 56 (bucket starts at 64, permutation at 70) and a permutation of
# 16 at 80. Then the score
# records: folds of those 16 items (fold ids at 96, rows at 112, counts at 208), their
# stratified assignment and widening, an apportionment, an indicator table, counts, the
# domain and probability-row checks, class scores, kappa stages, masked block sums, means,
# centroids, centroid distances, Davies-Bouldin and Matthews. Repeated when n grows.
_PROGRAM = ("values:4,2,0,8,2,16,0,0,0,0,0,0,0,0,0,0,5,2,0,8,2,16,-1,32,1,33,40,0,0,0,0,0,0,1,56,8,3,64,70,0,0,0,"
            "0,0,0,0,0,0,10,1,16,80,5,0,0,0,0,0,0,0,0,0,0,0,36,1,16,3,96,80,112,208,0,0,0,0,0,0,0,0,45,16,96,80,"
            "212,-1,216,3,228,0,0,0,0,0,0,0,41,16,80,244,0,0,0,0,0,0,0,0,0,0,0,0,81,16,16,96,-1,10,276,-1,292,0,"
            "0,5,0,0,0,0,52,48,96,300,16,3,1,0,0,0,0,0,0,0,0,0,56,3,208,3,348,0,0,0,0,0,0,0,0,0,0,0,57,16,0,16,1,"
            "351,0,0,0,0,0,0,0,0,0,0,58,8,0,8,2,0,352,352,0,0,0,0,0,0,0,0,55,1,208,208,208,3,0,2,3,0,360,2,386,0,"
            "0,0,59,3,4,300,3,0,0,2,390,394,0,0,0,0,0,0,59,3,4,300,3,0,1,2,390,394,0,0,0,0,0,0,59,3,4,300,3,0,2,"
            "2,390,394,0,0,0,0,0,0,59,3,4,300,3,0,3,2,390,394,0,0,0,0,0,0,59,1,7,96,0,16,424,3,0,0,0,0,0,0,0,0,"
            "60,4,0,4,0,-1,2,430,438,3,0,0,0,0,0,0,62,6,0,208,0,3,2,442,448,0,0,0,0,0,0,0,62,9,3,448,3,2,460,0,0,"
            "0,0,0,0,0,0,0,62,1,4,208,0,460,3,478,0,0,0,0,0,0,0,0,59,1,1,208,208,208,3,0,480,0,0,0,0,0,0,0")

_PROBES = ["x_metrics_host_numeric_mode", "x_metrics_host_vendor", "x_metrics_host_column", "x_metrics_host_sabotage",
           "x_metrics_numeric_mode", "x_metrics_vendor", "x_metrics_py2dizu_core", "x_metrics_idn_fam2"]
# Row, class, NDCG and cluster epilogues: codes are in range at baseline; offsets into the
# arenas are fixed and the arenas sized so that they stay inside for any sizes.
_ROWS = [Addr("f32", "r*c"), Size("r"), Size("c"), Addr("f64", 2, out=True)]
_CLUSTER = {"k": 3, "d": 2}
_HELPERS = [
    Entry("x_metrics_row_sum_range", _ROWS, {"r": 3, "c": 4}),
    Entry("x_metrics_row_sum_range_tasks", _ROWS, {"r": 3, "c": 4}),
    Entry("x_metrics_scatter_rows", [Addr("u8", "n*b"), Addr("u8", "m*b", out=True), Addr("i64", "n", fill="index:m"),
                                     Size("n"), Size("m"), Size("b")], {"n": 3, "m": 5, "b": 8}),
    Entry("x_metrics_class_sums", [Addr("i32", "n", fill="labels:k"), Addr("f32", "n", nullable=True), Size("n"),
                                   Size("k"), Addr("f64", "k", out=True)], {"n": 10, "k": 3}),
    Entry("x_metrics_encode_small_i64", [Addr("i64", "n", fill="index:5"), Size("n"), Addr("i64", "m", out=True),
                                         Size("m"), Addr("i32", "n", out=True)], {"n": 8, "m": 6}),
    Entry("x_metrics_first_rows", [Addr("i32", "n", fill="labels:k"), Size("n"), Size("k"), Addr("i64", "k", out=True)],
          {"n": 10, "k": 3}),
    Entry("x_metrics_ovo_pair", [Addr("i32", "n", fill="labels:k"), Addr("u32", "n*k"),
                                 Seq((Size("n"), Size("k"), Int(0), Int(2))),
                                 Seq((Addr("u32", "q", out=True), Addr("u32", "q", out=True), Addr("i32", "q", out=True),
                                      Addr("i32", "q", out=True), Size("q")))], {"n": 10, "k": 3, "q": 10}),
    Entry("x_metrics_ndcg_mean", [Addr("f32", "n+4", fill="uniform"), Const(0), Const(4), Size("n"),
                                  Addr("f32", "n", fill="uniform", nullable=True)], {"n": 4}),
    Entry("x_metrics_centroids", [Addr("f32", "k*d"), Const(0), Addr("i64", "k", fill="values:2,3,4"), Size("k"),
                                  Size("d"), Addr("f32", "k*d", out=True)], _CLUSTER),
    # The sums at 0 and the d totals at 8: the arena reaches the end of the later one.
    Entry("x_metrics_ch_extra", [Addr("f32", "max(k*d, 8+d)"), Const(0), Const(8), Addr("i64", "k", fill="values:2,3,4"),
                                 Size("k"), Size("d"), Int(9)], _CLUSTER),
    Entry("x_metrics_db_score", [Addr("f32", "k*d"), Const(0), Addr("i64", "k", fill="values:2,3,4"), Size("k"),
                                 Size("d"), Addr("f64", "k", fill="uniform")], _CLUSTER),
]

# Contingency epilogues: marginals of 10 samples, a 2 x 2 table's boundaries (code base 3),
# a 2 x 3 count table.
_MARGINS = [Addr("i64", "R", fill="values:3,5,2"), Size("R"), Addr("i64", "C", fill="values:4,6"), Size("C"), Int(10)]
_CONTINGENCY = [
    Entry("x_metrics_expected_mi", _MARGINS, {"R": 3, "C": 2}),
    Entry("x_metrics_expected_mi_tasks", _MARGINS, {"R": 3, "C": 2}),
    Entry("x_metrics_contingency_stats",
          [Addr("i32", "R*K+1", fill="values:0,1,3,3,4,6,7,9,10"), Seq((Size("R"), Size("C"), Size("K"))), Float(0.5),
           Seq((Addr("i64", "R*C", out=True), Addr("f64", "R*C", out=True, nullable=True), Addr("i64", "R", out=True),
                Addr("i64", "C", out=True), Addr("i64", 4, out=True), Addr("f64", 2, out=True)))],
          {"R": 2, "C": 2, "K": 3}),
    Entry("x_metrics_mi_contingency", [Addr("i64", "R*C", fill="values:3,1,0,2,5,1"), Size("R"), Size("C")],
          {"R": 2, "C": 3}),
]

# Curve epilogues over an arena of n + 12 words: cumulative fps at 0, tps at 6, thresholds at
# 12 (the ROC keep selector -1 thins collinear points); three float64 outputs of n + 1.
_CURVE_ARENA = Addr("f32", "n+12", fill="values:0,1,1,2,3,3,0,0,1,1,2,3,6,5,4,3,2,1")
_CURVE_OUT = Seq((Addr("f64", "n+1", out=True), Addr("f64", "n+1", out=True), Addr("f64", "n+1", out=True)))
_CURVES = [
    Entry("x_metrics_curve_roc", [_CURVE_ARENA, Seq((Const(0), Const(6), Const(12), Const(-1))), Size("n"), Bool(True),
                                  _CURVE_OUT], {"n": 6}),
    Entry("x_metrics_curve_pr", [_CURVE_ARENA, Seq((Const(0), Const(6), Const(12))), Size("n"), Bool(True), _CURVE_OUT],
          {"n": 6}),
    Entry("x_metrics_curve_det", [_CURVE_ARENA, Seq((Const(0), Const(6), Const(12))), Size("n"), Bool(True),
                                  _CURVE_OUT], {"n": 6}),
    Entry("x_metrics_auc_xy", [Addr("f64", "n", fill="values:0,1,2,3,4"), Addr("f64", "n"), Size("n")], {"n": 5}),
]

ENTRIES = [Entry(name, []) for name in _PROBES] + _HELPERS + _CURVES + _CONTINGENCY + [
    # The arena's words are fuzzed: codes, sorted indices and bucket starts read back from it.
    Entry("x_metrics_run",
          [Addr("f32", "L", fill="index:8"), Size("L"), Addr("i32", "16*n", fill=_PROGRAM), Size("n")],
          {"L": 512, "n": 23}),
    # The program words themselves are fuzzed: random records of small words (ops 0 to 11,
    # so unknown and unbuilt ops too), one output descriptor covering the arena.
    Entry("x_metrics_run_out",
          [Addr("f32", "L", fill="index:8"), Size("L"), Addr("i32", "16*n", fill="index:12"), Size("n"),
           Addr("i32", "4*m", fill="values:0,64,1,0"), Size("m")],
          {"L": 64, "n": 3, "m": 1}, ok=False),
]
