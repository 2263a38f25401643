"""Argument descriptions of deruzo_clustering for the entry fuzzer."""
from fuzzlib import Addr, Code, Entry, Float, Int, Seq, Size

MODULE = "deruzo_clustering"
EXCEPTIONS = ("Exception",)

_PROBES = ["x_cluster_host_numeric_mode", "x_cluster_host_vendor", "x_cluster_host_column", "x_cluster_host_sabotage",
           "x_cluster_numeric_mode", "x_cluster_vendor", "x_cluster_py2dizu"]

# x_len and y_len say how many values are copied; each entry checks them against its sizes.
# One ints list serves every code: entry 0 reads [n, k, d, inertia]; the fits read
# [n, d, k, max_iter / first-step, batch / init, ...]; with k = d = 3 all are sensible. The
# other codes read n, d and then their own modes from the same list (mean shift: 3 seeds
# from y; OPTICS and agglomerative: metric, edges and merges; spectral: a shape that x
# rarely fits, so mostly its refusals). The Bayesian mixture (8) reads [n, d, K, stick,
# max_iter, n_init, init, seed, mean prior, covariance prior form 7: d·d values of y, ...]
# and five floats; mixture prediction (9) reads [n, d, K, flags] and K·d + K·d² + K values of y.
_INTS = Seq((Size("n"), Size("k"), Size("d"), Int(1, cap=50), Int(8), Int(2), Int(0), Int(1, cap=4), Code((0, 1)),
             Int(7), Code((0, 1)), Code((0, 1))))

ENTRIES = [Entry(name, []) for name in _PROBES] + [
    Entry("x_cluster_call",
          [Code((0, 1, 2, 3, 10, 4, 5, 6, 7, 11, 12, 8, 9, 13, -1)), Addr("f32", "xl"), Size("xl"), Addr("f32", "yl"), Size("yl"),
           _INTS, Seq((Float(1e-4), Float(0.01), Float(-1.0), Float(1e-6), Float(1e-3)))],
          sizes={"xl": 120, "yl": 52, "n": 40, "k": 3, "d": 3},
          limits={"n": 2**31 - 1}),
]
