/*
 * Turns per-class counts into class scores inside the arena; the record picks Jaccard, balanced
 * accuracy, or precision, recall and F-beta. Each kernel reads its counts through V, so count mode
 * takes differences of neighbouring words and weighted mode takes floats. Word O receives flags,
 * binary64 averages start at O + 2, and per-class scores follow from O + 8 where the metric has
 * them. Those scores are written first because the averaging steps read them back from the arena.
 */
#include "x_metrics/cls_epi.hpp"

#include <algorithm>

namespace deruzo::x_metrics::cls_epi {

using namespace common;

namespace {

void balanced_accuracy(const Arena& a, const ClsEpiSlots& slots) {
  const std::int64_t k = slots.k, m = slots.mode, O = slots.out;
  if (k < 1) {
    a.set_i32(O, 0);
    a.set_i32(O + 1, 0);
    put_d(a, O + 2, kNaN);
    return;
  }
  std::int64_t c = 0;
  u64 S = 0;
  for (std::int64_t j = 0; j < k; ++j) {
    const u64 t = V(a, m, slots.true_counts + j);
    // A class with no true weight has no recall; skipping it also keeps it out of c, the divisor
    // below.
    if (is_zero(t)) continue;
    ++c;
    S = add(S, div(V(a, m, slots.true_pos + j), t));
  }
  a.set_i32(O, 0);
  a.set_i32(O + 1, static_cast<std::int32_t>(c));
  if (c == 0) {
    put_d(a, O + 2, kNaN);
    return;
  }
  const u64 mean = div(S, f64(c));
  if (slots.zero_division == 0) {
    put_d(a, O + 2, mean);
  } else if (c == 1) {
    // With one class f is 1 and the rescaling would divide by zero.
    put_d(a, O + 2, kNaN);
  } else {
    const u64 f = div(kOne, f64(c));
    put_d(a, O + 2, div(sub(mean, f), sub(kOne, f)));
  }
}

// The NaN for word 2 is dropped later by nan_mean, so such classes leave a macro average instead
// of lowering it.
u64 zero_division(std::int32_t w) { return w == 1 ? kOne : w == 2 ? kNaN : 0; }

// (sum of non-NaN values) / (their count), or NaN when there is none.
u64 nan_mean(const Arena& a, std::int64_t at, std::int64_t cnt) {
  u64 s = 0;
  std::int64_t J = 0;
  for (std::int64_t e = 0; e < cnt; ++e) {
    const u64 v = D(a, at + 2 * e);
    if (is_nan(v)) continue;
    s = add(s, v);
    ++J;
  }
  return J == 0 ? kNaN : div(s, f64(J));
}

void jaccard(const Arena& a, const ClsEpiSlots& slots) {
  const std::int64_t k = slots.k, m = slots.mode, O = slots.out;
  const u64 z = zero_division(slots.zero_division);
  auto den = [&](std::int64_t j) {
    return sub(add(V(a, m, slots.pred_counts + j), V(a, m, slots.true_counts + j)), V(a, m, slots.true_pos + j));
  };
  if (slots.average == 1) {
    u64 T = 0, Q = 0;
    for (std::int64_t j = 0; j < k; ++j) {
      T = add(T, V(a, m, slots.true_pos + j));
      Q = add(Q, den(j));
    }
    u64 v;
    if (k < 1 || is_zero(Q)) {
      v = z;
      a.set_i32(O, 1);
    } else {
      v = div(T, Q);
      a.set_i32(O, 0);
    }
    if (!is_nan(v)) v = div(add(0, v), kOne);
    put_d(a, O + 2, v);
    return;
  }
  bool zero_den = false;
  for (std::int64_t j = 0; j < k; ++j) {
    const u64 d = den(j);
    zero_den = zero_den || is_zero(d);
    put_d(a, O + 8 + 2 * j, is_zero(d) ? z : div(V(a, m, slots.true_pos + j), d));
  }
  a.set_i32(O, zero_den ? 1 : 0);
  if (slots.average == 0) return;
  // Weighted by true counts. A NaN score is not skipped here, so it makes the average NaN even at
  // weight zero; when no class has true weight, the plain mean below is used instead.
  if (slots.average == 3) {
    bool any = false;
    for (std::int64_t j = 0; j < k; ++j) any = any || !is_zero(V(a, m, slots.true_counts + j));
    if (any) {
      u64 A = 0, B = 0;
      for (std::int64_t j = 0; j < k; ++j) {
        const u64 t = V(a, m, slots.true_counts + j);
        A = add(A, mul(D(a, O + 8 + 2 * j), t));
        B = add(B, t);
      }
      put_d(a, O + 2, div(A, B));
      return;
    }
  }
  put_d(a, O + 2, k < 1 ? kNaN : nan_mean(a, O + 8, k));
}

void prf(const Arena& a, const ClsEpiSlots& slots) {
  const std::int64_t k = slots.k, m = slots.mode, O = slots.out;
  const u64 z = zero_division(slots.zero_division);
  const bool micro = slots.average == 1;
  const std::int64_t cnt = micro ? 1 : std::max<std::int64_t>(k, 0);
  if (cnt < 1) {
    a.set_i32(O, 0);
    if (slots.average == 0) return;
    put_d(a, O + 2, kNaN);
    put_d(a, O + 4, kNaN);
    put_d(a, O + 6, kNaN);
    return;
  }
  // Three arrays of cnt binary64 values, two words each; with cnt = 3 they start at O + 8, O + 14
  // and O + 20.
  const std::int64_t P0 = O + 8, R0 = O + 8 + 2 * cnt, C0 = O + 8 + 4 * cnt;
  std::int32_t flags = 0;
  for (std::int64_t e = 0; e < cnt; ++e) {
    u64 g = 0, h = 0, o = 0;
    bool forced = false;
    if (micro) {
      for (std::int64_t j = 0; j < k; ++j) {
        g = add(g, V(a, m, slots.true_pos + j));
        o = add(o, V(a, m, slots.pred_counts + j));
        h = add(h, V(a, m, slots.true_counts + j));
      }
      forced = k < 1;
    } else {
      g = V(a, m, slots.true_pos + e);
      h = V(a, m, slots.true_counts + e);
      o = V(a, m, slots.pred_counts + e);
    }
    u64 prec, rec;
    if (forced) {
      prec = rec = z;
      flags |= 3;
    } else {
      if (is_zero(o)) {
        prec = z;
        flags |= 1;
      } else {
        prec = div(g, o);
      }
      if (is_zero(h)) {
        rec = z;
        flags |= 2;
      } else {
        rec = div(g, h);
      }
    }
    u64 chosen = rec;
    if (slots.score == 1) {
      chosen = prec;
    } else if (slots.score == 2) {
      // F-beta as (1 + beta^2) tp / (beta^2 true + pred): for beta 1, tp 2, true 4 and predicted 3
      // this is 4 / 7. Flag bit 4 marks a zero denominator, beside 1 for precision and 2 for
      // recall.
      const u64 den = add(mul(D(a, slots.fbeta + 2), h), o);
      if (is_zero(den)) {
        chosen = z;
        flags |= 4;
      } else {
        chosen = div(mul(D(a, slots.fbeta), g), den);
      }
    }
    put_d(a, P0 + 2 * e, prec);
    put_d(a, R0 + 2 * e, rec);
    put_d(a, C0 + 2 * e, chosen);
  }
  a.set_i32(O, flags);
  if (slots.average == 0) return;
  const std::int64_t arrays[3] = {P0, R0, C0};
  for (int s = 0; s < 3; ++s) {
    const std::int64_t at = arrays[s];
    u64 avg = kNaN;
    bool done = false;
    if (slots.average == 3) {
      u64 W = 0, num = 0;
      std::int64_t J = 0;
      for (std::int64_t e = 0; e < cnt; ++e) {
        const u64 v = D(a, at + 2 * e);
        if (is_nan(v)) continue;
        ++J;
        // A skipped NaN score also keeps its support out of W, so the remaining weights still sum
        // to one.
        const u64 t = V(a, m, slots.true_counts + e);
        W = add(W, t);
        num = add(num, mul(v, t));
      }
      if (J > 0 && !is_zero(W)) {
        avg = div(num, W);
        done = true;
      }
    }
    if (!done) avg = nan_mean(a, at, cnt);
    put_d(a, O + 2 + 2 * s, avg);
  }
}

}  // namespace

void cls_epi_unit(const Arena& a, const std::int32_t* p) {
  const auto slots = core::slots_of<ClsEpiSlots>(p);
  if (slots.metric == 1) {
    balanced_accuracy(a, slots);
  } else if (slots.metric == 0) {
    jaccard(a, slots);
  } else {
    prf(a, slots);
  }
}

void task_cls_epi(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  if (lo == 0 && hi > 0) cls_epi_unit(a, p);
}

}  // namespace deruzo::x_metrics::cls_epi
