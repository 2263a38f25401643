"""Argument descriptions of deruzo_supportvec for the entry fuzzer."""
from fuzzlib import Addr, Code, Entry, Float, Int, Seq, Size

MODULE = "deruzo_supportvec"

_KERNEL = Code((2, 0, 1, 3, 4))
_FIT_OUT = [Addr("f32", "n"), Addr("i32", "n"), Addr("f32", "n*d"), Addr("f64", 5)]

ENTRIES = [Entry(name, []) for name in (
    "svm_host_numeric_mode", "svm_host_vendor", "svm_host_column", "svm_host_sabotage", "svm_vendor",
    "svm_numeric_mode", "py2dizu_linear_flags")] + [
    Entry("svc_fit",
          [Addr("f32", "n*d"), Addr("f32", "n", fill="labels:2"), Addr("f32", "n", out=True),
           Addr("i32", "n", out=True), Addr("f32", "n*d", out=True), Addr("f64", 5, out=True),
           Seq((Size("n"), Size("d"), _KERNEL, Float(0.5), Float(1.0), Float(1e-3), Int(-1), Int(100), Int(3),
                Float(0.0), Addr("f32", "n", fill="ones", nullable=True)))],
          sizes={"n": 24, "d": 3}),
    Entry("svr_fit",
          [Addr("f32", "n*d"), Addr("f32", "n"), Addr("f32", "n", out=True), Addr("i32", "n", out=True),
           Addr("f32", "n*d", out=True), Addr("f64", 3, out=True),
           Seq((Size("n"), Size("d"), _KERNEL, Float(0.5), Float(1.0), Float(0.1), Float(1e-3), Int(-1), Int(100),
                Addr("f32", "n", fill="ones", nullable=True), Int(3), Float(0.0)))],
          sizes={"n": 24, "d": 3}),
    Entry("svc_predict",
          [Addr("f32", "n*d"), Addr("f32", "s"), Addr("f32", "s*d"), Addr("f32", "n", out=True),
           Seq((Size("n"), Size("d"), Size("s"), Float(0.1), Float(0.0), Float(1.0), _KERNEL, Float(0.5),
                Code((0, 1)), Float(1.0), Int(3), Float(0.0)))],
          sizes={"n": 20, "d": 4, "s": 4}, note="precomputed needs d == s"),
    Entry("svr_predict",
          [Addr("f32", "n*d"), Addr("f32", "s"), Addr("f32", "s*d"), Addr("f32", "n", out=True),
           Seq((Size("n"), Size("d"), Size("s"), Float(0.1), _KERNEL, Float(0.5), Float(1.0), Int(3), Float(0.0)))],
          sizes={"n": 20, "d": 4, "s": 4}),
    Entry("scale_gamma_limbs", [Addr("u32", "n"), Size("n"), Addr("i64", 28, out=True)], sizes={"n": 100}),
]
