"""Placements of deruzo_factorize's pairwise distances at sizes that split the row tiles
over several tasks."""
MODULE = "deruzo_factorize"
SIZES = {"x_decomp_sqdist": {"m": 300, "n": 200, "d": 16},
         "x_decomp_gemm": {"m": 4096, "k": 2048, "n": 1}}
SKIP = {}
