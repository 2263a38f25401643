/*
 * Host-side array kernels for tree ensembles: gathers, seeded sampling, row-wise softmax and
 * argmax, Platt and isotonic calibration, boosting steps, gradients, Newton leaf values and walks
 * over flattened trees. Callers pass raw pointers with their sizes, and results land in buffers
 * they provide, apart from a few helpers that return a vector. Loops whose iterations write
 * separate cells are handed to core::span_split. The Platt, boosting and leaf sums that cross rows
 * run serially in row blocks and are then combined by fold_order, so their rounding does not
 * depend on how work is split. Indices found out of range throw Refusal, in several functions
 * before the first write.
 */
#include "xtrees/ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "checks/numerics.hpp"
#include "common/refusal.hpp"
#include "core/span_split.hpp"
#include "xtrees/fold_order.hpp"

namespace deruzo::xtrees::ops {

namespace {

// One loop over independent elements: step(i) for i in [0, n), split by the span runner.
template <class Step>
void each_element(std::int64_t n, Step step) {
  // Captures are taken by value, so step is const inside the ranges and its effects go through the
  // pointers it holds.
  core::span_split(n, n, [=](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t i = lo; i < hi; ++i) step(i);
  });
}

}  // namespace

// Accepts 0 up to src_rows - 1. gather_f32 runs this to the end before it writes, so a refused
// gather leaves its output as it was.
void check_gather_rows(const std::int32_t* rows, std::int64_t n_rows, std::int64_t src_rows) {
  for (std::int64_t i = 0; i < n_rows; ++i) {
    if (rows[i] < 0 || rows[i] >= src_rows) throw Refusal("x_trees gather: row index out of range");
  }
}

void check_gather_cols(const std::int32_t* cols, std::int64_t n_cols, std::int64_t src_cols) {
  for (std::int64_t j = 0; j < n_cols; ++j) {
    if (cols[j] < 0 || cols[j] >= src_cols) throw Refusal("x_trees gather: column index out of range");
  }
}

// Picks a sub-matrix of the row-major src in the order of rows and cols, both of which may repeat
// entries. With src_cols = 4, rows = {2, 0} and cols = {3, 1}, out receives src[11], src[9],
// src[3], src[1].
void gather_f32(const float* src, std::int64_t src_rows, std::int64_t src_cols, const std::int32_t* rows,
                std::int64_t n_rows, const std::int32_t* cols, std::int64_t n_cols, float* out) {
  // Both index lists are checked before the split, so the ranges below can index src without tests
  // or throws of their own.
  check_gather_rows(rows, n_rows, src_rows);
  check_gather_cols(cols, n_cols, src_cols);
  // Output row i from the row it names alone: split over the rows by their cells.
  core::span_split(n_rows, core::host_sat_mul(n_rows, n_cols), [=](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t i = lo; i < hi; ++i) {
      const float* row = src + std::int64_t{rows[i]} * src_cols;
      for (std::int64_t j = 0; j < n_cols; ++j) out[i * n_cols + j] = row[cols[j]];
    }
  });
}

// Checks and copies in one pass: a refusal at position i leaves out[0] to out[i - 1] already
// written.
void gather_i32(const std::int32_t* src, std::int64_t src_n, const std::int32_t* idx, std::int64_t n,
                std::int32_t* out) {
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t v = idx[i];
    if (v < 0 || v >= src_n) throw Refusal("x_trees gather: row index out of range");
    out[i] = src[v];
  }
}

// Widens src to double and writes its rows into columns [col0, col0 + width) of dst. The indices
// are not checked here, so the caller must keep rows inside dst and col0 + width within dst_width.
// If a row is named twice, the later source row wins. With dst_width = 10 and col0 = 4, row 3
// starts at dst[34].
void scatter(double* dst, std::int64_t dst_width, const float* src, const std::int32_t* rows, std::int64_t n,
             std::int64_t width, std::int64_t col0) {
  for (std::int64_t i = 0; i < n; ++i) {
    double* d = dst + std::int64_t{rows[i]} * dst_width + col0;
    for (std::int64_t j = 0; j < width; ++j) d[j] = static_cast<double>(src[i * width + j]);
  }
}

// Interleaves k separate columns into one row-major array: with k = 3, word 2 of column 1 lands at
// out[7].
void stack_w64(const std::uint64_t* const* columns, std::int64_t k, std::int64_t n, std::uint64_t* out) {
  // Output row i from word i of each column alone: split over the rows by their cells.
  core::span_split(n, core::host_sat_mul(n, k), [=](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t j = 0; j < k; ++j) {
      for (std::int64_t i = lo; i < hi; ++i) out[i * k + j] = columns[j][i];
    }
  });
}

// Translates positions within the sampled subset back to source columns, in place. Negative
// entries are kept as they are: with sampled = {7, 2, 9}, the list {1, -1} becomes {2, -1}.
void remap_cols(std::int32_t* cols, std::int64_t n, const std::int32_t* sampled, std::int64_t m) {
  for (std::int64_t i = 0; i < n; ++i) {
    // The whole array is checked before any entry changes. A refusal halfway through an in-place
    // remap would leave a mix of old and new indices that could not be told apart.
    if (cols[i] >= m) throw Refusal("x_trees remap_cols: a split column outside the sampled columns");
  }
  each_element(n, [=](std::int64_t i) {
    if (cols[i] >= 0) cols[i] = sampled[cols[i]];
  });
}

void check_accumulate_cols(const std::int32_t* cols, std::int64_t m, std::int64_t acc_width) {
  for (std::int64_t j = 0; j < m; ++j) {
    if (cols[j] < 0 || cols[j] >= acc_width) throw Refusal("x_trees accumulate_cols: column out of range");
  }
}

// Adds w times the n by m matrix src into the chosen columns of acc. A column named twice in cols
// receives both contributions, which is why the additions stay in one serial loop.
void accumulate_cols(double* acc, std::int64_t n, std::int64_t acc_width, const float* src, const std::int32_t* cols,
                     std::int64_t m, double w) {
  check_accumulate_cols(cols, m, acc_width);
  for (std::int64_t r = 0; r < n; ++r) {
    for (std::int64_t j = 0; j < m; ++j) {
      double& a = acc[r * acc_width + cols[j]];
      a = (w * static_cast<double>(src[r * m + j])) + a;
    }
  }
}

// Adds src row i to acc row rows[i]. Repeated rows add up in the order of i, so this loop must not
// be split over i. The range check sits inside the loop, so rows before a refused one have already
// been added.
void accumulate_rows(double* acc, std::int64_t acc_rows, std::int64_t width, const double* src,
                     const std::int32_t* rows, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t r = rows[i];
    if (r < 0 || r >= acc_rows) throw Refusal("x_trees accumulate_rows: row out of range");
    for (std::int64_t j = 0; j < width; ++j) acc[r * width + j] = acc[r * width + j] + src[i * width + j];
  }
}

// Adds a value to all k cells of a row, not just the coded one: with k = 3, code 1, hot 0.9 and
// cold 0.05, the row gains {0.05, 0.9, 0.05}.
void accumulate_onehot(double* acc, std::int64_t n, std::int64_t k, const std::int32_t* codes, double hot,
                       double cold) {
  for (std::int64_t r = 0; r < n; ++r) {
    const std::int64_t c = codes[r];
    if (c < 0 || c >= k) throw Refusal("x_trees accumulate_onehot: code out of range");
    for (std::int64_t j = 0; j < k; ++j) acc[r * k + j] = (j == c ? hot : cold) + acc[r * k + j];
  }
}

