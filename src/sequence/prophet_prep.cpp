/*
 * Converts nanosecond timestamps to day numbers, checks that a day sequence is usable, and places
 * changepoints on the scaled axis (day - start) / scale. The caller supplies start and scale.
 * Scaled times are narrowed to float only after the binary64 division.
 */
#include "sequence/prophet_prep.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace deruzo::sequence::prophet_prep {

void days_from_ns(const std::int64_t* ts, std::int64_t n, double* days) {
  for (std::int64_t i = 0; i < n; ++i) days[i] = static_cast<double>(ts[i]) / 86400000000000.0;
}

DaysInfo days_info(const double* days, std::int64_t n) {
  DaysInfo info{kDaysOk, days[n - 1] - days[0], 0.0};
  for (std::int64_t i = 0; i < n; ++i) {
    if (std::isnan(days[i])) {
      info.status = kDaysNaN;
      return info;
    }
  }
  for (std::int64_t i = 0; i + 1 < n; ++i) {
    const double d = days[i + 1] - days[i];
    // The negated test also catches a NaN difference, as from two equal infinities; repeated days
    // pass and give spacing 0.
    if (!(d >= 0.0)) {
      info.status = kDaysDecrease;
      return info;
    }
    info.spacing = i == 0 ? d : std::min(info.spacing, d);
  }
  return info;
}

std::int64_t round_half_even(double x) {
  const auto n = static_cast<std::int64_t>(x);
  const double rest = x - static_cast<double>(n);
  // Ties go to the even neighbour: 2.5 stays 2, 3.5 becomes 4.
  if (rest > 0.5 || (rest == 0.5 && (n & 1) != 0)) return n + 1;
  return n;
}

void auto_changepoints(const double* days, std::int64_t hist, std::int64_t S, double start, double scale,
                       float* out) {
  const double step = static_cast<double>(hist - 1) / static_cast<double>(S);
  for (std::int64_t i = 1; i <= S; ++i) {
    // With hist = 11 and S = 4 the step is 2.5 and the indices are 2, 5, 8, 10.
    const std::int64_t index = i == S ? hist - 1 : round_half_even(static_cast<double>(i) * step);
    out[i - 1] = static_cast<float>((days[index] - start) / scale);
  }
}

std::int64_t user_changepoints(const double* days, std::int64_t n, const double* user, std::int64_t K,
                               double start, double scale, float* out) {
  std::vector<double> u(static_cast<std::size_t>(K));
  for (std::int64_t i = 0; i < K; ++i) {
    if (std::isnan(user[i])) return -1;
    u[static_cast<std::size_t>(i)] = user[i];
  }
  // NaN is already rejected, since it would break the sort's ordering; once sorted, the two ends
  // settle the range check.
  std::sort(u.begin(), u.end());
  if (days[0] > u.front() || u.back() > days[n - 1]) return -1;
  for (std::int64_t i = 0; i < K; ++i) out[i] = static_cast<float>((u[static_cast<std::size_t>(i)] - start) / scale);
  return K;
}

}  // namespace deruzo::sequence::prophet_prep
