"""Placement sizes of deruzo_charmodel."""

MODULE = "deruzo_charmodel"

# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES = {
    "byte_lm_host_logits": {"B": 2, "L": 6, "D": 8, "H": 2, "KV": 1, "HD": 4, "F": 12, "NL": 1, "V": 16, "b": 48, "l": 5},
    "byte_lm_host_train_step": {"B": 64, "L": 6, "D": 8, "H": 2, "KV": 1, "HD": 4, "F": 12, "NL": 1, "V": 16, "b": 3, "l": 5},
}

SKIP = {}

# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {}
# Loops over independent items on the span runner, which keeps them on the calling thread
# below the size each row names: entry -> (the loop and its file, that size); SPLITS holds
# the sizes at it and just below it.
SMALL = {
    "cast_f64_to_f32": (
        "the cast loop in groups of eight (src/bindings/hotpath_helpers/casts.cpp), split over whole groups by "
        "core::span_split, the stop found over the tasks before any store: one task at the table's sizes",
        "16384 elements"),
}
# Sizes of each SMALL entry at the size its row names and just below it (buffers apart, at four
# workers): the span runner splits the loop at the first and keeps it on the calling thread at
# the second. The span runner splits a loop from a weight of 131072 (core::kSpanSplitWeight).
SPLITS = {
    "cast_f64_to_f32": ({'n': 16384}, {'n': 16383}),
}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "byte_lm_host_logits": {
        ((0, 2), (0, 0), "start"): (
            "output [0][2] over input [0][0]: read first, call.reads_first() in byte_lm_host_logits_binding "
            "(src/bindings/deruzo_charmodel/model_calls.cpp)")},
    "byte_lm_host_next": {((0, 2), (0, 0), "start"): (
        "output [0][2] over input [0][0]: read first, call.reads_first() in byte_lm_host_next_binding "
        "(src/bindings/deruzo_charmodel/model_calls.cpp)")},
    "byte_lm_host_train_step": {
        ((0, 4), (0, 0), "start"): (
            "output [0][4] over input [0][0]: read first, call.reads_first() in byte_lm_host_train_step_binding "
            "(src/bindings/deruzo_charmodel/model_calls.cpp)")},
}
