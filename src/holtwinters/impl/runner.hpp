#pragma once
// The checks of a Holt-Winters fit call, in the wording of the front end's parameters.
#include <cstdint>
#include <span>

namespace deruzo::holtwinters::impl::runner {

// Refuses, first failure only: batch_size < 1, frequency < 2, start_periods < 2,
// frequency < start_periods, eps not above 0 (NaN too), n < 1, n < frequency * start_periods
// (the product formed exactly, so one past int64 is refused with its true value).
void holtwinters_validate_params(std::int64_t n, std::int64_t batch_size, std::int64_t frequency,
                                 std::int64_t start_periods, float eps);

// values: batch_size series of n values, series-major. Refuses a length other than
// n * batch_size, then (series by series, time by time) the first non-finite value and, for
// seasonal_code 1, the first value not above 0.
void holtwinters_validate_data(std::span<const float> values, std::int64_t n, std::int64_t batch_size,
                               std::int64_t seasonal_code);

}  // namespace deruzo::holtwinters::impl::runner
