MODULE = "deruzo_treeinfer"
# The typed gathers run on the calling thread: codes long enough that the odd placement
# lies 1021 elements in.
SIZES = {
    "gather_i64": {"n_table": 50, "n": 3000},
    "gather_f64": {"n_table": 50, "n": 3000},
}
SKIP = {}
