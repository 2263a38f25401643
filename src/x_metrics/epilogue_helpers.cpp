/*
 * Finishes metric results in float64 on the calling thread, turning float32 and integer tables
 * into sums, codes, flags and scores. The functions share no state and work on caller buffers, and
 * those that check sizes do so before touching the buffers. Exact sums go through fsum, or through
 * strict, which turns a refusal from fsum_strict into a thrown Refusal. The three cluster scores
 * start from _cents, which checks sizes and counts and builds the whole float64 centroid table
 * before anything is derived from it. Both row-range functions feed their row sums to Range and
 * differ just in how they get them.
 */
#include "x_metrics/epilogue_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "x_metrics/epilogue.hpp"

namespace deruzo::x_metrics::epilogue {

namespace {

// Reuses r for both steps, and the short circuit stops at the first overflow. A negative a or b
// fails and a zero one passes. With a = 2^40, b = 2^22 and elem_bytes = 4, the first product 2^62
// fits but the second, 2^64, does not.
bool product_fits(std::int64_t a, std::int64_t b, std::int64_t elem_bytes) {
  std::int64_t r = 0;
  return a >= 0 && b >= 0 && !__builtin_mul_overflow(a, b, &r) && !__builtin_mul_overflow(r, elem_bytes, &r);
}

double strict(std::span<const double> v) {
  const StrictSum s = fsum_strict(v);
  if (s.refusal != nullptr) throw Refusal(s.refusal);
  return s.value;
}

// Extremes of the row sums, as the rows arrive.
struct Range {
  double hi = 0.0, lo = 0.0;
  // Lets the first sum set both ends; otherwise a table with only negative sums would keep hi at
  // 0.0. With no rows both ends stay +0.0.
  bool first = true;
  void add(double s) {
    if (first) {
      hi = lo = s;
      first = false;
    } else {
      // Both comparisons are false for a NaN, so a NaN sum that arrives first stays in place and a
      // later one is passed over.
      if (s > hi) hi = s;
      if (s < lo) lo = s;
    }
  }
};

// Exact row sum by fsum of the widened values.
double row_fsum(const float* row, std::int64_t cols, std::vector<double>& work) {
  // assign reuses the capacity work already has, so a caller that passes the same vector for each
  // row avoids an allocation per row.
  work.assign(row, row + cols);
  return fsum(work);
}

}  // namespace

void require_row_sizes(std::int64_t rows, std::int64_t cols) {
  // With rows < 1 no element is addressed, so the product is not tested; a negative rows passes
  // and the callers' loops run zero times. The 4 is the byte size of a float32.
  if (cols < 0 || (rows >= 1 && !product_fits(rows, cols, 4))) throw Refusal("x_metrics row_sum_range: invalid sizes");
}

void row_sum_range(const float* data, std::int64_t rows, std::int64_t cols, double* out) {
  require_row_sizes(rows, cols);
  // One row gives the same extremes as many here, so a huge row count without columns costs a
  // single pass.
  if (cols == 0) rows = std::min<std::int64_t>(rows, 1);  // every row sums to +0.0
  Range range;
  std::vector<double> work;
  for (std::int64_t r = 0; r < rows; ++r) range.add(row_fsum(data + r * cols, cols, work));
  out[0] = range.hi;
  out[1] = range.lo;
}

void row_sum_range_tasks(const float* data, std::int64_t rows, std::int64_t cols, double* out) {
  require_row_sizes(rows, cols);
  if (cols == 0) rows = std::min<std::int64_t>(rows, 1);  // every row sums to +0.0
  Range range;
  std::vector<double> work;
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* row = data + r * cols;
    double acc = 0.0;
    bool exact = true;
    for (std::int64_t j = 0; j < cols && exact; ++j) {
      const double x = row[j];
      // The error formula needs the operand of larger magnitude in big. Example: acc = 2^53 and x
      // = 1 round to hi = 2^53, so err = 1 - 0 = 1 and the row is not exact.
      const double big = std::fabs(x) > std::fabs(acc) ? x : acc, small = std::fabs(x) > std::fabs(acc) ? acc : x;
      const double hi = acc + x, err = small - (hi - big);
      exact = err == 0.0;  // a NaN error is not exact either
      acc = hi;
    }
    // If no addition rounded, acc is the true sum and needs no second pass. Otherwise the row is
    // summed again from column 0, because acc already holds a rounded value. A zero of either sign
    // is stored as +0.0.
    range.add(exact ? (acc == 0.0 ? 0.0 : acc) : row_fsum(row, cols, work));
  }
  out[0] = range.hi;
  out[1] = range.lo;
}