// Without replacement this selects the n_draw smallest of n_pool keys by a byte-wise radix search,
// with no sort, and writes the chosen indices in ascending order. With replacement it reduces one
// draw per output modulo n_pool, so indices may repeat.
void sample_indices(std::int32_t* out, std::int64_t n_pool, std::int64_t n_draw, bool replace, std::int64_t seed,
                    std::int64_t stream) {
  if (n_pool <= 0 || n_draw < 0 || (!replace && n_draw > n_pool)) {
    throw Refusal("x_trees sample_indices: need n_pool > 0 and 0 <= n_draw (<= n_pool without replacement)");
  }
  const DrawStream ds(seed, stream);
  if (replace) {
    for (std::int64_t i = 0; i < n_draw; ++i) {
      out[i] = static_cast<std::int32_t>(ds.draw(i) % static_cast<std::uint64_t>(n_pool));
    }
    return;
  }
  std::vector<std::uint64_t> keys(static_cast<std::size_t>(n_pool));
  for (std::int64_t j = 0; j < n_pool; ++j) keys[j] = ds.key(j);
  std::uint64_t prefix = 0;
  std::int64_t remaining = n_draw;
  // Finds the key of rank n_draw one byte at a time, from the top. Each round counts the keys that
  // share the bytes fixed so far, and remaining is the rank within that group. The first round
  // compares key >> 56 with 0, so the search relies on keys below 2^56.
  for (int s = 48; s >= 0; s -= 8) {
    std::int64_t count[256] = {};
    for (const std::uint64_t key : keys) {
      if ((key >> (s + 8)) == (prefix >> (s + 8))) ++count[(key >> s) & 0xff];
    }
    std::int64_t c = 0;
    for (int b = 0; b < 256; ++b) {
      // With counts {3, 4, ...} and remaining = 5, bucket 0 covers three keys, so bucket 1 holds
      // the target and remaining becomes 2. For n_draw = 0, bucket 0 matches at once in each round
      // and prefix stays 0.
      if (c + count[b] >= remaining) {
        prefix |= static_cast<std::uint64_t>(b) << s;
        remaining -= c;
        break;
      }
      c += count[b];
    }
  }
  // prefix is now the largest key to take, and remaining says how many keys equal to it still fit.
  // Without that quota, tied keys could push the output past n_draw; ties go to the lowest index.
  std::int64_t written = 0, equal_taken = 0;
  for (std::int64_t j = 0; j < n_pool && written < n_draw; ++j) {
    if (keys[j] < prefix || (keys[j] == prefix && equal_taken < remaining)) {
      if (keys[j] == prefix) ++equal_taken;
      out[written++] = static_cast<std::int32_t>(j);
    }
  }
}

void uniform(double* out, std::int64_t n, std::int64_t seed, std::int64_t stream) {
  const DrawStream ds(seed, stream);
  for (std::int64_t i = 0; i < n; ++i) out[i] = ds.unit(i);
}

// Keeps row r when its key, scaled by 2^-53, is below fraction: a fraction of 0.25 keeps keys
// below 2^51. The number kept varies with the seed and is returned, so out needs room for n_rows
// entries.
std::int64_t bag_rows(std::int32_t* out, std::int64_t n_rows, std::int64_t seed, std::int64_t stream,
                      double fraction) {
  const DrawStream ds(seed, stream);
  std::int64_t kept = 0, best_row = 0;
  std::uint64_t best_key = UINT64_MAX;
  for (std::int64_t r = 0; r < n_rows; ++r) {
    const std::uint64_t key = ds.key(r);
    if (fraction > static_cast<double>(key) * 0x1p-53) out[kept++] = static_cast<std::int32_t>(r);
    if (key < best_key) {
      best_key = key;
      best_row = r;
    }
  }
  // No row passed the test, so the row with the smallest key stands in and the bag is not empty.
  // The strict comparison above gives a tie to the earlier row.
  if (kept == 0) {
    out[0] = static_cast<std::int32_t>(best_row);
    return 1;
  }
  return kept;
}

// Marks the bag's rows in a byte mask and lists the rest in ascending order. Repeats in the bag
// are harmless: bag {2, 0, 2} over 4 rows writes {1, 3} and returns 2. The bag is checked in full
// before out is written.
std::int64_t unseen_rows(const std::int32_t* bag, std::int64_t n_bag, std::int64_t n_rows, std::int32_t* out) {
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(n_rows), 0);
  for (std::int64_t i = 0; i < n_bag; ++i) {
    const std::int64_t v = bag[i];
    if (v < 0 || v >= n_rows) throw Refusal("x_trees unseen_rows: row out of range");
    mask[v] = 1;
  }
  std::int64_t written = 0;
  for (std::int64_t r = 0; r < n_rows; ++r) {
    if (!mask[r]) out[written++] = static_cast<std::int32_t>(r);
  }
  return written;
}

// Draws n_draw indices with replacement, in proportion to their weights, by searching a cumulative
// sum built in blocks of 256. The weights need not sum to one.
void weighted_sample(const double* weights, std::int64_t n, std::int32_t* out, std::int64_t n_draw, std::int64_t seed,
                     std::int64_t stream) {
  for (std::int64_t j = 0; j < n; ++j) {
    // Written as a negated comparison so that NaN is refused along with negative weights.
    if (!(weights[j] >= 0)) throw Refusal("x_trees weighted_sample: weights must be nonnegative");
  }
  constexpr std::int64_t kBlock = 256;
  const std::int64_t nb = (n + kBlock - 1) / kBlock;
  std::vector<double> cum(static_cast<std::size_t>(n)), tot(static_cast<std::size_t>(nb));
  // Each block gets its own running sum starting from zero; cum holds sums local to the block
  // until the block totals are added further down.
  for (std::int64_t b = 0; b < nb; ++b) {
    double s = 0.0;
    for (std::int64_t j = b * kBlock; j < std::min(n, (b + 1) * kBlock); ++j) {
      s = s + weights[j];
      cum[j] = s;
    }
    tot[b] = s;
  }
  // Prefix sums over the block totals by doubling: {a, b, c, d} becomes {a, a+b, b+c, c+d}, then
  // {a, a+b, a+b+c, a+b+c+d}. Each pass reads a snapshot, because reading tot in place would count
  // some blocks twice.
  for (std::int64_t J = 1; J < nb; J *= 2) {
    const std::vector<double> old(tot);
    for (std::int64_t i = J; i < nb; ++i) tot[i] = old[i] + old[i - J];
  }
  // Shifts each local sum by the total of the blocks before it. Block 0 needs no shift, so the
  // loop starts at 256; entry 600 lies in block 2 and gets tot[1].
  for (std::int64_t j = kBlock; j < n; ++j) cum[j] = tot[j / kBlock - 1] + cum[j];
  const double total = cum[n - 1];
  if (!(total > 0)) throw Refusal("x_trees weighted_sample: weights must have a positive total");
  const DrawStream ds(seed, stream);
  for (std::int64_t i = 0; i < n_draw; ++i) {
    if (n == 1) {
      out[i] = 0;
      continue;
    }
    // Searches for the first cum above t. The strict test skips zero weights, whose cum equals
    // that of the entry before: weights {1, 0, 3} give cum {1, 1, 4}, and t = 1 picks index 2.
    const double t = total * ds.unit(i);
    std::int64_t lo = 0, hi = n - 1;
    while (lo < hi) {
      const std::int64_t mid = (lo + hi) / 2;
      if (cum[mid] > t) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    // If t rounds up to the total, no cum exceeds it and the search ends on the last entry, which
    // may have zero weight. Stepping back reaches an entry that can be drawn.
    std::int64_t j = lo;
    while (j > 0 && weights[j] == 0.0) --j;
    out[i] = static_cast<std::int32_t>(j);
  }
}

// Tallies class codes stored as floats. counts is cleared here and filled as codes are checked, so
// after a refusal it holds a partial tally.
void class_counts(const float* codes, std::int64_t n, std::int64_t k, std::int32_t* counts) {
  for (std::int64_t c = 0; c < k; ++c) counts[c] = 0;
  const auto limit = static_cast<float>(k);
  for (std::int64_t i = 0; i < n; ++i) {
    const float v = codes[i];
    // The negated conjunction refuses NaN as well as negative, too large and fractional codes, so
    // the cast to an index below is exact.
    if (!(v >= 0.0f && v < limit && v == std::trunc(v))) {
      throw Refusal("x_trees class_counts: a class code outside [0, n_classes)");
    }
    ++counts[static_cast<std::int64_t>(v)];
  }
}

namespace {

// Rows are independent (each row's sums run in column order inside it): split over rows
// by their cells, inline below the span runner's threshold.
template <class Row>
void each_row(double* buf, std::int64_t n_rows, std::int64_t n_cols, Row row) {
  // The row callbacks read row[0] or divide by n_cols, so a matrix without columns must stop here.
  if (n_cols < 1) return;
  core::span_split(n_rows, core::host_sat_mul(n_rows, n_cols), [=](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t r = lo; r < hi; ++r) row(buf + r * n_cols);
  });
}

}  // namespace

