MODULE = "deruzo_randforest"
# Sizes for an entry's placements where the fuzz table's are too small to split into tasks
# (the resident prediction splits rows in blocks of 64).
SIZES = {"forest_predict_resident_reuse_gpu": {"n_rows": 1000}}
# Placements left out, by entry: (output argument path, input argument path) -> why.
SKIP = {}
# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES.update({
    "rf_predict_proba": {"n_rows": 120, "n_cols": 3, "n_trees": 3, "k": 2},
    "rf_predict_reg": {"n_rows": 120, "n_cols": 3, "n_trees": 3, "k": 1},
})

# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {}
# Loops that never split, at any size: entry -> the loop and its file. A row moves to SMALL
# with the span runner's size once a measurement (bench/placement_check.py) says where
# splitting pays.
UNSPLIT = {
    "forest_export": (
        "the copy of the retained forest's arrays into the caller's buffers (forest_export_binding, "
        "src/bindings/deruzo_randforest/export.cpp) runs on the calling thread"),
}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "rf_predict_proba": {((6,), (0,), "start"): (
        "output [6] over input [0]: read first, call.reads_first() in _rf_predict "
        "(src/bindings/deruzo_randforest/predict.cpp)")},
    "rf_predict_reg": {((6,), (0,), "start"): (
        "output [6] over input [0]: read first, call.reads_first() in _rf_predict "
        "(src/bindings/deruzo_randforest/predict.cpp)")},
}
