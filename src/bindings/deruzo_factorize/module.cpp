// The deruzo_factorize module: init, registration table and the constant probes.
#include "bindings/deruzo_factorize/module.hpp"

#include "bindings/args.hpp"
#include "bindings/deruzo_factorize/learn.hpp"
#include "bindings/deruzo_factorize/latent.hpp"
#include "bindings/deruzo_factorize/robust.hpp"
#include "bindings/deruzo_factorize/manifold.hpp"
#include "bindings/deruzo_factorize/stats.hpp"
#include "bindings/deruzo_factorize/topics.hpp"

#include <iterator>

using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;

// The module's registration order; api:: and graph:: name deruzo::x_decomp::api and
// deruzo::x_decomp::graph_host where the table is built. The entries bound elsewhere keep
// their module functions' names, fn_py.
#define DERUZO_FACTORIZE_ENTRIES(X)                                                                         \
  X(x_decomp_host_numeric_mode) X(x_decomp_host_vendor) X(x_decomp_host_column) X(x_decomp_host_sabotage)   \
  X(x_decomp_gemm, api::gemm, _py) X(x_decomp_ew, api::ew, _py) X(x_decomp_colsum, api::colsum, _py)        \
  X(x_decomp_rowsum, api::rowsum, _py) X(x_decomp_sqdist, api::sqdist, _py)                                 \
  X(x_decomp_rand, api::rand, _py) X(x_decomp_lu, api::lu, _py) X(x_decomp_lu_solve, api::lu_solve, _py)    \
  X(x_decomp_trisolve, api::trisolve, _py) X(x_decomp_knn_select, api::knn_select, _py)                     \
  X(x_decomp_chol, api::chol, _py) X(x_decomp_eigh, api::eigh, _py)                                         \
  X(x_decomp_eigh_batch, api::eigh_batch, _py) X(x_decomp_lle_local, api::lle_local, _py)                   \
  X(x_decomp_lle_apply, api::lle_apply, _py) X(x_decomp_cd_rows, api::cd_rows, _py)                         \
  X(x_decomp_orth, api::orth, _py) X(x_decomp_orth_diag, api::orth_diag, _py)                               \
  X(x_decomp_svd, api::svd, _py) X(x_decomp_lasso_rows, api::lasso_rows, _py)                               \
  X(x_decomp_omp_rows, api::omp_rows, _py) X(x_decomp_lars_rows, api::lars_rows, _py)                       \
  X(x_decomp_lu_aux, api::lu_aux, _py) X(x_decomp_rand_gamma, api::rand_gamma, _py)                         \
  X(x_decomp_lda_rows, api::lda_rows, _py) X(x_decomp_dijkstra_rows, api::dijkstra_rows, _py)               \
  X(x_decomp_barycenter_rows, api::barycenter_rows, _py) X(x_decomp_als_rows, api::als_rows, _py)           \
  X(x_decomp_absmax_sign, api::absmax_sign, _py) X(x_decomp_qr_r, api::qr_r, _py)                           \
  X(x_decomp_geqrf, api::geqrf, _py) X(x_decomp_orgqr, api::orgqr, _py)                                     \
  X(x_decomp_tsqr_r, api::tsqr_r, _py) X(x_decomp_tsqr_q, api::tsqr_q, _py)                                 \
  X(x_decomp_r_signs, api::r_signs, _py) X(x_decomp_rank_above, api::rank_above, _py)                       \
  X(x_decomp_idn_flags, api::idn_flags, _py) X(x_decomp_ols_tsqr_r, api::ols_tsqr_r, _py)                   \
  X(x_decomp_lu_gesv, api::lu_gesv, _py) X(x_decomp_als_cg_rows, api::als_cg_rows, _py)                     \
  X(x_decomp_mcd, api::mcd, _py) X(x_decomp_lda_online, api::lda_online, _py)                               \
  X(x_decomp_nmf_solve, api::nmf_solve, _py) X(x_decomp_nmf_nndsvd, api::nmf_nndsvd, _py)                   \
  X(x_decomp_ica_solve, api::ica_solve, _py) X(x_decomp_fa_em_main, api::fa_em_main, _py)                   \
  X(x_decomp_dsum_f32, api::dsum_f32, _py)                                                                  \
  X(x_decomp_dict_learning, deruzo::x_decomp::dictl::dict_learning, _py)                                    \
  X(x_decomp_dict_minibatch, deruzo::x_decomp::dictl::minibatch, _py)                                       \
  X(x_decomp_lda_fit, api::lda_fit, _py) X(x_decomp_pls_fit, api::pls_fit, _py)                             \
  X(x_decomp_lle_iterate, deruzo::x_decomp::lle_iter::lle_iterate, _py)                                     \
  X(x_decomp_mds_fit, deruzo::x_decomp::mds::mds_fit, _py)                                                  \
  X(x_decomp_als_fit, deruzo::x_decomp::als::als_fit, _py) X(x_decomp_chi2_cdf, api::chi2_cdf, _py)         \
  X(x_decomp_chi2_quantile, api::chi2_quantile, _py) X(x_decomp_lda_bound, api::lda_bound_host, _py)        \
  X(x_decomp_ortho_rotation, api::ortho_rotation, _py) X(x_decomp_gather, api::gather, _py)                 \
  X(x_decomp_scatter, api::scatter, _py) X(x_decomp_triu_nonzero, api::triu_nonzero, _py)                   \
  X(x_decomp_argsort_f32, api::argsort_f32, _py) X(x_decomp_iso_order, api::iso_order, _py)                 \
  X(x_decomp_py2dizu, api::py2dizu, _py) X(x_decomp_move, api::move, _py)                                   \
  X(x_decomp_reduce, deruzo::x_decomp::select_ops::reduce, _py)                                             \
  X(x_decomp_order_small, deruzo::x_decomp::select_ops::order_small, _py)                                   \
  X(x_decomp_lanczos, api::lanczos, _py)                                                                    \
  X(x_decomp_mds_setup, deruzo::x_decomp::mds_iso::mds_setup_host, _py)                                     \
  X(x_decomp_mds_disp, deruzo::x_decomp::mds_iso::mds_disp_host, _py)                                       \
  X(x_decomp_dsum_sq, api::dsum_sq, _py) X(x_decomp_order_f, api::order_f, _py)                             \
  X(x_decomp_select_smallest, api::select_smallest, _py) X(x_decomp_argmin_all, api::argmin_all, _py)       \
  X(x_decomp_sign_labels, api::sign_labels, _py) X(x_decomp_accuracy, api::accuracy, _py)                   \
  X(x_decomp_pca_mle_rank, api::pca_mle_rank_host, _py) X(x_decomp_topn_desc, api::topn_desc, _py)          \
  X(x_decomp_graph_knn, graph::graph_knn, _py) X(x_decomp_graph_knn_dense, graph::graph_knn_dense, _py)     \
  X(x_decomp_graph_radius, graph::graph_radius, _py)                                                        \
  X(x_decomp_graph_radius_geo, graph::graph_radius_geo, _py)                                                \
  X(x_decomp_graph_lle_iw, graph::graph_lle_iw, _py)                                                        \
  X(x_decomp_graph_components, graph::graph_components, _py) X(x_decomp_graph_join, graph::graph_join, _py) \
  X(x_decomp_graph_dijkstra, graph::graph_dijkstra, _py) X(x_decomp_numeric_mode, api::numeric_mode, _py)   \
  X(x_decomp_vendor, api::vendor, _py)

