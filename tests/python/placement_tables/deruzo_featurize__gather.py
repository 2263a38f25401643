MODULE = "deruzo_featurize"
# The imputer's gather and scatter run on the calling thread: sizes long enough that the
# odd placement lies 1021 elements into the row and column lists.
SIZES = {
    "x_prep_ii_gather": {"d": 4, "m": 2100, "k": 3},
    "x_prep_ii_scatter": {"d": 4, "m": 2100},
}
SKIP = {}
# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {
    "x_prep_ii_scatter": (
        "the scatter loop of ii_scatter_binding (src/bindings/deruzo_featurize/imputer_rows.cpp) runs on the calling "
        "thread: a repeated row keeps its last value",
        "the last index wins: a repeated index keeps the later item"),
}
# Loops that never split, at any size: entry -> the loop and its file. A row moves to SMALL
# with the span runner's size once a measurement (bench/placement_check.py) says where
# splitting pays.
UNSPLIT = {
    "x_prep_ii_gather": "the row loop of ii_gather (src/x_prep/user_host.cpp) runs on the calling thread",
}
