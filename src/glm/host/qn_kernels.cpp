/*
 * Reduces and updates float32 vectors in an order fixed by the element index, so equal inputs give
 * equal bits. The dot product and the 1-norm share one 128-lane fold and differ only in the step
 * they pass it, while the plain sum goes to the blocked column kernel. Lengths are checked against
 * the spans before an element is touched.
 */
#include "glm/host/qn_kernels.hpp"

#include <array>
#include <cmath>
#include <string>

#include "common/flush.hpp"
#include "core/host_tile_fold.hpp"
#include "decomposition/host/pca_oracle.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::glm::host {

namespace {

// The step decides whether a lane is flushed as it grows; only the final sum is flushed here. With
// n = 130, lane 0 takes elements 0 and 128, and lane 2 takes element 2 alone.
template <class Step>
float lane_fold(std::int64_t n, Step step) {
  std::array<float, 128> lanes{};
  for (std::int64_t i = 0; i < n; ++i) lanes[i % 128] = step(lanes[i % 128], i);
  return flush(decomposition::host::host_halving_sum(lanes));
}

}  // namespace

// The comparison is signed, so zero or a negative n passes. With n = 5 and size 3 the text names
// index 4 and the range 0 to 2.
void qn_require(std::int64_t n, std::size_t size) {
  if (n > static_cast<std::int64_t>(size)) {
    DERUZO_ABORT("index " + std::to_string(n - 1) + " is out of bounds, valid range is 0 to " +
                 std::to_string(static_cast<std::int64_t>(size) - 1) + " (./glm/host/qn_oracle)");
  }
}

float host_qnt_sum(std::span<const float> v, std::int64_t n) {
  if (n <= 0) return 0.0f;
  qn_require(n, v.size());
  return core::host_column_sum_tiled(v, n, 1)[0];
}

float host_dot(std::span<const float> a, std::span<const float> b, std::int64_t n) {
  qn_require(n, a.size());
  qn_require(n, b.size());
  return lane_fold(n, [&](float acc, std::int64_t i) { return std::fma(a[i], b[i], acc); });
}

float host_nrm1(std::span<const float> x, std::int64_t n) {
  qn_require(n, x.size());
  return lane_fold(n, [&](float acc, std::int64_t i) { return flush(acc + std::fabs(x[i])); });
}

float host_nrm_max(std::span<const float> x, std::int64_t n) {
  qn_require(n, x.size());
  float m = 0.0f;
  for (std::int64_t i = 0; i < n; ++i)
    if (std::fabs(x[i]) > m) m = std::fabs(x[i]);
  return m;
}

void host_ax(std::span<float> out, float a, std::span<const float> x, std::int64_t n) {
  qn_require(n, out.size());
  qn_require(n, x.size());
  for (std::int64_t i = 0; i < n; ++i) out[i] = flush(a * x[i]);
}

void host_axpy(std::span<float> out, float a, std::span<const float> x, std::span<const float> y, std::int64_t n) {
  qn_require(n, out.size());
  qn_require(n, x.size());
  qn_require(n, y.size());
  for (std::int64_t i = 0; i < n; ++i) out[i] = flush(std::fma(a, x[i], y[i]));
}

void host_axpy_inplace(std::span<float> y, float a, std::span<const float> x, std::int64_t n) {
  qn_require(n, y.size());
  qn_require(n, x.size());
  for (std::int64_t i = 0; i < n; ++i) y[i] = flush(std::fma(a, x[i], y[i]));
}

}  // namespace deruzo::glm::host
