"""Argument descriptions of deruzo_gausspred's entries for the entry fuzzer."""
from fuzzlib import Addr, Code, Entry, Float, Int, Seq, Size

MODULE = "deruzo_gausspred"
EXCEPTIONS = ("Exception",)

# A one-leaf ARD RBF kernel per node: kinds and length-scale counts are trusted contents
# (the rebuild checks them node by node), so their values are never mutated.
KERNEL = (Addr("i32", "nn", fill="values:2"), Addr("f32", "nn", fill="zeros"),
          Addr("i32", "nn", fill="values:1"), Addr("f32", "max(nls, 1)", fill="ones"))
SIZES = {"nt": 12, "d": 3, "ns": 9, "nn": 1, "nls": 1}
# The prediction sizes carry no caps: each sizes a buffer, so only small values or values
# whose buffers cannot exist (n_star = 2^61 + 1) reach the entries, which must refuse the
# latter before the n_train x n_star cross kernel is allocated.


def _probe(name):
    return Entry(name, [])


ENTRIES = [_probe(n) for n in ("gp_infer_host_numeric_mode", "gp_infer_host_vendor", "gp_infer_host_column",
                               "gp_infer_host_sabotage", "gp_vendor", "gp_numeric_mode", "gp_py2dizu")] + [
    Entry("gpr_predict",
          [Seq((Addr("f32", "nt*d"), Addr("f32", "nt*nt", fill="ones"), Addr("f32", "nt"), Addr("f32", "ns*d"))
               + KERNEL
               + (Addr("f32", "ns", out=True), Addr("f32", "ns", out=True), Addr("f32", "ns", out=True),
                  Addr("i32", "ns", out=True))),
           Seq((Size("nt"), Size("d"), Size("ns"), Size("nn"), Size("nls"),
                Code((1, 0)), Code((0, 3)), Code((1, 0)), Float(2.0), Float(10.0)))],
          dict(SIZES), exact_counts=False),
    Entry("gpc_predict",
          [Seq((Addr("f32", "nt*d"), Addr("f32", "nt", fill="labels:2"), Addr("f32", "nt", fill="uniform"),
                Addr("f32", "nt", fill="uniform"), Addr("f32", "nt*nt", fill="ones"), Addr("f32", "ns*d"))
               + KERNEL
               + (Addr("f32", "ns", out=True), Addr("f32", "ns", out=True), Addr("f64", "ns", out=True),
                  Addr("f64", "2*ns", out=True))),
           Seq((Size("nt"), Size("d"), Size("ns"), Size("nn"), Size("nls"),
                Code((1, 0)), Code((1, 2, 0, 3))))],
          dict(SIZES), exact_counts=False),
    # proba_out holds n x k values for k = len(addrs) - 2 class columns; it is sized for one
    # more column than the baseline passes, which the lengthened sequence adds.
    Entry("gpc_ovr_combine",
          [Seq((Addr("f64", "n*4", out=True), Addr("i32", "n", out=True), Addr("f64", "n", fill="uniform"),
                Addr("f64", "n", fill="uniform"), Addr("f64", "n", fill="uniform"))),
           Seq((Size("n", cap=1 << 16),))],
          {"n": 17}, exact_counts=False),
]
