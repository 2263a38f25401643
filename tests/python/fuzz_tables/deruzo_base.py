"""Argument descriptions of deruzo_base's entries for the entry fuzzer."""
import numpy as np

from fuzzlib import Addr, Built, Code, Entry, Float, Int, Seq, Size

MODULE = "deruzo_base"
# Every failure of this module is the base class Exception itself.
EXCEPTIONS = ("Exception",)

I31 = 2**31 - 1
_keep = []   # arrays that built values point at, alive for the child's life


def _n(sizes, name, default=1):
    v = sizes.get(name)
    return v if isinstance(v, int) and 1 <= v <= 1 << 20 else default


def _put(module, arr):
    arr = np.ascontiguousarray(arr)
    _keep.append(arr)
    return module.msel_put(arr.ctypes.data, max(arr.nbytes, 1))


def _block(name_bytes):
    """A zero-filled store block of the byte count that name_bytes(sizes) gives."""
    return Built(lambda m, s: m.msel_alloc(max(name_bytes(s), 1)))


SHARD_WIDTH = 3


def _shards(module, sizes):
    """n_shards shards of SHARD_WIDTH candidates per query each: the record table's address."""
    nq, ns, w = _n(sizes, "n_queries"), _n(sizes, "n_shards"), SHARD_WIDTH
    rng = np.random.default_rng(5)
    rows = []
    for s in range(ns):
        d = rng.standard_normal((nq, w)).astype(np.float32)
        i = np.tile(np.arange(w, dtype=np.int64), (nq, 1))
        _keep.extend([d, i])
        rows.append([d.ctypes.data, i.ctypes.data, s * w, (s + 1) * w, w])
    table = np.array(rows, np.int64)
    _keep.append(table)
    return table.ctypes.data


def probe(name):
    return Entry(name, [])


def f32(count, **kw):
    return Addr("f32", count, **kw)


def f64(count, **kw):
    return Addr("f64", count, **kw)


def i32(count, **kw):
    return Addr("i32", count, **kw)


def i64(count, **kw):
    return Addr("i64", count, **kw)


def u8(count, **kw):
    return Addr("u8", count, **kw)


N, D, K = Size("n"), Size("d"), Size("k")
KNN_SIZES = {"n_index": 7, "n_queries": 3, "d": 4, "k": 3, "n_outputs": 1, "n_classes": 2}
METRIC = Code((0, 1, 2, -1, 6))
WEIGHTS = Code((0, 1))


def knn_triple():
    return Seq((METRIC, Float(2.0), WEIGHTS), "tuple")


def class_outputs():
    # One output column whose class count (a params slot) sizes the probability and class tables.
    return [i32("n_outputs*n_index", fill="labels:n_classes"), i32("n_queries*n_outputs", out=True),
            f32("n_queries*n_classes*n_outputs", out=True), i32("n_classes*n_outputs", out=True)]


def encode(name, dtype):
    return Entry(name, [Addr(dtype, "n", fill="labels:3"), N, Addr(dtype, "max_classes", out=True),
                        Size("max_classes"), i32("n", out=True)], {"n": 8, "max_classes": 4})


def split_table(name, limits):
    return Entry(name, [i64("n_first+n_next", fill="perm:m"), Size("m"), Size("n_first"), Size("n_next"),
                        i64("m", fill="index:4"), i32("m", out=True), i64(2, out=True)],
                 {"m": 6, "n_first": 2, "n_next": 2}, limits=limits)


def running_min(name, dtype):
    return Entry(name, [f32("n"), N, Float(1.5), Int(0), Addr(dtype, "n", out=True),
                        Addr(dtype, "n", out=True), i64("n", out=True)], {"n": 6})


def gather(name, dtype, code_dtype):
    return Entry(name, [Addr(dtype, "n_table"), Size("n_table"), Addr(code_dtype, "n", fill="index:n_table"), N,
                        Addr(dtype, "n", out=True)], {"n_table": 5, "n": 7})


def random_init(name):
    return Entry(name, [f32("n", out=True), N, Float(0.0), Float(1.0), Int(3), Int(4), Int(0)], {"n": 9})


