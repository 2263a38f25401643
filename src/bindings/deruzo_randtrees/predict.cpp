// deruzo_randtrees: prediction from flat forests in caller memory and from resident forests.
#include <algorithm>
#include <string>
#include <vector>

#include "bindings/deruzo_randtrees/module.hpp"
#include "bindings/flat_forest_args.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/resident_forest_binding.hpp"
#include "bindings/utility_args.hpp"
#include "common/refusal.hpp"
#include "core/float_buffer.hpp"
#include "core/forest_host_predict.hpp"
#include "core/kept_floats.hpp"
#include "core/large_floats.hpp"
#include "core/parallel.hpp"
#include "ensemble/forest_walk.hpp"

namespace deruzo_randtrees {

using deruzo::Refusal;
using deruzo::bindings::Unlocked;
namespace hostptr = deruzo::bindings::hostptr;
namespace utility = deruzo::bindings::utility;
namespace ffa = deruzo::bindings::flat_forest_args;

namespace {

// Forests made resident here are this module's own; the random-forest module keeps its own.
constexpr const char* kResidentRegistry = "DizuETResidentForestHost";

}  // namespace

PyObject* et_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 8);
    const auto p = ffa::read_sizes(args[7], kArgs, "et_predict", "n_rows, n_features, n_trees, num_outputs");
    const std::int64_t n_rows = p[0], n_features = p[1], n_trees = p[2], num_outputs = p[3];
    if (n_trees < 1 || num_outputs < 1) throw Refusal("et_predict: n_trees and num_outputs must be >= 1");
    if (n_rows < 0 || n_features < 1) throw Refusal("et_predict: n_rows must be >= 0 and n_features >= 1");
    // The offsets are int32 and read at position n_trees; outputs index int32 leaf vectors.
    if (n_trees > 2147483647 || num_outputs > 2147483647)
      throw Refusal("et_predict: n_trees and num_outputs must be below 2^31");
    const std::int64_t n_x = hostptr::checked_count(n_rows, n_features, "et_predict", sizeof(float));
    const std::int64_t n_out = hostptr::checked_count(n_rows, num_outputs, "et_predict", sizeof(float));
    // The forest is laid out before any tree is walked, and the predictions are stored once
    // every row has been walked: nothing is stored while the rows are read, so they are read
    // where they lie.
    deruzo::bindings::Buffers call(kArgs, "et_predict");
    const ffa::Addresses a = ffa::read_addresses(call, args);
    const ffa::Trees trees = ffa::trees(call, a.forest.tree_offsets, n_trees, "et_predict");
    const std::int64_t n_nodes = trees.n_nodes;
    const std::int64_t n_leaves = hostptr::checked_count(n_nodes, num_outputs, "et_predict", sizeof(float));
    if (n_rows == 0) return utility::py_int(0);
    const deruzo::core::FlatForestArrays f = ffa::place(call, a.forest, trees.offsets, n_nodes, n_leaves);
    const float* rows = call.resolve(a.rows, n_x);
    float* out = call.resolve(a.out, n_out);
    {
      Unlocked nogil;
      const deruzo::core::PlacedScope scope(call.reads_first().placement());
      // The rows' refusal first; then the forest is checked and laid out for the walk
      // straight from the caller's arrays: the same checks, in the same order, as the
      // per-tree records of the flat walk.
      ffa::require_rows(rows);
      const std::int64_t workers = deruzo::core::host_worker_count(0);
      // Every value is written by the walk (n_trees >= 1), into a block the thread keeps.
      const deruzo::core::KeptFloats result(deruzo::core::KeptSlot::Range, n_out);
      const auto walk = deruzo::ensemble::ForestWalk::from_flat(f.tree_offsets, f.feature, f.threshold, f.left_child, f.leaf_values,
                                                                n_trees, n_nodes, n_features, num_outputs, workers);
      walk.predict(rows, n_rows, result.data(), deruzo::core::forest_row_tasks(n_rows, 0), false);
      deruzo::core::parallel_copy(result.data(), n_out, out);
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
