// deruzo_randforest: predictions from flat forests in caller memory and from resident forests.
#include "bindings/deruzo_randforest/module.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/resident_forest_binding.hpp"
#include "bindings/utility_args.hpp"
#include "core/forest_host_predict.hpp"
#include "core/refusal.hpp"

namespace deruzo_randforest {

using deruzo::Refusal;
using deruzo::bindings::Unlocked;
namespace utility = deruzo::bindings::utility;
namespace hostptr = deruzo::bindings::hostptr;

namespace {

constexpr const char* kNullI32 = "deruzo: null int32 buffer address";
constexpr const char* kNullF32 = "deruzo: null float32 buffer address";

// Forests made resident here are shared with every module that opens this name.
constexpr const char* kResidentRegistry = "DizuRFResidentForestHost";

std::int64_t nonzero(PyObject* obj, const char* null_message) {
  const std::int64_t a = kArgs.index(obj);
  if (a == 0) throw Refusal(null_message);
  return a;
}

PyObject* _rf_predict(PyObject* const* args, const std::string& name, bool proba) {
  PyObject* params = args[7];
  const Py_ssize_t len = deruzo::bindings::seq_length(params);
  if (len != 4)
    throw Refusal(name + ": params must hold [n_rows, n_cols, n_trees, num_outputs], got " + std::to_string(len));
  std::int64_t p[4];
  for (int i = 0; i < 4; ++i) p[i] = kArgs.index_item(params, i);
  const std::int64_t n_rows = p[0], n_cols = p[1], n_trees = p[2], num_outputs = p[3];
  if (proba && (n_trees < 1 || num_outputs < 2))
    throw Refusal("rf_predict_proba: n_trees must be >= 1 and num_outputs >= 2");
  if (!proba && (n_trees < 1 || num_outputs != 1))
    throw Refusal("rf_predict_reg: n_trees must be >= 1 and num_outputs must be 1");
  if (n_rows < 0 || n_cols < 1) throw Refusal(name + ": n_rows must be >= 0 and n_cols >= 1");
  utility::extent(name.c_str(), n_rows, n_cols, sizeof(float));
  utility::extent(name.c_str(), n_rows, num_outputs, sizeof(float));
  const std::int64_t offsets = nonzero(args[0], kNullI32);
  const std::int64_t columns = nonzero(args[1], kNullI32);
  const std::int64_t thresholds = nonzero(args[2], kNullF32);
  const std::int64_t left = nonzero(args[3], kNullI32);
  const std::int64_t leaves = nonzero(args[4], kNullF32);
  const std::int64_t rows_addr = kArgs.index(args[5]);
  const std::int64_t out_addr = nonzero(args[6], kNullF32);
  const std::string bad_offsets = name + ": tree_offsets must start at 0 and hold at least one node per tree";
  // An int32 node count cannot hold one node for more trees than that, so such a count is
  // refused without reading the offsets at position n_trees.
  if (n_trees > 2147483647) throw Refusal(bad_offsets);
  const auto* off = hostptr::caller_ptr<const std::int32_t>(offsets);
  const std::int64_t n_nodes = off[n_trees];
  if (off[0] != 0 || n_nodes < n_trees) throw Refusal(bad_offsets);
  if (n_rows == 0) return utility::py_int(0);
  utility::extent(name.c_str(), n_nodes, num_outputs, sizeof(float));
  {
    Unlocked nogil;
    const std::vector<float> rows = hostptr::read_f32(rows_addr, n_rows * n_cols);
    std::vector<float> result(static_cast<std::size_t>(n_rows * num_outputs), 0.0f);
    const auto trees = deruzo::core::rf_host_trees(
        off, hostptr::caller_ptr<const std::int32_t>(columns), hostptr::caller_ptr<const float>(thresholds),
        hostptr::caller_ptr<const std::int32_t>(left), hostptr::caller_ptr<const float>(leaves), n_trees, n_nodes,
        n_cols, num_outputs);
    deruzo::core::rf_host_predict(trees, rows, n_rows, n_cols, n_trees, num_outputs, result, 0);
    hostptr::write_out(out_addr, result);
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
