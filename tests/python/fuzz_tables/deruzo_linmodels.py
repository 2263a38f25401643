"""Argument descriptions of deruzo_linmodels for the entry fuzzer."""
from fuzzlib import Addr, Code, Entry, Float, Int, Seq, Size

MODULE = "deruzo_linmodels"

_PROBES = ["x_linear_host_numeric_mode", "x_linear_host_vendor", "x_linear_host_column", "x_linear_host_sabotage",
           "x_linear_glm_ydom", "x_linear_numeric_mode", "x_linear_vendor", "py2dizu_linear_flags"]

# Kind 8 (ridge, 3 penalties, leave-one-out) at n = 40, d = 3: out d + 1 + 3 + 3 = 10 values,
# float work 2d^2 + 3d + 1 + d + 2n = 111.
_FIT_SIZES = {"n": 40, "d": 3, "nX": 120, "ny": 40, "nout": 10, "nfw": 111, "niw": 0, "nip": 4, "nfp": 3}

ENTRIES = [Entry(name, []) for name in _PROBES] + [
    Entry("x_linear_fit",
          [Code((8, 13, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 0, 14, -1)), Addr("f32", "max(nX, n*d)"), Addr("f32", "ny"),
           Seq((Size("n"), Size("d"), Size("nX"), Size("ny"), Size("nout"), Size("nfw"), Size("niw"), Size("nip"),
                Size("nfp"))),
           Seq((Int(1), Int(1), Int(3), Int(0))), Seq((Float(0.1), Float(1.0), Float(10.0))),
           Addr("f32", "nout", fill="zeros", out=True)],
          sizes=_FIT_SIZES),
    Entry("x_linear_class_prep",
          [Addr("i32", "n", fill="labels:k"), Addr("f32", "n", fill="uniform", nullable=True),
           Addr("f32", "k", fill="ones"), Seq((Size("n"), Size("k"), Code((1, 0)), Code((1, 0)))),
           Addr("f32", "n", fill="zeros", out=True, nullable=True)],
          sizes={"n": 30, "k": 3}),
    Entry("x_linear_spearman_sign", [Addr("f32", "n"), Addr("f32", "n"), Size("n")], sizes={"n": 50}),
    Entry("x_linear_best_alpha", [Addr("f32", "m"), Size("m")], sizes={"m": 5}),
    Entry("x_linear_decision",
          [Addr("f32", "n*d"), Addr("f32", "k*(d+1)"), Seq((Size("n"), Size("d"), Size("k"), Code((0, 1, 2, 5)))),
           Addr("f32", "n*k", fill="zeros", out=True)],
          sizes={"n": 20, "d": 4, "k": 2}),
    Entry("x_linear_decision_codes",
          [Addr("f32", "n*d"), Addr("f32", "k*(d+1)"),
           Seq((Size("n"), Size("d"), Size("k"), Code((0, 1, 2)), Code((0, 1)), Int(-1), Int(1))),
           Addr("i32", "n", fill="zeros", out=True)],
          sizes={"n": 20, "d": 4, "k": 2}),
    # The estimators module's row transform, registered here too.
    Entry("py2dizu_rows",
          [Code((2, 3, 1, 5)), Addr("f32", "n*k"), Addr("f32", "2*n*k", out=True), Seq((Size("n"), Size("k")))],
          sizes={"n": 24, "k": 2}),
]
