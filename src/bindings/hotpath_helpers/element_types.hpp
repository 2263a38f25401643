#pragma once
// The dtype codes of the typed host utilities and a dispatch over them.
//   0 float32, 1 float64, 2 int32, 3 int64, 4 uint32, 5 uint8, 6 uint16, 7 int8, 8 float16
// Every other value is unknown. Elements are read and written unaligned, by copy.
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "runtime/runtime.hpp"

namespace deruzo::bindings::hotpath_helpers {

// A float16 element: its IEEE binary16 bit pattern.
struct half {
  std::uint16_t bits;
};

template <class T>
inline constexpr bool is_float_elem = std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, half>;

inline bool known_dtype(std::int64_t code) { return code >= 0 && code <= 8; }

// Exact widening of a float16 to float32 (the processor's conversion).
inline float half_to_float(half h) { return _cvtsh_ss(h.bits); }

// The value an element stands for: a float16 widened exactly to float32, any other type as is.
template <class T>
inline auto value_of(T x) {
  if constexpr (std::is_same_v<T, half>) {
    return half_to_float(x);
  } else {
    return x;
  }
}

// Calls f(T{}) with the element type of a known code; an unknown code is a broken invariant.
template <class F>
decltype(auto) with_dtype(std::int64_t code, F&& f) {
  switch (code) {
    case 0: return f(float{});
    case 1: return f(double{});
    case 2: return f(std::int32_t{});
    case 3: return f(std::int64_t{});
    case 4: return f(std::uint32_t{});
    case 5: return f(std::uint8_t{});
    case 6: return f(std::uint16_t{});
    case 7: return f(std::int8_t{});
    case 8: return f(half{});
    default: DERUZO_ABORT("dtype code not checked");
  }
}

// The element bytes of a known code.
inline std::int64_t dtype_bytes(std::int64_t code) {
  return with_dtype(code, [](auto t) { return static_cast<std::int64_t>(sizeof(t)); });
}

template <class T>
inline T load_elem(const void* base, std::int64_t i) {
  T v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(base) + static_cast<std::size_t>(i) * sizeof(T), sizeof(T));
  return v;
}

template <class T>
inline void store_elem(void* base, std::int64_t i, T v) {
  std::memcpy(static_cast<std::uint8_t*>(base) + static_cast<std::size_t>(i) * sizeof(T), &v, sizeof(T));
}

}  // namespace deruzo::bindings::hotpath_helpers
