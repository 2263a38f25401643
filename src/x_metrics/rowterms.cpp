/*
 * Computes one float per row, either a score term chosen by the record's kind or the distance from
 * the row to its assigned centroid. task_row_terms passes each row to row_term, which reads scores
 * with either one class code or a full row of targets. rank_key gives scores an integer order that
 * the top-k test and the sorted discount sums share. A row with an unusable code is skipped and
 * its output word is left as it was.
 */
#include "x_metrics/rowterms.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "checks/numerics.hpp"
#include "core/kept_floats.hpp"

namespace deruzo::x_metrics::rowterms {
namespace {

using common::Arena;
using common::PairSum;

float fcount(std::int64_t c) { return flush(static_cast<float>(c)); }

// NaN counts as relevant, since only a value that flushes to zero fails the test.
bool relevant(float t) { return !(flush(t) == 0.0f); }

// A column's rank key and index.
struct Ranked {
  std::uint32_t first;
  std::int64_t second;
};

// The n columns of a row, in the calling thread's kept block: in descending (rank key,
// index) order when `high_index_first`, else descending key with ascending index inside a
// tie.
struct RankedColumns : core::KeptValues<Ranked> {
  RankedColumns(const Arena& a, std::int64_t row, std::int64_t n, bool high_index_first)
      : KeptValues(core::KeptSlot::Task, n) {
    sort(a, row, high_index_first);
  }

