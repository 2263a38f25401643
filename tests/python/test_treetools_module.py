import math
from fractions import Fraction

import numpy as np
import pytest

import deruzo_treetools as tt
from testutil import refusal

# The registration table (104 names, in order); rows not built yet stay unregistered.
TABLE = """host_numeric_mode host_vendor host_column host_sabotage numeric_mode vendor tree_shap_cache_enabled
forest_auxiliary sample_indices weighted_sample transpose_f64 bag_rows unseen_rows gather_f32 gather_i32 accumulate
accumulate_onehot accumulate_cols accumulate_rows argmax_rows argmax_rows_f32 scale softmax_rows scale_to_f32 put_f32
exact_sum_f32 margin2 samme_step r2_step weighted_median apply gradients leaf_newton leaf_newton_rows tree_score_add
uniform onehot_leaves transpose_f32 check_weights_f32 mul_f32 log64 normalize_rows logit scatter platt_fit platt_apply
isotonic_fit isotonic_predict platt_apply_strided isotonic_predict_strided complement_pairs indicator_codes column_f64
fast_switches device_folds stack_w64 binary_proba py2dizu exact_sum count_rows count_equal oob_r2 class_counts
class_priors dart_thresholds dart_rescale code_counts class_rows remap_cols positive_codes spread_leaves
leaf_numbering tree_shape block_mean kshap_schedule normalized_weights iota_i32 fill_class_major_f64 kshap_synth
agn_pool_release kshap_solve kshap_means kshap_solve_ey pshap_synth pshap_values agn_model_load agn_model_release
kshap_solve_model pshap_values_model pshap_linear_ok pshap_values_linear pshap_dsynth pshap_dvalues
tree_shap_cache_create tree_shap_cache_values tree_shap_cache_release tree_shap_prepare tree_shap dart_predict
dart_open dart_step dart_add dart_close dart_idn""".split()
BUILT = """host_numeric_mode host_vendor host_column host_sabotage numeric_mode vendor sample_indices weighted_sample
transpose_f64 bag_rows unseen_rows gather_f32 gather_i32 accumulate accumulate_onehot accumulate_cols accumulate_rows
argmax_rows argmax_rows_f32 scale softmax_rows scale_to_f32 put_f32 exact_sum_f32 uniform transpose_f32
check_weights_f32 mul_f32 log64 normalize_rows logit scatter complement_pairs indicator_codes column_f64 fast_switches
device_folds stack_w64 binary_proba py2dizu exact_sum count_equal class_counts class_priors code_counts class_rows
remap_cols positive_codes iota_i32 fill_class_major_f64""".split()


def test_table_order_and_docstrings():
    assert len(TABLE) == 104
    names = [n for n in tt.__dict__ if not n.startswith("__")]
    assert names == ["x_trees_" + n for n in TABLE if "x_trees_" + n in names]
    assert {"x_trees_" + n for n in BUILT} <= set(names)
    assert all(getattr(tt, n).__doc__ == ": " for n in names)
    assert tt.__doc__ is None


@pytest.mark.parametrize("name,want", [("host_numeric_mode", 1), ("numeric_mode", 1), ("host_vendor", "cpu"),
                                       ("vendor", "cpu"), ("host_column", "cpu"), ("host_sabotage", False),
                                       ("fast_switches", 144), ("py2dizu", 1)])
def test_probes(name, want):
    got = getattr(tt, "x_trees_" + name)()
    assert got == want and type(got) is type(want)
    assert refusal(getattr(tt, "x_trees_" + name), 1) == \
        "TypeError: <dizu function>() takes 0 positional arguments but 1 were given"


@pytest.mark.parametrize("x,want", [(1.0, 0.0), (0, -math.inf), (-0.0, -math.inf), (math.inf, math.inf),
                                    (math.e, 1.0), (2, math.log(2)), (1e-300, math.log(1e-300))])
def test_log64(x, want):
    got = tt.x_trees_log64(x)
    assert type(got) is float
    assert got == pytest.approx(want, rel=1e-15, abs=0)


def test_log64_special_and_refusals():
    assert math.isnan(tt.x_trees_log64(-1.0))
    assert math.isnan(tt.x_trees_log64(math.nan))
    assert refusal(tt.x_trees_log64, "a") == "must be real number, not str"
    assert refusal(tt.x_trees_log64) == "TypeError: <dizu function>() missing 1 required positional argument"


def test_need_message():
    buf = np.zeros(3)
    assert refusal(tt.x_trees_scale, buf.ctypes.data, [1, 2, 3]) == "x_trees_scale: params must hold 2 values, got 3"
    assert refusal(tt.x_trees_scale, buf.ctypes.data, 5) == "object of type 'int' has no len()"


@pytest.mark.parametrize("item,n", [(True, 1), (2.9, 2), (np.int64(3), 3), ("2", 2)])
def test_integer_items_read_as_int(item, n):
    buf = np.full(4, 6.0)
    assert tt.x_trees_scale(buf.ctypes.data, [item, 2.0]) == n
    assert buf.tolist() == [3.0] * n + [6.0] * (4 - n)


def test_integer_item_refusals():
    buf = np.zeros(2)
    assert refusal(tt.x_trees_scale, buf.ctypes.data, [None, 2.0]) == \
        "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"
    assert refusal(tt.x_trees_scale, buf.ctypes.data, [-1, 2.0]) == "x_trees_scale: negative count"
    assert refusal(tt.x_trees_scale, buf.ctypes.data, [2**64, 2.0]) == \
        "int too big to convert"
    assert refusal(tt.x_trees_scale, 0, [1, 2.0]) == "deruzo: null float64 buffer address"
    assert tt.x_trees_scale(0, [0, 2.0]) == 0


