"""Placements of deruzo_models' transforms, predictions, fits and density scores at sizes that
split their rows over several tasks (enough components or classes for full panels of eight
and a tail; the fits and the kernel methods at the smallest sizes whose loops pass their task
thresholds at 4 workers). The entries that run on the calling thread are in ORDERED and
UNSPLIT."""
MODULE = "deruzo_models"
ROWS = {"n": 96, "d": 12, "k": 9}
SIZES = {
    "pca_transform": ROWS,
    "tsvd_transform": ROWS,
    "inverse_transform": ROWS,
    "ols_predict": ROWS,
    "qn_decision_function": {"n": 96, "d": 12, "k": 10},
    "qn_sigmoid": ROWS,
    "qn_softmax": {"n": 96, "d": 12, "k": 5},
    "kde_score_samples": {"n": 200, "d": 8, "r": 300},
    # The element passes split their rows only above 2^20 elements.
    "lm_center": {"n": 2048, "d": 1024},
    "lm_scale_rows": {"n": 2048, "d": 1024},
    # rows x cols at 2^20: col_sums_on_cpu (src/glm/host/center_host.cpp) sums row chunks in tasks.
    "lm_col_sums": {"n": 1024, "d": 1024},
    "lm_col_sums_pair": {"n": 1024, "d": 1024},
    # The fits. n x d^2 at 2^17 (d = 5: n past 5242): the split-k Gram of the columns
    # (host_gram_splitk, src/decomposition/host/pca_oracle.cpp) runs its slots in tasks.
    "pca_fit": {"n": 5243},
    "tsvd_fit": {"n": 5243},
    # n x d^2 at 2^22 with n >= 8 d (two row slices or more): the QR panel slices of the SVD
    # route (host_pca_fit_full, src/decomposition/host/pca_full_oracle.cpp) run in tasks.
    "pca_fit_full": {"n": 4096, "d": 32},
    # n at 2^16 rows: the binary loss rows (over_rows, src/glm/host/qn_oracle.cpp) split; the
    # forward pass would need n x d at 2^19.
    "qn_fit": {"n": 65536},
    # n past 744 (d = 5): the brute-force neighbour scan (tiled_neighbors,
    # src/dbscan/host/dbscan_oracle.cpp), ceil(n / 8) blocks of 24 d n units, passes host_cells' 2^23.
    "dbscan_fit": {"n": 745},
    "dbscan_fit_core": {"n": 745},
    # The kernel methods (src/kernel_methods/host/km_host_oracle.cpp), each past 2 x 32768 units:
    # n past 256 query rows: three blocks of 128 rows, 11 x (d + t + 16) units a row (the rbf rows
    # of kmh_kernel_ridge_predict);
    "kernel_ridge_predict": {"n": 257},
    # n past 1536 rows: nine tiles of 192 rows, k x (d + 16) units a row (the rbf tiles of
    # kmh_kernel_matrix);
    "nystroem_transform": {"n": 1537},
    # n past 1536 rows: thirteen blocks of 128 rows, k x (d + 16) units a row (rbf_sampler_rows).
    "rbf_sampler_transform": {"n": 1537},
}
# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {}
# Loops that never split, at any size: entry -> the loop and its file. A row moves to SMALL
# with the span runner's size once a measurement (bench/placement_check.py) says where
# splitting pays.
UNSPLIT = {
    "labeled_reference_predict": (
        "the nearest-reference search of host_labeled_reference_predict "
        "(src/core/labeled_reference_host_predict.cpp) runs row by row on the calling thread"),
    "py2dizu_rows": (
        "the row loop of the row modes (row_normalize, softmax: src/core/py2dizu_rows.cpp) runs on the calling "
        "thread"),
    "cd_predict": (
        "the product of gemm_oracle_at_leaf (src/gemm/host/gemm_oracle.cpp) runs cell by cell on the calling thread, "
        "stored by one copy (src/bindings/cd_predict_entry.cpp)"),
    "lm_means_finish": (
        "the column loop of lm_means_finish_binding (src/bindings/deruzo_models/lm.cpp) runs on the calling thread"),
}