void scatter_rows(const std::uint8_t* src, std::uint8_t* dst, const std::int64_t* index, std::int64_t n, std::int64_t m,
                  std::int64_t row_bytes, bool shared) {
  // src holds n rows and dst holds m, so each extent is tested by itself. After this every byte
  // offset formed below fits int64.
  if (row_bytes < 1 || n < 0 || m < 0 || !product_fits(n, row_bytes, 1) || !product_fits(m, row_bytes, 1)) {
    throw Refusal("x_metrics scatter_rows: invalid sizes");
  }
  // The indices are checked, then read again as the rows land: when the destination meets
  // an input, checked where they lie and then copied, so the index checked is the index
  // used and nothing is copied past a refusal.
  const auto check = [&](const std::int64_t* at) {
    for (std::int64_t i = 0; i < n; ++i)
      if (at[i] < 0 || at[i] >= m) throw Refusal("x_metrics scatter_rows: index out of range");
  };
  check(index);
  // A row may overlap its own source row: moved as a whole, one row after another. The copy
  // lives on this path only, so the apart call constructs no vector.
  if (shared) [[unlikely]] {
    const std::vector<std::int64_t> held(index, index + n);
    // The indices come from held because an earlier row may already have landed on the index
    // array.
    for (std::int64_t i = 0; i < n; ++i) std::memmove(dst + held[i] * row_bytes, src + i * row_bytes, row_bytes);
    return;
  }
  // Duplicate indices are accepted: rows land in order of i, so the last row sent to a place wins.
  for (std::int64_t i = 0; i < n; ++i) std::memcpy(dst + index[i] * row_bytes, src + i * row_bytes, row_bytes);
}

void class_sums(const std::int32_t* codes, const float* weights, std::int64_t n, std::int64_t k, double* out) {
  for (std::int64_t c = 0; c < k; ++c) out[c] = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t c = codes[i];
    // Codes are checked as they are met, so out already holds partial sums when this refuses. With
    // k <= 0 the first row is refused.
    if (c < 0 || c >= k) throw Refusal("x_metrics epilogue: a class code outside [0, k) goes the Python way");
    out[c] = (weights != nullptr ? static_cast<double>(weights[i]) : 1.0) + out[c];
  }
}

std::int64_t encode_small_i64(const std::int64_t* values, std::int64_t n, std::int64_t* classes,
                              std::int64_t max_classes, std::int32_t* codes, bool shared) {
  if (n < 1 || max_classes < 1) throw Refusal("x_metrics encode_small: n and max_classes must be positive");
  // The values are read to size the code table, then again to look codes up as the
  // classes and the codes are written: from a copy when an output meets them.
  const core::HeldInput<std::int64_t> held(values, n, shared);
  // values now points to what held provides, so held has to stay alive until the last lookup
  // below.
  values = held.get();
  std::int64_t lo = values[0], hi = values[0];
  for (std::int64_t i = 1; i < n; ++i) {
    lo = std::min(lo, values[i]);
    hi = std::max(hi, values[i]);
  }
  constexpr std::int64_t kLimit = (std::int64_t{1} << 40) - 1;
  // The bounds on lo and hi are tested first, so hi - lo cannot overflow when it is reached. The
  // widest accepted span, 65535, needs a table of 65536 entries.
  if (lo < -kLimit || hi > kLimit || hi - lo > 65535) return -3;
  std::vector<std::int32_t> code(static_cast<std::size_t>(hi - lo + 1), -1);
  // Marks the values that occur with 0; the next loop replaces the marks by codes. Values 7, 5, 7
  // give lo = 5 and marks {0, -1, 0}, then classes {5, 7}, codes {1, 0, 1} and K = 2.
  for (std::int64_t i = 0; i < n; ++i) code[values[i] - lo] = 0;
  std::int64_t K = 0;
  for (std::int64_t v = 0; v <= hi - lo; ++v) {
    if (code[v] < 0) continue;
    // Tested before the store, so classes never takes more than max_classes entries. On -1 those
    // entries are written but codes is not.
    if (K == max_classes) return -1;
    classes[K] = v + lo;
    code[v] = static_cast<std::int32_t>(K++);
  }
  for (std::int64_t i = 0; i < n; ++i) codes[i] = code[values[i] - lo];
  return K;
}

