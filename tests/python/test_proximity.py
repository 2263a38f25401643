"""deruzo_proximity: the module surface and calling protocol, distances, products, kernels
and the elementwise maps, against float64 numpy closed forms and exact edge tables."""
import math

import numpy as np
import pytest

import deruzo_proximity as xp
from testutil import addr, assert_arity_messages, refusal, results_per_worker_count

F = np.float32
NULL = "x_neighbors: null buffer address"
NEG = "x_neighbors: a negative size was passed"

PROBES = {"x_neighbors_host_numeric_mode": 1, "x_neighbors_host_vendor": "cpu", "x_neighbors_host_column": "cpu",
          "x_neighbors_host_sabotage": False, "x_neighbors_classical_graph_normalization": 0,
          "x_neighbors_numeric_mode": 1, "x_neighbors_py2dizu_off": 0, "x_neighbors_vendor": "cpu",
          "x_neighbors_lp_fast_resident": 0, "x_neighbors_purity_flags": 3, "x_neighbors_kpca_resident": 0}
COMPUTE = ["xn_sqdist", "xn_nan_sqdist", "xn_l1dist", "xn_kernel", "xn_matmul", "xn_unary", "xn_knn_select",
           "xn_knn_sq", "xn_lof_lrd", "xn_lof_score", "xn_absdiff_sum", "xn_knn_graph", "xn_knn_impute",
           "xn_knn_impute_cells", "xn_knn_sq_tiled", "xn_knn_impute_tiled", "xn_nan_cells", "xn_kernel_matmul"]
COMPUTE += ["xn_kpca_center", "xn_scale_div", "xn_svd_flip", "xn_kpca_alpha_scale", "xn_kpca_transform", "xn_eigh",
            "xn_ocsvm", "x_neighbors_ocsvm_alpha_init", "x_neighbors_unit_ff", "xn_achi2", "xn_skew_weights",
            "xn_skew_transform", "xn_pcs", "xn_pcs_resident", "xn_pcs_sketch", "xn_pcs_copy0", "xn_pcs_conv",
            "x_neighbors_kfeat_pcs_draw_idn", "x_neighbors_kfeat_schi2_fit_idn"]
COMPUTE += ["xn_nc_stats", "xn_nc_std", "xn_nc_median", "xn_nc_med_std", "xn_group_mean", "xn_variance",
            "xn_nc_shrink", "xn_nc_shrink_d", "xn_nc_decision", "xn_softmax", "xn_log_softmax", "xn_row_normalize",
            "xn_row_argmax", "xn_row_all_zero", "xn_rowsum", "xn_colsum", "xn_take_rows", "xn_take_cols",
            "xn_p2v_class_counts", "xn_p2v_const_cols", "xn_p2v_lp_labels", "xn_p2v_nan_indicator",
            "xn_p2v_mask_value", "xn_p2v_sign_label", "xn_p2v_zero_cols", "xn_p2v_relabel", "xn_p2v_fill",
            "xn_p2v_iota", "xn_p2v_negate", "xn_p2v_transpose", "xn_p2v_transpose_i", "xn_p2v_row_sort",
            "xn_pos_compact"]
COMPUTE += ["xn_svgp_fit_ff", "xn_svgp_predict", "xn_svgp_var"]
COMPUTE += ["xn_cc_iterate", "xn_cc_iterate_csr", "xn_lp_knn_graph", "xn_lp_knn_product", "xn_lp_iterate",
            "xn_lp_iterate_knn", "xn_pr_iterate", "xn_pr_csr", "xn_pr_iterate_sparse"]
COMPUTE += ["xn_louvain", "xn_louvain_csr", "xn_ls_laplacian", "xn_ls_laplacian_deg", "xn_col_degree",
            "xn_graph_symmetry", "xn_cc_step", "xn_lp_clamp", "xn_ls_clamp", "xn_pagerank_step"]


def bits(a):
    return np.asarray(a, F).view(np.uint32)


