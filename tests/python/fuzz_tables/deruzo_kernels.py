"""Argument descriptions of deruzo_kernels for the entry fuzzer."""
from fuzzlib import Addr, Code, Entry, Float, Int, Seq, Size

MODULE = "deruzo_kernels"

F32 = "f32"
D, K, R, T = Size("d"), Size("k"), Size("r"), Size("t")
# The kernel ridge fit forms an n x n kernel and the Nystroem fit a k x k one with a cubic
# eigen-solve: mutated sizes stay small, huge ones must still be refused up front.
N_KRR = Size("n", cap=1500, try_huge=True)
K_NYS = Size("k", cap=96, try_huge=True)
N = Size("n")
SHAPE = {"n": 24, "d": 5, "k": 2}
KERNELS = Code((2, 0, 1, 3, 5, 6, 7, 8))


def x():
    return Addr(F32, "n*d")


def out(count, dtype=F32):
    return Addr(dtype, count, out=True)


PROBES = ["kernel_methods_host_numeric_mode", "kernel_methods_host_vendor", "kernel_methods_host_column",
          "kernel_methods_host_sabotage", "kernel_methods_vendor", "kernel_methods_numeric_mode",
          "py2dizu_linear_flags"]

ENTRIES = [Entry(name, []) for name in PROBES] + [
    Entry("kernel_ridge_fit",
          [Seq((x(), Addr(F32, "n*t"), out("n*t"), out(1, "f64"), Addr("f64", "n", fill="uniform"))),
           Seq((N_KRR, D, T, Code((2, 0, 1, 3, 5, 6, 7, 8, 4)), Int(3), Float(0.5), Float(1.0), Float(0.5)))],
          {"n": 24, "d": 5, "t": 2}),
    Entry("kernel_ridge_predict",
          [Seq((Addr(F32, "r*d"), Addr(F32, "r*t"), x(), out("n*t"))),
           Seq((R, D, T, Code((2, 0, 1, 3, 5, 6, 7, 8, 4)), Int(3), Float(0.5), Float(1.0), Float(0.1), Int(0), N))],
          {"n": 24, "d": 5, "r": 11, "t": 2}),
    Entry("nystroem_fit",
          [Seq((x(), out("k*d"), out("k", "i32"), out("k*k"), out("k"), out("k*k"), out(1, "f64"))),
           Seq((N, D, KERNELS, Int(3), Float(0.5), Float(1.0), K_NYS, Int(7)))],
          {"n": 24, "d": 5, "k": 6}),
    Entry("nystroem_transform",
          [Seq((Addr(F32, "k*d"), Int(0), Addr(F32, "k*k"), Int(0), Int(0), x(), out("n*k"))),
           Seq((K, D, KERNELS, Int(3), Float(0.5), Float(1.0), Int(0), Int(0), N))],
          dict(SHAPE)),
    Entry("rbf_sampler_fit",
          [Seq((out("d*k"), out("k"), out(2, "f64"))), Seq((D, K, Float(0.5), Int(3)))], dict(SHAPE)),
    Entry("rbf_sampler_transform",
          [Seq((Addr(F32, "d*k"), Addr(F32, "k", fill="uniform"), x(), out("n*k"))),
           Seq((D, K, Float(0.5), Int(0), Float(1.0), Float(0.3), N))], dict(SHAPE)),
    Entry("scale_gamma_limbs", [Addr("u32", "n"), Size("n"), Addr("i64", 28, out=True)], sizes={"n": 100}),
]
