"""Argument descriptions of deruzo_embed for the entry fuzzer."""
from fuzzlib import Addr, Code, Entry, Seq, Size

MODULE = "deruzo_embed"
EXCEPTIONS = ("Exception",)

# Working lists grow with V (counts, run starts), T (order, sort keys) and V·d (the gradient).
V, D, T = Size("V", cap=1 << 14, try_huge=True), Size("d", cap=256, try_huge=True), Size("T", cap=1 << 14, try_huge=True)
LIMITS = {"T": 1073741823}

ENTRIES = [Entry(name, []) for name in (
    "embedding_host_numeric_mode", "embedding_host_vendor", "embedding_host_column", "embedding_host_sabotage",
    "embedding_vendor", "embedding_numeric_mode")] + [
    Entry("embedding_forward",
          [Seq((Addr("f32", "V*d"), Addr("i32", "T", fill="index:V"), Addr("f32", "T*d", out=True))), Seq((V, D, T))],
          {"V": 11, "d": 6, "T": 25}, limits=LIMITS),
    Entry("embedding_backward",
          [Seq((Addr("f32", "T*d"), Addr("i32", "T", fill="index:V"), Addr("f32", "V*d", out=True))),
           Seq((V, D, T, Code((-1, 0, 3)), Code((0, 1)), Code((0, 1))))],
          {"V": 11, "d": 6, "T": 25}, limits=LIMITS),
]
