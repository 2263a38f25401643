"""Argument descriptions of deruzo_proximity's entries for the entry fuzzer.

Every compute entry takes three sequences (addrs, sizes, floats). Neighbour lists of the
graph and outlier steps and the imputation cell lists are trusted contents: they use
never-mutated fills that stay valid for any sizes."""
from fuzzlib import Addr, Code, Const, Entry, Float, Int, Seq, Size

MODULE = "deruzo_proximity"
EXCEPTIONS = ("Exception",)

I31 = 2**31 - 1
PROBES = ["x_neighbors_host_numeric_mode", "x_neighbors_host_vendor", "x_neighbors_host_column",
          "x_neighbors_host_sabotage", "x_neighbors_classical_graph_normalization", "x_neighbors_numeric_mode",
          "x_neighbors_py2dizu_off", "x_neighbors_vendor", "x_neighbors_lp_fast_resident",
          "x_neighbors_purity_flags", "x_neighbors_kpca_resident"]
KINDS = Code((2, 0, 1, 3, 4, 5, 6, 7, 9))


def f32(count, **kw):
    return Addr("f32", count, **kw)


def out(count, dtype="f32"):
    return Addr(dtype, count, out=True)


def pair(name):
    return Entry(name, [Seq((f32("n*d"), f32("m*d"), out("n*m"))), Seq((Size("n"), Size("m"), Size("d"))), Const(None)],
                 {"n": 5, "m": 7, "d": 3})


def knn_sq(name):
    return Entry(name, [Seq((f32("n*d"), f32("m*d"), out("n*k"), out("n*k", "i32"))),
                        Seq((Size("n"), Size("m"), Size("d"), Size("k"), Code((0, 1)))), Const(None)],
                 {"n": 6, "m": 9, "d": 4, "k": 3}, limits={"m": I31})


def impute_cells(name):
    return Entry(name, [Seq((Addr("i32", "c", fill="values:0"), f32("n*d"), f32("m*d"), out("n*d"))),
                        Seq((Size("n"), Size("m"), Size("d"), Size("k", cap=4096), Code((0, 1)), Size("c"))),
                        Const(None)],
                 {"n": 4, "m": 6, "d": 3, "k": 2, "c": 3})


ENTRIES = [Entry(p, []) for p in PROBES] + [
    pair("xn_sqdist"),
    pair("xn_nan_sqdist"),
    pair("xn_l1dist"),
    Entry("xn_matmul", [Seq((f32("n*k"), f32("k*m"), out("n*m"))), Seq((Size("n"), Size("k"), Size("m"))), Const(None)],
          {"n": 5, "k": 4, "m": 6}),
    Entry("xn_absdiff_sum", [Seq((f32("N"), f32("N"), out(1))), Seq((Size("N"),)), Const(None)], {"N": 3000}),
    Entry("xn_nan_cells", [Seq((f32("r*c"), out("r*c", "i32"), out("c", "i32"), out(1, "i32"))),
                           Seq((Size("r"), Size("c"))), Const(None)],
          {"r": 6, "c": 4}, limits={"r*c": I31}),
    Entry("xn_kernel", [Seq((f32("n*d"), f32("m*d"), out("n*m"))),
                        Seq((Size("n"), Size("m"), Size("d"), KINDS, Int(3, cap=64))), Seq((Float(0.5), Float(1.0)))],
          {"n": 5, "m": 6, "d": 3}),
    Entry("xn_kernel_matmul", [Seq((f32("n*d"), f32("m*d"), f32("m*c"), out("n*c"))),
                               Seq((Size("n"), Size("m"), Size("d"), Size("c"), KINDS, Int(2, cap=64))),
                               Seq((Float(0.5), Float(1.0)))],
          {"n": 5, "m": 6, "d": 3, "c": 2}),
    Entry("xn_unary", [Seq((f32("n"), out("n"))), Seq((Size("n"), Code(tuple(range(9))))), Seq((Float(0.5), Float(0.25)))],
          {"n": 20}),
    knn_sq("xn_knn_sq"),
    knn_sq("xn_knn_sq_tiled"),
    Entry("xn_knn_select", [Seq((f32("n*m"), out("n*k"), out("n*k", "i32"))),
                            Seq((Size("n"), Size("m"), Size("k"), Code((0, 1)))), Const(None)],
          {"n": 5, "m": 8, "k": 3}, limits={"m": I31}),
    Entry("xn_knn_graph", [Seq((Addr("i32", "n*k", fill="values:-1"), out("n*m"))),
                           Seq((Size("n"), Size("m"), Size("k"))), Const(None)],
          {"n": 5, "m": 4, "k": 3}),
    Entry("xn_lof_lrd", [Seq((f32("n*k", fill="uniform"), Addr("i32", "n*k", fill="values:0"), f32("n*k", fill="uniform"),
                              out("n"))), Seq((Size("k"), Size("n"), Int(0))), Const(None)],
          {"n": 5, "k": 3}),
    Entry("xn_lof_score", [Seq((Addr("i32", "n*k", fill="values:0"), f32("n", fill="uniform"), f32("n", fill="uniform"),
                                out("n"))), Seq((Size("k"), Size("n"), Int(0))), Const(None)],
          {"n": 5, "k": 3}),
    Entry("xn_knn_impute", [Seq((f32("n*d"), f32("m*d"), out("n*d"))),
                            Seq((Size("n"), Size("m"), Size("d"), Size("k", cap=4096), Code((0, 1)))), Const(None)],
          {"n": 4, "m": 6, "d": 3, "k": 2}),
    impute_cells("xn_knn_impute_cells"),
    impute_cells("xn_knn_impute_tiled"),
]

# The sparse variational GP: the fit's solve costs O(m³) and m² of scratch, hence the cap.
ENTRIES += [
    Entry("xn_svgp_fit_ff", [Seq((f32("n*d"), f32("m*d"), f32("n"), out("m"), out("m*m"), out("m"), out("m*m"), out(2))),
                             Seq((Size("n"), Size("m", cap=64), Size("d"))),
                             Seq((Float(0.5), Float(1.0), Float(0.2), Float(1e-3), Float(1.0)))],
          {"n": 20, "m": 4, "d": 3}),
    Entry("xn_svgp_predict", [Seq((f32("nt*d"), f32("m*d"), f32("m"), f32("m*m"), out("nt"), out("nt"))),
                              Seq((Size("nt"), Size("m"), Size("d"))), Seq((Float(0.5), Float(1.0), Float(1.0)))],
          {"nt": 9, "m": 4, "d": 3}),
    Entry("xn_svgp_var", [Seq((f32("n*m"), f32("m*m"), out("n"))), Seq((Size("n"), Size("m"))), Seq((Float(1.0),))],
          {"n": 7, "m": 5}),
]
