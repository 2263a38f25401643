// The deruzo_solvers module: elastic-net coordinate descent (fit and predict) and single
// linkage with flat clusters.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/kernel_method_entries.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"
#include "hierarchy/checks/linkage_oracle.hpp"
#include "hierarchy/host/linkage_host.hpp"
#include "solver/host/cd_oracle.hpp"

using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::core::PlacedScope;
namespace hp = deruzo::bindings::hostptr;

// The single list of what the module exports. It is expanded twice, once to declare the bindings
// and once to fill the entry table in PyInit_deruzo_solvers, so a new function needs one X here
// and one _binding definition below. The two-argument form names a second function to use:
// solver_host_column and solver_vendor both go to the solver_host_vendor binding.
#define DERUZO_SOLVERS_ENTRIES(X)                                                                     \
  X(solver_host_numeric_mode) X(solver_host_vendor) X(solver_host_column, solver_host_vendor)         \
  X(solver_host_sabotage) X(solver_vendor, solver_host_vendor) X(cd_fit) X(cd_predict) X(linkage_fit)

namespace deruzo_solvers {
DERUZO_SOLVERS_ENTRIES(DERUZO_DECLARE_ENTRY)
namespace {

// Every integer argument of the module is read through these readers.
constexpr deruzo::bindings::Readers kArgs{"solver host"};
using deruzo::bindings::f32_item;

// Largest row count whose square still fits a signed 32-bit integer: 46340 squared is 2147395600,
// below 2147483647, while 46341 squared is 2147488281.
constexpr std::int64_t kMaxLinkageRows = 46340;

}  // namespace

PyObject* solver_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return deruzo::bindings::probe_int(n, 1);
}
PyObject* solver_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return deruzo::bindings::probe_str(n, "cpu");
}
PyObject* solver_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return deruzo::bindings::probe_false(n);
}

