"""Placement sizes of deruzo_gaussproc."""

MODULE = "deruzo_gaussproc"

# The factor goes back to the caller in pieces of 65536 floats over tasks: 363 x 363 is the
# smallest factor of three pieces.
SIZES = {"cholesky_factor": {"n": 363}, "gpr_fit": {"nt": 363}}

SKIP = {}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "cholesky_factor": {((0, 1), (0, 0), "start"): "output [0][1] over input [0][0]: the input is read whole first"},
    "cholesky_solve": {((0, 2), (0, 0), "start"): "output [0][2] over input [0][0]: the input is read whole first"},
    "gpc_fit": {((0, 6), (0, 0), "start"): "output [0][6] over input [0][0]: the input is read whole first"},
    "gpc_ovr_combine": {((0, 0), (0, 2), "start"): "output [0][0] over input [0][2]: the input is read whole first"},
    "gpc_predict": {((0, 10), (0, 0), "start"): "output [0][10] over input [0][0]: the input is read whole first"},
    "gpr_fit": {((0, 6), (0, 0), "start"): "output [0][6] over input [0][0]: the input is read whole first"},
    "gpr_lml_grad": {((0, 7), (0, 0), "start"): "output [0][7] over input [0][0]: the input is read whole first"},
    "gpr_optimize": {((0, 8), (0, 0), "start"): "output [0][8] over input [0][0]: the input is read whole first"},
    "gpr_predict": {((0, 8), (0, 0), "start"): "output [0][8] over input [0][0]: the input is read whole first"},
    "gpr_predict_cov": {((0, 8), (0, 0), "start"): "output [0][8] over input [0][0]: the input is read whole first"},
    "gpr_sample_y": {((0, 8), (0, 0), "start"): "output [0][8] over input [0][0]: the input is read whole first"},
}
