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
    # The element passes split their rows only above 2^20 elements.
    "lm_center": {"n": 2048, "d": 1024},
    "lm_scale_rows": {"n": 2048, "d": 1024},
}
SKIP = {}

# Buffers the call reads or writes only in part at the table's values (argument path -> why).
UNREAD = {"py2dizu_rows": {(2,): "the output: the table's 2*n*k covers the two columns of k = 1; k > 1 writes n*k"}}
