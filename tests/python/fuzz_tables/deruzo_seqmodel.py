"""Argument descriptions of deruzo_seqmodel's entries for the entry fuzzer."""
from fuzzlib import Addr, Code, Entry, Float, Int, Seq, Size

MODULE = "deruzo_seqmodel"
EXCEPTIONS = ("Exception",)

_PROBES = [
    Entry(name, [], {})
    for name in (
        "x_sequence_host_numeric_mode",
        "x_sequence_host_vendor",
        "x_sequence_host_column",
        "x_sequence_host_sabotage",
        "x_sequence_numeric_mode",
        "x_sequence_vendor",
    )
]

# Recurrent networks: the parameter count is given for the widest cell (4 gates); epochs,
# steps and widths size working memory and run time, so they are capped.
_P = "4*H*(I + H + 2) + (L - 1)*4*H*(2*H + 2) + O*(H + 1)"
_STEPS = "e*((N + max(B, 1) - 1)//max(B, 1))"
_SPEC = (Code((2, 0, 1, 3)), Size("I", cap=16, try_huge=True), Size("H", cap=16, try_huge=True),
         Size("L", cap=3, try_huge=True), Size("O", cap=8, try_huge=True))
_RNN = [
    Entry("rnn_fit",
          [Seq((Addr("f32", "N*T*I"), Addr("f32", "N*O", fill="labels:O"), Addr("f32", _P, out=True),
                Addr("f32", _STEPS, out=True), Addr("f32", _STEPS, fill="uniform"))),
           Seq(_SPEC + (Code((1, 0)), Size("N", cap=64), Size("T", cap=16, try_huge=True), Size("e", cap=3, try_huge=True),
                        Size("B"), Code((1, 0, 2, 3, 4, 7, 8, 9)), Code((0, 1)), Code((1, 0)), Int(5), Int(0))),
           Seq((Float(0.9), Float(0.999), Float(1e-8), Float(0.0), Float(0.0), Float(0.0)))],
          {"I": 2, "H": 3, "L": 2, "O": 3, "N": 7, "T": 4, "e": 2, "B": 3}, exact_counts=False,
          limits={"N": 2**24 - 1, "e*N": 2**31 - 2}),
    Entry("rnn_predict",
          [Seq((Addr("f32", "N*T*I"), Addr("f32", _P), Addr("f32", "N*O", out=True), Addr("f32", "N*T*H", out=True))),
           Seq(_SPEC + (Code((1, 0)), Size("N", cap=256), Size("T", cap=16, try_huge=True), Size("chunk"), Code((1, 0))))],
          {"I": 2, "H": 3, "L": 2, "O": 3, "N": 7, "T": 4, "chunk": 3}, exact_counts=False,
          limits={"N": 2**24 - 1}),
    Entry("rnn_n_params", [Seq(_SPEC)], {"I": 2, "H": 3, "L": 2, "O": 3}),
]

# One hidden layer of h units and the two-column flag after it.
_MLP = [
    # Y is read as N int32 codes (flag 1) or N × O float32 targets (flag 0); epochs and rows run work.
    Entry("mlp_fit",
          [Seq((Addr("f32", "N*D"), Addr("i32", "N*O", fill="labels:O"), Addr("f32", "(D + 1)*h + (h + 1)*O", out=True),
                Addr("f32", "it", out=True))),
           Seq((Size("N", cap=512, try_huge=True), Size("D", cap=64, try_huge=True), Size("O", cap=16, try_huge=True),
                Code((2, 0, 1, 3)), Code((4, 0, 1, 2, 3)), Code((2, 0, 1)), Code((0, 1, 2)), Code((0, 1, 2)),
                Code((0, 1)), Size("batch", cap=4096), Size("it", cap=8), Code((1, 0)), Int(7), Int(10), Int(1),
                Size("h", cap=64, try_huge=True), Code((1, 0, 2)))),
           Seq((Float(0.01), Float(0.9), Float(0.999), Float(1e-8), Float(0.9), Float(0.5), Float(1e-4),
                Float(1e-4)))],
          {"N": 9, "D": 3, "O": 3, "batch": 4, "it": 3, "h": 5}, exact_counts=False),
    Entry("mlp_predict",
          [Seq((Addr("f32", "N*D"), Addr("f32", "(D + 1)*h + (h + 1)*O"), Addr("f32", "N*max(O, 2)", out=True))),
           Seq((Size("N", cap=4096, try_huge=True), Size("D", cap=64, try_huge=True), Size("O", cap=16, try_huge=True),
                Code((2, 0, 1, 3)), Code((1, 0, 2, 3, 4)), Size("chunk"), Int(1), Size("h", cap=64, try_huge=True),
                Code((1, 0))))],
          {"N": 9, "D": 3, "O": 1, "chunk": 4, "h": 5}, exact_counts=False),
]

