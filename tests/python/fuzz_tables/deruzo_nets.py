"""Argument descriptions of deruzo_nets for the entry fuzzer."""
from fuzzlib import Addr, Const, Entry, Float, Int, Seq, Size

MODULE = "deruzo_nets"
EXCEPTIONS = ("Exception",)
F = "f32"


def r(count, **kw):
    return Addr(F, count, **kw)


def w(count):
    return Addr(F, count, out=True)


# Layers and the MLP: work in proportion to their shapes.
ST, SV, SD = (Size(x, cap=4096, try_huge=True) for x in ("T", "V", "d"))
SM, SDM, SNN, SK = (Size(x, cap=512, try_huge=True) for x in ("m", "dm", "n", "k"))

# Transformer: a small block; max_tokens and the window size the caches.
B, L, D, H, HKV, HD, I = (Size("B", cap=64, try_huge=True), Size("L", cap=64, try_huge=True), Size("d"),
                          Size("H"), Size("Hkv"), Size("hd"), Size("I"))
T, W = Size("T", cap=4096, try_huge=True), Size("w", cap=4096, try_huge=True)
TSIZES = {"B": 2, "L": 3, "d": 16, "H": 4, "Hkv": 2, "hd": 4, "I": 24, "T": 8, "w": 0}
CACHE = "B*Hkv*(w if w > 0 else T)*hd"
WEIGHTS = (r("d"), r("d"), r("H*hd*d"), r("Hkv*hd*d"), r("Hkv*hd*d"), r("H*hd*d"), r("I*d", nullable=True),
           r("I*d"), r("I*d"))
TAIL_ADDRS = (r("H*hd", nullable=True), r("Hkv*hd", nullable=True), r("Hkv*hd", nullable=True),
              r("d", nullable=True), Const(0), Const(0), r("I", nullable=True), r("d", nullable=True),
              r("I", nullable=True), r("hd", nullable=True), r("hd", nullable=True))
# rope_theta .. attn_softcap; floats as float32 bit patterns; qkv, o, mlp biases and qk norm on.
TAIL = (Int(1176256512), Int(0), Int(1065353216), Int(1065353216), Int(1082130432), Int(8192), Int(0), Int(8192),
        Int(1), Int(1), Int(0), Int(897988541), Int(0), Int(0), Int(1), Int(1), Int(0))

# Mamba blocks: work grows with B·L·d_model².
MB, ML = Size("B", cap=3, try_huge=True), Size("L", cap=80, try_huge=True)
MDM = Size("dm", cap=64, try_huge=True)
M1_WEIGHTS = [r("dm"), r("4*dm*dm"), r("8*dm"), r("2*dm"), r("((dm+15)//16+32)*2*dm"), r("(dm+15)//16*2*dm"),
              r("2*dm"), r("32*dm"), r("2*dm"), r("2*dm*dm")]
M2_WEIGHTS = [r("dm"), r("(4*dm+256+dm//32)*dm"), r("8*dm+1024"), r("2*dm+256"), r("dm//32"), r("dm//32"),
              r("dm//32"), r("2*dm"), r("2*dm*dm")]
M3_WEIGHTS = [r("dm"), r("(4*dm+3*(dm//32)+288)*dm"), r("dm//32"), r(128), r(128), r("4*dm"), r("4*dm"),
              r("dm//32"), r("2*dm*dm")]
M1_STATE = [w("B*2*dm*4"), w("B*2*dm*16")]
M2_STATE = [w("B*(2*dm+256)*4"), w("B*(dm//32)*8192"), w("B*256*(2*dm+256)"), w("B*256*(dm//32)")]
M3_STATE = [w("B*(dm//32)*32"), w("B*(dm//32)*8192"), w("B*64*(dm//32)*128"), w("B*64*(dm//32)*128"),
            w("B*64*(dm//32)*64"), w("B*64*(dm//32)"), w("B*64*(dm//32)"), w("B*64*(dm//32)"),
            w("B*(dm//32)*128"), w("B*(dm//32)*64")]
M3_OUTS = [w("B*(dm//32)*8192"), w("B*(dm//32)*128"), w("B*(dm//32)*64"), w("B*(dm//32)*32")]
S1 = {"B": 2, "L": 5, "dm": 16}
S23 = {"B": 2, "L": 5, "dm": 32}
DEC1 = {"B": 2, "L": 1, "dm": 16}
DEC = {"B": 2, "L": 1, "dm": 32}

