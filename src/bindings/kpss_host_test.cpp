/*
 * Runs a KPSS stationarity test over a batch of equal-length series and, by repeating that test,
 * picks the smallest passing differencing order for each series. Both Python entries read their
 * addresses and parameters while they hold the interpreter lock, list their buffers, then release
 * the lock and call _kpss_flags_host. That function works on its own copy of y and fills its
 * outputs only at the end, so one entry hands it the caller's buffers and the other hands it
 * scratch vectors once per candidate order.
 */
#include "bindings/kpss_host_test.hpp"

#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"
#include "tsa/checks/kpss_oracle.hpp"

namespace deruzo::bindings::kpss_host_test {

using core::PlacedScope;
using std::to_string;

// Python's bool is a subclass of int, so True would otherwise pass as 1.
std::int64_t _kpss_index(PyObject* obj) { return kArgs.int_no_bool(obj); }

void _kpss_flags_host(const float* y, std::int64_t batch_size, std::int64_t n_obs, std::int64_t d,
                      std::int64_t seasonal_d, std::int64_t s, float pval_threshold, std::int32_t* flags,
                      float* statistics) {
  if (batch_size < 1) throw Refusal("kpss_test: batch_size must be >= 1 (batch_size=" + to_string(batch_size) + ")");
  if (n_obs < 1) throw Refusal("kpss_test: n_obs must be >= 1 (n_obs=" + to_string(n_obs) + ")");
  // Worked out in 128 bits because s and D are still unchecked here and their product can exceed
  // 64 bits.
  const __int128 lost_wide = static_cast<__int128>(d) + static_cast<__int128>(s) * seasonal_d;
  if (n_obs <= lost_wide)
    throw Refusal("stationarity: n_obs (" + to_string(n_obs) + ") must be greater than d + s*D (" +
                  fmt_i128(lost_wide) + ")");
  // Negative orders would shorten the differenced series below n_obs - d - s*D.
  if (d < 0 || seasonal_d < 0)
    throw Refusal("kpss_test: d and D must be >= 0 (d=" + to_string(d) + ", D=" + to_string(seasonal_d) +
                  "), refused by name");
  const std::int64_t cells = hostptr::checked_count(batch_size, n_obs, "kpss_test");
  const std::vector<float> values = hostptr::copy_f32(y, cells);
  // The reported index is flat over the whole batch: with n_obs = 50, index 120 is observation 20
  // of series 2.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (nonfinite(values[i]))
      throw Refusal("kpss_test: y contains a non-finite value at index " + to_string(i) +
                    "; missing or infinite observations are refused by name");
  if (d != 0 || seasonal_d != 0) {
    // Widened because D can still be huge here: with s = 0 it adds nothing to lost_wide and passes
    // the length check.
    if (static_cast<__int128>(d) + seasonal_d > 2)
      throw Refusal("prepare_data: d + D must be <= 2 (d=" + to_string(d) + ", D=" + to_string(seasonal_d) +
                    "), refused by name (arima.pyx:313)");
    if (seasonal_d > 0 && s < 2)
      throw Refusal("prepare_data: seasonal differencing needs s >= 2 (s=" + to_string(s) +
                    "), refused by name (arima.pyx:310)");
  }
  // The narrowing is exact: the checks above leave lost_wide at 0 or more and below n_obs. For d =
  // 1, D = 1, s = 12 it is 13, so 100 observations leave 87.
  const std::int64_t lost = static_cast<std::int64_t>(lost_wide);
  // One lag count serves the whole batch, since each differenced series has the same length.
  const std::int64_t lags = tsa::checks::kpss_lag_count(n_obs - lost);
  // Results gather here first, so a throw in any series leaves the caller's outputs untouched.
  std::vector<std::int32_t> f(static_cast<std::size_t>(batch_size));
  std::vector<float> st(static_cast<std::size_t>(batch_size));
  for (std::int64_t b = 0; b < batch_size; ++b) {
    const std::span<const float> series(values.data() + b * n_obs, static_cast<std::size_t>(n_obs));
    const std::vector<float> x = tsa::checks::kpss_difference(series, d, seasonal_d, s);
    st[b] = tsa::checks::kpss_statistic(x, lags);
    // The comparison is strict: a p-value equal to the threshold gives 0, as does a NaN.
    f[b] = tsa::checks::kpss_pvalue(st[b]) > pval_threshold ? 1 : 0;
  }
  std::copy(f.begin(), f.end(), flags);
  std::copy(st.begin(), st.end(), statistics);
}

PyObject* kpss_test_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    deruzo::bindings::require_count(
        args[3], {6, "kpss_test: params must contain 6 values (batch_size, n_obs, d, D, s, pval_threshold), got "});
    const std::int64_t y = _kpss_index(args[0]);
    const std::int64_t flags = _kpss_index(args[1]);
    hostptr::require_address(flags, "int32");
    const std::int64_t stats = _kpss_index(args[2]);
    hostptr::require_address(stats, "float32");
    std::int64_t p[5];
    for (Py_ssize_t i = 0; i < 5; ++i) {
      Item item(args[3], i);
      p[i] = _kpss_index(item.get());
    }
    const float threshold = f32_item(args[3], 5);
    // y is copied and every series tested before the flags and then the statistics are
    // copied out: only the two outputs meeting take the scope. y is listed as far as the
    // test copies it (batch_size * n_obs, when both are positive and the product fits).
    Buffers call(kArgs, "kpss_test");
    call.reads_first();
    const std::int64_t batch = p[0], n_obs = p[1];
    std::int64_t cells = 0;
    // An overflowing product leaves a wrapped value in cells, hence the reset to 0. The refusal
    // itself is left to _kpss_flags_host, which checks the same sizes again and words the error.
    if (batch < 1 || n_obs < 1 || __builtin_mul_overflow(batch, n_obs, &cells)) cells = 0;
    const float* series = call.at<const float>(As::read, y, cells);
    std::int32_t* flags_out = call.at<std::int32_t>(As::write, flags, batch);
    float* stats_out = call.at<float>(As::write, stats, batch);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      _kpss_flags_host(series, p[0], p[1], p[2], p[3], p[4], threshold, flags_out, stats_out);
    }
    return PyLong_FromLongLong(p[0]);
  });
}

