"""Placements of deruzo_factorize entries that keep their workers (the scope counter stays at 0
and the call still splits at four workers)."""

MODULE = "deruzo_factorize"

KEEPS = {
    # Every shape but matrix-vector runs the GEMM engine, which packs A and B whole before its
    # first store to C.
    "x_decomp_gemm": {
        ((2,), (0,), "start"): "C over A: the engine reads A and B first, "
                               "call.reads_first(host::HostExec::gemm_reads_first(m, n, ta)) in gemm_py "
                               "(src/bindings/deruzo_factorize/api.cpp)",
        ((2,), (0,), "odd"): "C inside A: the engine reads A and B first, "
                             "call.reads_first(host::HostExec::gemm_reads_first(m, n, ta)) in gemm_py "
                             "(src/bindings/deruzo_factorize/api.cpp)",
        ((2,), (1,), "start"): "C over B: the engine reads A and B first, "
                               "call.reads_first(host::HostExec::gemm_reads_first(m, n, ta)) in gemm_py "
                               "(src/bindings/deruzo_factorize/api.cpp)"},
}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS.update({
    "x_decomp_als_fit": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in als_fit_py "
        "(src/bindings/deruzo_factorize/fits.cpp)")},
    "x_decomp_dict_learning": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in dict_learning_py "
        "(src/bindings/deruzo_factorize/fits.cpp)")},
    "x_decomp_dict_minibatch": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in minibatch_py "
        "(src/bindings/deruzo_factorize/fits.cpp)")},
    "x_decomp_ew": {((3,), (0,), "start"): (
        "output [3] exactly over input [0]: element lanes of the footprint record EwFootprint "
        "(HostExec::ew_footprint, src/x_decomp/host.hpp)")},
    "x_decomp_fa_em_main": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in fa_em_main_py "
        "(src/bindings/deruzo_factorize/latent.cpp)")},
    "x_decomp_ica_solve": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in ica_solve_py "
        "(src/bindings/deruzo_factorize/latent.cpp)")},
    "x_decomp_lda_fit": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in run_on_model "
        "(src/bindings/deruzo_factorize/topics.cpp)")},
    "x_decomp_lda_online": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in run_on_model "
        "(src/bindings/deruzo_factorize/topics.cpp)")},
    "x_decomp_lle_iterate": {((5, 0), (0,), "start"): (
        "output [5][0] over input [0]: read first, call.reads_first() in lle_iterate_py "
        "(src/bindings/deruzo_factorize/lle.cpp)")},
    "x_decomp_mcd": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in mcd_py "
        "(src/bindings/deruzo_factorize/robust.cpp)")},
    "x_decomp_mds_fit": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in mds_fit_py "
        "(src/bindings/deruzo_factorize/mds.cpp)")},
    "x_decomp_mds_setup": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in mds_setup_host_py "
        "(src/bindings/deruzo_factorize/mds.cpp)")},
    "x_decomp_nmf_nndsvd": {((3,), (0,), "start"): (
        "output [3] over input [0]: read first, call.reads_first() in nmf_nndsvd_py "
        "(src/bindings/deruzo_factorize/nmf.cpp)")},
    "x_decomp_nmf_solve": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in nmf_solve_py "
        "(src/bindings/deruzo_factorize/nmf.cpp)")},
    "x_decomp_ortho_rotation": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in ortho_rotation_py "
        "(src/bindings/deruzo_factorize/latent.cpp)")},
    "x_decomp_pls_fit": {((2, 0), (0,), "start"): (
        "output [2][0] over input [0]: read first, call.reads_first() in pls_fit_py "
        "(src/bindings/deruzo_factorize/latent.cpp)")},
    "x_decomp_qr_r": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in qr_r_py (src/bindings/deruzo_factorize/qr.cpp)")},
    "x_decomp_sign_labels": {((2,), (0,), "start"): (
        "output [2] exactly over input [0]: element lanes listed by call.lane_read and call.lane_write in "
        "sign_labels_py (src/bindings/deruzo_factorize/moves.cpp)")},
})
