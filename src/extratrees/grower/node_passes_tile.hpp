#pragma once
// Internal: the range and count passes over a lane type, instantiated with eight lanes
// (node_passes.cpp) and sixteen (node_passes_wide.cpp). The passes are exact (comparisons,
// minima, maxima and integer counts), so both widths give the same values. Beyond
// core::Lanes8/16 (whose min(v, m) and max(v, m) are v where v < m, resp. v > m, else m)
// the lane type carries the int32 vectors I with loadi/storei/set1i, count_where(n, le)
// (n + 1 where le) and add_where(s, le, y) (s + y where le).
#include <immintrin.h>

#include <cstdint>

#include "extratrees/grower/node_passes.hpp"

namespace deruzo::extratrees::grower::node_passes::detail {

// The cache lines of a row of NV vectors, fetched ahead.
template <class V, int NV>
void fetch_row(const float* row) {
  for (int l = 0; l < NV * V::W / 16; ++l) _mm_prefetch(reinterpret_cast<const char*>(row + 16 * l), _MM_HINT_T0);
}

// CheckNan false: the caller knows that no row holds a NaN, so the pass does not look.
template <class V, int NV, bool CheckNan>
void range_rows(const float* x_rm, std::int64_t width, const std::int32_t* ids, std::int64_t p0, std::int64_t p1,
                std::int64_t p_fetch, Ranges& r) {
  constexpr int W = V::W;
  typename V::T mn[NV], mx[NV];
  typename V::Mask bad[NV];
  for (int j = 0; j < NV; ++j) {
    mn[j] = V::load(r.mn + W * j);
    mx[j] = V::load(r.mx + W * j);
    bad[j] = V::none();
  }
  for (std::int64_t p = p0; p < p1; ++p) {
    if (p + kPrefetchRows < p_fetch) fetch_row<V, NV>(x_rm + static_cast<std::int64_t>(ids[p + kPrefetchRows]) * width);
    const float* row = x_rm + static_cast<std::int64_t>(ids[p]) * width;
    for (int j = 0; j < NV; ++j) {
      const auto v = V::load(row + W * j);
      mn[j] = V::min(v, mn[j]);
      mx[j] = V::max(v, mx[j]);
      if constexpr (CheckNan) bad[j] = V::mor(bad[j], V::unord(v));
    }
  }
  for (int j = 0; j < NV; ++j) {
    V::store(r.mn + W * j, mn[j]);
    V::store(r.mx + W * j, mx[j]);
    r.nan |= std::uint64_t{V::mask_bits(bad[j])} << (W * j);
  }
}

template <class V, int NV>
void count_rows(const float* x_rm, std::int64_t width, const std::int32_t* ids, const std::int32_t* lab,
                std::int64_t p0, std::int64_t p1, std::int64_t p_fetch, const float* thr, std::int64_t n_classes,
                std::int32_t* n_left, std::int32_t* acc, std::uint64_t* masks, std::int64_t mask_base) {
  constexpr int W = V::W;
  typename V::T t[NV];
  typename V::I nl[NV], sum[NV];
  for (int j = 0; j < NV; ++j) {
    t[j] = V::load(thr + W * j);
    nl[j] = V::loadi(n_left + W * j);
    sum[j] = V::loadi(acc + W * j);
  }
  const auto classes = static_cast<std::uint32_t>(n_classes);
  for (std::int64_t p = p0; p < p1; ++p) {
    if (p + kPrefetchRows < p_fetch) fetch_row<V, NV>(x_rm + static_cast<std::int64_t>(ids[p + kPrefetchRows]) * width);
    const float* row = x_rm + static_cast<std::int64_t>(ids[p]) * width;
    const std::int32_t y = lab[p];
    std::uint64_t m = 0;
    if (classes != 0) {
      const std::uint32_t k = static_cast<std::uint32_t>(y) < classes ? static_cast<std::uint32_t>(y) : classes;
      std::int32_t* a = acc + static_cast<std::int64_t>(k) * width;
      for (int j = 0; j < NV; ++j) {
        const auto le = V::le(V::load(row + W * j), t[j]);
        nl[j] = V::count_where(nl[j], le);
        V::storei(a + W * j, V::count_where(V::loadi(a + W * j), le));
        m |= std::uint64_t{V::mask_bits(le)} << (W * j);
      }
    } else {
      const auto yv = V::set1i(y);
      for (int j = 0; j < NV; ++j) {
        const auto le = V::le(V::load(row + W * j), t[j]);
        nl[j] = V::count_where(nl[j], le);
        sum[j] = V::add_where(sum[j], le, yv);
        m |= std::uint64_t{V::mask_bits(le)} << (W * j);
      }
    }
    masks[p - mask_base] = m;
  }
  for (int j = 0; j < NV; ++j) {
    V::storei(n_left + W * j, nl[j]);
    if (n_classes == 0) V::storei(acc + W * j, sum[j]);
  }
}

}  // namespace deruzo::extratrees::grower::node_passes::detail
