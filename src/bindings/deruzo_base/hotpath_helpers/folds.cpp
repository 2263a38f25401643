/*
 * Places samples, or whole groups of samples, into cross-validation folds. For stratified samples,
 * strat_alloc_i64 computes a fold-by-class table, which strat_slots validates and expands into one
 * fold per place; the checking and the assigning function both go through it, so their refusals
 * agree. The group functions without such a table are greedy: they visit groups in an order from
 * _stable_order_f64 and give each to the fold that is best at that moment. Tables are row-major
 * with the class index running fastest, and bad input is reported by throwing Refusal.
 */
#include "bindings/deruzo_base/hotpath_helpers/folds.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "bindings/deruzo_base/hotpath_helpers/index_mask.hpp"
#include "common/refusal.hpp"

namespace deruzo::bindings::hotpath_helpers {
namespace {

// Two's-complement arithmetic without undefined overflow: counts are used as given.
std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrap_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// Division rounding toward minus infinity, for d >= 1.
std::int64_t floor_div(std::int64_t a, std::int64_t d) {
  std::int64_t q = a / d;
  // Integer division truncates toward zero, so an inexact negative quotient is one too high: -1 /
  // 3 gives 0 and is lowered to -1.
  if (a % d != 0 && a < 0) --q;
  return q;
}

}  // namespace

std::vector<std::int64_t> _stable_order_f64(std::span<const double> values) {
  const std::size_t len = values.size();
  std::vector<std::int64_t> a(len), b(len);
  for (std::size_t i = 0; i < len; ++i) a[i] = static_cast<std::int64_t>(i);
  // Before each pass, a holds sorted runs of length w; the pass merges neighbouring pairs into b.
  // Zero or one value needs no pass and returns the initial indices.
  for (std::size_t w = 1; w < len; w *= 2) {
    for (std::size_t lo = 0; lo < len; lo += 2 * w) {
      // Clamping both bounds lets the last run be short or empty; an empty right run is simply
      // copied through.
      const std::size_t mid = std::min(lo + w, len);
      const std::size_t hi = std::min(lo + 2 * w, len);
      std::size_t i = lo, j = mid, o = lo;
      while (i < mid && j < hi) {
        if (values[static_cast<std::size_t>(a[i])] > values[static_cast<std::size_t>(a[j])]) {
          b[o++] = a[j++];
        } else {
          b[o++] = a[i++];
        }
      }
      while (i < mid) b[o++] = a[i++];
      while (j < hi) b[o++] = a[j++];
    }
    // After the swap a holds the newest pass, so returning a is right for an odd or even number of
    // passes.
    std::swap(a, b);
  }
  return a;
}

void strat_alloc_i64(const std::int64_t* counts, std::int64_t k, std::int64_t n_folds, std::int64_t* alloc) {
  std::int64_t lo = 0;
  for (std::int64_t c = 0; c < k; ++c) {
    const std::int64_t hi = wrap_add(lo, counts[c]);
    for (std::int64_t f = 0; f < n_folds; ++f) {
      // Positions x below hi with x mod n_folds == f number floor((hi - f - 1) / n_folds) + 1; the
      // + 1 cancels in the difference. With counts {3, 2} and two folds, class 1 spans positions 3
      // and 4: fold 0 gets 2 - 1 = 1 and fold 1 gets 1 - 0 = 1. Rounding down matters at lo = 0,
      // where the numerator is negative.
      const std::int64_t up = floor_div(wrap_sub(wrap_sub(hi, f), 1), n_folds);
      const std::int64_t down = floor_div(wrap_sub(wrap_sub(lo, f), 1), n_folds);
      alloc[f * k + c] = wrap_sub(up, down);
    }
    lo = hi;
  }
}

namespace {

// The class blocks and the fold of every slot in them, after every check that comes before
// the first write.
struct StratSlots {
  // Has k + 1 entries: class c owns the places off[c] up to but excluding off[c + 1], and an empty
  // class has equal bounds.
  std::vector<std::int64_t> off;
  std::vector<std::int32_t> slot;
};

StratSlots strat_slots(const std::int32_t* codes, std::int64_t n, std::int64_t k, std::int64_t n_folds,
                       const std::int64_t* alloc, const std::int64_t* perm, const std::int64_t* counts) {
  // Exact total, so that counts wrapping around to n are not mistaken for a match.
  __int128 total = 0;
  for (std::int64_t c = 0; c < k; ++c) total += counts[c];
  if (total != n) throw Refusal("strat_fold_assign_i32: counts do not sum to n");
  for (std::int64_t c = 0; c < k; ++c) {
    // A matching total can hide a negative count, as {5, -1} does for n = 4, and that would make
    // the block offsets run backwards.
    if (counts[c] < 0) throw Refusal("strat_fold_assign_i32: counts do not match the class codes");
  }
  // From here the class blocks are ordered and lie inside [0, n].
  std::vector<std::int64_t> off(static_cast<std::size_t>(k) + 1, 0);
  for (std::int64_t c = 0; c < k; ++c) off[c + 1] = off[c] + counts[c];

  // Zero-filled, so places that alloc does not cover stay with fold 0.
  std::vector<std::int32_t> slot(static_cast<std::size_t>(n), 0);
  for (std::int64_t c = 0; c < k; ++c) {
    std::int64_t p = off[c];
    for (std::int64_t f = 0; f < n_folds; ++f) {
      const std::int64_t take = alloc[f * k + c];
      for (std::int64_t t = 0; t < take; ++t) {
        // Stops a class's run of folds from spilling into the next class's block, or past the end
        // of slot for the last class.
        if (p >= off[c + 1]) throw Refusal("strat_fold_assign_i32: alloc exceeds the class count");
        slot[p++] = static_cast<std::int32_t>(f);
      }
    }
  }

  // The samples up to the first out-of-range code may not outnumber their class counts;
  // with every code in range the tallies then equal the counts (both sum to n).
  {
    std::vector<std::int64_t> seen(static_cast<std::size_t>(k), 0);
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int32_t c = codes[i];
      // Stops quietly instead of refusing: the assigning loop reports this code itself, after
      // writing the samples before it.
      if (!in_range(c, k)) break;
      if (++seen[c] > counts[c]) throw Refusal("strat_fold_assign_i32: counts do not match the class codes");
    }
  }
  if (perm != nullptr) {
    std::vector<unsigned char> used(static_cast<std::size_t>(n), 0);
    for (std::int64_t c = 0; c < k; ++c) {
      for (std::int64_t r = off[c]; r < off[c + 1]; ++r) {
        const std::int64_t v = perm[r];
        // Entries are relative to the class block. The range test comes first so that the used
        // lookup stays in the block; counts[c] distinct entries in range then form a full
        // permutation.
        if (!in_range(v, counts[c]) || used[off[c] + v]) {
          throw Refusal("strat_fold_assign_i32: perm is not a permutation within each class");
        }
        used[off[c] + v] = 1;
      }
    }
  }
  return {std::move(off), std::move(slot)};
}

}  // namespace

