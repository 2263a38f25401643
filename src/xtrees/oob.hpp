#pragma once
// Out-of-bag counts and the exact sums behind an out-of-bag R^2.
#include <cstdint>

namespace deruzo::xtrees::oob {

// counts[rows[j]] += 1 for every j, after checking every row in [0, n_rows).
void count_rows_host(std::int32_t* counts, std::int64_t n_rows, const std::int32_t* rows, std::int64_t m);

// pred[i] = pred_sum[i] / max(counts[i], 1); result = [sum y, SST, SSE, mean], every sum
// exact and rounded once; flags[0]: a non-finite term was skipped, flags[1]: a rounded sum
// overflowed; flags[2], flags[3]: 0.
void oob_r2_host(const double* pred_sum, const std::int32_t* counts, const float* y, std::int64_t n, double* pred,
                 double* result, std::int32_t* flags);

}  // namespace deruzo::xtrees::oob
