/*
 * Sums float32 values and their squares exactly, working from bit patterns with integers in place
 * of rounded floating-point additions. A value is split into significand and exponent and added
 * into arrays of 32-bit limbs held in int64 words, with non-finite inputs counted apart. Carries
 * are settled by normalise after a block and again after the per-task sums are joined, so the
 * output words do not depend on how the work was split.
 */
#include "svm/host/scale_gamma_host.hpp"

#include <algorithm>
#include <vector>

#include "core/parallel.hpp"

namespace deruzo::svm::host {
namespace {

// Bounds growth between carries: a value adds less than 2^33 to a word, so 2^20 values stay under
// 2^53, far inside int64.
constexpr std::int64_t kBlock = std::int64_t{1} << 20;

// Word i weighs 2^(32 i), in units of 2^-149 for s1 and 2^-298 for s2, the smallest subnormal and
// its square.
struct Limbs {
  std::int64_t s1[kSumLimbs] = {};
  std::int64_t s2[kSumSqLimbs] = {};
  std::int64_t nonfinite = 0;
};

// Low 32 bits of a part to word w, the rest to word w + 1 (both signed by the caller).
inline void add_part(std::int64_t* words, int w, std::uint64_t v, bool negative) {
  const auto lo = static_cast<std::int64_t>(v & 0xffffffffu);
  const auto hi = static_cast<std::int64_t>(v >> 32);
  if (negative) {
    words[w] -= lo;
    words[w + 1] -= hi;
  } else {
    words[w] += lo;
    words[w + 1] += hi;
  }
}

// The part must have few enough bits to survive a shift of up to 31; the callers pass 24 at most,
// which needs 55.
inline void add_at_bit(std::int64_t* words, int pos, std::uint64_t part) {
  add_part(words, pos / 32, part << (pos % 32), false);
}

template <int N>
void normalise(std::int64_t (&w)[N]) {
  std::int64_t carry = 0;
  for (int i = 0; i < N - 1; ++i) {
    // Masking and the arithmetic shift round towards minus infinity, so lower words end in [0,
    // 2^32) and the sign moves to the top word. A word of -1 becomes 4294967295 with carry -1.
    const std::int64_t t = w[i] + carry;
    w[i] = t & 0xffffffff;
    carry = t >> 32;
  }
  w[N - 1] += carry;
}

void accumulate(const std::uint32_t* bits, std::int64_t begin, std::int64_t end, Limbs& L) {
  for (std::int64_t b = begin; b < end; b += kBlock) {
    const std::int64_t e = std::min(end, b + kBlock);
    for (std::int64_t i = b; i < e; ++i) {
      const std::uint32_t x = bits[i];
      const std::uint32_t ex = (x >> 23) & 0xffu;
      if (ex == 0xffu) {
        ++L.nonfinite;
        continue;
      }
      // Restores the implicit leading bit of normal numbers; subnormals lack it and share the
      // scale Q = 0 with exponent field 1. For 1.0 the field is 127, so P = 2^23 and Q = 126,
      // which makes 2^149 units.
      const std::uint64_t P = (x & 0x7fffffu) | (ex ? 0x800000u : 0u);
      if (P == 0) continue;
      const int Q = ex ? static_cast<int>(ex) - 1 : 0;
      add_part(L.s1, Q / 32, P << (Q % 32), (x >> 31) != 0);
      const std::uint64_t P2 = P * P;
      // The square has up to 48 bits and could overflow 64 when shifted by 31, so it is added as
      // two 24-bit halves. Squaring doubles the exponent, hence 2 * Q.
      add_at_bit(L.s2, 2 * Q, P2 & 0xffffffu);
      add_at_bit(L.s2, 2 * Q + 24, P2 >> 24);
    }
    normalise(L.s1);
    normalise(L.s2);
  }
}

}  // namespace

void scale_gamma_limbs_host(const std::uint32_t* bits, std::int64_t n, std::int64_t* out) {
  Limbs total;
  if (n > 0) {
    const std::int64_t blocks = (n + kBlock - 1) / kBlock;
    if (blocks == 1) {
      accumulate(bits, 0, n, total);
    } else {
      // Each task sums whole blocks into its own limbs; exact integer sums combine in any
      // order to the same normalised words.
      const std::int64_t t = core::host_task_count(blocks);
      std::vector<Limbs> part(static_cast<std::size_t>(t));
      core::host_parallelize(
          [&](std::int64_t c) {
            auto [b, e] = core::task_range(c, blocks, t);
            // Ranges are in blocks, so the end is clamped to n for a partial last block.
            accumulate(bits, b * kBlock, std::min(n, e * kBlock), part[static_cast<std::size_t>(c)]);
          },
          t);
      for (const Limbs& p : part) {
        for (int i = 0; i < kSumLimbs; ++i) total.s1[i] += p.s1[i];
        for (int i = 0; i < kSumSqLimbs; ++i) total.s2[i] += p.s2[i];
        total.nonfinite += p.nonfinite;
      }
      // Adding normalised words can exceed 32 bits again, so carries are settled once more.
      normalise(total.s1);
      normalise(total.s2);
    }
  }
  // Output order is the words of s1, those of s2, then the non-finite count in the last word; n <=
  // 0 yields zeros.
  for (int i = 0; i < kSumLimbs; ++i) out[i] = total.s1[i];
  for (int i = 0; i < kSumSqLimbs; ++i) out[kSumLimbs + i] = total.s2[i];
  out[kLimbWords - 1] = total.nonfinite;
}

}  // namespace deruzo::svm::host