# Sizes at which a copied caller buffer passes 2 MiB and the copy splits into block tasks: the
# apart call runs once at them, at four workers, and the row's loop must still stay on the
# calling thread.
LARGE = {"cd_predict": {"n": 120000}, "labeled_reference_predict": {"n": 120000}}

SKIP = {}

# Buffers the call reads or writes only in part at the table's values (argument path -> why).
UNREAD = {"py2dizu_rows": {(2,): "the output: the table's 2*n*k covers the two columns of k = 1; k > 1 writes n*k"}}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "cd_predict": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in cd_predict_entry "
        "(src/bindings/cd_predict_entry.cpp)")},
    "dbscan_fit": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in dbscan_fit_run "
        "(src/bindings/deruzo_models/dbscan.cpp)")},
    "dbscan_fit_core": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in dbscan_fit_run "
        "(src/bindings/deruzo_models/dbscan.cpp)")},
    "kernel_ridge_predict": {
        ((0, 3), (0, 0), "start"): (
            "output [0][3] over input [0][0]: read first, call.reads_first() in kernel_ridge_predict_entry "
            "(src/bindings/kernel_method_entries.cpp)")},
    "labeled_reference_predict": {
        ((0, 4), (0, 0), "start"): (
            "output [0][4] over input [0][0]: read first, call.reads_first() in labeled_reference_predict_binding "
            "(src/bindings/deruzo_models/predict.cpp)")},
    "lm_center": {((2,), (0,), "start"): (
        "output [2] exactly over input [0]: element lanes of the footprint record CenterFootprint (center_footprint, "
        "src/glm/host/center_host.hpp)")},
    "lm_col_sums": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in lm_col_sums_binding "
        "(src/bindings/deruzo_models/lm.cpp)")},
    "lm_means_finish": {((1,), (0,), "start"): (
        "output [1] exactly over input [0]: element lanes listed in lm_means_finish_binding "
        "(src/bindings/deruzo_models/lm.cpp)")},
    "lm_scale_rows": {((2,), (0,), "start"): (
        "output [2] exactly over input [0]: element lanes of the footprint record ScaleRowsFootprint "
        "(scale_rows_footprint, src/glm/host/center_host.hpp)")},
    "minmax_transform": {((3,), (0,), "start"): (
        "output [3] over input [0]: read first, call.reads_first() in minmax_transform_entry "
        "(src/bindings/scaler_bindings.cpp)")},
    "nystroem_transform": {((0, 6), (0, 0), "start"): (
        "output [0][6] over input [0][0]: read first, call.reads_first() in nystroem_transform_entry "
        "(src/bindings/kernel_method_entries.cpp)")},
    "ols_fit": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in fit (src/bindings/deruzo_models/linear.cpp)")},
    "pca_fit": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in pca_fit_like "
        "(src/bindings/deruzo_models/pca.cpp)")},
    "pca_fit_full": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in pca_fit_like "
        "(src/bindings/deruzo_models/pca.cpp)")},
    "qn_fit": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in qn_fit_binding "
        "(src/bindings/deruzo_models/qn.cpp)")},
    "qn_predict_binary": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in qn_predict_binary_binding "
        "(src/bindings/deruzo_models/qn.cpp)")},
    "rbf_sampler_transform": {
        ((0, 3), (0, 0), "start"): (
            "output [0][3] over input [0][0]: read first, call.reads_first() in rbf_sampler_transform_entry "
            "(src/bindings/kernel_method_entries.cpp)")},
    "ridge_fit": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in fit (src/bindings/deruzo_models/linear.cpp)")},
    "standard_transform": {((3,), (0,), "start"): (
        "output [3] over input [0]: read first, call.reads_first() in standard_transform_entry "
        "(src/bindings/scaler_bindings.cpp)")},
    "tsvd_explained": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in tsvd_explained_binding "
        "(src/bindings/deruzo_models/pca.cpp)")},
    "tsvd_fit": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in tsvd_fit_like "
        "(src/bindings/deruzo_models/pca.cpp)")},
}
