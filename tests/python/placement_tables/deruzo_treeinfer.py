MODULE = "deruzo_treeinfer"
# Sizes for an entry's placements where the fuzz table's are too small to split into tasks
# (the grove prediction splits rows in blocks of 64).
SIZES = {"forest_host_groves_predict": {"n_rows": 1000}}
# Placements left out, by entry: (output argument path, input argument path) -> why.
SKIP = {}
# Entries whose every loop runs on the calling thread, at any size: no [tasks] check.
SERIAL = {
    "argmax_rows_f32": "the row loop of argmax_rows (src/bindings/host_helpers/row_stats.cpp) runs on the calling thread",
    "argmax_rows_f64": "the row loop of argmax_rows (src/bindings/host_helpers/row_stats.cpp) runs on the calling thread",
    "cast_f64_to_f32": "the element loop of cast_loop (src/bindings/hotpath_helpers/casts.cpp) runs on the calling thread",
    "forest_host_gbdt_sigmoid": "the element loop of sigmoid (src/bindings/deruzo_treeinfer/gbdt.cpp) runs on the calling"
                                " thread",
    "forest_host_gbdt_sigmoid_pair": "the element loop of sigmoid (src/bindings/deruzo_treeinfer/gbdt.cpp) runs on the"
                                     " calling thread",
    "forest_host_gbdt_expand_ctr": "the column and row loops of simple_path (src/core/gbdt_host_ctr.cpp) and of"
                                   " expand_tensor_ctr_columns (src/gbdt/models/tensor_ctr_apply.cpp, where a tensor"
                                   " column reads the quantised columns before it) run on the calling thread",
}
