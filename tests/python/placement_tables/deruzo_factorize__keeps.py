"""Placements of deruzo_factorize entries that keep their workers (the scope counter stays at 0
and the call still splits at four workers)."""

MODULE = "deruzo_factorize"

KEEPS = {
    # Every shape but matrix-vector runs the GEMM engine, which packs A and B whole before its
    # first store to C.
    "x_decomp_gemm": {((2,), (0,), "start"): "C over A: the engine reads A and B first",
                      ((2,), (0,), "odd"): "C inside A: the engine reads A and B first",
                      ((2,), (1,), "start"): "C over B: the engine reads A and B first"},
}
