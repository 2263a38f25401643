"""Placement sizes of deruzo_gaussproc."""

MODULE = "deruzo_gaussproc"

# The factor goes back to the caller in pieces of 65536 floats over tasks: 363 x 363 is the
# smallest factor of three pieces.
SIZES = {"cholesky_factor": {"n": 363}, "gpr_fit": {"nt": 363}}

SKIP = {}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "cholesky_factor": {((0, 1), (0, 0), "start"): (
        "output [0][1] over input [0][0]: read first, call.reads_first() in cholesky_factor_binding "
        "(src/bindings/deruzo_gaussproc/fit.cpp)")},
    "cholesky_solve": {((0, 2), (0, 0), "start"): (
        "output [0][2] over input [0][0]: read first, call.reads_first() in cholesky_solve_binding "
        "(src/bindings/deruzo_gaussproc/fit.cpp)")},
    "gpc_fit": {((0, 6), (0, 0), "start"): (
        "output [0][6] over input [0][0]: read first, call.reads_first() in gpc_fit_binding "
        "(src/bindings/deruzo_gaussproc/classify.cpp)")},
    "gpc_ovr_combine": {((0, 0), (0, 2), "start"): (
        "output [0][0] over input [0][2]: read first, call.reads_first() in gpc_ovr_combine_binding "
        "(src/bindings/gp_host_predict.cpp)")},
    "gpc_predict": {((0, 10), (0, 0), "start"): (
        "output [0][10] over input [0][0]: read first, call.reads_first() in gpc_predict_binding "
        "(src/bindings/gp_host_predict.cpp)")},
    "gpr_fit": {((0, 6), (0, 0), "start"): (
        "output [0][6] over input [0][0]: read first, call.reads_first() in gpr_fit_binding "
        "(src/bindings/deruzo_gaussproc/fit.cpp)")},
    "gpr_lml_grad": {((0, 7), (0, 0), "start"): (
        "output [0][7] over input [0][0]: read first, call.reads_first() in gpr_lml_grad_binding "
        "(src/bindings/deruzo_gaussproc/optimize.cpp)")},
    "gpr_optimize": {((0, 8), (0, 0), "start"): (
        "output [0][8] over input [0][0]: read first, call.reads_first() in gpr_optimize_binding "
        "(src/bindings/deruzo_gaussproc/optimize.cpp)")},
    "gpr_predict": {((0, 8), (0, 0), "start"): (
        "output [0][8] over input [0][0]: read first, call.reads_first() in gpr_predict_binding "
        "(src/bindings/gp_host_predict.cpp)")},
    "gpr_predict_cov": {((0, 8), (0, 0), "start"): (
        "output [0][8] over input [0][0]: read first, call.reads_first() in gpr_predict_cov_binding "
        "(src/bindings/deruzo_gaussproc/fit.cpp)")},
    "gpr_sample_y": {((0, 8), (0, 0), "start"): (
        "output [0][8] over input [0][0]: read first, call.reads_first() in gpr_sample_y_binding "
        "(src/bindings/deruzo_gaussproc/fit.cpp)")},
}
