/*
 * Computes bootstrap, jackknife, permutation and row-resampling results on the CPU. Each random
 * draw depends on a stream key, a replicate number and a position, so work can be split over tasks
 * without changing a value. A bootstrap run fills dist in replicate order, sorts a copy, takes the
 * point estimate, and finish_bootstrap then derives the interval and standard error. Statistic
 * codes are 0 mean, 1 std, 2 quantile, 3 pearson, 4 difference of means and 5 trimmed mean. The
 * unpaired, samples and index functions check their arguments before drawing; the replicate and
 * jackknife functions take theirs as given.
 */
#include "resample/host/resample_host.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"
#include "core/block_fold.hpp"
#include "core/parallel.hpp"
#include "core/radix_sort.hpp"
#include "resample/checks/index_map.hpp"
#include "resample/checks/intervals.hpp"

namespace deruzo::resample::host::resample_host {

namespace im = deruzo::resample::checks::index_map;
namespace iv = deruzo::resample::checks::intervals;
using deruzo::checks::numerics::portable_sqrtf;

namespace {

constexpr std::uint32_t kQuietNan = 0x7FC00000u;

// NaNs produced by arithmetic can differ in sign and payload between machines. Rewriting them to
// one pattern keeps replicate lists comparable bit for bit, and gives NaN a fixed place in the
// sort.
float nan_to_quiet(float v) { return std::isnan(v) ? std::bit_cast<float>(kQuietNan) : v; }

// The last bits of a float sum depend on the order of the additions, so sums over a column go
// through this one fold; a plain loop elsewhere would give different bits.
float S(std::span<const float> v, std::int64_t n) { return core::host_tree_sum(v, n); }

// n is converted to float32 before the division, which is exact up to 2^24 and rounded above that.
float mean_of(std::span<const float> c, std::int64_t n) {
  return flush(flush(S(c, n)) / flush(static_cast<float>(n)));
}

// Per-task working lists, reused from replicate to replicate; only the lists the
// statistic uses are sized.
struct Scratch {
  // c0 and c1 hold the drawn columns. a holds squared deviations for std; a, b and c hold the
  // three product lists for pearson; keys serves the quantile selection.
  std::vector<float> c0, c1, a, b, c;
  std::vector<std::uint32_t> keys;
  Scratch(std::int64_t n, std::int64_t statistic) {
    const auto m = static_cast<std::size_t>(n);
    c0.resize(m);
    if (statistic == 2) keys.resize(m);
    if (statistic == 3 || statistic == 4) c1.resize(m);
    if (statistic == 1 || statistic == 3) a.resize(m);
    if (statistic == 3) {
      b.resize(m);
      c.resize(m);
    }
  }
};

void gather(std::span<const float> x, const std::int64_t* rows, std::int64_t n, std::int64_t d, std::int64_t col,
            float* out) {
  // x is stored row by row with d values per row: with d = 3, col = 1 and rows[j] = 4 this reads
  // x[13].
  for (std::int64_t j = 0; j < n; ++j) out[j] = flush(x[col + rows[j] * d]);
}

// Columns 0 and (when c1 is given) 1 of the rows of replicate r: c[j] = flush(x[col +
// row_j · d]). Rows are drawn a block at a time and then gathered by independent loads,
// so the cache misses of a block overlap instead of waiting one by one.
void draw_columns(std::span<const float> x, std::int64_t n, std::int64_t d, std::uint64_t key, std::int64_t r,
                  float* c0, float* c1) {
  constexpr std::int64_t kBlock = 512;
  // The draw functions take 32-bit replicate and position numbers, so replicate 2^32 would repeat
  // replicate 0. Callers must keep r and n in range.
  const auto rr = static_cast<std::uint32_t>(static_cast<std::uint64_t>(r));
  const auto nn = static_cast<std::uint32_t>(n);
  const float* base = x.data();
  alignas(32) std::uint32_t idx[kBlock];
  for (std::int64_t j0 = 0; j0 < n; j0 += kBlock) {
    const std::int64_t m = std::min(kBlock, n - j0);
    std::int64_t j = 0;
    // The position passed on is j0 + j, counted over the whole replicate, so kBlock does not
    // influence which rows are drawn. The eight-wide call and the scalar tail must agree for a
    // position: with n = 1003 the second block has 491 positions, 488 drawn in eights and 3
    // singly.
    for (; j + 8 <= m; j += 8) im::bounded_indices8(key, rr, nn, static_cast<std::uint32_t>(j0 + j), idx + j);
    for (; j < m; ++j) {
      im::PositionStream s(key, rr, static_cast<std::uint32_t>(j0 + j));
      idx[j] = im::bounded_index(s, nn);
    }
    for (j = 0; j < m; ++j) c0[j0 + j] = flush(base[static_cast<std::int64_t>(idx[j]) * d]);
    // The second column reuses idx, which keeps the two values of a row together; pearson would
    // lose its pairing with fresh draws. It reads offset 1, so d must be at least 2 here.
    if (c1)
      for (j = 0; j < m; ++j) c1[j0 + j] = flush(base[static_cast<std::int64_t>(idx[j]) * d + 1]);
  }
}

// std (ddof 1) of a gathered column: squared deviations from its mean over n - 1.
float std_of(std::span<const float> c0, std::int64_t n, std::span<float> sq) {
  // The mean is a separate first pass over the same column, and sq must have room for n values
  // because it is overwritten with the squares.
  const float m = mean_of(c0, n);
  for (std::int64_t j = 0; j < n; ++j) {
    const float dev = flush(c0[j] - m);
    sq[j] = flush(dev * dev);
  }
  return portable_sqrtf(flush(flush(S(sq, n)) / flush(static_cast<float>(n - 1))));
}

// Sums of the products of deviations: sxy across the columns, sxx and syy within column 0 and
// column 1. A zero sxx or syy means that column has no measurable spread, and callers test for it
// before dividing.
struct PearsonSums {
  float sxy, sxx, syy;
};
// Overwrites s.a, s.b and s.c, so s must have been built for statistic 3; with any other code some
// of these lists are empty. c0 and c1 may be the lists of the same s, since those are only read.
PearsonSums pearson_sums(std::span<const float> c0, std::span<const float> c1, std::int64_t n, Scratch& s) {
  const float m0 = mean_of(c0, n);
  const float m1 = mean_of(c1, n);
  for (std::int64_t j = 0; j < n; ++j) {
    const float dx = flush(c0[j] - m0);
    const float dy = flush(c1[j] - m1);
    s.a[j] = flush(dx * dy);
    s.b[j] = flush(dx * dx);
    s.c[j] = flush(dy * dy);
  }
  return {flush(S(s.a, n)), S(s.b, n), S(s.c, n)};
}

// One replicate of a statistic that is built from sums. Codes 0, 1 and 4 have their own arms and
// any other code is treated as pearson, so the caller must route quantile and trimmed mean to
// order_statistic.
float fold_statistic(std::span<const float> x, std::int64_t n, std::int64_t d, std::uint64_t key, std::int64_t r,
                     std::int64_t statistic, Scratch& s) {
  draw_columns(x, n, d, key, r, s.c0.data(), statistic == 3 || statistic == 4 ? s.c1.data() : nullptr);
  float v;
  if (statistic == 0) {
    v = mean_of(s.c0, n);
  } else if (statistic == 1) {
    v = std_of(s.c0, n, s.a);
  } else if (statistic == 4) {
    v = flush(mean_of(s.c0, n) - mean_of(s.c1, n));
  } else {
    const PearsonSums p = pearson_sums(s.c0, s.c1, n, s);
    // A resample can repeat rows until a column is constant even if the sample itself is not. Such
    // a replicate is recorded as NaN and the run goes on, whereas host_point_estimate refuses the
    // same case for the sample.
    v = (p.sxx == 0.0f || p.syy == 0.0f) ? std::nanf("")
                                         : flush(p.sxy / flush(portable_sqrtf(flush(p.syy * p.sxx))));
  }
  return nan_to_quiet(flush(v));
}

// Unsigned order of these keys is the float order on the bits, -0.0 before +0.0.
inline std::uint32_t sort_key(float v) {
  // Negative floats grow in magnitude as their bits grow, so their bits are inverted; the others
  // only get the top bit set. -1.0 becomes 0x407FFFFF, -0.0 0x7FFFFFFF, +0.0 0x80000000 and 1.0
  // 0xBF800000. The NaN of nan_to_quiet becomes 0xFFC00000, above +infinity, so it sorts last.
  const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}
// Exact inverse of sort_key, so values come back from a sort with their bits unchanged.
inline float key_value(std::uint32_t k) { return std::bit_cast<float>((k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k); }

// Where a quantile of n >= 2 ascending values interpolates: between s[lo] and s[hi] at h.
struct QuantileAt {
  std::int64_t lo, hi;
  float h;
};
QuantileAt quantile_at(std::int64_t n, float q) {
  // With n = 5 and q = 0.3, h is about 1.2, which gives lo = 1, hi = 2 and a fraction of 0.2. With
  // q = 1, h = 4 and both ends are index 4.
  const float h = q * static_cast<float>(n - 1);
  const float fl = std::floor(h);
  std::int64_t lo = fl >= 0.0f ? static_cast<std::int64_t>(fl) : 0;
  // Needed because float32(n - 1) may round up: for n = 16777220 it is 16777220, so q = 1 would
  // give an index one past the last value.
  if (lo > n - 1) lo = n - 1;
  return {lo, lo + 1 < n - 1 ? lo + 1 : n - 1, h};
}
float quantile_between(float s_lo, float s_hi, const QuantileAt& a) {
  // h keeps its fraction until here so that both quantile paths subtract and round in the same
  // way. The fma rounds once; a separate multiply and add could change the last bit.
  const float frac = flush(a.h - static_cast<float>(a.lo));
  const float diff = flush(s_hi - s_lo);
  return flush(std::fma(diff, frac, s_lo));
}

// Quantile (linear interpolation) of an ascending list; n >= 1.
float quantile_of(std::span<const float> s, std::int64_t n, float q) {
  if (n == 1) return s[0];
  const QuantileAt a = quantile_at(n, q);
  return quantile_between(s[a.lo], s[a.hi], a);
}

// The same quantile of unsorted values: the two order statistics it needs are unique, so
// selecting them gives the bits of a full sort in linear time.
float quantile_by_selection(std::span<const float> c, std::int64_t n, float q, std::vector<std::uint32_t>& keys) {
  if (n == 1) return c[0];
  for (std::int64_t j = 0; j < n; ++j) keys[j] = sort_key(c[j]);
  const QuantileAt a = quantile_at(n, q);
  const auto lo = keys.begin() + a.lo;
  // After the selection everything to the right of lo is at least *lo, so the smallest value there
  // is the next order statistic. When hi equals lo, that right part is empty and must not be
  // searched.
  std::nth_element(keys.begin(), lo, keys.begin() + n);
  const float s_lo = key_value(*lo);
  const float s_hi = a.hi == a.lo ? s_lo : key_value(*std::min_element(lo + 1, keys.begin() + n));
  return quantile_between(s_lo, s_hi, a);
}

// Rows cut from each end of a trimmed mean: trunc(float32(n) · prop).
std::int64_t trim_count(std::int64_t n, float prop) {
  // The product is truncated, not rounded: n = 10 and prop = 0.25 give 2.5, so 2 values go from
  // each end and 6 remain.
  return static_cast<std::int64_t>(static_cast<float>(n) * prop);
}

// s must be ascending, since the cut is by position. If nothing remains the result is NaN, which
// order_statistic stores in its fixed pattern; host_point_estimate tests for this case first and
// refuses.
float trimmed_of(std::span<const float> s, std::int64_t n, float prop) {
  const std::int64_t k = trim_count(n, prop);
  const std::int64_t m = n - 2 * k;
  if (m <= 0) return std::nanf("");
  return flush(flush(S(s.subspan(static_cast<std::size_t>(k)), m)) / flush(static_cast<float>(m)));
}

// Only column 0 is drawn. The quantile needs at most two values, so a selection is enough, but the
// trimmed mean sums its values and the sum's bits depend on their order, so it needs the full
// sort.
float order_statistic(std::span<const float> x, std::int64_t n, std::int64_t d, std::uint64_t key, std::int64_t r,
                      std::int64_t statistic, float q_or_prop, Scratch& s) {
  draw_columns(x, n, d, key, r, s.c0.data(), nullptr);
  const float v = statistic == 2 ? quantile_by_selection(s.c0, n, q_or_prop, s.keys)
                                 : trimmed_of(host_sorted_by_key(s.c0, 0, n), n, q_or_prop);
  return nan_to_quiet(v);
}

// Gathered column col of the sample: flush(x[j·d + col]).
std::vector<float> sample_column(std::span<const float> x, std::int64_t n, std::int64_t d, std::int64_t col) {
  std::vector<float> c(static_cast<std::size_t>(n));
  for (std::int64_t j = 0; j < n; ++j) c[j] = flush(x[j * d + col]);
  return c;
}

// Leave-one-out sums of a column: the full first level's partials, with only the chunk of
// the left-out slot refolded; the left fold over the partials is then the pinned sum of
// all n slots with +0.0 at slot i.
class LooSums {
 public:
  // Members are initialised in declaration order, so col_ already owns the column when partials_
  // is folded from it. Declaring partials_ before col_ would fold an empty list.
  LooSums(std::vector<float> column, std::int64_t n)
      : col_(std::move(column)), n_(n), partials_(core::host_fold_level(col_, n)) {}
  // One call refolds a single chunk and then runs over the partials, instead of adding all n
  // values again. It changes no member, so several tasks may call it on one object.
  float sum_without(std::int64_t i) const {
    alignas(32) float lanes[core::kFoldLanes];
    const std::int64_t b = i / core::kFoldLanes;
    const std::int64_t base = b * core::kFoldLanes;
    // Slots past the end of the column count as +0.0, which completes the last chunk when n is not
    // a multiple of kFoldLanes.
    for (std::int64_t j = 0; j < core::kFoldLanes; ++j) lanes[j] = base + j < n_ ? col_[base + j] : 0.0f;
    // For i = kFoldLanes + 2, b is 1 and slot 2 of that chunk is cleared. The value is replaced
    // and not removed, so later values keep their slots and the other partials stay valid.
    lanes[i - base] = 0.0f;
    const float mine = core::host_fold_lanes(lanes);
    float acc = 0.0f;
    // The partials must be added from left to right with a flush at each step; another order could
    // change the last bits.
    for (std::size_t k = 0; k < partials_.size(); ++k)
      acc = flush(acc + (static_cast<std::int64_t>(k) == b ? mine : partials_[k]));
    return acc;
  }
  const std::vector<float>& column() const { return col_; }

 private:
  std::vector<float> col_;
  std::int64_t n_;
  std::vector<float> partials_;
};

// The divisor is n - 1 because one observation is left out, so n must be at least 2.
float loo_mean(const LooSums& s, std::int64_t n, std::int64_t i) {
  return flush(flush(s.sum_without(i)) / flush(static_cast<float>(n - 1)));
}

// m must be the mean without observation i, as loo_mean gives it. c is working space for n values
// and is overwritten by each call.
float loo_std(std::span<const float> col, std::int64_t n, std::int64_t i, float m, std::vector<float>& c) {
  for (std::int64_t j = 0; j < n; ++j) {
    const float a = j == i ? 0.0f : col[j];
    const float dev = flush(a - m);
    c[j] = flush(dev * dev);
  }
  // Slot i currently holds the squared deviation of the placeholder 0, which is m squared, and
  // would inflate the sum. The divisor below is n - 2, since n - 1 observations remain and one
  // more degree goes to the mean: 3 for n = 5.
  c[i] = 0.0f;
  return portable_sqrtf(flush(flush(S(c, n)) / flush(static_cast<float>(n - 2))));
}

}  // namespace

std::int64_t first_nonfinite(std::span<const float> v, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i)
    if ((std::bit_cast<std::uint32_t>(v[i]) & 0x7FFFFFFFu) > 0x7F7FC99Eu) return i;
  return -1;
}

// Sorts values[start .. start + n) into a new list and leaves the input as it is. n of zero or
// less gives an empty list. NaNs in the pattern of nan_to_quiet land at the end.
std::vector<float> host_sorted_by_key(std::span<const float> values, std::int64_t start, std::int64_t n) {
  if (n <= 0) return {};
  std::vector<std::uint32_t> keys(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) keys[i] = sort_key(values[start + i]);
  // Keys are whole values, so the sorted list is unique; the empty payload costs a byte.
  std::vector<std::uint8_t> none(static_cast<std::size_t>(n));
  core::stable_radix_sort(keys, none);
  std::vector<float> out(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) out[i] = key_value(keys[i]);
  return out;
}

// Takes explicit row numbers where draw_columns generates them; rows must hold at least n entries,
// each a valid row of x.
std::vector<float> _replicate_column(std::span<const float> x, std::span<const std::int64_t> rows, std::int64_t n,
                                     std::int64_t d, std::int64_t col) {
  std::vector<float> out(static_cast<std::size_t>(n));
  gather(x, rows.data(), n, d, col, out.data());
  return out;
}

// The length of dist sets the number of replicates, and dist[i] belongs to replicate r_first + i.
// A run of 1000 can therefore be made as two calls of 500, the second with r_first increased by
// 500, and gives the same values.
void host_bootstrap_replicates(std::span<const float> x, std::int64_t n, std::int64_t d, std::uint64_t key,
                               std::int64_t r_first, std::int64_t statistic, float q_or_prop, std::span<float> dist) {
  const bool order = statistic == 2 || statistic == 5;
  core::parallel_ranges(static_cast<std::int64_t>(dist.size()), [&](std::int64_t b, std::int64_t e) {
    // Built inside the task, so no two tasks write to the same working lists.
    Scratch s(n, statistic);
    for (std::int64_t i = b; i < e; ++i) {
      const std::int64_t r = r_first + i;
      dist[i] = order ? order_statistic(x, n, d, key, r, statistic, q_or_prop, s)
                      : fold_statistic(x, n, d, key, r, statistic, s);
    }
  });
}

// Applies the statistic to the sample in its own row order, with the same helpers as the
// replicates, so estimate and distribution round alike. Statistics 3 and 4 read column 1 and need
// d >= 2.
float host_point_estimate(std::span<const float> x, std::int64_t n, std::int64_t d, std::int64_t statistic,
                          float q_or_prop) {
  const std::vector<float> c0 = sample_column(x, n, d, 0);
  const std::vector<float> c1 = d >= 2 ? sample_column(x, n, d, 1) : std::vector<float>();
  float v;
  if (statistic == 0) {
    v = mean_of(c0, n);
  } else if (statistic == 4) {
    v = flush(mean_of(c0, n) - mean_of(c1, n));
  } else if (statistic == 1) {
    std::vector<float> sq(static_cast<std::size_t>(n));
    v = std_of(c0, n, sq);
  } else if (statistic == 3) {
    Scratch s(n, statistic);
    const PearsonSums p = pearson_sums(c0, c1, n, s);
    if (p.sxx == 0.0f || p.syy == 0.0f)
      throw Refusal(
          "bootstrap: the point estimate of 'pearson' is 0/0 -- a column of the sample is constant, so the "
          "correlation is undefined. SciPy returns NaN and warns; this lane refuses, because resample.point is a "
          "recorded card stage and a computed NaN carries the vendor's payload (IDENTITY_PATHS row 39 FACT 2).");
    v = flush(p.sxy / flush(portable_sqrtf(flush(p.syy * p.sxx))));
  } else {
    const std::int64_t k = trim_count(n, q_or_prop);
    const std::int64_t m = n - 2 * k;
    const std::vector<float> s = host_sorted_by_key(c0, 0, n);
    if (statistic == 2) {
      v = quantile_of(s, n, q_or_prop);
    } else {
      // With n = 10 a proportion of 0.5 cuts 5 from each end and leaves 0, which is refused. With
      // n = 3 it cuts 1 from each end and the middle value is still a valid mean.
      if (m <= 0)
        throw Refusal("bootstrap: trimmed_mean's proportiontocut leaves " + std::to_string(m) + " observations of " +
                      std::to_string(n) +
                      "; scipy.stats.trim_mean cuts int(n * proportiontocut) from EACH end, so the proportion must "
                      "be below 0.5");
      v = trimmed_of(s, n, q_or_prop);
    }
  }
  return flush(v);
}

// Gives the same value as entry i of host_jackknife, but rebuilds the partial sums for each call,
// so a loop over all i belongs in host_jackknife. Codes other than 0 and 4 take the std arm.
float host_jackknife_one(std::span<const float> x, std::int64_t n, std::int64_t d, std::int64_t statistic,
                         std::int64_t i) {
  const LooSums a(sample_column(x, n, d, 0), n);
  float v;
  if (statistic == 0) {
    v = loo_mean(a, n, i);
  } else if (statistic == 4) {
    const LooSums b(sample_column(x, n, d, 1), n);
    v = flush(loo_mean(a, n, i) - loo_mean(b, n, i));
  } else {
    std::vector<float> c(static_cast<std::size_t>(n));
    v = loo_std(a.column(), n, i, loo_mean(a, n, i), c);
  }
  return nan_to_quiet(flush(v));
}

// The partial sums are built once and shared read-only by the tasks. Each entry still walks all
// partials, and for std all n values, so the total work grows with the square of n.
std::vector<float> host_jackknife(std::span<const float> x, std::int64_t n, std::int64_t d, std::int64_t statistic) {
  std::vector<float> out(static_cast<std::size_t>(n), 0.0f);
  const LooSums a(sample_column(x, n, d, 0), n);
  // For one-column statistics this is an empty object that the loop does not read.
  const LooSums b(statistic == 4 ? sample_column(x, n, d, 1) : std::vector<float>(), statistic == 4 ? n : 0);
  core::parallel_ranges(n, [&](std::int64_t lo, std::int64_t hi) {
    std::vector<float> c(statistic == 0 || statistic == 4 ? 0 : static_cast<std::size_t>(n));
    for (std::int64_t i = lo; i < hi; ++i) {
      float v;
      if (statistic == 0) {
        v = loo_mean(a, n, i);
      } else if (statistic == 4) {
        v = flush(loo_mean(a, n, i) - loo_mean(b, n, i));
      } else {
        v = loo_std(a.column(), n, i, loo_mean(a, n, i), c);
      }
      out[i] = nan_to_quiet(flush(v));
    }
  });
  return out;
}

Levels bootstrap_levels(float confidence_level, std::int64_t alternative) {
  // At confidence 0.95 alpha is about 0.05. A two-sided interval puts half in each tail, giving
  // levels 0.025 and 0.975; a one-sided one puts all of it in one tail, giving 0.05 and 0.95.
  const float alpha = flush(1.0f - confidence_level);
  const float tail = alternative != 0 ? alpha : flush(alpha * 0.5f);
  return {tail, flush(1.0f - tail)};
}

// Expects dist, sorted and theta to be filled and writes lo, hi, idx_lo, idx_hi and se. The
// acceleration comes as a function because it needs the jackknife, whose cost is then paid only
// for method 2. Methods other than 1 and 2 give the percentile interval.
void finish_bootstrap(BootstrapResult& out, std::int64_t method, float confidence_level, std::int64_t alternative,
                      const std::function<float()>& bca_accel) {
  const std::int64_t R = static_cast<std::int64_t>(out.dist.size());
  const Levels lv = bootstrap_levels(confidence_level, alternative);
  float level_lo = lv.tail, level_hi = lv.upper;
  if (method == 1) {
    const iv::Pair p = iv::basic_interval(out.sorted, R, lv.tail, out.theta);
    out.lo = p.lo;
    out.hi = p.hi;
  } else if (method == 2) {
    const float z0p = iv::bca_bias_percentile(out.sorted, R, out.theta);
    const float a_hat = bca_accel();
    const iv::BcaResult b = iv::bca_interval(out.sorted, R, lv.tail, z0p, a_hat);
    out.lo = b.lo;
    out.hi = b.hi;
    // BCa moves the levels, and the indices below must describe the levels actually used, not the
    // nominal tails.
    level_lo = b.alpha1;
    level_hi = b.alpha2;
  } else {
    const iv::Pair p = iv::percentile_interval(out.sorted, R, lv.tail);
    out.lo = p.lo;
    out.hi = p.hi;
  }
  // The unbounded end is set after the interval is computed, so the three methods share this step.
  // Alternative 1 keeps only the upper limit and alternative 2 only the lower.
  if (alternative == 1) out.lo = -INFINITY;
  if (alternative == 2) out.hi = INFINITY;
  // With R = 1000 and levels 0.025 and 0.975 the positions are 24.975 and 974.025, truncated to 24
  // and 974: the lower neighbours of the interpolation points.
  const float e = static_cast<float>(R - 1);
  out.idx_lo = static_cast<std::int64_t>(level_lo * e);
  out.idx_hi = static_cast<std::int64_t>(level_hi * e);
  // Uses dist and not sorted, because the order of the values affects the sum's last bits. It
  // refuses R < 2, so a run with one replicate ends in a Refusal even after its interval is
  // computed.
  out.se = iv::distribution_standard_error(out.dist, R);
}

// Bootstraps mean(x) - mean(y) for independent samples, which may differ in length. All argument
// checks come before the first allocation and draw.
BootstrapResult host_bootstrap_unpaired(std::span<const float> x, std::int64_t n_x, std::span<const float> y,
                                        std::int64_t n_y, std::int64_t n_resamples, std::uint64_t seed,
                                        std::int64_t method, float confidence_level, std::int64_t alternative,
                                        std::int64_t r_first) {
  im::validate_positions(n_resamples, n_x);
  im::validate_positions(n_resamples, n_y);
  if (r_first < 0) throw Refusal("bootstrap: r_first must be non-negative; got " + std::to_string(r_first));
  // Added in 128 bits so that a huge r_first cannot overflow before the end of the replicate range
  // is validated.
  const __int128 last = static_cast<__int128>(r_first) + n_resamples;
  im::validate_positions(last, n_x);
  im::validate_positions(last, n_y);
  if (static_cast<std::int64_t>(x.size()) < n_x || static_cast<std::int64_t>(y.size()) < n_y)
    throw Refusal("bootstrap: paired=False: a sample holds fewer values than its n");
  for (int k = 0; k < 2; ++k) {
    const std::int64_t at = first_nonfinite(k == 0 ? x : y, k == 0 ? n_x : n_y);
    if (at >= 0)
      throw Refusal("bootstrap: sample " + std::to_string(k) + " contains NaN or infinity at position " +
                    std::to_string(at) + " (refused before any launch, IDENTITY_PATHS row 39 FACT 2)");
  }
  // Written as "not inside" so that a NaN level is refused too.
  if (!(confidence_level > 0.0f && confidence_level < 1.0f))
    throw Refusal("bootstrap: confidence_level must be in (0, 1); got " + fmt_f32(confidence_level));
  if (method == 2 && (n_x < 2 || n_y < 2))
    throw Refusal(
        "bootstrap: method='BCa' needs at least 2 observations in each sample (each leave-one-out sample must itself "
        "have a mean); got n_x=" +
        std::to_string(n_x) + ", n_y=" + std::to_string(n_y));

  // Each sample has its own stream. With a shared key, equal lengths would draw the same row
  // numbers for x and y and tie the samples together.
  const std::uint64_t key_x = im::stream_key(seed, 1);
  const std::uint64_t key_y = im::stream_key(seed, 4);
  BootstrapResult out;
  out.dist.assign(static_cast<std::size_t>(n_resamples), 0.0f);
  core::parallel_ranges(n_resamples, [&](std::int64_t b, std::int64_t e) {
    Scratch sx(n_x, 0), sy(n_y, 0);
    for (std::int64_t i = b; i < e; ++i) {
      const std::int64_t r = r_first + i;
      const float mx = fold_statistic(x, n_x, 1, key_x, r, 0, sx);
      const float my = fold_statistic(y, n_y, 1, key_y, r, 0, sy);
      out.dist[i] = nan_to_quiet(flush(mx - my));
    }
  });
  out.sorted = host_sorted_by_key(out.dist, 0, n_resamples);
  // The mean ignores the last argument, so 0.5 has no effect here.
  const float mx = host_point_estimate(x, n_x, 1, 0, 0.5f);
  const float my = host_point_estimate(y, n_y, 1, 0, 0.5f);
  out.theta = flush(mx - my);
  finish_bootstrap(out, method, confidence_level, alternative, [&] {
    const std::vector<float> jx = host_jackknife(x, n_x, 1, 0);
    const std::vector<float> jy = host_jackknife(y, n_y, 1, 0);
    std::vector<float> ux(static_cast<std::size_t>(n_x)), uy(static_cast<std::size_t>(n_y));
    // ux[i] is the full statistic with only x[i] left out, and uy[j] the same with only y[j] left
    // out. Each keeps the direction x minus y, since a reversed sign would flip that sample's
    // share of the third moment.
    for (std::int64_t i = 0; i < n_x; ++i) ux[i] = flush(jx[i] - my);
    for (std::int64_t j = 0; j < n_y; ++j) uy[j] = flush(mx - jy[j]);
    const iv::Moments a = iv::_bca_moments(ux, n_x);
    const iv::Moments b = iv::_bca_moments(uy, n_y);
    // The moments of both samples are added before the acceleration is formed; two separate
    // accelerations could not be combined into it. bca_accel_of refuses when the summed c2 is
    // zero.
    return iv::bca_accel_of(flush(a.c3 + b.c3), flush(b.c2 + a.c2));
  });
  return out;
}

}  // namespace deruzo::resample::host::resample_host

