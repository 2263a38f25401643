// deruzo_treetools entries of the row draws: sampling, uniforms, Bernoulli bags, out-of-bag
// rows, weighted draws and cross-validation folds, all from one counter-based stream.
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "bindings/deruzo_treetools/module.hpp"
#include "core/parallel.hpp"
#include "xtrees/ops.hpp"

namespace deruzo::xtrees::api {
namespace {

using bindings::check_arity;
using bindings::guarded;

constexpr std::int64_t kInt32Max = 2147483647;

// Row numbers are written as int32: larger row counts are refused rather than wrapped.
std::int64_t rows_in_int32(std::int64_t n, const std::string& name) {
  // The largest accepted count is 2147483647, whose last row number, 2147483646, still fits. The
  // count is returned so that the test can wrap an expression.
  if (n > kInt32Max) throw Refusal(name + ": row count exceeds int32");
  return n;
}

// Rounds toward minus infinity for positive b, where C++ division rounds toward zero:
// floor_div(-1, 5) is -1, while -1 / 5 is 0. The fold allocation needs this because its numerators
// start out negative.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

// Folds of n rows: status 0 with the train/test layout written, 1 when every class has
// fewer than n_splits rows, 2 for a label outside [0, n_classes); sizes[n_splits] = status.
std::int64_t _host_folds(const std::int32_t* labels, std::int64_t n, std::int64_t n_classes, std::int64_t n_splits,
                         std::int32_t* folds, std::int32_t* sizes) {
  const std::int64_t k = n_splits;
  std::vector<std::int64_t> fold_of_row(static_cast<std::size_t>(n)), size(static_cast<std::size_t>(k), 0);
  if (n_classes == 0) {
    // Without classes the folds are contiguous runs of rows, and the first n % k folds take one
    // extra: 10 rows in 3 folds give sizes 4, 3 and 3, with rows 0 to 3 in fold 0. With fewer rows
    // than folds, the last folds are empty.
    const std::int64_t q = n / k, m = n % k;
    std::int64_t row = 0;
    for (std::int64_t f = 0; f < k; ++f) {
      size[f] = q + (f < m ? 1 : 0);
      for (std::int64_t i = 0; i < size[f]; ++i) fold_of_row[row++] = f;
    }
  } else {
    // Only the classes that occur need a count and an allocation row (absent classes count
    // 0), so a large n_classes costs nothing.
    std::unordered_map<std::int64_t, std::int64_t> slot;
    // Both are indexed by slot, the position in which a class first occurs among the rows, and not
    // by the label itself.
    std::vector<std::int64_t> count, order;
    for (std::int64_t r = 0; r < n; ++r) {
      const std::int64_t c = labels[r];
      if (c < 0 || c >= n_classes) {
        sizes[k] = 2;
        return 2;
      }
      // emplace leaves an existing entry alone, so a class keeps its first slot. The proposed slot
      // is the size of order before the push below, which keeps slot, order and count aligned.
      const auto [it, fresh] = slot.emplace(c, static_cast<std::int64_t>(order.size()));
      if (fresh) {
        order.push_back(c);
        count.push_back(0);
      }
      ++count[it->second];
    }
    // Only the largest class decides: with k = 5, class counts of 3 and 7 pass. The dereference
    // needs at least one row, which holds because the binding returns early for n == 0.
    if (*std::max_element(count.begin(), count.end()) < k) {
      sizes[k] = 1;
      return 1;
    }
    std::vector<std::int64_t> alloc(order.size() * static_cast<std::size_t>(k), 0), cursor(order.size(), 0);
    std::int64_t J = 0;
    for (std::size_t s = 0; s < order.size(); ++s) {
      for (std::int64_t f = 0; f < k; ++f) {
        // Imagine the rows sorted by class and dealt to folds in turn; this counts the positions p
        // in [J, J + count) with p % k == f. For k = 3 and class counts 4 and 5, the first class
        // gives 2, 1, 1 and the second 1, 2, 2, so every fold ends with 3 rows.
        alloc[s * k + f] = floor_div(J + count[s] - 1 - f, k) - floor_div(J - 1 - f, k);
      }
      // Carrying J on to the next class makes dealing resume where the last class stopped.
      // Restarting at 0 would pile the leftover rows of every class onto the first folds.
      J += count[s];
    }
    for (std::int64_t r = 0; r < n; ++r) {
      const std::int64_t s = slot[labels[r]];
      // Rows of a class fill its folds in ascending order: an allocation of 2, 1, 1 sends them to
      // folds 0, 0, 1, 2. The search below always stops in range, since a class's allocations add
      // up to its row count.
      std::int64_t f = cursor[s];
      while (alloc[s * k + f] == 0) ++f;
      --alloc[s * k + f];
      cursor[s] = f;
      fold_of_row[r] = f;
      ++size[f];
    }
  }
  for (std::int64_t f = 0; f < k; ++f) {
    std::int32_t* row = folds + f * n;
    std::int64_t train = 0, test = n - size[f];
    // Each fold owns n entries: training rows first, then its test rows from index n - size[f],
    // both ascending. If fold 1 of 5 rows tests rows 2 and 3, its entries are 0 1 4 2 3 and
    // sizes[1] is 2.
    for (std::int64_t r = 0; r < n; ++r) row[fold_of_row[r] == f ? test++ : train++] = static_cast<std::int32_t>(r);
    sizes[f] = static_cast<std::int32_t>(size[f]);
  }
  sizes[k] = 0;
  return 0;
}

PyObject* sample_indices_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const std::string name = "x_trees_sample_indices";
    PyObject* p = args[1];
    _need(p, 5, name);
    const std::int64_t n_draw = _count(bindings::int_truncating_item(p, 1), name);
    // A call for zero draws ends here, before the output address or the pool size is looked at.
    if (n_draw == 0) return py_int(0);
    Buffers call(kArgs, name.c_str());
    auto* out = call.write<std::int32_t>(args[0], kBuffers.i32, n_draw);
    const PlacedScope scope(call.placement());
    const std::int64_t n_pool = rows_in_int32(bindings::int_truncating_item(p, 0), name);
    const bool replace = bindings::int_truncating_item(p, 2) != 0;
    const std::int64_t seed = bindings::int_truncating_item(p, 3), stream = bindings::int_truncating_item(p, 4);
    ops::sample_indices(out, n_pool, n_draw, replace, seed, stream);
    return py_int(n_draw);
  });
}

