/*
 * Multiplies a box's side lengths in dimension order, so one reversed bound turns the sign of the
 * product.
 */
#include "resample/checks/statistics.hpp"

#include "common/flush.hpp"

namespace deruzo::resample::checks::statistics {

float mc_box_volume(std::span<const float> lower, std::span<const float> upper) {
  float vol = 1.0f;
  for (std::size_t d = 0; d < lower.size(); ++d) vol = flush(vol * flush(upper[d] - lower[d]));
  return vol;
}

}  // namespace deruzo::resample::checks::statistics