void strat_fold_check(const std::int32_t* codes, std::int64_t n, std::int64_t k, std::int64_t n_folds,
                      const std::int64_t* alloc, const std::int64_t* perm, const std::int64_t* counts) {
  // The layout is discarded; the call matters only for what it may throw.
  strat_slots(codes, n, k, n_folds, alloc, perm, counts);
}

void strat_fold_assign_i32(const std::int32_t* codes, std::int64_t n, std::int64_t k, std::int64_t n_folds,
                           const std::int64_t* alloc, const std::int64_t* perm, const std::int64_t* counts,
                           std::int32_t* dst) {
  const StratSlots layout = strat_slots(codes, n, k, n_folds, alloc, perm, counts);
  const std::vector<std::int64_t>& off = layout.off;
  const std::vector<std::int32_t>& slot = layout.slot;
  std::vector<std::int64_t> next(static_cast<std::size_t>(k), 0);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int32_t c = codes[i];
    if (!in_range(c, k)) throw Refusal("strat_fold_assign_i32: class out of range");
    std::int64_t s = next[c]++;
    // s is the running number of this sample within its class, and perm redirects it inside the
    // same block. With off[c] = 3, the second sample of the class has s = 1; if perm[4] is 0, it
    // takes the fold in slot[3].
    if (perm != nullptr) s = perm[off[c] + s];
    dst[i] = slot[off[c] + s];
  }
}

