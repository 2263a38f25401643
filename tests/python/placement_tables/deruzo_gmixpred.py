"""Placement sizes of deruzo_gmixpred."""

MODULE = "deruzo_gmixpred"

# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES = {
    "gmm_predict": {"k": 96, "d": 4, "n": 25, "ns": 30},
    "gmm_predict_proba": {"k": 3, "d": 4, "n": 800, "ns": 30},
    "gmm_sample": {"k": 3, "d": 16, "n": 25, "ns": 30},
    "gmm_score_bic_aic": {"k": 3, "d": 4, "n": 800, "ns": 30},
    "gmm_score_samples": {"k": 96, "d": 4, "n": 25, "ns": 30},
}

SKIP = {}
