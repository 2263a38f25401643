/*
 * Routes a fit request to one estimator body by its integer kind, checks the buffer sizes of one
 * kind, and evaluates a fitted linear model on a single row. The switch holds no state and returns
 * no status: results reach the caller through `out` and the work buffers it passed in. The size
 * check throws instead of returning a flag, so it has to run before the buffers it describes are
 * used.
 */
#include "x_linear/dispatch.hpp"

#include <string>

#include "checks/numerics.hpp"
#include "common/refusal.hpp"
#include "x_linear/bayes.hpp"
#include "x_linear/classical_fold_stats.hpp"
#include "x_linear/enetcv_blocks.hpp"
#include "x_linear/flops.hpp"
#include "x_linear/glm.hpp"
#include "x_linear/huber.hpp"
#include "x_linear/isotonic.hpp"
#include "x_linear/lars.hpp"
#include "x_linear/logcv.hpp"
#include "x_linear/quantile.hpp"
#include "x_linear/ridge.hpp"
#include "x_linear/sgd.hpp"

namespace deruzo::x_linear {

void fit_dispatch(Team team, std::int64_t kind, const float* X, const float* y, std::int64_t n, std::int64_t d,
                  const std::int32_t* ip, const float* fp, float* out, float* fwork, std::int32_t* iwork) {
  switch (kind) {
    case 1:
      sgd_fit(team, X, y, n, d, ip, fp, out, fwork, iwork);
      return;
    case 2:
      glm_fit(team, X, y, n, d, ip, fp, out, fwork);
      return;
    case 3:
      huber_fit(team, X, y, n, d, ip, fp, out, fwork);
      return;
    case 9:
      enet_cv_fit(team, X, y, n, d, ip, fp, out, fwork);
      return;
    case 10:
      logcv_fit(team, X, y, n, d, ip, fp, out, fwork, iwork);
      return;
    case 4:
      bayes_ridge_fit(team, X, y, n, d, ip, fp, out, fwork);
      return;
    case 5:
      ard_fit(team, X, y, n, d, ip, fp, out, fwork, iwork);
      return;
    case 6:
      lars_fit(team, X, y, n, d, ip, fp, out, fwork, iwork);
      return;
    case 7:
      _quantile_fit_host(X, y, n, d, ip, fp, out, fwork);
      return;
    case 12:
      isotonic_predict(team, X, y, n, ip, fp, out);
      return;
    case 8:
      _ridge_fit_host(X, y, n, d, ip, fp, out, fwork, iwork);
      return;
    case 13:
      ridge_fold_cv_fit(X, y, n, d, ip, fp, out, fwork);
      return;
    // Kind 11 lands here as well, so `out` keeps whatever it held; a caller can't tell from this
    // call that nothing ran.
    default:
      return;
  }
}

void isotonic_abi_check(std::int64_t kind, std::int64_t n, std::int64_t n_y, std::int64_t n_out,
                        std::int64_t n_fwork, std::int64_t n_iwork, std::int64_t n_ip) {
  if (kind != 11) return;
  // 128-bit products: no size given here can overflow them.
  const __int128 N = n;
  // At n = 5 this asks for y >= 5, out >= 13, float work >= 30 and int work >= 15. A larger buffer
  // passes, since only lower bounds are tested.
  if (n_y >= N && n_out >= 2 * N + 3 && n_iwork >= 3 * N && n_fwork >= 6 * N && n_ip >= 4) return;
  throw Refusal("x_linear isotonic: need ip >= 4 flags, y >= n, out >= 3 + 2n, float work >= 6n and int work >= 3n; got ip " +
                std::to_string(n_ip) + ", y " + std::to_string(n_y) + ", out " + std::to_string(n_out) +
                ", float work " + std::to_string(n_fwork) + ", int work " + std::to_string(n_iwork) + " at n = " +
                std::to_string(n));
}

float decision_one(const float* X, std::int64_t row, std::int64_t d, const float* coef, std::int64_t j,
                   std::int64_t link) {
  // Each output occupies d + 1 floats, its intercept last: with d = 3 and j = 2 the weights start
  // at coef[8] and the intercept is coef[11].
  const float* w = coef + j * (d + 1);
  const float* x = X + row * d;
  float acc = 0.0f;
  for (std::int64_t i = 0; i < d; ++i) acc = fl::fma(x[i], w[i], acc);
  const float s = fl::add(acc, w[d]);
  if (link == 2) {
    // A NaN score is handed back unchanged before the exponential is reached. For other scores the
    // result is 1 / (1 + exp(-s)), so s = 0 gives 1 / 2 = 0.5.
    if (s != s) return s;
    const float q = fl::add(checks::numerics::portable_expf(-s), 1.0f);
    return fl::div(1.0f, q);
  }
  if (link == 1) return flush(checks::numerics::portable_expf(flush(s)));
  return s;
}

}  // namespace deruzo::x_linear
