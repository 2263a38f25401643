"""Placement sizes of deruzo_gmix."""

MODULE = "deruzo_gmix"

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
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "gmm_fit": {((0, 1), (0, 0), "start"): (
        "output [0][1] over input [0][0]: read first, call.reads_first() in gmm_fit_binding "
        "(src/bindings/deruzo_gmix/module.cpp)")},
    "gmm_predict": {((0, 6), (0, 0), "start"): (
        "output [0][6] over input [0][0]: read first, call.reads_first() in scoring_call "
        "(src/bindings/mixture_host_scoring.cpp)")},
    "gmm_predict_proba": {((0, 6), (0, 0), "start"): (
        "output [0][6] over input [0][0]: read first, call.reads_first() in scoring_call "
        "(src/bindings/mixture_host_scoring.cpp)")},
    "gmm_sample": {((0, 5), (0, 0), "start"): (
        "output [0][5] over input [0][0]: read first, call.reads_first() in gmm_sample_binding "
        "(src/bindings/mixture_host_scoring.cpp)")},
    "gmm_score_bic_aic": {((0, 6), (0, 0), "start"): (
        "output [0][6] over input [0][0]: read first, call.reads_first() in scoring_call "
        "(src/bindings/mixture_host_scoring.cpp)")},
    "gmm_score_samples": {((0, 6), (0, 0), "start"): (
        "output [0][6] over input [0][0]: read first, call.reads_first() in scoring_call "
        "(src/bindings/mixture_host_scoring.cpp)")},
}
