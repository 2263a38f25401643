"""Placement sizes of deruzo_scoring."""

MODULE = "deruzo_scoring"

# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES = {
    "confusion_matrix": {"n": 32768, "k": 4, "d": 3, "e": 2},
    # The ring of 24 nodes and n - 24 lone nodes (one diagonal entry each): rows x (1 + 40)
    # past 2 x 32768 from n = 1599, where the Laplacian's degree loop and its products with
    # a vector (by_rows, src/spectral/host/spectral_oracle.cpp) split.
    "spectral_embedding_graph": {"n": 1599, "m": 48, "c": 3},
    "spectral_fit_predict_graph": {"n": 1599, "m": 48, "q": 2, "c": 3},
    "spectral_fit_predict_graph_state": {"n": 1599, "m": 48, "q": 2, "c": 3},
}

SKIP = {}

# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {
    "log_loss": (
        "the row loop of host_log_loss and its fold (src/metrics/host/classification_oracle.cpp, "
        "src/core/block_fold.cpp) run on the calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "precision_recall_fscore": (
        "the counting loop of host_precision_recall_fscore (src/metrics/host/classification_oracle.cpp) runs on the "
        "calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "roc_auc_score": (
        "the radix sort and the rank walk of _binary_ranking_checked (src/core/radix_sort.hpp, "
        "src/bindings/deruzo_scoring/classification.cpp) run on the calling thread",
        "a sort or ordered merge: ties and equal keys keep their order of the walk"),
    "precision_recall_curve": (
        "the radix sort and the threshold walk of _binary_ranking_checked (src/core/radix_sort.hpp, "
        "src/bindings/deruzo_scoring/classification.cpp) run on the calling thread",
        "a sort or ordered merge: ties and equal keys keep their order of the walk"),
}
# Loops over independent items left on the calling thread: entry -> (the loop and its
# file, the size below which a dispatch costs more than the loop).
SMALL = {}

# Sizes at which a copied caller buffer passes 2 MiB and the copy splits into block tasks: the
# apart call runs once at them, at four workers, and the row's loop must still stay on the
# calling thread.
LARGE = {"log_loss": {"n": 150000}, "precision_recall_curve": {"n": 600000},
         "precision_recall_fscore": {"n": 600000}, "roc_auc_score": {"n": 600000}}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "confusion_matrix": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in confusion_matrix_binding "
        "(src/bindings/deruzo_scoring/classification.cpp)")},
    "log_loss": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in log_loss_binding "
        "(src/bindings/deruzo_scoring/classification.cpp)")},
    "precision_recall_curve": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in ranking_inputs "
        "(src/bindings/deruzo_scoring/classification.cpp)")},
    "precision_recall_fscore": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in precision_recall_fscore_binding "
        "(src/bindings/deruzo_scoring/classification.cpp)")},
    "roc_auc_score": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in ranking_inputs "
        "(src/bindings/deruzo_scoring/classification.cpp)")},
    "silhouette": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in silhouette_binding "
        "(src/bindings/deruzo_scoring/clustering.cpp)")},
    "spectral_embedding_dataset": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in spectral_embedding_dataset_binding "
        "(src/bindings/deruzo_scoring/spectral_embedding.cpp)")},
    "spectral_embedding_graph": {((3,), (2,), "start"): (
        "output [3] over input [2]: read first, call.reads_first() in spectral_embedding_graph_binding "
        "(src/bindings/deruzo_scoring/spectral_embedding.cpp)")},
    "spectral_fit_predict_dataset": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in fit_plain "
        "(src/bindings/deruzo_scoring/spectral_clustering.cpp)")},
    "spectral_fit_predict_dataset_state": {
        ((0, 1), (0, 0), "start"): (
            "output [0][1] over input [0][0]: read first, call.reads_first() in fit_state "
            "(src/bindings/deruzo_scoring/spectral_clustering.cpp)")},
    "spectral_fit_predict_graph": {((3,), (2,), "start"): (
        "output [3] over input [2]: read first, call.reads_first() in fit_plain "
        "(src/bindings/deruzo_scoring/spectral_clustering.cpp)")},
    "spectral_fit_predict_graph_state": {
        ((0, 3), (0, 2), "start"): (
            "output [0][3] over input [0][2]: read first, call.reads_first() in fit_state "
            "(src/bindings/deruzo_scoring/spectral_clustering.cpp)")},
    "spectral_predict": {((0, 6), (0, 1), "start"): (
        "output [0][6] over input [0][1]: read first, call.reads_first() in spectral_predict_binding "
        "(src/bindings/deruzo_scoring/spectral_clustering.cpp)")},
    "umap_fit_transform": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in umap_fit_transform_binding "
        "(src/bindings/deruzo_scoring/umap.cpp)")},
    "umap_fit_transform_ex": {
        ((0, 1), (0, 0), "start"): (
            "output [0][1] over input [0][0]: read first, call.reads_first() in umap_fit_transform_ex_binding "
            "(src/bindings/deruzo_scoring/umap.cpp)")},
    "umap_transform": {((0, 3), (0, 0), "start"): (
        "output [0][3] over input [0][0]: read first, call.reads_first() in umap_transform_binding "
        "(src/bindings/deruzo_scoring/umap.cpp)")},
}
