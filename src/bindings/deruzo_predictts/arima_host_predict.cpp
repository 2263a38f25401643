/*
 * Runs ARIMA forecasts and in-sample predictions for a batch of series whose buffers arrive from
 * Python as raw addresses. An entry first reads the addresses and the 13 params, then releases the
 * GIL, validates order and sizes, and hands a driver the checked counts. Both drivers share one
 * filter step that copies the inputs, differences them, runs the Kalman filter and integrates the
 * forecasts. The output address is resolved after that work, so a refusal on the way leaves the
 * result unwritten. The drivers index by the counts without testing them again, so the checks must
 * come first.
 */
#include "bindings/deruzo_predictts/arima_host_predict.hpp"

#include <bit>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/deruzo_predictts/arima_exog_layout.hpp"
#include "bindings/hostptr.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"

namespace deruzo::bindings::arima_host_predict {

using std::to_string;
namespace ah = deruzo::arima::host;
using arima_exog_layout::exog_filter_layout;
using core::PlacedScope;

// The addresses go by int(), 0 refused with the float32 text (the prefix words nothing of theirs).
constexpr Readers kListing{"arima"};
constexpr AddressRule kF32{"deruzo: null float32 buffer address", IntRule::truncating};

void _refuse_shape(std::int64_t batch_size, std::int64_t n_obs, const std::string& name) {
  if (batch_size < 1) throw Refusal(name + ": batch_size must be >= 1 (batch_size=" + to_string(batch_size) + ")");
  if (n_obs < 2) throw Refusal(name + ": n_obs must be at least 2 (n_obs=" + to_string(n_obs) + ")");
}

namespace {

// The shared front of both drivers: copies, layouts, differencing, checks and the filter.
struct Filtered {
  // The series as given, before differencing: integration and the in-sample predictions both add
  // observed levels back.
  std::vector<float> y;
  ah::KalmanResult kalman;
  // Rows per series after differencing, which is also the stride of kalman.pred.
  std::int64_t m;
};

// The regressors are laid out before y is tested, so a non-finite regressor is reported ahead of a
// non-finite y. n_steps may be 0, when a prediction ends within the data; the future regressors
// are then not read.
Filtered filter(Buffers& call, const ArimaCounts& counts, const ArimaBuffers& b, std::int64_t batch_size,
                std::int64_t n_obs, std::int64_t n_steps, const ah::ArimaHostOrder& o) {
  Filtered f;
  // Every address is non-null by now (read_call); each buffer is listed as it is copied, the
  // regressors with the count their layout reads.
  const float* series = call.resolve(b.y, counts.series);
  f.y.assign(series, series + counts.series);
  const float* packed = call.resolve(b.parameters, counts.params);
  const std::vector<float> params(packed, packed + counts.params);
  const std::vector<float> ex = exog_filter_layout(call, b.exog, batch_size, n_obs, o.n_exog, "exog");
  const std::vector<float> ex_fut =
      exog_filter_layout(call, b.exog_future, batch_size, n_steps, o.n_exog, "exog (future values)");
  // If differencing consumes 13 observations, 100 rows leave m = 87. Without differencing the rows
  // stay as they are.
  f.m = o.d + o.D != 0 ? n_obs - o.n_diff() : n_obs;
  const std::vector<float> diffed = ah::_prepare_data(f.y, batch_size, n_obs, o);
  // The test runs on the differenced values, batch_size * m of them, not on y as passed.
  ah::_refuse_non_finite(diffed, batch_size * f.m, "y");
  const ah::ArimaHostParams hp = ah::_unpack(params, o, batch_size);
  const ah::ExogPair exd = ah::_filter_exog(ex, ex_fut, batch_size, n_obs, n_steps, o);
  // The data handed to the filter is already differenced, so its copy of the order has d and D
  // cleared. The original o is still needed below to integrate.
  ah::ArimaHostOrder stationary = o;
  stationary.d = 0;
  stationary.D = 0;
  f.kalman = ah::_kalman(diffed, exd.data, exd.future, f.m, hp, stationary, batch_size, n_steps);
  // Turns forecasts of differences back into levels, starting from the undifferenced y. Without
  // differencing they are levels already.
  if (o.d + o.D != 0) ah::_finalize_forecast(f.kalman.fc, f.y, n_steps, batch_size, n_obs, n_obs, o);
  return f;
}

}  // namespace

// Also serves arima_predict when the window starts exactly at n_obs; counts.out then equals
// batch_size * n_steps because end - start and end - n_obs are the same number.
std::int64_t _forecast_into(Buffers& call, const ArimaCounts& counts, const ArimaBuffers& b, std::int64_t batch_size,
                            std::int64_t n_obs, std::int64_t n_steps, const ah::ArimaHostOrder& order) {
  const Filtered f = filter(call, counts, b, batch_size, n_obs, n_steps, order);
  const std::int64_t count = counts.out;
  // The result has to be listed before placement() is asked, or the verdict would not take it into
  // account.
  float* forecasts = call.resolve(b.out, count);
  const PlacedScope scope(call.placement());
  std::copy(f.kalman.fc.begin(), f.kalman.fc.begin() + count, forecasts);
  return count;
}

// Builds the whole window in a local vector, then copies it out. Each series' row has up to three
// parts: NaN where differencing leaves no prediction, one-step predictions within the data, and
// forecasts past it.
std::int64_t _predict_in_sample_into(Buffers& call, const ArimaCounts& counts, const ArimaBuffers& b,
                                     std::int64_t batch_size, std::int64_t n_obs, std::int64_t start,
                                     std::int64_t end, const ah::ArimaHostOrder& o) {
  const std::int64_t n_fc = end > n_obs ? end - n_obs : 0;
  const Filtered f = filter(call, counts, b, batch_size, n_obs, n_fc, o);
  // With n_obs 100, start 90 and end 105: n_fc is 5, w is 15 and t_end is 100, so rows 90 to 99
  // fill offsets 0 to 9 and the forecasts fill 10 to 14.
  const std::int64_t w = end - start, g = o.n_diff(), t_end = std::min(n_obs, end);
  // Distance back to the observation that is added to a predicted difference: the previous row for
  // ordinary differencing, one season for purely seasonal.
  const std::int64_t lag = o.d != 0 ? 1 : o.s;
  const bool differenced = o.d + o.D != 0;
  std::vector<float> res(static_cast<std::size_t>(counts.out), 0.0f);
  const float nan = std::bit_cast<float>(0x7FC00000u);
  // Inside this loop b is the series index and hides the buffers parameter of the same name, which
  // is visible again afterwards.
  for (std::int64_t b = 0; b < batch_size; ++b) {
    for (std::int64_t t = start; t < std::min(g, end); ++t) res[b * w + t - start] = nan;
    // pred starts at the first differenced row, hence t - g. With d 0, D 1, s 12 and g 12, row 12
    // is y[0] plus pred[0] of that series.
    for (std::int64_t t = std::max(g, start); t < t_end; ++t)
      res[b * w + t - start] =
          differenced ? flush(flush(f.y[b * n_obs + t - lag]) + flush(f.kalman.pred[b * f.m + t - g]))
                      : flush(f.kalman.pred[b * n_obs + t]);
    // Does nothing when n_fc is 0, so fc is not indexed for a window that ends within the data.
    for (std::int64_t j = 0; j < n_fc; ++j) res[b * w + (n_obs - start) + j] = f.kalman.fc[b * n_fc + j];
  }
  float* predictions = call.resolve(b.out, counts.out);
  const PlacedScope scope(call.placement());
  std::copy(res.begin(), res.end(), predictions);
  return counts.out;
}

namespace {

// The buffers y, exog, exog (future values), parameters and out, then the params.
struct ArimaCall {
  ArimaBuffers buffers;
  // Raw params in the caller's order. The layouts differ: the model order begins at index 3 for a
  // forecast and at 4 for a prediction, which carries both start and end.
  std::int64_t p[13];
};

// Touches Python objects, so it has to run while the GIL is held. The arity is checked before
// args[5] is used, and the length of args[5] before its items are read.
ArimaCall read_call(const Buffers& call, PyObject* const* args, Py_ssize_t nargs, const std::string& length_message) {
  check_arity(nargs, 6);
  require_count(args[5], {13, length_message});
  ArimaCall c;
  c.buffers.y = call.declare<const float>(As::read, args[0], kF32);
  c.buffers.exog = call.declare<const float>(As::read, args[1], kF32);
  c.buffers.exog_future = call.declare<const float>(As::read, args[2], kF32);
  c.buffers.parameters = call.declare<const float>(As::read, args[3], kF32);
  c.buffers.out = call.declare<float>(As::write, args[4], kF32);
  for (Py_ssize_t i = 0; i < 13; ++i) {
    Item item(args[5], i);
    c.p[i] = int_truncating(item.get());
  }
  return c;
}

// Takes nine consecutive values, so a caller must pass a pointer with nine left: c.p + 3 covers
// slots 3 to 11, c.p + 4 covers 4 to 12.
ah::ArimaHostOrder order_from(const std::int64_t* v) {
  ah::ArimaHostOrder o;
  o.p = v[0];
  o.d = v[1];
  o.q = v[2];
  o.P = v[3];
  o.D = v[4];
  o.Q = v[5];
  o.s = v[6];
  o.k = v[7];
  o.n_exog = v[8];
  return o;
}

// The series must be longer than the observations differencing consumes, and the copies'
// sizes (the intercept flag k counts k parameter slots), then the result's `steps` values a
// series, must fit in int64: the counts the entry lists its buffers with.
ArimaCounts refuse_short_series(std::int64_t batch_size, std::int64_t n_obs, std::int64_t steps,
                                const ah::ArimaHostOrder& o, const std::string& name) {
  // At least one differenced row must remain: if 13 are consumed, n_obs 13 is refused and 14
  // leaves m = 1.
  if (n_obs <= o.n_diff())
    throw Refusal(name + ": n_obs (" + to_string(n_obs) + ") must exceed d + s*D (" + to_string(o.n_diff()) +
                  "); refused by name");
  std::int64_t stride = 0;
  // For k 1, n_exog 2, p 1, q 1 and no seasonal terms the stride is 1 + 2 + 1 + 1 + 1 = 6, so 10
  // series take 60 parameters.
  if (__builtin_add_overflow(o.k, o.n_exog + o.p + o.q + o.P + o.Q + 1, &stride))
    throw Refusal(name + ": size product overflows int64");
  ArimaCounts c{};
  c.params = hostptr::checked_count(batch_size, stride, name.c_str());
  c.series = hostptr::checked_count(batch_size, n_obs, name.c_str());
  c.out = hostptr::checked_count(batch_size, steps, name.c_str());
  return c;
}

}  // namespace

// Returns the number of values written as a Python int; the forecasts themselves go to the
// caller's buffer.
PyObject* arima_forecast_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    // Every input is copied before the one result is written: it meets nothing.
    Buffers call(kListing, "arima_forecast");
    call.reads_first();
    const ArimaCall c = read_call(call, args, nargs,
                                  "arima_forecast: params must contain 13 values (batch_size, n_obs, n_steps, p, d, q, "
                                  "P, D, Q, s, k, n_exog, reserved), got ");
    if (c.p[12] != 0)
      throw Refusal("arima_forecast: params[12] is reserved and must be 0, got " + to_string(c.p[12]) +
                    ". cuML's `level` (confidence intervals) is the parameter this slot is held for and it is NOT "
                    "IMPLEMENTED (arima/NOT_IMPLEMENTED.tsv): the confidence_intervals kernel at "
                    "batched_kalman.cu:824-838 and the P = T P T' + RR' propagation beside it have no implementation");
    const std::int64_t batch = c.p[0], n_obs = c.p[1], n_steps = c.p[2];
    const ah::ArimaHostOrder o = order_from(c.p + 3);
    std::int64_t count;
    {
      // No Python object is used in this scope. The count is declared outside it so that the int
      // can be built once the scope has ended.
      Unlocked nogil;
      if (n_steps < 1) throw Refusal("arima_forecast: n_steps must be >= 1 (n_steps=" + to_string(n_steps) + ")");
      // The order is validated before refuse_short_series computes with its fields.
      arima::impl::tsa::validate_order(o);
      _refuse_shape(batch, n_obs, "arima_forecast");
      ah::arima_host_refuse_unrestated(o, "arima_forecast");
      const ArimaCounts counts = refuse_short_series(batch, n_obs, n_steps, o, "arima_forecast");
      count = _forecast_into(call, counts, c.buffers, batch, n_obs, n_steps, o);
    }
    return PyLong_FromLongLong(count);
  });
}

