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
// A buffer no form of the kernel stores into: the bindings hand it out as a const pointer.
struct ReadExtent : Extent {};
// A buffer some form of the kernel stores into (its use may still be a read in the forms
// that do not): handed out writable.
struct WriteExtent : Extent {};

inline ReadExtent reads(std::int64_t n) { return {{As::read, n, 0}}; }
// Read whole before the kernel's first store (into a scratch or registers).
inline ReadExtent reads_first(std::int64_t n) { return {{As::read_first, n, 0}}; }
inline WriteExtent writes(std::int64_t n) { return {{As::write, n, 0}}; }
// Read and written element by element at the same position.
inline WriteExtent updates(std::int64_t n) { return {{As::update, n, 0}}; }
// The input and the output of an element loop.
inline ReadExtent lane_reads(std::int64_t n) { return {{As::lane_read, n, 0}}; }
inline WriteExtent lane_writes(std::int64_t n) { return {{As::lane_write, n, 0}}; }
// The input and the output of a row loop, `rows` rows of `cols` elements.
inline ReadExtent row_reads(std::int64_t rows, std::int64_t cols) {
  return {{As::row_read, rows > 0 && cols > 0 ? host_sat_mul(rows, cols) : 0, cols}};
}
inline WriteExtent row_writes(std::int64_t rows, std::int64_t cols) {
  return {{As::row_write, rows > 0 && cols > 0 ? host_sat_mul(rows, cols) : 0, cols}};
}
// The extent when `on` holds, else nothing (a buffer the kernel touches only in some forms).
template <class E>
E when(bool on, const E& e) {
  E none = e;
  none.n = 0;
  none.cols = 0;
  return on ? e : none;
}
// The product of counts, saturated factor by factor (a record stays defined at any sizes; the
// entries refuse those whose products overflow before they list a buffer).
template <class... Counts>
std::int64_t sat_product(std::int64_t a, Counts... rest) {
  ((a = host_sat_mul(a, std::int64_t{rest})), ...);
  return a;
}
// A buffer that the forms with `stored` store into and the others only read.
inline WriteExtent stored_when(bool stored, const WriteExtent& w, const ReadExtent& r) {
  return stored ? w : WriteExtent{{r.as, r.n, r.cols}};
}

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
