// deruzo_treetools entries of the class, code and probability utilities.
#include <cmath>

#include "bindings/deruzo_treetools/module.hpp"
#include "bindings/hostptr.hpp"
#include "checks/numerics.hpp"
#include "xtrees/glue_device.hpp"
#include "xtrees/ops.hpp"

namespace deruzo::xtrees::api {
namespace {

using bindings::check_arity;
using bindings::guarded;
using checks::numerics::portable_log64;

// Arity, params length and params[0] as a count.
std::int64_t head(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t arity, Py_ssize_t n_params,
                  const std::string& name) {
  check_arity(nargs, arity);
  _need(args[arity - 1], n_params, name);
  return _count(bindings::int_truncating_item(args[arity - 1], 0), name);
}

template <class T>
PyObject* argmax_rows(PyObject* const* args, Py_ssize_t nargs, const std::string& name, const char* null_message) {
  const std::int64_t n_rows = head(args, nargs, 3, 2, name);
  if (n_rows == 0) return py_int(0);
  const std::int64_t scores_at = kArgs.address(args[0], int_address(null_message));
  const std::int64_t n_cols = bindings::int_truncating_item(args[2], 1);
  Buffers call(kArgs, name.c_str());
  auto* out = call.write<std::int32_t>(args[1], kBuffers.i32, n_rows);
  // Below two columns every row's answer is column 0 and no score is read.
  const T* scores = call.at<const T>(As::read, scores_at, n_cols >= 2 ? _product(n_rows, n_cols, name) : 0);
  const PlacedScope scope(call.placement());
  for (std::int64_t r = 0; r < n_rows; ++r) {
    std::int32_t best = 0;
    if (n_cols >= 2) {
      const T* row = scores + r * n_cols;
      T m = row[0];
      for (std::int64_t i = 1; i < n_cols; ++i) {
        if (row[i] > m) {
          best = static_cast<std::int32_t>(i);
          m = row[i];
        }
      }
    }
    out[r] = best;
  }
  return py_int(n_rows);
}

template <class Kernel>
PyObject* rows_in_place(PyObject* const* args, Py_ssize_t nargs, const std::string& name, Kernel kernel) {
  const std::int64_t n_rows = head(args, nargs, 2, 2, name);
  if (n_rows == 0) return py_int(0);
  const std::int64_t buf_at = kArgs.address(args[0], kBuffers.f64);
  const std::int64_t n_cols = bindings::int_truncating_item(args[1], 1);
  if (n_cols > 0) _product(n_rows, n_cols, name);
  Buffers call(kArgs, name.c_str());
  auto* buf = call.at<double>(buf_at, ops::rows_in_place_footprint(n_rows, n_cols).buf);
  const PlacedScope scope(call.placement());
  kernel(buf, n_rows, n_cols);
  return py_int(n_rows);
}

}  // namespace

PyObject* class_counts_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const std::string name = "x_trees_class_counts";
    const std::int64_t n = head(args, nargs, 3, 2, name);
    const std::int64_t k = bindings::int_truncating_item(args[2], 1);
    if (k < 1) throw Refusal(name + ": needs k >= 1");
    _count(k, name);
    Buffers call(kArgs, name.c_str());
    const auto* codes = call.read<const float>(args[0], kBuffers.f32, n);
    auto* counts = call.write<std::int32_t>(args[1], kBuffers.i32, k);
    const PlacedScope scope(call.placement());
    ops::class_counts(codes, n, k, counts);
    return py_int(k);
  });
}

PyObject* code_counts_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const std::string name = "x_trees_code_counts";
    const std::int64_t n = head(args, nargs, 3, 2, name);
    const std::int64_t k = bindings::int_truncating_item(args[2], 1);
    if (k < 1) throw Refusal(name + ": needs k >= 1");
    _count(k, name);
    Buffers call(kArgs, name.c_str());
    const auto* codes = call.read<const std::int32_t>(args[0], kBuffers.i32, n);
    auto* counts = call.write<std::int32_t>(args[1], kBuffers.i32, k);
    const PlacedScope scope(call.placement());
    glue_device::code_counts_host(codes, n, k, counts);
    return py_int(k);
  });
}

