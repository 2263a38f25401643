// Mini-batch k-means: its cells on the clustering slot store (declared in x_cluster/host/host_ops.hpp),
// beside its driver in x_cluster/minibatch.cpp.
#include "x_cluster/host/host_ops.hpp"

#include <cstdint>

#include "core/splitmix64.hpp"

namespace deruzo::x_cluster::host::host_ops {

void HostOps::mb_update(std::int64_t rows, std::int64_t b, std::int64_t labels, std::int64_t centres,
                        std::int64_t counts, std::int64_t k, std::int64_t d) {
  centre_update(_fp(centres), _fp(counts), _fp(rows), _ip(labels), nullptr, b, k, d);
}

void HostOps::mb_draw(std::int64_t islot, std::int64_t count, std::int64_t n, std::uint64_t state) {
  std::int32_t* o = _ip(islot);
  for (std::int64_t q = 0; q < count; ++q) {
    const std::uint64_t z = core::splitmix64_next(state);
    o[q] = n == 0 ? 0 : static_cast<std::int32_t>(z % static_cast<std::uint64_t>(n));
  }
}

}  // namespace deruzo::x_cluster::host::host_ops