void group_fold_assign_i32(const std::int64_t* sizes, std::int64_t m, std::int64_t n_folds,
                           const std::int64_t* perm, std::int32_t* fold, std::int64_t* fold_sizes) {
  for (std::int64_t f = 0; f < n_folds; ++f) fold_sizes[f] = 0;
  // Samples per fold, summed as each group is placed: wrapping sums do not depend on the
  // order, and the int32 fold entries are never read back as indices.
  std::vector<std::int64_t> total(static_cast<std::size_t>(n_folds), 0);
  if (perm != nullptr) {
    // With a permutation the folds are balanced by number of groups, not by samples: consecutive
    // stretches of perm, the first e of them one group longer.
    const std::int64_t q = m / n_folds, e = m % n_folds;
    std::vector<unsigned char> taken(static_cast<std::size_t>(m), 0);
    std::int64_t j = 0;
    for (std::int64_t f = 0; f < n_folds; ++f) {
      const std::int64_t take = q + (f < e ? 1 : 0);
      for (std::int64_t t = 0; t < take; ++t) {
        const std::int64_t g = perm[j++];
        if (!in_range(g, m)) throw Refusal("group_fold_assign_i32: a permuted group is out of range");
        if (taken[g]) throw Refusal("group_fold_assign_i32: a permuted group is repeated");
        taken[g] = 1;
        fold[g] = static_cast<std::int32_t>(f);
        total[f] = wrap_add(total[f], sizes[g]);
      }
    }
  } else {
    std::vector<double> as_f64(static_cast<std::size_t>(m));
    for (std::int64_t g = 0; g < m; ++g) as_f64[g] = static_cast<double>(sizes[g]);
    const std::vector<std::int64_t> order = _stable_order_f64(as_f64);
    // Walking the ascending order backwards places the largest groups first, and among equal sizes
    // the highest index first. Sizes {4, 1, 4, 3} with two folds visit groups 2, 0, 3, 1 and put
    // them in folds 0, 1, 0, 1, for totals of 7 and 5.
    for (std::int64_t j = m - 1; j >= 0; --j) {
      const std::int64_t g = order[j];
      std::int64_t best = 0;
      for (std::int64_t f = 1; f < n_folds; ++f) {
        // Strictly smaller, so a tie goes to the lowest fold.
        if (total[f] < total[best]) best = f;
      }
      fold[g] = static_cast<std::int32_t>(best);
      total[best] = wrap_add(total[best], sizes[g]);
    }
  }
  for (std::int64_t f = 0; f < n_folds; ++f) fold_sizes[f] = total[f];
}