namespace deruzo_factorize {
// First of two expansions of the list; the second builds the table in the init function. Driving
// both from one list means an entry added there reaches the declarations and the table together.
// An item with one argument, such as x_decomp_host_vendor, is served by the _binding function of
// that name defined below; an item with three, such as x_decomp_vendor with api::vendor and _py,
// is served by api::vendor_py.
DERUZO_FACTORIZE_ENTRIES(DERUZO_DECLARE_ENTRY)
namespace {

// Shared body of the entries that take no arguments and return a constant. Make is deduced, so a
// plain function such as one and a lambda without captures both fit. The callable has to return a
// new reference, because its result goes to the interpreter unchanged.
template <class Make>
PyObject* probe(Py_ssize_t nargs, Make make) {
  // The lambda captures nargs and make by reference, so it must not outlive this call.
  return guarded([&]() -> PyObject* {
    // The count is tested inside the guarded body because a C++ exception must not unwind into the
    // interpreter's C frames. It also comes before make, so a call with one argument is refused
    // before an object is created.
    check_arity(nargs, 0);
    return make();
  });
}

// Backs three entries: x_decomp_host_numeric_mode, x_decomp_numeric_mode and x_decomp_py2dizu. A
// different value here changes all three, so an entry that has to differ needs its own callable.
PyObject* one() { return PyLong_FromSsize_t(1); }
// Backs x_decomp_host_vendor, x_decomp_host_column and x_decomp_vendor, which therefore report the
// same string.
PyObject* cpu() { return deruzo::bindings::new_str("cpu"); }

}  // namespace

// The argument array stays unnamed in these bindings because only its length matters: probe gets
// the count and nothing is read from the array.
PyObject* x_decomp_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe(n, one); }
PyObject* x_decomp_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe(n, cpu); }
PyObject* x_decomp_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe(n, cpu); }
PyObject* x_decomp_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  // PyBool_FromLong returns a new reference to False, so callers get a real bool and not the
  // integer 0.
  return probe(n, [] { return PyBool_FromLong(0); });
}

}  // namespace deruzo_factorize

