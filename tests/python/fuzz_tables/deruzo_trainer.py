"""Argument descriptions of deruzo_trainer for the entry fuzzer."""
from fuzzlib import Addr, Code, Entry, Float, Int, Seq, Size

MODULE = "deruzo_trainer"
EXCEPTIONS = ("Exception",)

# The offsets table 0, 8, 16, ... gives n = 8·nt elements; its contents are trusted shape
# data (the entry checks their order, not the buffer sizes they imply).
NT = Size("nt", cap=4096, try_huge=True)
OFFSETS = Addr("i32", "nt+1", fill="range:0,8")
FLAT = "8*nt"
# ce_loss keeps a few N·V lists; the contract refuses N past 4e6 and V past 2^24.
N, V = Size("n", cap=4096, try_huge=True), Size("v", cap=4096, try_huge=True)

# The layer calls copy and compute in proportion to their shapes.
SN, SA = Size("n", cap=4096, try_huge=True), Size("A", cap=64, try_huge=True)
ST, SV, SD = (Size(x, cap=4096, try_huge=True) for x in ("T", "V", "d"))
SM, SDM, SNN, SK = (Size(x, cap=512, try_huge=True) for x in ("m", "dm", "n", "k"))

# The head and the sessions allocate and compute in proportion to their shapes.
HR, HV, HW = (Size(x, cap=1024, try_huge=True) for x in ("r", "vo", "w"))
MR, MC = Size("r", cap=512), Size("c", cap=128)
SS, SI, SH, SO = (Size(x, cap=512, try_huge=True) for x in ("s", "i", "h", "o"))

