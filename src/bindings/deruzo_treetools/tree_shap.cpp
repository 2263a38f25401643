// deruzo_treetools entries of Tree SHAP: preparation, values and the prepared-forest cache.
#include "bindings/deruzo_treetools/module.hpp"
#include "bindings/flat_forest_args.hpp"
#include "core/placement.hpp"
#include "xtrees/shap_host.hpp"

namespace deruzo::xtrees::api {

using bindings::check_arity;
using bindings::guarded;
namespace sh = shap_host;

namespace {

constexpr const char* kPrepare = "x_trees_tree_shap_prepare";
constexpr const char* kValues = "x_trees_tree_shap";
constexpr const char* kCacheValues = "x_trees_tree_shap_cache_values";
constexpr const char* kUnknownHandle = "unknown or released TreeSHAP cache handle";

// An address as int() reads it; a forest array's 0 is refused once all five are read.
constexpr bindings::AddressRule kAnyAddress{{}, bindings::IntRule::truncating, bindings::Nulls::allowed};

bool shap_width(std::int64_t w) { return w >= 8 && w <= 256 && (w & (w - 1)) == 0; }

// n counts, each refused when negative, read in order up to the first refusal.
std::vector<std::int64_t> _shap_ints(PyObject* params, Py_ssize_t n, const std::string& name) {
  bindings::require_count(params, {n, name + ": params must hold " + std::to_string(n) + " values", false});
  std::vector<std::int64_t> ints;
  for (Py_ssize_t i = 0; i < n; ++i) {
    ints.push_back(bindings::int_truncating_item(params, i));
    if (ints.back() < 0) throw Refusal(name + ": negative count");
  }
  return ints;
}

// The five addresses of the forest sequence, read in order, then each refused when null,
// in array order.
bindings::flat_forest_args::DeclaredForest shap_forest_arrays(const bindings::Buffers& call, PyObject* forest) {
  bindings::require_count(forest, {5, "x_trees tree_shap: forest must hold 5 addresses", false});
  bindings::flat_forest_args::DeclaredForest f;
  f.tree_offsets = call.declare<const std::int32_t>(As::read, {forest, 0}, kAnyAddress);
  f.feature = call.declare<const std::int32_t>(As::read, {forest, 1}, kAnyAddress);
  f.threshold = call.declare<const float>(As::read, {forest, 2}, kAnyAddress);
  f.left_child = call.declare<const std::int32_t>(As::read, {forest, 3}, kAnyAddress);
  f.leaf_values = call.declare<const float>(As::read, {forest, 4}, kAnyAddress);
  const bool given[5] = {f.tree_offsets.given(), f.feature.given(), f.threshold.given(), f.left_child.given(),
                         f.leaf_values.given()};
  const char* null_of[5] = {kNullI32, kNullI32, kNullF32, kNullI32, kNullF32};
  for (int i = 0; i < 5; ++i) {
    if (!given[i]) throw Refusal(null_of[i]);
  }
  return f;
}

// Owned copies of a forest's arrays. An output over the forest could change an offset, a
// column or a child between its check and its use: a call whose buffers meet runs from
// these. The offsets are checked where they lie first, up to the first bad one, so that
// nothing is copied past a refusal; once they pass, the trees cover exactly the N nodes
// whose arrays are copied.
struct OwnedForest {
  std::vector<std::int32_t> offsets, colid, left;
  std::vector<float> quesval, leaves;
  sh::FlatForest of(const sh::FlatForest& f, std::int64_t T, std::int64_t N, std::int64_t O) {
    sh::check_offsets(f.tree_offsets, T, N);
    offsets.assign(f.tree_offsets, f.tree_offsets + T + 1);
    colid.assign(f.feature, f.feature + N);
    quesval.assign(f.threshold, f.threshold + N);
    left.assign(f.left_child, f.left_child + N);
    leaves.assign(f.leaf_values, f.leaf_values + N * O);
    return {offsets.data(), colid.data(), quesval.data(), left.data(), leaves.data()};
  }
};

}  // namespace

// (forest [5 addresses], ts f32[T], background f32[n_rows x F], cover i32[n_nodes] out,
//  expected f32[O] in/out, meta i32[3] out, params [n_rows, F, T, O, n_nodes]) -> T.
PyObject* tree_shap_prepare_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 7);
    const auto p = _shap_ints(args[6], 5, kPrepare);
    const std::int64_t n_rows = p[0], F = p[1], T = p[2], O = p[3], N = p[4];
    if (!(n_rows >= 1 && n_rows <= (std::int64_t{1} << 24) - 1 && F >= 1 && T >= 1 && O >= 1 && N >= 1)) {
      throw Refusal(std::string(kPrepare) + ": needs 1 <= background rows < 2^24, features, trees, outputs, nodes");
    }
    const std::int64_t n_background = _product(n_rows, F, kPrepare);
    const std::int64_t n_leaves = _product(N, O, kPrepare);
    _product(T, F, kPrepare);
    _product(T, O, kPrepare);
    bindings::Buffers call(kArgs, kPrepare);
    const auto given = shap_forest_arrays(call, args[0]);
    const sh::FlatForest forest = bindings::flat_forest_args::place(call, given, T, N, n_leaves);
    const auto* ts = call.read<const float>(args[1], kBuffers.f32, T);
    const auto* background = call.read<const float>(args[2], kBuffers.f32, n_background);
    auto* cover = call.write<std::int32_t>(args[3], kBuffers.i32, N);
    auto* expected = call.update<float>(args[4], kBuffers.f32, O);
    auto* meta = call.write<std::int32_t>(args[5], kBuffers.i32, 3);
    const core::PlacedScope scope(call.placement());
    OwnedForest owned;
    sh::shap_prepare(scope.shared() ? owned.of(forest, T, N, O) : forest, ts, background, cover, expected, meta,
                     n_rows, F, T, O, N);
    return py_int(T);
  });
}

