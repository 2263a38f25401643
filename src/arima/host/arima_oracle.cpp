/*
 * Runs ARIMA on the CPU for a batch of series: it splits flat parameters, differences data and
 * regressors, filters, and undoes the differencing on forecasts. _filter_exog reuses _prepare_data
 * by treating each regressor as a series, _kalman takes values that are already differenced
 * together with the lists from _unpack, and _finalize_forecast brings a differenced forecast back
 * to the original scale. Differencing and integration both take their lag from lag_of, so they
 * must be given the same order. No state survives a call, and matrices are column-major, with
 * element (i, j) at j * n + i.
 */
#include "arima/host/arima_oracle.hpp"

#include <algorithm>
#include <cmath>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::arima::host {

using std::to_string;

namespace {

constexpr std::int64_t kMaxState = 8;
// 25 is r * r for r = 5, the largest r validate_order accepts; the initial covariance is solved as
// one system of that size.
constexpr std::int64_t kMaxSystem = 25;

// A count of zero still yields one 0.0f, so absent parameter groups and empty horizons have a
// valid first element.
std::vector<float> at_least_one(std::int64_t n) { return std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)), 0.0f); }

// Meaningful only when d + D is 1: d = 1 gives lag 1, while d = 0, D = 1, s = 4 gives lag 4.
std::int64_t lag_of(const ArimaHostOrder& o) { return o.d != 0 ? 1 : o.s; }

}  // namespace

// The checks run in order and the first match throws, so an order with several unsupported parts
// is reported by one of them only. The limits matter further down: _prepare_data and
// _finalize_forecast handle a single difference.
void arima_host_refuse_unrestated(const ArimaHostOrder& o, const std::string& name) {
  const std::string tail =
      "; the host restatement (arima/host/arima_oracle) covers p, q and P of at most 1, Q = 0, d + D of at most 1 "
      "and p + q + k of at least 1, the arms the arima, arima-011 and arima-seasonal-c lanes reach and the CPU "
      "identity gate holds to the GPU columns";
  auto refuse = [&](const std::string& first, std::int64_t v, const std::string& second) {
    throw Refusal(name + first + to_string(v) + second + tail);
  };
  if (o.p >= 2) refuse(": no CPU implementation of ARIMA with p=", o.p, " (the Jones recursion and test_invparams past one AR coefficient)");
  if (o.q >= 2) refuse(": no CPU implementation of ARIMA with q=", o.q, " (the Jones recursion and test_invparams past one MA coefficient)");
  if (o.P >= 2) refuse(": no CPU implementation of ARIMA with P=", o.P, " (the Jones recursion past one seasonal AR coefficient)");
  if (o.Q != 0)
    refuse(": no CPU implementation of ARIMA with Q=", o.Q,
           " (the seasonal MA arms of the state space matrices and the seasonal least squares with an AR pre-fit)");
  if (o.d + o.D >= 2)
    refuse(": no CPU implementation of ARIMA with d + D = ", o.d + o.D, " (the second difference and its two-term undifferencing)");
  if (o.p == 0 && o.q == 0 && o.k == 0)  // all fields are non-negative here
    throw Refusal(name +
                  ": no CPU implementation of ARIMA with p + q + k = 0 (the seasonal-only arm of start_params, which "
                  "estimates sigma2 from the seasonal least squares)" +
                  tail);
}

// Each block holds mu, beta, ar, ma, sar, sma and sigma2 in that order, and absent groups take no
// room. With k = 1, n_exog = 2, p = q = 1 and P = Q = 0, mu is at offset 0, beta at 1 and 2, ar at
// 3, ma at 4 and sigma2 at 5.
ArimaHostParams _unpack(std::span<const float> params, const ArimaHostOrder& o, std::int64_t batch_size) {
  ArimaHostParams hp{at_least_one(batch_size * o.k), at_least_one(batch_size * o.n_exog), at_least_one(batch_size * o.p),
                     at_least_one(batch_size * o.q), at_least_one(batch_size * o.P), at_least_one(batch_size * o.Q),
                     at_least_one(batch_size)};
  const std::int64_t stride = o.stride();
  for (std::int64_t b = 0; b < batch_size; ++b) {
    std::int64_t at = b * stride;
    // Only an order with an intercept advances the cursor here; otherwise the block starts with
    // beta and mu keeps its zero.
    if (o.k != 0) hp.mu[b] = params[at++];
    for (std::int64_t j = 0; j < o.n_exog; ++j) hp.beta[b * o.n_exog + j] = params[at + j];
    at += o.n_exog;
    for (std::int64_t i = 0; i < o.p; ++i) hp.ar[b * o.p + i] = params[at + i];
    for (std::int64_t i = 0; i < o.q; ++i) hp.ma[b * o.q + i] = params[at + o.p + i];
    at += o.p + o.q;
    for (std::int64_t i = 0; i < o.P; ++i) hp.sar[b * o.P + i] = params[at + i];
    for (std::int64_t i = 0; i < o.Q; ++i) hp.sma[b * o.Q + i] = params[at + o.P + i];
    hp.sigma2[b] = params[at + o.P + o.Q];
  }
  return hp;
}

