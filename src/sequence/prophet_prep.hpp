#pragma once
// The time axis of the Prophet-style model, worked directly on caller memory: day numbers
// with their status and spacing, and changepoints on the scaled time axis. Plain binary64
// arithmetic rounded to nearest: an automatic changepoint gets exactly the scaled time
// that the features kernel computes for the same day.
#include <cstdint>

namespace deruzo::sequence::prophet_prep {

// Status of a day sequence: usable, a NaN day present, or decreasing somewhere.
enum DayStatus : std::int64_t { kDaysOk = 0, kDaysNaN = 1, kDaysDecrease = 2 };

struct DaysInfo {
  std::int64_t status;
  double span;     // days[N - 1] - days[0]
  double spacing;  // smallest difference before a decrease (0 for NaN or N = 1)
};

// days[i] = ts[i] / 86400e9 (nanosecond timestamps to days), i < n.
void days_from_ns(const std::int64_t* ts, std::int64_t n, double* days);
// Status, span and smallest spacing of n >= 1 days.
DaysInfo days_info(const double* days, std::int64_t n);

// x rounded to an integer, ties to even, for x >= 0.
std::int64_t round_half_even(double x);

// S >= 1 automatic changepoints spread over days[0 .. hist - 1] (1 <= hist): out[i] the
// scaled time of the day at index round(i·(hist - 1) / S), the last one at hist - 1.
void auto_changepoints(const double* days, std::int64_t hist, std::int64_t S, double start, double scale,
                       float* out);

// K >= 1 user changepoints: -1 when one is NaN or outside [days[0], days[n - 1]] (nothing
// written); else the sorted scaled times go to out and K is returned. n >= 1.
std::int64_t user_changepoints(const double* days, std::int64_t n, const double* user, std::int64_t K,
                               double start, double scale, float* out);

}  // namespace deruzo::sequence::prophet_prep
