"""Argument descriptions of deruzo_attention's entries for the entry fuzzer."""
from fuzzlib import Addr, Code, Const, Entry, Int, Seq, Size

MODULE = "deruzo_attention"
EXCEPTIONS = ("Exception",)

B, L, D, H, HKV, HD, I = Size("B", cap=64), Size("L", cap=64), Size("d"), Size("H"), Size("Hkv"), Size("hd"), Size("I")
T, W = Size("T", cap=4096, try_huge=True), Size("w", cap=4096, try_huge=True)
SIZES = {"B": 2, "L": 3, "d": 16, "H": 4, "Hkv": 2, "hd": 4, "I": 24, "T": 8, "w": 0}
CACHE = "B*Hkv*(w if w > 0 else T)*hd"

WEIGHTS = (Addr("f32", "d"), Addr("f32", "d"), Addr("f32", "H*hd*d"), Addr("f32", "Hkv*hd*d"),
           Addr("f32", "Hkv*hd*d"), Addr("f32", "H*hd*d"), Addr("f32", "I*d", nullable=True), Addr("f32", "I*d"),
           Addr("f32", "I*d"))
# Every optional tensor but the query/key norms, which layernorm forbids.
TAIL_ADDRS = (Addr("f32", "H*hd", nullable=True), Addr("f32", "Hkv*hd", nullable=True),
              Addr("f32", "Hkv*hd", nullable=True), Addr("f32", "d", nullable=True), Addr("f32", "d", nullable=True),
              Addr("f32", "d", nullable=True), Addr("f32", "I", nullable=True), Addr("f32", "d", nullable=True),
              Addr("f32", "I", nullable=True), Const(0), Const(0))
# rope_theta .. attn_softcap; floats as float32 bit patterns.
TAIL = (Int(1176256512), Code((0, 1, 2, 3)), Int(1065353216), Int(1065353216), Int(1082130432), Int(8192),
        Code((0, 2, 4, 6, 3)), Int(8192), Code((1, 0)), Code((1, 0)), Code((1, 0, 2)), Int(897988541),
        Code((1, 0)), Code((0, 1, 2, 3, 4)), Code((1, 0)), Code((0, 1)), Code((0, 1073741824)))

UNBUILT = (("transformer_session_create", 0), ("transformer_session_close", 1),
           ("transformer_session_discard_tape", 2), ("transformer_session_invalidate_tape", 1),
           ("transformer_session_forward_tape", 3), ("transformer_session_backward_tape", 3),
           ("transformer_backward", 2))

ENTRIES = [Entry(name, [], {}) for name in (
    "transformer_arithmetic_profile_changed", "transformer_arithmetic_profile", "transformer_host_numeric_mode",
    "transformer_host_vendor", "transformer_host_column", "transformer_host_sabotage", "transformer_vendor",
    "transformer_numeric_mode", "transformer_attention_profile")] + [
    Entry(name, [Int(0)] * n, {}, ok=False, note="refuses until built") for name, n in UNBUILT] + [
    Entry("transformer_forward",
          [Seq((Addr("f32", "B*L*d"),) + WEIGHTS +
               (Addr("f32", CACHE, out=True), Addr("f32", CACHE, out=True), Addr("f32", "B*L*d", out=True)) +
               TAIL_ADDRS),
           Seq((B, L, D, H, HKV, HD, I, T, Int(0), W) + TAIL)],
          dict(SIZES)),
    Entry("transformer_forward_fresh",
          [Seq((Addr("f32", "B*L*d"),) + WEIGHTS + (Addr("f32", "B*L*d", out=True),) + TAIL_ADDRS),
           Seq((B, L, D, H, HKV, HD, I, W) + TAIL)],
          dict(SIZES)),
    # Without the tails: the default block (RMSNorm, SwiGLU, no biases) over a cache of 2 positions.
    Entry("transformer_decode_step",
          [Seq((Addr("f32", "B*d"),) + WEIGHTS +
               (Addr("f32", CACHE, out=True), Addr("f32", CACHE, out=True), Addr("f32", "B*d", out=True))),
           Seq((B, D, H, HKV, HD, I, T, Int(2), W))],
          dict(SIZES)),
]
