MODULE = "deruzo_linmodels"
# Row loops go by blocks of 2048 rows over the cores: more than two blocks split into
# tasks. The fit is ridge with three penalties (its leave-one-out rows run that way).
SIZES = {
    "x_linear_fit": {"n": 4200, "d": 3, "nX": 12600, "ny": 4200, "nout": 10, "nfw": 8431, "niw": 0, "nip": 4,
                     "nfp": 3},
    "x_linear_decision": {"n": 6200, "d": 4, "k": 2},
    "x_linear_decision_codes": {"n": 6200, "d": 4, "k": 2},
}
SKIP = {}

# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {
    "x_linear_class_prep": (
        "the class counts, folded block by block in row order, and the row weights (class_prep_host, "
        "src/x_linear/class_prep.cpp) run on the calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
}
# Loops that never split, at any size: entry -> the loop and its file. A row moves to SMALL
# with the span runner's size once a measurement (bench/placement_check.py) says where
# splitting pays.
UNSPLIT = {
    "py2dizu_rows": "every mode's row loop (py2dizu_rows, src/core/py2dizu_rows.cpp) runs on the calling thread",
}

# Buffers the call reads or writes only in part at the table's values (argument path -> why).
UNREAD = {"py2dizu_rows": {(2,): "the output: the table's 2*n*k covers the two columns of k = 1; k > 1 writes n*k"}}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "x_linear_decision_codes": {((3,), (0,), "start"): (
        "output [3] over input [0]: read first, call.reads_first() in x_linear_decision_codes_binding "
        "(src/bindings/deruzo_linmodels/decision.cpp)")},
}
