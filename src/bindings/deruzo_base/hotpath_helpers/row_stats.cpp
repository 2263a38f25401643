#include "bindings/deruzo_base/hotpath_helpers/row_stats.hpp"

#include <cmath>
#include <vector>

namespace deruzo::bindings::hotpath_helpers {

void mean_std_f32(const float* src, std::int64_t n, std::int64_t stride, double* out) {
  double sum = 0.0;
  for (std::int64_t i = 0; i < n; ++i) sum = sum + static_cast<double>(src[i * stride]);
  const double mean = sum / static_cast<double>(n);
  double acc = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(src[i * stride]) - mean;
    acc = std::fma(d, d, acc);
  }
  out[0] = mean;
  out[1] = std::sqrt(acc / static_cast<double>(n));
}

void dot_rows_f32(const float* w, const float* src, std::int64_t m, std::int64_t d, float* out) {
  // Rows outer, columns inner: each column's sum runs over the rows in ascending order
  // while the inner loop vectorises across independent columns.
  std::vector<double> acc(static_cast<std::size_t>(d), 0.0);
  for (std::int64_t i = 0; i < m; ++i) {
    const double wi = static_cast<double>(w[i]);
    const float* row = src + i * d;
    for (std::int64_t j = 0; j < d; ++j) acc[j] = std::fma(wi, static_cast<double>(row[j]), acc[j]);
  }
  for (std::int64_t j = 0; j < d; ++j) out[j] = static_cast<float>(acc[j]);
}

}  // namespace deruzo::bindings::hotpath_helpers
