// deruzo_treeinfer entries of the boosted trees: prediction on quantised features, the two
// sigmoids, and the CTR expansion of categorical columns.
#include <algorithm>
#include <string>
#include <vector>

#include "bindings/deruzo_treeinfer/module.hpp"
#include "bindings/hostptr.hpp"
#include "checks/numerics.hpp"
#include "core/gbdt_host_ctr.hpp"
#include "core/gbdt_host_predict.hpp"
#include "core/span_split.hpp"

namespace core = deruzo::core;
namespace hostptr = deruzo::bindings::hostptr;
using deruzo::Refusal;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::seq_length;
using deruzo::bindings::Unlocked;
using deruzo::bindings::utility::py_int;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::core::PlacedScope;

namespace deruzo_treeinfer {
namespace {

constexpr std::int64_t kInt32Max = 2147483647;
constexpr std::int64_t kMaxRows = std::int64_t{1} << 30;

// Any integer as an address: 0 is refused by the slot's own rule.
constexpr deruzo::bindings::AddressRule kAnyAddress{
    {}, deruzo::bindings::IntRule::no_bool, deruzo::bindings::Nulls::allowed};

// The model's tables, declared in slot order: int32 tables, float32 ones at the slots `floats`
// names, read into `ints` or `f32s` at their slot.
struct SlotTables {
  deruzo::bindings::Declared<const std::int32_t> ints[15];
  deruzo::bindings::Declared<const float> f32s[15];
  bool given[15] = {};
};

// The n (>= 0) values at p, copied; a null p is refused with `null_message`, also for n = 0.
template <class T>
std::vector<T> copied(const T* p, std::int64_t n, const char* null_message) {
  if (p == nullptr) throw Refusal(null_message);
  return std::vector<T>(p, p + n);
}

// The two sigmoids: p = 1 / (portable_exp64(-x) + 1), read and written in place; `width`
// output doubles per input.
template <class Store>
PyObject* sigmoid(PyObject* const* args, Py_ssize_t nargs, const char* name, std::int64_t width, Store store) {
  check_arity(nargs, 3);
  const std::int64_t x = kArgs.address(args[0], kBuffers.f64);
  const std::int64_t out = kArgs.address(args[1], kBuffers.f64);
  const std::int64_t n = _index(args[2]);
  if (n < 0) throw Refusal(std::string(name) + ": n must be non-negative");
  const std::int64_t n_out = hostptr::checked_count(n, width, name);
  // Element i of the output (its `width` doubles) from element i of x alone: lanes when one
  // double is written per input.
  Buffers call(kArgs, name);
  const double* in = call.at<const double>(width == 1 ? As::lane_read : As::read, x, n);
  auto* o = call.at<double>(width == 1 ? As::lane_write : As::write, out, n_out);
  const PlacedScope scope(call.placement());
  // Split over the elements, each from its own input alone.
  core::span_split(n, n, [=](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t i = lo; i < hi; ++i) {
      const double e = deruzo::checks::numerics::portable_exp64(-in[i]);
      store(o, i, 1.0 / (e + 1.0));
    }
  });
  return py_int(n);
}

}  // namespace

