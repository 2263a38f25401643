MODULE = "deruzo_featurize"
# Sizes for an entry's placements where the fuzz table's are too small: a program of more
# records, so that an arena inside the program lies over records still to run.
SIZES = {"x_prep_run": {"ops": 6}}
# Placements left out, by entry: (output argument path, input argument path) -> why.
SKIP = {}
# Entries whose every loop runs on the calling thread, at any size: no [tasks] check.
SERIAL = {
    "x_prep_ii_rows": "the row scan of ii_rows_binding (src/bindings/deruzo_featurize/imputer_rows.cpp) runs on the"
                      " calling thread: each taken row goes after those before it",
    "x_prep_kfold_folds": "the shuffle and fold loops of kfold_folds (src/x_prep/folds.cpp) run on the calling thread:"
                          " one splitmix64 stream",
    "x_prep_strat_folds": "the class loop of strat_folds (src/x_prep/folds.cpp) runs on the calling thread: one"
                          " splitmix64 stream over the classes in order",
}
