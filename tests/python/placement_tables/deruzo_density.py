"""Placement sizes of deruzo_density."""

MODULE = "deruzo_density"

# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES = {
    # The soft pass (hdbh_soft_pass) leaves the calling thread once count x (exemplars +
    # selected) x (d + 8) reaches 2^18. The table's tree fixes m = 8 (every parent and the
    # selected cluster are node 8) and the call starts at row 2, so count is at most 6:
    # 6 x 2 x (d + 8) >= 2^18 from d = 21838.
    "hdbscan_all_points_membership_vectors": {"cnt": 6, "d": 21838},
}

SKIP = {}

# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {
    "hdbscan_generate_prediction_data": (
        "the condensed-tree passes of generate_prediction_data_host (src/hdbscan/impl/prediction_data.cpp: deaths, "
        "leaf flags, the exemplar merge sort and the offsets) run in edge order on the calling thread",
        "a prefix: each item's place or value depends on the items before it"),
}
# Loops over independent items left on the calling thread: entry -> (the loop and its
# file, the size below which a dispatch costs more than the loop).
SMALL = {}

# Sizes at which a copied caller buffer passes 2 MiB and the copy splits into block tasks: the
# apart call runs once at them, at four workers, and the row's loop must still stay on the
# calling thread.
LARGE = {"hdbscan_generate_prediction_data": {"ne": 600000}}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "hdbscan_all_points_membership_vectors": {
        ((0, 8), (0, 0), "start"): (
            "output [0][8] over input [0][0]: read first, listed.reads_first() in Call "
            "(src/bindings/hdbscan_host_predict.cpp)")},
    "hdbscan_approximate_predict": {
        ((0, 8), (0, 0), "start"): (
            "output [0][8] over input [0][0]: read first, listed.reads_first() in Call "
            "(src/bindings/hdbscan_host_predict.cpp)")},
    "hdbscan_fit": {((0, 1), (0, 0), "start"): (
        "output [0][1] over input [0][0]: read first, call.reads_first() in hdbscan_fit_binding "
        "(src/bindings/deruzo_density/module.cpp)")},
    "hdbscan_generate_prediction_data": {
        ((0, 6), (0, 0), "start"): (
            "output [0][6] over input [0][0]: read first, listed.reads_first() in Call "
            "(src/bindings/hdbscan_host_predict.cpp)")},
    "hdbscan_membership_vector": {
        ((0, 11), (0, 0), "start"): (
            "output [0][11] over input [0][0]: read first, listed.reads_first() in Call "
            "(src/bindings/hdbscan_host_predict.cpp)")},
}