// Subtracting the row maximum makes the largest exponent 0, so finite scores cannot overflow the
// exponential and the sum stays near 1 or above. The row {1000, 1000} becomes {1, 1} and then
// {0.5, 0.5}.
void softmax_rows(double* buf, std::int64_t n_rows, std::int64_t n_cols) {
  each_row(buf, n_rows, n_cols, [n_cols](double* row) {
    double m = row[0];
    for (std::int64_t i = 1; i < n_cols; ++i) {
      if (row[i] > m) m = row[i];
    }
    double s = 0.0;
    for (std::int64_t j = 0; j < n_cols; ++j) {
      const double e = checks::numerics::portable_exp64(row[j] - m);
      row[j] = e;
      s = s + e;
    }
    for (std::int64_t j = 0; j < n_cols; ++j) row[j] = row[j] / s;
  });
}

// Divides a row by its sum, so {1, 3} becomes {0.25, 0.75}. A row whose sum is zero, negative or
// NaN is replaced by equal shares, 0.25 each for four columns.
void normalize_rows(double* buf, std::int64_t n_rows, std::int64_t n_cols) {
  each_row(buf, n_rows, n_cols, [n_cols](double* row) {
    double s = 0.0;
    for (std::int64_t j = 0; j < n_cols; ++j) s = s + row[j];
    if (s > 0) {
      for (std::int64_t j = 0; j < n_cols; ++j) row[j] = row[j] / s;
    } else {
      const double u = 1.0 / static_cast<double>(n_cols);
      for (std::int64_t j = 0; j < n_cols; ++j) row[j] = u;
    }
  });
}

namespace {

// The strict comparison gives ties to the lowest column. A NaN in a later column is passed over,
// while a NaN in column 0 stays the winner because nothing compares greater than it. With fewer
// than two columns the answer is 0 and scores is not read.
template <class T>
void argmax_rows_of(const T* scores, std::int64_t n_rows, std::int64_t n_cols, std::int32_t* out) {
  if (n_cols < 2) {
    each_element(n_rows, [=](std::int64_t r) { out[r] = 0; });
    return;
  }
  core::span_split(n_rows, core::host_sat_mul(n_rows, n_cols), [=](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t r = lo; r < hi; ++r) {
      const T* row = scores + r * n_cols;
      std::int32_t best = 0;
      T m = row[0];
      for (std::int64_t i = 1; i < n_cols; ++i) {
        if (row[i] > m) {
          best = static_cast<std::int32_t>(i);
          m = row[i];
        }
      }
      out[r] = best;
    }
  });
}

// Writes the cols by rows transpose of src; the two buffers must not overlap. The split is over
// source rows, which write different positions r within each output row, so ranges do not collide.
// For a 2 by 3 source, src[2] goes to out[4].
template <class T>
void transpose_of(const T* src, std::int64_t rows, std::int64_t cols, T* out) {
  core::span_split(rows, core::host_sat_mul(rows, cols), [=](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t r = lo; r < hi; ++r) {
      for (std::int64_t c = 0; c < cols; ++c) out[c * rows + r] = src[r * cols + c];
    }
  });
}

}  // namespace

void iota_i32(std::int32_t* out, std::int64_t n) {
  each_element(n, [=](std::int64_t i) { out[i] = static_cast<std::int32_t>(i); });
}

void put_f32(float* dst, std::int64_t offset, const float* src, std::int64_t n) {
  each_element(n, [=](std::int64_t i) { dst[offset + i] = src[i]; });
}

void column_f64(const double* src, std::int64_t n, std::int64_t width, std::int64_t col, double* out) {
  each_element(n, [=](std::int64_t i) { out[i] = src[i * width + col]; });
}

void transpose(const double* src, std::int64_t rows, std::int64_t cols, double* out) {
  transpose_of(src, rows, cols, out);
}

void transpose(const float* src, std::int64_t rows, std::int64_t cols, float* out) {
  transpose_of(src, rows, cols, out);
}

// Divides by d. Multiplying by 1 / d instead would round twice and could change the last bits.
void scale(double* buf, std::int64_t n, double d) {
  each_element(n, [=](std::int64_t i) { buf[i] = buf[i] / d; });
}

// Replaces x by log(x / (1 - x)), so 0.75 becomes log 3. Nothing is clamped: an input of 1 reaches
// the logarithm as infinity and an input of 0 as zero.
void logit(double* buf, std::int64_t n) {
  each_element(n, [=](std::int64_t i) {
    const double x = buf[i];
    const double d = 1.0 - x;
    buf[i] = checks::numerics::portable_log64(x / d);
  });
}

// n counts pairs, so buf holds 2n values. The odd cell is the input and the even cell is
// overwritten: {?, 0.3} becomes {0.7, 0.3}.
void complement_pairs(double* buf, std::int64_t n) {
  each_element(n, [=](std::int64_t i) { buf[2 * i] = 1.0 - buf[2 * i + 1]; });
}

void scale_to_f32(const double* src, std::int64_t n, double s, float* out) {
  each_element(n, [=](std::int64_t i) { out[i] = static_cast<float>(s * src[i]); });
}

// Log of each class's share of n rows. The floor of 1e-15 gives a class with no rows a finite
// value of about -34.5, and the negated test sends a NaN share to the floor too.
void class_priors(const std::int32_t* counts, std::int64_t k, std::int64_t n, double* out) {
  each_element(k, [=](std::int64_t c) {
    double p = static_cast<double>(counts[c]) / static_cast<double>(n);
    if (!(p > 1e-15)) p = 1e-15;
    out[c] = checks::numerics::portable_log64(p);
  });
}

// Zero and NaN both map to code 0, since neither compares greater than zero.
void positive_codes(const double* x, std::int64_t n, std::int32_t* out) {
  each_element(n, [=](std::int64_t j) { out[j] = x[j] > 0 ? 1 : 0; });
}

// Expands n probabilities to n pairs {1 - p, p}. The value is widened first, so the complement is
// taken in double.
void binary_proba(const float* p, std::int64_t n, double* out) {
  each_element(n, [=](std::int64_t i) {
    const auto x = static_cast<double>(p[i]);
    out[2 * i + 1] = x;
    out[2 * i] = 1.0 - x;
  });
}