std::vector<float> _prepare_data(std::span<const float> ys, std::int64_t batch_size, std::int64_t n_obs,
                                 const ArimaHostOrder& o) {
  const std::int64_t f = o.d + o.D;
  if (f == 0) return std::vector<float>(ys.begin(), ys.end());
  if (f != 1)
    throw Refusal("arima host: prepare_data reached with d + D = " + to_string(f) +
                  "; arima_host_refuse_unrestated refuses it first");
  // Each series loses lag values: 1, 3, 6, 10 at lag 1 becomes 2, 3, 4. A series no longer than
  // the lag leaves m at zero or below, and the single zero entry is returned.
  const std::int64_t lag = lag_of(o), m = n_obs - lag;
  std::vector<float> out = at_least_one(batch_size * m);
  for (std::int64_t b = 0; b < batch_size && m > 0; ++b)
    for (std::int64_t t = 0; t < m; ++t)
      out[b * m + t] = flush(flush(ys[b * n_obs + t + lag]) - flush(ys[b * n_obs + t]));
  return out;
}

ExogPair _filter_exog(std::span<const float> exog, std::span<const float> exog_fut, std::int64_t batch_size,
                      std::int64_t n_obs, std::int64_t n_steps, const ArimaHostOrder& o) {
  if (o.n_exog == 0) return {at_least_one(0), at_least_one(0)};
  ExogPair out;
  const std::int64_t series = batch_size * o.n_exog;
  out.data = _prepare_data(exog, series, n_obs, o);
  if (n_steps < 1) {
    out.future = at_least_one(0);
  } else if (o.d + o.D == 0) {
    out.future.assign(exog_fut.begin(), exog_fut.end());
  } else {
    const std::int64_t lag = lag_of(o);
    out.future = at_least_one(series * n_steps);
    for (std::int64_t u = 0; u < series; ++u)
      for (std::int64_t h = 0; h < n_steps; ++h) {
        const float cur = exog_fut[u * n_steps + h];
        // The first lag steps of the horizon have their predecessor in the observed data. With
        // n_obs = 10 and lag = 4, step 1 subtracts exog entry 7, and step 5 subtracts future entry
        // 1.
        const float prev = h < lag ? exog[u * n_obs + n_obs - lag + h] : exog_fut[u * n_steps + h - lag];
        out.future[u * n_steps + h] = flush(flush(cur) - flush(prev));
      }
  }
  return out;
}

// The index in the message counts through the flat array, across series, not within one series.
void _refuse_non_finite(std::span<const float> values, std::int64_t n, const std::string& name) {
  for (std::int64_t i = 0; i < n; ++i)
    if (nonfinite(values[i]))
      throw Refusal("batched_loglike: " + name + " contains a non-finite value at index " + to_string(i) +
                    "; missing observations are not implemented and are refused by name (arima/NOT_IMPLEMENTED.tsv)");
}

// Each step adds the value one lag earlier, so differences 2 and 3 after a last observation of 10
// at lag 1 become 12 and 15. Here start is the offset in the series just past the last observation
// used.
void _finalize_forecast(std::vector<float>& fc, std::span<const float> ys, std::int64_t n_steps,
                        std::int64_t batch_size, std::int64_t stride, std::int64_t start, const ArimaHostOrder& o) {
  if (o.d + o.D == 0 || batch_size < 1 || n_steps < 1) return;
  const std::int64_t lag = lag_of(o);
  for (std::int64_t b = 0; b < batch_size; ++b)
    for (std::int64_t h = 0; h < n_steps; ++h) {
      const std::int64_t at = b * stride + start - lag + h;
      if (h < lag && (at < b * stride || at >= static_cast<std::int64_t>(ys.size())))
        DERUZO_ABORT("_finalize_forecast: observation outside the series");
      // From step lag onwards the predecessor is a forecast already integrated in place, which is
      // why h must ascend.
      const float prev = h < lag ? ys[at] : fc[b * n_steps + h - lag];
      fc[b * n_steps + h] = flush(flush(fc[b * n_steps + h]) + flush(prev));
    }
}

