// ROC, precision-recall and DET arrays from a program's arena, and the trapezoid area of two
// float64 arrays. Offsets and output room are the caller's; the counts are checked only so
// far that no element index can overflow, and null addresses are refused.
#include "bindings/deruzo_scoringplus/curves.hpp"

#include <cstdint>
#include <initializer_list>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/hotpath_helpers/checked_hold.hpp"
#include "core/placement.hpp"
#include "x_metrics/epilogue.hpp"

namespace hostptr = deruzo::bindings::hostptr;
namespace epi = deruzo::x_metrics::epilogue;
using deruzo::bindings::int_truncating;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;

namespace deruzo_scoringplus {
namespace {

constexpr const char* kPrefix = "x_metrics epilogue";
// The module's addresses are plain ints, read by int() as pointers with 0 passed on (the
// counts decide whether a null one is refused); this reader also words the listing's texts.
constexpr deruzo::bindings::Readers kReaders{kPrefix};
constexpr deruzo::bindings::AddressRule kAddress{{}, deruzo::bindings::IntRule::truncating,
                                                 deruzo::bindings::Nulls::allowed};

enum class Curve { roc, pr, det };

// Refuses a buffer not given with the shared text of its type.
void need(bool given, const char* type) {
  if (!given) hostptr::require_address(0, type);
}

// n + 1 float64 outputs must be addressable; addresses are needed only when n >= 1 (n < 1 is
// the kernels' first refusal). The flags say which of the float32 and float64 buffers are given.
void check_points(std::int64_t n, std::int64_t room, std::initializer_list<bool> f32,
                  std::initializer_list<bool> f64) {
  if (n < 1) return;
  hostptr::checked_count(n, 1, kPrefix, 8);
  hostptr::checked_count(n + room, 1, kPrefix, 8);
  for (const bool a : f32) need(a, "float32");
  for (const bool a : f64) need(a, "float64");
}

template <Curve C>
PyObject* curve_binding(PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 5);
    Buffers call(kReaders, kPrefix);
    const auto arena_at = call.declare<const float>(As::read, args[0], kAddress);
    constexpr Py_ssize_t n_params = C == Curve::roc ? 4 : 3;
    std::int64_t p[4] = {0, 0, 0, 0};
    for (Py_ssize_t i = 0; i < n_params; ++i) p[i] = int_truncating_item(args[1], i);
    const std::int64_t n = int_truncating(args[2]);
    const bool drop = int_truncating(args[3]) != 0;
    const auto out0 = call.declare<double>(As::write, {args[4], 0}, kAddress);
    const auto out1 = call.declare<double>(As::write, {args[4], 1}, kAddress);
    const auto out2 = call.declare<double>(As::write, {args[4], 2}, kAddress);
    check_points(n, 1, {arena_at.given()}, {out0.given(), out1.given(), out2.given()});
    // n counts or thresholds at each offset (and the ROC's keep words), read while up to
    // n + 1 points of each output are stored.
    deruzo::bindings::Window window{0, 0};
    if (n >= 1) {
      std::int64_t lo = 0, hi = 0;
      bool any = false;
      const bool keep_words = C == Curve::roc && p[3] >= 0 && n > 2 && drop;
      for (int i = 0; i < (keep_words ? 4 : 3); ++i) {
        std::int64_t end = 0;
        if (__builtin_add_overflow(p[i], n, &end)) continue;  // no arena reaches that far
        lo = any && lo < p[i] ? lo : p[i];
        hi = any && hi > end ? hi : end;
        any = true;
      }
      if (any) window = {lo, hi - lo};
    }
    const float* arena = call.resolve(arena_at, window);
    const std::int64_t points = n >= 1 ? n + 1 : 0;
    double* const out[3] = {call.resolve(out0, points), call.resolve(out1, points), call.resolve(out2, points)};
    const deruzo::core::PlacedScope scope(call.placement());
    std::int64_t written;
    if constexpr (C == Curve::roc) {
      written = epi::roc_arrays(arena, p[0], p[1], p[2], p[3], n, drop, out[0], out[1], out[2]);
    } else if constexpr (C == Curve::pr) {
      written = epi::pr_arrays(arena, p[0], p[1], p[2], n, drop, out[0], out[1], out[2]);
    } else {
      written = epi::det_arrays(arena, p[0], p[1], p[2], n, drop, out[0], out[1], out[2]);
    }
    return PyLong_FromLongLong(written);
  });
}

}  // namespace

PyObject* x_metrics_curve_roc_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return curve_binding<Curve::roc>(args, nargs);
}
PyObject* x_metrics_curve_pr_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return curve_binding<Curve::pr>(args, nargs);
}
PyObject* x_metrics_curve_det_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return curve_binding<Curve::det>(args, nargs);
}

PyObject* x_metrics_auc_xy_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 3);
    Buffers call(kReaders, kPrefix);
    const auto x_at = call.declare<const double>(As::read, args[0], kAddress);
    const auto y_at = call.declare<const double>(As::read, args[1], kAddress);
    const std::int64_t n = int_truncating(args[2]);
    if (n >= 2) check_points(n, 0, {}, {x_at.given(), y_at.given()});
    const double* x = call.resolve(x_at, n >= 2 ? n : 0);
    const double* y = call.resolve(y_at, n >= 2 ? n : 0);
    return PyFloat_FromDouble(epi::auc_xy(x, y, n));
  });
}

}  // namespace deruzo_scoringplus