// Repeats each class value over n consecutive cells: src {a, b} with n = 3 gives {a, a, a, b, b,
// b}. This is the class-major layout that gradients reads.
void fill_class_major(const double* src, std::int64_t n, std::int64_t k, double* out) {
  // Split over the rows, each range filled class by class.
  core::span_split(n, core::host_sat_mul(n, k), [=](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t c = 0; c < k; ++c) {
      for (std::int64_t r = lo; r < hi; ++r) out[c * n + r] = src[c];
    }
  });
}

void argmax_rows(const double* scores, std::int64_t n_rows, std::int64_t n_cols, std::int32_t* out) {
  argmax_rows_of(scores, n_rows, n_cols, out);
}

void argmax_rows(const float* scores, std::int64_t n_rows, std::int64_t n_cols, std::int32_t* out) {
  argmax_rows_of(scores, n_rows, n_cols, out);
}

void mul_f32(const float* a, const float* b, std::int64_t n, float* out) {
  each_element(n, [=](std::int64_t i) { out[i] = a[i] * b[i]; });
}

void accumulate(double* acc, const float* src, std::int64_t n, double w) {
  each_element(n, [=](std::int64_t i) { acc[i] = (w * static_cast<double>(src[i])) + acc[i]; });
}

// out_f64 is optional and may be null. Codes are widened before the comparison, so a code beyond
// the int32 range matches nothing instead of wrapping onto a real one.
void indicator_codes(const std::int32_t* codes, std::int64_t n, std::int64_t code, std::int32_t* out,
                     double* out_f64) {
  each_element(n, [=](std::int64_t j) {
    const bool hit = std::int64_t{codes[j]} == code;
    out[j] = hit ? 1 : 0;
    if (out_f64 != nullptr) out_f64[j] = hit ? 1.0 : 0.0;
  });
}

namespace {

// Rows per partial sum. It decides which additions are grouped together, so changing it can change
// the last bits of the Platt, boosting and normalized-weight sums, and of the leaf sums too.
constexpr std::int64_t kRowBlock = 256;

using checks::numerics::portable_exp64;
using checks::numerics::portable_log64;
using checks::numerics::portable_one_plus_exp64;

// log(1 + e^z) and log(1 + e^-z), each through the side whose exponent cannot overflow.
double soft_plus(double z) {
  // Uses log(1 + e^z) = z + log(1 + e^-z) for z >= 0. At z = 1000 the second logarithm is 0 and
  // the result is 1000, where e^1000 would overflow.
  return z >= 0 ? portable_log64(portable_one_plus_exp64(-z)) + z : portable_log64(portable_exp64(z) + 1.0);
}
// Mirror image of soft_plus: at z = -1000 the result is 0 + 1000.
double soft_minus(double z) {
  return z <= 0 ? portable_log64(portable_one_plus_exp64(z)) - z : portable_log64(portable_exp64(-z) + 1.0);
}

// At least one block, even for no rows, so that callers can read block 0 after the fold. 256 rows
// make one block and 257 make two.
std::int64_t row_blocks(std::int64_t n) { return std::max<std::int64_t>(1, (n + kRowBlock - 1) / kRowBlock); }

}  // namespace

// Cross-entropy of the model p = 1 / (1 + e^z), z = A * score + B, against smoothed targets. Since
// -log p = log(1 + e^z), soft_plus weighs the positive share t and soft_minus the rest. A larger z
// therefore means a lower probability.
double PlattHost::value(double A, double B) const {
  const std::int64_t nb = row_blocks(n);
  std::vector<double> partial(static_cast<std::size_t>(nb), 0.0);
  for (std::int64_t i = 0; i < n; ++i) {
    const double z = A * scores[i] + B;
    const double t = labels[i] > 0 ? target_pos : target_neg;
    double& p = partial[i / kRowBlock];
    p = (p + t * soft_plus(z)) + (1.0 - t) * soft_minus(z);
  }
  fold_order::fold_tree_in_place(partial.data(), nb, 1);
  return partial[0];
}

// Fits A and B by Newton steps with a halving line search, for at most 100 iterations. fval must
// stay the loss at the current (A, B), because the line search measures progress against it.
void platt_fit(const double* scores, const std::int32_t* labels, std::int64_t n, double* out) {
  std::int64_t positives = 0;
  for (std::int64_t i = 0; i < n; ++i) positives += labels[i] > 0 ? 1 : 0;
  const auto p1 = static_cast<double>(positives);
  const double p0 = static_cast<double>(n) - p1;
  // Targets are pulled in from 1 and 0 by the class counts: 3 positives and 1 negative give 4/5
  // and 1/3.
  const PlattHost host{scores, labels, n, (p1 + 1.0) / (p1 + 2.0), 1.0 / (p0 + 2.0)};
  // With A = 0 this B makes each prediction the smoothed positive share. For 3 positives and 1
  // negative, B = log(2/4), which gives p = 1 / (1 + 0.5) = 2/3.
  double A = 0.0, B = portable_log64((p0 + 1.0) / (p1 + 1.0));
  double fval = host.value(A, B);
  const std::int64_t nb = row_blocks(n);
  // Five sums per block, in the order AA, BB and AB of the Hessian, then the gradient for A and
  // for B.
  std::vector<double> sums(static_cast<std::size_t>(5 * nb));
  for (int iter = 0; iter < 100; ++iter) {
    std::fill(sums.begin(), sums.end(), 0.0);
    for (std::int64_t i = 0; i < n; ++i) {
      const double f = scores[i];
      const double z = f * A + B;
      double a, k, d;
      // Chooses the form whose exponent is not positive, so the exponential cannot overflow. p and
      // q = 1 - p are both computed as quotients, which keeps a small q accurate where 1 - p would
      // cancel.
      if (z >= 0) {
        a = portable_exp64(-z);
        k = 1.0;
        d = 1.0 + a;
      } else {
        k = portable_exp64(z);
        a = 1.0;
        d = 1.0 + k;
      }
      const double p = a / d, q = k / d;
      const double d2 = p * q;
      // Target minus p is the derivative of the row's loss with respect to z; p * q is the second
      // derivative.
      const double d1 = (labels[i] > 0 ? host.target_pos : host.target_neg) - p;
      double* s = sums.data() + 5 * (i / kRowBlock);
      s[0] = s[0] + (f * f) * d2;
      s[1] = s[1] + d2;
      s[2] = s[2] + f * d2;
      s[3] = s[3] + f * d1;
      s[4] = s[4] + d1;
    }
    fold_order::fold_tree_in_place(sums.data(), nb, 5);
    const double g1 = sums[3], g2 = sums[4];
    if (std::fabs(g1) < 1e-5 && std::fabs(g2) < 1e-5) break;
    // The small terms are added because equal scores make the Hessian singular, and det divides
    // the step below.
    const double h11 = sums[0] + 1e-12, h22 = sums[1] + 1e-12, h21 = sums[2];
    const double det = h22 * h11 - h21 * h21;
    const double dA = -(g1 * h22 - g2 * h21) / det;
    const double dB = -(g2 * h11 - g1 * h21) / det;
    const double gd = g1 * dA + g2 * dB;
    bool accepted = false;
    // Tries the full Newton step, then halves it down to about 1.2e-10. gd is the slope along the
    // step, negative when it goes downhill, so a step must lower the loss by at least a 1e-4 share
    // of what the slope predicts. A NaN loss fails the test and is not accepted.
    for (double step = 1.0; step >= 1e-10; step *= 0.5) {
      const double newA = step * dA + A, newB = B + step * dB;
      const double newf = host.value(newA, newB);
      if (newf < (step * 1e-4) * gd + fval) {
        A = newA;
        B = newB;
        fval = newf;
        accepted = true;
        break;
      }
    }
    // No step length helped, so the last accepted pair is the result.
    if (!accepted) break;
  }
  out[0] = A;
  out[1] = B;
}

