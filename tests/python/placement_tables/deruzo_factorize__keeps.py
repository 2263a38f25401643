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

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS.update({
    "x_decomp_als_fit": {((1,), (0,), "start"): "output [1] over input [0]: the input is read whole first"},
    "x_decomp_dict_learning": {((1,), (0,), "start"): "output [1] over input [0]: the input is read whole first"},
    "x_decomp_dict_minibatch": {((1,), (0,), "start"): "output [1] over input [0]: the input is read whole first"},
    "x_decomp_ew": {((3,), (0,), "start"): "output [3] exactly over input [0]: element lanes"},
    "x_decomp_fa_em_main": {((1,), (0,), "start"): "output [1] over input [0]: the input is read whole first"},
    "x_decomp_ica_solve": {((1,), (0,), "start"): "output [1] over input [0]: the input is read whole first"},
    "x_decomp_lda_fit": {((1,), (0,), "start"): "output [1] over input [0]: the input is read whole first"},
    "x_decomp_lda_online": {((1,), (0,), "start"): "output [1] over input [0]: the input is read whole first"},
    "x_decomp_lle_iterate": {((5, 0), (0,), "start"): "output [5][0] over input [0]: the input is read whole first"},
    "x_decomp_mcd": {((1,), (0,), "start"): "output [1] over input [0]: the input is read whole first"},
    "x_decomp_mds_fit": {((2,), (0,), "start"): "output [2] over input [0]: the input is read whole first"},
    "x_decomp_mds_setup": {((1,), (0,), "start"): "output [1] over input [0]: the input is read whole first"},
    "x_decomp_nmf_nndsvd": {((3,), (0,), "start"): "output [3] over input [0]: the input is read whole first"},
    "x_decomp_nmf_solve": {((1,), (0,), "start"): "output [1] over input [0]: the input is read whole first"},
    "x_decomp_ortho_rotation": {((1,), (0,), "start"): "output [1] over input [0]: the input is read whole first"},
    "x_decomp_pls_fit": {((2, 0), (0,), "start"): "output [2][0] over input [0]: the input is read whole first"},
    "x_decomp_qr_r": {((1,), (0,), "start"): "output [1] over input [0]: the input is read whole first"},
    "x_decomp_sign_labels": {((2,), (0,), "start"): "output [2] exactly over input [0]: element lanes"},
})
