#pragma once
// The deruzo_proximity module: its registration table, the three slot readers and the
// calling protocol every compute entry follows.
//
// A compute entry takes exactly three positional sequences, addrs, sizes and floats, reads
// its slots in a fixed order (addrs, then sizes, then floats, each in index order), checks
// that every buffer's element count and every working-memory byte count fits int64, releases
// the interpreter lock, runs one operation in place on the caller's buffers and returns None.
// The first slot that fails is the one reported; nothing is written on a refusal.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "bindings/args.hpp"

// The module's 103 functions in registration order: ROW(python name, binding stem), the
// binding being `<stem>_binding`. Two names may share one binding.
#define DERUZO_PROXIMITY_ENTRIES(ROW) \
  ROW(x_neighbors_host_numeric_mode, x_neighbors_host_numeric_mode) \
  ROW(x_neighbors_host_vendor, x_neighbors_host_vendor) \
  ROW(x_neighbors_host_column, x_neighbors_host_column) \
  ROW(x_neighbors_host_sabotage, x_neighbors_host_sabotage) \
  ROW(xn_sqdist, sqdist) \
  ROW(xn_nan_sqdist, nan_sqdist) \
  ROW(xn_l1dist, l1dist) \
  ROW(xn_kernel, kernel) \
  ROW(xn_matmul, matmul) \
  ROW(xn_rowsum, rowsum) \
  ROW(xn_colsum, colsum) \
  ROW(xn_unary, unary) \
  ROW(xn_knn_select, knn_select) \
  ROW(xn_knn_sq, knn_sq) \
  ROW(xn_group_mean, group_mean) \
  ROW(xn_take_rows, take_rows) \
  ROW(xn_take_cols, take_cols) \
  ROW(xn_variance, variance) \
  ROW(xn_lof_lrd, lof_lrd) \
  ROW(xn_lof_score, lof_score) \
  ROW(xn_kpca_center, kpca_center) \
  ROW(xn_scale_div, scale_div) \
  ROW(xn_svd_flip, svd_flip) \
  ROW(xn_kpca_alpha_scale, kpca_alpha_scale) \
  ROW(xn_nc_std, nc_std) \
  ROW(xn_nc_shrink_d, nc_shrink_d) \
  ROW(xn_nc_shrink, nc_shrink) \
  ROW(xn_nc_decision, nc_decision) \
  ROW(xn_softmax, softmax) \
  ROW(xn_log_softmax, log_softmax) \
  ROW(xn_pcs, pcs) \
  ROW(xn_achi2, achi2) \
  ROW(xn_skew_weights, skew_weights) \
  ROW(xn_skew_transform, skew_transform) \
  ROW(xn_absdiff_sum, absdiff_sum) \
  ROW(xn_row_normalize, row_normalize) \
  ROW(xn_lp_clamp, lp_clamp) \
  ROW(xn_ls_clamp, ls_clamp) \
  ROW(xn_ls_laplacian, ls_laplacian) \
  ROW(xn_knn_graph, knn_graph) \
  ROW(xn_knn_impute, knn_impute) \
  ROW(xn_col_degree, col_degree) \
  ROW(xn_ls_laplacian_deg, ls_laplacian_deg) \
  ROW(xn_row_all_zero, row_all_zero) \
  ROW(xn_pcs_sketch, pcs_sketch) \
  ROW(xn_pcs_conv, pcs_conv) \
  ROW(xn_pcs_copy0, pcs_copy0) \
  ROW(xn_knn_impute_cells, knn_impute_cells) \
  ROW(xn_pagerank_step, pagerank_step) \
  ROW(xn_cc_step, cc_step) \
  ROW(xn_graph_symmetry, graph_symmetry) \
  ROW(xn_svgp_var, svgp_var) \
  ROW(xn_nc_median, nc_median) \
  ROW(xn_row_argmax, row_argmax) \
  ROW(xn_nc_med_std, nc_med_std) \
  ROW(xn_pos_compact, pos_compact) \
  ROW(xn_p2v_mask_value, p2v_mask_value) \
  ROW(xn_p2v_zero_cols, p2v_zero_cols) \
  ROW(xn_p2v_nan_indicator, p2v_nan_indicator) \
  ROW(xn_p2v_sign_label, p2v_sign_label) \
  ROW(xn_p2v_relabel, p2v_relabel) \
  ROW(xn_p2v_class_counts, p2v_class_counts) \
  ROW(xn_p2v_const_cols, p2v_const_cols) \
  ROW(xn_p2v_lp_labels, p2v_lp_labels) \
  ROW(xn_p2v_fill, p2v_fill) \
  ROW(xn_p2v_iota, p2v_iota) \
  ROW(xn_p2v_negate, p2v_negate) \
  ROW(xn_p2v_transpose, p2v_transpose) \
  ROW(xn_p2v_transpose_i, p2v_transpose_i) \
  ROW(xn_p2v_row_sort, p2v_row_sort) \
  ROW(xn_nc_stats, nc_stats) \
  ROW(xn_lp_knn_graph, lp_knn_graph) \
  ROW(xn_lp_knn_product, lp_knn_product) \
  ROW(xn_lp_iterate, lp_iterate) \
  ROW(x_neighbors_classical_graph_normalization, classical_graph_normalization) \
  ROW(xn_pr_iterate, pr_iterate) \
  ROW(xn_pr_iterate_sparse, pr_iterate_sparse) \
  ROW(xn_pcs_resident, pcs_resident) \
  ROW(xn_knn_sq_tiled, knn_sq_tiled) \
  ROW(xn_knn_impute_tiled, knn_impute_cells) \
  ROW(xn_cc_iterate, cc_iterate) \
  ROW(xn_cc_iterate_csr, cc_iterate_csr) \
  ROW(xn_nan_cells, nan_cells) \
  ROW(xn_kpca_transform, kpca_transform) \
  ROW(xn_kernel_matmul, kernel_matmul) \
  ROW(xn_svgp_fit_ff, svgp_fit_ff) \
  ROW(xn_svgp_predict, svgp_predict) \
  ROW(xn_lp_iterate_knn, lp_iterate_knn) \
  ROW(xn_ocsvm, ocsvm) \
  ROW(xn_louvain, louvain) \
  ROW(xn_pr_csr, pr_csr) \
  ROW(xn_louvain_csr, louvain_csr) \
  ROW(xn_eigh, eigh) \
  ROW(x_neighbors_numeric_mode, x_neighbors_numeric_mode) \
  ROW(x_neighbors_py2dizu_off, x_neighbors_py2dizu_off) \
  ROW(x_neighbors_vendor, x_neighbors_vendor) \
  ROW(x_neighbors_lp_fast_resident, lp_fast_resident) \
  ROW(x_neighbors_purity_flags, purity_flags) \
  ROW(x_neighbors_kpca_resident, kpca_resident) \
  ROW(x_neighbors_ocsvm_alpha_init, ocsvm_alpha_init) \
  ROW(x_neighbors_unit_ff, unit_ff) \
  ROW(x_neighbors_kfeat_schi2_fit_idn, kfeat_schi2_fit_idn_host) \
  ROW(x_neighbors_kfeat_pcs_draw_idn, kfeat_pcs_draw_idn_host)

