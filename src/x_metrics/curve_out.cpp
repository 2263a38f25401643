/*
 * Turns cumulative false and true positive counts into finished curves, and x/y points into a
 * trapezoid area, with binary64 values handled as raw 64-bit patterns. For DET, task_det_slice
 * must run before task_points, which reads the status, length and first point it left; in the
 * other modes task_points writes the header itself. Areas are summed per block by task_block_area,
 * then folded in index order by task_total_area. One-off work is done by the call whose range
 * holds item 0.
 */
#include "x_metrics/curve_out.hpp"

#include <algorithm>

namespace deruzo::x_metrics::curve_out {

using namespace common;

namespace {

constexpr u64 kSign = 0x8000000000000000ull;
constexpr u64 kTwo = 0x4000000000000000ull;
constexpr u64 kPosInf = kInf;
constexpr u64 kNegInf = kInf | kSign;

// K at word `at`, guarded: a count past n skips the work and sets the run flag (-1).
std::int64_t count_at(const Arena& a, std::int64_t at, std::int64_t n) {
  const std::int64_t K = a.i32(at);
  if (K > n) {
    a.flag();
    return -1;
  }
  // A negative stored count passes through without setting the flag; callers treat it like the -1,
  // with an empty loop or an early return.
  return K;
}

inline bool positive(u64 x) { return (x & kSign) == 0 && !is_zero(x); }
inline bool usable(u64 x) { return positive(x) && !is_nan(x); }
inline bool is_inf(u64 x) { return (x & ~kSign) == kInf; }

// x < y on the bit patterns (zeros equal; NaN patterns ordered by their bits).
bool less(u64 x, u64 y) {
  if (is_zero(x) && is_zero(y)) return false;
  const bool nx = (x & kSign) != 0, ny = (y & kSign) != 0;
  if (nx != ny) return nx;
  // Among negatives the larger pattern is the smaller number: -2 is 0xC000... and -1 is 0xBFF0...,
  // so less(-2, -1) holds through x > y.
  return nx ? x > y : x < y;
}

// Six words: count, status, then N and P in two words each. Status is 0 for a usable curve, 1 for
// an empty input and 2 for a DET curve whose N or P is zero.
struct Header {
  const Arena& a;
  std::int64_t at;
  std::int32_t count() const { return a.i32(at); }
  std::int32_t status() const { return a.i32(at + 1); }
  void set(std::int32_t count, std::int32_t status) const {
    a.set_i32(at, count);
    a.set_i32(at + 1, status);
  }
  void totals(u64 N, u64 P) const {
    put_d(a, at + 2, N);
    put_d(a, at + 4, P);
  }
};

// Two-sum step of the block and total sums: S takes t, C the rounding error.
void two_sum(u64& S, u64& C, u64 t, u64 s1) {
  // s1 is the caller's rounded S + t, already checked to be finite. With S = 2^53 and t = 1, s1
  // stays 2^53, bv is 0 and e is 1, so the lost unit lands in C. S is overwritten last because the
  // error needs its old value.
  const u64 bv = sub(s1, S);
  const u64 av = sub(s1, bv);
  const u64 e = add(sub(S, av), sub(t, bv));
  C = add(C, e);
  S = s1;
}

}  // namespace

void task_keep_flags(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<KeepFlagsSlots>(p);
  const std::int64_t n = s.rows, tps = s.tps, F = s.flags;
  const std::int64_t K = count_at(a, s.counts, n);
  for (std::int64_t i = lo; i < hi && i < K; ++i) {
    std::int32_t flag = 1;
    // Both end points stay, and a NaN compares unequal, so it keeps the point. For tps 1, 1, 1, 2
    // the flags are 1, 0, 1, 1.
    if (i != 0 && K >= 3 && i < K - 1) {
      const float t0 = a.f(tps + i - 1), t1 = a.f(tps + i), t2 = a.f(tps + i + 1);
      flag = (t0 == t1 && t1 == t2) ? 0 : 1;
    }
    a.set_i32(F + i, flag);
  }
}

void task_det_slice(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  if (lo > 0 || hi < 1) return;
  const auto s = core::slots_of<DetSliceSlots>(p);
  const std::int64_t fps = s.fps, tps = s.tps;
  const Header h{a, s.header};
  const std::int64_t K = count_at(a, s.counts, s.rows);
  if (K < 0) return;
  if (K < 1) {
    h.set(0, 1);
    return;
  }
  const u64 N = E(a, fps + K - 1), P = E(a, tps + K - 1);
  h.totals(N, P);
  if (is_zero(N) || is_zero(P)) {
    h.set(0, 2);
    return;
  }
  // Position 0 is an implied point (0, 0) ahead of the stored ones, so position q reads stored
  // point q - 1. Both searches need fps and tps in nondecreasing order.
  auto vf = [&](std::int64_t q) { return q == 0 ? u64{0} : E(a, fps + q - 1); };
  auto vt = [&](std::int64_t q) { return q == 0 ? u64{0} : E(a, tps + q - 1); };
  std::int64_t l = 0, r = K + 1;
  while (l < r) {
    const std::int64_t mid = (l + r) / 2;
    if ((vf(mid) & kSign) == 0 && !is_zero(vf(mid)))
      r = mid;
    else
      l = mid + 1;
  }
  const std::int64_t lo1 = l;
  l = 0, r = K + 1;
  while (l < r) {
    const std::int64_t mid = (l + r) / 2;
    if (less(vt(mid), P))
      l = mid + 1;
    else
      r = mid;
  }
  // The slice runs from the last position with zero fps through the first whose tps reaches P.
  // With fps 0, 1, 2 and tps 1, 2, 2, lo1 and l are both 2, so first is 1, end is 3 and the count
  // is 2. If P is reached before position first, the count is 0.
  const std::int64_t first = std::max<std::int64_t>(lo1, 1) - 1, end = std::min<std::int64_t>(l + 1, K + 1);
  h.set(static_cast<std::int32_t>(end > first ? end - first : 0), 0);
  a.set_i32(s.first, static_cast<std::int32_t>(first));
}

void task_points(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<PointsSlots>(p);
  const std::int32_t mode = rec.mode;
  const std::int64_t n = rec.rows, fps = rec.fps, tps = rec.tps, thr = rec.thresholds;
  const std::int64_t O0 = rec.out, O1 = O0 + 2 * (n + 1), O2 = O0 + 4 * (n + 1);
  const Header h{a, rec.header};
  const std::int64_t K = count_at(a, rec.counts, n);
  if (K < 0) return;
  const u64 N = K >= 1 ? E(a, fps + K - 1) : 0, P = K >= 1 ? E(a, tps + K - 1) : 0;
  if (mode == 2) {
    if (h.status() != 0) return;
    const std::int64_t count = h.count(), W = a.i32(rec.first);
    for (std::int64_t i = lo; i < hi && i < count; ++i) {
      // The slice is stored in reverse, so the false positive rate falls along the output. Status
      // 0 means that neither divisor, N or P, is zero.
      const std::int64_t q = W + i, r = count - 1 - i;
      const u64 x = q == 0 ? 0 : E(a, fps + q - 1), y = q == 0 ? 0 : E(a, tps + q - 1);
      put_d(a, O0 + 2 * r, div(x, N));
      put_d(a, O1 + 2 * r, div(sub(P, y), P));
      put_d(a, O2 + 2 * r, q == 0 ? kPosInf : E(a, thr + q - 1));
    }
    return;
  }
  if (lo == 0 && hi > 0) {
    h.set(static_cast<std::int32_t>(K >= 1 ? K + 1 : 0), K < 1 ? 1 : 0);
    if (K >= 1) h.totals(N, P);
  }
  if (K < 1) return;
  for (std::int64_t i = lo; i < hi && i <= K; ++i) {
    if (mode == 0) {
      if (i == 0) {
        put_d(a, O0, usable(N) ? 0 : kNaN);
        put_d(a, O1, usable(P) ? 0 : kNaN);
        put_d(a, O2, kPosInf);
      } else {
        put_d(a, O0 + 2 * i, usable(N) ? div(E(a, fps + i - 1), N) : kNaN);
        put_d(a, O1 + 2 * i, usable(P) ? div(E(a, tps + i - 1), P) : kNaN);
        put_d(a, O2 + 2 * i, E(a, thr + i - 1));
      }
      continue;
    }
    // The added precision-recall point (1, 0) goes last and gets no threshold. With K = 2, fps 0,
    // 2 and tps 1, 2 the pairs are (0.5, 1), (1, 0.5), (1, 0).
    if (i == K) {
      put_d(a, O0 + 2 * K, kOne);
      put_d(a, O1 + 2 * K, 0);
      continue;
    }
    const std::int64_t r = K - 1 - i;
    const u64 tp = E(a, tps + i), fp = E(a, fps + i), s = add(tp, fp);
    put_d(a, O0 + 2 * r, is_zero(s) ? 0 : div(tp, s));
    put_d(a, O1 + 2 * r, is_zero(P) ? kOne : div(tp, P));
    put_d(a, O2 + 2 * r, E(a, thr + i));
  }
}

void task_block_area(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<BlockAreaSlots>(p);
  const std::int64_t n = s.rows, x = s.x, y = s.y, V = s.block_areas, B = s.block;
  for (std::int64_t c = lo; c < hi; ++c) {
    u64 S = 0, C = 0;
    std::int32_t flags = 0;
    const std::int64_t j1 = std::min(c * B + B, n);
    // Segment j joins points j - 1 and j and belongs to the block holding j, so none is lost or
    // doubled at a boundary: 5 points with B = 2 give segments 1, then 2 and 3, then 4.
    for (std::int64_t j = std::max<std::int64_t>(c * B, 1); j < j1; ++j) {
      const u64 dx = sub(D(a, x + 2 * j), D(a, x + 2 * j - 2));
      // Bit 1 marks a falling x step, 2 a rising or NaN one, 4 a NaN term, 8 and 16 a positive or
      // negative infinity. Non-finite terms only set their bit, which keeps S finite for the next
      // two_sum.
      flags |= is_zero(dx) ? 0 : (((dx & kSign) != 0 && !is_nan(dx)) ? 1 : 2);
      const u64 t = div(mul(dx, add(D(a, y + 2 * j), D(a, y + 2 * j - 2))), kTwo);
      if (is_nan(t)) {
        flags |= 4;
      } else if (is_inf(t)) {
        flags |= (t & kSign) ? 16 : 8;
      } else {
        const u64 s1 = add(S, t);
        if (is_inf(s1))
          flags |= (s1 & kSign) ? 16 : 8;
        else
          two_sum(S, C, t, s1);
      }
    }
    put_d(a, V + 5 * c, S);
    put_d(a, V + 5 * c + 2, C);
    a.set_i32(V + 5 * c + 4, flags);
  }
}

void task_total_area(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  if (lo > 0 || hi < 1) return;
  const auto s = core::slots_of<TotalAreaSlots>(p);
  const std::int64_t V = s.block_areas, nb = s.blocks, out = s.out;
  u64 S = 0, C = 0;
  std::int32_t flags = 0;
  for (std::int64_t b = 0; b < nb; ++b) {
    const u64 Sb = D(a, V + 5 * b), Cb = D(a, V + 5 * b + 2);
    const u64 s1 = add(S, Sb);
    if (is_inf(s1) || is_nan(s1))
      flags |= (s1 & kSign) ? 16 : 8;
    else
      two_sum(S, C, Sb, s1);
    C = add(C, Cb);
    flags |= a.i32(V + 5 * b + 4);
  }
  u64 R;
  if ((flags & (4 | 8 | 16)) == 0)
    R = add(S, C);
  else if ((flags & 4) || ((flags & 8) && (flags & 16)))
    R = kNaN;
  else
    R = (flags & 8) ? kPosInf : kNegInf;
  // When x only falls, the area comes out negated: x 2, 1, 0 with y at 1 sums to -2 with flags 1,
  // and the result is 2. Mixed directions (bits 1 and 2) keep their sign.
  if ((flags & 3) == 1 && !is_nan(R)) R ^= kSign;
  put_d(a, out, R);
  a.set_i32(out + 2, flags);
}

}  // namespace deruzo::x_metrics::curve_out