// Takes the addresses of X, y, coef and intercept, then the parameter sequence. Everything held in
// Python objects is converted first, under the interpreter lock; the checks, the fit and the
// copies out then work on plain values with the lock released. The coefficients go out through the
// addresses and the return value is the iteration count.
PyObject* cd_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    PyObject* params = args[4];
    const Py_ssize_t np =
        deruzo::bindings::require_count(params, {9, "cd_fit: params must contain 9 or 10 values, got ", true, 10});
    // The tenth value is optional. The length test comes first, so item 9 is read only when it
    // exists; with nine values row_major is false.
    const bool row_major = np == 10 && kArgs.int_no_bool_item(params, 9) != 0;
    // X and y are copied before the first store, and the results are plain copies at the
    // end: only results over results take the scope.
    Buffers call(kArgs, "cd_fit");
    call.reads_first();
    const std::int64_t x_addr = kArgs.int_no_bool(args[0]);
    const std::int64_t y_addr = kArgs.int_no_bool(args[1]);
    const std::int64_t coef_out = kArgs.int_no_bool(args[2]);
    const std::int64_t intercept_out = kArgs.int_no_bool(args[3]);
    // Both output addresses are checked before a parameter is read, so a bad one is reported ahead
    // of a bad parameter.
    hp::require_address(coef_out, "float32");
    hp::require_address(intercept_out, "float32");
    const std::int64_t n_rows = kArgs.int_no_bool_item(params, 0);
    const std::int64_t n_cols = kArgs.int_no_bool_item(params, 1);
    const bool fit_intercept = kArgs.int_no_bool_item(params, 2) != 0;
    const std::int64_t max_iter = kArgs.int_no_bool_item(params, 3);
    const float alpha = f32_item(params, 4);
    const float l1_ratio = f32_item(params, 5);
    const float tol = f32_item(params, 6);
    const std::int64_t shuffle = kArgs.int_no_bool_item(params, 7);
    const std::int64_t sample_weight = kArgs.int_no_bool_item(params, 8);
    // Declared outside the unlocked block because the Python integer made from it can be built
    // only once the lock is held again.
    std::int64_t n_iter = 0;
    {
      // No Python object may be touched until this block closes. A Refusal thrown inside leaves
      // the block, and so ends the unlocked span, before guarded handles it.
      deruzo::bindings::Unlocked nogil;
      if (n_rows < 1 || n_cols < 1)
        throw Refusal("cd_fit_host needs n_rows and n_cols >= 1: got " + std::to_string(n_rows) + ", " +
                      std::to_string(n_cols));
      // Zero iterations are accepted here; only a negative limit is refused.
      if (max_iter < 0) throw Refusal("cd_fit_host: max_iter cannot be negative, got " + std::to_string(max_iter));
      // Zero and negative row counts have been refused above, so this gives the single-row case
      // its own message.
      if (n_rows == 1) throw Refusal("Parameter n_rows: number of rows cannot be less than two");
      if (sample_weight != 0)
        throw Refusal(
            "Parameter sample_weight: REFUSED BY NAME. cd.cuh:136-163 and :240-251 (the weighted preprocess, the "
            "sqrt-weight scaling of input and labels, and their undo) are not implemented");
      if (shuffle != 0)
        throw Refusal(
            "Parameter shuffle: REFUSED BY NAME (cuML selection='random'). std::shuffle's algorithm is unspecified "
            "by the C++ standard, so cuML's permutation is not a pure function of its seed; only the cyclic order "
            "(shuffle=false, selection='cyclic') is implemented. See solver/impl/shuffle");
      if (alpha < 0.0f) throw Refusal("Expected alpha >= 0, got " + deruzo::fmt_f32(alpha));
      if (l1_ratio < 0.0f || l1_ratio > 1.0f)
        throw Refusal("Expected 0.0 <= l1_ratio <= 1.0, got " + deruzo::fmt_f32(l1_ratio));
      // NaN makes every ordered comparison false, so a NaN alpha or l1_ratio gets through the
      // range tests above and is caught here and on the next line. Positive infinity also passes
      // alpha >= 0 and is stopped by isfinite; for l1_ratio the upper bound of 1 already excludes
      // it.
      if (!std::isfinite(alpha)) throw Refusal("Parameter alpha: must be a finite number, got " + deruzo::fmt_f32(alpha));
      if (std::isnan(l1_ratio)) throw Refusal("Parameter l1_ratio: must not be NaN");
      if (std::isnan(tol)) throw Refusal("Parameter tol: must not be NaN");
      // The product is checked before it sizes the view of X, since a wrapped count would describe
      // a buffer of the wrong length.
      const std::int64_t count = hp::checked_count(n_rows, n_cols, "cd_fit");
      // The fit lays X out from the caller's buffer and reads it nowhere else.
      const std::span<const float> x = hp::view_f32(call.at<const float>(As::read, x_addr, count), count);
      // y becomes an owned vector because it is moved into the fit. x stays a view of caller
      // memory, so that memory must remain alive and unchanged until cd_oracle_fit returns, even
      // though other Python threads can run meanwhile.
      std::vector<float> y = hp::copy_f32(call.at<const float>(As::read, y_addr, n_rows), n_rows);
      // Both outputs are converted before the fit starts, so a refusal here costs no fitting time
      // and leaves the caller's buffers as they were. The intercept is one float.
      float* coef = call.at<float>(As::write, coef_out, n_cols);
      float* intercept = call.at<float>(As::write, intercept_out, 1);
      // The choice depends on the shape of X alone, not on its values or on the tolerance.
      const bool gram = deruzo::solver::host::cd_use_gram(n_rows, n_cols);
      const deruzo::solver::host::CdFit fit = deruzo::solver::host::cd_oracle_fit(
          x, row_major != 0, std::move(y), n_rows, n_cols, fit_intercept, max_iter, alpha, l1_ratio, tol, gram);
      // The copy below runs over the length of fit.coef, not n_cols, so a longer vector would
      // write past the caller's buffer. The test must stay ahead of the first store.
      if (fit.coef.size() != static_cast<std::size_t>(n_cols))
        throw Refusal("cd_fit: the host oracle returned coef of an unexpected length; nothing written");
      // Opened after the fit, so the scope covers the stores and not the solver. The placement is
      // asked for once all four buffers have been registered through call.at.
      const PlacedScope scope(call.placement());
      std::copy(fit.coef.begin(), fit.coef.end(), coef);
      *intercept = fit.intercept;
      n_iter = fit.n_iter;
    }
    return PyLong_FromLongLong(n_iter);
  });
}

