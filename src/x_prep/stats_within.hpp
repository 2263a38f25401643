#pragma once
// The within-class pass of op 63 (stats.cpp) in its two forms: eight-lane AVX2 and, for hosts
// where core::wide_kernels() holds, sixteen-lane AVX-512 (stats_within_wide.cpp). Both give
// the bits of the column loop.
#include <cstdint>

namespace deruzo::x_prep::stats {

// The rows' view of one pass: n rows of the matrix at x with row stride s, the class labels
// at A + labels, k classes, and the class means flushed in a k × P table (row g at
// means + g·P, lanes at or past the pass's width hold +0).
struct WithinPass {
  const float* A;
  const float* x;
  std::int64_t n, s, labels, k;
  const float* means;
  std::int64_t P;
};

// ssw[j], j < w (1 <= w <= 64): column j's chain over the rows in order of
// flush(flush(flush(x_rj) − m_gj)²) for the row's class g; a row whose label is not a class
// in [0, k) sets every chain to NaN and reads no mean.
void within_sums_wide(const WithinPass& pass, std::int64_t w, float* ssw);

}  // namespace deruzo::x_prep::stats
