// deruzo_treetools entries of the boosting steps, gradients, Newton leaf values and the
// tree walking and leaf utilities.
#include <algorithm>

#include "bindings/deruzo_treetools/module.hpp"
#include "xtrees/ops.hpp"

namespace deruzo::xtrees::api {
namespace {

using bindings::check_arity;
using bindings::guarded;

// The common head of the two boosting steps: params of 4 values plus optional metadata.
std::int64_t boost_head(PyObject* params, const std::string& name) {
  const Py_ssize_t len =
      bindings::require_count(params, {4, name + ": expected 4 values plus optional tree-base metadata", false, 5});
  const std::int64_t n = bindings::int_truncating_item(params, 0);
  if (n < 1) throw Refusal(name + ": n must be positive");
  _count(n, name);
  if (len == 5) bindings::int_truncating_item(params, 4);
  return n;
}

}  // namespace

PyObject* samme_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    PyObject* p = args[4];
    const std::int64_t n = boost_head(p, "x_trees_samme_step");
    Buffers call(kArgs, "x_trees_samme_step");
    auto* weights = call.update<double>(args[0], kBuffers.f64, n);
    const auto* a = call.read<const std::int32_t>(args[1], kBuffers.i32, n);
    const auto* b = call.read<const std::int32_t>(args[2], kBuffers.i32, n);
    const std::int64_t k = bindings::int_truncating_item(p, 1);
    const double rate = _f(p, 2);
    const bool skip = bindings::int_truncating_item(p, 3) != 0;
    // status, weight, error and total
    auto* out = call.write<double>(args[3], kBuffers.f64, 4);
    const PlacedScope scope(call.placement());
    ops::samme_step(weights, a, b, n, k, rate, skip, out);
    return py_int(n);
  });
}

PyObject* r2_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    PyObject* p = args[4];
    const std::int64_t n = boost_head(p, "x_trees_r2_step");
    Buffers call(kArgs, "x_trees_r2_step");
    auto* weights = call.update<double>(args[0], kBuffers.f64, n);
    const auto* pred = call.read<const float>(args[1], kBuffers.f32, n);
    const auto* target = call.read<const float>(args[2], kBuffers.f32, n);
    const std::int64_t loss = bindings::int_truncating_item(p, 1);
    const double rate = _f(p, 2);
    const bool skip = bindings::int_truncating_item(p, 3) != 0;
    auto* out = call.write<double>(args[3], kBuffers.f64, 4);
    const PlacedScope scope(call.placement());
    ops::r2_step(weights, pred, target, n, loss, rate, skip, out);
    return py_int(n);
  });
}

PyObject* margin2_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::string name = "x_trees_margin2";
    _need(args[2], 2, name);
    const std::int64_t n = _count(bindings::int_truncating_item(args[2], 0), name);
    Buffers call(kArgs, name.c_str());
    const std::int64_t scores_at = kArgs.address(args[0], kBuffers.f64);
    const std::int64_t out_at = kArgs.address(args[1], kBuffers.f64);
    const std::int64_t mode = bindings::int_truncating_item(args[2], 1);
    const std::int64_t pairs = n > 0 ? _product(n, 2, name) : 0;
    const auto* scores = call.at<const double>(As::read, scores_at, pairs);
    // Mode 0 writes a float64 per row, mode 1 an int32, mode 2 the two float64 halves.
    void* out = mode == 1 ? static_cast<void*>(call.at<std::int32_t>(As::write, out_at, n))
                          : static_cast<void*>(call.at<double>(As::write, out_at, mode == 0 ? n : mode == 2 ? pairs : 0));
    const PlacedScope scope(call.placement());
    ops::margin2(scores, n, mode, static_cast<double*>(out), static_cast<std::int32_t*>(out));
    return py_int(n);
  });
}

