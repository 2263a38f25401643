/*
 * Checks an ARIMA order rule by rule and throws a Refusal at the first one broken, so a normal
 * return means that all of them held. The state sizes are computed up front because the last
 * limits depend on how the fields combine, not on any single one.
 */
#include "arima/impl/tsa/arima_common.hpp"

#include <algorithm>
#include <string>

#include "common/refusal.hpp"
#include "common/text.hpp"

namespace deruzo::arima::impl::tsa {

using std::to_string;

// The order's sums and products in 128 bits: any int64 fields, no overflow.
using Wide = __int128;

void validate_order(const ARIMAOrder& o) {
  const Wide p = o.p, d = o.d, q = o.q, P = o.P, D = o.D, Q = o.Q, s = o.s, k = o.k;
  // With p = q = 1, s = 4, P = 1 and Q = 0, r is max(5, 2) = 5. Adding d = 1 gives rd = 6, which
  // passes, while D = 1 instead gives 9 and is refused.
  const Wide r = std::max(p + s * P, q + s * Q + 1);
  const Wide rd = d + s * D + r;
  if (o.s < 2 && P + D + Q > 0) throw Refusal("ARIMA: invalid period for seasonal ARIMA: s=" + to_string(o.s));
  if (d + D > 2)
    throw Refusal("ARIMA: invalid order, required d + D <= 2 (d=" + to_string(o.d) + ", D=" + to_string(o.D) + ")");
  // Keeping p and q below s means each lag splits into a seasonal and a non-seasonal part in one
  // way only.
  if (o.s != 0 && (o.p >= o.s || o.q >= o.s)) throw Refusal("ARIMA: invalid order, required s > p and s > q");
  if (p + q + P + Q + k == 0)
    throw Refusal("ARIMA: invalid order, at least one of p, q, P, Q, fit_intercept must be non-zero");
  if (o.p > 8 || o.q > 8 || o.P > 8 || o.Q > 8) throw Refusal("ARIMA: invalid order, required p, q, P, Q <= 8");
  if (o.n_exog < 0)
    throw Refusal("ARIMA: invalid order, required n_exog >= 0 (n_exog=" + to_string(o.n_exog) + ")");
  if (o.n_exog > EXOG_MAX)
    throw Refusal("ARIMA: n_exog=" + to_string(o.n_exog) + " exogenous regressors is above EXOG_MAX = " +
                  to_string(EXOG_MAX) +
                  ", the widest least-squares system estimate_x0's Householder QR solves (LS_MAX_COLS, "
                  "arima/impl/linalg/batched/least_squares); refused by name");
  if (rd > 8)
    throw Refusal("ARIMA: rd = d + s*D + max(p + s*P, q + s*Q + 1) = " + fmt_i128(rd) +
                  " > 8 selects cuML's block-per-series Kalman kernel, which is not implemented; refused by name "
                  "(arima/NOT_IMPLEMENTED.tsv)");
  if (r > 5)
    throw Refusal("ARIMA: r = max(p + s*P, q + s*Q + 1) = " + fmt_i128(r) +
                  " > 5 selects cuML's Schur/Sylvester Lyapunov solver, which is not implemented; refused by name "
                  "(arima/NOT_IMPLEMENTED.tsv)");
  // Negative fields would shift the parameter offsets or break the reduced polynomials.
  const std::pair<const char*, std::int64_t> fields[] = {{"p", o.p}, {"d", o.d}, {"q", o.q}, {"P", o.P},
                                                         {"D", o.D}, {"Q", o.Q}, {"s", o.s}, {"k", o.k}};
  // The upper limits above let negative fields through, so each one is tested here by name.
  for (const auto& [name, v] : fields)
    if (v < 0)
      throw Refusal(std::string("ARIMA: invalid order, required p, d, q, P, D, Q, s, k >= 0 (") + name + "=" +
                    to_string(v) + "); refused by name");
}

}  // namespace deruzo::arima::impl::tsa
