"""Placement sizes of deruzo_invlists."""

MODULE = "deruzo_invlists"

# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES = {
    "ivf_flat_build": {"n": 320, "dim": 24, "n_lists": 32},
    # The new rows' nearest-centre search (host_assign) splits once n_new x 8 padded
    # centres x (dim + 4) reaches 2 x 131072: 4096 rows of 4 over the table's 3 lists.
    "ivf_flat_extend": {"n_new": 4096},
}

SKIP = {}

# Run on the calling thread at any size (entry -> the loop, and where it is).
SERIAL = {
    "ivf_finalize_distances": "the copy in, the square roots of postprocess_distances "
                              "(src/ivf/impl/neighbors/ivf_common.cpp) and the copy back run on the calling thread",
    "ivf_merge_shards": "the merge of the shard lists (ivf_merge_shards_host_binding, src/bindings/ivf_index_arrays.cpp) "
                        "runs one query after another on the calling thread",
    "ivf_shard_plan": "the shard numbering and the local ids (ivf_shard_plan_host_binding, "
                      "src/bindings/ivf_index_arrays.cpp) run in id order on the calling thread: each id's local "
                      "number counts the ids before it in its shard",
}