ENTRIES = [Entry(name, []) for name in (
    "neural_arithmetic_profile", "training_host_numeric_mode", "training_host_vendor", "training_host_column",
    "training_host_sabotage", "training_numeric_mode", "training_vendor", "training_chunked_lm_head_enabled",
    "training_experiment_profile")] + [
    Entry("optimizer_step",
          [Addr("f32", FLAT, out=True), Addr("f32", FLAT, out=True), Addr("f32", FLAT, fill="zeros", out=True),
           Addr("f32", FLAT, fill="uniform", out=True), OFFSETS, Addr("i32", "nt", fill="zeros", out=True),
           Addr("f32", 3, out=True),
           Seq((NT, Code((2, 0, 1, 3, -1)), Int(1), Code((0, 1)), Float(0.01), Float(0.9), Float(0.999),
                Float(1e-8), Float(0.01), Float(0.9), Float(0.0), Float(1.0), Code((0, 1))))],
          {"nt": 3}),
    Entry("ce_loss",
          [Addr("f32", 1, out=True), Addr("f32", "n", out=True), Addr("f32", "n*v", out=True), Addr("f32", "n*v"),
           Addr("i32", "n", fill="index:v"),
           Seq((N, V, Int(-100), Code((2, 0, 1, 3, -1)), Int(0), Code((1, 0)), Float(0.1)))],
          {"n": 6, "v": 9}, limits={"n": 4000000, "v": 16777216}),
    Entry("accumulate", [Seq((Addr("f32", "n", out=True), Addr("f32", "n*A"))), Seq((SN, SA, Code((-1, 512, 0))))],
          {"n": 64, "A": 4}),
    Entry("accumulation_is_aligned", [Seq((Int(256), Int(2)))]),
    Entry("embedding_forward",
          [Seq((Addr("f32", "T*d", out=True), Addr("f32", "V*d"), Addr("i32", "T", fill="index:V"))), Seq((ST, SV, SD))],
          {"T": 20, "V": 9, "d": 5}),
    Entry("embedding_backward",
          [Seq((Addr("f32", "V*d", out=True), Addr("f32", "T*d"), Addr("i32", "T", fill="index:V"))), Seq((ST, SV, SD))],
          {"T": 20, "V": 9, "d": 5}),
    Entry("rms_norm_forward",
          [Seq((Addr("f32", "m*dm", out=True), Addr("f32", "m*dm"), Addr("f32", "dm"))), Seq((SM, SDM, Float(1e-6)))],
          {"m": 6, "dm": 10}),
    Entry("rms_norm_backward",
          [Seq((Addr("f32", "m*dm", out=True), Addr("f32", "dm", out=True), Addr("f32", "m*dm"), Addr("f32", "m*dm"),
                Addr("f32", "dm"))), Seq((SM, SDM, Float(1e-6)))],
          {"m": 6, "dm": 10}),
    Entry("linear_forward",
          [Seq((Addr("f32", "m*n", out=True), Addr("f32", "m*k"), Addr("f32", "n*k"))), Seq((SM, SNN, SK))],
          {"m": 5, "n": 4, "k": 7}),
    Entry("linear_backward",
          [Seq((Addr("f32", "m*k", out=True), Addr("f32", "n*k", out=True), Addr("f32", "m*n"), Addr("f32", "m*k"),
                Addr("f32", "n*k"))), Seq((SM, SNN, SK))],
          {"m": 5, "n": 4, "k": 7}),
    Entry("clip_grad_norm",
          [Addr("f32", FLAT, out=True), OFFSETS, Addr("f32", 2, out=True), Seq((NT, Float(1.0)))],
          {"nt": 3}),
    Entry("neural_gemm",
          [Addr("f32", "m*k"), Addr("f32", "n*k"), Addr("f32", "m*n", out=True), Seq((SM, SNN, SK, Code((0, 1, 2, 3, -1))))],
          {"m": 5, "n": 4, "k": 7}, limits={"m": 2**31 - 1, "n": 2**31 - 1, "k": 2**31 - 1}),
    Entry("residual_dropout",
          [Addr("f32", "n"), Addr("f32", "n"), Addr("f32", "n", out=True),
           Seq((SN, Int(3), Int(1), Int(2), Int(5), Float(0.25)))],
          {"n": 64}, limits={"n": 2**31 - 1}),
    Entry("residual_dropout_backward",
          [Addr("f32", "n"), Addr("f32", "n", out=True), Addr("f32", "n", out=True),
           Seq((SN, Int(3), Int(1), Int(2), Int(5), Float(0.25)))],
          {"n": 64}, limits={"n": 2**31 - 1}),
    Entry("neural_rng",
          [Seq((Addr("f32", "n", out=True), Addr("f32", "n"))),
           Seq((SN, Int(0), Int(1), Int(2), Int(3), Code((0, 1, 2, 3, 4, -1)), Float(0.25), Float(1.0)))],
          {"n": 64}),
    Entry("chunked_lm_head_v2_loss",
          [Seq((Addr("f32", 1, out=True), Addr("f32", "r", out=True), Addr("f32", "r", out=True), Addr("f32", "r*w"),
                Addr("f32", "vo*w"), Addr("i32", "r", fill="index:vo"))), Seq((HR, HV, HW))],
          {"r": 5, "vo": 300, "w": 8}),
    Entry("chunked_lm_head_v2_train",
          [Seq((Addr("f32", 1, out=True), Addr("f32", "r", out=True), Addr("f32", "r", out=True),
                Addr("f32", "r*w", out=True), Addr("f32", "vo*w", out=True), Addr("f32", "r*w"), Addr("f32", "vo*w"),
                Addr("i32", "r", fill="index:vo"))), Seq((HR, HV, HW))],
          {"r": 5, "vo": 300, "w": 8}),
    Entry("mlp_bias_activation",
          [Addr("f32", "r*c"), Addr("f32", "c"), Addr("f32", "r*c", out=True), Seq((MR, MC, Code((1, 0, 2, -1))))],
          {"r": 6, "c": 5}, limits={"r": 256, "c": 64}),
    Entry("mlp_relu_backward",
          [Addr("f32", "r*c"), Addr("f32", "r*c"), Addr("f32", "r*c", out=True), Seq((MR, MC))],
          {"r": 6, "c": 5}, limits={"r": 256, "c": 64}),
    Entry("mlp_sum_rows", [Addr("f32", "r*c"), Addr("f32", "c", out=True), Seq((MR, MC))],
          {"r": 6, "c": 5}, limits={"r": 256, "c": 64}),
    Entry("mlp_sessions_rows", [Seq((Seq((Int(2), Int(8)), kind="tuple"), Seq((Int(3), Int(8)), kind="tuple"))), Int(8)]),
    Entry("mlp_sessions",
          [Seq((Addr("f32", "s*o", out=True), Addr("f32", "h*i"), Addr("f32", "h"), Addr("f32", "o*h"), Addr("f32", "o"))),
           Seq((Addr("f32", "s*i"),)), Seq((Seq((SS, Int(4)), kind="tuple"),)), Seq((SI, SH, SO))],
          {"s": 3, "i": 4, "h": 5, "o": 2},
          limits={"h*i": 2**31 - 1, "o*h": 2**31 - 1, "s*max(i,h,o)": 2**31 - 1}),
]
