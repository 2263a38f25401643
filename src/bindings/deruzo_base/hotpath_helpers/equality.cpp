/*
 * Compares two buffers into a byte mask, or reduces one buffer to a tagged result. Both entry
 * functions turn a run-time dtype code into a template instantiation through with_dtype, and the
 * typed workers read elements with load_elem; code 9 bypasses that dispatch because its two sides
 * differ in type. A reduction the element type does not support leaves the switch and aborts, so
 * the code pair has to be checked beforehand.
 */
#include "bindings/deruzo_base/hotpath_helpers/equality.hpp"

#include <cmath>

#include "bindings/hotpath_helpers/element_types.hpp"

namespace deruzo::bindings::hotpath_helpers {
namespace {

template <class T>
void equal_typed(const void* a, const void* b, std::int64_t n, std::uint8_t* out) {
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint8_t m[8];
    for (int k = 0; k < 8; ++k) m[k] = value_of(load_elem<T>(a, i + k)) == value_of(load_elem<T>(b, i + k)) ? 1 : 0;
    std::memcpy(out + i, m, sizeof m);
  }
  for (; i < n; ++i) out[i] = value_of(load_elem<T>(a, i)) == value_of(load_elem<T>(b, i)) ? 1 : 0;
}

inline std::uint8_t equal_i64_f64(std::int64_t a, double b) {
  // Written so that NaN fails too. The test must precede the cast, which is undefined for a double
  // outside int64; the upper bound is strict because 2^63 itself does not fit.
  if (!(b >= -0x1p63 && b < 0x1p63)) return 0;
  const auto t = static_cast<std::int64_t>(b);
  // The final comparison is between integers: a = 2^53 + 1 against b = 2^53 gives 0, whereas
  // widening a to double would round it to 2^53 and report a match.
  return static_cast<double>(t) == b && t == a ? 1 : 0;
}

void _equal_i64_f64(const void* a, const void* b, std::int64_t n, std::uint8_t* out) {
  for (std::int64_t i = 0; i < n; ++i) out[i] = equal_i64_f64(load_elem<std::int64_t>(a, i), load_elem<double>(b, i));
}

template <class T>
ReduceResult reduce_typed(const void* data, std::int64_t n, std::int64_t reduction) {
  constexpr bool is_float = is_float_elem<T>;
  ReduceResult r{};
  auto as_result = [&](auto v) {
    if constexpr (is_float) {
      r.kind = ReduceResult::Kind::Float;
      r.f = static_cast<double>(v);
    } else {
      r.kind = ReduceResult::Kind::Int;
      r.i = static_cast<std::int64_t>(v);
    }
    return r;
  };
  switch (reduction) {
    case 0:
    case 1:
    case 3: {
      auto cur = value_of(load_elem<T>(data, 0));
      std::int64_t idx = 0;
      for (std::int64_t i = 1; i < n; ++i) {
        const auto x = value_of(load_elem<T>(data, i));
        // Strict comparisons keep the first of equal elements, so reduction 3 on {2, 7, 7} gives
        // index 1. A NaN at element 0 is never replaced and later NaNs are passed over, since
        // comparing with NaN is false.
        if (reduction == 0 ? x < cur : x > cur) {
          cur = x;
          idx = i;
        }
      }
      if (reduction == 3) {
        r.kind = ReduceResult::Kind::Int;
        r.i = idx;
        return r;
      }
      return as_result(cur);
    }
    case 2: {
      if constexpr (is_float) {
        double s = 0.0;
        for (std::int64_t i = 0; i < n; ++i) s = s + static_cast<double>(value_of(load_elem<T>(data, i)));
        r.kind = ReduceResult::Kind::Float;
        r.f = s;
        return r;
      }
      break;
    }
    case 4: {
      r.kind = ReduceResult::Kind::Int;
      r.i = 1;
      if constexpr (is_float) {
        for (std::int64_t i = 0; i < n; ++i) {
          const double v = static_cast<double>(value_of(load_elem<T>(data, i)));
          if (!std::isfinite(v)) {
            r.i = 0;
            break;
          }
          // Doubles this large have no fraction bits, and skipping them keeps the cast below
          // within int64.
          if (std::fabs(v) >= 0x1p53) continue;
          if (static_cast<double>(static_cast<std::int64_t>(v)) != v) {
            r.i = 0;
            break;
          }
        }
      }
      return r;
    }
    case 5: {
      if constexpr (!is_float) {
        std::int64_t hi = 0;
        std::uint64_t lo = 0;
        for (std::int64_t i = 0; i < n; ++i) {
          const auto v = static_cast<std::int64_t>(load_elem<T>(data, i));
          const auto low = static_cast<std::uint64_t>(v);
          // For -1 then 1: lo becomes 2^64 - 1 with hi = -1, then lo wraps to 0 and the carry
          // brings hi back to 0.
          const std::uint64_t next = lo + low;
          // Wrapping adds: the carry and the high word of a negative value cancel exactly.
          hi = static_cast<std::int64_t>(static_cast<std::uint64_t>(hi) + (v < 0 ? ~std::uint64_t{0} : 0) +
                                         (next < lo ? 1 : 0));
          lo = next;
        }
        r.kind = ReduceResult::Kind::Triple;
        r.hi = hi;
        r.lo = lo;
        return r;
      }
      break;
    }
    default:
      break;
  }
  DERUZO_ABORT("reduce_stat: reduction and dtype not checked");
}

}  // namespace

void _equal(std::int64_t code, const void* a, const void* b, std::int64_t n, std::uint8_t* out) {
  if (code == 9) {
    _equal_i64_f64(a, b, n, out);
    return;
  }
  with_dtype(code, [&](auto t) { equal_typed<decltype(t)>(a, b, n, out); });
}

ReduceResult _reduce(std::int64_t code, const void* data, std::int64_t n, std::int64_t reduction) {
  return with_dtype(code, [&](auto t) { return reduce_typed<decltype(t)>(data, n, reduction); });
}

}  // namespace deruzo::bindings::hotpath_helpers
