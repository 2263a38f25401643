import numpy as np
import pytest

import deruzo_base as db
from testutil import assert_arity_messages, refusal

PROBES = [
    ("core_host_numeric_mode", 1),
    ("core_host_vendor", "cpu"),
    ("core_host_column", "cpu"),
    ("core_host_sabotage", False),
    ("deruzo_vendor", "cpu"),
    ("deruzo_numeric_mode", 1),
]


@pytest.mark.parametrize("name,want", PROBES)
def test_probes(name, want):
    got = getattr(db, name)()
    assert got == want and type(got) is type(want)


@pytest.mark.parametrize("name,_", PROBES)
def test_probe_refuses_an_argument(name, _):
    with pytest.raises(Exception) as e:
        getattr(db, name)(1)
    assert type(e.value) is Exception
    assert str(e.value) == "TypeError: <dizu function>() takes 0 positional arguments but 1 were given"


def test_keywords_are_refused_by_the_interpreter():
    with pytest.raises(TypeError):
        db.core_host_vendor(x=1)


def test_module_and_function_documentation():
    assert db.__doc__ is None
    for name in dir(db):
        if not name.startswith("__"):
            assert getattr(db, name).__doc__ == " "


# The registration table: every function of the module, in order, with its arity.
TABLE = [
    ("core_host_numeric_mode", 0), ("core_host_vendor", 0), ("core_host_column", 0),
    ("core_host_sabotage", 0), ("deruzo_vendor", 0), ("deruzo_numeric_mode", 0), ("knn_search", 6),
    ("knn_classify", 8), ("knn_regress", 6), ("knn_classify_neighbors", 8), ("knn_regress_neighbors", 6),
    ("kmeans_fit", 5), ("kmeans_predict", 4), ("kmeans_transform", 4), ("radius_neighbors_count", 4),
    ("radius_neighbors_fill", 6), ("rbc_knn_search", 5), ("transpose_f32", 4),
    ("cast_colmajor_f64_to_f32", 4), ("nonzero_f64_count", 2), ("nonzero_f64_fill", 5),
    ("nonzero_f32_count", 2), ("nonzero_f32_fill", 5), ("knn_affinity_f32", 2), ("unique_inverse", 5),
    ("cast_f64_to_f32", 3), ("all_finite_f32", 2), ("all_finite_f64", 2), ("gather_i64", 5),
    ("gather_f64", 5), ("gather_rows_bytes", 6), ("msel_put", 2), ("msel_alloc", 1), ("msel_read", 3),
    ("msel_free", 1), ("msel_live", 0), ("msel_take_rows", 6), ("msel_scatter_rows", 8),
    ("msel_proba_column", 6), ("msel_rebase_offsets_i32", 6), ("msel_split_table_i32", 7),
    ("msel_group_fold_perm_i32", 6), ("argmax_rows_f32", 4), ("argmax_rows_f64", 4),
    ("probability_rows_f32", 5), ("cast_elements", 5), ("reduce_stat", 4), ("equal_elements", 5),
    ("encode_labels_f32", 5), ("encode_labels_f64", 5), ("encode_labels_i32", 5), ("encode_labels_i64", 5),
    ("encode_labels_u32", 5), ("encode_labels_u8", 5), ("gather_i32", 5), ("check_indices_i64", 3),
    ("indices_overlap_i64", 5), ("fold_ids", 7), ("select_fold_i64", 5), ("arange_i64", 3),
    ("leave_range_i64", 5), ("mask_from_indices_u8", 4), ("select_mask_u8_i64", 4), ("count_mask_u8", 2),
    ("next_combination_i64", 3), ("ic_running_min_f64", 7), ("ic_running_min_f32", 7), ("fold_pair_f32", 3),
    ("threshold_labels_i64", 8), ("scale_shift_ftz_f32", 6), ("bincount_i64", 6), ("compact_notnan_f32", 4),
    ("gather_keep_neg_i32", 5), ("dot_rows_f32", 5), ("assign_fold_i64", 5), ("count_fold_hits_i64", 5),
    ("split_table_i32", 7), ("scatter_rows_bytes", 6), ("uniform_init_f32", 7), ("normal_init_f32", 7),
    ("epoch_order_i32", 4), ("adam_hyper_f64", 4), ("mean_std_f32", 4), ("first_seen_i32", 5),
    ("strat_fold_assign_i32", 8), ("strat_alloc_i64", 4), ("ocsvm_alpha_init_f32", 5),
    ("weighted_pick_i32", 6), ("draw_rows_without_replacement_i32", 5), ("weighted_draw_rows_i32", 6),
    ("group_fold_assign_i32", 6), ("strat_group_assign_i32", 2), ("strided_copy_bytes", 5),
    ("check_lengths_i64", 3), ("ragged_rows_bytes", 7), ("nsum_f64", 2), ("row_means_f64", 4),
    ("truncnorm_draws", 6), ("fsum_f64", 3), ("row_stds_f64", 5), ("lr_schedule_values", 3),
    ("lr_onecycle_fill", 3), ("lr_decide", 5), ("lr_schedule_exact", 2), ("lr_onecycle_exact", 2),
    ("lr_pow_values", 3), ("lr_schedule_exact_block", 4), ("lr_onecycle_exact_block", 4),
    ("class_ratio_f64", 5), ("shard_topk_merge_f32", 6),
]

def test_module_holds_exactly_the_table_in_order():
    names = [n for n in db.__dict__ if not n.startswith("__")]
    assert names == [n for n, _ in TABLE]


@pytest.mark.parametrize("name,arity", TABLE)
def test_arity_messages(name, arity):
    assert_arity_messages(getattr(db, name), arity)


def _knn_search_with_k(k):
    index = np.arange(10, dtype=np.float32).reshape(5, 2)
    dist = np.zeros((1, 2), np.float32)
    nbr = np.zeros((1, 2), np.uint32)
    db.knn_search(index.ctypes.data, index.ctypes.data, dist.ctypes.data, nbr.ctypes.data, [5, 1, 2, k, 0, 0],
                  (0, 2.0, 0))
    return nbr[0].tolist()


def _index_error(value):
    import operator
    try:
        operator.index(value)
    except TypeError as e:
        return str(e)


@pytest.mark.parametrize("k,want", [
    (np.int32(2), [0, 1]), (np.int64(1), [0]), (np.uint8(2), [0, 1]),
    (2.0, _index_error(2.0)), ("2", _index_error("2")), (None, _index_error(None)),
    (2 ** 64, "int too big to convert"), (-(2 ** 63) - 1, "int too big to convert"),
    (True, "core host: integers expected, not booleans"), (np.bool_(True), "core host: integers expected, not booleans"),
])
def test_index_conversion(k, want):
    if isinstance(want, list):
        assert _knn_search_with_k(k)[: len(want)] == want
    else:
        assert refusal(_knn_search_with_k, k) == want
