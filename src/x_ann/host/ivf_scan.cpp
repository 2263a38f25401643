#include "x_ann/host/ivf_scan.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/flush.hpp"
#include "core/isa.hpp"
#include "core/vec_lanes.hpp"
#include "x_ann/host/ivf_pq_host.hpp"
#include "x_ann/host/ivf_scan_tile.hpp"

namespace deruzo::x_ann::host {
namespace {

// Eight rows, one per lane (the row-lane type of ivf_scan_tile.hpp).
struct ScanLanes8 : core::Lanes8 {
  using I = __m256i;
  using Offsets = scan_detail::RowOffsets<ScanLanes8>;
  static Offsets offsets_of(bool narrow, const std::int32_t* o32, const std::int64_t* o) {
    return {narrow, _mm256_load_si256(reinterpret_cast<const __m256i*>(o32)),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(o)),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(o + 4))};
  }
  static I gather(const std::int32_t* codes, const Offsets& at, std::int64_t s) {
    const int* base = reinterpret_cast<const int*>(codes);
    if (at.narrow) {
      return _mm256_i32gather_epi32(base, _mm256_add_epi32(at.idx, _mm256_set1_epi32(static_cast<int>(s))), 4);
    }
    const __m256i add = _mm256_set1_epi64x(s);
    const __m128i a = _mm256_i64gather_epi32(base, _mm256_add_epi64(at.lo, add), 4);
    const __m128i b = _mm256_i64gather_epi32(base, _mm256_add_epi64(at.hi, add), 4);
    return _mm256_set_m128i(b, a);
  }
  static T lookup(I at, const float* table) { return _mm256_i32gather_ps(table, at, 4); }
  static T to_float(I c) { return _mm256_cvtepi32_ps(c); }
  // Bit 0 moved to the sign position picks v, else -v.
  static T pick(I word, T v) {
    return _mm256_blendv_ps(neg(v), v, _mm256_castsi256_ps(_mm256_slli_epi32(word, 31)));
  }
  static I shift1(I word) { return _mm256_srli_epi32(word, 1); }
};

}  // namespace

void pq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t pq_dim,
                    const float* lut, std::int64_t n_codes, float* out) {
  if (core::wide_kernels()) return wide_pq_score_batch(rows, nb, codes, pq_dim, lut, n_codes, out);
  scan_detail::pq_batch<ScanLanes8>(rows, nb, codes, pq_dim, lut, n_codes, out);
}

void pq_tables(const float* qr, const float* bt, std::int64_t s0, std::int64_t s1, std::int64_t len,
               std::int64_t stride, float* tab, bool plain) {
  if (core::wide_kernels()) return wide_pq_tables(qr, bt, s0, s1, len, stride, tab, plain);
  scan_detail::pq_tables<ScanLanes8>(qr, bt, s0, s1, len, stride, tab, plain);
}

namespace {

// Sub-spaces between the packed scan's looks at a block's partial sums (the first look after
// two steps).
constexpr std::int64_t kPartialStep = 8;

// One block's 16 sums a[0 .. 16) carried over sub-spaces s0 .. s1 - 1, sixteen scalar chains
// side by side, each entry read by its own load: on the AMD host measured that takes about
// half the time of a 16-lane gather per sub-space, and every lane keeps its own add order. The
// entries are ±0, positive normal, +inf or NaN (flushed squared distances), so every partial
// sum is too and its flush changes nothing.
[[gnu::always_inline]] inline void block_sums(const std::uint8_t* blk, std::int64_t s0, std::int64_t s1,
                                              const float* tab, std::int64_t stride, float (&a)[16],
                                              const std::int32_t* subs = nullptr) {
  for (std::int64_t i = s0; i < s1; ++i) {
    const std::int64_t s = subs != nullptr ? subs[i] : i;
    const float* t = tab + s * stride;
    std::uint64_t lo, hi;
    std::memcpy(&lo, blk + s * 16, 8);
    std::memcpy(&hi, blk + s * 16 + 8, 8);
    // Two bytes a shift: the low byte and its neighbour (a high-byte register) come out with
    // one move each. The empty asm keeps the words shifted in place, one shift per two codes,
    // instead of a copy and a shift per code.
#pragma GCC unroll 4
    for (int i = 0; i < 8; i += 2) {
      a[i] = a[i] + t[lo & 0xff];
      a[i + 1] = a[i + 1] + t[(lo >> 8) & 0xff];
      a[8 + i] = a[8 + i] + t[hi & 0xff];
      a[9 + i] = a[9 + i] + t[(hi >> 8) & 0xff];
      lo >>= 16;
      hi >>= 16;
      asm("" : "+Q"(lo), "+Q"(hi));
    }
  }
}

// Whether every admitted lane's sum is above kth.
[[gnu::always_inline]] inline bool passes(const float (&a)[16], float kth, unsigned adm) {
  unsigned gt = 0;
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) gt |= static_cast<unsigned>(kth < a[i]) << i;
  return (gt & adm) == adm;
}