int strat_group_assign_i32(const std::int32_t* yenc, const std::int32_t* gidx, const std::int64_t* perm,
                           std::int32_t* dst, std::int64_t* sizes, std::int64_t n, std::int64_t k,
                           std::int64_t m, std::int64_t n_folds) {
  std::vector<std::int64_t> y(static_cast<std::size_t>(k), 0);
  std::vector<std::int64_t> tally(static_cast<std::size_t>(m * k), 0);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int32_t c = yenc[i], g = gidx[i];
    if (!in_range(c, k) || !in_range(g, m)) throw Refusal("strat_group_assign_i32: a code is out of range");
    ++y[c];
    ++tally[g * k + c];
  }
  std::int64_t most = y[0];
  for (std::int64_t c = 1; c < k; ++c) most = std::max(most, y[c]);
  // Only the largest class is tested, so smaller classes may have fewer samples than there are
  // folds. With n = 0 the largest count is 0 and this returns 1. The test precedes the perm check,
  // so a bad perm goes unreported in that case.
  if (most < n_folds) return 1;

  std::vector<std::int64_t> ord(static_cast<std::size_t>(m));
  if (perm != nullptr) {
    std::vector<unsigned char> used(static_cast<std::size_t>(m), 0);
    for (std::int64_t j = 0; j < m; ++j) {
      const std::int64_t g = perm[j];
      if (!in_range(g, m) || used[g]) throw Refusal("strat_group_assign_i32: perm is not a permutation of the groups");
      used[g] = 1;
      ord[j] = g;
    }
  } else {
    for (std::int64_t j = 0; j < m; ++j) ord[j] = j;
  }

  const double kd = static_cast<double>(k), fd = static_cast<double>(n_folds);
  std::vector<double> neg_spread(static_cast<std::size_t>(m));
  for (std::int64_t j = 0; j < m; ++j) {
    const std::int64_t* t = &tally[ord[j] * k];
    double sum = 0.0;
    for (std::int64_t c = 0; c < k; ++c) sum += static_cast<double>(t[c]);
    const double mean = sum / kd;
    double ssd = 0.0;
    for (std::int64_t c = 0; c < k; ++c) {
      const double d = static_cast<double>(t[c]) - mean;
      // fma rounds once per step; a separate multiply and add could change the last bits, and with
      // them the visiting order.
      ssd = std::fma(d, d, ssd);
    }
    // Negated so that the ascending sort visits the most uneven groups first, with ties staying in
    // ord order. Class counts {4, 0} give mean 2 and a spread of 2, stored as -2, ahead of {2, 2}
    // with spread 0.
    neg_spread[j] = -std::sqrt(ssd / kd);
  }
  const std::vector<std::int64_t> visit = _stable_order_f64(neg_spread);

  std::vector<std::int64_t> placed(static_cast<std::size_t>(n_folds * k), 0);
  std::vector<std::int64_t> tot(static_cast<std::size_t>(n_folds), 0);
  std::vector<double> ratio(static_cast<std::size_t>(n_folds));
  for (std::int64_t v = 0; v < m; ++v) {
    // visit holds positions in ord, not group numbers, hence the double lookup.
    const std::int64_t g = ord[visit[v]];
    const std::int64_t* t = &tally[g * k];
    std::int64_t best = -1;
    double best_eval = 0.0;
    for (std::int64_t f = 0; f < n_folds; ++f) {
      double spread_sum = 0.0;
      for (std::int64_t c = 0; c < k; ++c) {
        const double yc = static_cast<double>(y[c]);
        double sum = 0.0;
        for (std::int64_t i = 0; i < n_folds; ++i) {
          // Tries group g in fold f without changing placed: only the row of fold f includes its
          // counts.
          const std::int64_t num = i == f ? wrap_add(placed[i * k + c], t[c]) : placed[i * k + c];
          ratio[i] = static_cast<double>(num) / yc;
          sum += ratio[i];
        }
        const double mean = sum / fd;
        double ssd = 0.0;
        for (std::int64_t i = 0; i < n_folds; ++i) {
          const double d = ratio[i] - mean;
          ssd = std::fma(d, d, ssd);
        }
        // Adds the standard deviation, across folds, of each fold's share of class c. For a class
        // of 4 samples, two empty folds and a group holding 2 of them, the shares are 0.5 and 0,
        // which adds 0.25.
        spread_sum += std::sqrt(ssd / fd);
      }
      const double eval = spread_sum / kd;
      // The lowest mean spread wins; an exact tie goes to the fold with fewer samples so far, then
      // to the lower fold number. best < 0 accepts the first fold unconditionally.
      if (best < 0 || eval < best_eval || (eval == best_eval && tot[f] < tot[best])) {
        best = f;
        best_eval = eval;
      }
    }
    for (std::int64_t c = 0; c < k; ++c) {
      // Only the chosen fold is updated, so later groups are judged against the placements made
      // before them.
      placed[best * k + c] = wrap_add(placed[best * k + c], t[c]);
      tot[best] = wrap_add(tot[best], t[c]);
    }
    dst[g] = static_cast<std::int32_t>(best);
  }
  for (std::int64_t f = 0; f < n_folds; ++f) sizes[f] = tot[f];
  return 0;
}

void split_table_i32(const std::int64_t* order, std::int64_t m, std::int64_t n_first, std::int64_t n_next,
                     const std::int64_t* sizes, std::int32_t* table, std::int64_t* totals) {
  // Groups that order does not list keep this mark, and their sizes enter neither total.
  for (std::int64_t g = 0; g < m; ++g) table[g] = 2;
  std::int64_t s0 = 0, s1 = 0;
  for (std::int64_t j = 0; j < n_first + n_next; ++j) {
    const std::int64_t g = order[j];
    if (!in_range(g, m)) throw Refusal("split_table_i32: group index out of range");
    // Position in order decides the part. Entries are taken to be distinct: a group listed twice
    // would keep its last mark but have its size added each time.
    if (j < n_first) {
      table[g] = 1;
      s1 = wrap_add(s1, sizes[g]);
    } else {
      table[g] = 0;
      s0 = wrap_add(s0, sizes[g]);
    }
  }
  // The totals are indexed by mark, so the first part's sum lands in totals[1].
  totals[0] = s0;
  totals[1] = s1;
}

}  // namespace deruzo::bindings::hotpath_helpers
