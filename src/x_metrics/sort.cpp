/*
 * Sorts float32 or hashed keys into position order, either directly in task_argsort or in steps
 * over key planes held in the arena. In the stepped form task_sort_keys builds the planes, then
 * sorted blocks are merged in passes of doubling run length, or radix passes run counts, starts
 * and moves in that order for each byte. Merge and radix moves read one buffer and write another,
 * so source and destination must not overlap. task_copy_index finally extracts the positions.
 * Items of one step write disjoint ranges, which lets a step be cut into any item ranges.
 */
#include "x_metrics/sort.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "core/splitmix64.hpp"

namespace deruzo::x_metrics::sort {
namespace {

// The position breaks ties, so no two elements of a problem compare equal. This makes the sorted
// order unique and equal to that of a stable sort.
struct Key {
  std::uint32_t hi, lo;
  std::int32_t j;
  bool operator<(const Key& o) const {
    if (hi != o.hi) return hi < o.hi;
    if (lo != o.lo) return lo < o.lo;
    return j < o.j;
  }
};

// The three planes of a buffer of t elements at `base`.
struct Planes {
  const Arena& a;
  std::int64_t base, t;
  // Each field has its own plane of t words: with t = 100, element 5 lies at base + 5, base + 105
  // and base + 205.
  Key get(std::int64_t e) const { return {a.w[base + e], a.w[base + t + e], a.i32(base + 2 * t + e)}; }
  void put(std::int64_t e, const Key& k) const {
    a.w[base + e] = k.hi;
    a.w[base + t + e] = k.lo;
    a.set_i32(base + 2 * t + e, k.j);
  }
};

// Rounds up for nonnegative x and positive y: cdiv(33, 16) is 3.
std::int64_t cdiv(std::int64_t x, std::int64_t y) { return x / y + (x % y != 0 ? 1 : 0); }

}  // namespace

std::uint32_t float_key(float x) {
  x = flush(x);
  if (std::isnan(x)) return 0xFFFFFFFFu;
  const std::uint32_t b = std::bit_cast<std::uint32_t>(x);
  // Setting the top bit puts nonnegative values above negative ones, and inverting a negative
  // reverses its magnitude order. So -1.0 maps to 0x407FFFFF, -0 to 0x7FFFFFFF, +0 to 0x80000000
  // and 1.0 to 0xBF800000.
  return (b & 0x80000000u) == 0 ? (b | 0x80000000u) : ~b;
}

std::uint32_t desc_key(float x) {
  x = flush(x);
  if (std::isnan(x)) return 0u;
  const std::uint32_t b = std::bit_cast<std::uint32_t>(x);
  // This is the bitwise complement of float_key, which reverses the order: 1.0 gives 0x407FFFFF
  // and -1.0 gives 0xBF800000. A change to one function must be mirrored in the other.
  return (b & 0x80000000u) == 0 ? (~b & 0x7FFFFFFFu) : b;
}

std::uint64_t seed_of(std::int32_t low, std::int32_t high) {
  // A negative low extends its sign over the upper half, so low = -1 gives all ones for any high.
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32) |
         static_cast<std::uint64_t>(static_cast<std::int64_t>(low));
}

std::uint64_t hash_key(std::uint64_t seed, std::int64_t j) {
  // The hash depends on seed and j alone, with unsigned wraparound, so any item can compute its
  // key without a running generator.
  const std::uint64_t base = 0x5D8FC1269C2F61CEull + seed * 0xBF58476D1CE4E5B9ull;
  return core::splitmix64_mix(base + static_cast<std::uint64_t>(j) * core::kSplitMix64Gamma);
}

std::int64_t merge_items(std::int64_t count, std::int64_t m, std::int64_t F) {
  if (m <= 0 || F <= 0) return 0;
  // The cap keeps 2 * F from overflowing. With count = 20000, m = 10000 and F = 4096 there are 2
  // problems * 2 pairs * 2 chunks = 8 items; task_merge_pass must decode items with the same pair
  // and chunk counts.
  const std::int64_t two_f = F > (INT64_MAX / 4) ? INT64_MAX / 2 : 2 * F;
  return (count / m) * cdiv(m, two_f) * cdiv(std::min(two_f, m), 4096);
}