def lr_block(name, ints):
    # Entry j holds step start + j (schedule) or start - 1 + j (one-cycle): every step of a
    # non-empty block must be an int64.
    schedule = name.startswith("lr_schedule")
    first = "start" if schedule else "(start - 1)"
    return Entry(name, [Seq(ints), Seq((Float(0.1), Float(0.01))) if schedule else
                        Seq((Float(1.0), Float(25.0), Float(1e4), Float(30.0), Float(60.0))),
                        f32("count", out=True), u8("count", fill="zeros", nullable=True)],
                 {"start": 3, "count": 5},
                 limits={f"{first} + count - 1 if count > 0 else 0": 2**63 - 1,
                         f"-{first} if count > 0 else 0": 2**63})


ENTRIES = [
    probe("core_host_numeric_mode"), probe("core_host_vendor"), probe("core_host_column"),
    probe("core_host_sabotage"), probe("deruzo_vendor"), probe("deruzo_numeric_mode"),

    # ---- neighbour search and prediction
    Entry("knn_search", [f32("n_index*d"), f32("n_queries*d"), f32("n_queries*k", out=True),
                         Addr("u32", "n_queries*k", out=True),
                         Seq((Size("n_index"), Size("n_queries"), D, K, Int(0), Int(0))), knn_triple()],
          dict(KNN_SIZES)),
    Entry("knn_classify", [f32("n_index*d"), f32("n_queries*d")] + class_outputs()
          + [Seq((Size("n_index"), Size("n_queries"), D, K, Int(0), Size("n_outputs"), Int(0), Size("n_classes"))),
             knn_triple()], dict(KNN_SIZES)),
    Entry("knn_regress", [f32("n_index*d"), f32("n_queries*d"), f32("n_outputs*n_index"),
                          f32("n_queries*n_outputs", out=True),
                          Seq((Size("n_index"), Size("n_queries"), D, K, Int(0), Size("n_outputs"))),
                          knn_triple()], dict(KNN_SIZES)),
    Entry("knn_classify_neighbors", [f32("n_queries*k", fill="uniform"),
                                     Addr("u32", "n_queries*k", fill="index:n_index")] + class_outputs()
          + [Seq((Size("n_index"), Size("n_queries"), Int(0), K, Int(0), Size("n_outputs"), Int(0), Size("n_classes"))),
             knn_triple()], dict(KNN_SIZES)),
    Entry("knn_regress_neighbors", [f32("n_queries*k", fill="uniform"),
                                    Addr("u32", "n_queries*k", fill="index:n_index"), f32("n_outputs*n_index"),
                                    f32("n_queries*n_outputs", out=True),
                                    Seq((Size("n_index"), Size("n_queries"), Int(0), K, Int(0), Size("n_outputs"))),
                                    knn_triple()], dict(KNN_SIZES)),
    Entry("kmeans_fit", [f32("n*d"), f32("k*d"), Addr("u32", "n", out=True), f32("n_weights", fill="ones"),
                         Seq((N, D, K, Size("n_weights"), Int(20, cap=200), Float(1e-4), Int(0), Int(1, cap=4),
                              Code((1, 0, 2)), Code((0, 1))))],
          {"n": 12, "d": 3, "k": 3, "n_weights": 0}),
    Entry("kmeans_predict", [f32("n*d"), f32("k*d"), Addr("u32", "n", out=True), Seq((N, D, K, Code((0, 1))))],
          {"n": 10, "d": 3, "k": 4}),
    Entry("kmeans_transform", [f32("n*d"), f32("k*d"), f32("n*k", out=True), Seq((N, D, K, Code((0, 1))))],
          {"n": 10, "d": 3, "k": 4}),
    Entry("radius_neighbors_count", [f32("n_index*d"), f32("n_queries*d"), i32("n_queries+1", out=True),
                                     Seq((Size("n_index"), Size("n_queries"), D, Float(1.5), Code((5, 3, 7, 9)),
                                          Float(2.0)))],
          {"n_index": 9, "n_queries": 4, "d": 3}, limits={"n_index": I31}),
    # Identical rows: every index row lies within the radius of every query.
    Entry("radius_neighbors_fill", [f32("n_index*d", fill="zeros"), f32("n_queries*d", fill="zeros"),
                                    i32("n_queries+1", fill="range:0,5"), i32("nnz", out=True),
                                    f32("nnz", out=True),
                                    Seq((Size("n_index"), Size("n_queries"), D, Float(1.5), Size("nnz"), Int(0),
                                         Code((5, 3, 7, 9)), Float(2.0)))],
          {"n_index": 5, "n_queries": 3, "d": 2, "nnz": 15}, limits={"n_index": I31}),
    Entry("rbc_knn_search", [f32("n_index*d"), f32("n_queries*d"), i32("n_queries*k", out=True),
                             f32("n_queries*k", out=True),
                             Seq((Size("n_index"), Size("n_queries"), D, K, Code((5, 3, 7, 9)), Float(2.0)))],
          {"n_index": 12, "n_queries": 4, "d": 3, "k": 3}, limits={"n_index": I31}),

    # ---- conversions
    Entry("transpose_f32", [f32("rows*cols"), f32("rows*cols", out=True), Size("rows"), Size("cols")],
          {"rows": 3, "cols": 5}),
    Entry("cast_colmajor_f64_to_f32", [f64("rows*cols"), f32("rows*cols", out=True), Size("rows"), Size("cols")],
          {"rows": 4, "cols": 3}),
    Entry("nonzero_f64_count", [f64("n"), N], {"n": 11}),
    Entry("nonzero_f64_fill", [f64("rows*cols"), Size("rows"), Size("cols"),
                               Seq((i32("cap", out=True), i32("cap", out=True), f32("cap", out=True))),
                               Size("cap")],
          {"rows": 3, "cols": 4, "cap": 12}, limits={"rows": I31, "cols": I31}),
    Entry("nonzero_f32_count", [f32("n"), N], {"n": 11}),
    Entry("nonzero_f32_fill", [f32("rows*cols"), Size("rows"), Size("cols"),
                               Seq((i32("cap", out=True), i32("cap", out=True), f32("cap", out=True))),
                               Size("cap")],
          {"rows": 3, "cols": 4, "cap": 12}, limits={"rows": I31, "cols": I31}),
    Entry("knn_affinity_f32", [Seq((f32("n*n", fill="uniform"), i32("nnz", fill="index:n"), i32("nnz", fill="index:n"),
                                    f32("nnz", fill="uniform"), f32("n*n", out=True), i32(3, out=True))),
                               Seq((N, K, Size("nnz"), Code((0, 1))))],
          {"n": 5, "k": 2, "nnz": 6}),
    Entry("unique_inverse", [f64("n", fill="labels:3"), N, Code((0, 1)), f64("n", out=True), i32("n", out=True)],
          {"n": 9}, limits={"n": I31}),

    # ---- typed array utilities
    Entry("cast_f64_to_f32", [f64("n"), f32("n", out=True), N], {"n": 10}),
    Entry("all_finite_f32", [f32("n"), N], {"n": 10}),
    Entry("all_finite_f64", [f64("n"), N], {"n": 10}),
    gather("gather_i64", "i64", "i64"),
    gather("gather_f64", "f64", "i64"),
    Entry("gather_rows_bytes", [u8("n_rows*row_bytes"), u8("n_take*row_bytes", out=True),
                                i64("n_take", fill="index:n_rows"), Size("n_rows"), Size("n_take"), Size("row_bytes")],
          {"n_rows": 5, "n_take": 4, "row_bytes": 6}),
    Entry("msel_put", [u8("nbytes"), Size("nbytes")], {"nbytes": 24}),
    Entry("msel_alloc", [Int(16, cap=1 << 20)]),
    Entry("msel_read", [_block(lambda s: _n(s, "nbytes")), u8("nbytes", out=True), Size("nbytes")], {"nbytes": 16}),
    Entry("msel_free", [_block(lambda s: 8)]),
    Entry("msel_live", []),
    Entry("msel_take_rows", [_block(lambda s: _n(s, "n_rows") * _n(s, "row_bytes")), Size("n_rows"),
                             Size("row_bytes"),
                             Built(lambda m, s: _put(m, np.arange(_n(s, "n_take"), dtype=np.int64) % _n(s, "n_rows"))),
                             Size("n_take"), u8("n_take*row_bytes", out=True)],
          {"n_rows": 5, "row_bytes": 4, "n_take": 3}),
    Entry("msel_scatter_rows", [_block(lambda s: _n(s, "n_rows") * _n(s, "width") * 8), Size("n_rows"),
                                Code((1, 3)), u8("n*width*8"), Code((1, 0, 2, 3, 4, 5)), N, Size("width"),
                                Built(lambda m, s: _put(m, np.arange(_n(s, "n"), dtype=np.int64) % _n(s, "n_rows")))],
          {"n_rows": 6, "n": 4, "width": 3}),
    # float64 input first: it fills the source buffer.
    Entry("msel_proba_column", [u8("n_rows*n_cols*8"), Code((1, 0)), Size("n_rows"), Size("n_cols"), Int(1),
                                f32("n_rows", out=True)],
          {"n_rows": 5, "n_cols": 3}),
    Entry("msel_rebase_offsets_i32", [i32("total", fill="values:0,2,3,0,1"), Size("total"),
                                      i64("n_parts", fill="values:3,2"), Size("n_parts"), Size("n_out"),
                                      i32("n_out", out=True)],
          {"total": 5, "n_parts": 2, "n_out": 4}),
    split_table("msel_split_table_i32", {"m": 2147483000}),
    Entry("msel_group_fold_perm_i32", [i64("m", fill="index:5"), Size("m"), Size("n_folds"), i64("m", fill="perm:m"),
                                       i32("m", out=True), i64("n_folds", out=True)],
          {"m": 6, "n_folds": 3}, limits={"m": 2147483000}),
    Entry("argmax_rows_f32", [f32("n_rows*n_cols"), Size("n_rows"), Size("n_cols"), i64("n_rows", out=True)],
          {"n_rows": 4, "n_cols": 3}),
    Entry("argmax_rows_f64", [f64("n_rows*n_cols"), Size("n_rows"), Size("n_cols"), i64("n_rows", out=True)],
          {"n_rows": 4, "n_cols": 3}),
    Entry("probability_rows_f32", [f32("n_rows*n_cols", fill="uniform"), f32("2*n_rows", out=True), Size("n_rows"),
                                   Size("n_cols"), Code((0, 1))],
          {"n_rows": 4, "n_cols": 3}),
    # Buffers hold eight bytes per element, enough for every dtype code.
    # The baseline is float64 to float64, whose elements fill both buffers.
    Entry("cast_elements", [u8("n*8"), Code((1, 0, 2, 3, 4, 5, 6, 7, 8)), u8("n*8", out=True),
                            Code((1, 0, 2, 3, 4, 5, 6, 7, 8)), N], {"n": 9}),
    Entry("reduce_stat", [u8("n*8"), Code((1, 0, 2, 3, 4, 5, 6, 7, 8)), N, Code((0, 1, 2, 3, 4, 5))], {"n": 9}),
    Entry("equal_elements", [u8("n*8"), u8("n*8"), Code((1, 0, 2, 3, 4, 5, 6, 7, 8, 9)), N, u8("n", out=True)],
          {"n": 9}),
    encode("encode_labels_f32", "f32"), encode("encode_labels_f64", "f64"), encode("encode_labels_i32", "i32"),
    encode("encode_labels_i64", "i64"), encode("encode_labels_u32", "u32"), encode("encode_labels_u8", "u8"),
    gather("gather_i32", "i32", "i32"),
    Entry("check_indices_i64", [i64("n", fill="index:bound"), N, Size("bound")], {"n": 6, "bound": 9}),
    Entry("indices_overlap_i64", [i64("na", fill="index:bound"), Size("na"), i64("nb", fill="index:bound"), Size("nb"),
                                  Size("bound")], {"na": 4, "nb": 5, "bound": 12}),
    Entry("fold_ids", [i32("n", fill="labels:n_classes", nullable=True), N, Size("n_classes"), Size("n_splits"),
                       i64("n_classes", out=True), i32("n", out=True), i64("n_splits", out=True)],
          {"n": 10, "n_classes": 3, "n_splits": 3}),
    Entry("select_fold_i64", [i32("n", fill="index:3"), N, Int(1), i64("n", out=True), i64("n", out=True)], {"n": 8}),
    Entry("arange_i64", [i64("n", out=True), Int(5), N], {"n": 7}),
    # The rows inside [lo, hi), and the rest.
    Entry("leave_range_i64", [N, Size("lo"), Size("hi"), i64("hi - lo", out=True), i64("n - (hi - lo)", out=True)],
          {"n": 8, "lo": 2, "hi": 5}),
    Entry("mask_from_indices_u8", [i64("k", fill="index:n"), K, N, u8("n", out=True)], {"k": 4, "n": 9}),
    Entry("select_mask_u8_i64", [u8("n", fill="uniform"), N, i64("n", out=True), i64("n", out=True)], {"n": 8}),
    Entry("count_mask_u8", [u8("n", fill="uniform"), N], {"n": 8}),
    Entry("next_combination_i64", [i64("p", fill="sorted"), Size("p"), N], {"p": 3, "n": 6}),
    running_min("ic_running_min_f64", "f64"),
    running_min("ic_running_min_f32", "f32"),
    Entry("fold_pair_f32", [f32("n"), f32("n"), N], {"n": 7}),
    # float64 scores first: they fill the buffer.
    Entry("threshold_labels_i64", [u8("n*8"), Code((1, 0)), N, Float(0.0), Int(0), Int(0), Int(1),
                                   i64("n", out=True)], {"n": 8}),
    Entry("scale_shift_ftz_f32", [f32("n"), N, Float(2.0), Float(1.0), Code((0, 1, 2)), f32("n", out=True)], {"n": 8}),
    Entry("bincount_i64", [i64("n", fill="index:k"), Code((3, 2)), N, K, i64("k", out=True), Int(0)],
          {"n": 10, "k": 4}),
    Entry("compact_notnan_f32", [f32("(n - 1)*stride + 1"), N, Size("stride"), f32("n", out=True)],
          {"n": 5, "stride": 2}),
    Entry("gather_keep_neg_i32", [i32("n_table"), Size("n_table"), i32("n", fill="index:n_table"), N,
                                  i32("n", out=True)], {"n_table": 5, "n": 7}),
    Entry("dot_rows_f32", [f32("m"), f32("m*d"), Size("m"), D, f32("d", out=True)], {"m": 4, "d": 3}),
    Entry("assign_fold_i64", [i64("m", fill="perm:n"), Size("m"), N, Int(1), i32("n", fill="values:-1")],
          {"m": 3, "n": 6}),
    Entry("count_fold_hits_i64", [i64("m", fill="index:n"), Size("m"), i32("n", fill="index:3"), N, Int(1)],
          {"m": 5, "n": 6}),
    split_table("split_table_i32", {}),
    Entry("scatter_rows_bytes", [u8("n*row_bytes"), i64("n", fill="index:n_rows"), N, Size("row_bytes"),
                                 u8("n_rows*row_bytes", out=True), Size("n_rows")],
          {"n": 3, "row_bytes": 5, "n_rows": 6}),
    random_init("uniform_init_f32"),
    random_init("normal_init_f32"),
    Entry("epoch_order_i32", [i32("n", out=True), N, Int(1), Addr("u64", 1)], {"n": 9}),
    Entry("adam_hyper_f64", [f64("nsteps*9", out=True), Int(1), Size("nsteps"),
                             Seq((Float(1e-3), Float(0.9), Float(0.999), Float(1e-8), Float(0.1), Float(0.0)))],
          {"nsteps": 3}),
    Entry("mean_std_f32", [f32("(n - 1)*stride + 1"), N, Size("stride"), f64(2, out=True)], {"n": 5, "stride": 2}),
    Entry("first_seen_i32", [i32("n", fill="index:k"), N, K, i32("n", out=True), i64("k", out=True)],
          {"n": 8, "k": 4}),
    Entry("strat_fold_assign_i32", [i32("n", fill="values:0,0,0,1,1,1"), N, K, Size("n_folds"),
                                    i64("n_folds*k", fill="values:2,1,1,2"),
                                    i64("n", fill="values:0,1,2,0,1,2", nullable=True),
                                    i64("k", fill="values:3,3"), i32("n", out=True)],
          {"n": 6, "k": 2, "n_folds": 2}),
    Entry("strat_alloc_i64", [i64("k", fill="values:3,3"), K, Size("n_folds"), i64("n_folds*k", out=True)],
          {"k": 2, "n_folds": 2}),
    Entry("ocsvm_alpha_init_f32", [f32("m", fill="uniform"), Size("m"), Float(0.5), Int(0), f32("m", out=True)],
          {"m": 6}),
    Entry("weighted_pick_i32", [f32("n_features*n_features", fill="uniform"), Size("n_features"), Int(1), K,
                                Addr("u64", 1), i32("k", out=True)],
          {"n_features": 4, "k": 2}),
    # n sizes no buffer but working memory of n entries.
    Entry("draw_rows_without_replacement_i32", [Size("n", cap=1 << 20), K, Int(1), Int(2), i32("k", out=True)],
          {"n": 10, "k": 4}),
    Entry("weighted_draw_rows_i32", [f32("n", fill="uniform"), N, K, Int(1), Int(2), i32("k", out=True)],
          {"n": 6, "k": 5}),
    Entry("group_fold_assign_i32", [i64("m", fill="index:5"), Size("m"), Size("n_folds"),
                                    i64("m", fill="perm:m", nullable=True), i32("m", out=True),
                                    i64("n_folds", out=True)],
          {"m": 6, "n_folds": 3}),
    Entry("strat_group_assign_i32", [Seq((i32("n", fill="labels:k"), i32("n", fill="labels:m"),
                                          i64("m", fill="perm:m", nullable=True), i32("m", out=True),
                                          i64("n_folds", out=True))),
                                     # m x k counters: k is kept small.
                                     Seq((N, Size("k", cap=64), Size("m"), Size("n_folds")))],
          {"n": 12, "k": 2, "m": 6, "n_folds": 2}),
    # The layout descriptor is trusted: 2 x 3 items, source row-major, destination column-major.
    Entry("strided_copy_bytes", [u8(48), u8(48, out=True), i64("3*ndim + 2", fill="values:2,3,3,1,1,2,0,0"),
                                 Size("ndim", cap=2), Code((8, 4, 1, 2))],
          {"ndim": 2}),
    Entry("check_lengths_i64", [i64("n", fill="index:6"), N, Int(5)], {"n": 7}),
    # The source extent depends on the mode: rows `width` apart, or `unit` apart.
    Entry("ragged_rows_bytes", [u8("n_rows*max(width, unit)"), u8("n_rows*width", out=True),
                                i64("n_rows", fill="index:3"), Size("n_rows"), Size("width"), Size("unit"),
                                Code((0, 1, 2))],
          {"n_rows": 3, "width": 8, "unit": 4}, exact_counts=False),
    Entry("nsum_f64", [f64("n"), N], {"n": 9}),
    Entry("row_means_f64", [f64("rows*cols"), Size("rows"), Size("cols"), f64("rows", out=True)],
          {"rows": 3, "cols": 4}),
    Entry("truncnorm_draws", [f64("n"), f64("n", fill="uniform"), N, Seq((Float(-1.0), Float(1.0))),
                              Seq((Int(0), Int(1))), f64("n", out=True)], {"n": 6}),
    Entry("fsum_f64", [f64("n"), N, f64(1, out=True)], {"n": 9}),
    Entry("row_stds_f64", [f64("rows*cols"), Size("rows"), Size("cols"), f64("rows"), f64("rows", out=True)],
          {"rows": 3, "cols": 4}),

    # ---- learning-rate tables
    Entry("lr_schedule_values", [Seq((Code((1, 2)), Float(0.1), Float(0.01), Int(2), Int(10), Size("start"),
                                      Size("stop"))),
                                 f64("stop - start", out=True), f64("stop - start", out=True)],
          {"start": 0, "stop": 8}),
    Entry("lr_onecycle_fill", [Seq((Code((1, 0)), Size("offset"), Int(0), Size("count"), Float(0.0), Float(10.0),
                                    Float(0.1), Float(1.0))),
                               f64("offset + count", out=True), f64("offset + count", out=True)],
          {"offset": 2, "count": 5}),
    Entry("lr_decide", [f64("count", fill="uniform"), f64("count", fill="zeros"), Size("count"), f32("count", out=True),
                        u8("count", out=True)], {"count": 6}),
    Entry("lr_schedule_exact", [Seq((Code((1, 2)), Int(2), Int(10), Int(5))), Seq((Float(0.1), Float(0.01)))]),
    Entry("lr_onecycle_exact", [Seq((Code((1, 0)), Code((0, 1)), Int(100), Int(10))),
                                Seq((Float(1.0), Float(25.0), Float(1e4), Float(30.0), Float(60.0)))]),
    Entry("lr_pow_values", [Seq((Float(0.1), Float(0.5))), Seq((Int(0), Size("count"), Int(3))),
                            f32("count", out=True)], {"count": 7}),
    lr_block("lr_schedule_exact_block", (Code((1, 2)), Int(2), Int(10), Size("start"), Size("count"))),
    lr_block("lr_onecycle_exact_block", (Code((1, 0)), Code((0, 1)), Int(100), Size("start"), Size("count"))),

    Entry("class_ratio_f64", [i64("k", fill="values:3,1,2"), K, Int(6), Code((0, 1)), f64("k", out=True)], {"k": 3}),
    # The records and the candidate lists they point at grow with n_shards and n_queries.
    Entry("shard_topk_merge_f32", [Built(_shards, count=("n_shards*5", f"n_queries*{SHARD_WIDTH}")), Size("n_shards"),
                                   Size("n_queries"), K,
                                   f32("n_queries*k", out=True), Addr("u32", "n_queries*k", out=True)],
          {"n_shards": 2, "n_queries": 3, "k": 3}),
]