# ---- exact sums ---------------------------------------------------------------------------------

def exact_call(values, normalise=False, n=None):
    values = np.asarray(values, np.float32)
    n = len(values) if n is None else n
    out = np.full(len(values) + 1, -7.0)
    flags = np.full(7, 9, np.int32)
    buf = values if len(values) else np.zeros(1, np.float32)
    assert tt.x_trees_exact_sum(buf.ctypes.data, out.ctypes.data, flags.ctypes.data, [n, int(normalise)]) == 8
    return out, flags


@pytest.mark.parametrize("perm", [(0, 1, 2), (2, 1, 0), (1, 0, 2)])
def test_exact_sum_is_order_free(perm):
    out, flags = exact_call(np.array([1e8, 1.0, -1e8], np.float32)[list(perm)])
    assert out[0] == 1.0
    assert flags.tolist() == [0, 0, 0, 1, 1, 0, 0]


def test_exact_sum_matches_fsum():
    rng = np.random.default_rng(4)
    for scale in (1.0, 1e30, 1e-30):
        v = (rng.standard_normal(5000) * scale).astype(np.float32)
        v[::7] *= np.float32(1e-7)
        out, _ = exact_call(v)
        assert out[0] == math.fsum(v.astype(np.float64))


def test_exact_sum_special_cases():
    out, flags = exact_call([])
    assert out[0] == 0.0 and flags.tolist() == [0] * 7
    out, flags = exact_call([-0.0, -0.0])
    assert math.copysign(1, out[0]) == 1 and flags.tolist() == [0] * 7
    out, _ = exact_call([2.0 ** -149])
    assert out[0] == 2.0 ** -149
    out, flags = exact_call([np.nan, 2.0], normalise=True)
    assert out[0] == 2.0 and flags.tolist()[:5] == [1, 0, 0, 0, 1] and out[1:].tolist() == [-7.0, -7.0]
    out, flags = exact_call([np.inf, -np.inf, 1.0])
    assert out[0] == 1.0 and flags.tolist()[:5] == [0, 1, 1, 0, 1]
    out, flags = exact_call([1.0, -3.0], normalise=True)
    assert out[0] == -2.0 and flags.tolist()[3:5] == [1, 1] and out[1:].tolist() == [-7.0, -7.0]


def test_exact_sum_normalises():
    v = np.array([1.0, 3.0, 0.0, 2.0 ** -140], np.float32)
    out, _ = exact_call(v, normalise=True)
    total = math.fsum(v.astype(np.float64))
    assert out[0] == total
    assert out[1:].tolist() == [float(x) / total for x in v.astype(np.float64)]


def test_exact_sum_refusals():
    v = np.zeros(2, np.float32)
    out = np.zeros(3)
    flags = np.zeros(7, np.int32)
    a = (v.ctypes.data, out.ctypes.data, flags.ctypes.data)
    assert refusal(tt.x_trees_exact_sum, *a, [-1, 0]) == "x_trees_exact_sum: negative count"
    assert refusal(tt.x_trees_exact_sum, *a, [2**30 + 1, 0]) == "x_trees_exact_sum: more than 2^30 entries"
    assert refusal(tt.x_trees_exact_sum, 0, a[1], a[2], [0, 0]) == "deruzo: null float32 buffer address"
    assert refusal(tt.x_trees_exact_sum, a[0], 0, a[2], [0, 0]) == "deruzo: null float64 buffer address"
    assert refusal(tt.x_trees_exact_sum, a[0], a[1], 0, [0, 0]) == "deruzo: null int32 buffer address"
    assert refusal(tt.x_trees_exact_sum, *a, [1]) == "x_trees_exact_sum: params must hold 2 values, got 1"


def test_exact_sum_raw_limbs():
    one = np.array([1.0], np.float32)
    assert tt.x_trees_exact_sum_f32(one.ctypes.data, [1]) == [0, 0, 0, 0, 2**21, 0, 0, 0, 0, 0]
    pair = np.array([1.0, -1.0], np.float32)
    assert tt.x_trees_exact_sum_f32(pair.ctypes.data, [2]) == [0] * 10
    assert tt.x_trees_exact_sum_f32(one.ctypes.data, [0]) == [0] * 10
    nan_one = np.array([np.nan, 1], np.float32)
    assert tt.x_trees_exact_sum_f32(nan_one.ctypes.data, [2]) is None
    assert tt.x_trees_exact_sum_f32(one.ctypes.data, [2**30 + 1]) is None
    assert refusal(tt.x_trees_exact_sum_f32, 0, [0]) == "deruzo: null float32 buffer address"
    assert refusal(tt.x_trees_exact_sum_f32, one.ctypes.data, [-1]) == "x_trees_exact_sum_f32: negative count"
    rng = np.random.default_rng(1)
    v = (rng.standard_normal(999) * 10.0 ** rng.integers(-40, 38, 999)).astype(np.float32)
    limbs = tt.x_trees_exact_sum_f32(v.ctypes.data, [len(v)])
    exact = sum(Fraction(x) for x in v.astype(np.float64).tolist())
    assert sum(Fraction(l) * Fraction(2) ** (32 * k - 149) for k, l in enumerate(limbs)) == exact
    assert limbs[9] == 0