// Computes 1 / (1 + e^z) from the side where the exponential cannot overflow: z = 800 gives e = 0
// and probability 0. NaN is sent through the first form so that it carries into the result.
double platt_probability(double A, double B, double score) {
  const double z = A * score + B;
  if (z < 0 || std::isnan(z)) return 1.0 / (portable_exp64(z) + 1.0);
  const double e = portable_exp64(-z);
  return e / (e + 1.0);
}

// The strides let scores and results sit in columns of wider matrices: o_stride = 2 writes out[0],
// out[2] and so on, leaving the cells between untouched.
void platt_apply(const double* scores, std::int64_t s_stride, double* out, std::int64_t o_stride, std::int64_t n,
                 double A, double B) {
  // Each probability from its own score alone: split over the values.
  core::span_split(n, n, [=](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t i = lo; i < hi; ++i) out[i * o_stride] = platt_probability(A, B, scores[i * s_stride]);
  });
}

// Running sums that restart wherever flags is nonzero, built by doubling the reach h. The last
// entry of a segment ends up holding its total: values {1, 2, 3, 4} with flags {1, 0, 1, 0} become
// {1, 3, 3, 7}. Index 0 starts a segment whatever its flag.
void iso_seg_scan(std::vector<double>& values, const std::vector<std::uint8_t>& flags, std::int64_t n) {
  std::vector<std::int64_t> head(static_cast<std::size_t>(n), 0);
  for (std::int64_t i = 0, h = 0; i < n; ++i) {
    if (flags[i]) h = i;
    head[i] = h;
  }
  for (std::int64_t h = 1; h < n; h *= 2) {
    // Reading from the snapshot keeps each pass from picking up sums it has just updated.
    const std::vector<double> snap(values.begin(), values.begin() + n);
    for (std::int64_t r = h; r < n; ++r) {
      // Adds the partner only if it lies in the same segment; otherwise values[r] already covers
      // everything back to its head.
      if (r - h >= head[r]) values[r] = snap[r - h] + snap[r];
    }
  }
}

// Fits a non-decreasing step sequence in three stages: sort by x, merge rows with equal x into one
// knot, then pool neighbouring knots until their means strictly rise. Returns the knot count K. kx
// and ky need room for n entries, since K reaches n when all x differ.
std::int64_t isotonic_fit(const double* x, const double* y, std::int64_t n, double* kx, double* ky) {
  if (n < 1) throw Refusal("x_trees isotonic_fit: no rows");
  // Bottom-up merge sort of the row indices by (x, then y); NaN comparisons take the left head.
  std::vector<std::int64_t> order(static_cast<std::size_t>(n)), buf(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) order[i] = i;
  // The strict comparisons keep the left entry when x and y both tie, so the merge is stable.
  auto right_first = [&](std::int64_t a, std::int64_t b) { return x[a] == x[b] ? y[a] > y[b] : x[a] > x[b]; };
  for (std::int64_t w = 1; w < n; w *= 2) {
    for (std::int64_t l = 0; l < n; l += 2 * w) {
      const std::int64_t mid = std::min(l + w, n), end = std::min(l + 2 * w, n);
      std::int64_t i = l, j = mid, o = l;
      while (i < mid && j < end) buf[o++] = right_first(order[i], order[j]) ? order[j++] : order[i++];
      while (i < mid) buf[o++] = order[i++];
      while (j < end) buf[o++] = order[j++];
    }
    // The merged runs are in buf, so the swap makes them the input of the next, doubled width.
    order.swap(buf);
  }
  std::vector<double> xs(static_cast<std::size_t>(n)), ys(static_cast<std::size_t>(n));
  std::vector<std::uint8_t> flags(static_cast<std::size_t>(n), 1);
  for (std::int64_t i = 0; i < n; ++i) {
    xs[i] = x[order[i]];
    ys[i] = y[order[i]];
    if (i > 0) flags[i] = xs[i - 1] != xs[i] ? 1 : 0;
  }
  // Afterwards ys holds the sum of y for a group of equal x at the group's last row, which is
  // where the loop below reads it.
  iso_seg_scan(ys, flags, n);
  std::vector<double> knot_x, H, G;
  for (std::int64_t i = 0, s = 0; i < n; ++i) {
    if (flags[i]) s = i;
    if (i == n - 1 || flags[i + 1]) {
      const auto w = static_cast<double>(i + 1 - s);
      knot_x.push_back(xs[s]);
      // H is a weighted sum of y and G its weight, so a block's mean is H / G. Two rows at one x
      // with y of 1 and 2 give H = 3 and G = 2.
      H.push_back(w * (ys[i] / w));
      G.push_back(w);
    }
  }
  const auto K = static_cast<std::int64_t>(knot_x.size());
  // Maps each original knot to its current block, so knots keep their own x after their blocks are
  // pooled.
  std::vector<std::int64_t> block_of(static_cast<std::size_t>(K));
  for (std::int64_t j = 0; j < K; ++j) block_of[j] = j;
  // Each round joins all violating neighbours at once, and a run of them becomes one block.
  // Unit-weight means {3, 2, 5} get f = {1, 0, 1}, giving H = {5, 5} and G = {2, 1}, or means 2.5
  // and 5. A round that pools shrinks b, so the loop ends.
  for (std::int64_t b = K; b >= 2;) {
    std::vector<std::uint8_t> f(static_cast<std::size_t>(b), 1);
    bool pooled = false;
    for (std::int64_t j = 0; j + 1 < b; ++j) {
      // Equal means are pooled too, so the surviving blocks rise strictly.
      if (H[j] / G[j] >= H[j + 1] / G[j + 1]) {
        f[j + 1] = 0;
        pooled = true;
      }
    }
    if (!pooled) break;
    // H and G must be scanned with the same flags before compaction, which then takes the last
    // entry of each segment as its total.
    iso_seg_scan(H, f, b);
    iso_seg_scan(G, f, b);
    std::vector<std::int64_t> new_index(static_cast<std::size_t>(b));
    std::vector<double> nh, ng;
    for (std::int64_t j = 0, c = -1; j < b; ++j) {
      c += f[j];
      new_index[j] = c;
      if (j == b - 1 || f[j + 1]) {
        nh.push_back(H[j]);
        ng.push_back(G[j]);
      }
    }
    // Chains this round's renumbering onto the earlier ones; skipping it would leave knots
    // pointing at blocks that no longer exist.
    for (auto& c : block_of) c = new_index[c];
    H.swap(nh);
    G.swap(ng);
    b = static_cast<std::int64_t>(H.size());
  }
  for (std::int64_t j = 0; j < K; ++j) {
    kx[j] = knot_x[j];
    ky[j] = H[block_of[j]] / G[block_of[j]];
  }
  return K;
}