PyObject* uniform_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const std::string name = "x_trees_uniform";
    PyObject* p = args[1];
    _need(p, 3, name);
    // No int32 limit applies, because the output holds doubles and not row numbers.
    const std::int64_t n = _count(bindings::int_truncating_item(p, 0), name);
    if (n == 0) return py_int(0);
    Buffers call(kArgs, name.c_str());
    auto* out = call.write<double>(args[0], kBuffers.f64, n);
    const PlacedScope scope(call.placement());
    ops::uniform(out, n, bindings::int_truncating_item(p, 1), bindings::int_truncating_item(p, 2));
    return py_int(n);
  });
}

PyObject* bag_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const std::string name = "x_trees_bag_rows";
    PyObject* p = args[1];
    _need(p, 4, name);
    const std::int64_t n_rows = rows_in_int32(_count(bindings::int_truncating_item(p, 0), name), name);
    if (n_rows == 0) return py_int(0);
    Buffers call(kArgs, name.c_str());
    // At most n_rows kept rows.
    auto* out = call.write<std::int32_t>(args[0], kBuffers.i32, n_rows);
    const PlacedScope scope(call.placement());
    const std::int64_t seed = bindings::int_truncating_item(p, 1), stream = bindings::int_truncating_item(p, 2);
    const double fraction = _f(p, 3);
    // The number of rows kept is known only after the draw, so the caller must take it from this
    // result and not from the buffer's length.
    return py_int(ops::bag_rows(out, n_rows, seed, stream, fraction));
  });
}