namespace deruzo::resample::host::resample_host {

namespace {

// keys[i] = position_key64(key, r, p0 + i) for i < count, eight positions per Philox pass.
void position_keys(std::uint64_t key, std::uint32_t r, std::uint32_t p0, std::int64_t count, std::uint64_t* keys) {
  std::int64_t i = 0;
  // The 32-byte alignment is required by the aligned stores below, which may fault without it.
  alignas(32) std::uint32_t w0[8], w1[8];
  __m256i o[4];
  for (; i + 8 <= count; i += 8) {
    im::position_blocks8(key, r, p0 + static_cast<std::uint32_t>(i), o);
    _mm256_store_si256(reinterpret_cast<__m256i*>(w0), o[0]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(w1), o[1]);
    // Word 1 is the high half of the key and word 0 the low half. The tail loop uses
    // position_key64 for the same positions, so both must build the key alike or the result would
    // depend on where a block ends.
    for (int k = 0; k < 8; ++k) keys[i + k] = (std::uint64_t{w1[k]} << 32) | w0[k];
  }
  for (; i < count; ++i) keys[i] = im::position_key64(key, r, p0 + static_cast<std::uint32_t>(i));
}

// Position breaks ties between equal keys, so no two pairs compare equal. Selections and unstable
// sorts therefore have just one possible result.
struct KeyPos {
  std::uint64_t key;
  std::uint32_t pos;
  bool operator<(const KeyPos& o) const { return key != o.key ? key < o.key : pos < o.pos; }
};

// Buckets of the top key bits for the group selection: about eight keys per bucket.
int bucket_bits(std::int64_t n) {
  // For n = 1000 the loop stops at 7 bits: 128 buckets with about 7.8 keys each. The result stays
  // between 1 and 16 bits, so very large n gets fuller buckets instead of a larger table.
  int bits = 1;
  while (bits < 16 && (std::int64_t{1} << (bits + 3)) < n) ++bits;
  return bits;
}

// One task's lists, rewritten by every replicate.
struct PermScratch {
  std::vector<std::uint64_t> keys;
  std::vector<std::uint32_t> counts;
  std::vector<KeyPos> tied;
  std::vector<std::uint8_t> first;
  std::vector<float> a, b;
  int bits;
  // The size of counts depends on bits, which is the last member and so is initialised last; that
  // is why counts is sized in the body.
  explicit PermScratch(std::int64_t n)
      : keys(static_cast<std::size_t>(n)), first(static_cast<std::size_t>(n)), a(static_cast<std::size_t>(n)),
        b(static_cast<std::size_t>(n)), bits(bucket_bits(n)) {
    counts.resize(std::size_t{1} << bits);
  }
};

// The statistic of the labelling in s.first (1 = first group); NaN as computed.
float group_statistic(std::span<const float> pooled, std::int64_t n, std::int64_t n_x, std::int64_t statistic,
                      PermScratch& s) {
  // Both lists keep n slots, with +0.0 where a value belongs to the other group. The fold then has
  // the same shape for every labelling, and the divisor is the group's size, not n.
  for (std::int64_t p = 0; p < n; ++p) {
    const float v = flush(pooled[p]);
    s.a[p] = s.first[p] ? v : 0.0f;
    s.b[p] = s.first[p] ? 0.0f : v;
  }
  const float mean_a = flush(flush(S(s.a, n)) / flush(static_cast<float>(n_x)));
  if (statistic == 0) return mean_a;
  if (statistic == 4) {
    const float mean_b = flush(flush(S(s.b, n)) / flush(static_cast<float>(n - n_x)));
    return flush(mean_a - mean_b);
  }
  // From here only the first group matters, so s.b is reused for its squared deviations. Codes
  // other than 0 and 4 end here, and the divisor needs n_x >= 2.
  for (std::int64_t p = 0; p < n; ++p) {
    if (s.first[p]) {
      const float dev = flush(flush(pooled[p]) - mean_a);
      s.b[p] = flush(dev * dev);
    } else {
      s.b[p] = 0.0f;
    }
  }
  const float v = flush(flush(S(s.b, n)) / flush(static_cast<float>(n_x - 1)));
  return flush(portable_sqrtf(v));
}

// The first group of replicate r is the n_x smallest (key, position) pairs. Membership is
// all the statistic reads, so a selection does instead of a sort: count the keys' top
// bits, find the bucket that holds the n_x-th pair, and order only that bucket's pairs.
float permutation_statistic(std::span<const float> pooled, std::uint64_t key, std::int64_t r, std::int64_t n,
                            std::int64_t n_x, std::int64_t statistic, PermScratch& s) {
  position_keys(key, static_cast<std::uint32_t>(r), 0, n, s.keys.data());
  const int shift = 64 - s.bits;
  std::fill(s.counts.begin(), s.counts.end(), 0u);
  for (std::int64_t p = 0; p < n; ++p) ++s.counts[s.keys[p] >> shift];
  // With n_x = 5 and bucket counts 3, 4, ... the walk stops at edge = 1 with below = 3: bucket 0
  // is taken whole, and 2 of the 4 pairs in bucket 1 are still to be chosen.
  std::uint64_t edge = 0;
  std::int64_t below = 0;
  while (below + s.counts[edge] < n_x) below += s.counts[edge++];
  s.tied.clear();
  for (std::int64_t p = 0; p < n; ++p) {
    const std::uint64_t top = s.keys[p] >> shift;
    // Writes a 0 or 1 for every position, including the edge bucket, which clears the labels left
    // by the previous replicate.
    s.first[p] = top < edge;
    if (top == edge) s.tied.push_back({s.keys[p], static_cast<std::uint32_t>(p)});
  }
  const auto take = static_cast<std::ptrdiff_t>(n_x - below);
  // Moves the take smallest pairs to the front in no particular order, which is enough because
  // only their positions are read.
  std::nth_element(s.tied.begin(), s.tied.begin() + (take - 1), s.tied.end());
  for (std::ptrdiff_t k = 0; k < take; ++k) s.first[s.tied[k].pos] = 1;
  return nan_to_quiet(flush(group_statistic(pooled, n, n_x, statistic, s)));
}

}  // namespace

// pooled holds the first group's n_x values followed by the second group's. null[j] belongs to
// replicate r_first + j, so a run can be divided over several calls.
void host_permutation_replicates(std::span<const float> pooled, std::uint64_t key, std::int64_t n_x,
                                 std::int64_t statistic, std::int64_t r_first, std::span<float> null) {
  const auto n = static_cast<std::int64_t>(pooled.size());
  core::parallel_ranges(static_cast<std::int64_t>(null.size()), [&](std::int64_t b, std::int64_t e) {
    PermScratch s(n);
    for (std::int64_t j = b; j < e; ++j) null[j] = permutation_statistic(pooled, key, r_first + j, n, n_x, statistic, s);
  });
}

float host_permutation_observed(std::span<const float> pooled, std::int64_t n_x, std::int64_t statistic) {
  const auto n = static_cast<std::int64_t>(pooled.size());
  PermScratch s(n);
  // The observed labelling is the unshuffled one, and it goes through the same group_statistic as
  // the replicates so that both round the same way.
  for (std::int64_t p = 0; p < n; ++p) s.first[p] = p < n_x;
  return flush(group_statistic(pooled, n, n_x, statistic, s));
}

void permutation_samples_shape_checks(std::int64_t n, std::int64_t n_y, bool has_y, std::int64_t n_resamples,
                                      std::int64_t r_first) {
  if (n < 1) throw Refusal("permutation_test(permutation_type='samples'): the sample is empty");
  // n_y is ignored when has_y is false, so a one-sample call may pass an empty y.
  if (has_y && n_y != n)
    throw Refusal(
        "permutation_test(permutation_type='samples'): the two samples must be PAIRED, the same length; got n_x=" +
        std::to_string(n) + ", n_y=" + std::to_string(n_y));
  im::validate_positions(n_resamples, n);
  if (r_first < 0) throw Refusal("permutation_test: r_first must be non-negative; got " + std::to_string(r_first));
  im::validate_positions(static_cast<__int128>(r_first) + n_resamples, n);
}

// Tests paired samples by swapping values within random pairs, or one sample by flipping random
// signs. The statistic is the mean difference or the mean. The checks run first because later
// loops read y up to the length of x.
PermutationResult host_permutation_samples(std::span<const float> x, std::span<const float> y, bool has_y,
                                           std::int64_t n_resamples, std::uint64_t seed, std::int64_t alternative,
                                           std::int64_t r_first) {
  const auto n = static_cast<std::int64_t>(x.size());
  permutation_samples_shape_checks(n, static_cast<std::int64_t>(y.size()), has_y, n_resamples, r_first);
  for (int s = 0; s < (has_y ? 2 : 1); ++s) {
    const std::int64_t bad = first_nonfinite(s == 0 ? x : y, n);
    if (bad >= 0)
      throw Refusal("permutation_test: sample " + std::to_string(s) + " contains NaN or infinity at position " +
                    std::to_string(bad) + " (refused before any launch, IDENTITY_PATHS row 39 FACT 2)");
  }
  const std::uint64_t key = im::stream_key(seed, 5);
  std::vector<float> fx(static_cast<std::size_t>(n)), fy(has_y ? static_cast<std::size_t>(n) : 0u);
  for (std::int64_t i = 0; i < n; ++i) fx[i] = flush(x[i]);
  for (std::int64_t i = 0; has_y && i < n; ++i) fy[i] = flush(y[i]);
  const float fn = flush(static_cast<float>(n));

  PermutationResult out;
  out.null.assign(static_cast<std::size_t>(n_resamples), 0.0f);
  core::parallel_ranges(n_resamples, [&](std::int64_t b, std::int64_t e) {
    std::vector<float> A(static_cast<std::size_t>(n)), B(has_y ? static_cast<std::size_t>(n) : 0u);
    std::vector<std::uint64_t> keys(static_cast<std::size_t>(std::min<std::int64_t>(n, 4096)));
    for (std::int64_t j = b; j < e; ++j) {
      const auto r = static_cast<std::uint32_t>(r_first + j);
      // Keys are drawn a block at a time so a task's lists stay O(n) floats, not O(n) keys.
      for (std::int64_t p0 = 0; p0 < n; p0 += 4096) {
        const std::int64_t m = std::min<std::int64_t>(4096, n - p0);
        position_keys(key, r, static_cast<std::uint32_t>(p0), m, keys.data());
        if (has_y) {
          for (std::int64_t i = 0; i < m; ++i) {
            // The top bit of the position's key decides. Each pair always gives one value to A and
            // one to B, so both lists stay full and share the divisor fn.
            const bool swap = keys[i] >> 63;
            A[p0 + i] = swap ? fy[p0 + i] : fx[p0 + i];
            B[p0 + i] = swap ? fx[p0 + i] : fy[p0 + i];
          }
        } else {
          for (std::int64_t i = 0; i < m; ++i) {
            // Bit 63 of the key lands on the float's sign bit, and the xor then flips the sign
            // without rounding: 1.5 becomes -1.5 when the bit is set.
            const std::uint32_t sign = static_cast<std::uint32_t>(keys[i] >> 32) & 0x80000000u;
            A[p0 + i] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(fx[p0 + i]) ^ sign);
          }
        }
      }
      const float mean_a = flush(flush(S(A, n)) / fn);
      const float v = has_y ? flush(mean_a - flush(flush(S(B, n)) / fn)) : mean_a;
      out.null[j] = nan_to_quiet(v);
    }
  });
  // Same sequence of sums, divisions and flushes as in the replicates, so a replicate without
  // swaps or flips reproduces the observed value exactly and counts on both sides of the p-value.
  const float mx = flush(flush(S(fx, n)) / fn);
  out.observed = has_y ? flush(mx - flush(flush(S(fy, n)) / fn)) : mx;
  const iv::PValue pv = iv::permutation_pvalue(out.null, n_resamples, out.observed, alternative);
  out.p = pv.p;
  out.count_le = pv.count_le;
  out.count_ge = pv.count_ge;
  return out;
}

