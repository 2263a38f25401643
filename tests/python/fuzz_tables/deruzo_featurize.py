"""Argument descriptions of deruzo_featurize for the entry fuzzer."""
from fuzzlib import Addr, Code, Entry, Float, Int, Seq, Size

MODULE = "deruzo_featurize"
EXCEPTIONS = ("Exception",)

N, D, M, K = Size("n"), Size("d"), Size("m"), Size("k")

# A fixed program over arena[0:8] whose records repeat for any record count: clamp
# arena[0:4] into arena[4:8], then zero arena[0:4]. Never mutated: the interpreter trusts
# the slots a program names.
_CLAMP = [235, 4, 0, 4] + [0] * 12
_ZERO = [157, 4, 0] + [0] * 13
PROGRAM = "values:" + ",".join(str(v) for v in _CLAMP + _ZERO)

ENTRIES = [Entry(name, []) for name in (
    "x_prep_host_numeric_mode", "x_prep_host_vendor", "x_prep_host_column", "x_prep_host_sabotage",
    "x_prep_numeric_mode", "x_prep_vendor", "x_prep_py2dizu", "x_prep_label_present", "x_prep_idn_int",
    "x_prep_idn_fam", "x_prep_classical_shared", "x_prep_c08_routes", "x_prep_idn_fam2")] + [
    Entry("x_prep_run", [Addr("f32", 8, out=True), Int(8), Addr("i32", "16*ops", fill=PROGRAM), Size("ops")],
          {"ops": 2}),
    Entry("x_prep_ii_rows", [Addr("f32", "n*d"), Addr("i32", "n", out=True), Seq((N, D, Code((1, 0)), Code((1, 0))))],
          {"n": 12, "d": 3}),
    # Row indices are trusted (the helpers receive no matrix height); column indices are checked.
    Entry("x_prep_ii_gather", [Addr("f32", "3*d"), Addr("i32", "m", fill="values:2,0,1"), Addr("i32", "k", fill="index:d"),
                               Addr("f32", "m*k", out=True), Addr("f32", "m", out=True),
                               Seq((D, M, K, Code((1, -1))))],
          {"d": 4, "m": 5, "k": 3}),
    Entry("x_prep_ii_scatter", [Addr("f32", "3*d", out=True), Addr("i32", "m", fill="values:1,2,0"), Addr("f64", "m"),
                                Seq((D, M, Code((1, 0)), Code((1, 0)))), Seq((Float(-1.0), Float(1.0)))],
          {"d": 4, "m": 6}),
    Entry("x_prep_ii_conv", [Addr("f32", "n*d"), Addr("f32", "n*d"), Seq((N, D, Code((1, 0))))], {"n": 9, "d": 4}),
    Entry("x_prep_strat_folds", [Addr("i32", "n", fill="labels:4"), Addr("i32", "n", out=True),
                                 Seq((N, Int(4), Int(3), Code((1, 0)))), Seq((Int(5), Int(1)))],
          {"n": 30}),
    Entry("x_prep_kfold_folds", [Addr("i32", "n", out=True), Seq((N, Int(3), Code((1, 0)))), Seq((Int(5), Int(1)))],
          {"n": 30}),
]
