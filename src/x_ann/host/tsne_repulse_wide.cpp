// The 16-lane instantiation of the repulsion block (tsne_repulse_tile.hpp): the 16 rows of
// a block in one vector.
#include <immintrin.h>

#include "core/vec_lanes_wide.hpp"
#include "x_ann/host/tsne_host.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "x_ann/host/tsne_repulse_tile.hpp"

namespace deruzo::x_ann::host {
namespace {

struct RepulseLanes16 : core::Lanes16 {
  static T keep_except(T old, T updated, int lane) {
    return _mm512_mask_mov_ps(old, static_cast<__mmask16>(~(1u << lane)), updated);
  }
};

}  // namespace

void wide_repulse_block(const float* xs, const float* ys, std::int64_t n, std::int64_t b, float* z, float* rx,
                        float* ry) {
  tsne_detail::repulse_block<RepulseLanes16>(xs, ys, n, b, z, rx, ry);
}

}  // namespace deruzo::x_ann::host

#pragma GCC pop_options
