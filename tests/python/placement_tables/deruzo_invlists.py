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

# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {
    "ivf_merge_shards": (
        "the merge of the shard lists (ivf_merge_shards_host_binding, src/bindings/ivf_index_arrays.cpp) runs one "
        "query after another on the calling thread",
        "a sort or ordered merge: ties and equal keys keep their order of the walk"),
    "ivf_shard_plan": (
        "the shard numbering and the local ids (ivf_shard_plan_host_binding, src/bindings/ivf_index_arrays.cpp) run "
        "in id order on the calling thread: each id's local number counts the ids before it in its shard",
        "a prefix: each item's place or value depends on the items before it"),
}
# Loops that never split, at any size: entry -> the loop and its file. A row moves to SMALL
# with the span runner's size once a measurement (bench/placement_check.py) says where
# splitting pays.
UNSPLIT = {
    "ivf_finalize_distances": (
        "the copy in, the square roots of postprocess_distances (src/ivf/impl/neighbors/ivf_common.cpp) and the copy "
        "back run on the calling thread"),
}

# Sizes at which a copied caller buffer passes 2 MiB and the copy splits into block tasks: the
# apart call runs once at them, at four workers, and the row's loop must still stay on the
# calling thread.
LARGE = {"ivf_finalize_distances": {"count": 600000}}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "ivf_flat_build": {((0, 1), (0, 0), "start"): (
        "output [0][1] over input [0][0]: read first, call.reads_first() in ivf_verdict "
        "(src/bindings/ivf_index_arrays.cpp)")},
    "ivf_flat_build_and_search": {
        ((0, 2), (0, 0), "start"): (
            "output [0][2] over input [0][0]: read first, call.reads_first() in ivf_verdict "
            "(src/bindings/ivf_index_arrays.cpp)")},
    "ivf_flat_extend": {((0, 6), (0, 0), "start"): (
        "output [0][6] over input [0][0]: read first, call.reads_first() in ivf_verdict "
        "(src/bindings/ivf_index_arrays.cpp)")},
    "ivf_flat_index_search": {
        ((1, 1), (1, 0), "start"): (
            "output [1][1] over input [1][0]: read first, call.reads_first() in ivf_verdict "
            "(src/bindings/ivf_index_arrays.cpp)")},
    "ivf_flat_partial_search": {
        ((0, 6), (0, 0), "start"): (
            "output [0][6] over input [0][0]: read first, call.reads_first() in ivf_verdict "
            "(src/bindings/ivf_index_arrays.cpp)")},
    "ivf_flat_search": {((0, 6), (0, 0), "start"): (
        "output [0][6] over input [0][0]: read first, call.reads_first() in ivf_verdict "
        "(src/bindings/ivf_index_arrays.cpp)")},
}