// (addrs[15], params[8 or 9], bias) -> n_rows.
PyObject* forest_host_gbdt_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::string name = "forest_host_gbdt_predict";
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    const Py_ssize_t n_params = seq_length(params);
    if (seq_length(addrs) != 15 || (n_params != 8 && n_params != 9)) {
      throw Refusal(name + ": expected 15 addresses and 8 or 9 params");
    }
    std::int64_t p[9] = {};
    for (Py_ssize_t i = 0; i < n_params; ++i) p[i] = _index_item(params, i);
    const std::int64_t n_rows = p[0], n_cols = p[1], n_trees = p[2], dim = p[3];
    const bool non_symmetric = p[4] != 0, row_major = p[8] != 0;
    const std::int64_t n_splits = p[5], n_leaf_values = p[6], n_borders = p[7];
    if (n_rows < 1 || n_rows > kMaxRows) throw Refusal(name + ": n_rows must be in [1, 2^30]");
    if (n_cols < 1 || n_cols > kMaxRows) throw Refusal(name + ": n_cols must be in [1, 2^30]");
    if (n_trees < 0 || n_trees > kInt32Max - 1) throw Refusal(name + ": n_trees must be in [0, 2^31 - 2]");
    if (dim < 1 || dim > 65536) throw Refusal(name + ": dim must be in [1, 65536]");
    if (n_splits < 0 || n_leaf_values < 0 || n_borders < 0) throw Refusal(name + ": counts must be non-negative");
    if (n_splits > kInt32Max || n_leaf_values > kInt32Max || n_borders > kInt32Max) {
      throw Refusal(name + ": counts must fit int32");
    }
    const double bias = deruzo::bindings::float_arg(args[2]);
    // The model's arrays at the counts the plan checks them against; the rows are copied and
    // the plan built before any row is walked, and the scores are stored once every row has
    // been walked.
    Buffers call(kArgs, name.c_str());
    // The addresses in slot order, each refused when 0 by its element type (the rows, slot
    // 13, where they are copied).
    SlotTables a;
    deruzo::bindings::Declared<float> out_at;
    for (int i = 0; i < 15; ++i) {
      const bool f32 = i == 1 || i == 12 || i == 13;
      if (i == 14) {
        out_at = call.declare<float>(As::write, {addrs, i}, kAnyAddress);
        a.given[i] = out_at.given();
      } else if (f32) {
        a.f32s[i] = call.declare<const float>(As::read, {addrs, i}, kAnyAddress);
        a.given[i] = a.f32s[i].given();
      } else {
        a.ints[i] = call.declare<const std::int32_t>(As::read, {addrs, i}, kAnyAddress);
        a.given[i] = a.ints[i].given();
      }
      if (!a.given[i] && i != 13) throw Refusal(f32 || i == 14 ? kNullF32 : kNullI32);
    }
    const std::int32_t* border_offsets = call.resolve(a.ints[0], n_cols + 1);
    if (border_offsets[0] != 0 || border_offsets[n_cols] != n_borders) {
      throw Refusal(name + ": border_offsets must start at 0 and end at n_borders");
    }
    const std::int64_t n_subtrees = non_symmetric ? n_splits : 0;  // only in non-symmetric trees
    const core::GbdtModel model{border_offsets,
                                call.resolve(a.f32s[1], n_borders),
                                call.resolve(a.ints[2], n_cols),  // folds, one-hot, nan modes
                                call.resolve(a.ints[3], n_cols),
                                call.resolve(a.ints[4], n_cols),
                                call.resolve(a.ints[5], n_trees + 1),
                                call.resolve(a.ints[6], n_splits),  // split features, bins and kinds
                                call.resolve(a.ints[7], n_splits),
                                call.resolve(a.ints[8], n_splits),
                                call.resolve(a.ints[9], n_subtrees),
                                call.resolve(a.ints[10], n_subtrees),
                                call.resolve(a.ints[11], n_trees + 1),
                                call.resolve(a.f32s[12], n_leaf_values),
                                n_trees,
                                dim,
                                non_symmetric,
                                n_splits,
                                n_leaf_values};
    const float* rows = call.resolve(a.f32s[13], n_cols * n_rows);
    float* out = call.resolve(out_at, dim * n_rows);
    {
      Unlocked nogil;
      const PlacedScope scope(call.reads_first().placement());
      const std::vector<float> x = copied(rows, n_cols * n_rows, kNullF32);
      std::vector<float> result(static_cast<std::size_t>(dim * n_rows), 0.0f);
      core::gbdt_host_predict(x, n_rows, n_cols, model, bias, result, 0, row_major);
      std::copy(result.begin(), result.end(), out);
    }
    return py_int(n_rows);
  });
}

// (x float64, out float64, n) -> n; the interpreter lock is held throughout.
PyObject* forest_host_gbdt_sigmoid_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    return sigmoid(args, nargs, "forest_host_gbdt_sigmoid", 1, [](double* o, std::int64_t i, double p) { o[i] = p; });
  });
}

// (x float64, out float64 x 2n, n) -> n: out[2i] = 1 - p, out[2i + 1] = p.
PyObject* forest_host_gbdt_sigmoid_pair_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    return sigmoid(args, nargs, "forest_host_gbdt_sigmoid_pair", 2, [](double* o, std::int64_t i, double p) {
      o[2 * i] = 1.0 - p;
      o[2 * i + 1] = p;
    });
  });
}