void first_rows_i32(const std::int32_t* codes, std::int64_t n, std::int64_t k, std::int64_t* out) {
  if (k <= 0 || n < 0) throw Refusal("x_metrics first_rows: invalid sizes");
  constexpr const char* kOutside = "x_metrics first_rows: a class code outside [0, k)";
  for (std::int64_t c = 0; c < k; ++c) out[c] = -1;
  std::int64_t found = 0;
  // Stops once each class has its first row, since later rows cannot change out.
  for (std::int64_t i = 0; i < n && found < k; ++i) {
    const std::int64_t c = codes[i];
    if (c < 0 || c >= k) throw Refusal(kOutside);
    if (out[c] == -1) {
      out[c] = i;
      ++found;
    }
  }
  // The scan above may have ended early, so this pass checks the codes it did not reach. out is
  // already filled if it refuses.
  for (std::int64_t i = 0; i < n; ++i)
    if (codes[i] < 0 || codes[i] >= k) throw Refusal(kOutside);
}

std::int64_t ovo_pair(const std::int32_t* codes, const std::uint32_t* data, std::int64_t n, std::int64_t k,
                      std::int64_t ci, std::int64_t cj, std::uint32_t* out_a, std::uint32_t* out_b, std::int32_t* is_i,
                      std::int32_t* is_j, std::int64_t capacity) {
  // n * k * 4 is the byte size of data, so the index r * k + ci cannot overflow below.
  if (k < 1 || n < 0 || ci < 0 || ci >= k || cj < 0 || cj >= k || capacity < 0 || !product_fits(n, k, 4)) {
    throw Refusal("x_metrics ovo_pair: invalid sizes");
  }
  std::int64_t t = 0;
  for (std::int64_t r = 0; r < n; ++r) {
    const std::int64_t c = codes[r];
    if (c != ci && c != cj) continue;
    // Tested before the writes, so no output is filled past capacity, though the rows found so far
    // stay written.
    if (t == capacity) throw Refusal("x_metrics ovo_pair: more rows than the caller counted");
    out_a[t] = data[r * k + ci];
    out_b[t] = data[r * k + cj];
    // If ci equals cj, both flags are 1 for each kept row.
    is_i[t] = c == ci ? 1 : 0;
    is_j[t] = c == cj ? 1 : 0;
    ++t;
  }
  return t;
}

double ndcg_mean(const float* arena, std::int64_t off_dcg, std::int64_t off_idcg, std::int64_t n, const float* weights) {
  if (n < 0) throw Refusal("x_metrics ndcg_mean: invalid sizes");
  std::vector<double> g(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const double id = arena[off_idcg + i];
    // Either sign of zero in the divisor gives 0.0, while a NaN differs from zero and carries into
    // the quotient.
    g[i] = id != 0.0 ? static_cast<double>(arena[off_dcg + i]) / id : 0.0;
  }
  if (weights == nullptr) return strict(g) / static_cast<double>(n);
  std::vector<double> w(weights, weights + n), p(static_cast<std::size_t>(n));
  const double W = strict(w);
  // Weights of opposite sign can also total zero, so this is not limited to all-zero weights.
  if (W == 0.0) throw Refusal("x_metrics epilogue: a zero weight total goes the Python way");
  // g = {0.5, 1.0} with w = {1, 3} gives p = {0.5, 3.0} and a mean of 3.5 / 4 = 0.875.
  for (std::int64_t i = 0; i < n; ++i) p[i] = g[i] * w[i];
  return strict(p) / W;
}

void require_cluster_sizes(std::int64_t k, std::int64_t d) {
  // k <= 0 passes because no centroid is then formed. k * k is tested too, since db_score
  // allocates that many float64 distances.
  if (k > 0 && ((d > 0 && !product_fits(k, d, 8)) || !product_fits(k, k, 8))) {
    throw Refusal("x_metrics centroids: invalid sizes");
  }
}

