// deruzo_randtrees: prediction from flat forests in caller memory and from resident forests.
#include <string>
#include <vector>

#include "bindings/deruzo_randtrees/module.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/resident_forest_binding.hpp"
#include "bindings/utility_args.hpp"
#include "core/float_buffer.hpp"
#include "core/large_floats.hpp"
#include "core/forest_host_predict.hpp"
#include "core/forest_walk.hpp"
#include "core/parallel.hpp"
#include "core/refusal.hpp"

namespace deruzo_randtrees {

using deruzo::Refusal;
using deruzo::bindings::Unlocked;
namespace hostptr = deruzo::bindings::hostptr;
namespace utility = deruzo::bindings::utility;

namespace {

constexpr const char* kNullI32 = "deruzo: null int32 buffer address";
constexpr const char* kNullF32 = "deruzo: null float32 buffer address";

// Forests made resident here are this module's own; the random-forest module keeps its own.
constexpr const char* kResidentRegistry = "DizuETResidentForestHost";

std::int64_t nonzero(PyObject* obj, const char* null_message) {
  const std::int64_t a = kArgs.index(obj);
  if (a == 0) throw Refusal(null_message);
  return a;
}

}  // namespace

PyObject* et_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 8);
    PyObject* params = args[7];
    const Py_ssize_t len = deruzo::bindings::seq_length(params);
    if (len != 4)
      throw Refusal("et_predict: params must hold [n_rows, n_features, n_trees, num_outputs], got " +
                    std::to_string(len));
    std::int64_t p[4];
    for (int i = 0; i < 4; ++i) p[i] = kArgs.index_item(params, i);
    const std::int64_t n_rows = p[0], n_features = p[1], n_trees = p[2], num_outputs = p[3];
    if (n_trees < 1 || num_outputs < 1) throw Refusal("et_predict: n_trees and num_outputs must be >= 1");
    if (n_rows < 0 || n_features < 1) throw Refusal("et_predict: n_rows must be >= 0 and n_features >= 1");
    // The offsets are int32 and read at position n_trees; outputs index int32 leaf vectors.
    if (n_trees > 2147483647 || num_outputs > 2147483647)
      throw Refusal("et_predict: n_trees and num_outputs must be below 2^31");
    hostptr::checked_count(n_rows, n_features, "et_predict", sizeof(float));
    hostptr::checked_count(n_rows, num_outputs, "et_predict", sizeof(float));
    const std::int64_t offsets = nonzero(args[0], kNullI32);
    const std::int64_t feature = nonzero(args[1], kNullI32);
    const std::int64_t threshold = nonzero(args[2], kNullF32);
    const std::int64_t left = nonzero(args[3], kNullI32);
    const std::int64_t leaves = nonzero(args[4], kNullF32);
    const std::int64_t rows_addr = kArgs.index(args[5]);
    const std::int64_t out_addr = nonzero(args[6], kNullF32);
    const auto* off = hostptr::caller_ptr<const std::int32_t>(offsets);
    const std::int64_t n_nodes = off[n_trees];
    if (off[0] != 0 || n_nodes < n_trees)
      throw Refusal("et_predict: tree_offsets must start at 0 and hold at least one node per tree");
    hostptr::checked_count(n_nodes, num_outputs, "et_predict", sizeof(float));
    if (n_rows == 0) return utility::py_int(0);
    {
      Unlocked nogil;
      // The rows are copied in parallel (the copy's refusal first), and the forest is checked
      // and laid out for the walk straight from the caller's arrays: the same checks, in the
      // same order, as the per-tree records of the flat walk.
      hostptr::require_address(rows_addr, "float32");
      const std::int64_t workers = deruzo::core::host_worker_count(0);
      const std::int64_t count = n_rows * n_features;
      const deruzo::core::FloatBuffer rows = deruzo::core::alloc_floats(count);
      deruzo::core::parallel_copy(hostptr::caller_ptr<const float>(rows_addr), count, rows.get());
      std::vector<float> result(static_cast<std::size_t>(n_rows * num_outputs), 0.0f);
      const auto walk = deruzo::core::ForestWalk::from_flat(
          off, hostptr::caller_ptr<const std::int32_t>(feature), hostptr::caller_ptr<const float>(threshold),
          hostptr::caller_ptr<const std::int32_t>(left), hostptr::caller_ptr<const float>(leaves), n_trees, n_nodes,
          n_features, num_outputs, workers);
      walk.predict(rows.get(), n_rows, result.data(), deruzo::core::forest_row_tasks(n_rows, 0), false);
      hostptr::write_out(out_addr, result);
    }
    return utility::py_int(n_rows);
  });
}

PyObject* forest_prepare_gpu_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::resident_forest::prepare(args, nargs, kResidentRegistry);
}
PyObject* forest_predict_resident_reuse_gpu_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::resident_forest::predict(args, nargs, kResidentRegistry, false);
}
PyObject* forest_release_gpu_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::resident_forest::release(args, nargs, kResidentRegistry);
}

}  // namespace deruzo_randtrees
