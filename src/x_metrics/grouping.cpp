/*
 * Sorts row indices into buckets by class code and reduces values over those buckets, with pair
 * codes and error terms as separate per-item work. The units share nothing but arena words, so
 * each relies on the results that earlier tasks left there. The direct sort does everything in one
 * call; the chunked sort passes through counts, prefix offsets, bucket starts and scatter, in that
 * order. Sums either walk a group's rows at once, or go through sums of 32-row blocks, merge
 * levels rising from 0 and a final fold.
 */
#include "x_metrics/grouping.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "checks/numerics.hpp"

namespace deruzo::x_metrics::grouping {
namespace {

using checks::numerics::portable_expf;
using checks::numerics::portable_log1pf;
using checks::numerics::portable_logf;
using common::fadd;
using common::PairSum;

// Both sort passes use this same test, so a row left out of the counts is also left out of the
// permutation.
bool counted(std::int32_t c, std::int64_t k) { return c >= 0 && c < k; }

// C++ division truncates toward zero, so negatives are rounded up in magnitude first: -1 gives -1,
// -32 gives -1 and -33 gives -2.
std::int64_t floor_div32(std::int64_t v) { return v >= 0 ? v / 32 : -((-v + 31) / 32); }

// The value of row r, column j of a grouped sum (1.0 without values), times its flushed
// weight when there are weights; false when an address falls outside the caller's arena.
bool row_value(const Arena& a, const GroupSumsSlots& rec, std::int64_t r, std::int64_t j, float& v) {
  v = 1.0f;
  if (rec.values >= 0) {
    // r comes from a permutation entry in the arena and can hold any int32, so the address is
    // formed in 64 bits and checked before the read.
    const std::int64_t at = std::int64_t{rec.values} + j + r * std::int64_t{rec.value_stride};
    if (!a.inside(at)) return false;
    v = a.ff(at);
  }
  if (rec.weights >= 0) {
    const std::int64_t at = std::int64_t{rec.weights} + r;
    if (!a.inside(at)) return false;
    v = v * a.ff(at);
  }
  return true;
}

// Positions [b0, b1) of the permutation at `perm` cut to the caller's arena; the flag is
// set when the cut drops any.
void clip_positions(const Arena& a, std::int64_t perm, std::int64_t& b0, std::int64_t& b1) {
  // An empty or reversed range becomes empty without setting the flag. Otherwise, with perm 10 and
  // caller_len 100, positions [85, 95) are cut to [85, 90) and flagged.
  if (b1 <= b0) {
    b1 = b0;
    return;
  }
  const std::int64_t lo = std::max(b0, -perm), hi = std::min(b1, a.caller_len - perm);
  if (lo != b0 || hi != b1) a.flag();
  b0 = lo;
  // When the whole range lies outside, hi can fall below lo; the max turns that into an empty
  // range.
  b1 = std::max(lo, hi);
}

// Slot of group g: g + floor(B[g] / 32).
std::int64_t slot_of(const Arena& a, std::int64_t B, std::int64_t g) { return g + floor_div32(a.i32(B + g)); }

// The largest g in [0, q - 1] with s(g) <= t (mid rounded up); 0 when q < 2.
std::int64_t group_of_slot(const Arena& a, std::int64_t B, std::int64_t q, std::int64_t t) {
  if (q < 2) return 0;
  // With starts 0, 70, 75 the groups' first slots are 0 and 1 + 2 = 3, so slots 0 to 2 belong to
  // group 0 and slot 3 to group 1. Ascending starts make the slots strictly increasing, which the
  // binary search needs.
  std::int64_t lo = 0, hi = q - 1;
  while (lo < hi) {
    // Rounding up matters because lo is set to mid: with hi = lo + 1, rounding down would give mid
    // = lo and the loop would not end.
    const std::int64_t mid = lo + (hi - lo + 1) / 2;
    if (slot_of(a, B, mid) <= t) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// Widened to 64 bits before subtracting, and descending starts count as an empty group.
std::int64_t group_len(const Arena& a, std::int64_t B, std::int64_t g) {
  return std::max<std::int64_t>(0, std::int64_t{a.i32(B + g + 1)} - a.i32(B + g));
}

// Computes x to the power e as exp(e * log x), with the cases the logarithm can't serve taken
// first. Exponent zero gives 1 even for a NaN base, and a negative base gives NaN even for a whole
// exponent.
float pow_f(float x, float e) {
  if (e == 0.0f) return 1.0f;
  if (std::isnan(x) || std::isnan(e) || x < 0.0f) return std::bit_cast<float>(0x7FC00000u);
  if (x == 0.0f) return e > 0.0f ? 0.0f : INFINITY;
  return portable_expf(e * portable_logf(x));
}

// Tweedie deviance of target y and prediction yh, with d = y - yh. Powers 0, 1 and 2 have closed
// forms of their own; 1 and 2 must be caught early because the general form divides by 1 - p and 2
// - p.
float tweedie(float y, float yh, float d, float p) {
  if (p == 0.0f) return flush(d * d);
  if (p == 1.0f) {
    // y * log(y / yh) tends to 0 as y does; computing it at y = 0 would multiply zero by minus
    // infinity and give NaN.
    const float t = y == 0.0f ? 0.0f : y * portable_logf(flush(y / yh));
    const float v = flush(yh + flush(t - y));
    return flush(v + v);
  }
  if (p == 2.0f) {
    // Equal y and yh give 1 + 0 - 1 = 0, so a perfect prediction costs nothing.
    const float inner = flush(flush(y / yh) + portable_logf(flush(yh / y)));
    return flush(2.0f * flush(inner - 1.0f));
  }
  // For p = 1.5, a is -0.5 and b is 0.5; with y = yh = 1 the terms are -4, -2 and 2, and -4 + 2 +
  // 2 = 0.
  const float a = flush(1.0f - p), b = flush(2.0f - p);
  // Only the first term uses the clamped target, which keeps pow_f from returning NaN there; t2
  // still multiplies by y itself.
  const float ypos = y > 0.0f ? y : 0.0f;
  const float t1 = flush(flush(pow_f(ypos, b)) / flush(a * b));
  const float t2 = flush(flush(pow_f(yh, a) * y) / a);
  const float t3 = flush(flush(pow_f(yh, b)) / b);
  return flush(2.0f * flush(flush(t1 - t2) + t3));
}

}  // namespace

float error_term(float y, float yh, std::int64_t kind, float param) {
  const float d = flush(y - yh);
  switch (kind) {
    case 0: return flush(d * d);
    case 1: return flush(std::fabs(d));
    case 2: {
      const float e = flush(portable_log1pf(y) - portable_log1pf(yh));
      return flush(e * e);
    }
    case 3: {
      const float ad = std::fabs(flush(yh - y));
      const float ay = std::fabs(y);
      // The floor under |y| keeps a zero target from dividing by zero.
      return flush(ad / (ay < 0x1p-52f ? 0x1p-52f : ay));
    }
    // Both branches yield a non-negative loss for a param in [0, 1]: with 0.9, d = 2 costs 1.8 and
    // d = -2 costs 0.2.
    case 4: return 0.0f <= d ? flush(d * param) : flush(d * flush(param - 1.0f));
    case 5: return tweedie(y, yh, d, param);
    default: return d;
  }
}

void task_group(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  // The passes depend on each other and can't be split, so the range that starts at item 0 does
  // the whole sort.
  if (!(lo == 0 && hi > 0)) return;
  const auto rec = core::slots_of<GroupSlots>(p);
  const std::int64_t codes = rec.codes, n = rec.rows, k = rec.k, B = rec.starts, P = rec.perm;
  if (k >= 0) {
    for (std::int64_t c = 0; c <= k; ++c) a.set_i32(B + c, 0);
  }
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int32_t c = a.i32(codes + i);
    // Counts go one word above their class, so the running sum below turns them into starts in
    // place.
    if (counted(c, k)) a.w[B + c + 1] += 1u;
  }
  // Codes 1, 0, 1 with k = 2 leave 0, 1, 2 here, which sum to starts 0, 1, 3; the scatter then
  // writes the permutation 1, 0, 2.
  for (std::int64_t c = 0; c < k; ++c) a.w[B + c + 1] += a.w[B + c];
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int32_t c = a.i32(codes + i);
    if (!counted(c, k)) continue;
    const std::int64_t pos = a.i32(B + c);
    // The bucket words live in the caller's arena and may overlap the codes or the
    // permutation; a position outside the permutation is never written.
    if (pos >= 0 && pos < n) a.set_i32(P + pos, static_cast<std::int32_t>(i));
    else a.flag();
    a.w[B + c] += 1u;
  }
  if (k > 0) {
    // The scatter moved each start up to the next bucket's start. Shifting the words up by one
    // restores them, and going from the top down reads each word before it is overwritten.
    for (std::int64_t c = k; c >= 1; --c) a.w[B + c] = a.w[B + c - 1];
    a.set_i32(B, 0);
  }
}

// An item is a chunk. Chunk b touches only entry b of each class's counts, so ranges running side
// by side write different words.
void task_chunk_counts(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<ChunkSlots>(p);
  const std::int64_t codes = s.codes, n = s.rows, k = s.k, H = s.chunk_counts, C = s.chunks, R = s.chunk_rows;
  for (std::int64_t b = lo; b < hi; ++b) {
    for (std::int64_t c = 0; c < k; ++c) a.set_i32(H + c * C + b, 0);
    const std::int64_t end = std::min((b + 1) * R, n);
    for (std::int64_t i = b * R; i < end; ++i) {
      const std::int32_t c = a.i32(codes + i);
      if (counted(c, k)) a.w[H + c * C + b] += 1u;
    }
  }
}

// An item is a class. Its chunk counts become the rows of that class in earlier chunks: 2, 0, 3
// turns into 0, 2, 2 with total 5.
void task_chunk_prefix(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<ChunkPrefixSlots>(p);
  const std::int64_t H = s.chunk_counts, C = s.chunks, S = s.class_totals;
  for (std::int64_t c = lo; c < hi; ++c) {
    std::uint32_t acc = 0;
    for (std::int64_t b = 0; b < C; ++b) {
      const std::uint32_t old = a.w[H + c * C + b];
      a.w[H + c * C + b] = acc;
      acc += old;
    }
    a.w[S + c] = acc;
  }
}

// Each start needs the one before it, so a single range does all k classes: totals 5 and 2 give
// starts 0, 5, 7.
void task_bucket_starts(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  if (!(lo == 0 && hi > 0)) return;
  const auto s = core::slots_of<BucketStartsSlots>(p);
  const std::int64_t S = s.class_totals, k = s.k, B = s.starts;
  a.set_i32(B, 0);
  for (std::int64_t c = 0; c < k; ++c) a.w[B + c + 1] = a.w[B + c] + a.w[S + c];
}

void task_chunk_scatter(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<ChunkSlots>(p);
  const std::int64_t codes = s.codes, n = s.rows, k = s.k, H = s.chunk_counts, C = s.chunks, R = s.chunk_rows,
                     B = s.starts, P = s.perm;
  for (std::int64_t b = lo; b < hi; ++b) {
    const std::int64_t end = std::min((b + 1) * R, n);
    for (std::int64_t i = b * R; i < end; ++i) {
      const std::int32_t c = a.i32(codes + i);
      if (!counted(c, k)) continue;
      // Bucket start plus the rows of this class already placed by earlier chunks and by this one.
      // Rows are visited in ascending order, so the result is the same stable permutation as the
      // direct sort's. The offset word serves as the cursor and is used up by this pass.
      const std::int64_t pos = std::int64_t{a.i32(B + c)} + a.i32(H + c * C + b);
      if (pos >= 0 && pos < n) a.set_i32(P + pos, static_cast<std::int32_t>(i));
      else a.flag();
      a.w[H + c * C + b] += 1u;
    }
  }
}

void task_group_sums(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<GroupSumsSlots>(p);
  const std::int64_t B = rec.starts, P = rec.perm, out = rec.out, K = rec.columns;
  // Items past the last whole group of K columns are not written (in both forms).
  if (K >= 1) hi = std::min(hi, a.items / K * K);
  for (std::int64_t c = lo; c < hi; ++c) {
    // Items run group by group: with K = 3, item 7 is group 2, column 1. With K below 1 everything
    // is read from group 0.
    const std::int64_t g = K >= 1 ? c / K : 0, j = K >= 1 ? c - g * K : c;
    std::int64_t b0 = a.i32(B + g), b1 = a.i32(B + g + 1);
    // With neither values nor weights, each row counts 1, so the bucket length is the answer and
    // the permutation is not read.
    if (rec.values < 0 && rec.weights < 0) {
      a.set_f(out + c, flush(static_cast<float>(b1 - b0)));
      continue;
    }
    clip_positions(a, P, b0, b1);
    PairSum s;
    for (std::int64_t pos = b0; pos < b1; ++pos) {
      float v = 0.0f;
      if (row_value(a, rec, a.i32(P + pos), j, v)) s.add(v);
    }
    a.set_f(out + c, s.result());
  }
}

void task_block_sums(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<GroupSumsSlots>(p);  // the row values' view of the same slots
  const auto s = core::slots_of<GroupBlockSumsSlots>(p);
  const std::int64_t B = s.starts, P = s.perm, V = s.block_sums, K = s.columns, q = s.groups;
  for (std::int64_t c = lo; c < hi; ++c) {
    const std::int64_t t = c / K, j = c - t * K;
    // With starts 0, 70, 75, slot 2 is block 2 of group 0 and covers positions 64 to 69.
    const std::int64_t g = group_of_slot(a, B, q, t), b = t - slot_of(a, B, g);
    if (b < 0) continue;
    const std::int64_t gend = a.i32(B + g + 1);
    std::int64_t p0 = std::int64_t{a.i32(B + g)} + 32 * b;
    // A group whose length is a multiple of 32 can own a spare slot; it stays unwritten, and the
    // fold does not read it.
    if (p0 >= gend) continue;
    std::int64_t p1 = std::min(p0 + 32, gend);
    clip_positions(a, P, p0, p1);
    float acc = 0.0f;
    for (std::int64_t pos = p0; pos < p1; ++pos) {
      float v = 0.0f;
      if (row_value(a, rec, a.i32(P + pos), j, v)) acc = fadd(acc, v);
    }
    a.set_f(V + c, acc);
  }
}

void task_block_merge(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<BlockMergeSlots>(p);
  const std::int64_t B = s.starts, V = s.block_sums, K = s.columns, q = s.groups, u = s.level;
  const std::int64_t step = std::int64_t{1} << u, run = step * 2;
  for (std::int64_t c = lo; c < hi; ++c) {
    const std::int64_t t = c / K, j = c - t * K;
    const std::int64_t g = group_of_slot(a, B, q, t), b = t - slot_of(a, B, g);
    // Only whole blocks merge; a partial tail waits for the fold. A level writes blocks at
    // multiples of run and reads those step further on, which it never writes, so ranges don't
    // disturb each other. Each level reads the sums of the level below, hence the rising order.
    if (b < 0 || b % run != 0 || b + run > group_len(a, B, g) / 32) continue;
    const std::int64_t other = V + (t + step) * K + j;
    if (!a.in_work(other, V)) continue;
    a.set_f(V + c, fadd(a.f(V + c), a.f(other)));
  }
}

void task_group_fold(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto slots = core::slots_of<GroupFoldSlots>(p);  // `s` below is a group's slot
  const std::int64_t B = slots.starts, V = slots.block_sums, K = slots.columns, out = slots.out;
  hi = std::min(hi, a.items / K * K);
  for (std::int64_t c = lo; c < hi; ++c) {
    const std::int64_t g = c / K, j = c - g * K;
    const std::int64_t L = group_len(a, B, g), full = L / 32, s = slot_of(a, B, g);
    float r = 0.0f;
    // The partial tail block seeds the sum; without one it starts at 0, which is also what an
    // empty group gets.
    if (L % 32 != 0) {
      const std::int64_t at = V + (s + full) * K + j;
      if (!a.in_work(at, V)) continue;
      r = a.ff(at);
    }
    bool ok = true;
    for (std::int64_t e = 0; (full >> e) != 0; ++e) {
      if (((full >> e) & 1) == 0) continue;
      // Each set bit of full is one merged run, taken from the smallest at the end to the largest
      // at the front. For full = 5, bit 0 reads block 4 and bit 2 reads block 0, which holds
      // blocks 0 to 3.
      const std::int64_t start = ((full >> e) - 1) << e, at = V + (s + start) * K + j;
      if (!a.in_work(at, V)) {
        ok = false;
        break;
      }
      r = fadd(r, a.f(at));
    }
    if (ok) a.set_f(out + c, r);
  }
}

void task_pair_codes(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<PairCodesSlots>(p);
  const std::int64_t ca = rec.codes_a, cb = rec.codes_b, out = rec.out, k = rec.k, mode = rec.mode;
  for (std::int64_t i = lo; i < hi; ++i) {
    if (mode == 2) {
      a.set_i32(out + i, 0);
      continue;
    }
    const std::int32_t x = a.i32(ca + i), y = a.i32(cb + i);
    const bool valid = counted(x, k) && counted(y, k);
    // An invalid pair keeps -1, which counted() rejects if these codes are grouped later.
    std::int32_t v = -1;
    if (mode == 0) {
      if (valid) {
        // Unsigned arithmetic makes an overflow wrap instead of being undefined; k = 3 with codes
        // 2 and 1 gives 7.
        v = static_cast<std::int32_t>(static_cast<std::uint32_t>(x) * static_cast<std::uint32_t>(k) +
                                      static_cast<std::uint32_t>(y));
      }
    } else if (valid && x == y) {
      v = x;
    }
    a.set_i32(out + i, v);
  }
}

void task_error_terms(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<ErrorTermsSlots>(p);
  const std::int64_t tg = rec.targets, pr = rec.predictions, out = rec.out, width = rec.width, kind = rec.kind,
                     broadcast = rec.broadcast;
  const float param = (kind == 4 || kind == 5) ? a.ff(rec.param) : 0.0f;
  for (std::int64_t i = lo; i < hi; ++i) {
    // With width 3, item 7 reads prediction 1; width 0 is caught to avoid a modulo by zero.
    const std::int64_t at = broadcast == 1 ? (width == 0 ? 0 : i % width) : i;
    a.set_f(out + i, error_term(a.ff(tg + i), a.ff(pr + at), kind, param));
  }
}

}  // namespace deruzo::x_metrics::grouping