namespace {

// Interpolates linearly between knots and holds the end values outside them. With knots (1, 10)
// and (3, 20), an input of 2 gives 15 and an input of 9 gives 20. A NaN input comes out as NaN
// unless there is a single knot, whose value is then returned.
void isotonic_predict_range(const double* kx, const double* ky, std::int64_t k, const double* x, std::int64_t x_stride,
                            std::int64_t begin, std::int64_t end, double* out, std::int64_t out_stride) {
  for (std::int64_t i = begin; i < end; ++i) {
    const double v = x[i * x_stride];
    double r;
    if (k == 1 || v <= kx[0]) {
      r = ky[0];
    } else if (v >= kx[k - 1]) {
      r = ky[k - 1];
    } else {
      std::int64_t lo = 0, hi = k - 1;
      // Keeps kx[lo] <= v < kx[hi] for an ordinary v. The knots must rise strictly, as
      // isotonic_fit produces them for finite x, or the slope below could divide by zero.
      while (hi - lo > 1) {
        const std::int64_t mid = (lo + hi) / 2;
        if (v >= kx[mid]) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      r = ky[lo] + (v - kx[lo]) * ((ky[hi] - ky[lo]) / (kx[hi] - kx[lo]));
    }
    out[i * out_stride] = r;
  }
}

}  // namespace

void isotonic_predict_strided(const double* kx, const double* ky, std::int64_t k, const double* x,
                              std::int64_t x_stride, std::int64_t m, double* out, std::int64_t out_stride) {
  // Each value from its own input and the knots alone: split over the values, inline below
  // the span runner's threshold (where the buffers meet, the scope keeps it in order).
  core::span_split(m, m, [=](std::int64_t lo, std::int64_t hi) {
    isotonic_predict_range(kx, ky, k, x, x_stride, lo, hi, out, out_stride);
  });
}

namespace {

// Blocked row sums: `width` partials per block of 256 rows, each row added in order by
// add(row, partials), then the blocks folded pairwise; returns block 0.
template <class Add>
std::vector<double> blocked_sums(std::int64_t n, std::int64_t width, Add add) {
  const std::int64_t nb = row_blocks(n);
  std::vector<double> partial(static_cast<std::size_t>(nb * width), 0.0);
  for (std::int64_t i = 0; i < n; ++i) add(i, partial.data() + (i / kRowBlock) * width);
  fold_order::fold_tree_in_place(partial.data(), nb, width);
  partial.resize(static_cast<std::size_t>(width));
  return partial;
}

double weight_total(const double* weights, std::int64_t n) {
  return blocked_sums(n, 1, [&](std::int64_t i, double* p) { p[0] = p[0] + weights[i]; })[0];
}

// Loss of one row, scaled by the largest error m: squared for loss 1, exponential for loss 2,
// linear otherwise. With d = 1 and m = 2 these give 0.25, about 0.39 and 0.5. A zero m is left out
// of the division to avoid 0 / 0.
double r2_loss(double d, double m, std::int64_t loss) {
  const double t = m != 0 ? d / m : d;
  if (loss == 1) return t * t;
  if (loss == 2) return 1.0 - portable_exp64(-t);
  return t;
}

}  // namespace

// One multi-class boosting round. out receives a status, the learner's weight, the weighted error
// share and the weight total. Status 1 means no error, 2 means no better than guessing, and 0 is
// an ordinary round. Only the ordinary round without skip changes weights.
void samme_step(double* weights, const std::int32_t* codes_a, const std::int32_t* codes_b, std::int64_t n,
                std::int64_t n_classes, double learning_rate, bool skip, double* out) {
  const auto s = blocked_sums(n, 2, [&](std::int64_t i, double* p) {
    if (codes_a[i] != codes_b[i]) p[0] = p[0] + weights[i];
    p[1] = p[1] + weights[i];
  });
  const double err = s[0], tot = s[1];
  const double u = err / tot;
  const auto K = static_cast<double>(n_classes);
  auto write = [&](double status, double weight, double error, double total) {
    out[0] = status;
    out[1] = weight;
    out[2] = error;
    out[3] = total;
  };
  if (u <= 0) return write(1.0, 1.0, 0.0, tot);
  // Guessing among K classes errs at a share of 1 - 1/K, so the cut-off is 0.5 for two classes and
  // 2/3 for three.
  if (u >= 1.0 - 1.0 / K) return write(2.0, 0.0, u, tot);
  // For u = 0.25, K = 3 and a learning rate of 1 this is log 3 + log 2 = log 6. For two classes
  // the second term is log 1 = 0.
  const double alpha = (portable_log64((1.0 - u) / u) + portable_log64(K - 1.0)) * learning_rate;
  if (skip) return write(0.0, alpha, u, tot);
  const double D = portable_exp64(alpha);
  // Rows where the codes differ are multiplied by e^alpha and the others stay as they are. The
  // weights are not rescaled, so the total reported next is summed again after the change.
  for (std::int64_t i = 0; i < n; ++i) {
    if (codes_a[i] != codes_b[i] && weights[i] > 0) weights[i] = D * weights[i];
  }
  write(0.0, alpha, u, weight_total(weights, n));
}

// One boosting round for regression, with the same status codes as samme_step. The loss o is a
// weighted sum that is not divided by the weight total, so the 0.5 limit reads as an average loss
// only for weights that sum to one.
void r2_step(double* weights, const float* predictions, const float* targets, std::int64_t n, std::int64_t loss,
             double learning_rate, bool skip, double* out) {
  auto diff = [&](std::int64_t i) {
    return std::fabs(static_cast<double>(predictions[i]) - static_cast<double>(targets[i]));
  };
  double m = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    // Rows without weight are left out, so an error on an unused row cannot stretch the scale of
    // the others.
    if (weights[i] > 0 && diff(i) > m) m = diff(i);
  }
  const double o = blocked_sums(n, 1, [&](std::int64_t i, double* p) {
    if (weights[i] > 0) p[0] = p[0] + weights[i] * r2_loss(diff(i), m, loss);
  })[0];
  // These early exits write out[0] to out[2] and leave both out[3] and the weights alone.
  if (o <= 0 || o >= 0.5) {
    out[0] = o <= 0 ? 1.0 : 2.0;
    out[1] = o <= 0 ? 1.0 : 0.0;
    out[2] = o <= 0 ? 0.0 : o;
    return;
  }
  // For o = 0.2, beta is 0.25 and alpha is log 4 times the learning rate.
  const double beta = o / (1.0 - o);
  const double alpha = portable_log64(1.0 / beta) * learning_rate;
  const double lb = portable_log64(beta);
  if (!skip) {
    for (std::int64_t i = 0; i < n; ++i) {
      if (weights[i] > 0) {
        // Multiplies by beta^(learning_rate * (1 - loss)). With beta = 0.25 and a learning rate of
        // 1, a row without error drops to a quarter of its weight and a row with loss 1 keeps it.
        // m was fixed before this loop, so updating weights does not shift later losses.
        weights[i] = weights[i] * portable_exp64((learning_rate * (1.0 - r2_loss(diff(i), m, loss))) * lb);
      }
    }
  }
  out[0] = 0.0;
  out[1] = alpha;
  out[2] = o;
  out[3] = weight_total(weights, n);
}

// For the score pair (1, 4), mode 0 writes the margin 3, mode 1 the label 1, and mode 2 the
// centred pair (-1.5, 1.5). Mode 1 writes to out_i32 and the other two to out_f64, which needs 2n
// cells in mode 2.
void margin2(const double* scores, std::int64_t n, std::int64_t mode, double* out_f64, std::int32_t* out_i32) {
  // The unsigned cast turns a negative mode into a huge value, so one comparison covers both ends.
  if (static_cast<std::uint64_t>(mode) > 2) throw Refusal("x_trees_margin2: mode must be 0, 1 or 2");
  // Row i from its own two scores alone: split over the rows.
  core::span_split(n, n, [=](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t i = lo; i < hi; ++i) {
      const double s0 = scores[2 * i], s1 = scores[2 * i + 1];
      if (mode == 0) {
        out_f64[i] = s1 - s0;
      } else if (mode == 1) {
        out_i32[i] = s1 > s0 ? 1 : 0;
      } else {
        const double h = (s1 - s0) * 0.5;
        out_f64[2 * i] = -h;
        out_f64[2 * i + 1] = h;
      }
    }
  });
}

