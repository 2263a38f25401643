"""Placement sizes of the deruzo_statespace entries."""

MODULE = "deruzo_statespace"

# Two sequences of d_model 64 (two heads each for Mamba-2 and -3): the decode steps' scan
# splits into four (sequence, head) tasks and their write-back into pieces; the forwards
# and backwards run sixteen rows, while each call stays well under a second.
_DECODE = {"B": 2, "L": 1, "dm": 64}
_ROWS = {"B": 2, "L": 16, "dm": 64}

SIZES = {
    "mamba1_forward": {"B": 2, "L": 16, "dm": 32},
    # d_model 128: the non-finite scan of in_proj.weight, 4 x 128 x 128 = 2 x 32768 values
    # (first_nonfinite, src/core/nonfinite_scan.cpp), splits in two; the block stays serial.
    "mamba1_decode_step": {"B": 2, "L": 1, "dm": 128},
    "mamba1_backward": {"B": 2, "L": 16, "dm": 32},
    "mamba2_forward": _ROWS,
    "mamba2_decode_step": _DECODE,
    "mamba2_backward": _ROWS,
    "mamba3_forward": _ROWS,
    "mamba3_forward_fresh": _ROWS,
    "mamba3_decode_step": _DECODE,
    "mamba3_backward": _ROWS,
}

SKIP = {}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "mamba1_backward": {((0, 12), (0, 0), "start"): (
        "output [0][12] over input [0][0]: read first, call.reads_first() in _mamba1_backward_run "
        "(src/bindings/deruzo_statespace/backward.cpp)")},
    "mamba1_decode_step": {
        ((0, 11), (0, 0), "start"): (
            "output [0][11] over input [0][0]: read first, call.reads_first() in _mamba1_run "
            "(src/bindings/mamba_host_runs.cpp)")},
    "mamba1_forward": {((0, 11), (0, 0), "start"): (
        "output [0][11] over input [0][0]: read first, call.reads_first() in _mamba1_run "
        "(src/bindings/mamba_host_runs.cpp)")},
    "mamba2_backward": {((0, 11), (0, 0), "start"): (
        "output [0][11] over input [0][0]: read first, call.reads_first() in _mamba2_backward_run "
        "(src/bindings/deruzo_statespace/backward.cpp)")},
    "mamba2_decode_step": {
        ((0, 10), (0, 0), "start"): (
            "output [0][10] over input [0][0]: read first, call.reads_first() in _mamba2_run "
            "(src/bindings/mamba_host_runs.cpp)")},
    "mamba2_forward": {((0, 10), (0, 0), "start"): (
        "output [0][10] over input [0][0]: read first, call.reads_first() in _mamba2_run "
        "(src/bindings/mamba_host_runs.cpp)")},
    "mamba3_backward": {((0, 11), (0, 0), "start"): (
        "output [0][11] over input [0][0]: read first, call.reads_first() in _mamba3_backward_run "
        "(src/bindings/deruzo_statespace/backward.cpp)")},
    "mamba3_decode_step": {
        ((0, 10), (0, 0), "start"): (
            "output [0][10] over input [0][0]: read first, call.reads_first() in _mamba3_run "
            "(src/bindings/mamba_host_runs.cpp)")},
    "mamba3_forward": {((0, 10), (0, 0), "start"): (
        "output [0][10] over input [0][0]: read first, call.reads_first() in _mamba3_run "
        "(src/bindings/mamba_host_runs.cpp)")},
    "mamba3_forward_fresh": {
        ((0, 10), (0, 0), "start"): (
            "output [0][10] over input [0][0]: read first, call.reads_first() in _mamba3_run "
            "(src/bindings/mamba_host_runs.cpp)")},
}
