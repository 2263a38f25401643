"""Placements of deruzo_approxnn's searches at sizes that split their query loops over
several tasks (one row per list, as the fuzz table's stored index: n = n_lists)."""
MODULE = "deruzo_approxnn"
IVF = {"n": 64, "dim": 16, "n_lists": 64, "m": 256, "k": 4, "n_probes": 8}
SIZES = {
    "x_ann_ivf_pq_search": dict(IVF, pq_dim=4),
    "x_ann_ivf_sq_search": IVF,
    "x_ann_ivf_rabitq_search": IVF,
    "x_ann_refine": {"n": 200, "d": 16, "m": 128, "c": 32, "k": 8},
    "x_ann_cagra_search": {"n": 200, "d": 8, "g": 8, "m": 256, "k": 3},
}
SKIP = {}
# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES.update({
    "x_ann_cagra_build": {"n": 240, "d": 3, "g": 4},
    "x_ann_ivf_pq_build": {"n": 2048, "dim": 6, "n_lists": 4, "pq_dim": 3},
    "x_ann_ivf_rabitq_build": {"n": 64, "dim": 96, "n_lists": 4},
    "x_ann_ivf_sq_build": {"n": 512, "dim": 48, "n_lists": 32},
})

# Buffers the call never reads at the table's values (argument path -> why).
UNREAD = {"x_ann_tsne_fit": {(0, 1): "the starting layout: the table's random start (mode 1) reads none"}}

# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {
    "x_ann_filter_topk": (
        "the filter of each query's candidate list (filter_topk_host, src/x_ann/filter_topk.cpp) runs one query "
        "after another on the calling thread",
        "a sort or ordered merge: ties and equal keys keep their order of the walk"),
}
# Loops over independent items left on the calling thread: entry -> (the loop and its
# file, the size below which a dispatch costs more than the loop).
SMALL = {}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "x_ann_cagra_build": {((0, 1), (0, 0), "start"): (
        "output [0][1] over input [0][0]: read first, call.reads_first() in write_all "
        "(src/bindings/deruzo_approxnn/module.cpp)")},
    "x_ann_ivf_pq_build": {((0, 1), (0, 0), "start"): (
        "output [0][1] over input [0][0]: read first, call.reads_first() in write_all "
        "(src/bindings/deruzo_approxnn/module.cpp)")},
    "x_ann_ivf_rabitq_build": {
        ((0, 1), (0, 0), "start"): (
            "output [0][1] over input [0][0]: read first, call.reads_first() in write_all "
            "(src/bindings/deruzo_approxnn/module.cpp)")},
    "x_ann_ivf_sq_build": {((0, 1), (0, 0), "start"): (
        "output [0][1] over input [0][0]: read first, call.reads_first() in write_all "
        "(src/bindings/deruzo_approxnn/module.cpp)")},
    "x_ann_tsne_fit": {((0, 2), (0, 0), "start"): (
        "output [0][2] over input [0][0]: read first, call.reads_first() in write_all "
        "(src/bindings/deruzo_approxnn/module.cpp)")},
}
