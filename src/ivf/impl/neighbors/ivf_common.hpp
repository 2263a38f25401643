#pragma once
// The metric's last step on IVF distances, which are computed squared.
#include <cstdint>
#include <span>

namespace deruzo::ivf::impl::neighbors {

// True for metric 0 (squared distances are the answer), false for 1 (square roots);
// refuses any other code: "postprocess_distances: metric <m> is not one this
// implementation carries; there is no arm to run."
bool postprocess_distances_is_identity(std::int64_t metric);

// In place: untouched for metric 0, the portable square root of each value for metric 1.
// Refuses as postprocess_distances_is_identity, before touching anything.
void postprocess_distances(std::span<float> distances, std::int64_t metric);

}  // namespace deruzo::ivf::impl::neighbors
