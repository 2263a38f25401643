#pragma once
// The deruzo_proximity module: its registration table, the three slot readers and the
// calling protocol every compute entry follows.
//
// A compute entry takes exactly three positional sequences, addrs, sizes and floats, reads
// its slots in a fixed order (addrs, then sizes, then floats, each in index order), checks
// that every buffer's element count and every working-memory byte count fits int64, releases
// the interpreter lock, runs one operation in place on the caller's buffers and returns None.
// The first slot that fails is the one reported; nothing is written on a refusal.
// Placement: each entry lists every caller buffer through its call's bindings::Buffers when
// the buffer's count is known (the addresses come first in the slot order, so each is read
// by _a and listed with Buffers::at), and takes the pointers it runs on from that listing; a
// written one meeting another runs the call as one worker.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "core/placement.hpp"
#include "x_neighbors/in_order.hpp"

// The module's 103 functions in registration order: X(python name) bound to `<name>_binding`,
// or X(python name, stem) bound to `<stem>_binding`. Two names may share one binding.
#define DERUZO_PROXIMITY_ENTRIES(X)                                           \
  X(x_neighbors_host_numeric_mode)                                            \
  X(x_neighbors_host_vendor)                                                  \
  X(x_neighbors_host_column)                                                  \
  X(x_neighbors_host_sabotage)                                                \
  X(xn_sqdist, sqdist)                                                        \
  X(xn_nan_sqdist, nan_sqdist)                                                \
  X(xn_l1dist, l1dist)                                                        \
  X(xn_kernel, kernel)                                                        \
  X(xn_matmul, matmul)                                                        \
  X(xn_rowsum, rowsum)                                                        \
  X(xn_colsum, colsum)                                                        \
  X(xn_unary, unary)                                                          \
  X(xn_knn_select, knn_select)                                                \
  X(xn_knn_sq, knn_sq)                                                        \
  X(xn_group_mean, group_mean)                                                \
  X(xn_take_rows, take_rows)                                                  \
  X(xn_take_cols, take_cols)                                                  \
  X(xn_variance, variance)                                                    \
  X(xn_lof_lrd, lof_lrd)                                                      \
  X(xn_lof_score, lof_score)                                                  \
  X(xn_kpca_center, kpca_center)                                              \
  X(xn_scale_div, scale_div)                                                  \
  X(xn_svd_flip, svd_flip)                                                    \
  X(xn_kpca_alpha_scale, kpca_alpha_scale)                                    \
  X(xn_nc_std, nc_std)                                                        \
  X(xn_nc_shrink_d, nc_shrink_d)                                              \
  X(xn_nc_shrink, nc_shrink)                                                  \
  X(xn_nc_decision, nc_decision)                                              \
  X(xn_softmax, softmax)                                                      \
  X(xn_log_softmax, log_softmax)                                              \
  X(xn_pcs, pcs)                                                              \
  X(xn_achi2, achi2)                                                          \
  X(xn_skew_weights, skew_weights)                                            \
  X(xn_skew_transform, skew_transform)                                        \
  X(xn_absdiff_sum, absdiff_sum)                                              \
  X(xn_row_normalize, row_normalize)                                          \
  X(xn_lp_clamp, lp_clamp)                                                    \
  X(xn_ls_clamp, ls_clamp)                                                    \
  X(xn_ls_laplacian, ls_laplacian)                                            \
  X(xn_knn_graph, knn_graph)                                                  \
  X(xn_knn_impute, knn_impute)                                                \
  X(xn_col_degree, col_degree)                                                \
  X(xn_ls_laplacian_deg, ls_laplacian_deg)                                    \
  X(xn_row_all_zero, row_all_zero)                                            \
  X(xn_pcs_sketch, pcs_sketch)                                                \
  X(xn_pcs_conv, pcs_conv)                                                    \
  X(xn_pcs_copy0, pcs_copy0)                                                  \
  X(xn_knn_impute_cells, knn_impute_cells)                                    \
  X(xn_pagerank_step, pagerank_step)                                          \
  X(xn_cc_step, cc_step)                                                      \
  X(xn_graph_symmetry, graph_symmetry)                                        \
  X(xn_svgp_var, svgp_var)                                                    \
  X(xn_nc_median, nc_median)                                                  \
  X(xn_row_argmax, row_argmax)                                                \
  X(xn_nc_med_std, nc_med_std)                                                \
  X(xn_pos_compact, pos_compact)                                              \
  X(xn_p2v_mask_value, p2v_mask_value)                                        \
  X(xn_p2v_zero_cols, p2v_zero_cols)                                          \
  X(xn_p2v_nan_indicator, p2v_nan_indicator)                                  \
  X(xn_p2v_sign_label, p2v_sign_label)                                        \
  X(xn_p2v_relabel, p2v_relabel)                                              \
  X(xn_p2v_class_counts, p2v_class_counts)                                    \
  X(xn_p2v_const_cols, p2v_const_cols)                                        \
  X(xn_p2v_lp_labels, p2v_lp_labels)                                          \
  X(xn_p2v_fill, p2v_fill)                                                    \
  X(xn_p2v_iota, p2v_iota)                                                    \
  X(xn_p2v_negate, p2v_negate)                                                \
  X(xn_p2v_transpose, p2v_transpose)                                          \
  X(xn_p2v_transpose_i, p2v_transpose_i)                                      \
  X(xn_p2v_row_sort, p2v_row_sort)                                            \
  X(xn_nc_stats, nc_stats)                                                    \
  X(xn_lp_knn_graph, lp_knn_graph)                                            \
  X(xn_lp_knn_product, lp_knn_product)                                        \
  X(xn_lp_iterate, lp_iterate)                                                \
  X(x_neighbors_classical_graph_normalization, classical_graph_normalization) \
  X(xn_pr_iterate, pr_iterate)                                                \
  X(xn_pr_iterate_sparse, pr_iterate_sparse)                                  \
  X(xn_pcs_resident, pcs_resident)                                            \
  X(xn_knn_sq_tiled, knn_sq_tiled)                                            \
  X(xn_knn_impute_tiled, knn_impute_cells)                                    \
  X(xn_cc_iterate, cc_iterate)                                                \
  X(xn_cc_iterate_csr, cc_iterate_csr)                                        \
  X(xn_nan_cells, nan_cells)                                                  \
  X(xn_kpca_transform, kpca_transform)                                        \
  X(xn_kernel_matmul, kernel_matmul)                                          \
  X(xn_svgp_fit_ff, svgp_fit_ff)                                              \
  X(xn_svgp_predict, svgp_predict)                                            \
  X(xn_lp_iterate_knn, lp_iterate_knn)                                        \
  X(xn_ocsvm, ocsvm)                                                          \
  X(xn_louvain, louvain)                                                      \
  X(xn_pr_csr, pr_csr)                                                        \
  X(xn_louvain_csr, louvain_csr)                                              \
  X(xn_eigh, eigh)                                                            \
  X(x_neighbors_numeric_mode)                                                 \
  X(x_neighbors_py2dizu_off)                                                  \
  X(x_neighbors_vendor)                                                       \
  X(x_neighbors_lp_fast_resident, lp_fast_resident)                           \
  X(x_neighbors_purity_flags, purity_flags)                                   \
  X(x_neighbors_kpca_resident, kpca_resident)                                 \
  X(x_neighbors_ocsvm_alpha_init, ocsvm_alpha_init)                           \
  X(x_neighbors_unit_ff, unit_ff)                                             \
  X(x_neighbors_kfeat_schi2_fit_idn, kfeat_schi2_fit_idn_host)                \
  X(x_neighbors_kfeat_pcs_draw_idn, kfeat_pcs_draw_idn_host)