def rows(rng, n, d, scale=1.0):
    return (scale * rng.standard_normal((n, d))).astype(F)


def pair(fn, x, y):
    out = np.full((len(x), len(y)), 7.0, F)
    fn([addr(x), addr(y), addr(out)], [len(x), len(y), x.shape[1]], None)
    return out


def kernel(x, y, kind, gamma=0.5, coef0=1.0, degree=3):
    out = np.full((len(x), len(y)), 7.0, F)
    xp.xn_kernel([addr(x), addr(y), addr(out)], [len(x), len(y), x.shape[1], kind, degree], [gamma, coef0])
    return out


def matmul(a, b):
    out = np.full((a.shape[0], b.shape[1]), 7.0, F)
    xp.xn_matmul([addr(a), addr(b), addr(out)], [a.shape[0], a.shape[1], b.shape[1]], None)
    return out


def kernel_matmul(x, y, v, kind, gamma=0.5, coef0=1.0, degree=3):
    out = np.full((len(x), v.shape[1]), 7.0, F)
    xp.xn_kernel_matmul([addr(x), addr(y), addr(v), addr(out)],
                        [len(x), len(y), x.shape[1], v.shape[1], kind, degree], [gamma, coef0])
    return out


def unary(v, code, a=1.0, b=0.0):
    v = np.asarray(v, F)
    out = np.full(v.shape, 7.0, F)
    xp.xn_unary([addr(v), addr(out)], [v.size, code], [a, b])
    return out


# ---- surface and protocol ------------------------------------------------------------


def test_registered_names_probes_and_arity():
    names = {n for n in dir(xp) if not n.startswith("__")}
    assert names == set(PROBES) | set(COMPUTE)
    for name, value in PROBES.items():
        got = getattr(xp, name)()
        assert got == value and type(got) is type(value)
        assert_arity_messages(getattr(xp, name), 0)
    for name in COMPUTE:
        assert_arity_messages(getattr(xp, name), 3)
    with pytest.raises(TypeError):
        xp.xn_sqdist(addrs=[1, 2, 3], sizes=[0, 0, 0], floats=None)


def test_readers_convert_as_int_and_float_do():
    x = np.arange(6, dtype=F).reshape(3, 2)
    out = np.full((3, 3), 7.0, F)
    # True is read as 1 and 2.9 as 2 (int()), so only a 1 × 2 block of the output is formed.
    xp.xn_sqdist([addr(x), addr(x), addr(out)], [True, 2.9, 2], None)
    assert out[0, :2].tolist() == [0.0, 8.0] and (out.ravel()[2:] == 7.0).all()
    # A float slot of 1e300 narrows to +inf; an int is read as a float.
    v = np.array([1.0], F)
    assert unary(v, 6, a=1e300, b=0.0)[0] == np.inf
    assert unary(v, 6, a=3, b=0)[0] == 3.0


def test_refusals_in_slot_order_write_nothing():
    x = np.ones((2, 2), F)
    out = np.full((2, 2), 7.0, F)
    good = [addr(x), addr(x), addr(out)]
    assert refusal(xp.xn_sqdist, [0, addr(x), addr(out)], [-1, 2, 2], None) == NULL
    assert refusal(xp.xn_sqdist, good, [2, -1, 2], None) == NEG
    assert refusal(xp.xn_sqdist, good[:2], [2, 2, 2], None) == str(_index_error())
    assert refusal(xp.xn_sqdist, good, [2, 2, "x"], None).startswith("invalid literal for int()")
    # xn_kernel reads its degree after the two floats: a bad float is reported first.
    assert "must be real number" in refusal(xp.xn_kernel, good, [2, 2, 2, 2, -1], ["x", 1.0])
    assert refusal(xp.xn_kernel, good, [2, 2, 2, 2, -1], [1.0, 1.0]) == NEG
    assert (out == 7.0).all()


def _index_error():
    try:
        [1, 2][2]
    except IndexError as e:
        return e


BIG = 2**62


