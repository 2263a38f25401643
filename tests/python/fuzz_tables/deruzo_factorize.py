"""Argument descriptions of deruzo_factorize's entries for the entry fuzzer."""
import numpy as np

from fuzzlib import Addr, Built, Code, Entry, Float, Int, Seq, Size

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


def _kept_columns(mod, sizes):
    """The column count n of x_decomp_tsqr_q, made by keeping a factorization of an m × n matrix
    (x_decomp_tsqr_r with keep) just before the call, which the call then applies (k >= 1) or
    releases (k = 0). Shapes that tsqr_r refuses keep nothing: the call refuses as without it."""
    m, n = sizes["m"], sizes["n"]
    if 1 <= n <= 512 and m >= n:
        a = np.random.default_rng(7).standard_normal((m, n)).astype(np.float32)
        rhs, r = np.zeros(1, np.float32), np.zeros(n * n, np.float32)
        mod.x_decomp_tsqr_r(a.ctypes.data, rhs.ctypes.data, r.ctypes.data, [m, n, 0, 1])
    return n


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
    # Baseline k = 0 releases the factorization that n's value kept; a mutated k applies it when the
    # buffers are made for the mutated sizes, and refuses with the store's text when its shape differs.
    Entry("x_decomp_tsqr_q", [Addr("f32", "n*k"), Addr("f32", "m*k", out=True),
                              Seq((Size("m", cap=8192), Built(_kept_columns), Size("k", cap=512)))],
          {"m": 40, "n": 7, "k": 0}, limits={"m*k": I31, "m": I31, "n": I31, "k": I31}),
    Entry("x_decomp_ols_tsqr_r", [Addr("f32", "m*d"), Addr("f32", "m"), Addr("f32", "(d+1)*(d+1)", out=True),
                                  Addr("f32", "d", out=True), Addr("f64", 1, out=True),
                                  Seq((Size("m", cap=8192), Size("d", cap=511)))],
          {"m": 40, "d": 5}, limits={"m*(d+1)": I31, "m": I31, "d": I31}),
    Entry("x_decomp_lanczos", [Addr("f32", "n*n"), Addr("f32", "(kmax+1)*n", out=True, fill="ones"),
                               Addr("f32", "2*kmax", out=True),
                               Seq((Size("n", cap=512), Size("k0"), Size("k1"), Size("kmax", cap=512)))],
          {"n": 6, "k0": 0, "k1": 3, "kmax": 4}, limits={"(kmax+1)*n": I31, "n": I31, "kmax": I31}),
    Entry("x_decomp_cd_rows", [Addr("f32", "n*k", out=True, fill="uniform"), Addr("f32", "k*k"), Addr("f32", "n*k"),
                               Addr("i32", "k", fill="index:k"), Addr("f32", "n", out=True),
                               Seq((Size("n"), Size("k", cap=512)))],
          {"n": 6, "k": 4}, limits={"n": I31, "k": I31}),
    Entry("x_decomp_lasso_rows", [Addr("f32", "k*k"), Addr("f32", "n*k"), Addr("f32", "n*k", out=True),
                                  Addr("f32", "n", out=True),
                                  Seq((Size("n", cap=4096), Size("k", cap=512), Int(20, cap=200), Code((0, 1)))),
                                  Seq((Float(0.1), Float(1e-4)))],
          {"n": 6, "k": 4}, limits={"n": I31, "k": I31}),
    Entry("x_decomp_omp_rows", [Addr("f32", "k*k"), Addr("f32", "n*k"), Addr("f32", "n*k", out=True),
                                Addr("f32", "n", out=True), Seq((Size("n", cap=4096), Size("k", cap=64), Int(3)))],
          {"n": 6, "k": 4}, limits={"n": I31, "k": I31}),
    Entry("x_decomp_lars_rows", [Addr("f32", "k*k"), Addr("f32", "n*k"), Addr("f32", "n*k", out=True),
                                 Addr("f32", "n", out=True),
                                 Seq((Size("n", cap=4096), Size("k", cap=64), Int(1), Int(3)))],
          {"n": 6, "k": 4}, limits={"n*k*(k+7)": I31, "n": I31, "k": I31}),
    Entry("x_decomp_barycenter_rows", [Addr("f32", "rows*d"), Addr("f32", "ref*d"), Addr("f32", "rows*k", fill="index:ref"),
                                       Addr("f32", "rows*k", out=True), Addr("f32", "rows", out=True),
                                       Seq((Size("rows", cap=4096), Size("ref"), Size("d", cap=512), Size("k", cap=64))),
                                       Float(1e-3)],
          {"rows": 5, "ref": 9, "d": 3, "k": 4}, limits={"rows": I31, "ref": I31, "d": I31, "k": I31}),
    Entry("x_decomp_als_rows", [Addr("f32", "rows*cols"), Addr("f32", "cols*k"), Addr("f32", "k*k"),
                                Addr("f32", "rows*k", out=True), Addr("f32", "rows", out=True),
                                Seq((Size("rows", cap=4096), Size("cols"), Size("k", cap=64))), Float(0.1)],
          {"rows": 5, "cols": 7, "k": 3}, limits={"rows": I31, "cols": I31, "k": I31}),
    Entry("x_decomp_als_cg_rows", [Addr("f32", "rows*cols"), Addr("f32", "cols*k"), Addr("f32", "k*k"),
                                   Addr("f32", "rows*k", out=True), Addr("f32", "rows", out=True),
                                   Seq((Size("rows", cap=4096), Size("cols"), Size("k", cap=512), Int(5, cap=200))),
                                   Float(0.1)],
          {"rows": 5, "cols": 7, "k": 3}, limits={"rows": I31, "cols": I31, "k": I31}),
    Entry("x_decomp_nmf_solve", [Addr("f32", "n*m", fill="uniform"), Addr("f32", "n*k", out=True, fill="uniform"),
                                 Addr("f32", "k*m", out=True, fill="uniform"),
                                 Seq((Size("n", cap=4096), Size("m", cap=4096), Size("k", cap=64), Code((1, 0)),
                                      Code((1, 0)), Int(12, cap=100), Code((0, 1)), Int(3))),
                                 Seq((Code((2, 1, 0)), Float(1e-4), Float(0.0), Float(0.0), Float(0.1), Float(0.0)))],
          {"n": 6, "m": 5, "k": 3}, limits={"n*m": I31, "n*k": I31, "k*m": I31, "n": I31, "m": I31, "k": I31}),
    Entry("x_decomp_nmf_nndsvd", [Addr("f32", "n*r"), Addr("f32", "r", fill="uniform"), Addr("f32", "r*m"),
                                  Addr("f32", "n*k", out=True), Addr("f32", "k*m", out=True),
                                  Seq((Size("n"), Size("m"), Size("r", cap=4096), Size("k", cap=4096)))],
          {"n": 6, "m": 5, "r": 4, "k": 3}, limits={"n*r": I31, "m*r": I31, "n*k": I31, "n": I31, "m": I31, "r": I31, "k": I31}),
    # The cost and loss histories hold one float64 per iteration: `it` sizes them and is not
    # capped, so counts whose history cannot exist are tried (and must be refused).
    Entry("x_decomp_dict_learning", [Addr("f32", "n*f"), Addr("f32", "n*k", out=True), Addr("f32", "k*f", out=True),
                                     Addr("f64", "max(it, 1)", out=True),
                                     Seq((Size("n", cap=4096), Size("f", cap=4096), Size("k", cap=64),
                                          Code((0, 1, 2, 3, 4)), Size("it"), Int(50, cap=200), Code((0, 1)),
                                          Code((0, 1)), Int(3), Int(-1), Int(5))),
                                     Seq((Float(0.1), Float(1e-4)))],
          {"n": 8, "f": 5, "k": 3, "it": 3}, limits={"n*f": I31, "n*k": I31, "k*f": I31, "n": I31, "f": I31, "k": I31},
          exact_counts=False),
    Entry("x_decomp_dict_minibatch", [Addr("f32", "n*f"), Addr("f32", "k*f", out=True),
                                      Seq((Size("n", cap=4096), Size("f", cap=4096), Size("k", cap=64),
                                           Code((4, 0, 1, 2, 3)), Int(0), Int(50, cap=200), Code((0, 1)), Code((0, 1)),
                                           Int(3), Int(0), Int(5), Int(3, cap=4096), Int(6, cap=50))),
                                      Seq((Float(0.1), Float(1e-4)))],
          {"n": 8, "f": 5, "k": 3}, limits={"n*f": I31, "k*f": I31, "n": I31, "f": I31, "k": I31}),
    Entry("x_decomp_als_fit", [Addr("f32", "m*n"), Addr("f32", "m*k", out=True), Addr("f32", "n*k", out=True),
                               Addr("f64", "max(it, 1)", out=True),
                               Seq((Size("m", cap=4096), Size("n", cap=4096), Size("k", cap=64), Size("it"),
                                    Code((0, 1)), Int(3, cap=50), Code((1, 0)))),
                               Seq((Float(0.1),))],
          {"m": 6, "n": 5, "k": 3, "it": 2}, limits={"m*n": I31, "m*k": I31, "n*k": I31, "m": I31, "n": I31, "k": I31},
          exact_counts=False),
]


