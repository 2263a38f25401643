#pragma once
// Internal to the mixture-of-experts layer: its SiLU pass written once over a lane type V
// (moe.cpp: eight lanes, moe_wide.cpp: sixteen), a core lane type that also carries exp(t),
// portable_expf per lane. A block of lanes with a gate or up value that is not finite takes
// the scalar silu_gate, so every width gives its bits. Include it after every other header
// (in a wide unit its functions take that unit's target).
#include <cstdint>

#include "sequence/moe.hpp"

namespace deruzo::sequence::moe::detail {

// silu_gate of V::W lanes whose gate and up values are all finite: there the lanes take the
// scalar operations one for one, so the bits are the same (a NaN never arises, so no payload
// depends on operand order).
template <class V>
typename V::T silu_gate_lanes(typename V::T g, typename V::T u) {
  const typename V::T den = V::add(V::set1(1.0f), V::exp(V::neg(g)));
  const typename V::T silu = V::flush(V::div(V::flush(g), den));
  return V::flush(V::mul(silu, V::flush(u)));
}

// Rows [r0, r1) of rows of 2F values (gate units, then up units, row r at gu + r·2F): each
// hidden value replaces its gate value, so the down product reads the hidden rows in place.
template <class V>
void silu_rows(float* gu, std::int64_t F, std::int64_t r0, std::int64_t r1) {
  using T = typename V::T;
  const T inf = V::bits(0x7F800000u);
  constexpr unsigned all = (1u << V::W) - 1u;
  for (std::int64_t r = r0; r < r1; ++r) {
    float* g = gu + r * 2 * F;
    const float* u = g + F;
    std::int64_t f = 0;
    for (; f + V::W <= F; f += V::W) {
      const T gv = V::load(g + f), uv = V::load(u + f);
      // |v| < ∞ holds for the finite lanes alone (it is false for ∞ and NaN).
      if (V::mask_bits(V::mand(V::lt(V::abs(gv), inf), V::lt(V::abs(uv), inf))) == all) {
        V::store(g + f, silu_gate_lanes<V>(gv, uv));
      } else {
        for (std::int64_t q = f; q < f + V::W; ++q) g[q] = silu_gate(g[q], u[q]);
      }
    }
    for (; f < F; ++f) g[f] = silu_gate(g[f], u[f]);
  }
}

}  // namespace deruzo::sequence::moe::detail
