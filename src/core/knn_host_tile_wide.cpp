// The 16-lane instantiation of the brute-force distance tile (knn_host_tile.hpp): two packed
// 8-row blocks share one vector, so each lane is still one (query, index row) pair whose
// chain runs over the features in order.
#include "core/knn_host_tile_wide.hpp"

#include <immintrin.h>

#include <cstdint>
#include <utility>

#include "common/flush.hpp"
#include "core/distance.hpp"
#include "core/flush_wide.hpp"
#include "core/vec_lanes_wide.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "core/knn_host_tile.hpp"

namespace deruzo::core {
namespace {

struct KnnLanes16 : Lanes16 {
  static constexpr int kBlocks = 2;
  static constexpr int kQueries = 8;
  static T blocks(const float* const* b, std::int64_t j) {
    return join8(_mm256_loadu_ps(b[0] + j * 8), _mm256_loadu_ps(b[1] + j * 8));
  }
  static __m256 half(T v, int h) { return h == 0 ? low8(v) : high8(v); }
  // The term's power runs eight lanes at a time, in the one shared routine.
  static T term(T w, float p) { return join8(minkowski_term8(low8(w), p), minkowski_term8(high8(w), p)); }
};

}  // namespace

void wide_tile_span(int kind, const float* const* qrow, int nq, const float* blk, int nb, std::int64_t d, float p,
                    __m256 (&out)[8][4]) {
  knn_tile::tile_span<KnnLanes16>(kind, qrow, nq, blk, nb, d, p, out);
}

}  // namespace deruzo::core

#pragma GCC pop_options
