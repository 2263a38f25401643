// deruzo_treetools entry of the forest auxiliary outputs.
#include <algorithm>

#include "bindings/deruzo_treetools/module.hpp"
#include "core/forest_auxiliary_units.hpp"

namespace deruzo::xtrees::api {

using bindings::check_arity;
using bindings::guarded;

namespace {
// An address as int() reads it; 0 is refused only where the call goes through the buffer.
constexpr bindings::AddressRule kAnyAddress{{}, bindings::IntRule::truncating, bindings::Nulls::allowed};
}  // namespace

// (model[5 addresses], x, leaves, staged, predictions, params [n_rows, n_features,
// n_trees, num_outputs, flush]) -> n_rows. A zero output address means "not wanted"; when
// an output is wanted, the model and input addresses it reads are refused when 0.
PyObject* forest_auxiliary_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const std::string name = "x_trees_forest_auxiliary";
    PyObject* p = args[5];
    _need(p, 5, name);
    bindings::require_count(args[0], {5, "forest auxiliary requires five model addresses", false});
    const core::FlatForestArrays forest{kArgs.pointer_item<const std::int32_t>(args[0], 0, kAnyAddress),
                                        kArgs.pointer_item<const std::int32_t>(args[0], 1, kAnyAddress),
                                        kArgs.pointer_item<const float>(args[0], 2, kAnyAddress),
                                        kArgs.pointer_item<const std::int32_t>(args[0], 3, kAnyAddress),
                                        kArgs.pointer_item<const float>(args[0], 4, kAnyAddress)};
    const std::int64_t n_rows = _count(bindings::int_truncating_item(p, 0), name);
    const std::int64_t n_features = bindings::int_truncating_item(p, 1), n_trees = bindings::int_truncating_item(p, 2),
                       num_outputs = bindings::int_truncating_item(p, 3);
    if (n_features < 1 || n_trees < 1 || num_outputs < 1) throw Refusal("forest auxiliary requires positive dimensions");
    constexpr std::int64_t kInt32Max = 2147483647;
    if (n_rows > kInt32Max || n_features > kInt32Max || n_trees > kInt32Max || num_outputs > kInt32Max) {
      throw Refusal("forest auxiliary dimensions exceed Int32");
    }
    if (n_rows == 0) return py_int(0);
    const std::int64_t L = ((std::int64_t{1} << 61) - 1) / n_rows;
    if (n_features > L || n_trees > L / num_outputs) {
      throw Refusal("forest auxiliary requested buffers exceed addressable bytes");
    }
    const auto* x = kArgs.pointer<const float>(args[1], kAnyAddress);
    auto* leaves = kArgs.pointer<std::int32_t>(args[2], kAnyAddress);
    auto* staged = kArgs.pointer<float>(args[3], kAnyAddress);
    auto* predictions = kArgs.pointer<float>(args[4], kAnyAddress);
    const bool flush_input = bindings::int_truncating_item(p, 4) != 0;
    if (leaves != nullptr || staged != nullptr || predictions != nullptr) {
      const bool means = staged != nullptr || predictions != nullptr;
      const void* model[5] = {forest.tree_offsets, forest.feature, forest.threshold, forest.left_child,
                              forest.leaf_values};
      const char* null_of[5] = {kNullI32, kNullI32, kNullF32, kNullI32, kNullF32};
      for (int i = 0; i < 5; ++i) {
        if (model[i] == nullptr && (i != 4 || means)) throw Refusal(null_of[i]);
      }
      if (x == nullptr) throw Refusal(kNullF32);
    }
    Buffers call(kArgs, name.c_str());
    if (leaves != nullptr || staged != nullptr || predictions != nullptr) {
      // The offsets are the caller's to vouch for. The node arrays travel without a length:
      // a walk of tree t reads nodes offsets[t] .. offsets[t + 1] - 1 alone (every child is
      // checked inside its tree), so they are listed over the trees' span, found from the
      // offsets as they lie before anything is written.
      bindings::listed(call, As::read, forest.tree_offsets, n_trees + 1);
      std::int64_t lo = 0, hi = 0;
      bool any = false;
      for (std::int64_t t = 0; t < n_trees; ++t) {
        const std::int64_t a = forest.tree_offsets[t], b = forest.tree_offsets[t + 1];
        if (b <= a) continue;
        lo = any ? std::min(lo, a) : a;
        hi = any ? std::max(hi, b) : b;
        any = true;
      }
      bindings::listed(call, As::read, forest.feature + lo, hi - lo);
      bindings::listed(call, As::read, forest.threshold + lo, hi - lo);
      bindings::listed(call, As::read, forest.left_child + lo, hi - lo);
      if (staged != nullptr || predictions != nullptr) {
        bindings::listed(call, As::read, forest.leaf_values + lo * num_outputs, (hi - lo) * num_outputs);
      }
      bindings::listed(call, As::read, x, n_rows * n_features);
      bindings::listed(call, As::write, leaves, leaves != nullptr ? n_rows * n_trees : 0);
      bindings::listed(call, As::write, staged, staged != nullptr ? n_rows * n_trees * num_outputs : 0);
      bindings::listed(call, As::write, predictions, predictions != nullptr ? n_rows * num_outputs : 0);
    }
    const PlacedScope scope(call.placement());
    core::forest_auxiliary_host(forest, x, leaves, staged, predictions, n_rows, n_features, n_trees, num_outputs,
                                flush_input);
    return py_int(n_rows);
  });
}

}  // namespace deruzo::xtrees::api
