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
    Entry("clip_grad_norm",
          [Addr("f32", FLAT, out=True), OFFSETS, Addr("f32", 2, out=True), Seq((NT, Float(1.0)))],
          {"nt": 3}),
]