@pytest.mark.parametrize("name,addrs,sizes,floats,message", [
    ("xn_sqdist", 3, [BIG, 1, 4], None, "xn_sqdist: size product overflows int64"),
    ("xn_nan_sqdist", 3, [1, BIG, 2], None, "xn_nan_sqdist: size product overflows int64"),
    ("xn_l1dist", 3, [2**32, 2**32, 0], None, "xn_l1dist: size product overflows int64"),
    ("xn_matmul", 3, [1, BIG, 2], None, "xn_matmul: size product overflows int64"),
    ("xn_absdiff_sum", 3, [2**61], None, "xn_absdiff_sum: size product overflows int64"),
    ("xn_kernel", 3, [BIG, 0, 2, 2, 1], [1.0, 0.0], "xn_kernel: size product overflows int64"),
    ("xn_kernel_matmul", 4, [1, 1, 1, BIG, 2, 1], [1.0, 0.0], "xn_kernel_matmul: size product overflows int64"),
    ("xn_unary", 2, [2**61, 0], [1.0, 0.0], "xn_unary: size product overflows int64"),
    ("xn_knn_sq", 4, [1, 2**31, 1, 1, 0], None, "xn_knn_sq: m must be below 2^31, got 2147483648"),
    ("xn_knn_sq_tiled", 4, [1, 2**31, 1, 1, 0], None, "xn_knn_sq_tiled: m must be below 2^31, got 2147483648"),
    ("xn_knn_sq", 4, [2**61, 1, 4, 1, 0], None, "xn_knn_sq: size product overflows int64"),
    ("xn_knn_select", 3, [1, 2**31, 1, 0], None, "xn_knn_select: m must be below 2^31, got 2147483648"),
    ("xn_knn_select", 3, [BIG, 2, 1, 0], None, "xn_knn_select: size product overflows int64"),
    ("xn_knn_graph", 2, [BIG, 4, 1], None, "xn_knn_graph: size product overflows int64"),
    ("xn_lof_lrd", 4, [BIG, 2, 0], None, "xn_lof_lrd: size product overflows int64"),
    ("xn_lof_score", 4, [2, BIG, 0], None, "xn_lof_score: size product overflows int64"),
    ("xn_lof_score", 4, [0, 2**61, 0], None, "xn_lof_score: size product overflows int64"),
    ("xn_lof_lrd", 4, [0, 2**61, 0], None, "xn_lof_lrd: size product overflows int64"),
    ("xn_knn_impute", 3, [BIG, 1, 2, 1, 0], None, "xn_knn_impute: size product overflows int64"),
    ("xn_knn_impute", 3, [1, 1, 1, 2**60, 0], None, "xn_knn_impute: size product overflows int64"),
    ("xn_knn_impute_cells", 4, [1, 1, 1, 1, 0, 2**62], None, "xn_knn_impute_cells: size product overflows int64"),
    ("xn_knn_impute_tiled", 4, [1, BIG, 2, 1, 0, 0], None, "xn_knn_impute_cells: size product overflows int64"),
    ("xn_nan_cells", 4, [2**16, 2**15], None, "xn_nan_cells: rows * cols must be below 2^31, got 2147483648"),
    ("xn_nan_cells", 4, [BIG, 2], None, "xn_nan_cells: size product overflows int64"),
])
def test_counts_that_cannot_be_formed_are_refused(name, addrs, sizes, floats, message):
    buf = np.full(16, 7.0, F)
    assert refusal(getattr(xp, name), [addr(buf)] * addrs, sizes, floats) == message
    assert (buf == 7.0).all()


# ---- distances and products ------------------------------------------------------------