std::vector<float> _obs_intercept(std::span<const float> exog, std::span<const float> beta, std::int64_t batch_size,
                                  std::int64_t n_rows, std::int64_t n_exog) {
  std::vector<float> out = at_least_one(batch_size * n_rows);
  if (n_exog <= 0) return out;
  for (std::int64_t b = 0; b < batch_size; ++b)
    for (std::int64_t t = 0; t < n_rows; ++t) {
      float z = 0.0f;
      // The regressors of a series lie one after another, each with n_rows contiguous values.
      // Terms are accumulated in the fixed order of j, so rounding is reproducible.
      for (std::int64_t j = 0; j < n_exog; ++j)
        z = flush(std::fma(exog[(b * n_exog + j) * n_rows + t], beta[b * n_exog + j], z));
      out[b * n_rows + t] = z;
    }
  return out;
}

std::int64_t _lu_inverse(float* a, float* ainv, std::int64_t n) {
  if (n <= 0) return 0;
  if (n > kMaxSystem) DERUZO_ABORT("_lu_inverse: system above 25 x 25");
  std::int64_t piv[kMaxSystem];
  auto A = [&](std::int64_t i, std::int64_t j) -> float& { return a[j * n + i]; };
  for (std::int64_t e = 0; e < n; ++e) {
    std::int64_t best = e;
    float best_abs = std::fabs(flush(A(e, e)));
    for (std::int64_t i = e + 1; i < n; ++i) {
      const float v = std::fabs(flush(A(i, e)));
      // The strict comparison keeps the topmost row on ties, so pivoting is deterministic.
      if (v > best_abs) {
        best_abs = v;
        best = i;
      }
    }
    piv[e] = best;
    // Whole rows are swapped, including the multipliers stored left of column e, so the stored
    // factors belong to the fully permuted matrix.
    if (best != e)
      for (std::int64_t j = 0; j < n; ++j) std::swap(A(e, j), A(best, j));
    const float f = A(e, e);
    // This return comes before ainv is written, so callers must test the result before reading the
    // inverse.
    if (f == 0.0f) return e + 1;
    for (std::int64_t i = e + 1; i < n; ++i) {
      const float m = flush(A(i, e) / f);
      A(i, e) = m;
      for (std::int64_t j = e + 1; j < n; ++j) A(i, j) = flush(std::fma(-m, A(e, j), A(i, j)));
    }
  }
  float x[kMaxSystem];
  for (std::int64_t c = 0; c < n; ++c) {
    for (std::int64_t i = 0; i < n; ++i) x[i] = i == c ? 1.0f : 0.0f;
    // All swaps are replayed on the unit vector before forward substitution, matching the full-row
    // swaps made during factoring.
    for (std::int64_t e = 0; e < n; ++e) std::swap(x[e], x[piv[e]]);
    for (std::int64_t i = 0; i < n; ++i) {
      float z = x[i];
      for (std::int64_t l = 0; l < i; ++l) z = flush(std::fma(-A(i, l), x[l], z));
      x[i] = z;
    }
    for (std::int64_t i = n - 1; i >= 0; --i) {
      float z = x[i];
      for (std::int64_t j = i + 1; j < n; ++j) z = flush(std::fma(-A(i, j), x[j], z));
      x[i] = flush(z / A(i, i));
    }
    for (std::int64_t i = 0; i < n; ++i) ainv[c * n + i] = x[i];
  }
  return 0;
}