PyObject* select_d_host_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    deruzo::bindings::require_count(
        args[2], {6, "select_d: params must contain 6 values (batch_size, n_obs, D, s, d_max, pval_threshold), got "});
    const std::int64_t y = _kpss_index(args[0]);
    const std::int64_t orders_at = _kpss_index(args[1]);
    hostptr::require_address(orders_at, "int32");
    std::int64_t p[5];
    for (Py_ssize_t i = 0; i < 5; ++i) {
      Item item(args[2], i);
      p[i] = _kpss_index(item.get());
    }
    const double threshold64 = [&] {
      Item item(args[2], 5);
      return float_arg(item.get());
    }();
    const std::int64_t batch = p[0], n_obs = p[1], seasonal_d = p[2], s = p[3], d_max = p[4];
    if (d_max < 0 || static_cast<__int128>(seasonal_d) + d_max > 2)
      throw Refusal("select_d: d_max must satisfy 0 <= d_max <= 2 - D (d_max=" + to_string(d_max) + ", D=" +
                    to_string(seasonal_d) + "), refused by name");
    // The orders and the scratch lists hold batch_size values, each round copies
    // batch_size * n_obs: sizes no buffer can have are refused before anything is written.
    std::int64_t cells = 0;
    // cells stays 0 when d_max is 0, because no test runs then and y is not read.
    if (batch > 0) {
      hostptr::checked_count(batch, 1, "select_d");
      if (d_max != 0 && n_obs > 0) cells = hostptr::checked_count(batch, n_obs, "select_d");
    }
    // The orders are written first and y is copied again in every round, all in one serial
    // order: the call takes the scope when the orders meet y.
    Buffers call(kArgs, "select_d");
    const float* series = call.at<const float>(As::read, y, cells);
    std::int32_t* orders = call.at<std::int32_t>(As::write, orders_at, batch);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      const float threshold = static_cast<float>(threshold64);
      // A negative batch converted to size_t would ask for an enormous vector, so the size is held
      // to at least 1.
      const std::size_t slots = static_cast<std::size_t>(batch > 1 ? batch : 1);
      std::vector<std::int32_t> flags(slots, 0);
      std::vector<float> stats(slots, 0.0f);
      std::vector<std::uint8_t> decided(slots, 0);
      // d_max is the fallback order and is never tested itself: a series that passes no lower
      // order keeps it.
      for (std::int64_t b = 0; b < batch; ++b) orders[b] = static_cast<std::int32_t>(d_max);
      if (d_max != 0 && batch != 0) {
        // Called only for its refusal: a negative batch_size fails its first check and throws.
        if (batch < 0) _kpss_flags_host(series, batch, n_obs, 0, seasonal_d, s, threshold, flags.data(), stats.data());
        std::int64_t remaining = batch;
        // Orders are tried upwards and the loop stops early once every series is decided. With
        // d_max = 2, flags 0 then 1 give order 1, while 0 then 0 leave 2.
        for (std::int64_t d = 0; d < d_max && remaining > 0; ++d) {
          // The whole batch is tested again each round, decided series included, so flags keeps
          // the same indexing as orders.
          _kpss_flags_host(series, batch, n_obs, d, seasonal_d, s, threshold, flags.data(), stats.data());
          for (std::int64_t b = 0; b < batch; ++b)
            if (!decided[b] && flags[b] != 0) {
              orders[b] = static_cast<std::int32_t>(d);
              // Later rounds skip this series, so its first passing order stands even if a higher
              // one passes too.
              decided[b] = 1;
              --remaining;
            }
        }
      }
    }
    return PyLong_FromLongLong(batch);
  });
}

}  // namespace deruzo::bindings::kpss_host_test