namespace deruzo_proximity {

// Weak, so that a family whose unit is not part of this build leaves its names unregistered
// (each binding is declared once, however many names it serves).
DERUZO_DECLARE_OPTIONAL_ENTRY(absdiff_sum)
DERUZO_DECLARE_OPTIONAL_ENTRY(achi2)
DERUZO_DECLARE_OPTIONAL_ENTRY(cc_iterate)
DERUZO_DECLARE_OPTIONAL_ENTRY(cc_iterate_csr)
DERUZO_DECLARE_OPTIONAL_ENTRY(cc_step)
DERUZO_DECLARE_OPTIONAL_ENTRY(classical_graph_normalization)
DERUZO_DECLARE_OPTIONAL_ENTRY(col_degree)
DERUZO_DECLARE_OPTIONAL_ENTRY(colsum)
DERUZO_DECLARE_OPTIONAL_ENTRY(eigh)
DERUZO_DECLARE_OPTIONAL_ENTRY(graph_symmetry)
DERUZO_DECLARE_OPTIONAL_ENTRY(group_mean)
DERUZO_DECLARE_OPTIONAL_ENTRY(kernel)
DERUZO_DECLARE_OPTIONAL_ENTRY(kernel_matmul)
DERUZO_DECLARE_OPTIONAL_ENTRY(kfeat_pcs_draw_idn_host)
DERUZO_DECLARE_OPTIONAL_ENTRY(kfeat_schi2_fit_idn_host)
DERUZO_DECLARE_OPTIONAL_ENTRY(knn_graph)
DERUZO_DECLARE_OPTIONAL_ENTRY(knn_impute)
DERUZO_DECLARE_OPTIONAL_ENTRY(knn_impute_cells)
DERUZO_DECLARE_OPTIONAL_ENTRY(knn_select)
DERUZO_DECLARE_OPTIONAL_ENTRY(knn_sq)
DERUZO_DECLARE_OPTIONAL_ENTRY(knn_sq_tiled)
DERUZO_DECLARE_OPTIONAL_ENTRY(kpca_alpha_scale)
DERUZO_DECLARE_OPTIONAL_ENTRY(kpca_center)
DERUZO_DECLARE_OPTIONAL_ENTRY(kpca_resident)
DERUZO_DECLARE_OPTIONAL_ENTRY(kpca_transform)
DERUZO_DECLARE_OPTIONAL_ENTRY(l1dist)
DERUZO_DECLARE_OPTIONAL_ENTRY(lof_lrd)
DERUZO_DECLARE_OPTIONAL_ENTRY(lof_score)
DERUZO_DECLARE_OPTIONAL_ENTRY(log_softmax)
DERUZO_DECLARE_OPTIONAL_ENTRY(louvain)
DERUZO_DECLARE_OPTIONAL_ENTRY(louvain_csr)
DERUZO_DECLARE_OPTIONAL_ENTRY(lp_clamp)
DERUZO_DECLARE_OPTIONAL_ENTRY(lp_fast_resident)
DERUZO_DECLARE_OPTIONAL_ENTRY(lp_iterate)
DERUZO_DECLARE_OPTIONAL_ENTRY(lp_iterate_knn)
DERUZO_DECLARE_OPTIONAL_ENTRY(lp_knn_graph)
DERUZO_DECLARE_OPTIONAL_ENTRY(lp_knn_product)
DERUZO_DECLARE_OPTIONAL_ENTRY(ls_clamp)
DERUZO_DECLARE_OPTIONAL_ENTRY(ls_laplacian)
DERUZO_DECLARE_OPTIONAL_ENTRY(ls_laplacian_deg)
DERUZO_DECLARE_OPTIONAL_ENTRY(matmul)
DERUZO_DECLARE_OPTIONAL_ENTRY(nan_cells)
DERUZO_DECLARE_OPTIONAL_ENTRY(nan_sqdist)
DERUZO_DECLARE_OPTIONAL_ENTRY(nc_decision)
DERUZO_DECLARE_OPTIONAL_ENTRY(nc_med_std)
DERUZO_DECLARE_OPTIONAL_ENTRY(nc_median)
DERUZO_DECLARE_OPTIONAL_ENTRY(nc_shrink)
DERUZO_DECLARE_OPTIONAL_ENTRY(nc_shrink_d)
DERUZO_DECLARE_OPTIONAL_ENTRY(nc_stats)
DERUZO_DECLARE_OPTIONAL_ENTRY(nc_std)
DERUZO_DECLARE_OPTIONAL_ENTRY(ocsvm)
DERUZO_DECLARE_OPTIONAL_ENTRY(ocsvm_alpha_init)
DERUZO_DECLARE_OPTIONAL_ENTRY(p2v_class_counts)
DERUZO_DECLARE_OPTIONAL_ENTRY(p2v_const_cols)
DERUZO_DECLARE_OPTIONAL_ENTRY(p2v_fill)
DERUZO_DECLARE_OPTIONAL_ENTRY(p2v_iota)
DERUZO_DECLARE_OPTIONAL_ENTRY(p2v_lp_labels)
DERUZO_DECLARE_OPTIONAL_ENTRY(p2v_mask_value)
DERUZO_DECLARE_OPTIONAL_ENTRY(p2v_nan_indicator)
DERUZO_DECLARE_OPTIONAL_ENTRY(p2v_negate)
DERUZO_DECLARE_OPTIONAL_ENTRY(p2v_relabel)
DERUZO_DECLARE_OPTIONAL_ENTRY(p2v_row_sort)
DERUZO_DECLARE_OPTIONAL_ENTRY(p2v_sign_label)
DERUZO_DECLARE_OPTIONAL_ENTRY(p2v_transpose)
DERUZO_DECLARE_OPTIONAL_ENTRY(p2v_transpose_i)
DERUZO_DECLARE_OPTIONAL_ENTRY(p2v_zero_cols)
DERUZO_DECLARE_OPTIONAL_ENTRY(pagerank_step)
DERUZO_DECLARE_OPTIONAL_ENTRY(pcs)
DERUZO_DECLARE_OPTIONAL_ENTRY(pcs_conv)
DERUZO_DECLARE_OPTIONAL_ENTRY(pcs_copy0)
DERUZO_DECLARE_OPTIONAL_ENTRY(pcs_resident)
DERUZO_DECLARE_OPTIONAL_ENTRY(pcs_sketch)
DERUZO_DECLARE_OPTIONAL_ENTRY(pos_compact)
DERUZO_DECLARE_OPTIONAL_ENTRY(pr_csr)
DERUZO_DECLARE_OPTIONAL_ENTRY(pr_iterate)
DERUZO_DECLARE_OPTIONAL_ENTRY(pr_iterate_sparse)
DERUZO_DECLARE_OPTIONAL_ENTRY(purity_flags)
DERUZO_DECLARE_OPTIONAL_ENTRY(row_all_zero)
DERUZO_DECLARE_OPTIONAL_ENTRY(row_argmax)
DERUZO_DECLARE_OPTIONAL_ENTRY(row_normalize)
DERUZO_DECLARE_OPTIONAL_ENTRY(rowsum)
DERUZO_DECLARE_OPTIONAL_ENTRY(scale_div)
DERUZO_DECLARE_OPTIONAL_ENTRY(skew_transform)
DERUZO_DECLARE_OPTIONAL_ENTRY(skew_weights)
DERUZO_DECLARE_OPTIONAL_ENTRY(softmax)
DERUZO_DECLARE_OPTIONAL_ENTRY(sqdist)
DERUZO_DECLARE_OPTIONAL_ENTRY(svd_flip)
DERUZO_DECLARE_OPTIONAL_ENTRY(svgp_fit_ff)
DERUZO_DECLARE_OPTIONAL_ENTRY(svgp_predict)
DERUZO_DECLARE_OPTIONAL_ENTRY(svgp_var)
DERUZO_DECLARE_OPTIONAL_ENTRY(take_cols)
DERUZO_DECLARE_OPTIONAL_ENTRY(take_rows)
DERUZO_DECLARE_OPTIONAL_ENTRY(unary)
DERUZO_DECLARE_OPTIONAL_ENTRY(unit_ff)
DERUZO_DECLARE_OPTIONAL_ENTRY(variance)
DERUZO_DECLARE_OPTIONAL_ENTRY(x_neighbors_host_column)
DERUZO_DECLARE_OPTIONAL_ENTRY(x_neighbors_host_numeric_mode)
DERUZO_DECLARE_OPTIONAL_ENTRY(x_neighbors_host_sabotage)
DERUZO_DECLARE_OPTIONAL_ENTRY(x_neighbors_host_vendor)
DERUZO_DECLARE_OPTIONAL_ENTRY(x_neighbors_numeric_mode)
DERUZO_DECLARE_OPTIONAL_ENTRY(x_neighbors_py2dizu_off)
DERUZO_DECLARE_OPTIONAL_ENTRY(x_neighbors_vendor)

using deruzo::bindings::As;
using deruzo::bindings::Buffers;

// Addresses are read by int(); 0 is refused with "x_neighbors: null buffer address".
inline constexpr deruzo::bindings::Readers kArgs{"x_neighbors"};
inline constexpr deruzo::bindings::AddressRule kAddress{"x_neighbors: null buffer address",
                                                        deruzo::bindings::IntRule::truncating};

// Slot i of a sequence, fetched by the item protocol: _a an address (kArgs.address_item
// under kAddress); _n a size as int() reads it, negatives refused with "x_neighbors: a
// negative size was passed"; _f a float narrowed to float32 (round to nearest; beyond the
// range an infinity). A failed fetch or conversion raises the interpreter's own text.
std::int64_t _a(PyObject* seq, Py_ssize_t i);
std::int64_t _n(PyObject* seq, Py_ssize_t i);
float _f(PyObject* seq, Py_ssize_t i);

// How an operation with a fast path that reads ahead of its stores runs: in the plain form's
// order (under the one-worker scope) when the call's buffers meet.
inline deruzo::x_neighbors::Form form_of(const deruzo::core::PlacedScope& scope) {
  return scope.shared() ? deruzo::x_neighbors::Form::in_order : deruzo::x_neighbors::Form::fast;
}

// Index contents (indices, labels, offsets) that a call checks or trusts and then uses, read
// once: when the call's buffers meet, a copy taken before anything is written, so that an
// output laid over them cannot change a value between its check and its use; otherwise the
// caller's buffer itself (no copy, no allocation).
template <class T>
using Held = deruzo::core::HeldInput<T>;

// The element count a gather by trusted row indices reads before it can store over its
// output (core/placement.hpp).
using deruzo::core::rows_reached;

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
