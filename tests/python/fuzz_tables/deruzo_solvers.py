"""Argument descriptions of deruzo_solvers for the entry fuzzer."""
from fuzzlib import Addr, Code, Entry, Float, Int, Seq, Size

MODULE = "deruzo_solvers"
EXCEPTIONS = ("Exception",)

# No caps on the sizes: the values the fuzzer re-allocates for stay small, and the huge ones
# must be refused before any allocation.
N, P = Size("n"), Size("p")

ENTRIES = [Entry(name, []) for name in (
    "solver_host_numeric_mode", "solver_host_vendor", "solver_host_column", "solver_host_sabotage",
    "solver_vendor")] + [
    Entry("cd_fit", [Addr("f32", "n*p"), Addr("f32", "n"), Addr("f32", "p", out=True), Addr("f32", 1, out=True),
                     Seq((N, P, Code((1, 0)), Int(50, cap=200), Float(0.1), Float(0.5), Float(1e-4), Code((0, 1)),
                          Code((0, 1)), Code((0, 1))))],
          {"n": 40, "p": 5}),
    Entry("cd_predict", [Addr("f32", "n*p"), Addr("f32", "p"), Addr("f32", "n", out=True), Seq((N, P, Float(0.5)))],
          {"n": 40, "p": 5}),
    Entry("linkage_fit", [Addr("f32", "n*d"), Addr("i32", "2*(n-1)", out=True), Addr("i32", "n", out=True),
                          Addr("i32", 2, out=True),
                          Seq((Size("n"), Size("d"), Int(3), Code((0, 1)), Code((0, 1))))],
          {"n": 30, "d": 3}, limits={"n": 46340}),
]
