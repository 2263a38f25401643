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
    Entry("permutation_test",
          [Seq((Addr("f32", "nx"), Addr("f32", "ny"), Addr("f32", "R", out=True), Addr("f64", 4, out=True))),
           Seq((NX, NY, Code((4, 0, 1, 2, 3, 5)), R, Int(31), Code((0, 1, 2)), Int(0)))],
          {"nx": 25, "ny": 18, "R": 40}),
    Entry("permutation_samples",
          [Seq((Addr("f32", "n"), Addr("f32", "ny"), Addr("f32", "R", out=True), Addr("f64", 4, out=True))),
           Seq((N, NY, R, Int(31), Code((0, 1, 2)), Int(0)))],
          {"n": 30, "ny": 30, "R": 40}),
    # Without replacement the entry holds 12 bytes per row, so rows are capped too.
    Entry("resample_indices",
          [Seq((Addr("i32", "ns", out=True),)),
           Seq((Size("rows", cap=1 << 16, try_huge=True), Size("ns", cap=1 << 16, try_huge=True), Code((1, 0, 2)),
                Int(77)))],
          {"rows": 500, "ns": 300}, limits={"rows": 2**31 - 1, "ns": 2**31 - 1}),
    Entry("monte_carlo_integrate",
          [Seq((Addr("f32", 2, fill="uniform"), Addr("f32", 2, fill="range:2,1"), Addr("f64", 4, out=True))),
           Seq((Code((1, 0, 2, 3, -1)), Size("ns", cap=1 << 16, try_huge=True), Int(5), Int(0)))],
          {"ns": 1000}),
]
