// deruzo_randforest: predictions from flat forests in caller memory and from resident forests.
#include <algorithm>
#include <span>
#include <vector>

#include "bindings/deruzo_randforest/module.hpp"
#include "bindings/flat_forest_args.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/resident_forest_binding.hpp"
#include "bindings/utility_args.hpp"
#include "common/refusal.hpp"
#include "core/forest_host_predict.hpp"
#include "core/large_floats.hpp"

namespace deruzo_randforest {

using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Unlocked;
namespace utility = deruzo::bindings::utility;
namespace ffa = deruzo::bindings::flat_forest_args;
namespace hp = deruzo::bindings::hostptr;

namespace {

// Forests made resident here are shared with every module that opens this name.
constexpr const char* kResidentRegistry = "DizuRFResidentForestHost";

PyObject* _rf_predict(PyObject* const* args, const std::string& name, bool proba) {
  const auto p = ffa::read_sizes(args[7], kArgs, name, "n_rows, n_cols, n_trees, num_outputs");
  const std::int64_t n_rows = p[0], n_cols = p[1], n_trees = p[2], num_outputs = p[3];
  if (proba && (n_trees < 1 || num_outputs < 2))
    throw Refusal("rf_predict_proba: n_trees must be >= 1 and num_outputs >= 2");
  if (!proba && (n_trees < 1 || num_outputs != 1))
    throw Refusal("rf_predict_reg: n_trees must be >= 1 and num_outputs must be 1");
  if (n_rows < 0 || n_cols < 1) throw Refusal(name + ": n_rows must be >= 0 and n_cols >= 1");
  const std::int64_t n_x = utility::extent(name.c_str(), n_rows, n_cols, sizeof(float));
  const std::int64_t n_out = utility::extent(name.c_str(), n_rows, num_outputs, sizeof(float));
  // The trees' records are built before any tree is walked, and the predictions are stored
  // once every row has been walked: nothing is stored while the rows are read, so they are
  // read where they lie.
  deruzo::bindings::Buffers call(kArgs, name.c_str());
  const ffa::Addresses a = ffa::read_addresses(call, args);
  const ffa::Trees trees = ffa::trees(call, a.forest.tree_offsets, n_trees, name);
  const std::int64_t n_nodes = trees.n_nodes;
  if (n_rows == 0) return utility::py_int(0);
  const std::int64_t n_leaves = utility::extent(name.c_str(), n_nodes, num_outputs, sizeof(float));
  const deruzo::core::FlatForestArrays f = ffa::place(call, a.forest, trees.offsets, n_nodes, n_leaves);
  const float* rows_in = call.resolve(a.rows, n_x);
  float* out = call.resolve(a.out, n_out);
  {
    Unlocked nogil;
    const deruzo::core::PlacedScope scope(call.reads_first().placement());
    // The reader lets a null rows address through; it is refused here, before the records are built.
    const std::span<const float> rows = hp::view_f32(rows_in, n_x);
    std::vector<float> result = deruzo::core::large_zeros(n_out);
    const auto records = deruzo::core::rf_host_trees(f.tree_offsets, f.feature, f.threshold, f.left_child, f.leaf_values, n_trees,
                                                   n_nodes, n_cols, num_outputs);
    deruzo::core::rf_host_predict(records, rows, n_rows, n_cols, n_trees, num_outputs, result, 0);
    deruzo::core::parallel_copy(result.data(), n_out, out);
  }
  return utility::py_int(n_rows);
}

}  // namespace

PyObject* rf_predict_proba_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 8);
    return _rf_predict(args, "rf_predict_proba", true);
  });
}

PyObject* rf_predict_reg_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 8);
    return _rf_predict(args, "rf_predict_reg", false);
  });
}

PyObject* forest_prepare_gpu_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::resident_forest::prepare(args, nargs, kResidentRegistry);
}
PyObject* forest_predict_resident_reuse_gpu_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::resident_forest::predict(args, nargs, kResidentRegistry, true);
}
PyObject* forest_release_gpu_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::resident_forest::release(args, nargs, kResidentRegistry);
}

}  // namespace deruzo_randforest
