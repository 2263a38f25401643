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

# Entries whose every loop runs on the calling thread, at any size: no [tasks] check.
SERIAL = {
    "log_loss": "the row loop of host_log_loss and its fold (src/metrics/host/classification_oracle.cpp,"
                " src/core/block_fold.cpp) run on the calling thread",
    "precision_recall_fscore": "the counting loop of host_precision_recall_fscore"
                               " (src/metrics/host/classification_oracle.cpp) runs on the calling thread",
    "roc_auc_score": "the radix sort and the rank walk of _binary_ranking_checked (src/core/radix_sort.hpp,"
                     " src/bindings/deruzo_scoring/classification.cpp) run on the calling thread",
    "precision_recall_curve": "the radix sort and the threshold walk of _binary_ranking_checked"
                              " (src/core/radix_sort.hpp, src/bindings/deruzo_scoring/classification.cpp) run on the"
                              " calling thread",
}
