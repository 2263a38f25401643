"""Argument descriptions of deruzo_factorize's entries for the entry fuzzer."""
from fuzzlib import Addr, Code, Entry, Float, Int, Seq, Size

MODULE = "deruzo_factorize"
EXCEPTIONS = ("Exception",)

I31 = 2**31 - 1
PROBES = ["x_decomp_host_numeric_mode", "x_decomp_host_vendor", "x_decomp_host_column",
          "x_decomp_host_sabotage", "x_decomp_idn_flags", "x_decomp_py2dizu",
          "x_decomp_numeric_mode", "x_decomp_vendor"]


def _sum(name, out_count):
    return Entry(name, [Addr("f32", "rows*cols"), Addr("f32", out_count, out=True),
                        Seq((Size("rows"), Size("cols")))],
                 {"rows": 7, "cols": 5}, limits={"rows": I31, "cols": I31})


ENTRIES = [Entry(p, []) for p in PROBES] + [
    Entry("x_decomp_gemm", [Addr("f32", "m*k"), Addr("f32", "k*n"), Addr("f32", "m*n", out=True),
                            Seq((Size("m"), Size("k"), Size("n"), Code((0, 1)), Code((0, 1))))],
          {"m": 5, "k": 6, "n": 7}, limits={"m*n": I31, "m*k": I31, "k*n": I31, "m": I31, "k": I31, "n": I31}),
    Entry("x_decomp_ew", [Addr("f32", "n"), Addr("f32", "max(n, w, 1)"), Addr("f32", "max(n, w, 1)"),
                          Addr("f32", "n", out=True),
                          Seq((Code(tuple(range(-1, 43))), Size("n"), Size("w"), Int(0), Code((0, 1, 2, 3)), Int(0),
                               Code((0, 1, 2, 3)))), Float(0.5)],
          {"n": 40, "w": 8}, limits={"n": I31, "w": I31}, exact_counts=False),
    _sum("x_decomp_colsum", "cols"),
    _sum("x_decomp_rowsum", "rows"),
    Entry("x_decomp_sqdist", [Addr("f32", "m*d"), Addr("f32", "n*d"), Addr("f32", "m*n", out=True),
                              Seq((Size("m"), Size("n"), Size("d"), Code((0, 1, 2, 3, 4, 5)), Float(3.0)))],
          {"m": 5, "n": 17, "d": 3}, limits={"m*n": I31, "m": I31, "n": I31, "d": I31}),
    Entry("x_decomp_rand", [Addr("f32", "n", out=True), Seq((Size("n"), Int(7), Int(3), Code((0, 1, 2))))],
          {"n": 40}, limits={"n": I31}),
    Entry("x_decomp_rand_gamma", [Addr("f32", "n", out=True), Seq((Size("n"), Int(7), Int(3))), Float(2.5)],
          {"n": 40}, limits={"n": I31}),
    Entry("x_decomp_lda_rows", [Addr("f32", "docs*V", fill="uniform"), Addr("f32", "K*V", fill="uniform"),
                                Addr("f32", "docs*K", fill="ones", out=True), Addr("f32", "docs*K", fill="ones", out=True),
                                Addr("f32", "docs", out=True),
                                Seq((Size("docs"), Size("K", cap=4096), Size("V", cap=4096), Int(4, cap=64))),
                                Seq((Float(0.1), Float(1e-3)))],
          {"docs": 3, "K": 4, "V": 7}, limits={"docs": I31, "K": I31, "V": I31}),
    Entry("x_decomp_lu", [Addr("f32", "n*n", out=True), Addr("i32", "n", out=True), Addr("f32", 1, out=True),
                          Seq((Size("n", cap=512),))], {"n": 6}, limits={"n": I31}),
    Entry("x_decomp_lu_solve", [Addr("f32", "n*n"), Addr("i32", "n", fill="index:n"), Addr("f32", "n*r", out=True),
                                Seq((Size("n", cap=512), Size("r", cap=512), Code((0, 1))))],
          {"n": 6, "r": 3}, limits={"n": 2**24 - 1, "r": I31}),
    Entry("x_decomp_trisolve", [Addr("f32", "n*n"), Addr("f32", "n", fill="index:n"), Addr("f32", "n*r"),
                                Addr("f32", "n*r", out=True), Seq((Size("n", cap=512), Size("r", cap=512), Code((0, 1))))],
          {"n": 6, "r": 3}, limits={"n": 2**24 - 1, "r": I31}),
    Entry("x_decomp_lu_aux", [Addr("f32", "n*n", out=True), Addr("i32", "n", fill="index:n"),
                              Addr("f32", "n", out=True), Addr("f32", "n", out=True), Addr("f32", "n", out=True),
                              Addr("f32", 4, out=True), Seq((Size("n", cap=4096), Code((0, 1))))],
          {"n": 6}, limits={"n": 2**24 - 1}),
    Entry("x_decomp_lu_gesv", [Addr("f32", "n*n"), Addr("f32", "n*r", out=True), Addr("f32", 1, out=True),
                               Seq((Size("n", cap=512), Size("r", cap=512)))],
          {"n": 6, "r": 3}, limits={"n": 2**24 - 1, "r": I31}),
    Entry("x_decomp_chol", [Addr("f32", "n*n", out=True), Addr("f32", 1, out=True), Seq((Size("n", cap=512),))],
          {"n": 5}, limits={"n": I31}),
    Entry("x_decomp_r_signs", [Addr("f32", "n*n", out=True), Addr("f32", "n*n", out=True), Seq((Size("n"),))],
          {"n": 5}, limits={"n": I31}),
    Entry("x_decomp_rank_above", [Addr("f32", "n"), Seq((Size("n"),)), Float(1e-3)], {"n": 5},
          limits={"n": I31}),
    Entry("x_decomp_knn_select", [Addr("f32", "rows*cols"), Addr("f32", "rows*k", out=True),
                                  Addr("f32", "rows*k", out=True), Seq((Size("rows"), Size("cols"), Size("k"), Code((0, 1))))],
          {"rows": 4, "cols": 6, "k": 3}, limits={"cols": 2**24 - 1, "rows": I31, "k": I31}),
    # The index lists of gather, scatter and iso_order are trusted: the entries have no
    # length of the table they index.
    Entry("x_decomp_gather", [Addr("f32", 8), Addr("i32", "n", fill="values:0,7,3"), Size("n"),
                              Addr("f32", "n", out=True)], {"n": 5}),
    Entry("x_decomp_scatter", [Addr("f32", 8, out=True), Addr("i32", "n", fill="values:0,7,3"), Size("n"),
                               Addr("f32", "n")], {"n": 5}),
    Entry("x_decomp_triu_nonzero", [Addr("f32", "n*n"), Size("n"), Addr("i32", "n*(n-1)//2+1", out=True),
                                    Addr("i32", "n*(n-1)//2+1", out=True)], {"n": 6},
          limits={"n": 46340}, exact_counts=False),
    Entry("x_decomp_argsort_f32", [Addr("f32", "n"), Size("n"), Addr("i32", "n", out=True)], {"n": 9}),
    Entry("x_decomp_iso_order", [Addr("f32", 6, fill="values:1,1,2,0,0,3"), Addr("f32", 6),
                                 Addr("i32", "n", fill="values:0,1,2,3,4,5"), Size("n"), Addr("i32", "n", out=True)],
          {"n": 6}),
    Entry("x_decomp_move", [Addr("f32", "sl"), Addr("f32", "al", fill="values:2,0,1"), Addr("f32", "dl", out=True),
                            Seq((Code((0, 1, 2, 3, 4)), Size("n"), Int(3), Int(0), Int(0), Int(1), Int(0),
                                 Size("sl"), Size("dl"), Size("al")))],
          {"n": 6, "sl": 12, "dl": 6, "al": 3}, limits={"n": I31, "sl": I31, "dl": I31, "al": I31}),
    Entry("x_decomp_reduce", [Addr("f32", "n"), Addr("f32", 1, out=True), Seq((Size("n"), Code((0, 1, 2))))],
          {"n": 7}, limits={"n": I31}),
    Entry("x_decomp_order_small", [Addr("f32", "n"), Addr("f32", "n", out=True), Seq((Size("n"),))],
          {"n": 7}, limits={"n": 65536}),
    Entry("x_decomp_order_f", [Addr("f32", "n"), Size("n"), Addr("f32", "n", out=True)], {"n": 9},
          limits={"n": 2**24 - 1}),
    Entry("x_decomp_select_smallest", [Addr("f32", "n"), Seq((Size("n"), Size("k"))), Addr("f32", "k", out=True),
                                       Addr("i32", "n", out=True)], {"n": 9, "k": 4},
          limits={"n": 2**24 - 1, "k": I31}),
    Entry("x_decomp_argmin_all", [Addr("f32", "n"), Size("n"), Addr("f32", "n", out=True)], {"n": 9}),
    Entry("x_decomp_sign_labels", [Addr("f32", "n"), Size("n"), Addr("i32", "n", out=True)], {"n": 9}),
    Entry("x_decomp_accuracy", [Addr("f64", "n"), Addr("i32", "n"), Addr("f64", "n", nullable=True), Size("n")],
          {"n": 9}),
    Entry("x_decomp_topn_desc", [Addr("f32", "n"), Seq((Size("n"), Size("k"))), Addr("f32", "n", nullable=True,
                                                                                 fill="zeros"),
                                 Addr("i32", "k", out=True)], {"n": 9, "k": 4}, limits={"n": I31, "k": I31}),
    Entry("x_decomp_absmax_sign", [Addr("f32", "rows*cols"), Addr("f32", "max(rows, cols)", out=True),
                                   Seq((Size("rows"), Size("cols"), Code((0, 1))))],
          {"rows": 4, "cols": 6}, limits={"rows": I31, "cols": I31}, exact_counts=False),
    Entry("x_decomp_eigh", [Addr("f32", "n*n"), Addr("f32", "n", out=True), Addr("f32", "n*n", out=True),
                            Seq((Size("n", cap=64), Code((1, 0, 2))))], {"n": 5}, limits={"n": 46340}),
    Entry("x_decomp_eigh_batch", [Addr("f32", "b*n*n", fill="ones"), Addr("f32", "b*n", out=True), Addr("f32", "b*n*n", out=True),
                                  Seq((Size("b", cap=64), Size("n", cap=32)))],
          {"b": 3, "n": 4}, limits={"b*n*n": I31, "b": I31, "n": I31}),
    Entry("x_decomp_svd", [Addr("f32", "m*n"), Addr("f32", "n", out=True), Addr("f32", "n*n", out=True),
                           Seq((Size("m", cap=4096), Size("n", cap=64)))], {"m": 9, "n": 4},
          limits={"m": I31, "n": 46340}),
    Entry("x_decomp_qr_r", [Addr("f32", "m*n"), Addr("f32", "n*n", out=True),
                            Seq((Size("m", cap=4096), Size("n", cap=64)))], {"m": 9, "n": 4},
          limits={"m": I31, "n": 46340}),
    Entry("x_decomp_geqrf", [Addr("f32", "m*n", out=True), Addr("f32", "min(m, n)", out=True),
                             Seq((Size("m", cap=4096), Size("n", cap=512)))], {"m": 7, "n": 4},
          limits={"m": I31, "n": I31}),
    Entry("x_decomp_orgqr", [Addr("f32", "m*n"), Addr("f32", "min(m, n)"), Addr("f32", "m*qc", out=True),
                             Seq((Size("m", cap=4096), Size("n", cap=512), Size("kk"), Size("qc")))],
          {"m": 7, "n": 4, "kk": 4, "qc": 3}, limits={"m": I31, "n": I31, "kk": I31, "qc": I31}),
    Entry("x_decomp_orth", [Addr("f32", "m*n", out=True), Seq((Size("m", cap=4096), Size("n", cap=512)))],
          {"m": 9, "n": 4}, limits={"m": I31, "n": I31}),
    Entry("x_decomp_orth_diag", [Addr("f32", "m*n", out=True), Addr("f32", "n", out=True),
                                 Seq((Size("m", cap=4096), Size("n", cap=512)))],
          {"m": 9, "n": 4}, limits={"m": I31, "n": I31}),
    Entry("x_decomp_tsqr_r", [Addr("f32", "m*d"), Addr("f32", "m*r"), Addr("f32", "(d+r)*(d+r)", out=True),
                              Seq((Size("m", cap=8192), Size("d", cap=512), Size("r", cap=512), Code((1, 0))))],
          {"m": 40, "d": 5, "r": 2}, limits={"m*(d+r)": I31, "m": I31, "d": I31, "r": I31}),
    # Baseline k = 0 releases the kept factorization; a mutated k refuses with the store's text.
    Entry("x_decomp_tsqr_q", [Addr("f32", "n*k"), Addr("f32", "m*k", out=True),
                              Seq((Size("m", cap=8192), Size("n", cap=512), Size("k", cap=512)))],
          {"m": 40, "n": 7, "k": 0}, limits={"m*k": I31, "m": I31, "n": I31, "k": I31}),
    Entry("x_decomp_ols_tsqr_r", [Addr("f32", "m*d"), Addr("f32", "m"), Addr("f32", "(d+1)*(d+1)", out=True),
                                  Addr("f32", "d", out=True), Addr("f64", 1, out=True),
                                  Seq((Size("m", cap=8192), Size("d", cap=511)))],
          {"m": 40, "d": 5}, limits={"m*(d+1)": I31, "m": I31, "d": I31}),
    Entry("x_decomp_lanczos", [Addr("f32", "n*n"), Addr("f32", "(kmax+1)*n", out=True, fill="ones"),
                               Addr("f32", "2*kmax", out=True),
                               Seq((Size("n", cap=512), Size("k0"), Size("k1"), Size("kmax", cap=512)))],
          {"n": 6, "k0": 0, "k1": 3, "kmax": 4}, limits={"(kmax+1)*n": I31, "n": I31, "kmax": I31}),
]


