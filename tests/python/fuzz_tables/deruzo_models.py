"""Argument descriptions of deruzo_models for the entry fuzzer."""
from fuzzlib import Addr, Code, Const, Entry, Float, Int, Seq, Size

MODULE = "deruzo_models"

F32 = "f32"
N, D, K, R, T = Size("n"), Size("d"), Size("k"), Size("r"), Size("t")
SHAPE = {"n": 24, "d": 5, "k": 2}
NDK = Seq((N, D, K))


def x():
    return Addr(F32, "n*d")


def out(count):
    return Addr(F32, count, out=True)


PROBES = ["estimators_host_numeric_mode", "py2dizu_linear_flags", "estimators_host_vendor",
          "estimators_host_column", "estimators_host_sabotage", "estimators_vendor", "estimators_numeric_mode",
          "lm_classical_stats", "linear_gram_solve_default", "estimators_py2dizu_cluster"]

PCA_FIT_ARGS = [x(), out("k*d"), out("d"), out("k"), out("k"), out("k"), NDK]
WHITEN = Seq((N, D, K, Int(10)))

ENTRIES = [Entry(name, []) for name in PROBES] + [
    Entry("pca_fit", PCA_FIT_ARGS, dict(SHAPE)),
    Entry("pca_fit_full", PCA_FIT_ARGS, dict(SHAPE)),
    Entry("tsvd_fit", [x(), out("k*d"), out("k"), NDK], dict(SHAPE)),
    Entry("tsvd_explained", [x(), Addr(F32, "k*d"), out("k"), out("k"), NDK], dict(SHAPE)),
    Entry("tsvd_fit_explained", [x(), out("k*d"), out("k"), out("k"), out("k"), NDK], dict(SHAPE)),
    Entry("ols_fit", [x(), Addr(F32, "n"), out("d"), Seq((N, D))], dict(SHAPE)),
    Entry("pca_rank_finish", [Addr(F32, "k", fill="uniform"), Addr(F32, "k", fill="uniform"), Seq((K, Int(-1))),
                              Float(0.9)], dict(SHAPE)),
    Entry("ridge_fit", [x(), Addr(F32, "n"), out("d"), Seq((N, D, Float(0.5)))], dict(SHAPE)),
    Entry("ols_predict", [x(), Addr(F32, "d"), out("n"), Seq((N, D, Float(0.25)))], dict(SHAPE)),
    Entry("tsvd_transform", [x(), Addr(F32, "k*d"), out("n*k"), NDK], dict(SHAPE)),
    Entry("pca_transform", [x(), Addr(F32, "d"), Addr(F32, "k*d"), out("n*k"), NDK], dict(SHAPE)),
    Entry("pca_whiten_transform", [x(), Addr(F32, "d"), Addr(F32, "k*d"), Addr(F32, "k", fill="uniform"),
                                   out("n*k"), WHITEN], dict(SHAPE)),
    Entry("pca_whiten_inverse_transform", [Addr(F32, "n*k"), Addr(F32, "k*d"), Addr(F32, "k", fill="uniform"),
                                           Addr(F32, "d"), out("n*d"), WHITEN], dict(SHAPE)),
    Entry("qn_fit", [x(), Addr(F32, "n", fill="index:2"), out("d+1"), out(2),
                     Seq((N, D, Code((2,)), Float(0.0), Float(1.0), Float(1e-4), Float(0.0), Int(20), Int(10), Int(5),
                          Code((1, 0)), Code((1, 0)), Code((0,)), Code((0, 3, 4))))], dict(SHAPE)),
    # n_classes below 3 takes the binary path: one score per row from d + 1 coefficients
    Entry("qn_decision_function", [x(), Addr(F32, "max(k, 1)*(d+1)"), out("n*max(k, 1)"),
                                   Seq((N, D, Code((1, 0)), K))],
          {"n": 24, "d": 5, "k": 3}),
    Entry("qn_predict_binary", [x(), Addr(F32, "d+1"), Addr("i64", "n", out=True), Seq((N, D, Code((1, 0))))],
          dict(SHAPE)),
    Entry("qn_sigmoid", [Addr(F32, "n"), Addr("f64", "2*n", out=True), Seq((N,))], dict(SHAPE)),
    Entry("qn_softmax", [Addr(F32, "n*k"), Addr("f64", "n*k", out=True), Seq((N, K))], {"n": 24, "d": 5, "k": 3}),
    Entry("labeled_reference_predict",
          [Seq((Addr(F32, "r*d"), Addr("i32", "r", fill="index:5"), Addr("i32", "r", fill="index:9"), x(),
                Addr("i32", "n", out=True), Addr("i32", "n", out=True))),
           Seq((R, N, D, Code((0, 1, 2)), Float(1.5), Code((1, 0))))], {"n": 24, "d": 5, "r": 11}),
    Entry("cd_predict", [x(), Addr(F32, "d"), out("n"), Seq((N, D, Float(0.5)))], dict(SHAPE)),
    Entry("kernel_ridge_predict",
          [Seq((Addr(F32, "r*d"), Addr(F32, "r*t"), x(), out("n*t"))),
           Seq((R, D, T, Code((2, 0, 1, 3, 5, 6, 7, 8, 4)), Int(3), Float(0.5), Float(1.0), Float(0.1), Int(0), N))],
          {"n": 24, "d": 5, "r": 11, "t": 2}),
    Entry("nystroem_transform",
          [Seq((Addr(F32, "k*d"), Int(0), Addr(F32, "k*k"), Int(0), Int(0), x(), out("n*k"))),
           Seq((K, D, Code((2, 0, 1, 3, 5, 6, 7, 8)), Int(3), Float(0.5), Float(1.0), Int(0), Int(0), N))],
          dict(SHAPE)),
    Entry("rbf_sampler_transform",
          [Seq((Addr(F32, "d*k"), Addr(F32, "k", fill="uniform"), x(), out("n*k"))),
           Seq((D, K, Float(0.5), Int(0), Float(1.0), Float(0.3), N))], dict(SHAPE)),
    Entry("py2dizu_rows", [Code((2, 3, 1, 5)), Addr(F32, "n*k"), Addr(F32, "2*n*k", out=True), Seq((N, K))],
          dict(SHAPE)),
    Entry("linear_gram_fit", [x(), Addr(F32, "n"), out("d"), out("d"), Addr("f64", 1, out=True),
                              Seq((N, D, Float(0.1), Code((1, 0))))], dict(SHAPE)),
    Entry("lm_col_sums", [x(), Addr("f64", "d", out=True), Seq((N, D))], dict(SHAPE)),
    Entry("lm_col_sums_pair", [x(), Addr(F32, "n"), Addr("f64", "d", out=True), Addr("f64", 1, out=True),
                               Seq((N, D))], dict(SHAPE)),
    Entry("lm_means_finish", [Addr("f64", "d"), Addr("f64", "d", out=True), out("d"), Seq((D, N, Code((0, 1)))),
                              Float(3.0)], dict(SHAPE)),
    Entry("lm_intercept", [Addr(F32, "d"), Addr(F32, "d"), Seq((D,)), Float(0.5)], dict(SHAPE)),
    Entry("lm_center", [x(), Addr(F32, "d"), out("n*d"), Seq((N, D))], dict(SHAPE)),
    Entry("lm_scale_rows", [x(), Addr(F32, "n"), out("n*d"), Seq((N, D))], dict(SHAPE)),
    Entry("kde_score_samples",
          [Addr(F32, "r*d"), x(), Addr(F32, "r", fill="uniform"), out("n"),
           Seq((R, N, D, Float(0.8), Code((1, 0)), Code((0, 1)))), Const("gaussian"), Const("euclidean")],
          {"n": 24, "d": 5, "r": 11}),
    Entry("dbscan_fit", [x(), Addr("i32", "n", out=True), Addr(F32, "n", fill="uniform", nullable=True),
                         Seq((N, D, Float(1.5), Int(3), Code((0,)), Int(0), Code((0, 1)), Code((0, 1, 2))))],
          dict(SHAPE)),
    Entry("dbscan_fit_core", [x(), Addr("i32", "n", out=True), Addr(F32, "n", fill="uniform", nullable=True),
                              Addr("u8", "n", out=True),
                              Seq((N, D, Float(1.5), Int(3), Code((0,)), Int(0), Code((0, 1)), Code((0, 1, 2))))],
          dict(SHAPE)),
    Entry("dbscan_core_arrays", [x(), Addr("i32", "n"), Addr("u8", "n", fill="index:2"), Seq((N, D))], dict(SHAPE)),
    Entry("standard_transform", [x(), Addr(F32, "d"), Addr(F32, "d", fill="ones"), out("n*d"),
                                 Seq((N, D, Code((0, 1)), Code((1, 0)), Code((1, 0))))], dict(SHAPE)),
    Entry("minmax_transform", [x(), Addr(F32, "d", fill="ones"), Addr(F32, "d"), out("n*d"),
                               Seq((N, D, Code((0, 1)), Code((0, 1)), Float(-1.0), Float(1.0)))], dict(SHAPE)),
    Entry("inverse_transform", [Addr(F32, "n*k"), Addr(F32, "k*d"), Addr(F32, "d"), out("n*d"),
                                Seq((N, D, K, Code((1, 0))))], dict(SHAPE)),
]
