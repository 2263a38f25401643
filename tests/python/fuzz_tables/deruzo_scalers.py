"""Argument descriptions of deruzo_scalers for the entry fuzzer."""
from fuzzlib import Addr, Code, Entry, Float, Seq, Size

MODULE = "deruzo_scalers"

N, D = Size("n"), Size("d")
SIZES = {"n": 40, "d": 5}

ENTRIES = [Entry(name, []) for name in (
    "preprocessing_host_numeric_mode", "preprocessing_host_vendor", "preprocessing_host_column",
    "preprocessing_host_sabotage", "preprocessing_numeric_mode", "preprocessing_vendor")] + [
    Entry("standard_fit", [Addr("f32", "n*d"), Addr("f32", "3*d", out=True), Seq((N, D, Code((1, 0)), Code((1, 0))))],
          dict(SIZES)),
    Entry("standard_transform", [Addr("f32", "n*d"), Addr("f32", "d"), Addr("f32", "d", fill="ones"),
                                 Addr("f32", "n*d", out=True),
                                 Seq((N, D, Code((0, 1)), Code((1, 0)), Code((1, 0))))], dict(SIZES)),
    Entry("minmax_fit", [Addr("f32", "n*d"), Addr("f32", "5*d", out=True), Seq((N, D, Float(0.0), Float(1.0)))],
          dict(SIZES)),
    Entry("minmax_transform", [Addr("f32", "n*d"), Addr("f32", "d", fill="ones"), Addr("f32", "d"),
                               Addr("f32", "n*d", out=True),
                               Seq((N, D, Code((0, 1)), Code((0, 1)), Float(-1.0), Float(1.0)))], dict(SIZES)),
]