# The replays of the optimizer steps cost t − t0 scalar steps: t is capped.
_OPTIM = [
    Entry("optimizer_step",
          [Seq((Addr("f32", "n", out=True), Addr("f32", "n"), Addr("f32", "n", out=True), Addr("f32", "n", out=True),
                Addr("f32", "n", out=True), Addr("f32", 3, fill="zeros", out=True))),
           Seq((Size("n"), Code((1, 0, 2, 3, 4, 7, 8, 9, 5)), Code((0, 1)), Int(3, cap=64), Int(2, cap=64))),
           Seq((Float(0.01), Float(0.9), Float(0.999), Float(1e-8), Float(0.01), Float(0.004)))],
          {"n": 37}),
    Entry("adafactor_step",
          [Seq((Addr("f32", "max(C, 1)*R", out=True), Addr("f32", "max(C, 1)*R"), Addr("f32", "R", fill="uniform", out=True),
                Addr("f32", "max(C, 1)", fill="uniform", out=True))),
           Seq((Size("R"), Size("C"), Int(3, cap=64))),
           Seq((Float(0.01), Float(-0.8), Float(1e-30), Float(1e-3), Float(1.0), Float(0.01)))],
          {"R": 9, "C": 5}),
    Entry("lamb_step",
          [Seq((Addr("f32", "N", out=True), Addr("f32", "N"), Addr("f32", "N", out=True),
                Addr("f32", "N", fill="uniform", out=True), Addr("f32", 2, fill="uniform", out=True))),
           Seq((Int(1), Int(3, cap=64), Code((31, 0, 8, 16, 2)), Int(0), Size("N"))),
           Seq((Float(0.01), Float(0.9), Float(0.999), Float(1e-6), Float(0.01), Float(1.0), Float(2.0)))],
          {"N": 41}, limits={"N": 2**31 - 2}),
    Entry("layer_norm",
          [Seq((Addr("f32", "M*D"), Addr("f32", "D"), Addr("f32", "D"), Addr("f32", "M*D", out=True),
                Addr("f32", "M*D"), Addr("f32", "M*D", out=True), Addr("f32", "D", out=True),
                Addr("f32", "D", out=True))),
           Seq((Size("M"), Size("D"), Code((1, 0)), Code((1, 0)), Code((1, 0)))),
           Seq((Float(1e-5),))],
          {"M": 70, "D": 9}),
    Entry("epoch_schedule",
          [Seq((Addr("i32", "e*n", out=True), Addr("i32", "2*e*((n + max(bs, 1) - 1)//max(bs, 1))", out=True))),
           Seq((Size("n"), Size("e"), Size("bs"), Code((1, 0)), Int(12345), Int(-7)))],
          {"n": 23, "e": 3, "bs": 5}, limits={"e*n": 2**31 - 2}),
]

_MOE = [
    Entry("moe_forward",
          [Seq((Addr("f32", "T*D"), Addr("f32", "E*D"), Addr("f32", "E*2*F*D"), Addr("f32", "E*D*F"),
                Addr("f32", "T*D", out=True), Addr("f32", "T*E", out=True), Addr("f32", "T*k", out=True),
                Addr("f32", "T*k", out=True))),
           Seq((Size("T", cap=512, try_huge=True), Size("D", cap=256, try_huge=True), Size("F", cap=64, try_huge=True),
                Size("E", cap=16, try_huge=True), Size("k", cap=16, try_huge=True), Code((1, 0))))],
          {"T": 5, "D": 6, "F": 3, "E": 4, "k": 2}),
]