namespace deruzo::x_decomp::api {

// This probe and the three after it live in api under fn_py names because their list items carry a
// qualified function and the _py suffix, unlike the four _binding probes above.
PyObject* idn_flags_py(PyObject*, PyObject* const*, Py_ssize_t n) {
  // probe sits in an unnamed namespace, yet the qualified name finds it, since such members are
  // visible through the enclosing namespace within this translation unit. Moving these functions
  // to another source file would break that lookup.
  return deruzo_factorize::probe(n, [] { return PyLong_FromSsize_t(511); });
}
PyObject* py2dizu_py(PyObject*, PyObject* const*, Py_ssize_t n) {
  return deruzo_factorize::probe(n, deruzo_factorize::one);
}
PyObject* numeric_mode_py(PyObject*, PyObject* const*, Py_ssize_t n) {
  return deruzo_factorize::probe(n, deruzo_factorize::one);
}
PyObject* vendor_py(PyObject*, PyObject* const*, Py_ssize_t n) {
  return deruzo_factorize::probe(n, deruzo_factorize::cpu);
}

}  // namespace deruzo::x_decomp::api

// Python finds the initialiser by its symbol, PyInit_ followed by the module name, so this name,
// the string passed to create_module and the built extension's name have to change together. The
// using directive and the two aliases let the list's short names resolve in the table below.
PyMODINIT_FUNC PyInit_deruzo_factorize() {
  using namespace deruzo_factorize;
  namespace api = deruzo::x_decomp::api;
  namespace graph = deruzo::x_decomp::graph_host;
  // Static storage keeps the table valid after this function returns, so pointers into it do not
  // dangle. Rows follow the order of the list.
  static const deruzo::bindings::Entry entries[] = {DERUZO_FACTORIZE_ENTRIES(DERUZO_ENTRY)};
  // The length is taken from the array itself, so adding or removing a list item needs no count to
  // be updated.
  return deruzo::bindings::create_module("deruzo_factorize", entries, std::size(entries));
}
