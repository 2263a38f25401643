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
    bindings::Buffers call(kArgs, name.c_str());
    const auto offsets_at = call.declare<const std::int32_t>(As::read, {args[0], 0}, kAnyAddress);
    const auto feature_at = call.declare<const std::int32_t>(As::read, {args[0], 1}, kAnyAddress);
    const auto threshold_at = call.declare<const float>(As::read, {args[0], 2}, kAnyAddress);
    const auto left_at = call.declare<const std::int32_t>(As::read, {args[0], 3}, kAnyAddress);
    const auto values_at = call.declare<const float>(As::read, {args[0], 4}, kAnyAddress);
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
    const auto x_at = call.declare<const float>(As::read, args[1], kAnyAddress);
    const auto leaves_at = call.declare<std::int32_t>(As::write, args[2], kAnyAddress);
    const auto staged_at = call.declare<float>(As::write, args[3], kAnyAddress);
    const auto predictions_at = call.declare<float>(As::write, args[4], kAnyAddress);
    const bool flush_input = bindings::int_truncating_item(p, 4) != 0;
    const bool wanted = leaves_at.given() || staged_at.given() || predictions_at.given();
    const bool means = staged_at.given() || predictions_at.given();
    if (wanted) {
      const bool model[5] = {offsets_at.given(), feature_at.given(), threshold_at.given(), left_at.given(),
                             values_at.given()};
      const char* null_of[5] = {kNullI32, kNullI32, kNullF32, kNullI32, kNullF32};
      for (int i = 0; i < 5; ++i) {
        if (!model[i] && (i != 4 || means)) throw Refusal(null_of[i]);
      }
      if (!x_at.given()) throw Refusal(kNullF32);
    }
    // The offsets are the caller's to vouch for. The node arrays travel without a length:
    // a walk of tree t reads nodes offsets[t] .. offsets[t + 1] - 1 alone (every child is
    // checked inside its tree), so they are listed over the trees' span, found from the
    // offsets as they lie before anything is written. Without an output nothing is listed.
    const std::int32_t* offsets = call.resolve(offsets_at, wanted ? n_trees + 1 : 0);
    std::int64_t lo = 0, hi = 0;
    bool any = false;
    for (std::int64_t t = 0; t < (wanted ? n_trees : 0); ++t) {
      const std::int64_t a = offsets[t], b = offsets[t + 1];
      if (b <= a) continue;
      lo = any ? std::min(lo, a) : a;
      hi = any ? std::max(hi, b) : b;
      any = true;
    }
    const bindings::Window nodes = wanted ? bindings::Window{lo, hi - lo} : bindings::Window{0, 0};
    const bindings::Window values =
        means ? bindings::Window{lo * num_outputs, (hi - lo) * num_outputs} : bindings::Window{0, 0};
    const core::FlatForestArrays forest{offsets, call.resolve(feature_at, nodes), call.resolve(threshold_at, nodes),
                                        call.resolve(left_at, nodes), call.resolve(values_at, values)};
    const float* x = call.resolve(x_at, wanted ? n_rows * n_features : 0);
    std::int32_t* leaves = call.resolve(leaves_at, n_rows * n_trees);
    float* staged = call.resolve(staged_at, n_rows * n_trees * num_outputs);
    float* predictions = call.resolve(predictions_at, n_rows * num_outputs);
    const PlacedScope scope(call.placement());
    core::forest_auxiliary_host(forest, x, leaves, staged, predictions, n_rows, n_features, n_trees, num_outputs,
                                flush_input);
    return py_int(n_rows);
  });
}

}  // namespace deruzo::xtrees::api
