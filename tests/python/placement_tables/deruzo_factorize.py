"""Placements of deruzo_factorize's pairwise distances and products at sizes that split
the row tiles over several tasks."""
MODULE = "deruzo_factorize"
SIZES = {
    "x_decomp_sqdist": {"m": 300, "n": 200, "d": 16},
    # An engine shape (the matrix-vector form's placements have their own test, with the
    # tasks it runs): the engine splits the 128 x 128 blocks of C.
    "x_decomp_gemm": {"m": 256, "k": 128, "n": 256},
    # Elementwise cells and draws in chunks of 32768: n = 32769 makes two chunks.
    "x_decomp_ew": {"n": 32769, "w": 8},
    "x_decomp_rand": {"n": 32769},
    "x_decomp_rand_gamma": {"n": 32769},
}
# Factorisations and solves.
SIZES.update({
    # (n - 1) x n past 2^18 at the first step: the row blocks of 32 below the pivot split.
    "x_decomp_lu": {"n": 513},
    # Two groups of 16 right-hand sides with 16 n^2 x 2 past 2^17: the column groups split.
    "x_decomp_lu_solve": {"n": 64, "r": 17},
    # The factor stays serial at n = 64; its solve splits as lu_solve's does.
    "x_decomp_lu_gesv": {"n": 64, "r": 17},
    # 3 n^2 past 65536: the sign flip of the eigenvector columns splits (n = 148).
    "x_decomp_eigh": {"n": 148},
    # m past 8 x n = 32: the R factor runs two row slices side by side.
    "x_decomp_qr_r": {"m": 32},
    "x_decomp_svd": {"m": 32},
    # m x n x min(m, n) past 2^22 (162 x 161): the look-ahead's column blocks split.
    "x_decomp_geqrf": {"m": 162, "n": 161},
    # m x qc past 2^17 (2048 x 64): the slice partials and row updates of each reflector split.
    "x_decomp_orgqr": {"m": 2048, "qc": 64},
    # n past 256: the row dots of each step run in blocks of 256 rows.
    "x_decomp_lanczos": {"n": 257},
    # The apply of the factorization that the fuzz table keeps for each call runs one task per panel of
    # 2048 rows (tsqr_host::apply_locked, src/x_decomp/tsqr_host.cpp): m = 4096 makes two; k = 8 columns.
    "x_decomp_tsqr_q": {"m": 4096, "n": 7, "k": 8},
})
# The five pool link lists of the dissimilarity fit are its own working state, which the
# caller keeps apart: links, not checked indices, so laid over each other they never close.
_LINKS = [(2, p) for p in range(5, 10)]
SKIP = {"x_decomp_mds_disp": {(a, b): "two of the fit's link lists over each other" for a in _LINKS for b in _LINKS
                              if a != b}}

# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {
    "x_decomp_chol": (
        "the column-by-column Cholesky factor (cells::chol_lower, src/x_decomp/cells.cpp) runs on the calling "
        "thread: each column needs the ones before it",
        "steps in order: each step starts from the state the one before left"),
    "x_decomp_trisolve": (
        "the forward and back substitutions (cells::trisolve_serial, src/x_decomp/cells.cpp) run on the calling "
        "thread",
        "steps in order: each step starts from the state the one before left"),
    "x_decomp_lu_aux": (
        "the permutation, diagonal and lift loops of HostExec::lu_aux (src/x_decomp/host.cpp) run on the calling "
        "thread",
        "steps in order: each step starts from the state the one before left"),
    "x_decomp_scatter": (
        "the store loop of the entry (src/bindings/deruzo_factorize/moves.cpp) runs on the calling thread, in index "
        "order so that the last index wins",
        "the last index wins: a repeated index keeps the later item"),
    "x_decomp_argmin_all": (
        "the NaN scan, minimum and position loops of the entry (src/bindings/deruzo_factorize/moves.cpp) run on the "
        "calling thread",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "x_decomp_reduce": (
        "the reduction of the entry (src/bindings/deruzo_factorize/moves.cpp) runs on the calling thread, stopping "
        "at the first NaN",
        "a fixed-order reduction: the sum or count is formed in one order"),
    "x_decomp_triu_nonzero": (
        "the row-by-row scan of moves::triu_nonzero (src/x_decomp/moves.cpp) runs on the calling thread",
        "a prefix: each item's place or value depends on the items before it"),
    "x_decomp_argsort_f32": (
        "the sort of moves::argsort_f32 (src/x_decomp/moves.cpp) runs on the calling thread",
        "a sort or ordered merge: ties and equal keys keep their order of the walk"),
    "x_decomp_order_f": (
        "the sort of moves::order_f (src/x_decomp/moves.cpp) runs on the calling thread",
        "a sort or ordered merge: ties and equal keys keep their order of the walk"),
    "x_decomp_order_small": (
        "the sort of moves::order_small (src/x_decomp/moves.cpp) runs on the calling thread",
        "a sort or ordered merge: ties and equal keys keep their order of the walk"),
    "x_decomp_select_smallest": (
        "the sort and mask of moves::select_smallest (src/x_decomp/moves.cpp) run on the calling thread",
        "a sort or ordered merge: ties and equal keys keep their order of the walk"),
    "x_decomp_topn_desc": (
        "the selection of moves::topn_desc (src/x_decomp/moves.cpp) runs on the calling thread",
        "a sort or ordered merge: ties and equal keys keep their order of the walk"),
    "x_decomp_iso_order": (
        "the run re-sort of moves::iso_order (src/x_decomp/moves.cpp) runs on the calling thread",
        "a sort or ordered merge: ties and equal keys keep their order of the walk"),
    "x_decomp_move": (
        "the checked index moves of moves::move_host (src/x_decomp/moves.cpp) run on the calling thread",
        "the first failing item in order decides where it stops and what it refuses"),
    "x_decomp_graph_knn": (
        "the per-row insertion selection of graph_host::knn (src/x_decomp/graph_host.cpp) runs on the calling thread",
        "a sort or ordered merge: ties and equal keys keep their order of the walk"),
    "x_decomp_graph_knn_dense": (
        "the scatter of graph_host::knn_dense (src/x_decomp/graph_host.cpp) runs on the calling thread",
        "the last index wins: a repeated index keeps the later item"),
    "x_decomp_graph_lle_iw": (
        "the scatter of graph_host::lle_iw (src/x_decomp/graph_host.cpp) runs on the calling thread",
        "the last index wins: a repeated index keeps the later item"),
    "x_decomp_graph_radius": (
        "the cell loop of graph_host::radius (src/x_decomp/graph_host.cpp) runs on the calling thread",
        "the first failing item in order decides where it stops and what it refuses"),
    "x_decomp_graph_radius_geo": (
        "the min-plus loop of graph_host::radius_geo (src/x_decomp/graph_host.cpp) runs on the calling thread",
        "steps in order: each step starts from the state the one before left"),
    "x_decomp_graph_components": (
        "the union-find of graph_host::components (src/x_decomp/graph_host.cpp) runs on the calling thread: each "
        "union depends on the ones before it",
        "union-find: each union depends on the ones before it"),
    "x_decomp_graph_join": (
        "the nearest-pair search and joins of graph_host::join (src/x_decomp/graph_host.cpp) run on the calling "
        "thread",
        "union-find: each union depends on the ones before it"),
    "x_decomp_mds_setup": (
        "the pair scan, sort and grouping of mds_iso::mds_setup_host (src/x_decomp/mds_iso.cpp) run on the calling "
        "thread",
        "a sort or ordered merge: ties and equal keys keep their order of the walk"),
    "x_decomp_mds_disp": (
        "the pooling of adjacent violators in mds_iso::mds_disp_host (src/x_decomp/mds_iso.cpp) runs on the calling "
        "thread: each pooling depends on the ones before it",
        "steps in order: each step starts from the state the one before left"),
}
# Loops that never split, at any size: entry -> the loop and its file. A row moves to SMALL
# with the span runner's size once a measurement (bench/placement_check.py) says where
# splitting pays.
UNSPLIT = {
    "x_decomp_r_signs": "the row sign flips (cells::r_signs, src/x_decomp/cells.cpp) run on the calling thread",
    "x_decomp_gather": (
        "the copy loop of the entry (src/bindings/deruzo_factorize/moves.cpp) runs on the calling thread"),
    "x_decomp_sign_labels": (
        "the label loop of the entry (src/bindings/deruzo_factorize/moves.cpp) runs on the calling thread"),
}
