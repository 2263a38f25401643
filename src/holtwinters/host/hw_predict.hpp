#pragma once
// Holt-Winters forecast and in-sample prediction from a fitted state read in place: three
// blocks (level, trend, season) of L = (n - frequency) * batch_size float32 values, row r
// (time r + frequency) holding every series, series fastest. No refusals: callers check
// frequency >= 1, n >= 2 * frequency (forecast) and end <= n (prediction).
#include <cstdint>
#include <vector>

namespace deruzo::holtwinters::host {

// batch_size * h values, step j of series i at j * batch_size + i.
std::vector<float> hw_forecast_from_state_ptr(const float* state, std::int64_t block, std::int64_t n,
                                              std::int64_t batch_size, std::int64_t frequency, bool additive,
                                              std::int64_t h);
// The forecast is returned: the state is read whole before the caller stores any of it.
inline constexpr bool hw_forecast_from_state_ptr_reads_first = true;
// (end - start) * batch_size values, time t of series i at (t - start) * batch_size + i;
// times below 2 * frequency are the quiet NaN 0x7FC00000.
std::vector<float> hw_predict_in_sample_ptr(const float* state, std::int64_t block, std::int64_t batch_size,
                                            std::int64_t frequency, bool additive, std::int64_t start,
                                            std::int64_t end);
// The prediction is returned: the state is read before the caller stores any of it.
inline constexpr bool hw_predict_in_sample_ptr_reads_first = true;

}  // namespace deruzo::holtwinters::host
