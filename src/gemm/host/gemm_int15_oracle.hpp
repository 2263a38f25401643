#pragma once
// C = A·Bᵀ through exact integer sums: each row is quantised to 15-bit integers with a
// power-of-two scale of its own, so the result depends on no summation order.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::gemm::host {

// One matrix quantised row by row: element (r, c) stands for values[r·cols + c] · 2^exponents[r].
struct Int15Rows {
  std::vector<std::int16_t> values;     // rows × cols, each in [-16383, 16383]
  std::vector<std::int32_t> exponents;  // one per row
  std::int64_t rows = 0;
  std::int64_t cols = 0;
};

// Quantises rows × cols float32 values (row-major): per row, e = exponent field of the
// largest |flush(x)| (NaN ignored) minus 140 (0 for an all-zero row), then each value is
// flush(2^-e · flush(x)) rounded to nearest even and clamped (NaN gives 0). rows ≤ 0 gives
// empty lists; cols ≤ 0 gives exponent 0 per row and no values.
Int15Rows quantize_rows_int15(std::span<const float> x, std::int64_t rows, std::int64_t cols);

// A: m × k, B: n × k (row-major float32); returns C = A·Bᵀ, m × n, each element the exact
// integer dot product rounded once to float32 and scaled by 2^(eA + eB), flushed.
// Refuses k > 65536 ("gemm_int15_oracle: k must be at most 65536 so no Int32 piece sum can
// overflow (contract W-4), got <k>") after quantising. m ≤ 0 or n ≤ 0 gives an empty list.
std::vector<float> gemm_int15_from_f32_oracle(std::span<const float> a, std::span<const float> b, std::int64_t m,
                                              std::int64_t n, std::int64_t k);

}  // namespace deruzo::gemm::host