PyObject* normalized_weights_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::string name = "x_trees_normalized_weights";
    _need(args[2], 1, name);
    const std::int64_t n = _count(bindings::int_truncating_item(args[2], 0), name);
    if (n == 0) return py_int(2);
    Buffers call(kArgs, name.c_str());
    const auto* w = call.read<const float>(args[0], kBuffers.f32, n);
    auto* out = call.write<double>(args[1], kBuffers.f64, n);
    // The checks and the sum read every weight before the first store, but the quotient loop
    // reads weights[i] after out[0 .. i-1] are stored: out over the weights takes the scope.
    const PlacedScope scope(call.placement());
    return py_int(ops::normalized_weights(w, n, out));
  });
}

PyObject* gradients_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const std::string name = "x_trees_gradients";
    PyObject* p = args[5];
    const Py_ssize_t len = bindings::seq_length(p);
    if (len != 2 && len != 3) {
      throw Refusal(name + ": params must hold 2 values (3 for multiclass), got " + std::to_string(len));
    }
    const std::int64_t n = _count(bindings::int_truncating_item(p, 0), name);
    const std::int64_t kind = bindings::int_truncating_item(p, 1);
    if (static_cast<std::uint64_t>(kind) > 2) {
      throw Refusal(name + ": kind must be 0 (l2), 1 (binary) or 2 (multiclass)");
    }
    std::int64_t k = 1;
    if (kind == 2) {
      _need(p, 3, name);
      k = bindings::int_truncating_item(p, 2);
    } else if (len == 3) {
      throw Refusal(name + ": only multiclass takes k");
    }
    if (n == 0) return py_int(0);
    if (k > 0) _product(n, k, name);
    const ops::GradientsFootprint f = ops::gradients_footprint(n, kind, k);
    Buffers call(kArgs, name.c_str());
    const auto* raw = call.read<double>(args[0], kBuffers.f64, f.raw);
    const auto* targets = call.read<float>(args[1], kBuffers.f32, f.targets);
    auto* grad = call.write<double>(args[2], kBuffers.f64, f.grad);
    auto* hess = call.write<double>(args[3], kBuffers.f64, f.hess);
    auto* neg = call.write<float>(args[4], kBuffers.f32, f.neg_grad);
    const PlacedScope scope(call.placement());
    ops::gradients(raw, targets, n, kind, grad, hess, neg, k);
    return py_int(n);
  });
}

PyObject* leaf_newton_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::string name = "x_trees_leaf_newton";
    PyObject* p = args[4];
    const Py_ssize_t len = bindings::require_count(p, {3, name + ": params must hold 3 or 5 values, got ", true, 5});
    const std::int64_t n_rows = _count(bindings::int_truncating_item(p, 0), name);
    const std::int64_t n_nodes = bindings::int_truncating_item(p, 1);
    if (n_nodes < 1) throw Refusal(name + ": need n_nodes >= 1");
    const double alpha = len == 5 ? _f(p, 3) : 0.0;
    const double max_delta = len == 5 ? _f(p, 4) : 0.0;
    Buffers call(kArgs, name.c_str());
    const auto* node_of_row = call.read<const std::int32_t>(args[0], kBuffers.i32, n_rows);
    const auto* grad = call.read<const double>(args[1], kBuffers.f64, n_rows);
    const auto* hess = call.read<const double>(args[2], kBuffers.f64, n_rows);
    const double lambda = _f(p, 2);
    auto* out = call.write<float>(args[3], kBuffers.f32, n_nodes);
    _product(n_nodes, 2, name);
    const PlacedScope scope(call.reads_first(ops::leaf_newton_reads_first).placement());
    ops::leaf_newton(node_of_row, grad, hess, n_rows, n_nodes, lambda, out, alpha, max_delta);
    return py_int(n_nodes);
  });
}