// Reports through its return value: 0 for success, 1 for a negative, NaN or infinite weight, 2 for
// no rows or a zero total. out is written only on success.
std::int64_t normalized_weights(const float* weights, std::int64_t n, double* out) {
  if (n <= 0) return 2;
  for (std::int64_t i = 0; i < n; ++i) {
    if (!(weights[i] >= 0.0f) || std::isinf(weights[i])) return 1;
  }
  // Summing finite floats in double leaves ample range, so the total does not overflow.
  const double total = blocked_sums(n, 1, [&](std::int64_t i, double* p) {
    p[0] = p[0] + static_cast<double>(weights[i]);
  })[0];
  if (!(total > 0)) return 2;
  for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<double>(weights[i]) / total;
  return 0;
}

// Fills gradient, Hessian and the negated gradient in float for squared error (kind 0), logistic
// loss (kind 1) or, for other kinds, softmax over k classes. The softmax arrays are class-major,
// with class c of row i at c * n + i. k is read only in the softmax case.
void gradients(const double* raw, const float* targets, std::int64_t n, std::int64_t kind, double* grad, double* hess,
               float* neg_grad, std::int64_t k) {
  auto put = [=](std::int64_t pos, double g, double h) {
    grad[pos] = g;
    hess[pos] = h;
    neg_grad[pos] = -static_cast<float>(g);
  };
  // Row i (column i of the class-major arrays) from its own scores and target alone: split
  // over the rows.
  if (kind == 0) {
    core::span_split(n, n, [=](std::int64_t lo, std::int64_t hi) {
      for (std::int64_t i = lo; i < hi; ++i) put(i, raw[i] - static_cast<double>(targets[i]), 1.0);
    });
    return;
  }
  if (kind == 1) {
    core::span_split(n, n, [=](std::int64_t lo, std::int64_t hi) {
      for (std::int64_t i = lo; i < hi; ++i) {
        // A raw score of 0 gives p = 0.5; with target 1 the gradient is -0.5 and the Hessian 0.25.
        const double e = portable_exp64(-raw[i]);
        const double p = 1.0 / (e + 1.0);
        put(i, p - static_cast<double>(targets[i]), p * (1.0 - p));
      }
    });
    return;
  }
  if (k <= 0) return;
  // Scales the softmax Hessian by k / (k - 1), which is 1.5 for three classes.
  const double f = static_cast<double>(k) / (static_cast<double>(k) - 1.0);
  core::span_split(n, core::host_sat_mul(n, k), [=](std::int64_t lo, std::int64_t hi) {
    // Scratch for one row's exponentials, allocated inside the range so that ranges do not share
    // it.
    std::vector<double> e(static_cast<std::size_t>(k));
    for (std::int64_t i = lo; i < hi; ++i) {
      // Subtracting the row's largest score keeps the exponentials from overflowing, as in
      // softmax_rows.
      double mx = raw[i];
      for (std::int64_t c = 1; c < k; ++c) {
        if (raw[c * n + i] > mx) mx = raw[c * n + i];
      }
      double S = 0.0;
      for (std::int64_t c = 0; c < k; ++c) {
        e[c] = portable_exp64(raw[c * n + i] - mx);
        S = S + e[c];
      }
      // A label beyond the int64 range or NaN names no class.
      const float t = targets[i];
      // Converting a float outside the int64 range is undefined, so the range is tested first. The
      // cast truncates, so 1.5 names class 1. A label of -1 or at least k matches no class, and
      // the row's gradients are then the plain p.
      const bool named = t > -9.2e18f && t < 9.2e18f;
      const std::int64_t label = named ? static_cast<std::int64_t>(t) : -1;
      for (std::int64_t c = 0; c < k; ++c) {
        const double p = e[c] / S;
        // With three equal scores p is 1/3: the labelled class gets -2/3, the others 1/3, and the
        // Hessian is (2/3) * (1/3 * 1.5) = 1/3.
        put(c * n + i, c == label ? p - 1.0 : p, (1.0 - p) * (p * f));
      }
    }
  });
}

// Sums gradients and Hessians per node, returned interleaved as G at 2v and H at 2v + 1. Node and
// row indices are used unchecked, so callers must validate them first. A row listed twice counts
// twice.
std::vector<double> leaf_sums(const std::int32_t* node_of_row, const std::int32_t* rows, bool use_rows, std::int64_t m,
                              const double* grad, const double* hess, std::int64_t n_nodes) {
  constexpr std::int64_t kMaxPartials = std::int64_t{1} << 22;
  const std::int64_t width = 2 * n_nodes;
  const std::int64_t items = std::max<std::int64_t>(m, 1);
  // Doubles the block size until the partials fit in 2^22 doubles. For 1024 nodes and 1,000,000
  // items, 256 per block would need 3907 blocks of 2048 values, which is too many; 512 per block
  // needs 1954 and fits. The size follows from the inputs alone, so the summation order repeats
  // from run to run.
  std::int64_t c = kRowBlock;
  // More node slots than the scratch bound allows even in one block: one block of all items.
  if (width * 1 > kMaxPartials) {
    c = items;
  } else {
    while (width * ((items + c - 1) / c) > kMaxPartials) c *= 2;
  }
  const std::int64_t nb = std::max<std::int64_t>((m + c - 1) / c, 1);
  std::vector<double> sums(static_cast<std::size_t>(nb * width), 0.0);
  for (std::int64_t j = 0; j < m; ++j) {
    const std::int64_t r = use_rows ? rows[j] : j;
    // The block comes from the position j in the list, while r picks the data.
    double* block = sums.data() + (j / c) * width + 2 * std::int64_t{node_of_row[r]};
    block[0] = block[0] + grad[r];
    block[1] = block[1] + hess[r];
  }
  fold_order::fold_tree_in_place(sums.data(), nb, width);
  sums.resize(static_cast<std::size_t>(width));
  return sums;
}

// Turns each node's sums into -T / (H + lambda), where T is G moved toward zero by alpha. For G =
// -5, H = 4, lambda = 2 and alpha = 2, T is -3 and the value 0.5. A max_delta above zero caps the
// magnitude; zero or less turns the cap off.
void _newton_values_rec(const std::vector<double>& sums, std::int64_t n_nodes, double lambda, double alpha,
                        double max_delta, float* out) {
  for (std::int64_t v = 0; v < n_nodes; ++v) {
    const double G = sums[2 * v], H = sums[2 * v + 1];
    const double d = H + lambda;
    // Covers zero, negative and NaN denominators, so a node without rows gets 0 when lambda is 0.
    if (!(d > 0)) {
      out[v] = 0.0f;
      continue;
    }
    double T = G;
    if (alpha > 0) {
      const double diff = std::fabs(G) - alpha;
      const double s = diff > 0 ? diff : 0.0;
      T = G > 0 ? s : (G < 0 ? -s : 0.0);
    }
    double val = (-T) / d;
    if (max_delta > 0 && std::fabs(val) > max_delta) val = val > 0 ? max_delta : -max_delta;
    out[v] = static_cast<float>(val);
  }
}

void leaf_newton(const std::int32_t* node_of_row, const double* grad, const double* hess, std::int64_t n_rows,
                 std::int64_t n_nodes, double lambda, float* out, double alpha, double max_delta) {
  // leaf_sums writes through these node numbers, so they are checked before it runs.
  for (std::int64_t r = 0; r < n_rows; ++r) {
    if (node_of_row[r] < 0 || node_of_row[r] >= n_nodes) throw Refusal("x_trees leaf_newton: node out of range");
  }
  _newton_values_rec(leaf_sums(node_of_row, nullptr, false, n_rows, grad, hess, n_nodes), n_nodes, lambda, alpha,
                     max_delta, out);
}

