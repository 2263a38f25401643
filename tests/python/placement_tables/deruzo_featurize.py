MODULE = "deruzo_featurize"
# Sizes for an entry's placements where the fuzz table's are too small: a program of more
# records, so that an arena inside the program lies over records still to run.
SIZES = {"x_prep_run": {"ops": 6}}
# Placements left out, by entry: (output argument path, input argument path) -> why.
SKIP = {}
# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {
    "x_prep_ii_rows": (
        "the row scan of ii_rows_binding (src/bindings/deruzo_featurize/imputer_rows.cpp) runs on the calling "
        "thread: each taken row goes after those before it",
        "a prefix: each item's place or value depends on the items before it"),
    "x_prep_kfold_folds": (
        "the shuffle and fold loops of kfold_folds (src/x_prep/folds.cpp) run on the calling thread: one splitmix64 "
        "stream",
        "one generator stream: each draw steps the generator the draws before it left"),
    "x_prep_strat_folds": (
        "the class loop of strat_folds (src/x_prep/folds.cpp) runs on the calling thread: one splitmix64 stream over "
        "the classes in order",
        "one generator stream: each draw steps the generator the draws before it left"),
}
# Loops over independent items left on the calling thread: entry -> (the loop and its
# file, the size below which a dispatch costs more than the loop).
SMALL = {}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "x_prep_strat_folds": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in strat_folds_binding "
        "(src/bindings/deruzo_featurize/folds.cpp)")},
}
