"""Argument descriptions of deruzo_bootstrap for the entry fuzzer."""
from fuzzlib import Addr, Code, Const, Entry, Float, Int, Seq, Size

MODULE = "deruzo_bootstrap"
EXCEPTIONS = ("Exception",)

# Replicates cost R · n each; the caps keep mutated runs small, and values past 2**60 must
# still be refused (the 32-bit position guard, the n · d overflow check).
N, D = Size("n", cap=4096, try_huge=True), Size("d", cap=64, try_huge=True)
R = Size("R", cap=4096, try_huge=True)
NX, NY = Size("nx", cap=4096, try_huge=True), Size("ny", cap=4096, try_huge=True)

ENTRIES = [Entry(name, []) for name in (
    "resample_host_numeric_mode", "resample_host_vendor", "resample_host_column", "resample_host_sabotage",
    "resample_vendor", "resample_ranges_parallel_available", "resample_numeric_mode")] + [
    Entry("bootstrap",
          [Seq((Addr("f32", "n*d"), Addr("f32", "R", out=True), Addr("f32", "R", out=True), Addr("f64", 6, out=True))),
           Seq((N, D, Code((0, 1, 2, 3, 4, 5)), R, Int(12345), Code((2, 0, 1)), Float(0.9), Code((0, 1, 2)),
                Float(0.25), Int(0)))],
          {"n": 30, "d": 2, "R": 40}),
    Entry("bootstrap_unpaired",
          [Seq((Addr("f32", "nx"), Addr("f32", "ny"), Addr("f32", "R", out=True), Addr("f32", "R", out=True),
                Addr("f64", 6, out=True))),
           Seq((NX, NY, R, Int(99), Code((2, 0, 1)), Float(0.9), Code((0, 1, 2)), Int(0)))],
          {"nx": 25, "ny": 18, "R": 40}),
] + [Entry(name, [Const([]), Const([])], ok=False, note="refuses until its driver is built")
     for name in ("permutation_test", "permutation_samples", "resample_indices", "monte_carlo_integrate")]