ENTRIES = _PROBES + _RNN + _OPTIM[:1] + _MLP + _OPTIM[1:] + _MOE


# The decomposition and the Prophet-style pipeline. Series counts and lengths size working
# memory and run time: capped, with huge values tried (they must be refused unallocated).
ENTRIES += [
    Entry("stl",
          [Seq((Addr("f32", "S*N"), Addr("f32", "S*N", out=True), Addr("f32", "S*N", out=True),
                Addr("f32", "S*N", out=True), Addr("f32", "S*N", out=True))),
           Seq((Size("S", cap=16, try_huge=True), Size("N", cap=400, try_huge=True), Int(4), Int(5), Int(7), Int(9),
                Code((0, 7, 3)), Int(1), Int(2), Int(1), Int(2, cap=4), Int(1, cap=4)))],
          {"S": 3, "N": 40}),
    Entry("prophet_days",
          [Seq((Addr("f64", "N", "sorted"), Addr("f64", "N", out=True), Addr("f64", 3, out=True))),
           Seq((Size("N"), Code((0, 1))))],
          {"N": 12}),
    Entry("prophet_features",
          [Seq((Addr("f64", "N", "sorted"), Addr("f64", "ns", "range:7,3"), Addr("f32", "N", out=True),
                Addr("f32", "N*max(ns, 1)", out=True))),
           Seq((Size("N", cap=4096, try_huge=True), Size("ns", cap=16, try_huge=True))),
           Seq((Float(-3.0), Float(10.0)))],
          {"N": 30, "ns": 2}),
    Entry("prophet_changepoints",
          [Seq((Addr("f64", "N", "sorted"), Addr("f64", "K", "values:0.5,-0.25"), Addr("f32", "max(S, K, 1)", out=True))),
           Seq((Size("N"), Size("K"), Int(5), Size("S"))),
           Seq((Float(-1.0), Float(4.0)))],
          {"N": 9, "K": 2, "S": 3}, exact_counts=False,
          note="the output holds K values for user changepoints, S for automatic ones"),
    Entry("prophet_fit",
          [Seq((Addr("f32", "B*N"), Addr("f32", "N", "range:0,0.05"), Addr("f32", "N*ns", "uniform"),
                Addr("f32", "ns", "values:1"), Addr("f32", "N*H", "uniform"), Addr("f32", "S", "values:0.3,0.6"),
                Addr("f32", "C", "values:10"), Addr("f32", "B*(S+C+3)", out=True), Addr("f32", "B*4", out=True))),
           Seq((Size("B", cap=8, try_huge=True), Size("N", cap=256, try_huge=True), Size("ns", cap=8, try_huge=True),
                Size("H", cap=8, try_huge=True), Size("C", cap=40, try_huge=True), Size("S", cap=16, try_huge=True),
                Code((0, 1)), Int(4, cap=20))),
           Seq((Float(0.05),))],
          {"B": 2, "N": 24, "ns": 2, "H": 1, "C": 5, "S": 2}),
    Entry("prophet_predict",
          [Seq((Addr("f32", "B*(S+C+3)"), Addr("f32", "B*4", "values:2"), Addr("f32", "M", "range:0,0.05"),
                Addr("f32", "M*ns", "uniform"), Addr("f32", "ns", "values:1"), Addr("f32", "M*H", "uniform"),
                Addr("f32", "S", "values:0.3,0.6"), Addr("f32", "B*M", out=True), Addr("f32", "B*M", out=True))),
           Seq((Size("B", cap=64, try_huge=True), Size("M", cap=4096, try_huge=True), Size("ns", cap=8, try_huge=True),
                Size("H", cap=8, try_huge=True), Size("C", cap=40, try_huge=True), Size("S", cap=16, try_huge=True),
                Code((0, 1))))],
          {"B": 2, "M": 20, "ns": 2, "H": 1, "C": 5, "S": 2}),
]