PyObject* leaf_newton_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const std::string name = "x_trees_leaf_newton_rows";
    PyObject* p = args[5];
    _need(p, 6, name);
    const std::int64_t n_rows = _count(bindings::int_truncating_item(p, 0), name);
    const std::int64_t m = _count(bindings::int_truncating_item(p, 1), name);
    const std::int64_t n_nodes = bindings::int_truncating_item(p, 2);
    if (n_nodes < 1) throw Refusal(name + ": need n_nodes >= 1");
    Buffers call(kArgs, name.c_str());
    const auto* node_of_row = call.read<const std::int32_t>(args[0], kBuffers.i32, n_rows);
    const auto* rows = call.read<const std::int32_t>(args[1], kBuffers.i32, m);
    const auto* grad = call.read<const double>(args[2], kBuffers.f64, n_rows);
    const auto* hess = call.read<const double>(args[3], kBuffers.f64, n_rows);
    const double lambda = _f(p, 3), alpha = _f(p, 4), max_delta = _f(p, 5);
    auto* out = call.write<float>(args[4], kBuffers.f32, n_nodes);
    _product(n_nodes, 2, name);
    const PlacedScope scope(call.reads_first(ops::leaf_newton_rows_reads_first).placement());
    ops::leaf_newton_rows(node_of_row, rows, m, grad, hess, n_rows, n_nodes, lambda, alpha, max_delta, out);
    return py_int(n_nodes);
  });
}

PyObject* apply_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 7);
    const std::string name = "x_trees_apply";
    PyObject* p = args[6];
    _need(p, 4, name);
    const std::int64_t n_rows = _count(bindings::int_truncating_item(p, 0), name);
    const std::int64_t t0 = _count(bindings::int_truncating_item(p, 2), name);
    const std::int64_t t1 = bindings::int_truncating_item(p, 3);
    if (t1 <= t0) throw Refusal(name + ": need t1 > t0");
    if (n_rows == 0) return py_int(0);
    Buffers call(kArgs, name.c_str());
    const std::int64_t width = t1 - t0;
    const std::int64_t n_offsets = t1 < INT64_MAX ? t1 + 1 : t1;  // offsets[0 .. t1]
    const auto* offsets = call.read<const std::int32_t>(args[0], kBuffers.i32, n_offsets);
    const auto feature_at = call.declare<const std::int32_t>(As::read, args[1], kBuffers.i32);
    const auto threshold_at = call.declare<const float>(As::read, args[2], kBuffers.f32);
    const auto left_at = call.declare<const std::int32_t>(As::read, args[3], kBuffers.i32);
    const std::int64_t rows_at = kArgs.address(args[4], kBuffers.f32);
    const std::int64_t n_cols = bindings::int_truncating_item(p, 1);
    const std::int64_t out_at = kArgs.address(args[5], kBuffers.i32);
    const std::int64_t cells = _product(n_rows, width, name);
    const std::int64_t x_cells = n_cols > 0 ? _product(n_rows, n_cols, name) : 0;
    const auto* rows = call.at<const float>(As::read, rows_at, x_cells);
    auto* out = call.at<std::int32_t>(As::write, out_at, cells);
    // The offsets of trees t0 .. t1 - 1 are checked before the walks and read again by them:
    // checked where they lie, in order up to the first empty tree, before anything is
    // written; when the buffers meet, the offsets that passed are then copied. The node arrays
    // travel without a length: the walks of those trees read nodes offsets[t0] ..
    // offsets[t1] - 1 alone (every child is checked inside its tree), and each value is
    // checked as it is read, once.
    ops::check_tree_offsets(offsets, t0, t1);
    const std::int64_t first = offsets[t0], nodes = std::int64_t{offsets[t1]} - first;
    const std::int32_t* feature = call.resolve(feature_at, bindings::Window{first, nodes});
    const float* threshold = call.resolve(threshold_at, bindings::Window{first, nodes});
    const std::int32_t* left = call.resolve(left_at, bindings::Window{first, nodes});
    const PlacedScope scope(call.placement());
    const core::HeldInput<std::int32_t> held(offsets + t0, width < INT64_MAX ? width + 1 : width, scope.shared(),
                                                   [](const std::int32_t*) {});
    if (scope.shared()) {
      ops::apply_trees(held.get(), feature, threshold, left, rows, n_rows, n_cols, 0, width, out);
    } else {
      ops::apply_trees(offsets, feature, threshold, left, rows, n_rows, n_cols, t0, t1, out);
    }
    return py_int(n_rows);
  });
}

