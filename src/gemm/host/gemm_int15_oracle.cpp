/*
 * Both operands go through the same row quantiser, which returns integers plus one exponent per
 * row. The product loop then sums integer products in 64 bits, rounds each sum to float32 through
 * int_to_f32, and multiplies by pow2_sat of the two row exponents added together. Nothing is
 * shared between elements beyond the two quantised operands.
 */
#include "gemm/host/gemm_int15_oracle.hpp"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <string>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::gemm::host {
namespace {

// 2^s saturating to +0 below 2^-126 and +inf above 2^127, so no scale is subnormal.
float pow2_sat(std::int64_t s) {
  if (s < -126) return 0.0f;
  if (s > 127) return std::bit_cast<float>(0x7F800000u);
  // The biased exponent alone forms the float: s = 3 gives field 130 and the value 8.0.
  return std::bit_cast<float>(static_cast<std::uint32_t>(s + 127) << 23);
}

// Correctly rounded conversion of an exact integer sum.
float int_to_f32(std::int64_t s) {
  const bool negative = s < 0;
  // Negating in unsigned arithmetic keeps the most negative int64 defined.
  std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(s);
  float f;
  if (mag < (std::uint64_t{1} << 48)) {
    // Both 24-bit halves convert to float exactly, so the fma is the single rounding.
    f = std::fma(static_cast<float>(mag >> 24), 16777216.0f, static_cast<float>(mag & 0xFFFFFFu));
  } else {
    // The 16 bits shifted out survive as one sticky bit; without it a sum just above a halfway
    // point would round as a tie.
    const std::uint64_t sticky = (mag & 0xFFFFu) != 0;
    mag = (mag >> 16) | sticky;
    f = std::fma(static_cast<float>(mag >> 24), 16777216.0f, static_cast<float>(mag & 0xFFFFFFu)) * 65536.0f;
  }
  return negative ? -f : f;
}

}  // namespace

Int15Rows quantize_rows_int15(std::span<const float> x, std::int64_t rows, std::int64_t cols) {
  Int15Rows out;
  out.rows = rows;
  out.cols = cols;
  if (rows <= 0) return out;
  out.exponents.assign(static_cast<std::size_t>(rows), 0);
  if (cols <= 0) return out;
  if (static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) > x.size()) {
    DERUZO_ABORT("quantize_rows_int15: rows exceed the input");
  }
  out.values.resize(static_cast<std::size_t>(rows * cols));
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* row = x.data() + r * cols;
    float a = 0.0f;
    for (std::int64_t c = 0; c < cols; ++c) {
      const float v = std::fabs(flush(row[c]));
      if (v > a) a = v;  // NaN never compares greater
    }
    // A row peak of 1.0 has field 127, so e = -13, u = 8192 and the peak quantises to 8192.
    const std::int32_t e = a != 0.0f ? static_cast<std::int32_t>((std::bit_cast<std::uint32_t>(a) >> 23) & 0xFF) - 140 : 0;
    out.exponents[static_cast<std::size_t>(r)] = e;
    const float u = pow2_sat(-static_cast<std::int64_t>(e));
    for (std::int64_t c = 0; c < cols; ++c) {
      const float xv = row[c];
      const float y = flush(u * flush(xv));
      std::int32_t q = 0;
      // y can be NaN when xv is not: a peak with a field below 13 saturates u to infinity, and
      // infinity times zero is NaN.
      if (!std::isnan(y) && !std::isnan(xv)) {
        // Adding 1.5·2^23 moves y to where floats are spaced 1 apart, so the addition itself
        // rounds: 2.5 becomes 2.
        const float rounded = y >= 0.0f ? (y + 12582912.0f) - 12582912.0f : (y - 12582912.0f) + 12582912.0f;
        // A peak of 16383.75 rounds up to 16384, so the clamp is needed for finite values as well
        // as infinities.
        const float clamped = std::fmin(std::fmax(rounded, -16383.0f), 16383.0f);
        q = static_cast<std::int32_t>(clamped);
      }
      out.values[static_cast<std::size_t>(r * cols + c)] = static_cast<std::int16_t>(q);
    }
  }
  return out;
}

std::vector<float> gemm_int15_from_f32_oracle(std::span<const float> a, std::span<const float> b, std::int64_t m,
                                              std::int64_t n, std::int64_t k) {
  const Int15Rows qa = quantize_rows_int15(a, m, k);
  const Int15Rows qb = quantize_rows_int15(b, n, k);
  if (k > 65536) {
    throw Refusal("gemm_int15_oracle: k must be at most 65536 so no Int32 piece sum can overflow (contract W-4), got " +
                  std::to_string(k));
  }
  if (m <= 0 || n <= 0) return {};
  std::vector<float> c(static_cast<std::size_t>(m * n));
  const std::int64_t kk = k > 0 ? k : 0;
  for (std::int64_t i = 0; i < m; ++i) {
    for (std::int64_t j = 0; j < n; ++j) {
      // With k at most 65536 the magnitude stays below 2^44, as each product is below 2^28.
      std::int64_t s = 0;
      for (std::int64_t p = 0; p < kk; ++p) {
        s += static_cast<std::int64_t>(qa.values[static_cast<std::size_t>(i * kk + p)]) *
             qb.values[static_cast<std::size_t>(j * kk + p)];
      }
      // For 1.0 · 1.0 both exponents are -13, and 2^26 · 2^-26 gives back 1.0.
      const float scale = pow2_sat(static_cast<std::int64_t>(qa.exponents[static_cast<std::size_t>(i)]) +
                                   qb.exponents[static_cast<std::size_t>(j)]);
      c[static_cast<std::size_t>(i * n + j)] = flush(int_to_f32(s) * scale);
    }
  }
  return c;
}

}  // namespace deruzo::gemm::host