// The least of the 16 sums, pairwise; a NaN sum may be left out (x < y is false for it), and
// a NaN cannot enter a full row, so kth < least(a) still says that no lane can enter.
[[gnu::always_inline]] inline float least(const float (&a)[16]) {
  float m[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) m[i] = a[2 * i] < a[2 * i + 1] ? a[2 * i] : a[2 * i + 1];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) m[i] = m[2 * i] < m[2 * i + 1] ? m[2 * i] : m[2 * i + 1];
  m[0] = m[0] < m[1] ? m[0] : m[1];
  m[2] = m[2] < m[3] ? m[2] : m[3];
  return m[0] < m[2] ? m[0] : m[2];
}

// The k-th as the looks of another order than the sub-spaces' read it: a partial sum in that
// order past it puts the whole sum in sub-space order past kth. An add of non-negative terms
// rounds by a factor within 1 +- 2^-23 in any rounding mode, so the partial sum is at most the
// exact sum of all the terms times (1 + 2^-23)^pq_dim, and the sum in sub-space order at least
// that exact sum times (1 - 2^-23)^pq_dim; kth grown by pq_dim·2^-20 and rounded up covers both.
[[gnu::always_inline]] inline float order_bound(float kth, std::int64_t pq_dim) {
  const float grown = static_cast<float>(static_cast<double>(kth) * (1.0 + static_cast<double>(pq_dim) * 0x1p-20));
  // The next float up (an infinity or a NaN stays).
  return grown < std::numeric_limits<float>::infinity() ? std::bit_cast<float>(std::bit_cast<std::uint32_t>(grown) + 1u)
                                                        : grown;
}

// The table's sub-spaces written up to s1 (with an order: its first s1), out of the scan's
// loop.
[[gnu::noinline]] void fill_table(PqTable& table, std::int64_t s1) {
  if (table.order == nullptr) {
    pq_tables(table.qr, table.bt, table.ready, s1, table.len, table.stride, table.tab, table.plain);
  } else {
    for (std::int64_t i = table.ready; i < s1; ++i) {
      const std::int64_t sp = table.order[i];
      pq_tables(table.qr, table.bt, sp, sp + 1, table.len, table.stride, table.tab, table.plain);
    }
  }
  table.ready = s1;
}

}  // namespace

// Blocks whose first sub-spaces' sums are taken together, sub-space by sub-space, before
// any of them goes on: the 16-lane form then holds each sub-space's table row in registers
// for the whole group.
constexpr std::int64_t kHeadBlocks = 64;