void resample_indices_checks(std::int64_t n, std::int64_t n_samples, bool replace) {
  if (n < 1) throw Refusal("resample: the arrays must have at least one row; got n=" + std::to_string(n));
  if (n_samples < 1) throw Refusal("resample: n_samples must be positive; got " + std::to_string(n_samples));
  // The rows are returned as int32, so larger values could not be represented. This test must
  // precede the narrowing casts in host_resample_indices.
  if (n > 2147483647 || n_samples > 2147483647)
    throw Refusal("resample: n and n_samples must be below 2^31 (int32 row indices)");
  if (!replace && n_samples > n)
    throw Refusal("resample: cannot sample " + std::to_string(n_samples) + " out of arrays with dim " +
                  std::to_string(n) + " when replace is False (scikit-learn's words)");
}

// With replacement each output position draws its own row. Without it, rows are ranked by random
// key and the first n_samples are returned in key order, so a smaller n_samples gives a prefix of
// a larger one.
std::vector<std::int32_t> host_resample_indices(std::int64_t n, std::int64_t n_samples, bool replace,
                                                std::uint64_t seed) {
  resample_indices_checks(n, n_samples, replace);
  std::vector<std::int32_t> out(static_cast<std::size_t>(n_samples));
  const auto nn = static_cast<std::uint32_t>(n);
  if (replace) {
    const std::uint64_t key = im::stream_key(seed, 6);
    // Every index is its own position's draw, so ranges of them may run on any task.
    core::parallel_split(n_samples, core::host_work_task_count(n_samples, 64), [&](std::int64_t b, std::int64_t e) {
      std::int64_t j = b;
      alignas(32) std::uint32_t idx[8];
      for (; j + 8 <= e; j += 8) {
        im::bounded_indices8(key, 0, nn, static_cast<std::uint32_t>(j), idx);
        for (int k = 0; k < 8; ++k) out[j + k] = static_cast<std::int32_t>(idx[k]);
      }
      for (; j < e; ++j) {
        im::PositionStream s(key, 0, static_cast<std::uint32_t>(j));
        out[j] = static_cast<std::int32_t>(im::bounded_index(s, nn));
      }
    });
    return out;
  }
  // (key, row) order by one stable scatter on the top key bits, then a sort of each
  // bucket the first n_samples reach. Keys are drawn twice (count, scatter) so that only
  // the (key, row) pairs are held. Tasks cover ascending row ranges and place their rows
  // after those of earlier tasks, so the scatter is the same for every task count.
  const std::uint64_t key = im::stream_key(seed, 7);
  const int bits = bucket_bits(n);
  const int shift = 64 - bits;
  const std::size_t buckets = std::size_t{1} << bits;
  // At most 64 tasks: each holds a count per bucket.
  const std::int64_t tasks = std::min<std::int64_t>(core::host_work_task_count(n, 64), 64);
  // The end of the first range is the range length, so b / chunk gives a task's number. Both
  // passes must split n in the same way, or a task would pick up another task's counts.
  const std::int64_t chunk = core::task_range(0, n, tasks).second;
  std::vector<std::vector<std::uint64_t>> at(static_cast<std::size_t>(tasks), std::vector<std::uint64_t>(buckets));
  constexpr std::int64_t kBlock = 4096;
  const auto each_block = [&](std::int64_t b, std::int64_t e, auto&& body) {
    std::uint64_t keys[kBlock];
    for (std::int64_t p0 = b; p0 < e; p0 += kBlock) {
      const std::int64_t m = std::min(kBlock, e - p0);
      position_keys(key, 0, static_cast<std::uint32_t>(p0), m, keys);
      for (std::int64_t i = 0; i < m; ++i) body(p0 + i, keys[i]);
    }
  };
  core::parallel_split(n, tasks, [&](std::int64_t b, std::int64_t e) {
    auto& c = at[static_cast<std::size_t>(b / chunk)];
    each_block(b, e, [&](std::int64_t, std::uint64_t k) { ++c[k >> shift]; });
  });
  std::vector<std::uint64_t> start(buckets + 1);
  std::uint64_t sum = 0;
  for (std::size_t q = 0; q < buckets; ++q) {
    start[q] = sum;
    // Turns counts into write positions, bucket by bucket and within a bucket task by task. If two
    // tasks have 3 and 2 keys in bucket 0, they write from 0 and from 3, and bucket 1 starts at 5.
    for (auto& c : at) {
      const std::uint64_t here = c[q];
      c[q] = sum;
      sum += here;
    }
  }
  start[buckets] = sum;
  std::vector<KeyPos> pairs(static_cast<std::size_t>(n));
  core::parallel_split(n, tasks, [&](std::int64_t b, std::int64_t e) {
    auto& c = at[static_cast<std::size_t>(b / chunk)];
    // Each task advances only its own cursors over slots reserved for it by the count pass, so the
    // tasks write to pairs without locks.
    each_block(b, e, [&](std::int64_t p, std::uint64_t k) { pairs[c[k >> shift]++] = {k, static_cast<std::uint32_t>(p)}; });
  });
  // With starts 0, 5, 9, ... asking for 5 samples gives last = 1, and asking for 6 gives last = 2.
  // The walk ends because the final start is n, which is at least n_samples. Buckets beyond last
  // stay unsorted and unread.
  std::size_t last = 0;
  while (start[last] < static_cast<std::uint64_t>(n_samples)) ++last;  // buckets [0, last) hold the first n_samples
  core::parallel_split(static_cast<std::int64_t>(last), core::host_work_task_count(static_cast<std::int64_t>(last), 4096),
                       [&](std::int64_t b, std::int64_t e) {
                         for (std::int64_t q = b; q < e; ++q)
                           std::sort(pairs.begin() + static_cast<std::ptrdiff_t>(start[q]),
                                     pairs.begin() + static_cast<std::ptrdiff_t>(start[q + 1]));
                       });
  for (std::int64_t j = 0; j < n_samples; ++j) out[j] = static_cast<std::int32_t>(pairs[j].pos);
  return out;
}

}  // namespace deruzo::resample::host::resample_host
