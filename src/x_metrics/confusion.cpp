/*
 * Computes confusion-count metrics, with the kind word choosing both the record layout and the
 * kernel. Kernels with a single result run once, in the range holding item 0; the others run per
 * item. Steps that depend on each other communicate through the arena: the total from normalise 0
 * is read by normalise 1, kappa stages hand their margins on in scratch words, and block sums are
 * combined in place by pair folds. Those steps must therefore run as separate, completed passes in
 * order.
 */
#include "x_metrics/confusion.hpp"

#include <algorithm>

namespace deruzo::x_metrics::confusion {

using namespace common;

namespace {

std::int64_t cnt64(const Arena& a, std::int64_t i) { return std::int64_t{a.i32(i + 1)} - std::int64_t{a.i32(i)}; }

// Count mode stores exact int64 values and weighted mode binary64, so a reader needs the mode too.
// With total 10, tp 3, true 5 and predicted 4: fp 1, fn 2, tn 10 - (4 + 2) = 4.
void per_label(const Arena& a, const PerLabelSlots& rec, std::int64_t i) {
  const std::int64_t out = rec.out + 8 * i;
  if (rec.mode == 0) {
    const std::int64_t tp = cnt64(a, rec.true_pos + i), t = cnt64(a, rec.true_counts + i),
                       pr = cnt64(a, rec.pred_counts + i);
    const std::int64_t fp = pr - tp, fn = t - tp, tn = std::int64_t{rec.total} - (pr + fn);
    put_i64(a, out, tn);
    put_i64(a, out + 2, fp);
    put_i64(a, out + 4, fn);
    put_i64(a, out + 6, tp);
    return;
  }
  const u64 tp = F(a, rec.true_pos + i), fp = sub(F(a, rec.pred_counts + i), tp),
            fn = sub(F(a, rec.true_counts + i), tp);
  const u64 tn = sub(sub(sub(F(a, rec.total), tp), fp), fn);
  put_d(a, out, tn);
  put_d(a, out + 2, fp);
  put_d(a, out + 4, fn);
  put_d(a, out + 6, tp);
}

// S2, the sum of predicted counts, serves as the grand total for both margins. True counts 2, 2,
// predicted 1, 3 and correct 1, 2 give num = 3 * 4 - 8 = 4, prod = (16 - 10) * (16 - 8) = 48 and a
// value of about 0.577.
void matthews(const Arena& a, const MatthewsSlots& rec) {
  const std::int64_t n = rec.n, m = rec.mode, O = rec.out;
  u64 S1 = 0, S2 = 0, Suv = 0, Svv = 0, Suu = 0;
  for (std::int64_t j = 0; j < n; ++j) S1 = add(S1, V(a, m, rec.correct + j));
  for (std::int64_t j = 0; j < n; ++j) S2 = add(S2, V(a, m, rec.pred_counts + j));
  for (std::int64_t j = 0; j < n; ++j) {
    const u64 u = V(a, m, rec.true_counts + j), v = V(a, m, rec.pred_counts + j);
    Suv = add(Suv, mul(u, v));
    Svv = add(Svv, mul(v, v));
    Suu = add(Suu, mul(u, u));
  }
  const u64 num = sub(mul(S1, S2), Suv), q = mul(S2, S2);
  const u64 prod = mul(sub(q, Svv), sub(q, Suu));
  a.set_i32(O, 0);
  // Happens when one margin lies wholly in a single class; the value is then 0 with status 0, not
  // a division by zero.
  if (is_zero(prod)) {
    put_d(a, O + 2, 0);
  } else if ((prod >> 63) != 0 && !is_nan(prod)) {
    a.set_i32(O, 1);
    put_d(a, O + 2, kNaN);
  } else {
    put_d(a, O + 2, div(num, sf::sf64_sqrt(prod)));
  }
}

void accuracy(const Arena& a, const AccuracySlots& rec) {
  const std::int64_t n = rec.n, m = rec.mode, O = rec.out;
  u64 S, T;
  std::int32_t C = 0, missed = 0;
  if (m == 0) {
    S = 0;
    std::int64_t c = 0;
    for (std::int64_t j = 0; j < n; ++j) {
      S = add(S, N(a, rec.correct + j));
      c += cnt64(a, rec.correct + j);
    }
    C = static_cast<std::int32_t>(static_cast<std::uint32_t>(c));
    T = f64(rec.total);
    missed = static_cast<std::int32_t>(static_cast<std::uint32_t>(rec.total) - static_cast<std::uint32_t>(C));
  } else {
    S = D(a, rec.total);
    T = D(a, std::int64_t{rec.total} + 2);
  }
  const u64 miss = sub(T, S);
  a.set_i32(O, is_zero(T) ? 1 : 0);
  a.set_i32(O + 1, C);
  put_d(a, O + 2, S);
  put_d(a, O + 4, miss);
  a.set_i32(O + 10, missed);
  if (!is_zero(T)) {
    put_d(a, O + 6, div(miss, T));
    put_d(a, O + 8, div(S, T));
  } else {
    put_d(a, O + 6, kNaN);
    // Zero total: count mode reports the correct sum itself, weighted mode NaN, and the loss is
    // NaN in both.
    put_d(a, O + 8, (m == 0 && rec.total == 0) ? div(S, kOne) : kNaN);
  }
}

void normalised(const Arena& a, const NormalisedSlots& rec, std::int64_t i) {
  const std::int64_t k = rec.k, m = rec.mode, mode = rec.normalise, O = rec.out;
  auto v = [&](std::int64_t e) { return V(a, m, rec.cells + e); };
  if (mode == 0) {
    if (i != 0) return;
    u64 s = 0;
    for (std::int64_t e = 0; e < k * k; ++e) s = add(s, v(e));
    put_d(a, rec.total, s);
    return;
  }
  if (i >= k) return;
  if (mode == 1 || mode == 2 || mode == 4) {
    u64 s = mode == 1 ? D(a, rec.total) : 0;
    if (mode == 2) {
      for (std::int64_t j = 0; j < k; ++j) s = add(s, v(i * k + j));
    }
    for (std::int64_t j = 0; j < k; ++j) {
      const std::int64_t e = i * k + j;
      put_d(a, O + 2 * e, mode == 4 ? v(e) : is_zero(s) ? 0 : div(v(e), s));
    }
    return;
  }
  // By column (3); any other word divides row i by the sum of column i.
  u64 s = 0;
  for (std::int64_t j = 0; j < k; ++j) s = add(s, v(j * k + i));
  for (std::int64_t j = 0; j < k; ++j) {
    const std::int64_t e = mode == 3 ? j * k + i : i * k + j;
    put_d(a, O + 2 * e, is_zero(s) ? 0 : div(v(e), s));
  }
}

// Work holds five parts: column sums at W, row sums at W + 2k, observed and expected disagreement
// per row at W + 4k and W + 6k, and the total at W + 8k. Stages 0 to 3 fill and use them in that
// order, each needing all items of the one before.
void kappa(const Arena& a, const KappaSlots& rec, std::int64_t i) {
  const std::int64_t k = rec.k, m = rec.mode, stage = rec.stage, R = rec.out, W = rec.work;
  auto v = [&](std::int64_t r, std::int64_t c) { return V(a, m, rec.cells + r * k + c); };
  if (stage == 0) {
    if (i >= k) return;
    u64 col = 0, row = 0;
    for (std::int64_t j = 0; j < k; ++j) {
      col = add(col, v(j, i));
      row = add(row, v(i, j));
    }
    put_d(a, W + 2 * i, col);
    put_d(a, W + 2 * k + 2 * i, row);
    return;
  }
  if (stage == 1) {
    if (i != 0) return;
    u64 total = 0;
    for (std::int64_t j = 0; j < k; ++j) total = add(total, D(a, W + 2 * j));
    put_d(a, W + 8 * k, total);
    a.set_i32(R, is_zero(total) ? 1 : 0);
    return;
  }
  if (stage == 2 ? i >= k : i != 0) return;
  const u64 total = D(a, W + 8 * k);
  // Stage 1 has already set status 1 for a zero total; returning leaves that status and writes no
  // value.
  if (is_zero(total)) return;
  if (stage == 2) {
    const u64 col = D(a, W + 2 * i);
    u64 obs = 0, ex = 0;
    for (std::int64_t j = 0; j < k; ++j) {
      const std::int64_t d = i - j;
      const u64 w = d == 0 ? 0 : rec.weighting == 0 ? kOne : rec.weighting == 1 ? f64(d < 0 ? -d : d) : f64(d * d);
      obs = add(obs, mul(w, v(i, j)));
      // Column total i times row total j is the expected count of cell (j, i). The weights are
      // symmetric, so summed over all items this equals the total for (i, j) apart from rounding.
      ex = add(ex, mul(w, div(mul(col, D(a, W + 2 * k + 2 * j)), total)));
    }
    put_d(a, W + 4 * k + 2 * i, obs);
    put_d(a, W + 6 * k + 2 * i, ex);
    return;
  }
  u64 A = 0, B = 0;
  for (std::int64_t j = 0; j < k; ++j) {
    A = add(A, D(a, W + 4 * k + 2 * j));
    B = add(B, D(a, W + 6 * k + 2 * j));
  }
  // No expected disagreement, as when every sample sits in one class for both margins: status 2
  // and no value.
  if (k < 1 || is_zero(B)) {
    a.set_i32(R, 2);
  } else {
    put_d(a, R + 2, sub(kOne, div(A, B)));
  }
}

void likelihood(const Arena& a, const LikelihoodSlots& rec) {
  const std::int64_t m = rec.mode, O = rec.out, c = rec.cells;
  const u64 tn = V(a, m, c), fp = V(a, m, c + 1), fn = V(a, m, c + 2), tp = V(a, m, c + 3);
  const u64 s1 = add(tp, fn), s2 = add(tn, fp);
  // Bits 2 and 4 start set and are cleared when their ratio is written; a ratio left flagged has
  // untouched output words. For tn 8, fp 2, fn 1, tp 4 the ratios are 40 / 10 = 4 and 10 / 40 =
  // 0.25.
  std::int32_t flags = (is_zero(s1) ? 1 : 0) | 2 | 4;
  if (!is_zero(fp)) {
    put_d(a, O + 2, div(mul(tp, s2), mul(fp, s1)));
    flags &= ~2;
  }
  if (!is_zero(tn)) {
    put_d(a, O + 4, div(mul(fn, s2), mul(tn, s1)));
    flags &= ~4;
  }
  a.set_i32(O, flags);
}

void column_total(const Arena& a, const ColumnTotalSlots& rec) {
  const std::int64_t n = rec.n;
  if (rec.mode == 0) {
    std::int64_t s = 0;
    for (std::int64_t j = 0; j < n; ++j) s += a.i32(rec.x + j);
    put_i64(a, rec.out, s);
    return;
  }
  u64 s = 0;
  for (std::int64_t j = 0; j < n; ++j) s = add(s, F(a, rec.x + j));
  put_d(a, rec.out, s);
}

void block_sums(const Arena& a, const BlockSumsSlots& rec, std::int64_t i) {
  const std::int64_t n = rec.n, L = rec.classes;
  u64 in = 0, tot = 0;
  const std::int64_t end = std::min<std::int64_t>(256 * i + 256, n);
  for (std::int64_t e = 256 * i; e < end; ++e) {
    const u64 x = F(a, rec.x + e);
    tot = add(tot, x);
    const std::int32_t lab = a.i32(rec.labels + e);
    if (lab >= 0 && lab < L) in = add(in, x);
  }
  put_d(a, rec.out + 4 * i, in);
  put_d(a, rec.out + 4 * i + 2, tot);
}

// Running strides 1, 2, 4 in turn gathers everything in record 0: with 5 records, 1 joins 0 and 3
// joins 2, then 2 joins 0, then 4 joins 0.
void pair_fold(const Arena& a, const PairFoldSlots& rec, std::int64_t i) {
  const std::int64_t s = rec.stride, R = rec.records;
  // A stride below 1 would fold one record into itself from many items at once. With
  // s >= 1 an item at or past R has r1 >= R; below it 2 * s * i fits (both under 2^31).
  if (s < 1 || i >= R) return;
  const std::int64_t r1 = 2 * s * i, r2 = r1 + s;
  if (r2 >= R) return;
  const std::int64_t x = rec.blocks + 4 * r1, y = rec.blocks + 4 * r2;
  put_d(a, x, add(D(a, x), D(a, y)));
  put_d(a, x + 2, add(D(a, x + 2), D(a, y + 2)));
}

}  // namespace

void task_confusion(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const std::int32_t kind = core::slots_of<KindSlots>(p).kind;
  const bool first = lo == 0 && hi > 0;
  switch (kind) {
    case 0: each_item(a, p, lo, hi, [](const PerLabelSlots& r) { return std::int64_t{r.labels}; }, per_label); return;
    case 1: if (first) matthews(a, core::slots_of<MatthewsSlots>(p)); return;
    case 2: if (first) accuracy(a, core::slots_of<AccuracySlots>(p)); return;
    case 3: each_item(a, p, lo, hi, kAllItems, normalised); return;
    case 4: each_item(a, p, lo, hi, kAllItems, kappa); return;
    case 5: if (first) likelihood(a, core::slots_of<LikelihoodSlots>(p)); return;
    case 6: if (first) column_total(a, core::slots_of<ColumnTotalSlots>(p)); return;
    case 7: each_item(a, p, lo, hi, kAllItems, block_sums); return;
    case 8: each_item(a, p, lo, hi, kAllItems, pair_fold); return;
    default: return;
  }
}

}  // namespace deruzo::x_metrics::confusion