def _joined(name):
    """ENTRIES of a table part kept in its own file (a name starting with _ is no table)."""
    import importlib.util
    import os
    found = importlib.util.spec_from_file_location(name, os.path.join(os.path.dirname(__file__), name + ".py"))
    part = importlib.util.module_from_spec(found)
    found.loader.exec_module(part)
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

# Latent-factor estimators.
ENTRIES += [
    Entry("x_decomp_fa_em_main", [Addr("f32", "n*p", fill="normal"), Addr("f32", "p", fill="ones", out=True),
                                  Addr("f32", "K*p", out=True), Addr("f64", "it", out=True),
                                  Seq((Size("s"), Size("p", cap=256), Size("K"), Size("it"), Size("n", cap=4096))),
                                  Seq((Float(1e-3), Float(0.0)))],
          {"s": 20, "p": 5, "K": 2, "it": 4, "n": 20}, limits={"n*p": I31, "s": I31, "p": I31, "K": I31, "n": I31}),
    Entry("x_decomp_dsum_f32", [Addr("f32", "n"), Size("n")], {"n": 30}),
    Entry("x_decomp_ortho_rotation", [Addr("f32", "p*k", fill="normal"), Addr("f32", "p*k", out=True),
                                      Seq((Size("p", cap=4096), Size("k", cap=256), Code((1, 0)), Int(20, cap=64))),
                                      Seq((Float(1e-6),))],
          {"p": 9, "k": 3}, limits={"p*k": I31, "p": I31, "k": I31}),
    Entry("x_decomp_ica_solve", [Addr("f32", "r*n"), Addr("f32", "k*k", out=True),
                                 Seq((Size("k", cap=64), Size("r", cap=64), Size("n", cap=4096), Code((0, 1)),
                                      Code((0, 1, 2)), Int(5, cap=32))),
                                 Seq((Float(1.0), Float(1e-4)))],
          {"k": 3, "r": 3, "n": 50}, limits={"r*n": I31, "k*k": I31, "k": I31, "r": I31, "n": I31}),
    Entry("x_decomp_pls_fit", [Addr("f32", "n*p"), Addr("f32", "n*q"),
                               Seq((Addr("f32", "p*m", out=True), Addr("f32", "q*m", out=True),
                                    Addr("f32", "n*m", out=True), Addr("f32", "n*m", out=True),
                                    Addr("f32", "p*m", out=True), Addr("f32", "q*m", out=True))),
                               Addr("i32", "m", out=True),
                               Seq((Size("n", cap=4096), Size("p", cap=256), Size("q", cap=256), Size("m", cap=16),
                                    Int(20, cap=64), Code((0, 1)), Code((1, 0)), Code((0, 1)), Code((0, 1)))),
                               Seq((Float(1e-6),))],
          {"n": 30, "p": 5, "q": 3, "m": 2},
          limits={"n*p": I31, "n*q": I31, "n": I31, "p": I31, "q": I31, "m": I31}),
]