void leaf_newton_rows(const std::int32_t* node_of_row, const std::int32_t* rows, std::int64_t m, const double* grad,
                      const double* hess, std::int64_t n_rows, std::int64_t n_nodes, double lambda, double alpha,
                      double max_delta, float* out) {
  for (std::int64_t j = 0; j < m; ++j) {
    // The row must pass its check before it indexes node_of_row. Nodes of unlisted rows are not
    // examined.
    if (rows[j] < 0 || rows[j] >= n_rows) throw Refusal("x_trees leaf_newton_rows: row out of range");
    const std::int32_t v = node_of_row[rows[j]];
    if (v < 0 || v >= n_nodes) throw Refusal("x_trees leaf_newton_rows: node out of range");
  }
  _newton_values_rec(leaf_sums(node_of_row, rows, true, m, grad, hess, n_nodes), n_nodes, lambda, alpha, max_delta,
                     out);
}

// Offsets must rise strictly, because apply_trees reads a tree's root before it compares anything
// with the tree's size.
void check_tree_offsets(const std::int32_t* tree_offsets, std::int64_t t0, std::int64_t t1) {
  for (std::int64_t t = t0; t < t1; ++t) {
    if (tree_offsets[t + 1] <= tree_offsets[t]) throw Refusal("x_trees apply: empty tree");
  }
}

// Walks rows down trees t0 to t1 - 1 and stores the leaf reached, numbered within its own tree, in
// an n_rows by (t1 - t0) matrix. A left child of -1 marks a leaf, and the right child sits
// directly after the left one.
void apply_trees(const std::int32_t* tree_offsets, const std::int32_t* feature, const float* threshold,
                 const std::int32_t* left_child, const float* rows, std::int64_t n_rows, std::int64_t n_cols,
                 std::int64_t t0, std::int64_t t1, std::int32_t* out) {
  check_tree_offsets(tree_offsets, t0, t1);
  const std::int64_t width = t1 - t0;
  for (std::int64_t t = t0; t < t1; ++t) {
    const std::int64_t start = tree_offsets[t];
    const std::int64_t size = std::int64_t{tree_offsets[t + 1]} - start;
    for (std::int64_t i = 0; i < n_rows; ++i) {
      std::int64_t node = 0;
      for (std::int64_t moves = 0;;) {
        const std::int64_t c = left_child[start + node];
        if (c == -1) {
          out[i * width + (t - t0)] = static_cast<std::int32_t>(node);
          break;
        }
        const std::int64_t j = feature[start + node];
        if (j < 0 || j >= n_cols) throw Refusal("x_trees apply: split column out of range");
        // Child 0 would lead back to the root, and c + 1 must also lie inside the tree: with 5
        // nodes, c may be 1 to 3.
        if (c <= 0 || c + 1 >= size) throw Refusal("x_trees apply: child out of range");
        // Values equal to the threshold go left. A NaN value makes the comparison false and goes
        // right.
        node = threshold[start + node] >= rows[i * n_cols + j] ? c : c + 1;
        // A path without repeats in a tree of size nodes has at most size - 1 moves, so exceeding
        // size proves a loop. Children are allowed to point backwards here, so this count is what
        // ends the walk.
        if (++moves > size) throw Refusal("x_trees apply: cycle in tree");
      }
    }
  }
}

// Finds the depth, counted in edges, and the number of leaves. {1, -1, 3, -1, -1} gives depth 2
// and 3 leaves; a lone root gives 0 and 1.
void tree_shape(const std::int32_t* left_child, std::int64_t n, std::int32_t* out) {
  std::vector<std::int32_t> depth(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)), 0);
  std::int32_t deepest = 0, leaves = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t c = left_child[i];
    if (c == -1) {
      ++leaves;
      continue;
    }
    // Children must come after their parent, which makes depth[i] final by the time it is read and
    // lets a single forward pass suffice.
    if (c <= i || c + 1 >= n) throw Refusal("x_trees tree_shape: child out of range");
    depth[c] = depth[c + 1] = depth[i] + 1;
    deepest = std::max(deepest, depth[i] + 1);
  }
  out[0] = deepest;
  out[1] = leaves;
}

// Sets a 1 for the leaf each row reached in each tree. leaves holds tree-local node numbers, as
// apply_trees writes them, and adding the tree's offset gives the index into leaf_cols. Other
// cells are not cleared, so the caller must zero out beforehand.
void onehot_leaves(const std::int32_t* leaves, const std::int32_t* tree_offsets, const std::int32_t* leaf_cols,
                   std::int64_t n_rows, std::int64_t n_trees, std::int64_t n_cols, double* out) {
  // Byte-copy loads and stores: the output may lie over these int32 arrays, at any byte
  // offset, and a byte copy keeps each read after the stores of the cells before it, as the
  // loop orders them.
  const auto load = [](const std::int32_t* p, std::int64_t i) {
    std::int32_t v;
    std::memcpy(&v, p + i, sizeof v);
    return std::int64_t{v};
  };
  for (std::int64_t i = 0; i < n_rows; ++i) {
    for (std::int64_t t = 0; t < n_trees; ++t) {
      const std::int64_t node = load(tree_offsets, t) + load(leaves, i * n_trees + t);
      const std::int64_t col = load(leaf_cols, node);
      if (col < 0 || col >= n_cols) {
        throw Refusal("x_trees onehot_leaves: a row reached a node that is not a leaf column");
      }
      const double one = 1.0;
      std::memcpy(out + i * n_cols + col, &one, sizeof one);
    }
  }
}

// Trees take turns over the classes, tree t serving class t % k, so tree 4 of a 3-class model
// fills column 1. Each node becomes a row of k cells with its value in that column and zeros
// elsewhere. k must be positive and tree_offsets must hold n_trees + 1 entries.
void spread_leaves(const float* values, const std::int32_t* tree_offsets, std::int64_t n_trees, std::int64_t k,
                   float* out) {
  for (std::int64_t t = 0; t < n_trees; ++t) {
    const std::int64_t cls = t % k;
    for (std::int64_t g = tree_offsets[t]; g < tree_offsets[t + 1]; ++g) {
      for (std::int64_t c = 0; c < k; ++c) out[g * k + c] = c == cls ? values[g] : 0.0f;
    }
  }
}

// For each column j, picks the smallest prediction whose cumulative weight reaches half the total,
// by comparing all pairs instead of sorting. Values {3, 1, 2} with weights {1, 1, 2} have half =
// 2; value 1 collects 1 and value 2 collects 3, so 2 is chosen. E must be at least 1.
void weighted_median(const float* predictions, const double* weights, std::int64_t n, std::int64_t E, float* out) {
  double W = 0.0;
  for (std::int64_t e = 0; e < E; ++e) W = W + weights[e];
  const double half = W * 0.5;
  for (std::int64_t j = 0; j < n; ++j) {
    auto v = [&](std::int64_t e) { return predictions[e * n + j]; };
    std::int64_t chosen = -1;
    float largest = v(0);
    for (std::int64_t e = 0; e < E; ++e) {
      double cum = 0.0;
      for (std::int64_t r = 0; r < E; ++r) {
        // Equal predictions rank by index, so each one has a definite place in the order and its
        // weight is counted once.
        if (v(r) < v(e) || (v(r) == v(e) && r <= e)) cum = cum + weights[r];
      }
      // The strict comparison keeps the earlier of two equal candidates.
      if (cum >= half && (chosen < 0 || v(e) < v(chosen))) chosen = e;
      // Fallback for columns where no prediction reaches half, as when they are all NaN and
      // collect no weight.
      if (e >= 1 && !(largest > v(e))) largest = v(e);
    }
    out[j] = chosen >= 0 ? v(chosen) : largest;
  }
}

}  // namespace deruzo::xtrees::ops
