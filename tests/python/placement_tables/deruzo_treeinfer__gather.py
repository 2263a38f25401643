import os
import runpy

MODULE = "deruzo_treeinfer"
# The typed gathers: codes long enough that the odd placement lies 1021 elements in (they
# split from 65536 codes).
SIZES = {
    "gather_i64": {"n_table": 50, "n": 3000},
    "gather_f64": {"n_table": 50, "n": 3000},
}
SKIP = {}
# The placements of deruzo_base's gathers of the same names.
_BASE = runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "deruzo_base.py"))
PLACES = {name: _BASE["PLACES"][name] for name in ("gather_i64", "gather_f64")}
# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {}
# Loops over independent items on the span runner, which keeps them on the calling thread
# below the size each row names: entry -> (the loop and its file, that size); SPLITS holds
# the sizes at it and just below it.
SMALL = {
    "gather_i64": (
        "the code check and gather of gather_codes (src/bindings/hotpath_helpers/gathers.cpp), each split over the "
        "codes by core::span_split: one task at the table's sizes",
        "65536 elements"),
    "gather_f64": (
        "the code check and gather of gather_codes (src/bindings/hotpath_helpers/gathers.cpp), each split over the "
        "codes by core::span_split: one task at the table's sizes",
        "65536 elements"),
}
# Sizes of each SMALL entry at the size its row names and just below it (buffers apart, at four
# workers): the span runner splits the loop at the first and keeps it on the calling thread at
# the second. The span runner splits a loop from a weight of 131072 (core::kSpanSplitWeight).
SPLITS = {
    "gather_i64": ({'n': 65536}, {'n': 65535}),
    "gather_f64": ({'n': 65536}, {'n': 65535}),
}
