"""Placement sizes of deruzo_solvers."""

MODULE = "deruzo_solvers"

# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES = {
    "cd_fit": {"n": 160, "p": 20},
    "linkage_fit": {"n": 30, "d": 12288},
}

SKIP = {}

# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {}
# Loops that never split, at any size: entry -> the loop and its file. A row moves to SMALL
# with the span runner's size once a measurement (bench/placement_check.py) says where
# splitting pays.
UNSPLIT = {
    "cd_predict": (
        "the product X · coef (gemm_oracle_at_leaf, src/gemm/host/gemm_oracle.cpp) runs cell by cell on the calling "
        "thread, then the intercept loop and one copy"),
}

# Sizes at which a copied caller buffer passes 2 MiB and the copy splits into block tasks: the
# apart call runs once at them, at four workers, and the row's loop must still stay on the
# calling thread.
LARGE = {"cd_predict": {"n": 120000}}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "cd_fit": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in cd_fit_binding "
        "(src/bindings/deruzo_solvers/module.cpp)")},
    "cd_predict": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in cd_predict_entry "
        "(src/bindings/cd_predict_entry.cpp)")},
    "linkage_fit": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in linkage_fit_binding "
        "(src/bindings/deruzo_solvers/module.cpp)")},
}
