#pragma once
// Exogenous regressors from the caller's row-major layout into the filter layout.
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/buffers.hpp"

namespace deruzo::bindings::arima_exog_layout {

// The regressors in the filter layout: batch_size x n_rows x n_exog values from `values`,
// value (b, t, j) moved to (b * n_exog + j) * n_rows + t; one zero (nothing read) when there
// are none. Refuses the first infinity or NaN in (series, row, regressor) order, naming
// `name`. The values read are listed in `call`, once their count is checked.
std::vector<float> exog_filter_layout(Buffers& call, const Declared<const float>& values, std::int64_t batch_size,
                                      std::int64_t n_rows, std::int64_t n_exog, const std::string& name);

}  // namespace deruzo::bindings::arima_exog_layout
