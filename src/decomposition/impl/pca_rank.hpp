#pragma once
// The number of PCA components when it is asked for as a fraction of explained variance,
// and the noise variance for that count.
#include <cstdint>

namespace deruzo::decomposition::impl {

struct PcaRank {
  std::int64_t n_components;
  double noise_variance;  // a float32-rounded value
};

// ratio, variance: n float32 values each (all components, largest first). k >= 0 keeps k;
// k < 0 takes the smallest count whose float64 cumulative ratio exceeds threshold
// (strictly; n when none does). Noise: the float64 mean of variance[k ..], rounded to
// float32; 0 when k >= n. `extra` is not read.
PcaRank pca_rank_finish(const float* ratio, const float* variance, std::int64_t n, std::int64_t k, double threshold,
                        double extra);

}  // namespace deruzo::decomposition::impl