 private:
  void sort(const Arena& a, std::int64_t row, bool high_index_first) {
    Ranked* cols = data();
    const auto n = static_cast<std::int64_t>(size());
    for (std::int64_t j = 0; j < n; ++j) cols[j] = {rank_key(a.f(row + j)), j};
    // Comparing integer keys keeps the strict ordering std::sort requires even when scores are
    // NaN, and the index makes the result unique.
    std::sort(cols, cols + n, [&](const Ranked& x, const Ranked& y) {
      if (x.first != y.first) return x.first > y.first;
      return high_index_first ? x.second > y.second : x.second < y.second;
    });
  }
};

// Tied scores share their discounts: each group adds its mean target times the sum of the
// discounts at the ranks it spans. Targets 3 and 1 tied at ranks 0 and 1 add 2 * (d0 + d1), so
// column order inside a tie has no effect.
float dcg_tied(const Arena& a, std::int64_t s, std::int64_t t, std::int64_t d, std::int64_t n, std::int64_t k) {
  const RankedColumns cols(a, s, n, false);
  PairSum row;
  std::int64_t rank = 0;
  for (std::int64_t at = 0; at < n && rank < n;) {
    std::int64_t end = at;
    while (end < n && cols[end].first == cols[at].first) ++end;
    const std::int64_t c = end - at;
    PairSum g;
    for (std::int64_t m = at; m < end; ++m) g.add(a.ff(t + cols[m].second));
    const float avg = flush(flush(g.result()) / fcount(c));
    PairSum dsum;
    for (std::int64_t r = rank; r < rank + c; ++r) {
      // Ranks past the cutoff lose their discount, but the group's mean still covers all its
      // members. A k below 1 means no cutoff.
      if (k >= 1 && r >= k) continue;
      dsum.add(a.ff(d + r));
    }
    row.add(flush(dsum.result() * avg));
    rank += c;
    at = end;
  }
  return row.result();
}

float dcg_depth(const Arena& a, std::int64_t s, std::int64_t t, std::int64_t d, std::int64_t n, std::int64_t k) {
  if (n <= 0) return 0.0f;
  // A k outside [1, n) selects the full row.
  const std::int64_t depth = (k >= 1 && k < n) ? k : n;
  const RankedColumns cols(a, s, n, true);
  PairSum row;
  for (std::int64_t r = 0; r < depth; ++r) row.add(flush(a.ff(t + cols[r].second) * a.ff(d + r)));
  return row.result();
}

// Kinds 0 to 9 of row i; false when the row is skipped (class code out of range).
bool row_term(const Arena& a, const RowTermsSlots& rec, std::int64_t i, float& out) {
  const std::int64_t n = rec.cols, kind = rec.kind, k = rec.k;
  const std::int64_t s = std::int64_t{rec.scores} + i * n;
  const bool coded = kind <= 4;
  // Kinds 0 to 4 keep one class code per row at labels; the others keep n targets per row,
  // starting at t.
  const std::int64_t y = coded ? a.i32(std::int64_t{rec.labels} + i) : 0;
  const std::int64_t t = std::int64_t{rec.labels} + i * n;
  // Only these kinds use y as a column index. Kinds 1 and 3 merely compare it, so any code is
  // accepted there.
  const bool needs_y = kind == 2 || kind == 4 || (kind == 0 && n >= 1);
  if (needs_y && !(y >= 0 && y < n)) {
    a.flag();
    return false;
  }
  switch (kind) {
    case 0: {
      std::int64_t count = 0;
      // Top-k hit: counts the columns ranked ahead of the label's, where a tie goes to the higher
      // index. With two equal scores and k = 1, label 1 gives 1 and label 0 gives 0.
      if (n >= 1) {
        const std::uint32_t ky = rank_key(a.f(s + y));
        for (std::int64_t j = 0; j < n; ++j) {
          const std::uint32_t kj = rank_key(a.f(s + j));
          if (kj > ky || (kj == ky && j > y)) ++count;
        }
      }
      out = count < k ? 1.0f : 0.0f;
      return true;
    }
    case 1: {
      // Squared error against a one-hot row; a code outside the columns matches none, leaving
      // every expected value 0.
      PairSum sum;
      for (std::int64_t j = 0; j < n; ++j) {
        const float e = j == y ? 1.0f : 0.0f, dj = flush(e - a.ff(s + j));
        sum.add(dj * dj);
      }
      out = sum.result();
      return true;
    }
    case 2: {
      // The probability is held within 2^-23 and 1 - 2^-23, so a score of 0 never reaches the
      // logarithm as 0.
      const float pr = a.ff(s + y), cap = std::bit_cast<float>(0x3F7FFFFEu);
      const float q = pr < 0x1p-23f ? 0x1p-23f : (pr > cap ? cap : pr);
      out = flush(0.0f - checks::numerics::portable_logf(q));
      return true;
    }
    case 3: {
      const float v = a.ff(s);
      // Binary hinge on the row's first score, its sign bit flipped unless the code is 1. A score
      // of 0.25 gives 0.75 for code 1 and 1.25 otherwise.
      const float z = y == 1 ? v : std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) ^ 0x80000000u);
      const float h = flush(1.0f - z);
      out = h > 0.0f ? h : 0.0f;
      return true;
    }
    case 4: {
      // Multiclass hinge against the best other column. The any flag lets the first candidate
      // replace the initial 0, so all-negative rivals work; with a single column m stays 0.
      float m = 0.0f;
      bool any = false;
      for (std::int64_t j = 0; j < n; ++j) {
        if (j == y) continue;
        const float v = a.ff(s + j);
        if (!any || v > m) m = v;
        any = true;
      }
      const float h = flush(1.0f - flush(a.ff(s + y) - m));
      out = h > 0.0f ? h : 0.0f;
      return true;
    }
    case 5: out = n <= 0 ? 0.0f : dcg_tied(a, s, t, rec.discounts, n, k); return true;
    case 6: {
      // Finds the lowest score of a relevant column, then counts the columns scoring at least that
      // much: how deep the ranking must go to cover them all. No relevant column gives 0.
      bool any = false;
      float m = 0.0f;
      for (std::int64_t j = 0; j < n; ++j) {
        if (!relevant(a.f(t + j))) continue;
        const float v = a.ff(s + j);
        if (!any || v < m) m = v;
        any = true;
      }
      std::int64_t c = 0;
      if (any) {
        for (std::int64_t j = 0; j < n; ++j) c += a.ff(s + j) >= m ? 1 : 0;
      }
      out = any ? fcount(c) : 0.0f;
      return true;
    }
    case 7:
    case 8: {
      std::int64_t c = 0;
      for (std::int64_t j = 0; j < n; ++j) c += relevant(a.f(t + j)) ? 1 : 0;
      // Settling rows with no relevant or only relevant columns here keeps both divisors below
      // above zero.
      if (c == 0 || c == n) {
        out = kind == 7 ? 1.0f : 0.0f;
        return true;
      }
      if (kind == 7) {
        // Averages, over relevant columns, the relevant share of the columns scoring at least as
        // high. Scores 0.9, 0.5, 0.2 with targets 1, 0, 1 give (1/1 + 2/3) / 2, about 0.83.
        PairSum sum;
        for (std::int64_t j = 0; j < n; ++j) {
          if (!relevant(a.f(t + j))) continue;
          const float sj = a.ff(s + j);
          std::int64_t rank = 0, L = 0;
          for (std::int64_t m = 0; m < n; ++m) {
            if (a.ff(s + m) >= sj) {
              ++rank;
              L += relevant(a.f(t + m)) ? 1 : 0;
            }
          }
          sum.add(flush(fcount(L) / fcount(rank)));
        }
        out = flush(flush(sum.result()) / fcount(c));
      } else {
        // Share of relevant and irrelevant pairs in which the irrelevant column scores at least as
        // high, ties included. The same scores and targets give 1 of 2 pairs, 0.5.
        std::int64_t pairs = 0;
        for (std::int64_t j = 0; j < n; ++j) {
          if (!relevant(a.f(t + j))) continue;
          const float sj = a.ff(s + j);
          for (std::int64_t m = 0; m < n; ++m) {
            if (!relevant(a.f(t + m)) && a.ff(s + m) >= sj) ++pairs;
          }
        }
        out = flush(fcount(pairs) / fcount(c * (n - c)));
      }
      return true;
    }
    case 9: out = dcg_depth(a, s, t, rec.discounts, n, k); return true;
    default: return false;
  }
}

}  // namespace

