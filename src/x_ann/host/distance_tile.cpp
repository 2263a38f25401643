/*
 * Scores flushed query rows against matrix rows on the shared tile kernel: tile_rows walks rows
 * already packed in blocks of eight, and gathered_distances packs scattered rows into that layout
 * in scratch before passing a single query through tile_rows.
 */
#include "x_ann/host/distance_tile.hpp"

#include <immintrin.h>

#include <algorithm>

#include "common/flush.hpp"
#include "core/knn_host_search.hpp"

namespace deruzo::x_ann::host {

namespace {
constexpr int kFusedSquared = 4;
}  // namespace

void tile_rows(const float* const* qrow, int nq, const float* packed, std::int64_t rows, std::int64_t len,
               float* out, std::int64_t stride, bool plain) {
  const std::int64_t blocks = (rows + 7) / 8;
  if (len < 1) {
    for (int t = 0; t < nq; ++t) std::fill_n(out + t * stride, blocks * 8, 0.0f);
    return;
  }
  // Room for eight queries by four blocks, so nq must not exceed 8 and the blocks go in groups of
  // at most four: 40 rows make 5 blocks, one group of 4 and one of 1.
  __m256 acc[8][4];
  for (std::int64_t b0 = 0; b0 < blocks; b0 += 4) {
    const int nb = static_cast<int>(std::min<std::int64_t>(4, blocks - b0));
    if (plain) {
      core::_host_tile_span_plain(kFusedSquared, qrow, nq, packed + b0 * 8 * len, nb, len, acc);
    } else {
      core::_host_tile_span(kFusedSquared, qrow, nq, packed + b0 * 8 * len, nb, len, 0.0f, acc);
    }
    for (int t = 0; t < nq; ++t)
      for (int i = 0; i < nb; ++i) _mm256_storeu_ps(out + t * stride + (b0 + i) * 8, acc[t][i]);
  }
}

void gathered_distances(const float* query, const float* x, std::int64_t d, const std::int32_t* ids, int count,
                        float* scratch, float* out) {
  const std::int64_t len = std::max<std::int64_t>(d, 0);
  // The rows packed as core::host_pack_index lays them out: block i / 8, lane i % 8.
  std::fill_n(scratch, ((count + 7) / 8) * 8 * len, 0.0f);
  for (int i = 0; i < count; ++i) {
    float* lane = scratch + (i / 8) * 8 * len + i % 8;
    const float* row = x + static_cast<std::int64_t>(ids[i]) * len;
    for (std::int64_t j = 0; j < len; ++j) lane[j * 8] = flush(row[j]);
  }
  // tile_rows writes whole blocks, so count = 5 fills 8 floats; going through dist keeps the
  // padding distances from running past the caller's count entries.
  float dist[kGatherRows];
  const float* qrow[1] = {query};
  tile_rows(qrow, 1, scratch, count, len, dist, 0);
  std::copy_n(dist, count, out);
}

}  // namespace deruzo::x_ann::host
