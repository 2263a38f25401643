"""Placements of deruzo_factorize's estimator entries (the fits written against the matrix
toolkit) at sizes that split one of their toolkit steps over several tasks."""
MODULE = "deruzo_factorize"
SIZES = {
    # n past 1024: the total of the n x m error sums its rows in groups of 1024, two groups.
    "x_decomp_nmf_solve": {"n": 1025},
    # n = 32769: the elementwise steps on a column of U run in two chunks of 32768.
    "x_decomp_nmf_nndsvd": {"n": 32769},
    # f past 4096: each batch row of the cost is summed in 4096-column blocks, the rows in parallel.
    "x_decomp_dict_minibatch": {"f": 4097},
    # Rows past 8 x p = 40: the SVD's R factor runs two row slices side by side.
    "x_decomp_fa_em_main": {"n": 40},
    # p past 4096: the column sums of the varimax step run in two blocks of 4096 rows.
    "x_decomp_ortho_rotation": {"p": 4097},
    # k = r past 12: the fused fixed-point step takes two items of 12 unmixing rows.
    "x_decomp_ica_solve": {"k": 13, "r": 13},
    # n past 256: the scores X w (matrix-vector) run in blocks of 256 rows.
    "x_decomp_pls_fit": {"n": 257},
    # n past 8 x p = 24: the SVD's R factor of the n x p product runs two row slices.
    "x_decomp_lle_iterate": {"n": 24, "nr": 23},
}
