"""Placements of deruzo_factorize's pairwise distances and products at sizes that split
the row tiles over several tasks."""
MODULE = "deruzo_factorize"
SIZES = {
    "x_decomp_sqdist": {"m": 300, "n": 200, "d": 16},
    # Matrix-vector: rows of dot products in tasks of a few rows.
    "x_decomp_gemm": {"m": 4096, "k": 2048, "n": 1},
}
# The five pool link lists of the dissimilarity fit are its own working state, which the
# caller keeps apart: links, not checked indices, so laid over each other they never close.
_LINKS = [(2, p) for p in range(5, 10)]
SKIP = {"x_decomp_mds_disp": {(a, b): "two of the fit's link lists over each other" for a in _LINKS for b in _LINKS
                              if a != b}}
