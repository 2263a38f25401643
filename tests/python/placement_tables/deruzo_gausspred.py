"""Placement tables of deruzo_gausspred."""

MODULE = "deruzo_gausspred"

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "gpc_ovr_combine": {((0, 0), (0, 2), "start"): (
        "output [0][0] over input [0][2]: read first, call.reads_first() in gpc_ovr_combine_binding "
        "(src/bindings/gp_host_predict.cpp)")},
    "gpc_predict": {((0, 10), (0, 0), "start"): (
        "output [0][10] over input [0][0]: read first, call.reads_first() in gpc_predict_binding "
        "(src/bindings/gp_host_predict.cpp)")},
    "gpr_predict": {((0, 8), (0, 0), "start"): (
        "output [0][8] over input [0][0]: read first, call.reads_first() in gpr_predict_binding "
        "(src/bindings/gp_host_predict.cpp)")},
}