@pytest.mark.parametrize("shape", [(1, 1, 1), (7, 33, 5), (70, 19, 64), (3, 200, 129)])
def test_distances_and_products_match_float64(shape):
    n, m, d = shape
    rng = np.random.default_rng(n * 1000 + m)
    x, y = rows(rng, n, d), rows(rng, m, d)
    x64, y64 = x.astype(float), y.astype(float)
    diff = x64[:, None, :] - y64[None, :, :]
    np.testing.assert_allclose(pair(xp.xn_sqdist, x, y), (diff ** 2).sum(-1), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(pair(xp.xn_l1dist, x, y), np.abs(diff).sum(-1), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(pair(xp.xn_nan_sqdist, x, y), (diff ** 2).sum(-1), rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(matmul(x, y.T.copy()), x64 @ y64.T, rtol=1e-5, atol=1e-5)


def test_sqdist_rows_and_cells_agree_bit_for_bit():
    # Ranges that start and end inside rows compute those cells one by one, whole rows as
    # tiles; subnormals and NaNs take the same path through both.
    rng = np.random.default_rng(3)
    x, y = rows(rng, 37, 9), rows(rng, 41, 9)
    x[3, 2], y[5, 1], x[7, 0] = 1e-40, -3e-39, np.nan
    full = pair(xp.xn_sqdist, x, y)
    one_by_one = np.array([[pair(xp.xn_sqdist, x[i:i + 1], y[j:j + 1])[0, 0] for j in range(41)] for i in range(37)])
    assert (bits(full) == bits(one_by_one)).all()
    assert (bits(pair(xp.xn_sqdist, x, y)) == bits(full)).all()


def test_distance_edge_cases():
    z = np.zeros((2, 0), F)
    assert (bits(pair(xp.xn_sqdist, z, z)) == 0).all() and (bits(pair(xp.xn_l1dist, z, z)) == 0).all()
    assert (pair(xp.xn_nan_sqdist, z, z) == -1.0).all()
    assert (bits(matmul(np.zeros((2, 0), F), np.zeros((0, 3), F))) == 0).all()
    # A subnormal element counts as a zero of its sign.
    assert bits(pair(xp.xn_sqdist, np.array([[1e-40]], F), np.zeros((1, 1), F)))[0, 0] == 0
    nan = np.nan
    a = np.array([[nan, 1.0, nan, 0.0], [nan, nan, nan, nan]], F)
    b = np.array([[0.0, 2.0, 5.0, nan]], F)
    # One present coordinate of difference 1 with d = 4: (1 / 1) · 4; no coordinate present: -1.
    assert pair(xp.xn_nan_sqdist, a, b).ravel().tolist() == [4.0, -1.0]
    # Infinities are not skipped: inf - inf is NaN.
    inf = np.array([[np.inf, 1.0]], F)
    assert np.isnan(pair(xp.xn_nan_sqdist, inf, inf)[0, 0])
    out = np.full(3, 7.0, F)
    xp.xn_sqdist([addr(a), addr(b), addr(out)], [0, 1, 4], None)
    assert (out == 7.0).all()


def absdiff_reference(a, b):
    """The fold written out in numpy: sequential float32 sums of 2048-blocks (cumsum is
    sequential), block g onto lane g mod 256, then the tree of strides 128 .. 1."""
    t = np.abs(a - b).astype(F)
    lanes = np.zeros(256, F)
    for g in range(0, (len(t) + 2047) // 2048):
        lanes[g % 256] = F(lanes[g % 256] + np.cumsum(t[2048 * g:2048 * g + 2048], dtype=F)[-1])
    s = 128
    while s >= 1:
        lanes[:s] = lanes[:s] + lanes[s:2 * s]
        s //= 2
    return lanes[0]


@pytest.mark.parametrize("N", [0, 1, 2049, 600_000])
def test_absdiff_sum_follows_its_fold(N):
    rng = np.random.default_rng(N)
    a, b = rng.uniform(-1, 1, N).astype(F), rng.uniform(-1, 1, N).astype(F)
    out = np.full(1, 7.0, F)
    xp.xn_absdiff_sum([addr(a), addr(b), addr(out)], [N], None)
    assert bits(out)[0] == bits(absdiff_reference(a, b))


def test_nan_cells_lists_flat_indices_and_counts():
    x = np.array([[1, np.nan, 3], [np.nan, np.nan, 0]], F)
    cells, counts, total = np.full(6, -7, np.int32), np.full(3, -7, np.int32), np.full(1, -7, np.int32)
    xp.xn_nan_cells([addr(x), addr(cells), addr(counts), addr(total)], [2, 3], None)
    assert cells[:3].tolist() == [1, 3, 4] and counts.tolist() == [1, 2, 0] and total[0] == 3
    xp.xn_nan_cells([addr(x), addr(cells), addr(counts), addr(total)], [0, 3], None)
    assert counts.tolist() == [0, 0, 0] and total[0] == 0
    counts[:] = -7
    xp.xn_nan_cells([addr(x), addr(cells), addr(counts), addr(total)], [2, 0], None)
    assert counts.tolist() == [-7, -7, -7] and total[0] == 0


# ---- kernels and unary maps ------------------------------------------------------------


def kernel64(x, y, kind, gamma=0.5, coef0=1.0, degree=3):
    x, y = x.astype(float), y.astype(float)
    dot = x @ y.T
    if kind == 0:
        return dot
    if kind == 1:
        return (gamma * dot + coef0) ** degree
    if kind == 2:
        return np.exp(-gamma * ((x[:, None] - y[None]) ** 2).sum(-1))
    if kind == 3:
        return np.tanh(gamma * dot + coef0)
    if kind == 4:
        return np.exp(-gamma * np.abs(x[:, None] - y[None]).sum(-1))
    if kind == 5:
        return dot / np.outer(np.linalg.norm(x, axis=1), np.linalg.norm(y, axis=1))
    u = x[:, None] + y[None]
    with np.errstate(divide="ignore", invalid="ignore"):
        s = np.where(u != 0, (x[:, None] - y[None]) ** 2 / u, 0).sum(-1)
    return -s if kind == 7 else np.exp(-gamma * s)


@pytest.mark.parametrize("kind", range(8))
def test_kernels_match_float64(kind):
    rng = np.random.default_rng(kind)
    pos = kind in (6, 7)
    x, y = rows(rng, 23, 6, 0.5), rows(rng, 70, 6, 0.5)
    if pos:
        x, y = np.abs(x), np.abs(y)
    got = kernel(x, y, kind, gamma=0.3)
    ref = kernel64(x, y, kind, gamma=0.3)
    np.testing.assert_allclose(got, ref, rtol=1e-5, atol=1e-6)


def test_kind_nine_is_kind_six_and_cells_equal_rows():
    rng = np.random.default_rng(9)
    x, y = np.abs(rows(rng, 9, 4)), np.abs(rows(rng, 11, 4))
    assert (bits(kernel(x, y, 9)) == bits(kernel(x, y, 6))).all()
    for kind in range(8):
        full = kernel(x, y, kind)
        cells = np.array([[kernel(x[i:i + 1], y[j:j + 1], kind)[0, 0] for j in range(11)] for i in range(9)])
        assert (bits(full) == bits(cells)).all(), kind


def test_kernel_edge_cases():
    z = np.zeros((2, 0), F)
    got = [kernel(z, z, kind, coef0=2.0, degree=3)[0, 0] for kind in range(8)]
    assert got[:7] == [0.0, 8.0, 1.0, F(math.tanh(2.0)), 1.0, 0.0, 1.0]
    assert bits(got[7]) == 0x80000000 and bits(got[0]) == 0 and bits(got[5]) == 0
    nan = np.full((1, 3), np.nan, F)
    assert kernel(nan, nan, 1, degree=0)[0, 0] == 1.0
    zero, one = np.zeros((1, 3), F), np.ones((1, 3), F)
    assert bits(kernel(zero, one, 5))[0, 0] == 0
    assert kernel(np.array([[1.0, 2.0]], F), np.array([[-1.0, 2.0]], F), 6, gamma=1.0)[0, 0] == F(math.exp(-0.0))
    far = np.array([[0.0, 0.0]], F), np.array([[math.sqrt(44.0), math.sqrt(44.0)]], F)
    assert bits(kernel(*far, 2, gamma=1.0))[0, 0] == 0
    assert kernel(one, one, 2)[0, 0] == 1.0


@pytest.mark.parametrize("kind", [0, 1, 2, 5, 7])
def test_kernel_matmul_is_kernel_then_matmul(kind):
    rng = np.random.default_rng(kind)
    x, y, v = rows(rng, 21, 5), rows(rng, 300, 5), rows(rng, 300, 4)
    assert (bits(kernel_matmul(x, y, v, kind)) == bits(matmul(kernel(x, y, kind), v))).all()


def test_kernel_matmul_over_several_blocks():
    # m = 2^20 leaves room for 16 rows per block: 35 rows run as blocks of 16, 16 and 3.
    rng = np.random.default_rng(20)
    m = 2**20
    x, y, v = rows(rng, 35, 2), rows(rng, m, 2), rows(rng, m, 3)
    assert (bits(kernel_matmul(x, y, v, 2, gamma=0.1)) == bits(matmul(kernel(x, y, 2, gamma=0.1), v))).all()


def test_kernel_matmul_empty_reference_writes_zeros():
    x, v = np.ones((3, 2), F), np.zeros((0, 4), F)
    assert (bits(kernel_matmul(x, np.zeros((0, 2), F), v, 2)) == 0).all()


def unary64(v, code, a, b):
    e = a * v.astype(float) + b
    with np.errstate(all="ignore"):
        return [np.exp, np.log, np.sqrt, np.tanh, np.cos, np.sin, lambda t: t, lambda t: 1 / t][code](e)


@pytest.mark.parametrize("code", range(8))
def test_unary_codes_match_float64(code):
    rng = np.random.default_rng(code)
    v = rng.uniform(0.1, 3.0, 1000).astype(F)
    np.testing.assert_allclose(unary(v, code, 0.75, 0.25), unary64(v, code, 0.75, 0.25), rtol=1e-5, atol=1e-6)


def test_unary_edge_cases():
    inf = np.inf
    got = unary([0.0, -0.0, -1.0, inf], 1)
    assert got[0] == -inf and got[1] == -inf and bits(got[2]) == 0x7FC00000 and got[3] == inf
    assert bits(unary([0.0], 2, a=-1.0, b=-0.0))[0] == 0
    assert unary([0.0], 7)[0] == inf
    # a·x + b rounded once: 7.5 + 0.1f is exact in float64, so one rounding to float32 is the fma.
    assert unary([2.5], 6, a=3.0, b=0.1)[0] == F(7.5 + float(F(0.1)))
    assert (bits(unary([inf, -inf, np.nan], 4)) == 0x7FC00000).all()
    assert (bits(unary([inf, np.nan], 5)) == 0x7FC00000).all()
    assert unary([-0.5], 5)[0] == -unary([0.5], 5)[0]
    assert unary([1.0], 9)[0] == 1.0
    big = unary([100.0, -100.0], 0)
    assert big[0] == inf and bits(big[1]) == 0


# ---- worker counts ---------------------------------------------------------------------


def test_bits_do_not_depend_on_worker_count_or_serial_switch(monkeypatch):
    rng = np.random.default_rng(11)
    x, y, v = rows(rng, 90, 7), rows(rng, 130, 7), rows(rng, 130, 3)
    x[0, 0] = 1e-39

    def run():
        outs = [pair(xp.xn_sqdist, x, y), pair(xp.xn_nan_sqdist, x, y), pair(xp.xn_l1dist, x, y),
                matmul(x, y.T.copy()), unary(x.ravel(), 0, 0.5, 0.0), kernel_matmul(x, y, v, 2)]
        outs += [kernel(np.abs(x), np.abs(y), kind) for kind in range(8)]
        return [bits(o).tobytes() for o in outs]

    runs = results_per_worker_count(monkeypatch, run)
    monkeypatch.setenv("DERUZO_XN_HOST_SERIAL", "1")
    runs.append(run())
    assert all(r == runs[0] for r in runs[1:])
