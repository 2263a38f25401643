/*
 * Computes skill scores, ratios, discounts, curve areas and pair weights on binary64 values held
 * as u64 bit patterns. task_skill reads the kind word and hands the record to one kernel, either
 * once for item 0 or through each_item for a range of items. The kernels keep no state between
 * calls: they read the arena at the record's offsets and write their results back there. An
 * undefined skill score becomes NaN, while a curve area also carries a status word.
 */
#include "x_metrics/skill.hpp"

#include <algorithm>
#include <utility>

namespace deruzo::x_metrics::skill {

using namespace common;

namespace {

// As a mask, kSign negates a value by xor and gives its magnitude when cleared.
constexpr u64 kSign = 0x8000000000000000ull;
constexpr u64 kHalf = 0x3FE0000000000000ull;
constexpr u64 kTwo = 0x4000000000000000ull;
constexpr u64 kClipLo = 0x3E80000000000000ull;  // 2^-23
constexpr u64 kClipHi = 0x3FEFFFFFC0000000ull;  // 1 - 2^-23
constexpr u64 kRowTol = 0x3EE4FE13EC9BF515ull;  // just above 1.001e-5

inline u64 divisor(const Arena& a, std::int32_t count, std::int32_t at) { return at < 0 ? f64(count) : F(a, at); }
inline bool positive(u64 x) { return (x & kSign) == 0 && !is_zero(x); }

void mean(const Arena& a, const SkillMeanSlots& rec) {
  u64 v = F(a, rec.sum);
  if (rec.divide != 0) v = div(v, divisor(a, rec.count, rec.divisor));
  if (rec.halve != 0) v = mul(v, kHalf);
  put_d(a, rec.out, v);
}

void ratio(const Arena& a, const RatioSlots& rec, std::int64_t i) {
  const u64 b = F(a, rec.den + i);
  a.set_f(rec.out + i, is_zero(b) ? 0.0f : flush(R(div(F(a, rec.num + i), b))));
}

// Index order is part of the result, since rounding depends on the order of the additions.
u64 count_total(const Arena& a, std::int32_t m, std::int64_t at, std::int64_t n) {
  u64 S = 0;
  for (std::int64_t j = 0; j < n; ++j) S = add(S, V(a, m, at + j));
  return S;
}

// H is a total over samples, not a mean, so the loss word has to be a total too. Counts 1 and 3
// give S = 4, shares 0.25 and 0.75, and H = 1 * 1.386 + 3 * 0.288, about 2.249.
void log_loss_skill(const Arena& a, const LogLossSkillSlots& rec) {
  const std::int64_t n = rec.n;
  const u64 S = count_total(a, rec.mode, rec.counts, n);
  if (is_zero(S)) {
    put_d(a, rec.out, kNaN);
    return;
  }
  u64 H = 0;
  for (std::int64_t j = 0; j < n; ++j) {
    const u64 v = V(a, rec.mode, rec.counts + j);
    if (is_zero(v)) continue;
    u64 q = div(v, S);
    // Nonnegative binary64 patterns order like their integers, so the clip compares bits. The
    // upper bound matters when one class holds all the samples: q = 1 would make its log, and with
    // it H, zero and the score NaN.
    if (static_cast<std::int64_t>(q) <= static_cast<std::int64_t>(kClipLo)) q = kClipLo;
    if (static_cast<std::int64_t>(q) >= static_cast<std::int64_t>(kClipHi)) q = kClipHi;
    H = add(H, mul(v, sf::sf64_log(q) ^ kSign));
  }
  put_d(a, rec.out, is_zero(H) ? kNaN : sub(kOne, div(F(a, rec.loss), H)));
}

void brier_skill(const Arena& a, const BrierSkillSlots& rec) {
  const u64 model = div(F(a, rec.loss), divisor(a, rec.count, rec.divisor));
  const std::int64_t n = rec.n;
  const std::int32_t m = rec.mode;
  const u64 S = count_total(a, m, rec.counts, n);
  if (is_zero(S)) {
    put_d(a, rec.out, kNaN);
    return;
  }
  // G adds, per sample, the squared distance between its one-hot class and the class shares.
  // Counts 1 and 3 give g = 1.125 and 0.125, G = 1.5 and B = 0.375. A single nonempty class gives
  // B = 0 and so NaN.
  u64 G = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    u64 g = 0;
    for (std::int64_t j = 0; j < n; ++j) {
      const u64 t = sub(i == j ? kOne : 0, div(V(a, m, rec.counts + j), S));
      g = add(g, mul(t, t));
    }
    G = add(G, mul(V(a, m, rec.counts + i), g));
  }
  const u64 B = div(G, S);
  put_d(a, rec.out, is_zero(B) ? kNaN : sub(kOne, div(model, B)));
}

void discount(const Arena& a, const DiscountSlots& rec, std::int64_t i) {
  // The offset of 2 keeps the first logarithm above zero. With base 2, item 0 gives 1 and item 2
  // gives 1 / log2(4) = 0.5.
  const u64 v = div(kOne, div(sf::sf64_log(f64(i + 2)), sf::sf64_log(D(a, rec.base))));
  a.set_f(rec.out + i, flush(R(v)));
}

void row_sum(const Arena& a, const RowSumSlots& rec, std::int64_t i) {
  const std::int64_t w = rec.width;
  u64 s = 0;
  for (std::int64_t j = 0; j < w; ++j) s = add(s, E(a, rec.probs + w * i + j));
  const u64 d = sub(s, kOne);
  // Comparing magnitude bits also catches a NaN sum, whose pattern lies above the tolerance. A
  // passing row leaves the flag untouched, so an earlier failure stays recorded.
  if ((d & ~kSign) >= kRowTol) store_flag(a, rec.flag);
}

void curve_area(const Arena& a, const CurveAreaSlots& rec, std::int64_t i) {
  const std::int64_t r = rec.folds + 10 * i;
  if (rec.counts >= 0) put_d(a, rec.counts_out + 2 * i, V(a, rec.mode, rec.counts + i));
  const u64 s = add(F(a, r), F(a, r + 1));
  const u64 x = F(a, r + 2), y = F(a, r + 3);
  const std::int32_t h = a.i32(r + 4), cnt = a.i32(r + 9);
  const std::int64_t out = rec.out + 2 * i, status = rec.status + i;
  if (rec.measure == 0) {
    if (cnt >= 1 && positive(x) && positive(y)) {
      // s is twice the unnormalised area, hence the factor 2: s = 6, x = 3 and y = 2 give 6 / 12 =
      // 0.5. Without both factors positive the area is NaN with status 1.
      put_d(a, out, div(s, mul(mul(kTwo, x), y)));
      a.set_i32(status, 0);
    } else {
      put_d(a, out, kNaN);
      a.set_i32(status, 1);
    }
    return;
  }
  a.set_i32(status, 0);
  // An empty fold or a zero y is a plain 0 with status 0; a fold with h of 1 or more also gives 0,
  // but status 2 tells the two apart.
  if (cnt < 1 || is_zero(y)) {
    put_d(a, out, 0);
  } else if (h < 1) {
    const u64 q = div(s, y);
    put_d(a, out, positive(q) ? q : 0);
  } else {
    put_d(a, out, 0);
    a.set_i32(status, 2);
  }
}

void sample_mean(const Arena& a, const SampleMeanSlots& rec) {
  const std::int64_t n = rec.n;
  if (rec.weighted == 0) {
    u64 s = 0;
    for (std::int64_t j = 0; j < n; ++j) s = add(s, D(a, rec.values + 2 * j));
    put_d(a, rec.out, div(s, f64(n)));
    return;
  }
  u64 W = 0;
  for (std::int64_t j = 0; j < n; ++j) W = add(W, D(a, rec.weights + 2 * j));
  // No samples or a zero weight total yields 0, which avoids dividing by zero.
  if (n <= 0 || is_zero(W)) {
    put_d(a, rec.out, 0);
    return;
  }
  u64 s = 0;
  for (std::int64_t j = 0; j < n; ++j) s = add(s, mul(D(a, rec.values + 2 * j), D(a, rec.weights + 2 * j)));
  put_d(a, rec.out, div(s, W));
}

void indicator(const Arena& a, const TwoCodeSlots& rec, std::int64_t i) {
  const std::int32_t v = a.i32(rec.codes + i);
  a.set_f(rec.out + i, (v == rec.code_a || v == rec.code_b) ? 1.0f : 0.0f);
}

void pair_terms(const Arena& a, const PairTermsSlots& rec, std::int64_t i) {
  const auto [x, y] = ovo_pair(std::int64_t{rec.first} + i, rec.k);
  put_d(a, rec.mean_out + 2 * i, mul(add(D(a, rec.aucs + 4 * i), D(a, rec.aucs + 4 * i + 2)), kHalf));
  const std::int64_t cx = std::int64_t{a.i32(rec.starts + x + 1)} - a.i32(rec.starts + x);
  const std::int64_t cy = std::int64_t{a.i32(rec.starts + y + 1)} - a.i32(rec.starts + y);
  // Neighbouring starts differ by the class size. Starts 0, 2, 5, 10 give sizes 2, 3, 5, so pair
  // (0, 1) has share 5 / 10. Shares over all pairs add up to k - 1, not 1.
  put_d(a, rec.share_out + 2 * i, div(f64(cy + cx), f64(rec.total)));
}


}  // namespace

