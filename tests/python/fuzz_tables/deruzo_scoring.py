"""Argument descriptions of deruzo_scoring for the entry fuzzer."""
from fuzzlib import Addr, Code, Const, Entry, Float, Int, Seq, Size

MODULE = "deruzo_scoring"

# The class count sizes working memory (per-class counts); the label range of the clustering
# scores sizes a histogram of upper - lower + 1 bins or a table of its square, so the range
# stays as given.
N, K, D, E = Size("n"), Size("k", cap=4096, try_huge=True), Size("d"), Size("e")
RANGE = (Const(0), Const(3))
SIZES = {"n": 64, "k": 4, "d": 3, "e": 2}
RING_ROWS = ",".join(str(v) for i in range(24) for v in (i, (i + 1) % 24))
RING_COLS = ",".join(str(v) for i in range(24) for v in ((i + 1) % 24, i))


def labels(expr="k"):
    return Addr("i32", "n", fill=f"labels:{expr}")


def pair(name, params):
    return Entry(name, [labels(), labels(), Seq(params)], dict(SIZES))


ENTRIES = [Entry(name, []) for name in (
    "metrics_host_numeric_mode", "metrics_host_vendor", "metrics_host_column", "metrics_host_sabotage",
    "metrics_vendor", "metrics_numeric_mode", "umap_numeric_mode")] + [
    pair("accuracy_score", (N,)),
    pair("adjusted_rand_score", (N,)),
    Entry("entropy", [labels(), Seq((N, *RANGE))], dict(SIZES)),
    pair("mutual_info_score", (N, *RANGE)),
    pair("fowlkes_mallows_score", (N, *RANGE)),
    Entry("accuracy_score_weighted", [labels(), labels(), Addr("f32", "n", fill="uniform"), Seq((N,))], dict(SIZES)),
    Entry("r2_score_weighted", [Addr("f32", "n"), Addr("f32", "n"), Addr("f32", "n", fill="uniform"), Seq((N,))],
          dict(SIZES)),
    pair("homogeneity_score", (N, *RANGE)),
    pair("completeness_score", (N, *RANGE)),
    pair("v_measure_score", (N, *RANGE, Float(1.0))),
    Entry("r2_score", [Addr("f32", "n"), Addr("f32", "n"), Seq((N,))], dict(SIZES)),
    Entry("silhouette", [Addr("f32", "n*d"), labels(), Addr("f32", "n", out=True), Seq((N, D, K, Int(16)))],
          dict(SIZES)),
    pair("rand_score", (N,)),
    Entry("mean_squared_error", [Addr("f32", "n"), Addr("f32", "n"), Seq((N,))], dict(SIZES)),
    Entry("mean_absolute_error", [Addr("f32", "n"), Addr("f32", "n"), Seq((N,))], dict(SIZES)),
    Entry("root_mean_squared_error", [Addr("f32", "n"), Addr("f32", "n"), Seq((N,))], dict(SIZES)),
    Entry("roc_auc_score", [labels("2"), Addr("f32", "n"), Addr("f32", 1, out=True), Seq((N,))], dict(SIZES)),
    Entry("precision_recall_curve", [labels("2"), Addr("f32", "n"), Addr("f32", "n+1", out=True),
                                     Addr("f32", "n+1", out=True), Addr("f32", "n", out=True), Seq((N,))],
          dict(SIZES)),
    Entry("log_loss", [labels(), Addr("f32", "n*k", fill="uniform"), Addr("f32", 1, out=True),
                       Seq((N, K, Code((1, 0))))], dict(SIZES)),
    Entry("confusion_matrix", [labels(), labels(), Addr("i64", "k*k", out=True), Seq((N, K, Code((0, 1, 2, 3))))],
          dict(SIZES), note="codes 1-3 write k*k float32, fewer bytes than code 0"),
    Entry("precision_recall_fscore", [labels(), labels(), Addr("f32", "3*k+3", out=True),
                                      Seq((N, K, Code((0, 1, 2, 3, 4)), Int(1), Code((0, 1)), K))], dict(SIZES)),
    Entry("kl_divergence", [Addr("f32", "n", fill="uniform"), Addr("f32", "n", fill="uniform"), Seq((N,))],
          dict(SIZES)),
    Entry("trustworthiness", [Addr("f32", "n*d"), Addr("f32", "n*e"), Seq((N, D, E, Int(5), Int(8)))], dict(SIZES)),
    # Clustering: n_init restarts of up to 300 Lloyd iterations each, so n_init is capped.
    Entry("spectral_fit_predict_dataset",
          [Addr("f32", "n*d"), Addr("i32", "n", out=True), Addr("f32", "n*c", out=True),
           Seq((Size("n", cap=512), D, Size("q", cap=512), Size("c"), Int(2, cap=8), Int(6, cap=64), Float(1e-5),
                Int(0)))],
          {"n": 40, "d": 3, "q": 2, "c": 3}, limits={"n": 2**31 - 1}),
    Entry("spectral_fit_predict_graph",
          [Addr("i32", "m", fill="values:" + RING_ROWS), Addr("i32", "m", fill="values:" + RING_COLS),
           Addr("f32", "m", fill="ones"), Addr("i32", "n", out=True), Addr("f32", "n*c", out=True),
           Seq((Size("n", cap=512), Size("m"), Size("q", cap=512), Size("c"), Int(2, cap=8), Int(6, cap=64),
                Float(1e-5), Int(0)))],
          {"n": 24, "m": 48, "q": 2, "c": 3}, limits={"n": 2**31 - 1, "m": 2**31 - 1}),
    Entry("spectral_fit_predict_dataset_state",
          [Seq((Addr("f32", "n*d"), Addr("i32", "n", out=True), Addr("f32", "n*c", out=True),
                Addr("f32", "c", out=True), Addr("f32", "n*c", out=True), Addr("f32", "n", out=True),
                Addr("f32", "q*c", out=True))),
           Seq((Size("n", cap=512), D, Size("q", cap=512), Size("c"), Int(2, cap=8), Int(6, cap=64), Float(1e-5),
                Int(0)))],
          {"n": 40, "d": 3, "q": 2, "c": 3}, limits={"n": 2**31 - 1}),
    Entry("spectral_fit_predict_graph_state",
          [Seq((Addr("i32", "m", fill="values:" + RING_ROWS), Addr("i32", "m", fill="values:" + RING_COLS),
                Addr("f32", "m", fill="ones"), Addr("i32", "n", out=True), Addr("f32", "n*c", out=True),
                Addr("f32", "c", out=True), Addr("f32", "n*c", out=True), Addr("f32", "n", out=True),
                Addr("f32", "q*c", out=True))),
           Seq((Size("n", cap=512), Size("m"), Size("q", cap=512), Size("c"), Int(2, cap=8), Int(6, cap=64),
                Float(1e-5), Int(0)))],
          {"n": 24, "m": 48, "q": 2, "c": 3}, limits={"n": 2**31 - 1, "m": 2**31 - 1}),
    # X holds r rows of d features (affinity 0) or of t affinities (affinity 1); the slot
    # columns are int32 training-row ids.
    Entry("spectral_predict",
          [Seq((Addr("f32", "r*t+r*d", fill="uniform"), Addr("f32", "t*d"), Addr("f32", "c", fill="ones"),
                Addr("f32", "t*c"), Addr("f32", "t", fill="ones"), Addr("f32", "q*c"), Addr("i32", "r", out=True),
                Addr("f32", "r*c", out=True))),
           Seq((Size("t", cap=4096), Size("r"), D, Size("c"), Size("q"), Int(5, cap=64), Code((0, 1))))],
          {"t": 30, "r": 12, "d": 3, "c": 3, "q": 2}, limits={"t": 2**31 - 1}, exact_counts=False),
    # The embedding keeps ncv <= n Lanczos vectors of n floats, and the k-NN graph n · n_neighbors
    # entries: both scale with the node count. Node ids are int32.
    Entry("spectral_embedding_dataset",
          [Addr("f32", "n*d"), Addr("f32", "n*c", out=True),
           Seq((Size("n", cap=512), D, Int(3), Size("c"), Int(6, cap=64), Code((1, 0)), Code((0, 1)), Int(0),
                Float(1e-5)))],
          {"n": 40, "d": 3, "c": 3}, limits={"n": 2**31 - 1}),
    # A ring of 24 nodes with both directions of every edge: a valid graph the fuzzer resizes.
    Entry("spectral_embedding_graph",
          [Addr("i32", "m", fill="values:" + RING_ROWS), Addr("i32", "m", fill="values:" + RING_COLS),
           Addr("f32", "m", fill="ones"), Addr("f32", "n*c", out=True),
           Seq((Size("n", cap=512), Size("m"), Int(3), Size("c"), Code((1, 0)), Code((0, 1)), Int(0),
                Float(1e-5)))],
          {"n": 24, "m": 48, "c": 3}, limits={"n": 2**31 - 1, "m": 2**31 - 1}),
    # UMAP: the sample and query counts, the neighbours, the epochs and the negative samples
    # all scale the work, so each is capped; n_components is refused past 32.
    Entry("umap_fit_transform",
          [Addr("f32", "n*d"), Addr("f32", "n*c", out=True),
           Seq((Size("n", cap=256), D, Int(5, cap=64), Size("c"), Int(10, cap=50), Float(0.1), Float(1.0),
                Float(1.0), Float(1.0), Int(0), Float(1.0), Float(1.0), Int(5, cap=16)))],
          {"n": 40, "d": 3, "c": 2}),
    Entry("umap_transform",
          [Seq((Addr("f32", "n*d"), Addr("f32", "n*c"), Addr("f32", "m*d"), Addr("f32", "m*c", out=True))),
           Seq((Size("n", cap=256), Size("m", cap=256), D, Int(5, cap=64), Size("c"), Int(6, cap=50), Float(0.1),
                Float(1.0), Float(1.0), Float(1.0), Int(0), Float(1.0), Float(1.0), Int(5, cap=16),
                Code((-1, 0, 1, 2, 3, 7, 9)), Float(2.0), Float(0.0), Float(0.0)))],
          {"n": 30, "m": 7, "d": 3, "c": 2}),
    Entry("umap_fit_transform_ex",
          [Seq((Addr("f32", "n*d"), Addr("f32", "n*c", out=True), Addr("f32", "n*c", nullable=True),
                Addr("f32", "n*t", fill="index:3", nullable=True))),
           Seq((Size("n", cap=256), D, Int(5, cap=64), Size("c"), Int(10, cap=50), Float(0.1), Float(1.0),
                Float(1.0), Float(1.0), Int(0), Float(1.0), Float(1.0), Int(5, cap=16),
                Code((-1, 0, 1, 2, 3, 7, 9)), Float(2.0), Float(0.0), Float(0.0), Code((1, 0, 2)), Size("t"),
                Int(0, cap=64), Float(0.5)))],
          {"n": 40, "d": 3, "c": 2, "t": 1}),
]
