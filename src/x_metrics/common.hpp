#pragma once
// What every task unit of a metric program shares: the arena view, the run flag, the
// pairwise float32 accumulator and the flush.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>

#include "checks/soft_f64.hpp"
#include "common/flush.hpp"
#include "core/record_slots.hpp"

namespace deruzo::x_metrics::common {

using deruzo::flush;

// One task's view of the arena: `words` float32 slots (int32 values stored as their bit
// patterns), of which [0, caller_len) belong to the caller and the rest is plan scratch.
// `bad` is the run flag: an item that meets an index read from the arena that points
// outside the caller's part skips that element and sets it (a relaxed store; the runner
// reads it after the task).
struct Arena {
  std::uint32_t* w = nullptr;
  std::int64_t caller_len = 0;
  std::int64_t total = 0;  // words of the working arena, scratch included
  std::int64_t items = 0;  // effective item count of the running task
  std::atomic<std::int32_t>* bad = nullptr;

  float f(std::int64_t i) const { return std::bit_cast<float>(w[i]); }
  float ff(std::int64_t i) const { return flush(f(i)); }
  std::int32_t i32(std::int64_t i) const { return static_cast<std::int32_t>(w[i]); }
  void set_f(std::int64_t i, float v) const { w[i] = std::bit_cast<std::uint32_t>(v); }
  void set_i32(std::int64_t i, std::int32_t v) const { w[i] = static_cast<std::uint32_t>(v); }
  // Sets the run flag: an element was skipped.
  void flag() const { bad->store(1, std::memory_order_relaxed); }
  // True when [at, at + len) lies in the caller's part; else sets the run flag.
  bool inside(std::int64_t at, std::int64_t len = 1) const {
    if (at >= 0 && len >= 0 && at <= caller_len && len <= caller_len - at) return true;
    flag();
    return false;
  }
  // True when word `at` lies in [from, total): a scratch word located through values read
  // back from the arena; else sets the run flag.
  bool in_work(std::int64_t at, std::int64_t from) const {
    if (at >= from && at < total) return true;
    flag();
    return false;
  }
};

// F(F(a) + F(b)): the flushed addition every summation of the programs uses.
inline float fadd(float a, float b) { return flush(flush(a) + flush(b)); }

// Float32 pairwise summation with a length-only association: sequential blocks of 32
// values, block sums combined as a binary counter (slot 0 the largest run). A fresh
// accumulator is all zero. Every operand and partial sum is flushed.
struct PairSum {
  float slots[48] = {};
  std::int64_t top = 0;
  std::int64_t count = 0;
  float acc = 0.0f;
  std::int64_t n = 0;

  // The add step: acc = F(F(acc) + F(v)); a full block is pushed.
  void add(float v) {
    acc = fadd(acc, v);
    if (++n == 32) {
      _push(acc);
      acc = 0.0f;
      n = 0;
    }
  }
  // Pushes one block sum; `acc` and `n` are left as they were.
  PairSum& _push(float x);
  // The total of everything added, the open block included; +0.0 when nothing was.
  float result() const;
};

// Binary64 notation of the score kernels: values are bit patterns computed in software
// binary64, so every host and worker count gives the same bits. A binary64 or int64 at
// word a occupies words a (low half) and a + 1, at any parity.
using u64 = std::uint64_t;
namespace sf = deruzo::checks::soft_f64;
inline constexpr u64 kNaN = sf::kDefaultNaN;
inline constexpr u64 kOne = 0x3FF0000000000000ull;
inline constexpr u64 kInf = 0x7FF0000000000000ull;

// F: flushed float32 word, widened exactly. E: the same without the flush.
inline u64 F(const Arena& a, std::int64_t i) { return sf::sf64_from_f32(a.ff(i)); }
inline u64 E(const Arena& a, std::int64_t i) { return sf::sf64_from_f32(a.f(i)); }
// N: the count I[i + 1] - I[i], formed in 64 bits.
inline u64 N(const Arena& a, std::int64_t i) {
  return sf::sf64_from_int(std::int64_t{a.i32(i + 1)} - std::int64_t{a.i32(i)});
}
// V_m: N in count mode (m == 0), F in weighted mode.
inline u64 V(const Arena& a, std::int64_t m, std::int64_t i) { return m == 0 ? N(a, i) : F(a, i); }
inline u64 D(const Arena& a, std::int64_t i) { return u64{a.w[i]} | (u64{a.w[i + 1]} << 32); }
inline void put_d(const Arena& a, std::int64_t i, u64 v) {
  a.w[i] = static_cast<std::uint32_t>(v);
  a.w[i + 1] = static_cast<std::uint32_t>(v >> 32);
}
inline void put_i64(const Arena& a, std::int64_t i, std::int64_t v) { put_d(a, i, static_cast<u64>(v)); }
inline float R(u64 x) { return sf::sf64_to_f32(x); }
inline u64 f64(std::int64_t v) { return sf::sf64_from_int(v); }
inline u64 add(u64 x, u64 y) { return sf::sf64_add(x, y); }
inline u64 sub(u64 x, u64 y) { return sf::sf64_sub(x, y); }
inline u64 mul(u64 x, u64 y) { return sf::sf64_mul(x, y); }
inline u64 div(u64 x, u64 y) { return sf::sf64_div(x, y); }
inline bool is_zero(u64 x) { return (x << 1) == 0; }
inline bool is_nan(u64 x) { return (x & 0x7FFFFFFFFFFFFFFFull) > kInf; }
// A flag word several items may set at once: a relaxed atomic 32-bit store of `v`.
inline void store_flag(const Arena& a, std::int64_t i, std::int32_t v = 1) {
  std::atomic_ref<std::int32_t>(*reinterpret_cast<std::int32_t*>(a.w + i)).store(v, std::memory_order_relaxed);
}

// The slot every multi-kind program op (59 to 62) begins with: the kind word that picks
// the record's layout.
struct KindSlots {
  std::int32_t kind;
};

// Items [lo, min(hi, bound(slots))) of a per-item unit, its record's named slots read once.
template <class Slots, class Bound>
void each_item(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi, Bound bound,
               void (*item)(const Arena&, const Slots&, std::int64_t)) {
  const auto rec = core::slots_of<Slots>(p);
  hi = std::min<std::int64_t>(hi, bound(rec));
  for (std::int64_t i = lo; i < hi; ++i) item(a, rec, i);
}
// The bound of a unit whose slots name its item count n, and of one bounded by its task.
inline constexpr auto kItemsN = [](const auto& rec) { return std::int64_t{rec.n}; };
inline constexpr auto kAllItems = [](const auto&) { return std::numeric_limits<std::int64_t>::max(); };

}  // namespace deruzo::x_metrics::common