PyObject* class_priors_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const std::string name = "x_trees_class_priors";
    const std::int64_t n = head(args, nargs, 3, 2, name);
    const std::int64_t k = bindings::int_truncating_item(args[2], 1);
    if (n < 1 || k < 1) throw Refusal(name + ": needs n >= 1 and k >= 1");
    _count(k, name);
    Buffers call(kArgs, name.c_str());
    const auto* counts = call.lane_read<const std::int32_t>(args[0], kBuffers.i32, k);
    auto* out = call.lane_write<double>(args[1], kBuffers.f64, k);
    const PlacedScope scope(call.placement());
    for (std::int64_t c = 0; c < k; ++c) {
      double p = static_cast<double>(counts[c]) / static_cast<double>(n);
      if (!(p > 1e-15)) p = 1e-15;
      out[c] = portable_log64(p);
    }
    return py_int(k);
  });
}

PyObject* class_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const std::string name = "x_trees_class_rows";
    const std::int64_t n = head(args, nargs, 4, 2, name);
    const std::int64_t k = bindings::int_truncating_item(args[3], 1);
    if (k < 1) throw Refusal(name + ": needs k >= 1");
    _count(k, name);
    if (n == 0) return py_int(0);
    const glue_device::ClassRowsHostFootprint f = glue_device::class_rows_host_footprint(n, k);
    Buffers call(kArgs, name.c_str());
    const auto* codes = call.read<std::int32_t>(args[0], kBuffers.i32, f.codes);
    const auto* table = call.read<std::uint32_t>(args[1], kBuffers.f32, f.table);
    auto* out = call.write<std::uint32_t>(args[2], kBuffers.f32, f.out);
    const PlacedScope scope(call.placement());
    const core::HeldInput<std::int32_t> held(codes, n, scope.shared(), [&](const std::int32_t* c) {
      glue_device::check_class_codes(c, n, k);
    });
    glue_device::class_rows_host(held.get(), n, k, table, out);
    return py_int(n);
  });
}

PyObject* indicator_codes_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const std::string name = "x_trees_indicator_codes";
    const std::int64_t n = head(args, nargs, 4, 2, name);
    const auto out_f64_addr = bindings::int_truncating(args[2]);
    if (n == 0) return py_int(0);
    Buffers call(kArgs, name.c_str());
    // Both outputs' element j from code j alone: element lanes.
    const auto* codes = call.lane_read<const std::int32_t>(args[0], kBuffers.i32, n);
    const std::int64_t code = bindings::int_truncating_item(args[3], 1);
    auto* out = call.lane_write<std::int32_t>(args[1], kBuffers.i32, n);
    auto* out_f64 = call.at<double>(As::lane_write, out_f64_addr, n);
    const PlacedScope scope(call.placement());
    for (std::int64_t j = 0; j < n; ++j) {
      const bool hit = std::int64_t{codes[j]} == code;
      out[j] = hit ? 1 : 0;
      if (out_f64_addr != 0) out_f64[j] = hit ? 1.0 : 0.0;
    }
    return py_int(n);
  });
}

PyObject* positive_codes_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const std::int64_t n = head(args, nargs, 3, 1, "x_trees_positive_codes");
    if (n == 0) return py_int(0);
    Buffers call(kArgs, "x_trees_positive_codes");
    const auto* x = call.lane_read<const double>(args[0], kBuffers.f64, n);
    auto* out = call.lane_write<std::int32_t>(args[1], kBuffers.i32, n);
    const PlacedScope scope(call.placement());
    for (std::int64_t j = 0; j < n; ++j) out[j] = x[j] > 0 ? 1 : 0;
    return py_int(n);
  });
}

PyObject* count_equal_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const std::int64_t n = head(args, nargs, 3, 1, "x_trees_count_equal");
    if (n == 0) return py_int(0);
    Buffers call(kArgs, "x_trees_count_equal");
    const auto* a = call.read<const std::int32_t>(args[0], kBuffers.i32, n);
    const auto* b = call.read<const std::int32_t>(args[1], kBuffers.i32, n);
    const PlacedScope scope(call.placement());
    std::int64_t same = 0;
    for (std::int64_t j = 0; j < n; ++j) same += a[j] == b[j] ? 1 : 0;
    return py_int(same);
  });
}