PyObject* unseen_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::string name = "x_trees_unseen_rows";
    PyObject* p = args[2];
    _need(p, 2, name);
    const std::int64_t n_bag = _count(bindings::int_truncating_item(p, 0), name);
    const std::int64_t n_rows = rows_in_int32(_count(bindings::int_truncating_item(p, 1), name), name);
    if (n_rows == 0) return py_int(0);
    Buffers call(kArgs, name.c_str());
    // An empty bag passes a null pointer and its address is never looked at. The int32 limit
    // covers only n_rows, since n_bag is a length and not a row number.
    const std::int32_t* bag = n_bag > 0 ? call.read<const std::int32_t>(args[0], kBuffers.i32, n_bag) : nullptr;
    // At most n_rows unseen rows.
    auto* out = call.write<std::int32_t>(args[1], kBuffers.i32, n_rows);
    const PlacedScope scope(call.reads_first(ops::unseen_rows_reads_first).placement());
    return py_int(ops::unseen_rows(bag, n_bag, n_rows, out));
  });
}

PyObject* weighted_sample_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::string name = "x_trees_weighted_sample";
    PyObject* p = args[2];
    _need(p, 4, name);
    const std::int64_t n = bindings::int_truncating_item(p, 0);
    if (n < 1) throw Refusal(name + ": n must be positive");
    // Called only for its refusal; the returned count is not needed.
    rows_in_int32(n, name);
    const std::int64_t n_draw = _count(bindings::int_truncating_item(p, 1), name);
    Buffers call(kArgs, name.c_str());
    const auto* weights = call.read<const double>(args[0], kBuffers.f64, n);
    // Unlike the uniform and index draws, zero draws do not return early, so the weights and both
    // addresses are still processed.
    auto* out = call.write<std::int32_t>(args[1], kBuffers.i32, n_draw);
    const PlacedScope scope(call.placement());
    ops::weighted_sample(weights, n, out, n_draw, bindings::int_truncating_item(p, 2),
                         bindings::int_truncating_item(p, 3));
    return py_int(n_draw);
  });
}

PyObject* device_folds_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::string name = "x_trees_device_folds";
    PyObject* p = args[3];
    _need(p, 3, name);
    const std::int64_t n = rows_in_int32(_count(bindings::int_truncating_item(p, 0), name), name);
    const std::int64_t n_splits = bindings::int_truncating_item(p, 1);
    const std::int64_t n_classes = _count(bindings::int_truncating_item(p, 2), name);
    // Tested before the return for n == 0, so a bad split count is refused even for an empty
    // input.
    if (n_splits < 2) throw Refusal(name + ": n_splits must be >= 2");
    if (n == 0) return py_int(0);
    Buffers call(kArgs, name.c_str());
    const auto* labels = call.read<const std::int32_t>(args[0], kBuffers.i32, n);
    const std::int64_t folds_at = kArgs.address(args[1], kBuffers.i32);
    // n_splits + 1 entries (saturated: extents are cut far below the largest count).
    auto* sizes = call.write<std::int32_t>(args[2], kBuffers.i32, core::host_sat_add(n_splits, 1));
    // Called for its check alone: the result is discarded and the next line multiplies again.
    _product(n_splits, n, name);
    auto* folds = call.at<std::int32_t>(As::write, folds_at, n_splits * n);
    // Every label is read, twice, before the first row of a fold is stored (a bad label or
    // too small classes store only the status, and read nothing after it).
    const PlacedScope scope(call.reads_first().placement());
    // The status is both returned and stored in sizes[n_splits]. For status 1 or 2 the folds and
    // the other sizes keep their earlier contents, so a caller must look at the status first.
    return py_int(_host_folds(labels, n, n_classes, n_splits, folds, sizes));
  });
}

}  // namespace deruzo::xtrees::api
