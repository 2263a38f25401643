"""Placements of deruzo_factorize's pairwise distances at sizes that split the row tiles
over several tasks."""
MODULE = "deruzo_factorize"
SIZES = {"x_decomp_sqdist": {"m": 300, "n": 200, "d": 16},
         "x_decomp_gemm": {"m": 4096, "k": 2048, "n": 1}}
SKIP = {}
# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES.update({
    "x_decomp_ew": {"n": 40960, "w": 8192},
    "x_decomp_fa_em_main": {"s": 20, "p": 5, "K": 2, "it": 4, "n": 40},
    "x_decomp_geqrf": {"m": 448, "n": 256},
    "x_decomp_ica_solve": {"k": 24, "r": 24, "n": 400},
    "x_decomp_lanczos": {"n": 384, "k0": 0, "k1": 3, "kmax": 4},
    "x_decomp_lu_gesv": {"n": 96, "r": 48},
    "x_decomp_lu_solve": {"n": 96, "r": 48},
    "x_decomp_nmf_solve": {"n": 1536, "m": 5, "k": 3},
    "x_decomp_pls_fit": {"n": 480, "p": 5, "q": 3, "m": 2},
    "x_decomp_qr_r": {"m": 36, "n": 4},
    "x_decomp_rand": {"n": 40960},
    "x_decomp_rand_gamma": {"n": 40960},
    "x_decomp_svd": {"m": 36, "n": 4},
})
