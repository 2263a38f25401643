"""Argument descriptions of deruzo_embedpred for the entry fuzzer."""
from fuzzlib import Addr, Entry, Seq, Size

MODULE = "deruzo_embedpred"
EXCEPTIONS = ("Exception",)

V, D, T = Size("V", cap=1 << 14, try_huge=True), Size("d", cap=256, try_huge=True), Size("T", cap=1 << 14, try_huge=True)

ENTRIES = [Entry(name, []) for name in (
    "embedding_infer_host_numeric_mode", "embedding_infer_host_vendor", "embedding_infer_host_column",
    "embedding_infer_host_sabotage", "embedding_vendor", "embedding_numeric_mode")] + [
    Entry("embedding_forward",
          [Seq((Addr("f32", "V*d"), Addr("i32", "T", fill="index:V"), Addr("f32", "T*d", out=True))), Seq((V, D, T))],
          {"V": 11, "d": 6, "T": 25}, limits={"T": 1073741823}),
]
