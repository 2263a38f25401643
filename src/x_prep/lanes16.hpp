#pragma once
// Helpers of x_prep's sixteen-lane kernel units, for inclusion inside their AVX-512 target
// region only: there they take the region's target, so the lambdas they call inline and
// per-register arrays indexed by q stay in registers across a row loop.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/lane_masks.hpp"

namespace deruzo::x_prep::lanes16 {

// f(0), f(1), ..., f(V - 1) with constant arguments.
template <std::int64_t V, class F>
[[gnu::always_inline]] inline void each(F&& f) {
  [&]<std::size_t... Q>(std::index_sequence<Q...>) { (f(static_cast<std::int64_t>(Q)), ...); }(std::make_index_sequence<V>{});
}

// The live lanes of each of V registers for a pass of w columns.
template <std::int64_t V>
[[gnu::always_inline]] inline void masks(std::int64_t w, __mmask16 (&mask)[V]) {
  each<V>([&](std::int64_t q) {
    const std::int64_t live = w - 16 * q;
    mask[q] = core::first_lanes16(static_cast<int>(live < 0 ? 0 : live > 16 ? 16 : live));
  });
}

// f(std::integral_constant<int64_t, V>{}) with V = ceil(w / 16) registers, 1 <= w <= 64.
template <class F>
[[gnu::always_inline]] inline void by_registers(std::int64_t w, F&& f) {
  if (w <= 16)
    f(std::integral_constant<std::int64_t, 1>{});
  else if (w <= 32)
    f(std::integral_constant<std::int64_t, 2>{});
  else if (w <= 48)
    f(std::integral_constant<std::int64_t, 3>{});
  else
    f(std::integral_constant<std::int64_t, 4>{});
}

}  // namespace deruzo::x_prep::lanes16
