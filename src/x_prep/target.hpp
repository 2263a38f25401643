#pragma once
// Scans of the chunked category index: per-category chunk starts and per-column bucket
// starts. Counters are int32 bit patterns whose sums wrap modulo 2^32.
#include "core/record_slots.hpp"
#include "x_prep/common.hpp"

namespace deruzo::x_prep::target {

// The slots of an op 116 record, p0 first.
struct TeChunkScanSlots {
  std::int32_t categories;  // K
  std::int32_t chunks;      // H: the chunk counters per (column, category)
  std::int32_t counters;    // the int32 counters ((q·H + k)·K + c at counters + that)
  std::int32_t totals;      // the int32 totals (item i at totals + i)
};

// Op 116, item = (column q, category c) = split(i, K) (slots: TeChunkScanSlots): the H chunk
// counters at counters + (q·H + k)·K + c become their exclusive prefix sums; the total goes
// to totals + i.
inline void te_chunk_scan_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<TeChunkScanSlots>(p);
  const int64_t K = rec.categories, H = rec.chunks;
  const auto [q, c] = split(i, K);
  std::uint32_t r = 0;
  for (int64_t k = 0; k < H; ++k) {
    const int64_t slot = int64_t{rec.counters} + (q * H + k) * K + c;
    const std::uint32_t v = getu(a, slot);
    seti(a, slot, static_cast<int32_t>(r));
    r += v;
  }
  seti(a, int64_t{rec.totals} + i, static_cast<int32_t>(r));
}

// The slots of an op 117 record, p0 first.
struct TeStartsSlots {
  std::int32_t categories;  // K
  std::int32_t starts;      // the int32 bucket starts (column i at starts + i·(K + 1))
  std::int32_t totals;      // the int32 per-category totals (column i at totals + i·K)
};

// Op 117, item = column i (slots: TeStartsSlots): the K + 1 bucket starts from the K totals.
inline void te_starts_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<TeStartsSlots>(p);
  const int64_t K = rec.categories;
  std::uint32_t r = 0;
  const int64_t out = int64_t{rec.starts} + i * (K + 1);
  for (int64_t k = 0; k < K; ++k) {
    seti(a, out + k, static_cast<int32_t>(r));
    r += getu(a, int64_t{rec.totals} + i * K + k);
  }
  seti(a, out + K, static_cast<int32_t>(r));
}

}  // namespace deruzo::x_prep::target
