/*
 * Regroups each series' regressors so that one regressor's rows lie side by side, where the
 * caller's layout keeps one row's regressors side by side. The same pass screens for non-finite
 * values, so the filter's input is checked and moved in one walk.
 */
#include "bindings/deruzo_predictts/arima_exog_layout.hpp"

#include "bindings/hostptr.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"

namespace deruzo::bindings::arima_exog_layout {

std::vector<float> exog_filter_layout(Buffers& call, const Declared<const float>& values_at, std::int64_t batch_size,
                                      std::int64_t n_rows, std::int64_t n_exog, const std::string& name) {
  if (batch_size < 1 || n_rows < 1 || n_exog < 1) return std::vector<float>(1, 0.0f);
  const std::string prefix = "ARIMA: " + name;
  // The full product is checked before the address is resolved with it.
  const std::int64_t h =
      hostptr::checked_count(hostptr::checked_count(batch_size, n_rows, prefix.c_str()), n_exog, prefix.c_str());
  const std::vector<float> in = hostptr::copy_f32(call.resolve(values_at, h), h);
  std::vector<float> out(static_cast<std::size_t>(h), 0.0f);
  for (std::int64_t b = 0; b < batch_size; ++b)
    for (std::int64_t t = 0; t < n_rows; ++t)
      for (std::int64_t j = 0; j < n_exog; ++j) {
        const float v = in[(b * n_rows + t) * n_exog + j];
        if (nonfinite(v))
          throw Refusal("ARIMA: " + name + " contains a non-finite value at series " + std::to_string(b) + ", row " +
                        std::to_string(t) + ", regressor " + std::to_string(j) +
                        "; exogenous regressors have no missing-value arm and a non-finite one is refused by name "
                        "(DEVIATION 997)");
        // With n_rows 3 and n_exog 2, value (b 1, t 0, j 1) is read at (1*3+0)*2+1 = 7 and stored
        // at (1*2+1)*3+0 = 9.
        out[(b * n_exog + j) * n_rows + t] = v;
      }
  return out;
}

}  // namespace deruzo::bindings::arima_exog_layout