PyObject* arima_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    // Every input is copied before the one result is written: it meets nothing. A call
    // that starts past the data starts at n_obs (a gap is refused): the forecast's
    // end - n_obs steps are then the end - start steps counted.
    Buffers call(kListing, "arima_predict");
    call.reads_first();
    const ArimaCall c = read_call(call, args, nargs,
                                  "arima_predict: params must contain 13 values (batch_size, n_obs, start, end, p, d, q, "
                                  "P, D, Q, s, k, n_exog), got ");
    const std::int64_t batch = c.p[0], n_obs = c.p[1], start = c.p[2], end = c.p[3];
    const ah::ArimaHostOrder o = order_from(c.p + 4);
    std::int64_t count;
    {
      Unlocked nogil;
      arima::impl::tsa::validate_order(o);
      _refuse_shape(batch, n_obs, "arima_predict");
      // Passing this leaves a window of at least one step, and with both ends non-negative end -
      // start cannot overflow.
      if (start < 0 || start >= end)
        throw Refusal("arima_predict: need 0 <= start < end (start=" + to_string(start) + ", end=" + to_string(end) + ")");
      if (start > n_obs)
        throw Refusal("arima_predict: there can't be a gap between the data and the prediction (start=" +
                      to_string(start) + ", n_obs=" + to_string(n_obs) + ")");
      ah::arima_host_refuse_unrestated(o, "arima_predict");
      const ArimaCounts counts = refuse_short_series(batch, n_obs, end - start, o, "arima_predict");
      // Since start > n_obs is refused above, the second branch means start == n_obs: n_obs 100,
      // start 100, end 105 is a plain forecast of 5 steps.
      count = start < n_obs ? _predict_in_sample_into(call, counts, c.buffers, batch, n_obs, start, end, o)
                            : _forecast_into(call, counts, c.buffers, batch, n_obs, end - n_obs, o);
    }
    return PyLong_FromLongLong(count);
  });
}

}  // namespace deruzo::bindings::arima_host_predict
