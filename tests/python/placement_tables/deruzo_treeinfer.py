MODULE = "deruzo_treeinfer"
# Sizes for an entry's placements where the fuzz table's are too small to split into tasks
# (the grove prediction splits rows in blocks of 64).
SIZES = {"forest_host_groves_predict": {"n_rows": 1000}}
# Placements left out, by entry: (output argument path, input argument path) -> why.
SKIP = {}