// Hands the work to the shared predict entry and supplies this module's integer reader, so
// integers are converted by the same rule as in cd_fit.
PyObject* cd_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::cd_predict_entry(args, nargs, [](PyObject* o) { return kArgs.int_no_bool(o); });
}

// Builds the clustering in three steps, each fed by the one before: a minimum spanning tree over
// the rows, a dendrogram from its edges, then flat labels cut from the dendrogram. Nothing is
// stored until all three have passed their length checks. For 5 rows that means 4 edges, 8
// children entries, 5 labels and 2 meta cells.
PyObject* linkage_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    PyObject* params = args[4];
    deruzo::bindings::require_count(params, {5, "linkage_fit: params must contain 5 values, got "});
    // X is copied before the first store, and the results are plain copies at the end: only
    // results over results take the scope.
    Buffers call(kArgs, "linkage_fit");
    call.reads_first();
    const std::int64_t x_addr = kArgs.int_no_bool(args[0]);
    const std::int64_t children_out = kArgs.int_no_bool(args[1]);
    const std::int64_t labels_out = kArgs.int_no_bool(args[2]);
    const std::int64_t meta_out = kArgs.int_no_bool(args[3]);
    for (const std::int64_t a : {children_out, labels_out, meta_out}) hp::require_address(a, "int32");
    const std::int64_t n_rows = kArgs.int_no_bool_item(params, 0);
    const std::int64_t n_cols = kArgs.int_no_bool_item(params, 1);
    const std::int64_t n_clusters = kArgs.int_no_bool_item(params, 2);
    const std::int64_t metric = kArgs.int_no_bool_item(params, 3);
    const std::int64_t connectivity = kArgs.int_no_bool_item(params, 4);
    {
      deruzo::bindings::Unlocked nogil;
      // At least two rows guarantees at least one edge, so n_rows - 1 and the children length 2 *
      // (n_rows - 1) are positive in everything below.
      if (n_rows < 2) throw Refusal("linkage_fit_host needs n_rows >= 2, got " + std::to_string(n_rows));
      if (n_cols < 1) throw Refusal("linkage_fit_host needs n_cols >= 1, got " + std::to_string(n_cols));
      if (n_clusters > n_rows)
        throw Refusal(
            "hierarchy.single_linkage: n_clusters must be less than or equal to the number of data points "
            "(n_clusters=" + std::to_string(n_clusters) + ", n_rows=" + std::to_string(n_rows) + ")");
      // Together with the test above this holds n_clusters to 1..n_rows, both ends included,
      // before the labels are cut.
      if (n_clusters < 1)
        throw Refusal("hierarchy.single_linkage: n_clusters=" + std::to_string(n_clusters) +
                      " < 1 refused by name (their extract_flattened_clusters would index children at a negative "
                      "offset)");
      if (connectivity != 0)
        throw Refusal(
            "hierarchy.get_distance_graph: Linkage::KNN_GRAPH (connectivity='knn', c=15) refused by name: the "
            "knn-graph connectivity (connectivities.cuh:60-108, knn_graph.cuh) and the cross-component connection "
            "it needs (mst.cuh:75-123, cross_component_nn.cuh) are rung 2 and not implemented; use "
            "connectivity='pairwise'");
      // Besides the square, this bound keeps row numbers and the children length, at most 92678,
      // well inside the int32 outputs.
      if (n_rows > kMaxLinkageRows)
        throw Refusal("hierarchy.pairwise_distances: n_rows=" + std::to_string(n_rows) + " > " +
                      std::to_string(kMaxLinkageRows) +
                      "; their `int nnz = m * m` (connectivities.cuh:145) overflows and the dense connectivity "
                      "matrix is refused by name");
      // After this test metric is 0 or 1, which is what lets the tree builder take it as the plain
      // flag metric == 1.
      if (metric != 0 && metric != 1)
        throw Refusal("hierarchy.pairwise_distances: metric=" + std::to_string(metric) +
                      " refused by name; only L2SqrtExpanded (1, cuML's 'euclidean'/'l2') and L2Expanded (0) are "
                      "implemented (pairwise_distance_kmeans raises on every other metric too, "
                      "kmeans_common.cuh:320)");
      // The tree is declared outside the inner block so that the copy of X, n_rows * n_cols
      // floats, is freed as soon as the edges exist and is not held while the dendrogram and
      // labels are built.
      deruzo::hierarchy::host::PrimTree tree;
      {
        const std::int64_t cells = hp::checked_count(n_rows, n_cols, "linkage_fit");
        const std::vector<float> x = hp::copy_f32(call.at<const float>(As::read, x_addr, cells), cells);
        tree = deruzo::hierarchy::host::host_prim_mst(x, n_rows, n_cols, metric == 1);
      }
      // A spanning tree over n rows has exactly n - 1 edges. This is checked before the dendrogram
      // step, which is given n_rows separately and relies on the two agreeing.
      if (static_cast<std::int64_t>(tree.src.size()) != n_rows - 1)
        throw Refusal("linkage_fit: the host MST has " + std::to_string(tree.src.size()) +
                      " edges, not n_rows - 1; nothing written");
      const std::vector<std::int32_t> children =
          deruzo::hierarchy::host::host_dendrogram_fast(tree.src, tree.dst, n_rows);
      // Needs the finished children array, so it cannot be moved ahead of the dendrogram step.
      const std::vector<std::int32_t> labels =
          deruzo::hierarchy::checks::host_extract_flattened_clusters(children, n_clusters, n_rows);
      // The copies below follow the vectors' own lengths, so both are compared with the sizes the
      // caller's buffers are converted for: two entries per merge and one label per row.
      if (static_cast<std::int64_t>(children.size()) != 2 * (n_rows - 1) ||
          static_cast<std::int64_t>(labels.size()) != n_rows)
        throw Refusal("linkage_fit: the host dendrogram or labels have an unexpected length; nothing written");
      // All three outputs are converted before the first store, so a refusal on the last one still
      // leaves the first two untouched.
      std::int32_t* children_at = call.at<std::int32_t>(As::write, children_out, 2 * (n_rows - 1));
      std::int32_t* labels_at = call.at<std::int32_t>(As::write, labels_out, n_rows);
      std::int32_t* meta = call.at<std::int32_t>(As::write, meta_out, 2);
      const PlacedScope scope(call.placement());
      std::copy(children.begin(), children.end(), children_at);
      std::copy(labels.begin(), labels.end(), labels_at);
      // Both meta cells are constants for every input; the first repeats the value this function
      // returns.
      meta[0] = -1;
      meta[1] = 1;
    }
    return PyLong_FromLong(-1);
  });
}

}  // namespace deruzo_solvers

// Python's import system looks up PyInit_ followed by the module name, so this suffix has to match
// the name the extension is imported under. The using directive lets the expanded list name the
// bindings without qualification, and the table is static so that it outlives this call.
PyMODINIT_FUNC PyInit_deruzo_solvers() {
  using namespace deruzo_solvers;
  static const deruzo::bindings::Entry entries[] = {DERUZO_SOLVERS_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_solvers", entries, std::size(entries));
}
