MODULE = "deruzo_treetools"
# Sizes for an entry's placements where the fuzz table's are too small to split into several
# tasks at 3 workers. The Kernel SHAP schedule arrays of the fuzz table fix M = 6 and 20
# samples; rows, background rows and outputs are free.
SIZES = {
    "x_trees_block_mean": {"blocks": 64, "nb": 64, "width": 16},
    "x_trees_kshap_synth": {"rows": 200, "B": 40},
    "x_trees_kshap_solve": {"rows": 200, "B": 40, "O": 2},
    "x_trees_pshap_synth": {"rows": 100, "B": 40, "M": 4, "P": 2},
    "x_trees_pshap_values": {"rows": 100, "B": 40, "M": 4, "P": 2, "O": 2},
    # The table's forest is one stump: the cover pass splits over (tree, row) items.
    "x_trees_tree_shap_prepare": {"n_rows": 30000, "n_features": 2},
    "x_trees_tree_shap": {"n_rows": 4000, "n_features": 2},
    # Serial walks: enough rows that later rows walk by what earlier rows stored over the
    # node arrays (their child links and split columns are laid under every output).
    "x_trees_forest_auxiliary": {"n_rows": 64},
    "x_trees_onehot_leaves": {"n_rows": 64},
}
# Loops in order on the calling thread at any size: each row walks by what earlier rows
# stored, or the folds are dealt class by class.
SERIAL = {name: "one pass in order on the calling thread" for name in (
    "x_trees_forest_auxiliary", "x_trees_onehot_leaves", "x_trees_device_folds")}
# Placements left out, by entry: (output argument path, input argument path) -> why.
SKIP = {}