def _joined(name):
    """ENTRIES of a table part kept in its own file (a name starting with _ is no table)."""
    import importlib.util
    import os
    spec = importlib.util.spec_from_file_location(name, os.path.join(os.path.dirname(__file__), name + ".py"))
    part = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(part)
    return part.ENTRIES


ENTRIES += _joined("_factorize_manifold")
# Distribution and rank helpers.
ENTRIES += [
    Entry("x_decomp_chi2_cdf", [Float(3.0), Float(2.5)]),
    Entry("x_decomp_chi2_quantile", [Float(3.0), Float(0.25)]),
    Entry("x_decomp_lda_bound", [Addr("f32", "d*f"), Addr("f32", "d*k"), Addr("f32", "k*f"), Addr("f32", "d*f", out=True),
                                 Seq((Size("d"), Size("k"), Size("f"))), Seq((Float(2.0**-126),))],
          {"d": 5, "k": 3, "f": 7}, limits={"d*f": I31}),
    Entry("x_decomp_dsum_sq", [Addr("f32", "n"), Size("n")], {"n": 300}),
    Entry("x_decomp_pca_mle_rank", [Addr("f64", "n", fill="uniform"), Seq((Size("n", cap=64), Size("s")))],
          {"n": 9, "s": 50}, limits={"n": I31, "s": I31}),
]
