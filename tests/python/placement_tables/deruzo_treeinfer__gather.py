MODULE = "deruzo_treeinfer"
# The typed gathers run on the calling thread: codes long enough that the odd placement
# lies 1021 elements in.
SIZES = {
    "gather_i64": {"n_table": 50, "n": 3000},
    "gather_f64": {"n_table": 50, "n": 3000},
}
SKIP = {}
# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {}
# Loops over independent items left on the calling thread: entry -> (the loop and its
# file, the size below which a dispatch costs more than the loop).
SMALL = {
    "gather_i64": (
        "the check and copy loops of gather_codes (src/bindings/hotpath_helpers/gathers.cpp) run on the calling "
        "thread",
        "32768 elements"),
    "gather_f64": (
        "the check and copy loops of gather_codes (src/bindings/hotpath_helpers/gathers.cpp) run on the calling "
        "thread",
        "32768 elements"),
}