// Filters each series in two passes: init_series builds the matrices and the stationary starting
// state, then loop_series predicts, updates and forecasts. ys and exog must hold n_obs values per
// series, counted after differencing. Failures are recorded per series and thrown after the
// parallel pass, so the lowest failing index is reported whatever the thread count.
KalmanResult _kalman(std::span<const float> ys, std::span<const float> exog, std::span<const float> exog_fut,
                     std::int64_t n_obs, const ArimaHostParams& hp, const ArimaHostOrder& o,
                     std::int64_t batch_size, std::int64_t n_steps) {
  if (o.n_diff() != 0)
    throw Refusal("arima host: the Kalman filter was handed n_diff = " + to_string(o.n_diff()) +
                  "; the public door filters differenced series only and the n_diff > 0 arms are not restated");
  const std::int64_t r = o.r(), rd = r, rd2 = rd * rd, n_phi = o.n_phi(), n_theta = o.n_theta();
  if (rd > kMaxState) DERUZO_ABORT("_kalman: state above 8");
  std::vector<float> T_all(static_cast<std::size_t>(batch_size * rd2), 0.0f), RQR_all(T_all.size(), 0.0f),
      P_all(T_all.size(), 0.0f), alpha_all(static_cast<std::size_t>(batch_size * rd), 0.0f);
  std::vector<std::int32_t> info0(static_cast<std::size_t>(batch_size), 0), info1(info0.size(), 0);
  const bool has_exog = o.n_exog != 0;
  std::vector<float> obs = at_least_one(0), obs_fut = at_least_one(0);
  if (has_exog) {
    obs = _obs_intercept(exog, hp.beta, batch_size, n_obs, o.n_exog);
    if (n_steps > 0) obs_fut = _obs_intercept(exog_fut, hp.beta, batch_size, n_steps, o.n_exog);
  }
  const std::int64_t threads = batch_size < 2 ? 1 : core::host_task_count(batch_size);
  const std::int64_t weight = batch_size * std::max<std::int64_t>(n_obs * (rd * rd * rd + 32), 1);
  // Small jobs stay on the calling thread. 100 series of 100 values with rd = 2 weigh 400,000,
  // which allows up to 12 tasks; the chunk is then 9 series and the last task handles only series
  // 99.
  const std::int64_t tasks = std::min(weight / 32768, threads);
  const std::int64_t chunk = tasks >= 2 ? (batch_size + tasks - 1) / tasks : batch_size;
  // Each series writes only its own slices of the shared arrays, so tasks need no locking.
  auto run = [&](auto&& per_series) {
    auto body = [&](std::int64_t c) {
      for (std::int64_t b = c * chunk; b < std::min((c + 1) * chunk, batch_size); ++b) per_series(b);
    };
    if (tasks >= 2) core::host_parallelize(body, tasks);
    else body(0);
  };
  // Reduced polynomial coefficient of lag l: AR (T entry) or MA (R entry).
  auto lag_parts = [&](std::int64_t l, std::int64_t& O, std::int64_t& rho) {
    // Splits a lag into whole seasons and a remainder: with s = 4, lag 5 gives O = 1 and rho = 1.
    // Without a season the whole lag is the remainder.
    O = o.s != 0 ? l / o.s : 0;
    rho = l - o.s * O;
  };
  auto init_series = [&](std::int64_t b) {
    float R[kMaxState] = {}, T[kMaxState * kMaxState] = {}, RQR[kMaxState * kMaxState] = {},
          P0[kMaxState * kMaxState] = {}, a0[kMaxState] = {};
    R[0] = 1.0f;
    for (std::int64_t i = 0; i < n_theta; ++i) {
      std::int64_t O, rho;
      lag_parts(i + 1, O, rho);
      const float a = rho == 0 ? 1.0f : (rho <= o.q ? hp.ma[b * o.q + rho - 1] : 0.0f);
      const float bb = O == 0 ? 1.0f : (O <= o.Q ? hp.sma[b * o.Q + O - 1] : 0.0f);
      R[i + 1] = flush(a * bb);
    }
    for (std::int64_t i = 0; i < n_phi; ++i) {
      std::int64_t O, rho;
      lag_parts(i + 1, O, rho);
      // Both AR polynomials carry negated coefficients, and the product is negated again when
      // stored. With ar = 0.5, sar = 0.4 and s = 4, lags 1, 4 and 5 get 0.5, 0.4 and -0.2, and the
      // lags between get 0.
      const float a = rho == 0 ? 1.0f : (rho <= o.p ? -hp.ar[b * o.p + rho - 1] : 0.0f);
      const float bb = O == 0 ? 1.0f : (O <= o.P ? -hp.sar[b * o.P + O - 1] : 0.0f);
      T[i] = -flush(a * bb);
    }
    // Ones above the diagonal shift each state element up one place per step; the AR coefficients
    // fill the first column.
    for (std::int64_t j = 1; j < r; ++j) T[j * rd + j - 1] = 1.0f;
    const float sigma2 = flush(hp.sigma2[b]);
    float u[kMaxState];
    for (std::int64_t i = 0; i < rd; ++i) u[i] = flush(sigma2 * R[i]);
    for (std::int64_t j = 0; j < rd; ++j)
      for (std::int64_t i = 0; i < rd; ++i) RQR[j * rd + i] = flush(R[j] * u[i]);
    // vec(P0) = (I - T (x) T)^-1 vec(RQR).
    const std::int64_t n = r * r;
    float A[625], Ainv[625];
    for (std::int64_t rho = 0; rho < r; ++rho)
      for (std::int64_t a = 0; a < r; ++a)
        for (std::int64_t c = 0; c < r; ++c)
          for (std::int64_t e = 0; e < r; ++e) {
            // Row rho * r + a and column c * r + e couple P0(a, rho) to P0(e, c), so the solution
            // satisfies P0 = T P0 T' + RQR. For r = 1, T = 0.5 and RQR = 3, that is 3 / 0.75 = 4.
            float v = flush(T[e * rd + a] * (-T[c * rd + rho]));
            if (rho == c && a == e) v = flush(v + 1.0f);
            A[(c * r + e) * n + (rho * r + a)] = v;
          }
    std::int64_t info = _lu_inverse(A, Ainv, n);
    if (info == 0) {
      float w[kMaxSystem];
      for (std::int64_t c = 0; c < r; ++c)
        for (std::int64_t a = 0; a < r; ++a) w[c * r + a] = RQR[c * rd + a];
      for (std::int64_t m = 0; m < n; ++m) {
        float z = 0.0f;
        for (std::int64_t i = 0; i < n; ++i) z = flush(std::fma(Ainv[i * n + m], w[i], z));
        P0[(m / r) * rd + m % r] = z;
      }
    }
    if (o.k != 0) {
      float B[kMaxSystem], Binv[kMaxSystem];
      for (std::int64_t j = 0; j < r; ++j)
        for (std::int64_t i = 0; i < r; ++i) B[j * r + i] = flush((i == j ? 1.0f : 0.0f) - T[j * rd + i]);
      // Limits how large the starting mean can grow near a unit root: a coefficient of 0.9995
      // leaves about 0.0005, which is raised to 0.001, keeping its sign.
      if (r == 1 && std::fabs(B[0]) < 0.001f) B[0] = std::copysign(0.001f, B[0]);
      const std::int64_t info2 = _lu_inverse(B, Binv, r);
      // A failure of the covariance system takes precedence over one of the intercept system.
      if (info == 0 && info2 != 0) info = info2;
      if (info2 == 0) {
        const float mu = flush(hp.mu[b]);
        // The intercept enters only state element 0, so only the first column of the inverse is
        // needed.
        for (std::int64_t i = 0; i < r; ++i) a0[i] = flush(mu * Binv[i]);
      }
    }
    info0[b] = static_cast<std::int32_t>(info);
    std::copy(T, T + rd2, T_all.begin() + b * rd2);
    std::copy(RQR, RQR + rd2, RQR_all.begin() + b * rd2);
    std::copy(P0, P0 + rd2, P_all.begin() + b * rd2);
    std::copy(a0, a0 + rd, alpha_all.begin() + b * rd);
  };
  run(init_series);
  for (std::int64_t b = 0; b < batch_size; ++b)
    if (info0[b] != 0)
      throw Refusal("batched_kalman_filter: series " + to_string(b) +
                    ": the initial-state system (I - T (x) T, or I - T* for the intercept) is singular at column " +
                    to_string(info0[b]) +
                    "; a unit-root parameter set is refused by name rather than filtered with a non-finite P0");
  KalmanResult res{at_least_one(batch_size * n_steps), at_least_one(batch_size * n_obs)};
  auto loop_series = [&](std::int64_t b) {
    float P[kMaxState * kMaxState], T[kMaxState * kMaxState], RQR[kMaxState * kMaxState], al[kMaxState];
    std::copy(P_all.begin() + b * rd2, P_all.begin() + (b + 1) * rd2, P);
    std::copy(T_all.begin() + b * rd2, T_all.begin() + (b + 1) * rd2, T);
    std::copy(RQR_all.begin() + b * rd2, RQR_all.begin() + (b + 1) * rd2, RQR);
    std::copy(alpha_all.begin() + b * rd, alpha_all.begin() + (b + 1) * rd, al);
    const float mu = o.k != 0 ? flush(hp.mu[b]) : 0.0f;
    std::int32_t info = 0;
    float TP[kMaxState * kMaxState], K[kMaxState], Ta[kMaxState], L[kMaxState * kMaxState], Pn[kMaxState * kMaxState];
    // One step with T = 0.5, P = 4, RQR = 3, mu = 0, state 0 and observation 2: the prediction is
    // 0, the gain 0.5 * 4 / 4 = 0.5, the new state 1 and the new P 3.
    for (std::int64_t t = 0; t < n_obs; ++t) {
      const float x = has_exog ? flush(obs[b * n_obs + t] + 0.0f) : 0.0f;
      const float yhat = flush(x + al[0]);
      res.pred[b * n_obs + t] = yhat;
      const float v = flush(flush(ys[b * n_obs + t]) - yhat);
      const float F = P[0];
      // Stored as step + 1 so that 0 can mean no failure. The loop runs on, but the series is
      // refused afterwards. An explosive coefficient is caught at step 0: T = 2 with RQR = 3 gives
      // P0 = 3 / (1 - 4) = -1.
      if (F <= 0.0f && info == 0) info = static_cast<std::int32_t>(t + 1);
      for (std::int64_t j = 0; j < rd; ++j)
        for (std::int64_t i = 0; i < rd; ++i) {
          float z = 0.0f;
          for (std::int64_t k = 0; k < rd; ++k) z = flush(std::fma(T[k * rd + i], P[j * rd + k], z));
          TP[j * rd + i] = z;
        }
      const float g = flush(1.0f / F);
      // The observation reads state element 0 alone, so the gain is the first column of T P
      // divided by F.
      for (std::int64_t i = 0; i < rd; ++i) K[i] = flush(g * TP[i]);
      for (std::int64_t i = 0; i < rd; ++i) {
        float z = 0.0f;
        for (std::int64_t k = 0; k < rd; ++k) z = flush(std::fma(T[k * rd + i], al[k], z));
        Ta[i] = z;
      }
      for (std::int64_t i = 0; i < rd; ++i) al[i] = flush(std::fma(v, K[i], Ta[i]));
      al[0] = flush(mu + al[0]);
      std::copy(T, T + rd2, L);
      // For the same reason T - K Z differs from T only in its first column.
      for (std::int64_t i = 0; i < rd; ++i) L[i] = flush(T[i] - K[i]);
      for (std::int64_t j = 0; j < rd; ++j)
        for (std::int64_t i = 0; i < rd; ++i) {
          float z = 0.0f;
          // L is indexed by row j, which multiplies by its transpose without forming it.
          for (std::int64_t k = 0; k < rd; ++k) z = flush(std::fma(TP[k * rd + i], L[k * rd + j], z));
          Pn[j * rd + i] = z;
        }
      for (std::int64_t m = 0; m < rd2; ++m) P[m] = flush(Pn[m] + RQR[m]);
      for (std::int64_t i = 0; i < rd; ++i)
        for (std::int64_t j = i + 1; j < rd; ++j) {
          // Rounding can make the two triangles differ; averaging them keeps P symmetric for the
          // next step.
          const float sym = flush(flush(P[j * rd + i] + P[i * rd + j]) * 0.5f);
          P[j * rd + i] = sym;
          P[i * rd + j] = sym;
        }
      // After this, F cannot be negative from the second step on, so the check above can then trip
      // only on zero.
      for (std::int64_t i = 0; i < rd; ++i) P[i * rd + i] = std::fabs(P[i * rd + i]);
    }
    info1[b] = info;
    // With no observations left, the state moves by T and mu alone; state 1 with T = 0.5 and mu =
    // 0 forecasts 1, 0.5, 0.25.
    for (std::int64_t h = 0; h < n_steps; ++h) {
      const float x = has_exog ? flush(obs_fut[b * n_steps + h] + 0.0f) : 0.0f;
      res.fc[b * n_steps + h] = flush(x + al[0]);
      for (std::int64_t i = 0; i < rd; ++i) {
        float z = 0.0f;
        for (std::int64_t k = 0; k < rd; ++k) z = flush(std::fma(T[k * rd + i], al[k], z));
        Ta[i] = z;
      }
      std::copy(Ta, Ta + rd, al);
      al[0] = flush(mu + al[0]);
    }
  };
  run(loop_series);
  for (std::int64_t b = 0; b < batch_size; ++b)
    if (info1[b] > 0)
      throw Refusal("batched_kalman_filter: series " + to_string(b) + ": innovation variance F <= 0 at step " +
                    to_string(info1[b] - 1) + "; refused by name rather than carrying log(F) into the likelihood");
  return res;
}

}  // namespace deruzo::arima::host
