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
    Entry("svc_platt_train",
          [Addr("f64", "n"), Addr("f64", "n", fill="labels:2"), Addr("f64", 2, out=True), Size("n")],
          sizes={"n": 30}),
    Entry("svc_portable_math", [Addr("f64", "n"), Addr("f64", "n", out=True), Size("n"), Code((0, 1))],
          sizes={"n": 16}),
    Entry("svc_splitmix_perm", [Addr("i32", "n", out=True), Size("n"), Int(5), Int(0)], sizes={"n": 40}),
    Entry("svc_pair_epilogue",
          [Addr("f32", "p*n"), Addr("i32", "2*p", fill="perm:2"), Addr("f64", "2*p"), Addr("f64", "n*k", out=True),
           Seq((Code((3, 0, 1, 2, 4, 5)), Size("n"), Size("p"), Size("k"), Float(0.0)))],
          sizes={"n": 12, "p": 1, "k": 2}, note="modes 6 to 10 take other buffers"),
    Entry("svc_ovo_layout",
          [Seq((Addr("i32", "m", fill="index:n"),)), Seq((Addr("f32", "m"),)),
           Seq((Size("k"), Size("n"), Int(1), Int(0), Int(1), Size("m"))),
           Seq((Addr("i32", "m", out=True), Addr("i32", "k", out=True), Addr("f32", "(k-1)*m", out=True), Size("m")))],
          sizes={"k": 2, "n": 10, "m": 4}),
    Entry("svc_dual_gemv",
          [Addr("f32", "m"), Addr("f32", "m*n"), Seq((Size("m"), Size("n"), Int(1))), Addr("f32", "n", out=True)],
          sizes={"m": 5, "n": 7}),
    Entry("iforest_run",
          [Addr("f32", "n*d"), Addr("f32", "q*d"), Addr("f32", "q", out=True), Addr("i32", "q", out=True),
           Addr("f64", 3, out=True),
           Seq((Size("n"), Size("d"), Size("q"), Int(10), Code((0, 1, 2)), Int(16), Float(0.5), Int(0), Code((1, 0)),
                Int(2), Float(1.0), Code((0, 1)), Int(42), Code((1, 0)), Float(0.1), Code((0, 1, 2))))],
          sizes={"n": 64, "d": 3, "q": 10}),
]
