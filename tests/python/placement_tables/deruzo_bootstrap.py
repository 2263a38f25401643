"""Placement sizes of deruzo_bootstrap."""

MODULE = "deruzo_bootstrap"

# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES = {
    "resample_indices": {"rows": 2000, "ns": 1200},
}

SKIP = {}

# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {
    "monte_carlo_integrate": (
        "the draws are reduced 256 at a time and the chunk sums added left to right (_mc_run, "
        "src/bindings/deruzo_bootstrap/resampling.cpp) on the calling thread: that order defines the estimate",
        "a fixed-order reduction: the sum or count is formed in one order"),
}
# Loops over independent items left on the calling thread: entry -> (the loop and its
# file, the size below which a dispatch costs more than the loop).
SMALL = {}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "bootstrap": {((0, 1), (0, 0), "start"): (
        "output [0][1] over input [0][0]: read first, call.reads_first() in bootstrap_binding "
        "(src/bindings/deruzo_bootstrap/bootstrap.cpp)")},
    "bootstrap_unpaired": {((0, 2), (0, 0), "start"): (
        "output [0][2] over input [0][0]: read first, call.reads_first() in bootstrap_unpaired_binding "
        "(src/bindings/deruzo_bootstrap/bootstrap.cpp)")},
    "monte_carlo_integrate": {
        ((0, 2), (0, 0), "start"): (
            "output [0][2] over input [0][0]: read first, call.reads_first() in monte_carlo_integrate_binding "
            "(src/bindings/deruzo_bootstrap/resampling.cpp)")},
    "permutation_samples": {
        ((0, 2), (0, 0), "start"): (
            "output [0][2] over input [0][0]: read first, call.reads_first() in permutation_samples_binding "
            "(src/bindings/deruzo_bootstrap/resampling.cpp)")},
    "permutation_test": {((0, 2), (0, 0), "start"): (
        "output [0][2] over input [0][0]: read first, call.reads_first() in permutation_test_binding "
        "(src/bindings/deruzo_bootstrap/resampling.cpp)")},
}
