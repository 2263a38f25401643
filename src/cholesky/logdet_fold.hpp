#pragma once
// The fixed-order sum behind a Cholesky factor's log-determinant.
#include <cstdint>
#include <span>

namespace deruzo::cholesky {

// 2 * sum of flush(portable_logf(diag[i])): blocks of 256 entries summed left to right from
// +0, block sums merged by a binary counter (equal levels combine), the counter then summed
// from its top down; every addition flushed, the total doubled and flushed. Never refuses.
float logdet_fold(std::span<const float> diag);

}  // namespace deruzo::cholesky
