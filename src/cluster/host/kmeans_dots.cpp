// The eight-lane form of the panel dot chains.
#include "cluster/host/kmeans_dots.hpp"

#include "core/vec_lanes.hpp"
#include "cluster/host/kmeans_dots_tile.hpp"

namespace deruzo::cluster::host {

void narrow_panel_dots(const float* xf, int rows, std::int64_t d, const float* ct, std::int64_t kp, bool flush_steps,
                       float* dots) {
  dots_detail::panel_dots<core::Lanes8>(xf, rows, d, ct, kp, flush_steps, dots);
}

}  // namespace deruzo::cluster::host
