// deruzo_treeinfer entries of the boosted trees: prediction on quantised features, the two
// sigmoids, and the CTR expansion of categorical columns.
#include <string>

#include "bindings/deruzo_treeinfer/module.hpp"
#include "bindings/hostptr.hpp"
#include "checks/numerics.hpp"
#include "core/gbdt_host_ctr.hpp"
#include "core/gbdt_host_predict.hpp"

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

template <class T>
const T* at(std::int64_t address) {
  return hostptr::caller_ptr<const T>(address);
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
  hostptr::checked_count(n, width, name);
  // Element i of the output (its `width` doubles) from element i of x alone: lanes when one
  // double is written per input.
  Buffers call(kArgs, name);
  const double* in = call.at<const double>(width == 1 ? As::lane_read : As::read, x, n);
  auto* o = call.at<double>(width == 1 ? As::lane_write : As::write, out, width * n);
  const PlacedScope scope(call.placement());
  for (std::int64_t i = 0; i < n; ++i) {
    const double e = deruzo::checks::numerics::portable_exp64(-in[i]);
    store(o, i, 1.0 / (e + 1.0));
  }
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
    std::int64_t a[15];
    for (int i = 0; i < 15; ++i) {
      a[i] = _index_item(addrs, i);
      if (a[i] == 0 && i != 13) throw Refusal(i == 1 || i == 12 || i == 14 ? kNullF32 : kNullI32);
    }
    const auto* border_offsets = at<std::int32_t>(a[0]);
    if (border_offsets[0] != 0 || border_offsets[n_cols] != n_borders) {
      throw Refusal(name + ": border_offsets must start at 0 and end at n_borders");
    }
    // The model's arrays at the counts the plan checks them against; the rows are copied and
    // the plan built before any row is walked, and the scores are stored once every row has
    // been walked.
    Buffers call(kArgs, name.c_str());
    call.at<const std::int32_t>(As::read, a[0], n_cols + 1);
    call.at<const float>(As::read, a[1], n_borders);
    for (int i = 2; i <= 4; ++i) call.at<const std::int32_t>(As::read, a[i], n_cols);  // folds, one-hot, nan modes
    call.at<const std::int32_t>(As::read, a[5], n_trees + 1);
    // split features, bins and kinds; the subtrees only in non-symmetric trees
    for (int i = 6; i <= 8; ++i) call.at<const std::int32_t>(As::read, a[i], n_splits);
    for (int i = 9; i <= 10; ++i) call.at<const std::int32_t>(As::read, a[i], non_symmetric ? n_splits : 0);
    call.at<const std::int32_t>(As::read, a[11], n_trees + 1);
    call.at<const float>(As::read, a[12], n_leaf_values);
    call.at<const float>(As::read, a[13], n_cols * n_rows);
    call.at<float>(As::write, a[14], dim * n_rows);
    const core::GbdtModel model{border_offsets,        at<float>(a[1]),        at<std::int32_t>(a[2]),
                                at<std::int32_t>(a[3]), at<std::int32_t>(a[4]), at<std::int32_t>(a[5]),
                                at<std::int32_t>(a[6]), at<std::int32_t>(a[7]), at<std::int32_t>(a[8]),
                                at<std::int32_t>(a[9]), at<std::int32_t>(a[10]), at<std::int32_t>(a[11]),
                                at<float>(a[12]),       n_trees,                dim,
                                non_symmetric,          n_splits,               n_leaf_values};
    {
      Unlocked nogil;
      const PlacedScope scope(call.reads_first().placement());
      const std::vector<float> x = hostptr::read_f32(a[13], n_cols * n_rows);
      std::vector<float> result(static_cast<std::size_t>(dim * n_rows), 0.0f);
      core::gbdt_host_predict(x, n_rows, n_cols, model, bias, result, 0, row_major);
      hostptr::write_out(a[14], result);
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
    std::int64_t a[10];
    for (int i = 0; i < 10; ++i) a[i] = _index_item(addrs, i);
    if (a[9] == 0) throw Refusal(kNullF32);
    // Every table is copied before the expansion, whose columns are stored at the end.
    Buffers call(kArgs, name.c_str());
    call.at<const float>(As::read, a[0], n_raw * n_rows);
    call.at<const std::int32_t>(As::read, a[1], p[4]);
    call.at<const float>(As::read, a[2], p[5]);
    call.at<const std::int32_t>(As::read, a[3], p[7]);
    call.at<const float>(As::read, a[4], p[8]);
    call.at<const std::int32_t>(As::read, a[5], p[9]);
    call.at<const std::int32_t>(As::read, a[6], n_cols + 1);
    call.at<const float>(As::read, a[7], p[10]);
    call.at<const std::int32_t>(As::read, a[8], n_cols);
    call.at<float>(As::write, a[9], n_cols * n_rows);
    {
      Unlocked nogil;
      const PlacedScope scope(call.reads_first().placement());
      const auto raw = hostptr::read_f32(a[0], n_raw * n_rows);
      const auto ctr_ints = hostptr::read_i32(a[1], p[4]);
      const auto ctr_floats = hostptr::read_f32(a[2], p[5]);
      const auto tensor_ints = hostptr::read_i32(a[3], p[7]);
      const auto tensor_priors = hostptr::read_f32(a[4], p[8]);
      const auto counts = hostptr::read_i32(a[5], p[9]);
      const auto border_offsets = hostptr::read_i32(a[6], n_cols + 1);
      const auto borders = hostptr::read_f32(a[7], p[10]);
      const auto one_hot = hostptr::read_i32(a[8], n_cols);
      const auto result = core::gbdt_host_expand_ctr(raw, n_rows, n_cols, ctr_ints, ctr_floats, p[3], tensor_ints,
                                                     tensor_priors, p[6], counts, border_offsets, borders, one_hot);
      hostptr::write_out(a[9], result);
    }
    return py_int(n_cols);
  });
}

}  // namespace deruzo_treeinfer
