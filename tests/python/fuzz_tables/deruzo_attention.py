"""Argument descriptions of deruzo_attention's entries for the entry fuzzer."""
import numpy as np

from fuzzlib import Addr, Built, Code, Const, Entry, Int, Seq, Size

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

# A session and its live ticket, made together: the ticket Built reads the session that the
# session Built made for the same call (arguments are made in order).
_MADE = {}
# The taped session's sizes (B, L, d, H, Hkv, hd, I). No Size describes them, so the fuzzer
# never mutates them: the tape is made for them and the buffers are sized by it.
TAPE_SIZES = {"B": 1, "L": 3, "d": 8, "H": 2, "Hkv": 1, "hd": 4, "I": 8}
# Counts of the block input and its nine weights, which the tape reads; their gradients have the same.
TAPE_WEIGHTS = ("B*L*d", "d", "d", "H*hd*d", "Hkv*hd*d", "Hkv*hd*d", "H*hd*d", "I*d", "I*d", "I*d")


def _session(module, sizes):
    _MADE["session"] = module.transformer_session_create()
    return _MADE["session"]


def _taped_session(module, sizes):
    t = {k: sizes.get(k, v) for k, v in TAPE_SIZES.items()}
    rng = np.random.default_rng(0)
    shapes = [eval(c, {"__builtins__": {}}, t) for c in TAPE_WEIGHTS + ("B*L*d",)]  # and the output
    bufs = [(0.3 * rng.standard_normal(n)).astype(np.float32) for n in shapes]
    s = module.transformer_session_create()
    ticket = module.transformer_session_forward_tape(s, [b.ctypes.data for b in bufs],
                                                     [t[k] for k in TAPE_SIZES] + [0, 1 << 30, 0])
    _MADE.update(session=s, ticket=ticket[:2], bufs=bufs)
    return s


def _ticket(module, sizes):
    return list(_MADE["ticket"])


TAPE_PARAMS = (B, L, D, H, HKV, HD, I, Int(0), Int(1 << 30), Int(0))
GRADS_OUT = tuple(Addr("f32", c, out=True) for c in TAPE_WEIGHTS)
BWD_GRADS = tuple(Addr("f32", c, out=True) for c in (
    "B*L*d", "d", "d", "H*hd*d", "Hkv*hd*d", "Hkv*hd*d", "H*hd*d", "I*d", "I*d", "I*d"))
DEFAULT_WEIGHTS = WEIGHTS[:6] + (Addr("f32", "I*d"),) + WEIGHTS[7:]

ENTRIES = [Entry(name, [], {}) for name in (
    "transformer_arithmetic_profile_changed", "transformer_arithmetic_profile", "transformer_host_numeric_mode",
    "transformer_host_vendor", "transformer_host_column", "transformer_host_sabotage", "transformer_vendor",
    "transformer_numeric_mode", "transformer_attention_profile")] + [
    Entry("transformer_session_create", [], {}),
    Entry("transformer_session_close", [Built(_session)], {}),
    Entry("transformer_session_invalidate_tape", [Built(_session)], {}),
    Entry("transformer_session_discard_tape", [Built(_taped_session), Built(_ticket)], {}),
    Entry("transformer_session_forward_tape",
          [Built(_session), Seq((Addr("f32", "B*L*d"),) + DEFAULT_WEIGHTS + (Addr("f32", "B*L*d", out=True),)),
           Seq(TAPE_PARAMS)],
          dict(SIZES)),
    # The tape fixes its own sizes, so the buffers here are sized by the tape, not by mutations.
    Entry("transformer_session_backward_tape",
          [Built(_taped_session), Seq((Addr("f32", "B*L*d"),) + GRADS_OUT), Built(_ticket)], dict(TAPE_SIZES)),
    Entry("transformer_backward",
          [Seq((Addr("f32", "B*L*d"),) + DEFAULT_WEIGHTS + (Addr("f32", "B*L*d"),) + BWD_GRADS),
           Seq((B, L, D, H, HKV, HD, I, Int(0)))],
          dict(SIZES)),
] + [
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
