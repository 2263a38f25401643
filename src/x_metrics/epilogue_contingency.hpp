#pragma once
// Host epilogues of the contingency statistics: the table, marginals, pair confusion matrix
// and entropies from bucket boundaries, the mutual information of a count table, and the
// expected mutual information of two labellings from their marginals. Hardware float64 in
// the written order with the portable logarithm; every sum is exact (fsum). They run on the
// calling thread. 64-bit integer sums and products wrap; no signed overflow.
#include <cstdint>
#include <span>

namespace deruzo::x_metrics::epilogue {

// ln x for positive finite x: the portable float64 logarithm.
double portable_log_c(double x);

// Expected mutual information of random labellings with R row sums and C column sums
// (int64) over N samples: per cell, the hypergeometric weights by their ratio recurrence
// walked outward from the mode until a ratio underflows, normalised by their exact sum.
// Refuses N outside [1, 2^31 - 1]: "x_metrics epilogue: expected MI size goes the Python way".
double expected_mi(const std::int64_t* rows, std::int64_t R, const std::int64_t* cols, std::int64_t C, std::int64_t N);
// The same value, bit for bit: +0.0 at once for R < 1 or C < 1, and the row logarithm taken
// again for every cell.
double expected_mi_tasks(const std::int64_t* rows, std::int64_t R, const std::int64_t* cols, std::int64_t C,
                         std::int64_t N);

// Entropy of counts: -fsum of (v/S)(ln v - ln S) over the non-zero v; 1.0 for an empty list
// or a zero total.
double _entropy_of(std::span<const std::int64_t> values);

// Cells n(r, c) = bounds[r·K + c + 1] - bounds[r·K + c] (int32) as R·C int64 at cells and,
// when fcells is not null, addend + n as float64; int64 row and column sums; the pair
// confusion matrix (4 int64) from the computed total; row and column entropies (2 float64).
// Refuses before writing anything: K < R, R < 0, C < 0, K < C, or R·K + C + 1 or the bytes of
// R·C int64 cells beyond int64: "x_metrics contingency_stats: invalid sizes".
void contingency_stats(const std::int32_t* bounds, std::int64_t R, std::int64_t C, std::int64_t K, std::int64_t* cells,
                       double* fcells, double addend, std::int64_t* rowsum, std::int64_t* colsum, std::int64_t* pairs,
                       double* entropies);

// Mutual information of the R·C int64 counts, clipped at +0.0; 0.0 for one row or one
// column. Refuses a negative count ("x_metrics epilogue: a negative count goes the Python
// way"), a total outside [1, 2^31 - 1] or an R·C beyond int64 ("x_metrics epilogue:
// contingency size goes the Python way"), and what fsum_strict refuses.
double mi_contingency(const std::int64_t* counts, std::int64_t R, std::int64_t C);

}  // namespace deruzo::x_metrics::epilogue
