MODULE = "deruzo_randtrees"
# Sizes for an entry's placements where the fuzz table's are too small to split into tasks
# (the resident prediction splits rows in blocks of 64).
SIZES = {"forest_predict_resident_reuse_gpu": {"n_rows": 1000}}
# Placements left out, by entry: (output argument path, input argument path) -> why.
SKIP = {}

# Run on the calling thread at any size (entry -> the loop, and where it is).
SERIAL = {
    "forest_export": "the copy of the retained forest's arrays into the caller's buffers (forest_export_binding, "
                     "src/bindings/deruzo_randtrees/export.cpp) runs on the calling thread",
}