# Volatility and vector autoregression. h sizes the GARCH workspace; n and the VAR sizes
# size working memory: capped, with huge values tried.
ENTRIES += [
    Entry("garch",
          [Seq((Addr("f32", "B*n"), Addr("f32", "B*(p+o+q+2)", out=True), Addr("f32", "B*4", out=True),
                Addr("f32", "B*n", out=True), Addr("f32", "B*h", out=True))),
           Seq((Size("B", cap=8, try_huge=True), Size("n", cap=200, try_huge=True), Size("h", cap=64, try_huge=True),
                Size("p"), Size("o"), Size("q"), Code((1, 0, -1))))],
          {"B": 2, "n": 30, "h": 3, "p": 1, "o": 1, "q": 1}, exact_counts=False,
          note="orders past the parameter limit are refused before any buffer is read"),
    Entry("var_fit",
          [Seq((Addr("f32", "n*K"), Addr("f32", "(kt+K*p)*K", out=True), Addr("f32", "K*K", out=True),
                Addr("f32", "(n-p)*K", out=True))),
           Seq((Size("n", cap=2000, try_huge=True), Size("K", cap=16, try_huge=True), Size("p", cap=8, try_huge=True),
                Size("kt")))],
          {"n": 60, "K": 3, "p": 2, "kt": 1}, exact_counts=False,
          note="a design with fewer rows than regressors is refused before any buffer is read"),
    Entry("var_forecast",
          [Seq((Addr("f32", "K*p"), Addr("f32", "K*(K*p+kt)", "uniform"), Addr("f32", "K*h", out=True))),
           Seq((Size("K", cap=64, try_huge=True), Size("p", cap=16, try_huge=True), Size("kt"),
                Size("h", cap=4096, try_huge=True)))],
          {"K": 3, "p": 2, "kt": 1, "h": 5}),
]

# Croston's method. Series count, length and horizon size working memory: capped, with huge
# values tried (they must be refused unallocated).
ENTRIES += [
    # Series length, horizon and season length each size the per-series workspace.
    Entry("theta",
          [Seq((Addr("f32", "B*n"), Addr("f32", "B*h", out=True), Addr("f32", "B*8", out=True))),
           Seq((Size("B", cap=256, try_huge=True), Size("n", cap=512, try_huge=True), Size("h", cap=256, try_huge=True),
                Size("m", cap=64, try_huge=True), Code((-1, 0, 1, 2, 3)), Int(0), Int(0))),
           Seq((Float(1.0), Float(0.5), Float(2.0)))],
          {"B": 3, "n": 30, "h": 5, "m": 4}),
    Entry("croston",
          [Seq((Addr("f32", "B*n"), Addr("f32", "B", out=True))),
           Seq((Size("B", cap=4096, try_huge=True), Size("n", cap=4096, try_huge=True), Code((1, 0, 2))))],
          {"B": 3, "n": 25}),
    Entry("croston_forecast",
          [Seq((Addr("f32", "B"), Addr("f32", "B*h", out=True))),
           Seq((Size("B", cap=4096, try_huge=True), Size("h", cap=4096, try_huge=True)))],
          {"B": 3, "h": 7}),
    # Series length, horizon and season length size the per-series workspace.
    Entry("ets",
          [Seq((Addr("f32", "B*n"), Addr("f32", "B*h", out=True), Addr("f32", "B*10", out=True),
                Addr("f32", "B*m", out=True))),
           Seq((Size("B", cap=256, try_huge=True), Size("n", cap=512, try_huge=True), Size("h", cap=256, try_huge=True),
                Code((1, 0, 2)), Code((1, 0, 2)), Code((0, 1)), Int(0), Code((1, 2, 0)), Size("m", cap=58, try_huge=True))),
           Seq((Float(0.3), Float(0.1), Float(0.9), Float(0.1)))],
          {"B": 3, "n": 30, "h": 5, "m": 4}, exact_counts=False),
]
