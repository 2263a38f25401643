"""Argument descriptions of deruzo_charmodel for the entry fuzzer."""
from fuzzlib import Addr, Code, Entry, Float, Int, Seq, Size

MODULE = "deruzo_charmodel"
EXCEPTIONS = ("Exception",)

# The model calls copy the parameters and compute in proportion to every field of the shape.
B, L, D, H, KV, HD, F, NL, V = (Size(x, cap=64, try_huge=True) for x in ("B", "L", "D", "H", "KV", "HD", "F", "NL", "V"))
SHAPE = Seq((B, L, D, H, KV, HD, F, NL, V))
SIZES = {"B": 2, "L": 6, "D": 8, "H": 2, "KV": 1, "HD": 4, "F": 12, "NL": 1, "V": 16, "b": 3, "l": 5}
# The registry total: embedding and head, then nine tensors per block.
N_TOTAL = "2*V*D + NL*(2*D + 2*D*D + 2*KV*HD*D + 3*D*F)"
# The dims batch and length of one logits or next-byte call.
DIMS = Seq((Size("b", cap=64, try_huge=True), Size("l", cap=64, try_huge=True)))
THREADED = Code((0, 1, 2, -1))
THREADS = Code((1, 0, 3, 1024, 1025, -1))
PARAMS = Addr("f32", N_TOTAL)
TOKENS = Addr("i32", "B*(L+1)", fill="index:V")
LIMITS = {"b": 1048576, "B*(L+1)": 2**31 - 1}

ENTRIES = [Entry(name, []) for name in (
    "byte_lm_host_arithmetic_suffix", "byte_lm_host_numeric_mode", "byte_lm_host_vendor", "byte_lm_host_column",
    "byte_lm_host_sabotage")] + [
    Entry("byte_lm_host_profile", [SHAPE], SIZES),
    Entry("byte_lm_host_logits",
          [Seq((PARAMS, Addr("i32", "b*l", fill="index:V"), Addr("f32", "b*l*V", out=True))), DIMS, SHAPE, THREADED,
           THREADS],
          SIZES, limits=LIMITS),
    Entry("byte_lm_host_next",
          [Seq((PARAMS, Addr("i32", "b*l", fill="index:V"), Addr("i32", "b", out=True))), DIMS, SHAPE, THREADS],
          SIZES, limits=LIMITS),
    Entry("byte_lm_host_loss", [Seq((PARAMS, TOKENS)), SHAPE, THREADED, THREADS], SIZES, limits=LIMITS),
    Entry("byte_lm_host_train_step",
          [Seq((PARAMS, Addr("f32", N_TOTAL, fill="zeros"), Addr("f32", N_TOTAL, fill="uniform"), TOKENS,
                Addr("f32", N_TOTAL, out=True), Addr("f32", N_TOTAL, out=True), Addr("f32", N_TOTAL, out=True),
                Addr("f32", N_TOTAL, out=True))),
           SHAPE, Seq((Float(1e-2), Float(0.9), Float(0.999), Float(1e-8), Float(0.01))), Int(0)],
          SIZES, limits=LIMITS),
    Entry("all_finite_f32", [Addr("f32", "n"), Size("n")], {"n": 10}),
    Entry("all_finite_f64", [Addr("f64", "n"), Size("n")], {"n": 10}),
    Entry("cast_f64_to_f32", [Addr("f64", "n"), Addr("f32", "n", out=True), Size("n")], {"n": 10}),
]
