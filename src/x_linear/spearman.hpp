#pragma once
// The sign of a Spearman rank correlation, decided exactly in integers.
#include <cstdint>

namespace deruzo::x_linear {

// ranks[i] = p + q for the value whose tie group occupies sorted positions p .. q: twice
// its 0-based average rank. Values are ordered by a key on their bits (the two zeros tie,
// positive NaNs above +inf, negative NaNs below -inf) with a four-pass byte radix sort.
void _sp_ranks_host(const float* values, std::int64_t n, std::int64_t* ranks);

// Sign (-1, 0, 1) of sum over i of (rb[i] - center)(ra[i] - center), summed exactly: block
// partials of 4096 rows in 128-bit integers.
int sp_sign_of_rank_covariance(const std::int64_t* ra, const std::int64_t* rb, std::int64_t n, std::int64_t center);

// Sign of the Spearman correlation of a and b (n >= 1 values each).
int spearman_sign_host(const float* a, const float* b, std::int64_t n);

}  // namespace deruzo::x_linear
