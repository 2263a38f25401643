#pragma once
// Argument readers of the host array and data utilities of deruzo_base. These entries
// convert every integer (addresses and codes included) the way int() does, then to int64,
// and refuse a required zero address, by default with one fixed message.
#include <cstdint>
#include <string>
#include <string_view>

#include "bindings/args.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"

namespace deruzo::bindings::utility {

inline constexpr const char* kNullAddress = "deruzo: null buffer address";

// int(args[i]) as int64.
inline std::int64_t int_at(PyObject* const* args, int i) { return int_truncating(args[i]); }
// float(args[i]), strings parsed as float() does.
inline double float_at(PyObject* const* args, int i) { return float_ctor_arg(args[i]); }

// The utilities' addresses: int(args[i]), then 0 refused with `null_message`, through the
// shared reader: kArgs.address(args[i], int_address()).
inline constexpr Readers kArgs{"deruzo"};
constexpr AddressRule int_address(std::string_view null_message = kNullAddress) {
  return {null_message, IntRule::truncating};
}

// Element count a * b of a buffer whose elements take `elem_bytes` bytes. Refused with
// "<fn>: size product overflows int64" when a * b or its byte count does not fit int64,
// so no index or byte offset formed from it can wrap. a and b must be non-negative.
inline std::int64_t extent(const char* fn, std::int64_t a, std::int64_t b, std::int64_t elem_bytes) {
  const std::int64_t count = hostptr::checked_count(a, b, fn);
  hostptr::checked_count(count, elem_bytes, fn);
  return count;
}

// Elements spanned by n >= 1 values `stride` >= 1 apart: (n - 1) * stride + 1, checked as
// `extent` does.
inline std::int64_t strided_extent(const char* fn, std::int64_t n, std::int64_t stride, std::int64_t elem_bytes) {
  const std::int64_t span = extent(fn, n - 1, stride, elem_bytes);
  if (span == INT64_MAX) throw Refusal(std::string(fn) + ": size product overflows int64");
  return extent(fn, span + 1, 1, elem_bytes);
}

// A new Python int.
inline PyObject* py_int(std::int64_t v) {
  PyObject* r = PyLong_FromLongLong(v);
  if (!r) throw PyFailure{};
  return r;
}

// A new Python float.
inline PyObject* py_float(double v) {
  PyObject* r = PyFloat_FromDouble(v);
  if (!r) throw PyFailure{};
  return r;
}

}  // namespace deruzo::bindings::utility