std::pair<std::int64_t, std::int64_t> ovo_pair(std::int64_t t, std::int64_t k) {
  // Class x leads k - 1 - x pairs, so t drops by that much per step. For k = 4, t = 3 passes the
  // three pairs of class 0 and lands on (1, 2).
  for (std::int64_t x = 0; x + 1 < k; ++x) {
    if (t < k - 1 - x) return {x, x + 1 + t};
    t -= k - 1 - x;
  }
  return {0, 0};
}

void task_skill(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const std::int32_t kind = core::slots_of<KindSlots>(p).kind;
  if (kind == 0 || kind == 2 || kind == 3 || kind == 7) {
    // Of the ranges a run is cut into, just the one holding item 0 does the work, so the output is
    // written once.
    if (lo > 0 || hi < 1) return;
    if (kind == 0) mean(a, core::slots_of<SkillMeanSlots>(p));
    if (kind == 2) log_loss_skill(a, core::slots_of<LogLossSkillSlots>(p));
    if (kind == 3) brier_skill(a, core::slots_of<BrierSkillSlots>(p));
    if (kind == 7) sample_mean(a, core::slots_of<SampleMeanSlots>(p));
    return;
  }
  switch (kind) {
    case 1: each_item(a, p, lo, hi, kItemsN, ratio); return;
    case 4: each_item(a, p, lo, hi, kItemsN, discount); return;
    case 5: each_item(a, p, lo, hi, kItemsN, row_sum); return;
    case 6: each_item(a, p, lo, hi, kItemsN, curve_area); return;
    case 8: each_item(a, p, lo, hi, kItemsN, indicator); return;
    case 9: each_item(a, p, lo, hi, kItemsN, pair_terms); return;
    default: return;
  }
}

}  // namespace deruzo::x_metrics::skill
