/*
 * Turns user-facing names into integer codes, then rejects parameters and matrices the float32
 * arithmetic cannot carry. The codes the two name lookups return are the same sets
 * kde_fit_validate accepts, and the metric code then selects the extra checks
 * kde_validate_data_ptr makes. The first failing check throws, so the order of the tests decides
 * which message a caller sees. The log-gamma sum at the end stands apart from the checks and adds
 * its terms in one fixed order.
 */
#include "kde/impl/neighbors/kernel_density.hpp"

#include <bit>
#include <cmath>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"

namespace deruzo::kde::impl::neighbors {

// The position in the table is the code, so reordering the names would change what every stored or
// passed code means.
std::int64_t kernel_from_name(const std::string& name) {
  static const char* const names[] = {"gaussian", "tophat", "epanechnikov", "exponential", "linear", "cosine"};
  for (std::int64_t i = 0; i < 6; ++i)
    if (name == names[i]) return i;
  throw Refusal("invalid kernel: '" + name + "'");
}

std::int64_t metric_from_name(const std::string& name) {
  // Several names may share one code; the pair holds the name and its code, and codes need not be
  // contiguous.
  static const std::pair<const char*, std::int64_t> known[] = {
      {"euclidean", 5}, {"l2", 5}, {"sqeuclidean", 0}, {"l1", 3}, {"cityblock", 3},
      {"manhattan", 3}, {"chebyshev", 7}, {"cosine", 2}, {"minkowski", 9}};
  for (const auto& [n, code] : known)
    if (name == n) return code;
  // These names are recognised only to give a more specific message than the unknown-metric one
  // below.
  static const char* const refused[] = {"canberra", "hellinger",    "correlation", "jensenshannon",
                                        "hamming",  "kldivergence", "russellrao",  "nan_euclidean"};
  for (const char* r : refused) {
    if (name == r) {
      throw Refusal("kde: metric='" + name +
                    "' is in cuML's pairwise_distances table but is NOT IMPLEMENTED (kde/NOT_IMPLEMENTED.tsv); "
                    "implemented: euclidean, l2, sqeuclidean, l1, cityblock, manhattan, chebyshev, cosine, minkowski");
    }
  }
  throw Refusal("Unknown metric: " + name);
}

void kde_fit_validate(std::int64_t n_train, std::int64_t n_features, float bandwidth, std::int64_t kernel,
                      std::int64_t metric, std::span<const float> sample_weight, bool has_weights) {
  // The negated comparison also catches NaN, which a plain bandwidth <= 0 test would let through.
  if (!(bandwidth > 0.0f)) throw Refusal("bandwidth must be positive");
  // At h = 2^-63 the square is 2^-126, the smallest normal float32; h = 2^-64 would give 2^-128,
  // which is subnormal.
  if (bandwidth < 0x1p-63f) {
    throw Refusal("bandwidth=" + fmt_f32(bandwidth) + " is below 2^-63: h*h underflows float32 (DEVIATION 604)");
  }
  if (kernel < 0 || kernel > 5) throw Refusal("invalid kernel: value " + std::to_string(kernel));
  if (!(metric == 0 || metric == 2 || metric == 3 || metric == 5 || metric == 7 || metric == 9))
    throw Refusal("kde: metric value " + std::to_string(metric) + " is not implemented");
  if (n_train < 1) throw Refusal("kde: X must have at least one row (n_train)");
  if (n_features < 1) throw Refusal("kde: X must have at least one column (n_features)");
  if (!has_weights) return;
  // The size must match before the loop, because the loop runs over the span and not over n_train.
  if (static_cast<std::int64_t>(sample_weight.size()) != n_train) {
    throw Refusal("sample_weight: expected " + std::to_string(n_train) + " values, got " +
                  std::to_string(sample_weight.size()));
  }
  for (std::size_t i = 0; i < sample_weight.size(); ++i) {
    const float w = sample_weight[i];
    // Refuses zero, negative and NaN weights together, so the bit test below sees only positive
    // values.
    if (!(w > 0.0f)) throw Refusal("sample_weight must have positive values");
    const std::uint32_t b = std::bit_cast<std::uint32_t>(w);
    // With the sign bit clear, the patterns 1 to 0x007FFFFF are exactly the positive subnormals.
    if (std::isinf(w) || (b >= 1u && b <= 0x007FFFFFu)) {
      throw Refusal("sample_weight[" + std::to_string(i) + "]=" + fmt_f32(w) +
                    " is subnormal or infinite: log(w) is not finite in float32 (DEVIATION 604)");
    }
  }
}

// The pointer carries no length, so the caller must supply n_rows * n_cols readable floats. Under
// cosine the zero-row scan finishes before the scan for NaN and infinity, so a matrix with both
// faults is refused for its zero row.
void kde_validate_data_ptr(const float* data, std::int64_t n_rows, std::int64_t n_cols, std::int64_t metric,
                           const std::string& name) {
  if (n_rows <= 0 || n_cols <= 0) {
    throw Refusal("kde: " + name + " must have positive dimensions, got " + std::to_string(n_rows) + " x " +
                  std::to_string(n_cols));
  }
  if (metric == 2) {
    for (std::int64_t r = 0; r < n_rows; ++r) {
      bool all_zero = true;
      // Stops at the first nonzero entry. Negative zero counts as zero, while NaN does not, so a
      // NaN row passes here and is caught by the later scan.
      for (std::int64_t c = 0; c < n_cols && all_zero; ++c) all_zero = data[r * n_cols + c] == 0.0f;
      if (all_zero) {
        throw Refusal("kde: metric='cosine' but " + name + " row " + std::to_string(r) +
                      " is all zeros; cosine distance divides by ||x|| and is undefined at the origin (DEVIATION 553)");
      }
    }
  }
  // Keeps a row's sum of squares near or below 2^126: with 4 columns the bound is 2^62, and four
  // squares under 2^124 add up to less than 2^126.
  const float bound = static_cast<float>(0x1p63 / std::sqrt(static_cast<double>(n_cols)));
  const std::int64_t count = n_rows * n_cols;
  // The flat index gives back the position: with 3 columns, m = 7 is row 2, column 1.
  for (std::int64_t m = 0; m < count; ++m) {
    const float v = data[m];
    if (std::isnan(v) || std::isinf(v)) {
      throw Refusal("kde: " + name + " contains " + (std::isnan(v) ? "NaN" : "infinity") + " at row " +
                    std::to_string(m / n_cols) + ", column " + std::to_string(m % n_cols) + " (DEVIATION 604)");
    }
    if (metric == 0 && std::fabs(v) >= bound) {
      throw Refusal("kde: metric='sqeuclidean' needs |" + name + "| < 2^63/sqrt(" + std::to_string(n_cols) +
                    ") so the expanded identity cannot form inf - inf; row " + std::to_string(m / n_cols) +
                    ", column " + std::to_string(m % n_cols) + " is " + fmt_f32(v) + " (DEVIATION 604)");
    }
  }
}

// Unrolls Gamma(x + 1) = x Gamma(x) into a sum of logarithms. Terms are added in ascending order,
// and since float addition is not associative, another order could change the last bits.
float _lgamma_half_identical(std::int64_t n) {
  using checks::numerics::portable_logf;
  if (n % 2 != 0) {
    float s = 0.5723649263381958f;  // log sqrt(pi)
    // For n = 5 this adds log 0.5 and log 1.5 to log sqrt(pi), giving lgamma(2.5), about 0.2847.
    // For n = 1 the loop does not run.
    for (std::int64_t g = 1; g <= (n - 1) / 2; ++g) s = flush(s + portable_logf(static_cast<float>(g) - 0.5f));
    return s;
  }
  const std::int64_t m = n / 2;
  // Gamma(1) and Gamma(2) are both 1, so n = 2 and n = 4 give exactly zero.
  if (m < 3) return 0.0f;
  float s = 0.0f;
  // Sums log((m - 1)!) without the zero term log 1: n = 8 gives m = 4 and log 2 + log 3 = log 6.
  for (std::int64_t i = 2; i <= m - 1; ++i) s = flush(s + portable_logf(static_cast<float>(i)));
  return s;
}

}  // namespace deruzo::kde::impl::neighbors