# Latent Dirichlet allocation.
_LDA_MODEL = [Addr("f32", "d*v", fill="uniform"), Addr("f32", "k*v", fill="ones", out=True),
              Addr("f32", "k*v", fill="uniform", out=True)]
ENTRIES += [
    Entry("x_decomp_lda_fit", _LDA_MODEL + [
        Seq((Size("d", cap=512), Size("v", cap=512), Size("k", cap=64), Int(2, cap=8), Code((0, 1)), Int(3, cap=512),
             Int(4, cap=64), Int(5), Int(9), Int(0), Code((1, 0, 2)))),
        Seq((Float(0.25), Float(0.1), Float(10.0), Float(0.7), Float(1e-3), Float(8.0), Float(0.0)))],
          {"d": 8, "v": 11, "k": 3}, limits={"d*v": I31, "k*v": I31, "d": I31, "v": I31, "k": I31}),
    Entry("x_decomp_lda_online", _LDA_MODEL + [
        Seq((Size("d", cap=512), Size("v", cap=512), Size("k", cap=64), Int(3, cap=512), Int(4, cap=64), Int(5),
             Int(9), Int(0))),
        Seq((Float(0.25), Float(0.1), Float(10.0), Float(0.7), Float(1e-3), Float(8.0)))],
          {"d": 8, "v": 11, "k": 3}, limits={"d*v": I31, "k*v": I31, "d": I31, "v": I31, "k": I31}),
]

# Minimum covariance determinant; the baseline takes the subset path (n > 500).
ENTRIES += [
    Entry("x_decomp_mcd", [Addr("f32", "n*d"), Addr("f32", "d", out=True), Addr("f32", "d*d", out=True),
                           Addr("i32", "n", out=True), Addr("f32", "n", out=True),
                           Seq((Size("n", cap=4096), Size("d", cap=64), Int(400), Int(3), Int(2), Int(250), Int(150),
                                Int(2, cap=8), Int(500), Int(300), Int(2, cap=16)))],
          {"n": 520, "d": 3}, limits={"n*d": I31, "n": I31, "d": I31}),
]
