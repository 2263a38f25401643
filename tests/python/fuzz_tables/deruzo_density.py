"""Argument descriptions of deruzo_density for the entry fuzzer."""
from fuzzlib import Addr, Code, Entry, Float, Int, Seq, Size

MODULE = "deruzo_density"

N, D = Size("n"), Size("d")
SIZES = {"n": 60, "d": 3}

ENTRIES = [Entry(name, []) for name in (
    "hdbscan_host_numeric_mode", "hdbscan_host_vendor", "hdbscan_host_column", "hdbscan_host_sabotage",
    "hdbscan_vendor", "hdbscan_numeric_mode", "hdbscan_host_predict_sabotage")] + [
    Entry("hdbscan_fit", [
        Seq((Addr("f32", "n*d"), Addr("i32", "n", out=True), Addr("f32", "n", out=True), Addr("i32", 5, out=True),
             Addr("i32", "2*n", out=True), Addr("i32", "2*n", out=True), Addr("f32", "2*n", out=True),
             Addr("i32", "2*n", out=True), Addr("i32", "n", out=True), Addr("f32", "n", out=True))),
        Seq((N, D, Int(4), Int(8), Int(0), Float(1.0), Code((0, 1)), Code((0, 1)), Float(0.0), Code((1,))))],
        dict(SIZES)),
]