PyObject* tree_shape_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::string name = "x_trees_tree_shape";
    _need(args[2], 1, name);
    const std::int64_t n = _count(bindings::int_truncating_item(args[2], 0), name);
    if (n == 0) throw Refusal(name + ": empty tree");
    Buffers call(kArgs, name.c_str());
    const auto* left = call.read<const std::int32_t>(args[0], kBuffers.i32, n);
    // depth and leaf count
    auto* out = call.write<std::int32_t>(args[1], kBuffers.i32, 2);
    const PlacedScope scope(call.reads_first(ops::tree_shape_reads_first).placement());
    ops::tree_shape(left, n, out);
    return py_int(n);
  });
}

PyObject* leaf_numbering_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::string name = "x_trees_leaf_numbering";
    _need(args[2], 1, name);
    const std::int64_t n = _count(bindings::int_truncating_item(args[2], 0), name);
    if (n == 0) return py_int(0);
    Buffers call(kArgs, name.c_str());
    // out[i] from left[i] (and the leaves counted before it): element lanes.
    const auto* left = call.lane_read<const std::int32_t>(args[0], kBuffers.i32, n);
    auto* out = call.lane_write<std::int32_t>(args[1], kBuffers.i32, n);
    const PlacedScope scope(call.placement());
    std::int64_t k = 0;
    for (std::int64_t i = 0; i < n; ++i) out[i] = left[i] == -1 ? static_cast<std::int32_t>(k++) : -1;
    return py_int(k);
  });
}

PyObject* onehot_leaves_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::string name = "x_trees_onehot_leaves";
    PyObject* p = args[4];
    _need(p, 3, name);
    const std::int64_t n_rows = _count(bindings::int_truncating_item(p, 0), name);
    if (n_rows == 0) return py_int(0);
    const std::int64_t leaves_at = kArgs.address(args[0], kBuffers.i32);
    const std::int64_t offsets_at = kArgs.address(args[1], kBuffers.i32);
    const std::int64_t cols_at = kArgs.address(args[2], kBuffers.i32);
    const std::int64_t n_trees = bindings::int_truncating_item(p, 1), n_cols = bindings::int_truncating_item(p, 2);
    const std::int64_t out_at = kArgs.address(args[3], kBuffers.f64);
    const std::int64_t cells = n_trees > 0 ? _product(n_rows, n_trees, name) : 0;
    const std::int64_t out_cells = n_cols > 0 ? _product(n_rows, n_cols, name) : 0;
    // Row by row, tree by tree: the leaf and the tree's offset are read where they lie, as the
    // caller vouches for them, and the leaf column is read once, checked and used, so that an
    // output over the columns never changes a column between its check and its use.
    Buffers call(kArgs, name.c_str());
    const auto* leaves = call.at<const std::int32_t>(As::read, leaves_at, cells);
    const auto* offsets = call.at<const std::int32_t>(As::read, offsets_at, n_trees > 0 ? n_trees + 1 : 0);
    auto* out = call.at<double>(As::write, out_at, out_cells);
    // The column map travels without a length: the loop reads the entries that the leaves
    // name, up to the largest tree offset plus leaf, found from the leaves and offsets as
    // they lie before anything is written.
    std::int64_t map = 0;
    for (std::int64_t i = 0; i < (cells > 0 ? n_rows : 0); ++i) {
      for (std::int64_t t = 0; t < n_trees; ++t) map = std::max(map, std::int64_t{offsets[t]} + leaves[i * n_trees + t] + 1);
    }
    const auto* cols = call.at<const std::int32_t>(As::read, cols_at, map);
    const PlacedScope scope(call.placement());
    ops::onehot_leaves(leaves, offsets, cols, n_rows, n_trees, n_cols, out);
    return py_int(n_rows);
  });
}

