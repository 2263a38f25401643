#pragma once
// The Holt-Winters fit of a batch of equally long series with one season length: start
// values from a classical decomposition of the first seasons, then either a BFGS search of
// the three smoothing parameters per series (heuristic) or a joint Levenberg-Marquardt
// estimation of the smoothing parameters and the start states (estimated). Float32 with
// fixed operation orders, every subnormal result flushed; the results do not depend on the
// worker count. Tables are time-major: row r, series i at r * batch_size + i.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::holtwinters::host::hw_oracle {

struct HWOracleFit {
  std::int64_t n = 0, batch_size = 0, frequency = 0;
  bool additive = true;
  std::vector<float> ts;                 // n x batch_size, the time-major copy of the input
  std::vector<float> ma, detrended;      // ma_len x batch_size
  std::int64_t ma_len = 0;
  std::vector<float> level0, trend0;     // batch_size
  std::vector<float> season0;            // frequency x batch_size (rows = season slots)
  std::vector<float> alpha, beta, gamma; // batch_size, each in [0, 1]
  std::vector<std::int64_t> crit, nit, flags;
  std::vector<float> trace;              // 3 * trace_len x batch_size (heuristic only)
  std::int64_t trace_len = 0;
  std::vector<float> sse;                // batch_size
  std::vector<float> level, trend, season;  // (n - frequency) x batch_size, row r = time r + frequency
  std::vector<float> th;                 // (frequency + 5) x batch_size (estimated only)
};

// The heuristic recursion of series i from time t0 with level l0 and trend b0 before it; the
// first frequency times read season0 rows, later ones the value written a season earlier
// into buf (frequency floats). Parameters are clamped to [0, 1] (NaN gives 0). With write,
// rows t - t0 of level, trend and season receive the components. Returns the sum of squared
// one-step errors.
float oracle_eval(std::int64_t i, std::span<const float> ts, std::int64_t n, std::int64_t batch_size,
                  std::int64_t frequency, std::int64_t t0, float l0, float b0, std::span<float> buf,
                  std::span<const float> season0, float alpha, float beta, float gamma, bool additive, bool write,
                  std::span<float> level, std::span<float> trend, std::span<float> season);

// The loss of the search: oracle_eval of series i from t0 = frequency with the fit's start
// values, writing nothing.
float _loss(std::int64_t i, const HWOracleFit& fit, std::span<float> scratch, float alpha, float beta, float gamma);

struct HWGradient {
  float alpha, beta, gamma;
};
// Central differences with step h, evaluated alpha -/+, beta -/+, gamma -/+.
HWGradient _gradient(std::int64_t i, const HWOracleFit& fit, std::span<float> scratch, float alpha, float beta,
                     float gamma, float h);

struct HWSearch {
  float alpha, beta, gamma;  // the final point, not clamped
  std::int64_t crit = 0, nit = 0;
  std::int64_t flags = 0;    // the event bits, plus the halving count times 65536
};
// The BFGS search of series i from (0.4, 0.3, 0.3); max_iterations and max_halvings of 0 or
// below mean 1000 and 100. Writes the first trace_len iterates into trace (rows 3k..3k+2).
HWSearch _bfgs_search(std::int64_t i, const HWOracleFit& fit, float eps, bool stop_on_zero_direction,
                      std::int64_t max_iterations, std::int64_t max_halvings, std::span<float> trace);

// Fits every series. ts_in: batch_size x n series-major; the arguments are checked by the
// caller (holtwinters_validate_params, holtwinters_validate_data). Refuses only an
// init_method other than 0 and 1.
HWOracleFit oracle_fit(std::span<const float> ts_in, std::int64_t n, std::int64_t batch_size, std::int64_t frequency,
                       std::int64_t start_periods, std::int64_t seasonal_code, float eps, std::int64_t trace_len,
                       bool stop_on_zero_direction, std::int64_t max_bfgs_iterations, std::int64_t max_halvings,
                       std::int64_t init_method);

}  // namespace deruzo::holtwinters::host::hw_oracle