ENTRIES = [Entry(name, []) for name in (
    "neural_arithmetic_profile", "neural_host_numeric_mode", "neural_host_vendor", "neural_host_column",
    "neural_host_sabotage")] + [
    Entry("mlp_forward_logits", [Seq((r("rows*8"), r(128), r(16), r(48), r(3), w("rows*3"))),
                                 Seq((Size("rows", cap=256),))], {"rows": 5}, limits={"rows": 256}),
    Entry("embedding_forward",
          [Seq((w("T*d"), r("V*d"), Addr("i32", "T", fill="index:V"))), Seq((ST, SV, SD))],
          {"T": 20, "V": 9, "d": 5}),
    Entry("rms_norm_forward", [Seq((w("m*dm"), r("m*dm"), r("dm"))), Seq((SM, SDM, Float(1e-6)))],
          {"m": 6, "dm": 10}),
    Entry("linear_forward", [Seq((w("m*n"), r("m*k"), r("n*k"))), Seq((SM, SNN, SK))], {"m": 5, "n": 4, "k": 7}),
    Entry("transformer_forward",
          [Seq((r("B*L*d"),) + WEIGHTS + (w(CACHE), w(CACHE), w("B*L*d")) + TAIL_ADDRS),
           Seq((B, L, D, H, HKV, HD, I, T, Int(0), W) + TAIL)], dict(TSIZES)),
    Entry("transformer_forward_int15",
          [Seq((r("B*L*d"),) + WEIGHTS + (w(CACHE), w(CACHE), w("B*L*d")) + TAIL_ADDRS),
           Seq((B, L, D, H, HKV, HD, I, T, Int(0), W) + TAIL)], dict(TSIZES)),
    Entry("transformer_forward_fresh",
          [Seq((r("B*L*d"),) + WEIGHTS + (w("B*L*d"),) + TAIL_ADDRS), Seq((B, L, D, H, HKV, HD, I, W) + TAIL)],
          dict(TSIZES)),
    Entry("transformer_decode_step",
          [Seq((r("B*d"),) + WEIGHTS + (w(CACHE), w(CACHE), w("B*d"))), Seq((B, D, H, HKV, HD, I, T, Int(2), W))],
          dict(TSIZES)),
    Entry("mamba1_forward", [Seq((r("B*L*dm"), *M1_WEIGHTS, *M1_STATE, w("B*L*dm"))), Seq((MB, ML, MDM))], dict(S1)),
    Entry("mamba1_decode_step", [Seq((r("B*L*dm"), *M1_WEIGHTS, *M1_STATE, w("B*L*dm"))), Seq((MB, MDM))],
          dict(DEC1)),
    Entry("mamba1_forward_fresh", [Seq((r("B*L*dm"), *M1_WEIGHTS, w("B*L*dm"))), Seq((MB, ML, MDM))], dict(S1)),
    Entry("mamba2_forward", [Seq((r("B*L*dm"), *M2_WEIGHTS, *M2_STATE, w("B*L*dm"), w("B*(dm//32)*8192"))),
                             Seq((MB, ML, MDM, Int(0), Float(1e-3), Float(0.1)))], dict(S23)),
    Entry("mamba2_decode_step", [Seq((r("B*L*dm"), *M2_WEIGHTS, *M2_STATE, w("B*L*dm"), w("B*(dm//32)*8192"))),
                                 Seq((MB, MDM, Int(3), Float(1e-3), Float(0.1)))], dict(DEC)),
    Entry("mamba2_forward_fresh", [Seq((r("B*L*dm"), *M2_WEIGHTS, w("B*L*dm"))),
                                   Seq((MB, ML, MDM, Float(1e-3), Float(0.1)))], dict(S23)),
    Entry("mamba3_forward", [Seq((r("B*L*dm"), *M3_WEIGHTS, *M3_STATE, w("B*L*dm"), *M3_OUTS)),
                             Seq((MB, ML, MDM, Int(0), Int(0)))], dict(S23)),
    Entry("mamba3_decode_step", [Seq((r("B*L*dm"), *M3_WEIGHTS, *M3_STATE, w("B*L*dm"), *M3_OUTS)),
                                 Seq((MB, MDM, Int(0), Int(0)))], dict(DEC)),
    Entry("mamba3_forward_fresh", [Seq((r("B*L*dm"), *M3_WEIGHTS, w("B*L*dm"), *M3_OUTS)), Seq((MB, ML, MDM))],
          dict(S23)),
]
