#pragma once
// An index table (row numbers, columns, labels, buckets) that a call checks and then uses,
// read once: when an output of the call lies over one of its buffers, the call runs from a
// copy taken before anything is written, so the value checked is the value used.
#include <cstdint>
#include <vector>

#include "core/placement.hpp"

namespace deruzo_proximity {

// p itself while the call's buffers lie apart (no copy, no allocation); else its n values
// copied into `copy`, whose data the call then reads.
template <class T>
const T* held(const deruzo::core::PlacedScope& scope, const T* p, std::int64_t n, std::vector<T>& copy) {
  if (!scope.shared() || p == nullptr || n < 1) return p;
  copy.assign(p, p + n);
  return copy.data();
}

}  // namespace deruzo_proximity