// The sixteen chains stay scalar adds with their loads folded in: packed into vectors by
// the compiler they took a shuffle per entry, slower on this AMD host.
[[gnu::optimize("no-tree-slp-vectorize")]] void pq_scan_packed(const std::uint8_t* blocks, const std::uint16_t* admit,
                                                               std::int64_t size, PqTable& table,
                                                               const std::int32_t* slot_ids, float* od,
                                                               std::int32_t* oi, std::int64_t k, std::int64_t& count) {
  const std::int64_t pq_dim = table.pq_dim, stride = table.stride;
  const float* tab = table.tab;
  const std::int32_t* subs = table.order;
  // The sub-spaces every admitted block takes before the first look at the k-th: in
  // sub-space order a look after one step seldom finds a block past it, so the first is
  // after two. Taking them for a group of blocks first changes no sum and no look: a block's
  // looks still read the k-th after the blocks before it are in, as in a walk of one block
  // after another.
  const std::int64_t head = std::min(subs != nullptr ? kPqOrderHead : 2 * kPartialStep, pq_dim);
  const std::int64_t step = subs != nullptr ? kPqOrderStep : kPartialStep;
  const std::int64_t n_blocks = (size + 15) / 16;
  const bool wide = core::wide_kernels();
  alignas(64) float part[kHeadBlocks][16];
  for (std::int64_t g0 = 0; g0 < n_blocks; g0 += kHeadBlocks) {
    const std::int64_t g1 = std::min(g0 + kHeadBlocks, n_blocks);
    if (std::any_of(admit + g0, admit + g1, [](std::uint16_t a) { return a != 0; }) && head > table.ready) {
      fill_table(table, head);
    }
    const std::uint8_t* group = blocks + g0 * 16 * pq_dim;
    if (!wide || !wide_pq_heads(group, pq_dim, g1 - g0, tab, stride, head, part[0], subs)) {
      for (std::int64_t b = g0; b < g1; ++b) {
        if (admit[b] == 0) continue;
        float a[16] = {};
        block_sums(blocks + b * 16 * pq_dim, 0, head, tab, stride, a, subs);
        std::memcpy(part[b - g0], a, sizeof a);
      }
    }
    for (std::int64_t b = g0; b < g1; ++b) {
      const unsigned adm = admit[b];
      if (adm == 0) continue;
      const std::uint8_t* blk = blocks + b * 16 * pq_dim;
      count += __builtin_popcount(adm);
      // Only a value at or below the k-th (or any value while a slot is empty) can enter; the
      // k-th only improves as the block's values go in, so the rest stay out. No sum falls
      // below its partial sums (no entry is negative): a block whose admitted lanes all pass
      // the k-th part way is left there.
      const bool full = oi[k - 1] >= 0;
      const float kth = full ? (subs != nullptr ? order_bound(od[k - 1], pq_dim) : od[k - 1]) : 0.0f;
      float a[16];
      std::memcpy(a, part[b - g0], sizeof a);
      auto past = [&](std::int64_t s1) {
        return full && s1 < pq_dim && (adm == 0xFFFFu ? kth < least(a) : passes(a, kth, adm));
      };
      bool beyond = past(head);
      for (std::int64_t s0 = head; s0 < pq_dim && !beyond; s0 += step) {
        const std::int64_t s1 = std::min(s0 + step, pq_dim);
        if (s1 > table.ready) fill_table(table, s1);
        block_sums(blk, s0, s1, tab, stride, a, subs);
        beyond = past(s1);
      }
      if (beyond) continue;
      if (subs != nullptr) {
        if (table.ready < pq_dim) fill_table(table, pq_dim);
        for (float& v : a) v = 0.0f;
        block_sums(blk, 0, pq_dim, tab, stride, a);
      }
      const std::int32_t* ids = slot_ids + b * 16;
      for (unsigned pass = adm; pass != 0; pass &= pass - 1) {
        const int i = __builtin_ctz(pass);
        host_topk_insert(od, oi, k, a[i], ids[i]);
      }
    }
  }
}

void pq_look_order(const float* qr, const float* book_mass, std::int64_t pq_dim, std::int64_t len,
                   std::uint64_t* keys, std::int32_t* order) {
  for (std::int64_t s = 0; s < pq_dim; ++s) {
    float m = book_mass[s];
    for (std::int64_t j = 0; j < len; ++j) m += qr[s * len + j] * qr[s * len + j];
    // Heaviest first, ties to the lower sub-space: the mass is not negative, so its bits
    // order it.
    keys[s] = (std::uint64_t{~std::bit_cast<std::uint32_t>(m)} << 32) | static_cast<std::uint64_t>(s);
  }
  std::uint64_t* const head = keys + std::min(kPqOrderHead, pq_dim);
  std::nth_element(keys, head, keys + pq_dim);
  std::nth_element(head, head + std::min(kPqOrderStep, keys + pq_dim - head), keys + pq_dim);
  for (std::int64_t s = 0; s < pq_dim; ++s) order[s] = static_cast<std::int32_t>(keys[s] & 0xffffffffu);
}

void sq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t dim,
                    const float* qr, const float* vp, const float* dp, float* out) {
  if (core::wide_kernels()) return wide_sq_score_batch(rows, nb, codes, dim, qr, vp, dp, out);
  scan_detail::sq_batch<ScanLanes8>(rows, nb, codes, dim, qr, vp, dp, out);
}

void rabitq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t words,
                        std::int64_t d_pad, const float* qr, float* out) {
  if (core::wide_kernels()) return wide_rabitq_score_batch(rows, nb, codes, words, d_pad, qr, out);
  scan_detail::rabitq_batch<ScanLanes8>(rows, nb, codes, words, d_pad, qr, out);
}

}  // namespace deruzo::x_ann::host