void task_argsort(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<ArgsortSlots>(p);
  const std::int64_t keys = rec.keys, n = rec.rows, stride = rec.stride, out = rec.out;
  if (n < 1) return;
  std::vector<std::uint64_t> order(static_cast<std::size_t>(n));
  for (std::int64_t i = lo; i < hi; ++i) {
    // (key, position) is a total order, so any correct sort gives the heap sort's result.
    for (std::int64_t j = 0; j < n; ++j) {
      // The key sits above the position in one word, so a plain integer sort orders by key, then
      // position, and the low half is the answer. The buffer is refilled in full for each problem.
      order[j] = (std::uint64_t{float_key(a.f(keys + i + j * stride))} << 32) | static_cast<std::uint64_t>(j);
    }
    if (n > 1) std::sort(order.begin(), order.end());
    for (std::int64_t r = 0; r < n; ++r) a.set_i32(out + i * n + r, static_cast<std::int32_t>(order[r] & 0xFFFFFFFFu));
  }
}

void task_sort_keys(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<SortKeysSlots>(p);
  const std::int64_t kind = s.kind, m = s.rows, X = s.planes, t = s.elements, ka = s.keys, kb = s.stride,
                     kc = s.weights;
  const Planes buf{a, X, t};
  // Kind 2 reads no key column, and its hash uses the row within the problem, so all problems of a
  // record get the same permutation.
  const std::uint64_t seed = kind == 2 ? seed_of(s.keys, s.stride) : 0;
  for (std::int64_t e = lo; e < hi; ++e) {
    const std::int64_t i = m > 0 ? e / m : 0, j = e - i * m;
    Key k{0, 0, static_cast<std::int32_t>(j)};
    if (kind == 2) {
      const std::uint64_t z = hash_key(seed, j);
      k.hi = static_cast<std::uint32_t>(z >> 32);
      k.lo = static_cast<std::uint32_t>(z);
    } else {
      const float x = a.f(ka + i + j * kb);
      if (kind == 0) {
        k.lo = float_key(x);
      } else {
        k.lo = desc_key(x);
        // hi outranks lo, so rows of zero weight follow all others whatever their score. Weights
        // are indexed by row alone and shared by the problems.
        k.hi = (kc >= 0 && a.ff(kc + j) == 0.0f) ? 1u : 0u;
      }
    }
    buf.put(e, k);
  }
}

void task_sort_blocks(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<SortBlocksSlots>(p);
  const std::int64_t m = s.rows, X = s.planes, t = s.elements;
  const Planes buf{a, X, t};
  const std::int64_t per = cdiv(m, 16);
  for (std::int64_t item = lo; item < hi; ++item) {
    const std::int64_t i = item / per, k = item - i * per;
    // Blocks stop at the problem's end: 40 rows make blocks of 16, 16 and 8. They are the sorted
    // runs that a first merge pass with run 16 expects.
    const std::int64_t b0 = i * m + 16 * k, b1 = std::min(b0 + 16, i * m + m);
    Key blk[16];
    const std::int64_t len = b1 - b0;
    for (std::int64_t e = 0; e < len; ++e) blk[e] = buf.get(b0 + e);
    for (std::int64_t e = 1; e < len; ++e) {
      const Key cur = blk[e];
      std::int64_t d = e;
      while (d > 0 && cur < blk[d - 1]) {
        blk[d] = blk[d - 1];
        --d;
      }
      blk[d] = cur;
    }
    for (std::int64_t e = 0; e < len; ++e) buf.put(b0 + e, blk[e]);
  }
}

void task_merge_pass(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<MergePassSlots>(p);
  const std::int64_t m = s.rows, F = s.run, t = s.elements;
  const Planes src{a, s.from, t}, dst{a, s.to, t};
  const std::int64_t pairs = cdiv(m, 2 * F), chunks = cdiv(std::min(2 * F, m), 4096);
  for (std::int64_t item = lo; item < hi; ++item) {
    const std::int64_t i = item / (pairs * chunks), rem = item - i * pairs * chunks;
    const std::int64_t q = rem / chunks, x = rem - q * chunks;
    const std::int64_t end = i * m + m, L0 = i * m + 2 * F * q;
    const std::int64_t R1 = std::min(L0 + 2 * F, end), L1 = std::min(L0 + F, end);
    // Item counts assume full pairs, so a short last pair has chunks with no output. With m =
    // 10000 and F = 4096 the second pair holds 1808 keys and its chunk 1 is skipped.
    const std::int64_t d0 = 4096 * x;
    if (d0 >= R1 - L0) continue;
    const std::int64_t d1 = std::min(d0 + 4096, R1 - L0);
    // Finds how many of the first d0 outputs come from the left run, so a chunk can start without
    // its predecessors. For left 1, 4 and right 2, 3 with d0 = 2, the search over 0..2 ends at 1:
    // outputs 1 and 2 take one key from each side. A lone run has an empty right side and is
    // copied through.
    std::int64_t slo = std::max<std::int64_t>(0, d0 - (R1 - L1)), shi = std::min(d0, L1 - L0);
    while (slo < shi) {
      const std::int64_t mid = (slo + shi) / 2;
      if (src.get(L0 + mid) < src.get(L1 + d0 - 1 - mid)) slo = mid + 1;
      else shi = mid;
    }
    std::int64_t li = L0 + slo, ri = L1 + d0 - slo;
    for (std::int64_t d = d0; d < d1; ++d) {
      bool right;
      if (li >= L1) right = true;
      else if (ri >= R1) right = false;
      else right = src.get(ri) < src.get(li);
      dst.put(L0 + d, right ? src.get(ri++) : src.get(li++));
    }
  }
}

