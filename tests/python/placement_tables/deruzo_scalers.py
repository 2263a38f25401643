"""Placement sizes of deruzo_scalers."""

MODULE = "deruzo_scalers"

# The transforms copy X in, check it and write the result back in pieces of 65536 floats
# over tasks: 1024 x 192 floats make three pieces.
_SPLIT = {"n": 1024, "d": 192}
SIZES = {"standard_transform": _SPLIT, "minmax_transform": _SPLIT}

SKIP = {}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "minmax_fit": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in minmax_fit_entry "
        "(src/bindings/scaler_bindings.cpp)")},
    "minmax_transform": {((3,), (0,), "start"): (
        "output [3] over input [0]: read first, call.reads_first() in minmax_transform_entry "
        "(src/bindings/scaler_bindings.cpp)")},
    "standard_fit": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in standard_fit_entry "
        "(src/bindings/scaler_bindings.cpp)")},
    "standard_transform": {((3,), (0,), "start"): (
        "output [3] over input [0]: read first, call.reads_first() in standard_transform_entry "
        "(src/bindings/scaler_bindings.cpp)")},
}