PyObject* spread_leaves_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::string name = "x_trees_spread_leaves";
    PyObject* p = args[3];
    _need(p, 3, name);
    const std::int64_t n_nodes = _count(bindings::int_truncating_item(p, 0), name);
    const std::int64_t n_trees = _count(bindings::int_truncating_item(p, 1), name);
    const std::int64_t k = bindings::int_truncating_item(p, 2);
    if (n_trees == 0 || k <= 0) throw Refusal(name + ": needs trees and k >= 1");
    if (n_nodes == 0) return py_int(0);
    Buffers call(kArgs, name.c_str());
    const auto* values = call.read<const float>(args[0], kBuffers.f32, n_nodes);
    const auto* offsets = call.read<const std::int32_t>(args[1], kBuffers.i32, n_trees + 1);
    const std::int64_t out_at = kArgs.address(args[2], kBuffers.f32);
    auto* out = call.at<float>(As::write, out_at, _product(n_nodes, k, name));
    // Every tree's node range must lie inside the node values and the output rows: checked
    // where the offsets lie, before anything is written; when an output meets them, the walk
    // reads a copy of the offsets that passed.
    for (std::int64_t t = 0; t <= n_trees; ++t) {
      if (offsets[t] < 0 || offsets[t] > n_nodes) throw Refusal(name + ": tree offsets outside the nodes");
    }
    const PlacedScope scope(call.placement());
    const core::HeldInput<std::int32_t> held(offsets, n_trees + 1, scope.shared(), [](const std::int32_t*) {});
    ops::spread_leaves(values, held.get(), n_trees, k, out);
    return py_int(n_nodes);
  });
}

PyObject* tree_score_add_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::string name = "x_trees_tree_score_add";
    _need(args[3], 2, name);
    const std::int64_t n = _count(bindings::int_truncating_item(args[3], 0), name);
    if (n == 0) return py_int(0);
    Buffers call(kArgs, name.c_str());
    const auto* node = call.read<const std::int32_t>(args[0], kBuffers.i32, n);
    const std::int64_t values_at = kArgs.address(args[1], kBuffers.f32);
    const double scale = _f(args[3], 1);
    auto* scores = call.update<double>(args[2], kBuffers.f64, n);
    // The node values travel without a length: the loop reads the ones the nodes name, up to
    // the largest node, found from the nodes as they lie before anything is written.
    std::int64_t n_values = 0;
    for (std::int64_t i = 0; i < n; ++i) n_values = std::max(n_values, std::int64_t{node[i]} + 1);
    const auto* values = call.at<const float>(As::read, values_at, n_values);
    // The nodes are trusted; scores over them must not turn them into other indices. The
    // call reads all n of them, so their copy reads nothing the loop would not.
    const core::HeldInput<std::int32_t> held_node(node, n, !call.apart());
    node = held_node.get();
    for (std::int64_t i = 0; i < n; ++i) scores[i] = (scale * static_cast<double>(values[node[i]])) + scores[i];
    return py_int(n);
  });
}

PyObject* weighted_median_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::string name = "x_trees_weighted_median";
    _need(args[3], 2, name);
    const std::int64_t n = _count(bindings::int_truncating_item(args[3], 0), name);
    const std::int64_t E = bindings::int_truncating_item(args[3], 1);
    if (E < 1) throw Refusal(name + ": need at least one estimator");
    if (n == 0) return py_int(0);
    const std::int64_t pred_at = kArgs.address(args[0], kBuffers.f32);
    Buffers call(kArgs, name.c_str());
    const auto* weights = call.read<const double>(args[1], kBuffers.f64, E);
    const std::int64_t out_at = kArgs.address(args[2], kBuffers.f32);
    const auto* pred = call.at<const float>(As::read, pred_at, _product(n, E, name));
    auto* out = call.at<float>(As::write, out_at, n);
    const PlacedScope scope(call.placement());
    ops::weighted_median(pred, weights, n, E, out);
    return py_int(n);
  });
}

}  // namespace deruzo::xtrees::api
