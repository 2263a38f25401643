#pragma once
// A kernel's footprint: what it reads, writes and updates, with each buffer's elements and
// lanes. A kernel states it once, as a record of extents next to its declaration; the
// bindings list their buffers from it, and so does a caller that composes kernels from
// buffers of its own (each kernel call then judged on the buffers it is handed).
#include <cstdint>

#include "core/parallel.hpp"
#include "core/placement.hpp"

namespace deruzo::core {

// One buffer of a footprint: the kernel's use of it and its elements (for the row lanes,
// rows of `cols` elements; n is then their product, saturated).
struct Extent {
  As as = As::read;
  std::int64_t n = 0;
  std::int64_t cols = 0;
};

inline Extent reads(std::int64_t n) { return {As::read, n, 0}; }
// Read whole before the kernel's first store (into a scratch or registers).
inline Extent reads_first(std::int64_t n) { return {As::read_first, n, 0}; }
inline Extent writes(std::int64_t n) { return {As::write, n, 0}; }
// Read and written element by element at the same position.
inline Extent updates(std::int64_t n) { return {As::update, n, 0}; }
// The input and the output of an element loop.
inline Extent lane_reads(std::int64_t n) { return {As::lane_read, n, 0}; }
inline Extent lane_writes(std::int64_t n) { return {As::lane_write, n, 0}; }
// The input and the output of a row loop, `rows` rows of `cols` elements.
inline Extent row_reads(std::int64_t rows, std::int64_t cols) {
  return {As::row_read, rows > 0 && cols > 0 ? host_sat_mul(rows, cols) : 0, cols};
}
inline Extent row_writes(std::int64_t rows, std::int64_t cols) {
  return {As::row_write, rows > 0 && cols > 0 ? host_sat_mul(rows, cols) : 0, cols};
}
// The extent when `on` holds, else nothing (a buffer the kernel touches only in some forms).
inline Extent when(bool on, const Extent& e) { return on ? e : Extent{e.as, 0, 0}; }

// Whether a buffer `placed` lists as written or updated shares a byte with s.
inline bool writes_share(const Placement& placed, const Span& s) {
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const PlacedBuffer& b = placed[i];
    if (!is_read(b.use) && Span{b.at, b.at + b.bytes}.meets(s)) return true;
  }
  return false;
}

// How many buffers `placed` lists share a byte with s, whatever their uses.
inline std::size_t sharing(const Placement& placed, const Span& s) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const PlacedBuffer& b = placed[i];
    k += Span{b.at, b.at + b.bytes}.meets(s) ? 1 : 0;
  }
  return k;
}

// The verdict of one kernel call composed from buffers a caller holds: each pointer with
// the extent the kernel's footprint gives it.
class Composed {
 public:
  template <class T>
  Composed& operator()(const T* p, const Extent& e) {
    placed_.list(p, e.n, sizeof(T), e.as, e.cols);
    return *this;
  }
  // True when a written buffer of the call meets another of its buffers.
  bool meets() const { return !placed_.apart(); }
  const Placement& placement() const { return placed_; }

 private:
  Placement placed_;
};

}  // namespace deruzo::core