// (addrs[10], params[11]) -> n_cols.
PyObject* forest_host_gbdt_expand_ctr_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const std::string name = "forest_host_gbdt_expand_ctr";
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    const std::string lengths = name + ": expected 10 addresses and 11 params";
    deruzo::bindings::require_count(addrs, {10, lengths, false});
    deruzo::bindings::require_count(params, {11, lengths, false});
    std::int64_t p[11];
    for (int i = 0; i < 11; ++i) p[i] = _index_item(params, i);
    const std::int64_t n_rows = p[0], n_raw = p[1], n_cols = p[2];
    if (n_rows < 1 || n_rows > kMaxRows) throw Refusal(name + ": n_rows must be in [1, 2^30]");
    if (n_raw < 1 || n_cols < n_raw || n_cols > 65536) {
      throw Refusal(name + ": n_raw must be positive and n_cols in [n_raw, 65536]");
    }
    if (n_rows > kInt32Max / n_cols) throw Refusal(name + ": n_rows * n_cols must fit int32");
    for (int i = 3; i < 11; ++i) {
      const std::int64_t v = _index_item(params, i);
      if (v < 0 || v > kInt32Max) throw Refusal(name + ": counts must be non-negative and fit int32");
    }
    // The tables' addresses in slot order; 0 is refused where a table is copied, the output's
    // once every address is read.
    // Every table is copied before the expansion, whose columns are stored at the end.
    Buffers call(kArgs, name.c_str());
    SlotTables a;
    for (int i = 0; i < 9; ++i) {
      if (i == 0 || i == 2 || i == 4 || i == 7)
        a.f32s[i] = call.declare<const float>(As::read, {addrs, i}, kAnyAddress);
      else
        a.ints[i] = call.declare<const std::int32_t>(As::read, {addrs, i}, kAnyAddress);
    }
    const auto out_at = call.declare<float>(As::write, {addrs, 9}, kAnyAddress);
    if (!out_at.given()) throw Refusal(kNullF32);
    const float* raw_in = call.resolve(a.f32s[0], n_raw * n_rows);
    const std::int32_t* ctr_ints_in = call.resolve(a.ints[1], p[4]);
    const float* ctr_floats_in = call.resolve(a.f32s[2], p[5]);
    const std::int32_t* tensor_ints_in = call.resolve(a.ints[3], p[7]);
    const float* tensor_priors_in = call.resolve(a.f32s[4], p[8]);
    const std::int32_t* counts_in = call.resolve(a.ints[5], p[9]);
    const std::int32_t* border_offsets_in = call.resolve(a.ints[6], n_cols + 1);
    const float* borders_in = call.resolve(a.f32s[7], p[10]);
    const std::int32_t* one_hot_in = call.resolve(a.ints[8], n_cols);
    float* out = call.resolve(out_at, n_cols * n_rows);
    {
      Unlocked nogil;
      const PlacedScope scope(call.reads_first().placement());
      const auto raw = copied(raw_in, n_raw * n_rows, kNullF32);
      const auto ctr_ints = copied(ctr_ints_in, p[4], kNullI32);
      const auto ctr_floats = copied(ctr_floats_in, p[5], kNullF32);
      const auto tensor_ints = copied(tensor_ints_in, p[7], kNullI32);
      const auto tensor_priors = copied(tensor_priors_in, p[8], kNullF32);
      const auto counts = copied(counts_in, p[9], kNullI32);
      const auto border_offsets = copied(border_offsets_in, n_cols + 1, kNullI32);
      const auto borders = copied(borders_in, p[10], kNullF32);
      const auto one_hot = copied(one_hot_in, n_cols, kNullI32);
      const auto result = core::gbdt_host_expand_ctr(raw, n_rows, n_cols, ctr_ints, ctr_floats, p[3], tensor_ints,
                                                     tensor_priors, p[6], counts, border_offsets, borders, one_hot);
      std::copy(result.begin(), result.end(), out);
    }
    return py_int(n_cols);
  });
}

}  // namespace deruzo_treeinfer
