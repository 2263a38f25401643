"""Placement sizes of the deruzo_proximity entries that deruzo_proximity.py leaves at the fuzz
table's sizes. They run on the calling thread, so their sizes only put the odd offset (1021
elements) inside their inputs and give an output over an input many elements to clobber.
xn_p2v_fill and xn_p2v_iota read no buffer, and xn_louvain_csr keeps its six vertices: its
column fill pairs 0-1, 2-3, 4-5 and is symmetric for those alone."""

MODULE = "deruzo_proximity"

SIZES = {
    "xn_p2v_class_counts": {"n": 5000, "k": 8},
    "xn_p2v_const_cols": {"n": 1000, "d": 5},
    "xn_p2v_row_sort": {"m": 50, "e": 3000, "P": 4096},
    "xn_ocsvm": {"n": 300},
}

SKIP = {}
