MODULE = "deruzo_featurize"
# The imputer's gather and scatter run on the calling thread: sizes long enough that the
# odd placement lies 1021 elements into the row and column lists.
SIZES = {
    "x_prep_ii_gather": {"d": 4, "m": 2100, "k": 3},
    "x_prep_ii_scatter": {"d": 4, "m": 2100},
}
SKIP = {}