PyObject* complement_pairs_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const std::string name = "x_trees_complement_pairs";
    const std::int64_t n = head(args, nargs, 2, 1, name);
    if (n == 0) return py_int(0);
    const std::int64_t pairs = _product(n, 2, name);
    Buffers call(kArgs, name.c_str());
    auto* buf = call.update<double>(args[0], kBuffers.f64, pairs);
    const PlacedScope scope(call.placement());
    for (std::int64_t i = 0; i < n; ++i) buf[2 * i] = 1.0 - buf[2 * i + 1];
    return py_int(n);
  });
}

PyObject* binary_proba_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const std::string name = "x_trees_binary_proba";
    const std::int64_t n = head(args, nargs, 3, 1, name);
    if (n == 0) return py_int(0);
    const std::int64_t pairs = _product(n, 2, name);
    Buffers call(kArgs, name.c_str());
    const auto* p = call.read<const float>(args[0], kBuffers.f32, n);
    auto* out = call.write<double>(args[1], kBuffers.f64, pairs);
    const PlacedScope scope(call.placement());
    for (std::int64_t i = 0; i < n; ++i) {
      const auto x = static_cast<double>(p[i]);
      out[2 * i + 1] = x;
      out[2 * i] = 1.0 - x;
    }
    return py_int(n);
  });
}

PyObject* fill_class_major_f64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const std::string name = "x_trees_fill_class_major_f64";
    const std::int64_t n = head(args, nargs, 3, 2, name);
    const std::int64_t k = _count(bindings::int_truncating_item(args[2], 1), name);
    const std::int64_t total = _product(n, k, name);
    if (total < 1) return py_int(total);
    Buffers call(kArgs, name.c_str());
    const auto* src = call.read<const double>(args[0], kBuffers.f64, k);
    auto* dst = call.write<double>(args[1], kBuffers.f64, total);
    const PlacedScope scope(call.placement());
    for (std::int64_t c = 0; c < k; ++c) {
      for (std::int64_t r = 0; r < n; ++r) dst[c * n + r] = src[c];
    }
    return py_int(total);
  });
}

PyObject* check_weights_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const std::int64_t n = head(args, nargs, 2, 1, "x_trees_check_weights_f32");
    if (n == 0) return py_int(2);
    Buffers call(kArgs, "x_trees_check_weights_f32");
    const auto* w = call.read<const float>(args[0], kBuffers.f32, n);
    const PlacedScope scope(call.placement());
    bool positive = false;
    for (std::int64_t i = 0; i < n; ++i) {
      if (!(w[i] >= 0.0f && w[i] <= 3.4028234663852886e38f)) return py_int(1);
      positive = positive || w[i] > 0.0f;
    }
    return py_int(positive ? 0 : 2);
  });
}

PyObject* logit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const std::int64_t n = head(args, nargs, 2, 1, "x_trees_logit");
    if (n == 0) return py_int(0);
    Buffers call(kArgs, "x_trees_logit");
    auto* buf = call.update<double>(args[0], kBuffers.f64, n);
    const PlacedScope scope(call.placement());
    for (std::int64_t i = 0; i < n; ++i) {
      const double x = buf[i];
      const double d = 1.0 - x;
      buf[i] = portable_log64(x / d);
    }
    return py_int(n);
  });
}

PyObject* softmax_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() { return rows_in_place(args, nargs, "x_trees_softmax_rows", ops::softmax_rows); });
}

PyObject* normalize_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() { return rows_in_place(args, nargs, "x_trees_normalize_rows", ops::normalize_rows); });
}

PyObject* argmax_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() { return argmax_rows<double>(args, nargs, "x_trees_argmax_rows", kNullF64); });
}

PyObject* argmax_rows_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() { return argmax_rows<float>(args, nargs, "x_trees_argmax_rows_f32", kNullF32); });
}

}  // namespace deruzo::xtrees::api
