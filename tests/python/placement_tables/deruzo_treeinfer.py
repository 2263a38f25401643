MODULE = "deruzo_treeinfer"
# Sizes for an entry's placements where the fuzz table's are too small to split into tasks
# (the grove prediction splits rows in blocks of 64).
SIZES = {"forest_host_groves_predict": {"n_rows": 1000}}
# Placements left out, by entry: (output argument path, input argument path) -> why.
SKIP = {}
# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {
    "forest_host_gbdt_expand_ctr": (
        "the column and row loops of simple_path (src/core/gbdt_host_ctr.cpp) and of expand_tensor_ctr_columns "
        "(src/gbdt/models/tensor_ctr_apply.cpp, where a tensor column reads the quantised columns before it) run on "
        "the calling thread",
        "the first failing item in order decides where it stops and what it refuses"),
}
# Loops over independent items on the span runner, which keeps them on the calling thread
# below the size each row names: entry -> (the loop and its file, that size); SPLITS holds
# the sizes at it and just below it.
SMALL = {
    "argmax_rows_f32": (
        "the row loop of argmax_rows (src/bindings/host_helpers/row_stats.cpp), split over rows by core::span_split: "
        "one task at the table's sizes",
        "131072 cells"),
    "argmax_rows_f64": (
        "the row loop of argmax_rows (src/bindings/host_helpers/row_stats.cpp), split over rows by core::span_split: "
        "one task at the table's sizes",
        "131072 cells"),
    "cast_f64_to_f32": (
        "the cast loop in groups of eight (src/bindings/hotpath_helpers/casts.cpp), split over whole groups by "
        "core::span_split, the stop found over the tasks before any store: one task at the table's sizes",
        "16384 elements"),
    "forest_host_gbdt_sigmoid": (
        "the element loop of sigmoid (src/bindings/deruzo_treeinfer/gbdt.cpp), split over the elements by "
        "core::span_split: one task at the table's sizes",
        "131072 elements"),
    "forest_host_gbdt_sigmoid_pair": (
        "the element loop of sigmoid (src/bindings/deruzo_treeinfer/gbdt.cpp), split over the elements by "
        "core::span_split: one task at the table's sizes",
        "131072 elements"),
}
# Sizes of each SMALL entry at the size its row names and just below it (buffers apart, at four
# workers): the span runner splits the loop at the first and keeps it on the calling thread at
# the second. The span runner splits a loop from a weight of 131072 (core::kSpanSplitWeight).
SPLITS = {
    "argmax_rows_f32": ({'n_rows': 32768, 'n_cols': 4}, {'n_rows': 32767, 'n_cols': 4}),
    "argmax_rows_f64": ({'n_rows': 32768, 'n_cols': 4}, {'n_rows': 32767, 'n_cols': 4}),
    "cast_f64_to_f32": ({'n': 16384}, {'n': 16383}),
    "forest_host_gbdt_sigmoid": ({'n': 131072}, {'n': 131071}),
    "forest_host_gbdt_sigmoid_pair": ({'n': 131072}, {'n': 131071}),
}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "forest_host_et_predict": {
        ((0, 6), (0, 1), "start"): (
            "output [0][6] over input [0][1]: read first, call.reads_first() in _predict "
            "(src/bindings/deruzo_treeinfer/module.cpp)")},
    "forest_host_gbdt_expand_ctr": {
        ((0, 9), (0, 0), "start"): (
            "output [0][9] over input [0][0]: read first, call.reads_first() in forest_host_gbdt_expand_ctr_binding "
            "(src/bindings/deruzo_treeinfer/gbdt.cpp)")},
    "forest_host_gbdt_predict": {
        ((0, 14), (0, 0), "start"): (
            "output [0][14] over input [0][0]: read first, call.reads_first() in forest_host_gbdt_predict_binding "
            "(src/bindings/deruzo_treeinfer/gbdt.cpp)")},
    "forest_host_gbdt_sigmoid": {((1,), (0,), "start"): (
        "output [1] exactly over input [0]: element lanes listed in sigmoid (src/bindings/deruzo_treeinfer/gbdt.cpp)")},
    "forest_host_rf_predict_proba": {
        ((0, 6), (0, 1), "start"): (
            "output [0][6] over input [0][1]: read first, call.reads_first() in _predict "
            "(src/bindings/deruzo_treeinfer/module.cpp)")},
    "forest_host_rf_predict_reg": {
        ((0, 6), (0, 1), "start"): (
            "output [0][6] over input [0][1]: read first, call.reads_first() in _predict "
            "(src/bindings/deruzo_treeinfer/module.cpp)")},
    "gather_f64": {((4,), (2,), "start"): (
        "output [4] exactly over input [2]: element lanes of the footprint record GatherFootprint (gather_footprint, "
        "src/bindings/hotpath_helpers/gathers.hpp)")},
    "gather_i64": {((4,), (2,), "start"): (
        "output [4] exactly over input [2]: element lanes of the footprint record GatherFootprint (gather_footprint, "
        "src/bindings/hotpath_helpers/gathers.hpp)")},
}