// (forest [5 addresses], ts f32[T], cover i32[n_nodes], rows f32[n_rows x F],
//  out f32[n_rows x F x O], params [n_rows, F, T, O, n_nodes, sl, width]) -> n_rows.
PyObject* tree_shap_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const auto p = _shap_ints(args[5], 7, kValues);
    const std::int64_t n_rows = p[0], F = p[1], T = p[2], O = p[3], N = p[4], sl = p[5], width = p[6];
    if (!shap_width(width)) throw Refusal(std::string(kValues) + ": path width must be 8, 16, ..., 256");
    if (!(F >= 1 && T >= 1 && O >= 1 && N >= 1)) {
      throw Refusal(std::string(kValues) + ": needs features, trees, outputs, nodes");
    }
    if (n_rows == 0) return py_int(0);
    const std::int64_t n_x = _product(n_rows, F, kValues);
    const std::int64_t n_out = _product(n_x, O, kValues);
    const std::int64_t n_leaves = _product(N, O, kValues);
    _product(T, F, kValues);
    _product(_product(T, O, kValues), std::min(std::max<std::int64_t>(sl, 1), F), kValues);
    bindings::Buffers call(kArgs, kValues);
    const auto given = shap_forest_arrays(call, args[0]);
    const sh::FlatForest forest = bindings::flat_forest_args::place(call, given, T, N, n_leaves);
    const auto* ts = call.read<const float>(args[1], kBuffers.f32, T);
    const auto* cover = call.read<const std::int32_t>(args[2], kBuffers.i32, N);
    const auto* rows = call.read<const float>(args[3], kBuffers.f32, n_x);
    auto* out = call.write<float>(args[4], kBuffers.f32, n_out);
    const core::PlacedScope scope(call.placement());
    OwnedForest owned;
    sh::tree_shap_values(scope.shared() ? owned.of(forest, T, N, O) : forest, ts, cover, rows, out, n_rows, F, T, O,
                         N, sl, width);
    return py_int(n_rows);
  });
}

// (ignored x4): creation is not offered; always refused.
PyObject* tree_shap_cache_create_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    throw Refusal("TreeSHAP cache requires the opt-in T44 binding");
  });
}

// (handle, rows f32[n_rows x F], out f32[n_rows x F x O], params [n_rows, sl, width]) -> n_rows.
PyObject* tree_shap_cache_values_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    _need(args[3], 3, kCacheValues);
    const std::int64_t n_rows = bindings::int_truncating_item(args[3], 0);
    if (n_rows < 0) throw Refusal(std::string(kCacheValues) + ": negative count");
    const std::int64_t sl = bindings::int_truncating_item(args[3], 1);
    if (sl < 0) throw Refusal(std::string(kCacheValues) + ": negative count");
    const std::int64_t width = bindings::int_truncating_item(args[3], 2);
    if (!shap_width(width)) throw Refusal("TreeSHAP cache path width must be 8, 16, ..., 256");
    if (n_rows == 0) return py_int(0);
    const std::int64_t handle = bindings::int_truncating(args[0]);
    const std::int64_t rows_at = kArgs.address(args[1], kBuffers.f32);
    const std::int64_t out_at = kArgs.address(args[2], kBuffers.f32);
    auto& cache = sh::shap_cache();
    const auto it = cache.entries.find(handle);
    if (it == cache.entries.end()) throw Refusal(kUnknownHandle);
    sh::_CachedHostShap& entry = it->second;
    const std::int64_t n_x = _product(n_rows, entry.n_features, kValues);
    const std::int64_t n_out = _product(n_x, entry.n_outputs, kValues);
    _product(_product(entry.n_trees, entry.n_outputs, kValues), std::min(std::max<std::int64_t>(sl, 1), entry.n_features),
             kValues);
    Buffers call(kArgs, kCacheValues);
    const auto* rows = call.at<const float>(As::read, rows_at, n_x);
    auto* out = call.at<float>(As::write, out_at, n_out);
    const PlacedScope scope(call.placement());
    const std::int32_t code = entry.values(rows, out, n_rows, sl, width);
    if (code != 0) sh::raise_malformed(code);
    return py_int(n_rows);
  });
}

// (handle) -> 0 after freeing the entry.
PyObject* tree_shap_cache_release_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 1);
    const std::int64_t handle = bindings::int_truncating(args[0]);
    auto& cache = sh::shap_cache();
    if (cache.entries.erase(handle) == 0) throw Refusal(kUnknownHandle);
    return py_int(0);
  });
}

PyObject* tree_shap_cache_enabled_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  return bindings::probe(nargs, []() -> PyObject* { Py_RETURN_FALSE; });
}

}  // namespace deruzo::xtrees::api
