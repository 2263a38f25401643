"""Placement sizes of deruzo_gmixpred."""
import os
import runpy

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

# Buffers the call never reads at the table's values (argument path -> why).
_COVARIANCES = {(0, 2): "the covariances: the model's Cholesky factors stand for them, and the slot is never fetched"}
UNREAD = {name: dict(_COVARIANCES) for name in (
    "gmm_score_samples", "gmm_predict_proba", "gmm_predict", "gmm_score_bic_aic")}
UNREAD["gmm_sample"] = {**_COVARIANCES, (0, 4): "log_det_chol: sampling needs no log-determinant, never fetched"}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why: those of deruzo_gmix, as there.
_GMIX = runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "deruzo_gmix.py"))
KEEPS = {name: _GMIX["KEEPS"][name] for name in (
    "gmm_predict",
    "gmm_predict_proba",
    "gmm_sample",
    "gmm_score_bic_aic",
    "gmm_score_samples",
)}
