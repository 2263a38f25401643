"""Placements of deruzo_models' transforms, predictions and density scores at sizes that
split their rows over several tasks (enough components or classes for full panels of eight
and a tail)."""
MODULE = "deruzo_models"
ROWS = {"n": 96, "d": 12, "k": 9}
SIZES = {
    "pca_transform": ROWS,
    "tsvd_transform": ROWS,
    "inverse_transform": ROWS,
    "ols_predict": ROWS,
    "qn_decision_function": {"n": 96, "d": 12, "k": 10},
    "qn_sigmoid": ROWS,
    "qn_softmax": {"n": 96, "d": 12, "k": 5},
    "kde_score_samples": {"n": 200, "d": 8, "r": 300},
    "lm_center": {"n": 2048, "d": 1024},
    "lm_scale_rows": {"n": 2048, "d": 1024},
}
SKIP = {}
# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES.update({
    "dbscan_fit": {"n": 768, "d": 5, "k": 2},
    "dbscan_fit_core": {"n": 768, "d": 5, "k": 2},
    "kernel_ridge_predict": {"n": 384, "d": 5, "r": 11, "t": 2},
    "lm_col_sums": {"n": 3072, "d": 640, "k": 256},
    "lm_col_sums_pair": {"n": 3072, "d": 640, "k": 256},
    "nystroem_transform": {"n": 3072, "d": 5, "k": 2},
    "pca_fit": {"n": 24, "d": 80, "k": 2},
    "qn_fit": {"n": 98304, "d": 5, "k": 2},
    "rbf_sampler_transform": {"n": 192, "d": 40, "k": 16},
    "tsvd_fit": {"n": 24, "d": 80, "k": 2},
})
