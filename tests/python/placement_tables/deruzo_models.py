"""Placements of deruzo_models' transforms and density scores at sizes that split their
rows over several tasks (enough components for full panels of eight and a tail)."""
MODULE = "deruzo_models"
SIZES = {
    "pca_transform": {"n": 96, "d": 12, "k": 9},
    "tsvd_transform": {"n": 96, "d": 12, "k": 9},
    "kde_score_samples": {"n": 200, "d": 8, "r": 300},
}
SKIP = {}