namespace {

std::vector<double> _cents(const float* arena, std::int64_t off_sums, const std::int64_t* counts, std::int64_t k,
                           std::int64_t d) {
  require_cluster_sizes(k, d);
  std::vector<double> cent;
  if (k <= 0) return cent;
  // A negative d is treated as zero here; cast to size_t it would ask for a huge table.
  cent.resize(static_cast<std::size_t>(d > 0 ? k * d : 0));
  for (std::int64_t c = 0; c < k; ++c) {
    // Counts from 1 to 2^53 - 1 convert to float64 exactly and cannot divide by zero.
    if (counts[c] < 1 || counts[c] >= (std::int64_t{1} << 53)) {
      throw Refusal("x_metrics epilogue: a cluster count goes the Python way");
    }
    for (std::int64_t j = 0; j < d; ++j)
      cent[c * d + j] = static_cast<double>(arena[off_sums + c * d + j]) / static_cast<double>(counts[c]);
  }
  return cent;
}

}  // namespace

void centroids_f32(const float* arena, std::int64_t off_sums, const std::int64_t* counts, std::int64_t k,
                   std::int64_t d, float* out) {
  const std::vector<double> cent = _cents(arena, off_sums, counts, k, d);
  for (std::size_t i = 0; i < cent.size(); ++i) out[i] = static_cast<float>(cent[i]);
}

double ch_extra(const float* arena, std::int64_t off_sums, std::int64_t off_total, const std::int64_t* counts,
                std::int64_t k, std::int64_t d, std::int64_t n_samples) {
  const std::vector<double> cent = _cents(arena, off_sums, counts, k, d);
  const std::int64_t dd = d > 0 ? d : 0;
  // mean stays empty for k <= 0, so the total is not read and n_samples is not used as a divisor.
  std::vector<double> mean(static_cast<std::size_t>(k > 0 ? dd : 0)), q(mean.size()), terms;
  for (std::size_t j = 0; j < mean.size(); ++j) mean[j] = static_cast<double>(arena[off_total + j]) / static_cast<double>(n_samples);
  for (std::int64_t c = 0; c < k; ++c) {
    for (std::int64_t j = 0; j < dd; ++j) {
      const double t = cent[c * dd + j] - mean[j];
      q[j] = t * t;
    }
    // q is overwritten in full for each cluster before it is summed. A centroid offset of (1, 2)
    // with count 3 adds 5 * 3 = 15.
    terms.push_back(strict(q) * static_cast<double>(counts[c]));
  }
  return strict(terms);
}

double db_score(const float* arena, std::int64_t off_sums, const std::int64_t* counts, std::int64_t k, std::int64_t d,
                const double* intra) {
  const std::vector<double> cent = _cents(arena, off_sums, counts, k, d);
  if (k <= 0) return 0.0;
  const std::int64_t dd = d > 0 ? d : 0;
  std::vector<double> s(static_cast<std::size_t>(k)), D(static_cast<std::size_t>(k * k)), q(static_cast<std::size_t>(dd));
  // _cents has already refused counts below 1, so this division needs no check of its own.
  for (std::int64_t c = 0; c < k; ++c) s[c] = intra[c] / static_cast<double>(counts[c]);
  for (std::int64_t a = 0; a < k; ++a)
    for (std::int64_t b = 0; b < k; ++b) {
      for (std::int64_t j = 0; j < dd; ++j) {
        const double t = cent[a * dd + j] - cent[b * dd + j];
        q[j] = t * t;
      }
      D[a * k + b] = dd > 0 ? std::sqrt(strict(q)) : 0.0;
    }
  // If all spreads or all distances are within 1e-8 of zero, the score is 0.0 and no ratio is
  // formed. A NaN fails the test, so it does not count as tiny.
  const bool tiny_s = std::all_of(s.begin(), s.end(), [](double v) { return std::fabs(v) <= 1e-8; });
  const bool tiny_d = std::all_of(D.begin(), D.end(), [](double v) { return std::fabs(v) <= 1e-8; });
  if (tiny_s || tiny_d) return 0.0;
  std::vector<double> r(static_cast<std::size_t>(k), -INFINITY);
  for (std::int64_t a = 0; a < k; ++a)
    for (std::int64_t b = 0; b < k; ++b) {
      // The diagonal and coincident centroids have distance 0. An infinite divisor turns their
      // ratio into 0 for finite spreads, where a division by zero would win the maximum. Spreads
      // {1, 2} at distance 6 give 0.5 in both rows and a score of 0.5.
      const double E = D[a * k + b] != 0.0 ? D[a * k + b] : INFINITY;
      const double ratio = (s[a] + s[b]) / E;
      if (ratio > r[a]) r[a] = ratio;
    }
  return strict(r) / static_cast<double>(k);
}

}  // namespace deruzo::x_metrics::epilogue
