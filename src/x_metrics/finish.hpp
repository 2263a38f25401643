#pragma once
// Regression score finishing (op 60) and cluster validity indices (op 62) of a metric
// program, in software binary64; the kind word p0 chooses the kernel. Op 60: means per
// output (0), value or NaN (1), one minus a ratio (2), the average over outputs (3, item 0
// only), the sign scan (4). Op 62: centroids (0), centroid spread (1), Calinski-Harabasz
// (2, item 0), centroid distances (3), Davies-Bouldin (4, item 0). Units as in grouping.hpp.
#include <cstdint>

#include "core/record_slots.hpp"
#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::finish {

// The slots every kind of a program op 60 record begins with: the kind and its `n` outputs.
struct RegressionKindSlots {
  std::int32_t kind;
  std::int32_t n;
};

// The slots of a program op 60 record, one struct per kind (p0), p0 first; `n` outputs,
// binary64 results as word pairs, float32 copies at out_f32 unless it is -1.
// Kind 0: the float32 sums at sums, divided (ops bit 0) by the word at divisor (or by
// divisor_value when divisor is -1), their root taken (ops bit 1), at out.
struct MeanSlots {
  std::int32_t kind;
  std::int32_t n;
  std::int32_t sums;
  std::int32_t divisor;
  std::int32_t divisor_value;
  std::int32_t out;
  std::int32_t out_f32;
  std::int32_t ops;
};
// Kind 1: the value at values, or NaN where the mark at marks + i * mark_stride is -1.
struct ValueOrNanSlots {
  std::int32_t kind;
  std::int32_t n;
  std::int32_t values;
  std::int32_t marks;
  std::int32_t mark_stride;
  std::int32_t out;
  std::int32_t out_f32;
};
// Kind 2: one minus num / den (binary64 pairs); a zero den gives NaN or minus infinity
// under zero_rule 0, else one or zero.
struct OneMinusRatioSlots {
  std::int32_t kind;
  std::int32_t n;
  std::int32_t num;
  std::int32_t den;
  std::int32_t zero_rule;
  std::int32_t out;
};
// Kind 3 (item 0 only): the mean of the n binary64 scores at scores, weighted by the
// weights at weights under weighting 2 (or 3 when any weight is nonzero); with nan_guard
// nonzero a NaN score or an infinite one of zero weight gives NaN.
struct AverageSlots {
  std::int32_t kind;
  std::int32_t n;
  std::int32_t scores;
  std::int32_t weighting;
  std::int32_t weights;
  std::int32_t out;
  std::int32_t nan_guard;
};
// Kind 4: flags + 0 set by a negative value at x, flags + 1 by a value not above zero.
struct SignScanSlots {
  std::int32_t kind;
  std::int32_t n;
  std::int32_t x;
  std::int32_t flags;
};

// The slots of a program op 62 record, one struct per kind (p0), p0 first; cluster sizes
// are differences of cumulative int32 words, binary64 values word pairs.
// Kind 0, item i of k × d: the float32 sums at sums over the size of row i / d at sizes,
// at out (binary64) and out_f32.
struct CentroidSlots {
  std::int32_t kind;
  std::int32_t sizes;
  std::int32_t sums;
  std::int32_t k;
  std::int32_t d;
  std::int32_t out_f32;
  std::int32_t out;
};
// Kind 1, item i of n: the squared distance of row i of the binary64 rows at rows from the
// mean of the float32 column sums at sums over `samples` items, at out.
struct SpreadSlots {
  std::int32_t kind;
  std::int32_t rows;
  std::int32_t sums;
  std::int32_t samples;
  std::int32_t d;
  std::int32_t n;
  std::int32_t out;
};
// Kind 2 (item 0): the Calinski-Harabasz index of k clusters of n samples from the sizes,
// the binary64 spreads and the float32 within-cluster sums, at out.
struct CalinskiSlots {
  std::int32_t kind;
  std::int32_t sizes;
  std::int32_t spreads;
  std::int32_t within;
  std::int32_t n;
  std::int32_t k;
  std::int32_t out;
};
// Kind 3, item i of k × k: the distance between centroid rows i / k and i mod k of the
// binary64 k × d centroids, at out.
struct DistanceSlots {
  std::int32_t kind;
  std::int32_t centroids;
  std::int32_t k;
  std::int32_t d;
  std::int32_t out;
};
// Kind 4 (item 0): the Davies-Bouldin index of k clusters from the sizes, the float32
// scatter sums and the binary64 k × k distances, at out.
struct DaviesSlots {
  std::int32_t kind;
  std::int32_t sizes;
  std::int32_t scatter;
  std::int32_t distances;
  std::int32_t k;
  std::int32_t out;
};

void task_regression(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);  // 60
void task_cluster(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);     // 62

}  // namespace deruzo::x_metrics::finish
