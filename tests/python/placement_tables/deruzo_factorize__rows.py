"""Placements of deruzo_factorize's row solvers and local-embedding entries at sizes that
split their row loops over several tasks."""
MODULE = "deruzo_factorize"
SIZES = {
    "x_decomp_cd_rows": {"n": 600, "k": 24},
    "x_decomp_lasso_rows": {"n": 600, "k": 24},
    "x_decomp_omp_rows": {"n": 600, "k": 24},
    "x_decomp_lars_rows": {"n": 600, "k": 24},
    "x_decomp_als_rows": {"rows": 600, "cols": 40, "k": 16},
    "x_decomp_als_cg_rows": {"rows": 600, "cols": 40, "k": 16},
    "x_decomp_barycenter_rows": {"rows": 600, "ref": 300, "d": 12, "k": 8},
    "x_decomp_lda_rows": {"docs": 400, "K": 12, "V": 60},
    "x_decomp_lda_bound": {"d": 400, "k": 12, "f": 300},
    "x_decomp_lle_local": {"n": 120, "d": 6, "k": 8, "m": 2},
    "x_decomp_lle_apply": {"n": 600, "nf": 300, "k": 8, "c": 4},
}
