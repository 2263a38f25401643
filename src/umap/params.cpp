/*
 * Decides whether a parameter record can be used for a given sample count. Sign tests read the bit
 * pattern, while range tests use ordinary float comparison, so each value's finiteness is tested
 * before or alongside its range. The first broken rule throws and ends the checks, and nothing is
 * modified.
 */
#include "umap/params.hpp"

#include <bit>

#include "common/flush.hpp"
#include "common/refusal.hpp"

namespace deruzo::umap {
namespace {

// Decided on the bits, so a subnormal is judged as itself whatever the DAZ mode.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }
// Zero of either sign is neither negative nor positive, so -0 passes a "not negative" rule and
// fails a "must be positive" one.
bool negative(float x) { return (bits(x) >> 31) != 0 && (bits(x) & 0x7fffffffu) != 0; }
bool positive(float x) { return (bits(x) >> 31) == 0 && (bits(x) & 0x7fffffffu) != 0; }

void refuse(const char* message) { throw Refusal(message); }

}  // namespace

bool umap_metric_admitted(std::int64_t metric) {
  switch (metric) {
    case -1: case 0: case 1: case 2: case 3: case 7: case 9: return true;
    default: return false;
  }
}

void UMAPParams::validate(std::int64_t n_samples) const {
  if (n_samples < 2) refuse("UMAP requires at least two samples");
  if (n_neighbors < 2 || n_neighbors > n_samples) refuse("UMAP n_neighbors must be in [2, n_samples]");
  if (n_components <= 0) refuse("UMAP n_components must be positive");
  // NaN makes ordinary comparisons false, so a range test alone would let it through; finiteness
  // has to be tested explicitly.
  if (nonfinite(local_connectivity) || negative(local_connectivity))
    refuse("UMAP local_connectivity must be finite and >= 0");
  if (nonfinite(set_op_mix_ratio)) refuse("UMAP set_op_mix_ratio must be finite");
  if (nonfinite(min_dist) || nonfinite(spread)) refuse("UMAP min_dist and spread must be finite");
  if (negative(set_op_mix_ratio) || set_op_mix_ratio > 1.0f) refuse("UMAP set_op_mix_ratio must be in [0, 1]");
  // Equality is allowed: min_dist 1 with spread 1 passes, as does min_dist 0, but spread itself
  // must be above zero.
  if (min_dist > spread || negative(min_dist) || !positive(spread)) refuse("UMAP requires 0 <= min_dist <= spread");
  if (nonfinite(learning_rate) || !positive(learning_rate)) refuse("UMAP learning_rate must be positive and finite");
  if (nonfinite(repulsion_strength) || negative(repulsion_strength))
    refuse("UMAP repulsion_strength must be nonnegative and finite");
  if (negative_sample_rate < 0 || negative_sample_rate > 2147483647)
    refuse("UMAP negative_sample_rate must fit a nonnegative Int32");
  if (n_epochs < 0) refuse("UMAP n_epochs must be non-negative");
  if (!umap_metric_admitted(metric))
    refuse("UMAP metric must be euclidean, sqeuclidean, cosine, manhattan, chebyshev or minkowski");
  // The exponent matters for metric 9 alone; with other metrics even a NaN here is accepted.
  if (metric == 9 && (nonfinite(minkowski_p) || !positive(minkowski_p)))
    refuse("UMAP minkowski p must be positive and finite");
  // The pair must agree: 0 and 0 pass, 1.5 and 0.9 pass, 1.5 and 0 is refused.
  if (nonfinite(a) || nonfinite(b) || negative(a) || negative(b) || positive(a) != positive(b))
    refuse("UMAP a and b must both be given (positive) or both be fitted");
}

}  // namespace deruzo::umap
