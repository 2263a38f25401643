"""Argument descriptions of deruzo_statespace for the entry fuzzer."""
from fuzzlib import Addr, Const, Entry, Float, Int, Seq, Size

MODULE = "deruzo_statespace"
EXCEPTIONS = ("Exception",)

# A block's work grows with B·L·d_model²: the caps keep mutated runs small; values past
# 2**60 must still be refused (every count is formed with an overflow check).
B, L = Size("B", cap=3, try_huge=True), Size("L", cap=80, try_huge=True)
DM = Size("dm", cap=64, try_huge=True)
F = "f32"


def r(count):
    return Addr(F, count)


def w(count):
    return Addr(F, count, out=True)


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
DEC = {"B": 2, "L": 1, "dm": 32}

PROBES = ["mamba_host_numeric_mode", "mamba_host_vendor", "mamba_host_column", "mamba_host_sabotage", "mamba_vendor",
          "mamba_numeric_mode", "mamba1_profile", "mamba3_owned_weights_enabled",
          "mamba3_prefill_session_reports_optional", "mamba3_forward_tape_enabled"]

ENTRIES = [Entry(name, []) for name in PROBES] + [
    Entry("mamba1_forward", [Seq((r("B*L*dm"), *M1_WEIGHTS, *M1_STATE, w("B*L*dm"))), Seq((B, L, DM))], dict(S1)),
    Entry("mamba1_decode_step", [Seq((r("B*L*dm"), *M1_WEIGHTS, *M1_STATE, w("B*L*dm"))), Seq((B, DM))],
          {"B": 2, "L": 1, "dm": 16}),
    Entry("mamba2_forward", [Seq((r("B*L*dm"), *M2_WEIGHTS, *M2_STATE, w("B*L*dm"), w("B*(dm//32)*8192"))),
                             Seq((B, L, DM, Int(0), Float(1e-3), Float(0.1)))], dict(S23)),
    Entry("mamba2_decode_step", [Seq((r("B*L*dm"), *M2_WEIGHTS, *M2_STATE, w("B*L*dm"), w("B*(dm//32)*8192"))),
                                 Seq((B, DM, Int(3), Float(1e-3), Float(0.1)))], dict(DEC)),
    Entry("mamba3_forward", [Seq((r("B*L*dm"), *M3_WEIGHTS, *M3_STATE, w("B*L*dm"), *M3_OUTS)),
                             Seq((B, L, DM, Int(0), Int(0)))], dict(S23)),
    Entry("mamba3_decode_step", [Seq((r("B*L*dm"), *M3_WEIGHTS, *M3_STATE, w("B*L*dm"), *M3_OUTS)),
                                 Seq((B, DM, Int(0), Int(0)))], dict(DEC)),
    Entry("mamba3_forward_fresh", [Seq((r("B*L*dm"), *M3_WEIGHTS, w("B*L*dm"), *M3_OUTS)), Seq((B, L, DM))],
          dict(S23)),
    # The kernels take B·L·d_inner as a 32-bit count: the entry refuses past it before reading.
    Entry("mamba1_backward", [Seq((r("B*L*dm"), *M1_WEIGHTS, r("B*L*dm"), w("B*L*dm"), w("dm"), w("4*dm*dm"),
                                   w("8*dm"), w("2*dm"), w("((dm+15)//16+32)*2*dm"), w("(dm+15)//16*2*dm"),
                                   w("2*dm"), w("32*dm"), w("2*dm"), w("2*dm*dm"))), Seq((B, L, DM))],
          dict(S1), limits={"B*L*2*dm": 2**31 - 1}),
    # The Mamba-2 kernels take B·nc·256·d_inner as a 32-bit count; the entry refuses past it.
    Entry("mamba2_backward", [Seq((r("B*L*dm"), *M2_WEIGHTS, r("B*L*dm"), w("B*L*dm"), w("dm"),
                                   w("(4*dm+256+dm//32)*dm"), w("8*dm+1024"), w("2*dm+256"), w("dm//32"),
                                   w("dm//32"), w("dm//32"), w("2*dm"), w("2*dm*dm"))),
                              Seq((B, L, DM, Float(1e-3), Float(0.1)))],
          dict(S23), limits={"B*((L+255)//256)*256*2*dm": 2**31 - 1}),
    # The Mamba-3 kernels take B·L·W, B·nc·nheads·8192 and B·keep·nheads·323 as 32-bit counts
    # (nheads rounded up, keep the rows of the last chunk); the entry refuses past them.
    Entry("mamba3_backward", [Seq((r("B*L*dm"), *M3_WEIGHTS, r("B*L*dm"), w("B*L*dm"), w("dm"),
                                   w("(4*dm+3*(dm//32)+288)*dm"), w("dm//32"), w(128), w(128), w("4*dm"),
                                   w("4*dm"), w("dm//32"), w("2*dm*dm"))), Seq((B, L, DM))],
          dict(S23), limits={"B*L*(4*dm+3*((dm+31)//32)+288)": 2**31 - 1,
                             "B*max(1,(L+63)//64)*((dm+31)//32)*8192": 2**31 - 1,
                             "B*(L-64*(max(1,(L+63)//64)-1))*((dm+31)//32)*323": 2**31 - 1}),
    # The session calls refuse: no session type is registered.
    Entry("mamba3_prefill_session_create", [], ok=False),
    Entry("mamba3_prefill_session_info", [Const(None)], ok=False),
    Entry("mamba3_prefill_session_close", [Const(None)], ok=False),
    Entry("mamba3_prefill_session_install_weights", [Const(None), Const(None), Const(None)], ok=False),
    Entry("mamba3_prefill_session_forward_owned", [Const(None), Const([]), Const([])], ok=False),
    Entry("mamba3_prefill_session_backward_owned", [Const(None), Const([]), Const([])], ok=False),
    Entry("mamba3_prefill_session_export_weights", [Const(None), Const(None), Int(3)], ok=False),
]