// Maps a float to an unsigned key that sorts in numeric order, with NaN above everything. Negative
// values are inverted and others get the top bit: -1 becomes 0x407FFFFF, 0 becomes 0x80000000 and
// 1 becomes 0xBF800000.
std::uint32_t rank_key(float x) {
  x = flush(x);
  if (std::isnan(x)) return 0xFFFFFFFFu;
  std::uint32_t b = std::bit_cast<std::uint32_t>(x);
  // Without this, negative zero would get a key just below positive zero and the two would not
  // tie.
  if (b == 0x80000000u) b = 0;
  return (b & 0x80000000u) == 0 ? (b | 0x80000000u) : ~b;
}

void task_row_terms(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<RowTermsSlots>(p);
  // The unsigned cast also turns negative kinds away, and nothing is written for them.
  if (static_cast<std::uint32_t>(rec.kind) > 9u) return;
  for (std::int64_t i = lo; i < hi; ++i) {
    float v = 0.0f;
    if (row_term(a, rec, i, v)) a.set_f(std::int64_t{rec.out} + i, v);
  }
}

void task_centroid_dist(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<CentroidDistSlots>(p);
  const std::int64_t x = rec.x, n = rec.cols, codes = rec.codes, cent = rec.centroids, out = rec.out;
  for (std::int64_t i = lo; i < hi; ++i) {
    PairSum sum;
    // Without columns the code is not read and the distance is 0.
    if (n >= 1) {
      const std::int64_t c = a.i32(codes + i), row = cent + c * n;
      // The sign is tested first, so a negative code never reaches a.inside; either failure leaves
      // out + i unwritten.
      if (c < 0 || !a.inside(row, n)) {
        if (c < 0) a.flag();
        continue;
      }
      for (std::int64_t j = 0; j < n; ++j) {
        const float d = flush(a.ff(x + i * n + j) - a.ff(row + j));
        sum.add(d * d);
      }
    }
    float S = sum.result();
    // The sum stays squared unless root is exactly 1: differences 3 and 4 give 25, or 5 with the
    // root.
    if (rec.root == 1) S = checks::numerics::portable_sqrtf(S);
    a.set_f(out + i, flush(S));
  }
}

}  // namespace deruzo::x_metrics::rowterms
