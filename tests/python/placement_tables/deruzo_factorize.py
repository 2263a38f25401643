"""Placements of deruzo_factorize's pairwise distances and products at sizes that split
the row tiles over several tasks."""
MODULE = "deruzo_factorize"
SIZES = {
    "x_decomp_sqdist": {"m": 300, "n": 200, "d": 16},
    # Matrix-vector: rows of dot products in tasks of a few rows.
    "x_decomp_gemm": {"m": 4096, "k": 2048, "n": 1},
}
SKIP = {}
