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

SERIAL = {
    "hdbscan_generate_prediction_data": "the condensed-tree passes of generate_prediction_data_host "
                                        "(src/hdbscan/impl/prediction_data.cpp: deaths, leaf flags, the exemplar "
                                        "merge sort and the offsets) run in edge order on the calling thread",
}
