MODULE = "deruzo_treeinfer"
# The typed gathers run on the calling thread: codes long enough that the odd placement
# lies 1021 elements in.
SIZES = {
    "gather_i64": {"n_table": 50, "n": 3000},
    "gather_f64": {"n_table": 50, "n": 3000},
}
SKIP = {}
SERIAL = {
    "gather_i64": "the check and copy loops of gather_codes (src/bindings/hotpath_helpers/gathers.cpp) run on the"
                  " calling thread",
    "gather_f64": "the check and copy loops of gather_codes (src/bindings/hotpath_helpers/gathers.cpp) run on the"
                  " calling thread",
}