void task_copy_index(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<CopyIndexSlots>(p);
  const std::int64_t base = s.planes, t = s.elements, out = s.out;
  for (std::int64_t e = lo; e < hi; ++e) a.w[out + e] = a.w[base + 2 * t + e];
}

namespace {

// The digit of key element e at bit `shift` of (hi << 32) | lo.
std::uint32_t digit_at(const Arena& a, std::int64_t base, std::int64_t t, std::int64_t e, std::int64_t shift) {
  // The byte must lie within one word: shift 40 reads bits 8 to 15 of hi. Positions are never a
  // digit, so ties rely on stable passes, run from the low byte up over keys that start in
  // position order.
  return shift >= 32 ? (a.w[base + e] >> (shift - 32)) & 0xFFu : (a.w[base + t + e] >> shift) & 0xFFu;
}

// Keys [b0, b1) of block item `item`.
std::pair<std::int64_t, std::int64_t> radix_block(std::int64_t item, std::int64_t m, std::int64_t blocks) {
  const std::int64_t i = item / blocks, b = item - i * blocks;
  // The last block is cut at the problem's end: 70000 rows give 32768, 32768 and 4464 keys.
  const std::int64_t b0 = i * m + b * kRadixBlock;
  return {b0, std::min(b0 + kRadixBlock, i * m + m)};
}

}  // namespace

void task_radix_counts(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<RadixSlots>(p);
  const std::int64_t t = s.elements, shift = s.shift;
  for (std::int64_t item = lo; item < hi; ++item) {
    const auto [b0, b1] = radix_block(item, s.rows, s.blocks);
    std::uint32_t c[256] = {};
    for (std::int64_t e = b0; e < b1; ++e) ++c[digit_at(a, s.from, t, e, shift)];
    std::copy(c, c + 256, a.w + s.counts + item * 256);
  }
}

void task_radix_starts(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<RadixStartsSlots>(p);
  const std::int64_t B = s.blocks;
  for (std::int64_t i = lo; i < hi; ++i) {
    // Starts are absolute element indices, so the moves need no problem offset. With digit 0
    // counted 3 and 2 times in two blocks and digit 1 counted 1 and 4 times, the starts are 0 and
    // 3, then 5 and 6.
    std::uint32_t next = static_cast<std::uint32_t>(i * s.rows);
    std::uint32_t* c = a.w + s.counts + i * B * 256;
    for (std::int64_t v = 0; v < 256; ++v) {
      for (std::int64_t b = 0; b < B; ++b) {
        const std::uint32_t n = c[b * 256 + v];
        c[b * 256 + v] = next;
        next += n;
      }
    }
  }
}

void task_radix_moves(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<RadixSlots>(p);
  const std::int64_t t = s.elements, shift = s.shift;
  const Planes src{a, s.from, t}, dst{a, s.to, t};
  for (std::int64_t item = lo; item < hi; ++item) {
    const auto [b0, b1] = radix_block(item, s.rows, s.blocks);
    // Works on a local copy of the starts, advanced as keys are placed. from, shift and blocks
    // must match the counting pass, or keys land in ranges sized for other digits.
    std::uint32_t at[256];
    std::copy(a.w + s.counts + item * 256, a.w + s.counts + item * 256 + 256, at);
    for (std::int64_t e = b0; e < b1; ++e) dst.put(at[digit_at(a, s.from, t, e, shift)]++, src.get(e));
  }
}

}  // namespace deruzo::x_metrics::sort
