/*
 * Checks the arguments of a fit and throws a Refusal at the first failure. One function tests the
 * scalar settings, the other the table's length and then its values, with messages that name the
 * parameter or the exact position.
 */
#include "holtwinters/impl/runner.hpp"

#include <string>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"

namespace deruzo::holtwinters::impl::runner {

using std::to_string;

// Later tests lean on earlier ones: once frequency and start_periods are at least 2, the required
// length is at least 4. The n < 1 test therefore only gives an empty series its own message.
void holtwinters_validate_params(std::int64_t n, std::int64_t batch_size, std::int64_t frequency,
                                 std::int64_t start_periods, float eps) {
  if (batch_size < 1) throw Refusal("ts_num: Must state at least 1 series. Given: " + to_string(batch_size));
  if (frequency < 2) throw Refusal("seasonal_periods: Frequency must be >= 2. Given: " + to_string(frequency));
  if (start_periods < 2) {
    throw Refusal("start_periods: Start Periods must be >= 2. Given: " + to_string(start_periods));
  }
  if (frequency < start_periods) {
    throw Refusal("seasonal_periods (" + to_string(frequency) + ") cannot be less than start_periods (" +
                  to_string(start_periods) + ").");
  }
  // Written as a negation because NaN fails every ordered comparison and would slip through eps <=
  // 0.
  if (!(eps > 0.0f)) throw Refusal("eps: Epsilon must be positive. Given: " + fmt_f32(eps));
  if (n < 1) throw Refusal("Time series must contain at least 1 value. Given: " + to_string(n));
  // Exact: a wrapped int64 product would pass and reach the fit with a negative span.
  const __int128 needed = static_cast<__int128>(frequency) * start_periods;
  // Frequency 12 with 2 start periods needs 24 values; 23 are refused.
  if (static_cast<__int128>(n) < needed) {
    throw Refusal("Length of time series (" + to_string(n) + ") must be at least freq*start_periods (" +
                  fmt_i128(needed) + ").");
  }
}

void holtwinters_validate_data(std::span<const float> values, std::int64_t n, std::int64_t batch_size,
                               std::int64_t seasonal_code) {
  // This comes before the scan because it keeps i * n + t inside values.
  if (static_cast<__int128>(values.size()) != static_cast<__int128>(n) * batch_size) {
    throw Refusal("endog: expected " + fmt_i128(static_cast<__int128>(n) * batch_size) + " values (ts_num=" +
                  to_string(batch_size) + " x n=" + to_string(n) + "), got " + to_string(values.size()));
  }
  for (std::int64_t i = 0; i < batch_size; ++i)
    for (std::int64_t t = 0; t < n; ++t) {
      const float v = values[i * n + t];
      const bool finite = !nonfinite(v);
      // Codes other than 1 need only finite values; code 1 also turns away zero and negatives. The
      // finite flag then selects the message.
      if (finite && (seasonal_code != 1 || v > 0.0f)) continue;
      const std::string at = "endog[series " + to_string(i) + ", t=" + to_string(t) + "]=" + fmt_f32(v);
      throw Refusal(at + (finite ? " must be strictly positive under seasonal='multiplicative' (DEVIATION 664)"
                                 : " is not finite (DEVIATION 664)"));
    }
}

}  // namespace deruzo::holtwinters::impl::runner
