MODULE = "deruzo_featurize"
# Sizes for an entry's placements where the fuzz table's are too small: a program of more
# records, so that an arena inside the program lies over records still to run.
SIZES = {"x_prep_run": {"ops": 6}}
# Placements left out, by entry: (output argument path, input argument path) -> why.
SKIP = {}
