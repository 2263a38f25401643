/*
 * Screens a classification target before a Laplace fit starts: it returns silently when the target
 * is usable and throws a Refusal at the first rule broken.
 */
#include "gaussian_process/gpc_common.hpp"

#include <string>

#include "common/refusal.hpp"

namespace deruzo::gaussian_process {

void gpc_validate_labels(std::span<const float> y, std::int64_t n_train) {
  if (static_cast<std::int64_t>(y.size()) != n_train) {
    throw Refusal("gpc_fit_host: y holds " + std::to_string(y.size()) + " values for " + std::to_string(n_train) +
                  " training rows");
  }
  // Only whether a count is still 0 matters after the loop. For y = {0, 1, 1} they end at 1 and 2
  // and pass; {1, 1} leaves zeros at 0 and is refused.
  std::int64_t zeros = 0, others = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (y[i] == 0.0f) {
      ++zeros;
    } else if (y[i] == 1.0f) {
      ++others;
    } else {
      throw Refusal("gpc_fit_host: the binary target at index " + std::to_string(i) +
                    " is not 0 or 1; the surface encodes the classes before the binding is reached, so this boundary "
                    "disagrees with it");
    }
  }
  if (zeros == 0 || others == 0) {
    throw Refusal(
        "gpc_fit_host: a binary Laplace fit requires 2 classes; got 1 class. scikit-learn refuses the same data "
        "(_gpc.py:207-212)");
  }
}

}  // namespace deruzo::gaussian_process
