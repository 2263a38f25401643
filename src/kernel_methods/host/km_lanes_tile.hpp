#pragma once
// Internal: the kernel methods' row finishes over a lane type, instantiated with eight
// lanes (km_lanes.cpp) and sixteen (km_lanes_wide.cpp). Beyond core::Lanes8/16 the lane
// type carries exp(t) (portable_expf per lane) and feature(v, scale) (the feature finish
// per lane); the scalar rules take the tails, so every width gives the same bits.
#include <cstdint>

#include "common/flush.hpp"
#include "kernel_methods/host/km_lanes.hpp"

namespace deruzo::kernel_methods::host::lanes::detail {

template <class V>
void rbf_row(float* g, const float* nb, float na, float ng, std::int64_t count) {
  using T = typename V::T;
  const T a = V::set1(flush(na)), two = V::set1(2.0f), scale = V::set1(ng);
  std::int64_t j = 0;
  for (; j + V::W <= count; j += V::W) {
    const T s = V::flush(V::add(a, V::flush(V::load(nb + j))));
    const T t2 = V::flush(V::mul(two, V::flush(V::load(g + j))));
    const T d2 = V::flush(V::sub(s, t2));
    V::store(g + j, V::exp(V::flush(V::mul(d2, scale))));
  }
  for (; j < count; ++j) g[j] = rbf_entry(g[j], nb[j], na, ng);
}

template <class V>
void feature_row(float* p, const float* offset, float scale, std::int64_t count) {
  using T = typename V::T;
  const T sv = V::set1(scale);
  std::int64_t j = 0;
  for (; j + V::W <= count; j += V::W) {
    const T v = V::flush(V::add(V::flush(V::load(p + j)), V::flush(V::load(offset + j))));
    V::store(p + j, V::feature(v, sv));
  }
  for (; j < count; ++j) p[j] = feature_entry(p[j], offset[j], scale);
}

}  // namespace deruzo::kernel_methods::host::lanes::detail
