/*
 * Serves resident forests to Python: one call stores a forest, later calls predict with it by
 * handle, and a last one gives it up. prepare learns the node count from the offsets array, copies
 * the five arrays into a HostGroveForest and returns the handle the registry gives it. predict
 * finds the forest by that handle and walks the rows straight into the caller's output. The handle
 * and the registry name are all that link the three calls, so a forest has to be looked up under
 * the name it was prepared with.
 */
#include "bindings/resident_forest_binding.hpp"

#include <cstdint>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/utility_args.hpp"
#include "common/refusal.hpp"
#include "core/forest_host_groves.hpp"

namespace deruzo::bindings::resident_forest {

namespace {

constexpr std::int64_t kInt32Max = 2147483647;
constexpr const char* kNullI32 = "null resident forest Int32 pointer";
constexpr const char* kNullF32 = "null resident forest Float32 pointer";

// The three int() items of `dims`; a length other than 3 refuses with `message`.
void read_dims(PyObject* dims, const char* message, std::int64_t (&out)[3]) {
  // The length is settled before an item is read, so a list of the wrong size refuses with the
  // entry's own message instead of failing at an index.
  deruzo::bindings::require_count(dims, {3, message, false});
  for (int i = 0; i < 3; ++i) out[i] = int_truncating_item(dims, i);
}

// floor(kInt32Max / d), 0 when d exceeds int32.
std::int64_t int32_quotient(std::int64_t d) { return d > kInt32Max ? 0 : kInt32Max / d; }

// The n (> 0) values at p, copied.
template <class T>
std::vector<T> copy_of(const T* p, std::int64_t n) {
  return std::vector<T>(p, p + n);
}

}  // namespace

PyObject* prepare(PyObject* const* args, Py_ssize_t nargs, const char* registry) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    std::int64_t dims[3];
    read_dims(args[5], "forest_prepare_gpu requires features, trees, outputs", dims);
    const std::int64_t n_features = dims[0], n_trees = dims[1], num_outputs = dims[2];
    // n_trees stops one short of kInt32Max because the offsets array holds n_trees + 1 entries,
    // and that count has to fit int32 too.
    if (n_features < 1 || n_trees < 1 || n_trees > kInt32Max - 1 || num_outputs < 1)
      throw Refusal("invalid resident forest dimensions");
    // Copied into the registry's forest; nothing of the caller's is written. Every count is
    // positive and n_nodes * num_outputs fits int32.
    Buffers call(utility::kArgs, "forest_prepare_gpu");
    // Declared first and resolved later: the lengths of the other four arrays depend on the node
    // count, which is known only once the offsets can be read.
    const auto offsets = call.declare<const std::int32_t>(As::read, args[0], utility::int_address(kNullI32));
    const auto columns = call.declare<const std::int32_t>(As::read, args[1], utility::int_address(kNullI32));
    const auto thresholds = call.declare<const float>(As::read, args[2], utility::int_address(kNullF32));
    const auto left = call.declare<const std::int32_t>(As::read, args[3], utility::int_address(kNullI32));
    const auto leaves = call.declare<const float>(As::read, args[4], utility::int_address(kNullF32));
    const std::int32_t* off = call.resolve(offsets, n_trees + 1);
    // The last offset is the node total: with 2 trees and offsets 0, 3, 8 the value read is off[2]
    // = 8.
    const std::int64_t n_nodes = off[n_trees];
    // Dividing the limit keeps the test itself from overflowing: with 3 outputs up to 715827882
    // nodes pass. An output count beyond int32 gives a quotient of 0, which refuses each node
    // count that the first test lets through.
    if (n_nodes < 1 || n_nodes > int32_quotient(num_outputs)) throw Refusal("invalid resident forest node count");
    const std::int64_t n_leaves = n_nodes * num_outputs;
    const std::int32_t* col = call.resolve(columns, n_nodes);
    const float* thr = call.resolve(thresholds, n_nodes);
    const std::int32_t* lft = call.resolve(left, n_nodes);
    const float* leaf = call.resolve(leaves, n_leaves);
    const core::PlacedScope scope(call.placement());
    // The forest gets vectors of its own, so the caller may change or free its arrays once the
    // handle is returned.
    core::HostGroveForest forest(copy_of(off, n_trees + 1), copy_of(col, n_nodes), copy_of(thr, n_nodes),
                                 copy_of(lft, n_nodes), copy_of(leaf, n_leaves), n_features, num_outputs);
    const std::int64_t handle = core::host_grove_registry(registry).prepare(std::move(forest));
    return utility::py_int(handle);
  });
}

PyObject* predict(PyObject* const* args, Py_ssize_t nargs, const char* registry, bool rf_input) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    std::int64_t dims[3];
    read_dims(args[3], "resident prediction requires rows, features, outputs", dims);
    const std::int64_t n_rows = dims[0], n_features = dims[1], num_outputs = dims[2];
    // Zero rows are allowed and still go through the address and handle checks below, so an empty
    // call with an unknown handle refuses.
    if (n_rows < 0 || n_features < 1 || num_outputs < 1) throw Refusal("invalid resident prediction dimensions");
    // Both the input and the output element counts have to fit int32: with 100 features and 1
    // output up to 21474836 rows pass.
    if (n_rows > int32_quotient(n_features) || n_rows > int32_quotient(num_outputs))
      throw Refusal("resident prediction dimensions exceed Int32");
    // All three integers are converted before the forest is looked up. Converting with int() can
    // run Python code, and such code could release the forest after find had returned its pointer.
    const std::int64_t rows = utility::kArgs.address(args[1], utility::int_address(kNullF32));
    const std::int64_t out = utility::kArgs.address(args[2], utility::int_address(kNullF32));
    const std::int64_t handle = int_truncating(args[0]);
    const core::HostGroveForest* forest = core::host_grove_registry(registry).find(handle);
    if (forest == nullptr) throw Refusal("unknown or released resident forest handle");
    const core::HostGrovePredictFootprint f = core::host_grove_predict_footprint(n_rows, n_features, num_outputs);
    Buffers call(utility::kArgs, "resident prediction");
    const auto* x = call.at<const float>(rows, f.rows);
    float* y = call.at<float>(out, f.output);
    // Asked only after both buffers are listed, since the answer depends on how the rows and the
    // output lie to each other.
    const bool shared = !call.apart();
    // The reading of subnormal values is a template argument, so it is chosen once per call and
    // not tested for each value.
    if (rf_input) forest->predict_into<true>(x, y, n_rows, n_features, num_outputs, 0, shared);
    else forest->predict_into<false>(x, y, n_rows, n_features, num_outputs, 0, shared);
    return utility::py_int(n_rows);
  });
}

PyObject* release(PyObject* const* args, Py_ssize_t nargs, const char* registry) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 1);
    auto& reg = core::host_grove_registry(registry);
    reg.release(int_truncating(args[0]));
    Py_RETURN_NONE;
  });
}

}  // namespace deruzo::bindings::resident_forest