namespace deruzo_proximity {

// Weak, so that a family whose unit is not part of this build leaves its names unregistered
// (each binding is declared once, however many names it serves).
#define DERUZO_PROXIMITY_DECLARE(stem) \
  __attribute__((weak)) PyObject* stem##_binding(PyObject*, PyObject* const*, Py_ssize_t);
DERUZO_PROXIMITY_DECLARE(absdiff_sum)
DERUZO_PROXIMITY_DECLARE(achi2)
DERUZO_PROXIMITY_DECLARE(cc_iterate)
DERUZO_PROXIMITY_DECLARE(cc_iterate_csr)
DERUZO_PROXIMITY_DECLARE(cc_step)
DERUZO_PROXIMITY_DECLARE(classical_graph_normalization)
DERUZO_PROXIMITY_DECLARE(col_degree)
DERUZO_PROXIMITY_DECLARE(colsum)
DERUZO_PROXIMITY_DECLARE(eigh)
DERUZO_PROXIMITY_DECLARE(graph_symmetry)
DERUZO_PROXIMITY_DECLARE(group_mean)
DERUZO_PROXIMITY_DECLARE(kernel)
DERUZO_PROXIMITY_DECLARE(kernel_matmul)
DERUZO_PROXIMITY_DECLARE(kfeat_pcs_draw_idn_host)
DERUZO_PROXIMITY_DECLARE(kfeat_schi2_fit_idn_host)
DERUZO_PROXIMITY_DECLARE(knn_graph)
DERUZO_PROXIMITY_DECLARE(knn_impute)
DERUZO_PROXIMITY_DECLARE(knn_impute_cells)
DERUZO_PROXIMITY_DECLARE(knn_select)
DERUZO_PROXIMITY_DECLARE(knn_sq)
DERUZO_PROXIMITY_DECLARE(knn_sq_tiled)
DERUZO_PROXIMITY_DECLARE(kpca_alpha_scale)
DERUZO_PROXIMITY_DECLARE(kpca_center)
DERUZO_PROXIMITY_DECLARE(kpca_resident)
DERUZO_PROXIMITY_DECLARE(kpca_transform)
DERUZO_PROXIMITY_DECLARE(l1dist)
DERUZO_PROXIMITY_DECLARE(lof_lrd)
DERUZO_PROXIMITY_DECLARE(lof_score)
DERUZO_PROXIMITY_DECLARE(log_softmax)
DERUZO_PROXIMITY_DECLARE(louvain)
DERUZO_PROXIMITY_DECLARE(louvain_csr)
DERUZO_PROXIMITY_DECLARE(lp_clamp)
DERUZO_PROXIMITY_DECLARE(lp_fast_resident)
DERUZO_PROXIMITY_DECLARE(lp_iterate)
DERUZO_PROXIMITY_DECLARE(lp_iterate_knn)
DERUZO_PROXIMITY_DECLARE(lp_knn_graph)
DERUZO_PROXIMITY_DECLARE(lp_knn_product)
DERUZO_PROXIMITY_DECLARE(ls_clamp)
DERUZO_PROXIMITY_DECLARE(ls_laplacian)
DERUZO_PROXIMITY_DECLARE(ls_laplacian_deg)
DERUZO_PROXIMITY_DECLARE(matmul)
DERUZO_PROXIMITY_DECLARE(nan_cells)
DERUZO_PROXIMITY_DECLARE(nan_sqdist)
DERUZO_PROXIMITY_DECLARE(nc_decision)
DERUZO_PROXIMITY_DECLARE(nc_med_std)
DERUZO_PROXIMITY_DECLARE(nc_median)
DERUZO_PROXIMITY_DECLARE(nc_shrink)
DERUZO_PROXIMITY_DECLARE(nc_shrink_d)
DERUZO_PROXIMITY_DECLARE(nc_stats)
DERUZO_PROXIMITY_DECLARE(nc_std)
DERUZO_PROXIMITY_DECLARE(ocsvm)
DERUZO_PROXIMITY_DECLARE(ocsvm_alpha_init)
DERUZO_PROXIMITY_DECLARE(p2v_class_counts)
DERUZO_PROXIMITY_DECLARE(p2v_const_cols)
DERUZO_PROXIMITY_DECLARE(p2v_fill)
DERUZO_PROXIMITY_DECLARE(p2v_iota)
DERUZO_PROXIMITY_DECLARE(p2v_lp_labels)
DERUZO_PROXIMITY_DECLARE(p2v_mask_value)
DERUZO_PROXIMITY_DECLARE(p2v_nan_indicator)
DERUZO_PROXIMITY_DECLARE(p2v_negate)
DERUZO_PROXIMITY_DECLARE(p2v_relabel)
DERUZO_PROXIMITY_DECLARE(p2v_row_sort)
DERUZO_PROXIMITY_DECLARE(p2v_sign_label)
DERUZO_PROXIMITY_DECLARE(p2v_transpose)
DERUZO_PROXIMITY_DECLARE(p2v_transpose_i)
DERUZO_PROXIMITY_DECLARE(p2v_zero_cols)
DERUZO_PROXIMITY_DECLARE(pagerank_step)
DERUZO_PROXIMITY_DECLARE(pcs)
DERUZO_PROXIMITY_DECLARE(pcs_conv)
DERUZO_PROXIMITY_DECLARE(pcs_copy0)
DERUZO_PROXIMITY_DECLARE(pcs_resident)
DERUZO_PROXIMITY_DECLARE(pcs_sketch)
DERUZO_PROXIMITY_DECLARE(pos_compact)
DERUZO_PROXIMITY_DECLARE(pr_csr)
DERUZO_PROXIMITY_DECLARE(pr_iterate)
DERUZO_PROXIMITY_DECLARE(pr_iterate_sparse)
DERUZO_PROXIMITY_DECLARE(purity_flags)
DERUZO_PROXIMITY_DECLARE(row_all_zero)
DERUZO_PROXIMITY_DECLARE(row_argmax)
DERUZO_PROXIMITY_DECLARE(row_normalize)
DERUZO_PROXIMITY_DECLARE(rowsum)
DERUZO_PROXIMITY_DECLARE(scale_div)
DERUZO_PROXIMITY_DECLARE(skew_transform)
DERUZO_PROXIMITY_DECLARE(skew_weights)
DERUZO_PROXIMITY_DECLARE(softmax)
DERUZO_PROXIMITY_DECLARE(sqdist)
DERUZO_PROXIMITY_DECLARE(svd_flip)
DERUZO_PROXIMITY_DECLARE(svgp_fit_ff)
DERUZO_PROXIMITY_DECLARE(svgp_predict)
DERUZO_PROXIMITY_DECLARE(svgp_var)
DERUZO_PROXIMITY_DECLARE(take_cols)
DERUZO_PROXIMITY_DECLARE(take_rows)
DERUZO_PROXIMITY_DECLARE(unary)
DERUZO_PROXIMITY_DECLARE(unit_ff)
DERUZO_PROXIMITY_DECLARE(variance)
DERUZO_PROXIMITY_DECLARE(x_neighbors_host_column)
DERUZO_PROXIMITY_DECLARE(x_neighbors_host_numeric_mode)
DERUZO_PROXIMITY_DECLARE(x_neighbors_host_sabotage)
DERUZO_PROXIMITY_DECLARE(x_neighbors_host_vendor)
DERUZO_PROXIMITY_DECLARE(x_neighbors_numeric_mode)
DERUZO_PROXIMITY_DECLARE(x_neighbors_py2dizu_off)
DERUZO_PROXIMITY_DECLARE(x_neighbors_vendor)
#undef DERUZO_PROXIMITY_DECLARE

// Slot i of a sequence, fetched by the item protocol: _a an address as int() reads it, 0
// refused with "x_neighbors: null buffer address"; _n a size as int() reads it, negatives
// refused with "x_neighbors: a negative size was passed"; _f a float narrowed to float32
// (round to nearest; beyond the range an infinity). A failed fetch or conversion raises
// the interpreter's own text.
std::int64_t _a(PyObject* seq, Py_ssize_t i);
std::int64_t _n(PyObject* seq, Py_ssize_t i);
float _f(PyObject* seq, Py_ssize_t i);

// Pointer to caller memory at an address _a accepted.
template <class T>
T* at(std::int64_t address) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

// The body of a compute entry: the arity check (exactly 3), then body(addrs, sizes, floats),
// which reads its slots, checks its counts and runs its operation under an Unlocked guard;
// None is returned. Refusals become Exception with their text.
template <class Body>
PyObject* compute_entry(PyObject* const* args, Py_ssize_t nargs, Body&& body) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 3);
    body(args[0], args[1], args[2]);
    Py_RETURN_NONE;
  });
}

// count · elem_bytes fits int64 for count = a · b (· c): "<entry>: size product overflows
// int64" otherwise. Returns the count.
std::int64_t fits(const char* entry, std::int64_t a, std::int64_t b, std::int64_t elem_bytes = 4);
std::int64_t fits(const char* entry, std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t elem_bytes);

}  // namespace deruzo_proximity
